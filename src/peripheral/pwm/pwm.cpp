// The five PWM channels: configuration under the driver's semaphore, levels and enables under
// the processor lock so that interrupt handlers may change them.
#include "src/peripheral/pwm/pwm.h"

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/ctx_lock.h"
#include "src/peripheral/gpio/gpio.h"

namespace {

constexpr uint32_t PWM0_BASE = 0x70008000u;
constexpr uint32_t PWM0_COUNT_REG = PWM0_BASE + 0x00;
constexpr uint32_t PWM0_ENABLE_REG = PWM0_BASE + 0x04;
constexpr uint32_t PWM0_CTRL_REG = PWM0_BASE + 0x08;
constexpr uint32_t PWM0_SHADOW_REG = PWM0_BASE + 0x0c;
constexpr uint32_t PWM_PAIR_BASE = 0x70004300u;

constexpr uint32_t PAIR_ENABLE = 1u << 0;
constexpr uint32_t PAIR_COMPLEMENT = 0x80000000u;
constexpr uint32_t PWM0_RUNNING = 1u << 0;
// A count that does not read back at once is written again; a block that never takes it must
// not hang the caller.
constexpr int COUNT_WRITE_TRIES = 1000;

// Each channel's count fields: high - 1 at shift, low - 1 at bit 0, each width bits wide.
struct pwm_chan_t {
    // Both channels of a pair name the same two registers, so the last count written for either
    // one is what the pair runs with.
    uint32_t count_reg, ctrl_reg;
    unsigned pin, pair_pin;
    unsigned high_shift, field_bits;
};
// The pair rows differ only in which pin is the channel's own and which is the complement: channel
// 1 drives 45 and can add 46, channel 2 the reverse.
constexpr pwm_chan_t CHANS[PWM_CHANNELS] = {
    {PWM0_COUNT_REG, PWM0_CTRL_REG, 16, 16, 16, 16},
    {PWM_PAIR_BASE + 0x00, PWM_PAIR_BASE + 0x04, 45, 46, 10, 10},
    {PWM_PAIR_BASE + 0x00, PWM_PAIR_BASE + 0x04, 46, 45, 10, 10},
    {PWM_PAIR_BASE + 0x10, PWM_PAIR_BASE + 0x14, 50, 51, 10, 10},
    {PWM_PAIR_BASE + 0x10, PWM_PAIR_BASE + 0x14, 51, 50, 10, 10},
};

// cfg keeps the last configuration and range the total that pwm_set_lvl splits. Levels are not
// recorded here, so a later pwm_set_clock or pwm_set_period writes its counts from cfg and
// replaces a level set in between.
struct pwm_state_t {
    bool initialised;
    ID sem;
    pwm_cfg_t cfg[PWM_CHANNELS];
    uint16_t range[PWM_CHANNELS];
};
pwm_state_t pwm;

bool channel_ok(unsigned channel)
{
    if (channel < PWM_CHANNELS)
        return true;
    printk("Unknow PWM ID");
    return false;
}

// One phase in its count field: ticks - 1, at least one tick and at most what the field holds
// (a level of 0 or of the whole range would otherwise wrap into the other field).
uint32_t phase_field(uint32_t ticks, unsigned bits)
{
    // 16 bits give a maximum of 0xffff and 10 bits 0x3ff, so a phase of 2000 ticks on channel 3 is
    // held at 0x3ff.
    const uint32_t max = (1u << bits) - 1;
    if (ticks == 0)
        return 0;
    return ticks - 1 > max ? max : ticks - 1;
}

uint32_t count_value(unsigned channel, uint32_t high, uint32_t low)
{
    const pwm_chan_t& c = CHANS[channel];
    // With high 10 and low 20 on channel 1 this is 19 | 9 << 10. The clamp in phase_field is what
    // keeps the low phase from spilling into the high one.
    return phase_field(low, c.field_bits) | phase_field(high, c.field_bits) << c.high_shift;
}

void count_write_until_read_back(uint32_t value)
{
    // Returns quietly when the tries run out, so the caller goes on to its next register either
    // way.
    for (int i = 0; i < COUNT_WRITE_TRIES; ++i) {
        writel(PWM0_COUNT_REG, value);
        if (readl(PWM0_COUNT_REG) == value)
            return;
    }
}

} // namespace

// Clears only the driver's own record: the registers keep their values, and the next pwm_init
// creates another semaphore.
void pwm_shutdown() { pwm = pwm_state_t{}; }

void pwm_init()
{
    if (pwm.initialised)
        return;
    pwm = pwm_state_t{};
    // One count at the start and at most one makes this a mutual-exclusion lock, with waiting
    // tasks served in order of arrival.
    const T_CSEM csem{.sematr = TA_TFIFO, .isemcnt = 1, .maxsem = 1};
    pwm.sem = acre_sem(&csem);
    // Set after the semaphore exists, because the other calls take this flag to mean that pwm.sem
    // can be waited on.
    pwm.initialised = true;
}

// Waits on a semaphore, so it belongs in task context, unlike the level and enable calls. The
// caller's record is changed too: zero dividers come back as 1.
void pwm_config(unsigned channel, pwm_cfg_t* cfg)
{
    if (!channel_ok(channel) || cfg == nullptr)
        return;
    if (!pwm.initialised) {
        printk("pwm_config() called before pwm_init() is done");
        return;
    }
    // Must come before the division below, which a divider of 0 would break.
    if (cfg->clk_div == 0)
        cfg->clk_div = 1;
    rct_set_pwm_clk(RCT_REF_CLK / cfg->clk_div);
    wai_sem(pwm.sem);
    pwm.cfg[channel] = *cfg;
    pwm.range[channel] = cfg->range;
    const pwm_chan_t& c = CHANS[channel];
    const uint32_t value = count_value(channel, cfg->high, cfg->low);
    const bool complement = cfg->complement == 1;
    switch (channel) {
    case 0: {
        // The register holds prescale - 1, so a 0 would wrap and set all the bits above bit 0.
        if (cfg->prescale == 0)
            cfg->prescale = 1;
        // The record was stored before this correction; without the second store pwm_get_config
        // would report 0 while the hardware divides by 1.
        pwm.cfg[0].prescale = cfg->prescale;
        gpio_config(c.pin, GPIO_MODE_HW);
        // A prescale of 3 with ctrl 1 gives 1 | 2 << 1 = 5.
        const uint32_t ctrl = cfg->ctrl | (cfg->prescale - 1) << 1;
        // A running block is reprogrammed without clearing its control register, and its count is
        // checked by reading back. A stopped one has control cleared first and gets its control
        // bits last, once count and shadow agree.
        if (readl(PWM0_ENABLE_REG) & PWM0_RUNNING) {
            count_write_until_read_back(value);
            writel(PWM0_SHADOW_REG, value);
            writel(PWM0_CTRL_REG, ctrl);
        } else {
            writel(PWM0_CTRL_REG, 0);
            writel(PWM0_COUNT_REG, value);
            writel(PWM0_SHADOW_REG, value);
            writel(PWM0_CTRL_REG, ctrl);
        }
        break;
    }
    case 1:
    case 3: {
        gpio_config(c.pin, GPIO_MODE_HW);
        writel(c.count_reg, value);
        // Reconfiguring the pair keeps its output running.
        const uint32_t enable = readl(c.ctrl_reg) & PAIR_ENABLE;
        // The enable bit has to be read before this clear, which would otherwise lose it.
        writel(c.ctrl_reg, 0);
        if (complement)
            gpio_config(c.pair_pin, GPIO_MODE_HW);
        writel(c.ctrl_reg, enable | (complement ? PAIR_COMPLEMENT : 0));
        break;
    }
    // The second channel of a pair writes the control register without the enable bit, so the
    // shared output stays off until pwm_enable is called.
    default: // 2 and 4
        gpio_config(c.pin, GPIO_MODE_HW);
        if (complement)
            gpio_config(c.pair_pin, GPIO_MODE_HW);
        writel(c.count_reg, value);
        writel(c.ctrl_reg, complement ? PAIR_COMPLEMENT : 0);
        break;
    }
    sig_sem(pwm.sem);
}

void pwm_get_config(unsigned channel, pwm_cfg_t* out)
{
    if (!channel_ok(channel) || out == nullptr)
        return;
    // A channel that has not been configured since pwm_init reads back as all zeros.
    ctx_cpu_lock lock;
    *out = pwm.cfg[channel];
}

void pwm_set_period(unsigned channel, uint16_t high, uint16_t low, uint16_t range)
{
    // Checked here as well as in pwm_config, because the stored record is indexed first.
    if (!channel_ok(channel))
        return;
    pwm_cfg_t cfg = pwm.cfg[channel];
    cfg.high = high;
    cfg.low = low;
    cfg.range = range;
    // Goes through the whole configuration with a local copy, so the registers, the stored record
    // and the range change together.
    pwm_config(channel, &cfg);
}

void pwm_set_clock(unsigned channel, uint32_t clk_div, uint32_t prescale, uint8_t ctrl)
{
    if (!channel_ok(channel))
        return;
    // Starting from the stored record keeps the phases, the range and the complement setting as
    // they were.
    pwm_cfg_t cfg = pwm.cfg[channel];
    cfg.clk_div = clk_div;
    cfg.prescale = prescale;
    cfg.ctrl = ctrl;
    pwm_config(channel, &cfg);
}

void pwm_enable(unsigned channel)
{
    if (!channel_ok(channel))
        return;
    if (!pwm.initialised) {
        printk("pwm_enable() called before pwm_init() is done");
        return;
    }
    // The pair registers are changed by read, modify and write; the lock keeps an interrupt
    // handler from altering the register between the two accesses.
    ctx_cpu_lock lock;
    if (channel == 0)
        writel(PWM0_ENABLE_REG, 1);
    else
        writel(CHANS[channel].ctrl_reg, readl(CHANS[channel].ctrl_reg) | PAIR_ENABLE);
}

// Channels 1 and 2 share one enable bit, as do 3 and 4, so disabling either stops both.
void pwm_disable(unsigned channel)
{
    if (!channel_ok(channel))
        return;
    if (!pwm.initialised) {
        printk("pwm_disable() called before pwm_init() is done");
        return;
    }
    ctx_cpu_lock lock;
    if (channel == 0)
        writel(PWM0_ENABLE_REG, 0);
    else
        writel(CHANS[channel].ctrl_reg, readl(CHANS[channel].ctrl_reg) & ~PAIR_ENABLE);
}

void pwm_set_lvl(unsigned channel, uint32_t level)
{
    if (!channel_ok(channel))
        return;
    if (!pwm.initialised) {
        printk("pwm_set_lvl() called before pwm_init() is done");
        return;
    }
    ctx_cpu_lock lock;
    const uint32_t range = pwm.range[channel];
    const uint32_t high = level;
    // With a range of 100, level 30 leaves 70 low ticks. A level at or above the range gives 0
    // here instead of wrapping, and phase_field then makes that one tick.
    const uint32_t low = level < range ? range - level : 0;
    const uint32_t value = count_value(channel, high, low);
    if (channel == 0) {
        if (readl(PWM0_CTRL_REG) & 1) {
            count_write_until_read_back(value);
            writel(PWM0_SHADOW_REG, value);
        } else {
            writel(PWM0_COUNT_REG, value);
        }
        return;
    }
    writel(CHANS[channel].count_reg, value);
}

uint32_t pwm_get_lvl(unsigned channel)
{
    if (!channel_ok(channel))
        return PWM_NO_LEVEL;
    if (!pwm.initialised) {
        printk("pwm_get_lvl() called before pwm_init() is done");
        return 0;
    }
    // Read from the register and not from the stored record, so it follows pwm_set_lvl: after
    // level 30 it returns 29.
    const pwm_chan_t& c = CHANS[channel];
    return readl(c.count_reg) >> c.high_shift;
}
