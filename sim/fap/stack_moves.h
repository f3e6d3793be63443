// The instructions of a package's code that can move the stack pointer far in one step, found
// when it is loaded, so that a stack-pointer check can run at each of them.
//
// The stacks' guards catch every frame smaller than a guard: such a frame's first access
// below the stack's bottom lands in the guard. A larger frame (a 12 KiB array on a 2 KiB
// stack) can step over the guard and write into whatever lies below; so can a stack pointer
// set from a register (alloca, a variable-length array, a restored frame pointer). These are
// the instructions checked. The firmware also checks the stack pointer at every call into it
// and at every return to it.
//
// What the checks cannot see: instructions the linear decoding of .text does not find (code
// run from data or the heap, a branch into the middle of an instruction), the stack pointer
// loaded from memory (ldr sp, pop or ldm into sp), several small steps in a row that together
// pass the guard with no access in between and no firmware call, and stores below the stack
// through another pointer.
#pragma once

#include <cstdint>
#include <vector>

namespace sim::fap {

// Steps of at least this many bytes are checked; smaller ones are left to the guard.
constexpr uint32_t STACK_STEP_CHECKED = 1024;

struct StackMove {
    enum class Form : uint8_t {
        subtract,          // sp = sp - amount
        subtract_register, // sp = sp - register
        add_register,      // sp = sp + register
        set_register,      // sp = register
    };
    uint32_t address = 0; // the instruction's guest address
    Form form = Form::subtract;
    uint32_t amount = 0;
    int reg = 0; // the engine's register id for the register forms
};

// The stack moves in Thumb code at base (guest address) of size bytes.
std::vector<StackMove> scan_stack_moves(const uint8_t* code, uint32_t size, uint32_t base);

} // namespace sim::fap
