// The instruction that faulted, for fault reports. The engine reports a memory fault with the
// pc of the translated block the access came from; every instruction of the block before the
// faulting one has run, so the faulting one is the first of the block whose access, computed
// with the registers as they are now, covers the fault address.
#pragma once

#include <cstdint>

#include <unicorn/unicorn.h>

namespace sim::fap {

// The address of the instruction in the block at block_pc whose access covers fault_address;
// block_pc when no instruction of the block can be told to.
uint32_t faulting_instruction(uc_engine* uc, uint32_t block_pc, uint32_t fault_address);

} // namespace sim::fap
