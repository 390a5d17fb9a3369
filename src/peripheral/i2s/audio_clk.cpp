// The audio hardware start-up and the audio clock: the PLL is programmed through the codec
// front, and again only when the configured PLL mode or external clock changes.
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/i2s/i2s.h"
#include "sim/soc/regs.h"

namespace {

constexpr uint32_t REG_INIT = 0x6000a024u;
constexpr uint8_t CACHE_INVALID = 0xff;

const audio_codec_ops_t* codec_ops = nullptr;

void codec_step(void (*audio_codec_ops_t::*slot)())
{
    if (codec_ops != nullptr && codec_ops->*slot != nullptr)
        (codec_ops->*slot)();
}

} // namespace

void audio_hw_set_codec_ops(const audio_codec_ops_t* ops) { codec_ops = ops; }

void audio_hw_init()
{
    audio_pll_init();
    i2s_init();
    codec_step(&audio_codec_ops_t::codec_init);
    codec_step(&audio_codec_ops_t::codec_step1);
    codec_step(&audio_codec_ops_t::codec_step2);
    writel(REG_INIT, readl(REG_INIT) | 1);
}

void audio_pll_init()
{
    codec_step(&audio_codec_ops_t::clk_set_ctrl_b);
    codec_step(&audio_codec_ops_t::clk_set_ctrl_a);
    i2s_ctrl_t& c = i2s_get_ctrl();
    c.pll_mode_cached = CACHE_INVALID;
    c.clk_idx_cached = CACHE_INVALID;
    c.freq_cached = 0;
    audio_pll_update();
}

void audio_pll_update()
{
    i2s_ctrl_t& c = i2s_get_ctrl();
    if (c.clk_cfg == nullptr)
        return;
    const uint32_t f = rct_get_audio_ext_clk();
    const uint8_t mode = c.clk_cfg[0];
    const uint8_t index = c.clk_cfg[3];
    if (mode != c.pll_mode_cached || index != c.clk_idx_cached) {
        c.pll_mode_cached = mode;
        c.clk_idx_cached = index;
        // The PLL now runs from this frequency: without it, the next update in mode 1 would see
        // a changed clock and program the PLL again for nothing.
        c.freq_cached = f;
        if (codec_ops != nullptr && codec_ops->pll_set != nullptr)
            codec_ops->pll_set(mode);
    } else if (mode == 1 && f != c.freq_cached) {
        c.freq_cached = f;
        if (codec_ops != nullptr && codec_ops->pll_set != nullptr)
            codec_ops->pll_set(mode);
    }
}
