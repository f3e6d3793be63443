// Finding the faulting instruction in its block (see fault_pc.h), with Capstone decoding the
// block's Thumb-2 code.
#include "sim/fap/fault_pc.h"

#include <capstone/capstone.h>

#include <cstring>

#include "sim/fap/guest_memory.h"

namespace sim::fap {
namespace {

// Translates Capstone's register number into Unicorn's and reads its present value. False for any
// other register, such as a floating-point one, and callers then treat the instruction as no
// match.
bool read_register(uc_engine* uc, unsigned reg, uint32_t pc, uint32_t& value) {
    int id;
    if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) {
        // Relies on both libraries numbering r0 to r12 consecutively.
        id = UC_ARM_REG_R0 + static_cast<int>(reg - ARM_REG_R0);
    } else if (reg == ARM_REG_SP) {
        id = UC_ARM_REG_SP;
    } else if (reg == ARM_REG_LR) {
        id = UC_ARM_REG_LR;
    } else if (reg == ARM_REG_PC) {
        // A pc-relative address uses the instruction's address plus 4, word aligned.
        value = (pc + 4) & ~3u;
        // For example, an instruction at 0x1002 gives 0x1006, aligned down to 0x1004.
        return true;
    } else {
        return false;
    }
    return uc_reg_read(uc, id, &value) == UC_ERR_OK;
}

// One unsigned comparison checks both ends: with start 0x1000 and size 8, 0x1007 gives 7 and is
// covered, while 0xfff wraps to 0xffffffff and is not. A size of 0 covers nothing.
bool covers(uint32_t start, uint32_t size, uint32_t address) {
    return address - start < size;
}

// Does the instruction, run with the registers as they are, touch fault_address?
bool touches(uc_engine* uc, const cs_insn& insn, uint32_t fault_address) {
    // detail is filled in only because faulting_instruction turns CS_OPT_DETAIL on before
    // decoding.
    const cs_arm& arm = insn.detail->arm;
    uint32_t pc = static_cast<uint32_t>(insn.address);
    unsigned registers = 0;
    // A memory operand settles the answer at once; the register count matters only to instructions
    // without one, handled in the switch below.
    for (uint8_t i = 0; i < arm.op_count; ++i) {
        const cs_arm_op& op = arm.operands[i];
        if (op.type == ARM_OP_MEM) {
            uint32_t base = 0;
            if (!read_register(uc, static_cast<unsigned>(op.mem.base), pc, base)) {
                return false;
            }
            // A negative displacement works through unsigned wraparound: -4 becomes 0xfffffffc,
            // and adding it subtracts 4.
            uint32_t address = base + static_cast<uint32_t>(op.mem.disp);
            if (op.mem.index != ARM_REG_INVALID) {
                uint32_t index = 0;
                if (!read_register(uc, static_cast<unsigned>(op.mem.index), pc, index)) {
                    return false;
                }
                index <<= op.mem.lshift;
                address = op.subtracted || op.mem.scale < 0 ? base - index : base + index;
            }
            // Up to a doubleword (ldrd, vldr d) from the address; post-indexed forms use the
            // base alone.
            return covers(address, 8, fault_address) || covers(base, 8, fault_address);
        }
        if (op.type == ARM_OP_REG) {
            ++registers;
        }
    }
    // Push and pop do not list sp among their operands, so it is read here.
    uint32_t sp = 0;
    uc_reg_read(uc, UC_ARM_REG_SP, &sp);
    switch (insn.id) {
    case ARM_INS_PUSH:
    case ARM_INS_VPUSH:
        // The stack grows down and sp has not moved yet, so the range lies below it. Eight bytes a
        // register allows for vpush of d registers: two registers with sp at 0x20001000 cover
        // 0x20000ff0 to 0x20000fff.
        return covers(sp - 8 * registers, 8 * registers, fault_address);
    case ARM_INS_POP:
    case ARM_INS_VPOP:
        return covers(sp, 8 * registers, fault_address);
    // These name their base as the first operand, and the transfer runs downward from it; the
    // plain forms below run upward.
    case ARM_INS_STMDB:
    case ARM_INS_LDMDB: {
        uint32_t base = 0;
        return arm.op_count > 0 &&
               read_register(uc, static_cast<unsigned>(arm.operands[0].reg), pc, base) &&
               covers(base - 4 * registers, 4 * registers, fault_address);
    }
    case ARM_INS_STM:
    case ARM_INS_LDM: {
        uint32_t base = 0;
        return arm.op_count > 0 &&
               read_register(uc, static_cast<unsigned>(arm.operands[0].reg), pc, base) &&
               covers(base, 4 * registers, fault_address);
    }
    default:
        return false;
    }
}

} // namespace

uint32_t faulting_instruction(uc_engine* uc, uint32_t block_pc, uint32_t fault_address) {
    // Without a size from the engine, 64 bytes from block_pc are searched.
    uc_tb tb{};
    uint32_t size = 64;
    if (uc_ctl_request_cache(uc, uint64_t{block_pc}, &tb) == UC_ERR_OK && tb.size != 0) {
        size = tb.size;
    }
    // Shrinks by a halfword, Thumb's smallest instruction, until the whole range has host memory
    // to decode from; an even size ends at exactly 0.
    while (size > 0 && host_span(block_pc, size) == nullptr) {
        size -= 2;
    }
    if (size == 0) {
        return block_pc;
    }
    csh handle;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) !=
        CS_ERR_OK) {
        return block_pc;
    }
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn* insns = nullptr;
    // A count of 0 decodes until the bytes run out or one instruction cannot be decoded, so the
    // last may be cut off where the range ends.
    size_t count = cs_disasm(handle, static_cast<const uint8_t*>(host_span(block_pc, size)), size,
                             block_pc, 0, &insns);
    // Stays block_pc if nothing matches. The search stops at the first match because later
    // instructions may depend on registers that the block had not yet set.
    uint32_t found = block_pc;
    for (size_t i = 0; i < count; ++i) {
        if (touches(uc, insns[i], fault_address)) {
            found = static_cast<uint32_t>(insns[i].address);
            break;
        }
    }
    cs_free(insns, count);
    cs_close(&handle);
    return found;
}

} // namespace sim::fap
