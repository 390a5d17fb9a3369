// The three stepper-motor pattern generators of the motor block, clocked at about 13.18 kHz.
#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/pwm/pwm.h"

namespace {

constexpr uint32_t MOTOR_BASE = 0x70004000u;
// Generator n's registers start n * 0x100 above the base, so the run register of generator 2 is
// 0x7000422c.
constexpr uint32_t GEN_STRIDE = 0x100;
constexpr uint32_t GEN_CONFIG = 0x00;
constexpr uint32_t GEN_PATTERN = 0x04;
constexpr uint32_t GEN_RUN = 0x2c;
constexpr uint32_t RUN_STEPS = 0xffff;
// The generators share their pins with the host port, which is switched off for them.
constexpr uint32_t HPORT_ENABLE_REG = 0x6000b04c;

// run_bits holds the direction and control bits from stepper_config until stepper_run, because the
// hardware takes them in the same word as the step count.
struct stepper_state_t {
    ID sem;
    uint32_t run_bits[STEPPER_GENERATORS];
};
stepper_state_t stepper;

uint32_t gen_reg(unsigned generator, uint32_t offset) { return MOTOR_BASE + GEN_STRIDE * generator + offset; }

// Holds the semaphore for the life of a scope, so every return gives it back. Copying is deleted
// because a copy would signal a second time.
class stepper_hold {
public:
    stepper_hold() { wai_sem(stepper.sem); }
    ~stepper_hold() { sig_sem(stepper.sem); }
    stepper_hold(const stepper_hold&) = delete;
    stepper_hold& operator=(const stepper_hold&) = delete;
};

} // namespace

// Must run before the other calls that hold the semaphore, which is created here.
void stepper_init()
{
    stepper = stepper_state_t{};
    const T_CSEM csem{.sematr = TA_TFIFO, .isemcnt = 1, .maxsem = 2};
    stepper.sem = acre_sem(&csem);
    rct_set_motor_clk(STEPPER_MOTOR_HZ);
}

int stepper_config(unsigned generator, const stepper_pattern_t* pattern, uint32_t rate, uint32_t direction,
                   uint32_t ctrl_hi, uint32_t ctrl_mid)
{
    if (generator >= STEPPER_GENERATORS || pattern == nullptr || rate == 0)
        return -1;
    writel(HPORT_ENABLE_REG, 0);
    stepper_hold hold;
    // Adding half the rate rounds to the nearest divider: for 1000, 13683 / 1000 = 13, stored as
    // 12.
    const uint32_t f = rct_get_motor_freq();
    // A rate above the motor clock steps as fast as the generator can, not at its slowest.
    const uint32_t q = (f + rate / 2) / rate;
    uint32_t divider = q == 0 ? 0 : q - 1;
    if (divider > STEPPER_MAX_DIVIDER)
        divider = STEPPER_MAX_DIVIDER;
    writel(gen_reg(generator, GEN_CONFIG), divider | uint32_t(pattern->mode) << 16);
    for (unsigned i = 0; i < 10; ++i)
        writel(gen_reg(generator, GEN_PATTERN + 4 * i), pattern->words[i]);
    // The masks keep each value in its own field: direction 1, 0x12 and 0x34 give 0x92340000.
    stepper.run_bits[generator] = (direction & 1) << 31 | (ctrl_hi & 0x7f) << 24 | (ctrl_mid & 0xff) << 16;
    return 0;
}

int stepper_run(unsigned generator, uint32_t steps)
{
    if (generator >= STEPPER_GENERATORS)
        return -1;
    stepper_hold hold;
    // The mask keeps the count out of the control bits; one run holds at most 65535 steps.
    writel(gen_reg(generator, GEN_RUN), (steps & RUN_STEPS) | stepper.run_bits[generator]);
    return 0;
}

int stepper_stop(unsigned generator)
{
    if (generator >= STEPPER_GENERATORS)
        return -1;
    stepper_hold hold;
    // Clearing only the step count leaves direction and control bits in place.
    writel(gen_reg(generator, GEN_RUN), readl(gen_reg(generator, GEN_RUN)) & ~RUN_STEPS);
    return 0;
}

uint32_t stepper_remaining(unsigned generator)
{
    if (generator >= STEPPER_GENERATORS)
        return 0;
    return readl(gen_reg(generator, GEN_RUN)) & RUN_STEPS;
}
