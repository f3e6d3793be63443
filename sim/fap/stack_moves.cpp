// Finding the large stack moves in a package's code (see stack_moves.h) with Capstone.
#include "sim/fap/stack_moves.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

namespace sim::fap {
namespace {

// The engine's id of a core register, or 0.
int engine_register(unsigned reg) {
    // Relies on both libraries numbering R0 to R12 consecutively: R4 is four past R0 in each.
    if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) {
        return UC_ARM_REG_R0 + static_cast<int>(reg - ARM_REG_R0);
    }
    if (reg == ARM_REG_LR) {
        return UC_ARM_REG_LR;
    }
    return 0;
}

// Fills move and returns true for an instruction worth checking. The destination must be sp, and
// the last operand is the amount or source, which covers both the two-operand and three-operand
// forms. After false, move may be partly filled and must be dropped.
bool stack_move(const cs_insn& insn, StackMove& move) {
    const cs_arm& arm = insn.detail->arm;
    if (arm.op_count < 2 || arm.operands[0].type != ARM_OP_REG ||
        arm.operands[0].reg != ARM_REG_SP) {
        return false;
    }
    const cs_arm_op& last = arm.operands[arm.op_count - 1];
    move.address = static_cast<uint32_t>(insn.address);
    switch (insn.id) {
    case ARM_INS_SUB:
    case ARM_INS_SUBW:
        if (last.type == ARM_OP_IMM) {
            move.form = StackMove::Form::subtract;
            move.amount = static_cast<uint32_t>(last.imm);
            // A step of 2048 is kept, one of 512 is not.
            return move.amount >= STACK_STEP_CHECKED;
        }
        move.form = StackMove::Form::subtract_register;
        break;
    case ARM_INS_ADD:
    case ARM_INS_ADDW:
        if (last.type != ARM_OP_REG || last.reg == ARM_REG_SP) {
            return false; // sp + immediate only frees stack
        }
        move.form = StackMove::Form::add_register;
        break;
    case ARM_INS_MOV:
        move.form = StackMove::Form::set_register;
        break;
    default:
        return false;
    }
    // StackMove has room for a register id but not for a shift.
    if (last.type != ARM_OP_REG || last.shift.type != ARM_SFT_INVALID) {
        return false;
    }
    move.reg = engine_register(static_cast<unsigned>(last.reg));
    return move.reg != 0;
}

} // namespace

std::vector<StackMove> scan_stack_moves(const uint8_t* code, uint32_t size, uint32_t base) {
    std::vector<StackMove> moves;
    csh handle;
    // The M-class mode is needed to decode the Thumb instructions specific to Cortex-M.
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) !=
        CS_ERR_OK) {
        return moves;
    }
    // Detail is off by default, and stack_move reads the operands from it. It must be on before
    // cs_malloc, which allocates the detail buffer only then.
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn* insn = cs_malloc(handle);
    uint64_t address = base;
    const uint8_t* at = code;
    size_t left = size;
    while (left >= 2) {
        // Success advances at, left and address past the instruction. Failure leaves them
        // unchanged, so all three are moved by hand to stay in step.
        if (!cs_disasm_iter(handle, &at, &left, &address, insn)) {
            // Data in the code (a literal pool) or an encoding Capstone lacks: the next halfword.
            at += 2;
            left -= 2;
            address += 2;
            continue;
        }
        StackMove move;
        if (stack_move(*insn, move)) {
            moves.push_back(move);
        }
    }
    cs_free(insn, 1);
    cs_close(&handle);
    return moves;
}

} // namespace sim::fap
