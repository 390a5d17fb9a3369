// The system-control coprocessor model. Registers are plain state; cache and TLB operations are
// counted, since the host's memory is coherent and needs none of them.
#include "sim/cpu/cp15.h"

#include <cstdio>

#include "sim/cpu/cpu.h"

namespace {

// ARMv5TEJ core: implementer 0x41, variant 0, architecture 6, part 0x926, revision 5.
constexpr uint32_t MAIN_ID = 0x41069265u;

// Cache type: write-back with register-7 cleaning and format-C lockdown (0xe in bits 25-28),
// separate caches (bit 24); each cache field: size bits 6-9, associativity bits 3-5, multiplier
// bit 2, line length bits 0-1.
constexpr uint32_t cache_field(uint32_t size, uint32_t assoc, uint32_t mult, uint32_t len)
{
    return (size << 6) | (assoc << 3) | (mult << 2) | len;
}
constexpr uint32_t CACHE_SIZE_16K = 5, CACHE_SIZE_32K = 6, CACHE_ASSOC_4 = 2, CACHE_LINE_32 = 2;
constexpr uint32_t CACHE_TYPE = (0xeu << 25) | (1u << 24) |
                                (cache_field(CACHE_SIZE_16K, CACHE_ASSOC_4, 0, CACHE_LINE_32) << 12) |
                                cache_field(CACHE_SIZE_32K, CACHE_ASSOC_4, 0, CACHE_LINE_32);

// Control register at reset: the should-be-one bits 3-6, 16 and 18; MMU, caches off; low vectors.
constexpr uint32_t CONTROL_RESET = 0x00050078u;
constexpr uint32_t CONTROL_SBO = 0x00050070u;

constexpr uint32_t LINE_MASK = ~31u;

struct cp15_state {
    uint32_t control = CONTROL_RESET;
    uint32_t ttb = 0;
    uint32_t domain = 0;
    uint32_t d_lockdown = 0;
    uint32_t i_lockdown = 0;
    uint32_t fsr = 0;
    uint32_t far = 0;
    sim::cp15_counts counts{};
    bool any_line = false;
};

cp15_state cp;

// An access to a register the core does not have is an undefined instruction, as on the
// hardware; the message names the register for whoever reads the machine's output.
void cp15_fault(const char* what, unsigned crn, unsigned op1, unsigned crm, unsigned op2)
{
    std::fprintf(stderr, "cp15: %s of undefined register c%u, %u, c%u, %u\n", what, crn, op1, crm, op2);
    std::fflush(stderr);
    cpu_raise(CPU_VEC_UNDEF);
}

void count_line(uint64_t& counter, uint32_t mva)
{
    const uint32_t line = mva & LINE_MASK;
    ++counter;
    if (!cp.any_line) {
        cp.counts.first_line = line;
        cp.any_line = true;
    }
    cp.counts.last_line = line;
}

void cache_op(unsigned crm, unsigned op2, uint32_t value, unsigned crn, unsigned op1)
{
    sim::cp15_counts& c = cp.counts;
    switch (crm) {
    case CP15_C7_WFI_CRM:
        if (op2 == CP15_C7_WFI_OP2) {
            cpu_wait_for_interrupt();
            return;
        }
        break;
    case CP15_C7_INV_I_CRM:
        if (op2 == 0) { ++c.i_inv_all; return; }
        if (op2 == 1) { count_line(c.i_inv_lines, value); return; }
        break;
    case CP15_C7_INV_D_CRM:
        if (op2 == 0) { ++c.d_inv_all; return; }
        if (op2 == 1) { count_line(c.d_inv_lines, value); return; }
        break;
    case CP15_C7_INV_ID_CRM:
        if (op2 == 0) { ++c.i_inv_all; ++c.d_inv_all; return; }
        break;
    case CP15_C7_CLEAN_D_CRM:
        if (op2 == 1) { count_line(c.d_clean_lines, value); return; }
        if (op2 == 4) { ++c.drains; return; }
        break;
    case CP15_C7_PREFETCH_I_CRM:
        if (op2 == 1) { count_line(c.i_prefetch_lines, value); return; }
        break;
    case CP15_C7_CLEAN_INV_D_CRM:
        if (op2 == 1) { count_line(c.d_clean_inv_lines, value); return; }
        break;
    default:
        break;
    }
    cp15_fault("write", crn, op1, crm, op2);
}

} // namespace

uint32_t cp15_read(unsigned crn, unsigned op1, unsigned crm, unsigned op2)
{
    if (op1 == 0) {
        switch (crn) {
        case CP15_C0_ID:
            if (crm == 0 && op2 == 0) return MAIN_ID;
            if (crm == 0 && op2 == 1) return CACHE_TYPE;
            break;
        case CP15_C1_CONTROL:
            if (crm == 0 && op2 == 0) return cp.control;
            break;
        case CP15_C2_TTB:
            if (crm == 0 && op2 == 0) return cp.ttb;
            break;
        case CP15_C3_DOMAIN:
            if (crm == 0 && op2 == 0) return cp.domain;
            break;
        case 5:
            if (crm == 0 && op2 == 0) return cp.fsr;
            break;
        case 6:
            if (crm == 0 && op2 == 0) return cp.far;
            break;
        case CP15_C7_CACHE:
            // The host's memory is always clean: the loop ends at its first test.
            if (crm == CP15_C7_CLEAN_D_CRM && op2 == 3) {
                ++cp.counts.d_test_clean;
                return CP15_TEST_CLEAN_DONE;
            }
            if (crm == CP15_C7_CLEAN_INV_D_CRM && op2 == 3) {
                ++cp.counts.d_test_clean_inv;
                return CP15_TEST_CLEAN_DONE;
            }
            break;
        case CP15_C9_LOCKDOWN:
            if (crm == 0 && op2 == 0) return cp.d_lockdown;
            if (crm == 0 && op2 == 1) return cp.i_lockdown;
            break;
        default:
            break;
        }
    }
    cp15_fault("read", crn, op1, crm, op2);
    return 0;
}

void cp15_write(unsigned crn, unsigned op1, unsigned crm, unsigned op2, uint32_t value)
{
    if (op1 == 0) {
        switch (crn) {
        case CP15_C1_CONTROL:
            if (crm == 0 && op2 == 0) {
                cp.control = value | CONTROL_SBO;
                return;
            }
            break;
        case CP15_C2_TTB:
            if (crm == 0 && op2 == 0) {
                cp.ttb = value & ~0x3fffu;
                return;
            }
            break;
        case CP15_C3_DOMAIN:
            if (crm == 0 && op2 == 0) {
                cp.domain = value;
                return;
            }
            break;
        case 5:
            if (crm == 0 && op2 == 0) { cp.fsr = value; return; }
            break;
        case 6:
            if (crm == 0 && op2 == 0) { cp.far = value; return; }
            break;
        case CP15_C7_CACHE:
            cache_op(crm, op2, value, crn, op1);
            return;
        case CP15_C8_TLB:
            // c8, c5/c6/c7, op2 0 (all) or 1 (by address): instruction, data or both TLBs.
            if ((crm == 5 || crm == 6 || crm == 7) && op2 <= 1) {
                ++cp.counts.tlb_inv;
                return;
            }
            break;
        case CP15_C9_LOCKDOWN:
            // Format C: bits 0-3 lock ways 0-3; the other bits read as zero.
            if (crm == 0 && op2 == 0) { cp.d_lockdown = value & 0xfu; return; }
            if (crm == 0 && op2 == 1) { cp.i_lockdown = value & 0xfu; return; }
            break;
        default:
            break;
        }
    }
    cp15_fault("write", crn, op1, crm, op2);
}

namespace sim {

const cp15_counts& cp15_counts_get() { return cp.counts; }

void cp15_counts_clear()
{
    cp.counts = cp15_counts{};
    cp.any_line = false;
}

void cp15_reset() { cp = cp15_state{}; }

} // namespace sim
