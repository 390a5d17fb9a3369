// The codec front: every operation takes the codec lock (bounded wait), calls the chip driver
// where the chip has the feature, and releases the lock; and the audio master-clock PLL.
#include "src/peripheral/acodec/aucodec.h"

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2s/i2s.h"

namespace {

constexpr uint32_t RCT = 0x70170000u;
constexpr uint32_t PLL_CTRL = RCT + 0x54, PLL_FRAC = RCT + 0x58, PLL_INT = RCT + 0x5c, PLL_SECOND = RCT + 0x60;
constexpr uint32_t PLL_LOCK = RCT + 0x2c, SEL_A4 = RCT + 0xa4, SEL_B4 = RCT + 0xb4, SEL_A8 = RCT + 0xa8;
constexpr uint32_t GPIO0_FUNC = 0x7000e018u;
constexpr unsigned CODEC_RESET_GPIO = 7;
constexpr TMO LOCK_WAIT = 10;

// Event flag used as the codec lock: bit 0 set means free. aucodec_create_adda_flag() has to run
// before any locked operation.
ID adda_flag = 0;
uint32_t mclk = 12288000;
// Rate of the source chosen last; audio_pll_set() compares against it to decide whether the source
// or the PLL changes first. Modes 3 and above leave it alone.
uint32_t source_cache = 27000000;

// Shares its index with PLL_27M, so both tables must keep the same order and length. Index 2 is
// 12288000, the fallback.
constexpr uint32_t MCLK_TABLE[15] = {18432000, 16934400, 12288000, 11289600, 9216000, 8467200, 8192000, 6144000,
                                     5644800,  4608000,  4233600,  4096000,  3072000, 2822400, 2048000};
constexpr int RATIOS[9] = {128, 256, 384, 512, 768, 1024, 1152, 1536, 2304};
constexpr uint32_t SOURCES[16] = {13500000, 24000000, 27000000, 27027000, 48000000,  74175824, 74250000, 95904096,
                                  96000000, 98901099, 99000000, 148351648, 148500000, 90596763, 90687360, 64935064};

struct pll_entry {
    uint32_t integer, second, fraction, control;
};
// The 27 MHz source's row; the board runs the PLL from no other source, so every source uses it.
constexpr pll_entry PLL_27M[15] = {
    {0x0001000f, 0x00010001, 0x5c28f5c3, 0x0e021108}, {0x00010010, 0x00010001, 0x0d6cffc6, 0x0e021108},
    {0x00010011, 0x00010001, 0x7949801e, 0x0e031108}, {0x00010012, 0x00010001, 0x0d844d02, 0x0e031108},
    {0x00010016, 0x00010001, 0x04c756b3, 0x0e031108}, {0x00010018, 0x00010001, 0x0d844d02, 0x0e031108},
    {0x00010019, 0x00010001, 0x2b9d6481, 0x0e031108}, {0x00010021, 0x00010001, 0x04c756b3, 0x0e031108},
    {0x00010024, 0x00010001, 0x0d844d02, 0x0e031108}, {0x00010024, 0x00010001, 0x5c28f5c3, 0x0e041108},
    {0x00010027, 0x00010001, 0x49ba5e36, 0x0e041108}, {0x00010028, 0x00010001, 0x2b9d6481, 0x0e041108},
    {0x00010026, 0x00010001, 0x21e7e10e, 0x0e061108}, {0x00010029, 0x00010001, 0x0022f3da, 0x0e061108},
    {0x0001002c, 0x00010001, 0x04c756b3, 0x0e081108},
};

void take()
{
    FLGPTN p = 0;
    if (twai_flg(adda_flag, 1, TWF_ANDW, &p, LOCK_WAIT) != E_OK)
        printk("Wait aud adda Flag TimeOut");
}
void give()
{
    if (set_flg(adda_flag, 1) != E_OK)
        printk("Set aud adda Flag Fail");
}

// The lock around one chip-driver call.
template <typename F>
void locked(F f)
{
    take();
    f();
    give();
}

// One full programming pass for an entry. The integer and second words are each written one higher
// and then at their real value, with a delay between: index 2 writes 0x00010012, then 0x00010011.
// The control word is written again at the end with bit 0 set, 0x0e031108 becoming 0x0e031109.
// Because of the delays it must run in a task that may sleep.
void program_step(const pll_entry& e)
{
    writel(PLL_CTRL, readl(PLL_CTRL) & ~1u);
    writel(PLL_CTRL, e.control);
    writel(PLL_CTRL, readl(PLL_CTRL) | 0x10);
    dly_tsk(1);
    writel(PLL_CTRL, readl(PLL_CTRL) & ~0x10u);
    writel(PLL_FRAC, e.fraction);
    writel(PLL_INT, e.integer + 1);
    dly_tsk(1);
    writel(PLL_INT, e.integer);
    dly_tsk(1);
    writel(PLL_SECOND, e.second + 1);
    dly_tsk(1);
    writel(PLL_SECOND, e.second);
    writel(PLL_CTRL, e.control + 1);
    dly_tsk(1);
}

// Mode 0 gives A4 = 0 and B4 = 0, mode 1 gives 1 and 0, mode 2 gives 1 and 1. Clearing A8 undoes
// the 1 that audio_pll_set() writes there for modes 3 and above.
void select_source(uint32_t mode)
{
    const uint32_t a4 = mode == 0 ? 0 : 1, b4 = mode == 2 ? 1 : 0;
    writel(SEL_B4, b4);
    writel(SEL_A4, a4);
    writel(SEL_A8, 0);
}

// The master clock the rate needs: the clock index the audio tasks put in the clock
// configuration (12.288 MHz for the 48 kHz family, 11.2896 MHz for 44.1 kHz, ...).
void pll_set_mode(uint8_t mode)
{
    const i2s_ctrl_t& c = i2s_get_ctrl();
    audio_pll_set(mode, c.clk_cfg != nullptr ? c.clk_cfg[3] : 2);
}

const audio_codec_ops_t OPS = {
    .clk_set_ctrl_b = audio_clk_set_ctrl_b,
    .clk_set_ctrl_a = audio_clk_set_ctrl_a,
    .pll_set = pll_set_mode,
    .codec_init = aucodec_init,
    .codec_step1 = nullptr,
    .codec_step2 = nullptr,
};

} // namespace

void aucodec_register_ops() { audio_hw_set_codec_ops(&OPS); }

void aucodec_create_adda_flag()
{
    // Bit 0 starts set, so the lock starts free. TA_CLR makes a successful wait clear the flag,
    // which keeps the next task out; TA_WMUL lets several tasks wait. The lock does not nest: a
    // holder that calls a locked operation finds the bit clear and waits out LOCK_WAIT.
    T_CFLG f{TA_WMUL | TA_CLR, 1};
    adda_flag = ID(acre_flg(&f));
}

int aucodec_lock()
{
    FLGPTN p = 0;
    if (twai_flg(adda_flag, 1, TWF_ANDW, &p, LOCK_WAIT) != E_OK) {
        printk("Wait aud adda Flag TimeOut");
        return -1;
    }
    return 0;
}

int aucodec_unlock()
{
    if (set_flg(adda_flag, 1) != E_OK) {
        printk("Set aud adda Flag Fail");
        return -1;
    }
    return 0;
}

void aucodec_init()
{
    // The master clock is turned on before the reset pulse, and the chip's registers are set up
    // last, since a reset after that would wipe them.
    locked([] {
        writel(GPIO0_FUNC, readl(GPIO0_FUNC) | 0x3de000u);
        i2s_mclk_on();
        gpio_config(CODEC_RESET_GPIO, GPIO_MODE_OUTPUT);
        gpio_clr(CODEC_RESET_GPIO);
        dly_tsk(2);
        gpio_set(CODEC_RESET_GPIO);
        tlv320aic31_init();
    });
}

uint32_t aucodec_get_supported_sr(uint32_t rate, uint8_t* out)
{
    // The answer for a rate outside the list: 96000 gives 48000, while 44100 gives itself.
    uint32_t r = 48000;
    locked([&] {
        *out = 0;
        switch (rate) {
        case 8000: case 11025: case 12000: case 16000: case 22050: case 24000: case 32000: case 44100: case 48000:
            r = rate;
            break;
        default: break;
        }
    });
    return r;
}

void aucodec_volume_control(uint32_t volume)
{
    printk("aucodec_volume_control(): volume = %d(0x%02X)", int(volume), unsigned(volume));
    locked([&] { tlv320aic31_volume_control(volume); });
}
void aucodec_mute_on() { locked([] { tlv320aic3101_mute_on(); }); }
void aucodec_mute_off() { locked([] { tlv320aic3101_mute_off(); }); }
void aucodec_bypass_on() { locked([] { tlv320aic31_set_bypass(1); }); }
void aucodec_bypass_off() { locked([] { tlv320aic31_set_bypass(0); }); }
void aucodec_set_output(uint32_t bits) { locked([&] { tlv320aic3101_set_output(bits); }); }
// The argument is ignored, but the call still takes and releases the lock, so it can wait like the
// others.
void aucodec_set_input(uint32_t) { locked([] {}); }
void aucodec_set_input_gain(uint8_t) { locked([] {}); }
int aucodec_get_status()
{
    locked([] {});
    return 0;
}
int aucodec_get_status2()
{
    locked([] {});
    return 0;
}
void aucodec_get_sr_config(uint32_t rate, uint8_t out[2])
{
    locked([&] {
        // Filled beforehand so that a byte the driver leaves unwritten reads as 0xff.
        out[0] = 0xff;
        out[1] = 0xff;
        tlv320aic31_get_sr_config(rate, out);
    });
}

int aucodec_get_mclk_ratio(uint32_t rate)
{
    uint8_t cfg[2] = {0xff, 0xff};
    locked([&] { tlv320aic31_get_sr_config(rate, cfg); });
    // The second byte is an index into RATIOS: 1 gives 256, 8 gives 2304. An untouched 0xff falls
    // outside the table and gives -1.
    return cfg[1] < 9 ? RATIOS[cfg[1]] : -1;
}

void aucodec_rec_conf() { locked([] { tlv320aic3101_rec_conf(); }); }
void aucodec_stop_conf() { locked([] { tlv320aic3101_stop_conf(); }); }
void aucodec_read_reg(uint16_t reg, uint16_t* value) { locked([&] { tlv320aic3101_read(reg, value); }); }
void aucodec_write_reg(uint16_t reg, const uint16_t* value) { locked([&] { tlv320aic3101_write(reg, value); }); }
uint32_t aucodec_get_mclk() { return mclk; }

unsigned audio_pll_source_index(uint32_t hz)
{
    for (unsigned i = 0; i < 16; ++i)
        if (SOURCES[i] == hz)
            return i;
    printk("Unsupport Audio PLL Source CLK Rate");
    return 0;
}

void audio_clk_set_ctrl_a() { writel(0x7017012cu, 0x00069300u); }
void audio_clk_set_ctrl_b() { writel(0x70170124u, 0x3f770000u); }

void audio_pll_set(uint32_t mode, uint32_t index)
{
    if (index >= 15)
        index = 2;
    if (mode >= 3) {
        writel(SEL_A8, 1);
    } else {
        const uint32_t source = mode == 0 ? 27000000u : rct_get_audio_ext_clk();
        // True when the new source is at least as fast as the last one; the PLL is then programmed
        // before the source is switched, otherwise after. Going from 27000000 to 24000000 the
        // source changes first, on the way back the PLL does.
        const bool up = source_cache <= source;
        audio_pll_source_index(source);
        source_cache = source;
        if (!up)
            select_source(mode);
        const pll_entry& e = PLL_27M[index];
        program_step(e);
        if (up)
            select_source(mode);
        // Each failed poll of bit 0x80 repeats the whole programming pass with its five delays, so
        // giving up takes 2000 more passes. A lock seen on the first poll reprograms nothing.
        int tries = 0;
        for (; tries < 2000; ++tries) {
            if (readl(PLL_LOCK) & 0x80)
                break;
            program_step(e);
        }
        if (tries == 2000)
            printk("audio pll lock fail!!!!!!!!!!!");
    }
    mclk = MCLK_TABLE[index];
}
