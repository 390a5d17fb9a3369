// The video-input, bracketing, display, face, bad-frame, DSP memory and EXIF options of the image
// tuning command.
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh.h"
#include "src/iav/dsp_tune_cmds.h"
#include "src/mw/aaa/img_tune_cmd.h"
#include "src/mw/aaa/img_tune_internal.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/rec/rec_input.h"
#include "src/ui/display.h"

using namespace img_tune;

namespace {

constexpr const char* USAGE_VIN = "Usage: t %s -vin [mode]  : 0 HD, 1 SD, 2 PHOTO, 3 SDWIDE, 4 HD 30\n";
constexpr const char* USAGE_AEB = "Usage: t %s -aeb [num] [bias 1] ... [bias num]  : num 1-5, bias -127~127 "
                                  "(32 per EV)\n";
constexpr const char* USAGE_LCD = "Usage: t %s -lcd  [lcd_id]\nlcd_id = 0..2 \n";
constexpr const char* USAGE_FACE = "Usage: t img -face ldimg [file] [width] [height] [action]  : action 1 face "
                                   "tracking, 2 smile detection\n"
                                   "       t img -face ftrack 0|1\n"
                                   "       t img -face strack 0|1\n"
                                   "       t img -face strack2 [n]\n";
constexpr const char* USAGE_BFD = "Usage: t %s -bfd on   :     turn on ucode bad frame detection(BFD)\n"
                                  "       t %s -bfd off  :     turn off ucode bad frame detection(BFD)\n\n";
constexpr const char* USAGE_MEM = "Usage: t %s -mem  : profile of ucode's memory usage\n";
constexpr const char* USAGE_EXIF = "Usage: t img -exif last|cur   : private exif data of the last or current file\n"
                                   "       t img -exif load [file]\n";

// The recorder's video-input modes of -vin 0..4.
constexpr uint16_t VIN_MODES[5] = {3, 5, 11, 13, 4};
// The whole command word is spelled out here because it goes through mw_recorder_cmd; the sensor
// image options pass only the low part, such as 0x847, to simg.
constexpr mw_cmd_t REC_VIN_MODE = 0xba00203bu;

// The bracketing record of sensor image command 0xb6000847.
inline constexpr int AEB_MAX = IMG_BURST_MAX;
using aeb_rec_t = img_aeb_rec_t;

// First word of the three-word record handed to dsp_cmd_special; it selects the request, and the
// meaning of the second word depends on it.
constexpr uint32_t DSP_SPECIAL_BFD = 14, DSP_SPECIAL_MEM = 15;
// How long -mem waits for the DSP's answer.
constexpr int MEM_POLL_MS = 10, MEM_POLLS = 20;

// The DSP's answer to the memory-usage query, in DRAM.
struct dsp_mem_answer_t {
    // done is cleared before the query and polled until it is nonzero, so the other fields count
    // only after that. end is an address, not a length: base 0x1000 and end 0x1800 mean 0x800
    // bytes used.
    uint32_t done, base, size, end;
};

// The callers pass aspect 2 for 16:9 and 1 for 4:3.
int lcd_config(int32_t aspect) { return disp_config_device(DISP_DEV_LCD, 0x24, aspect, 0); }

} // namespace

// Turns the mode number into the recorder's own code through VIN_MODES and sends it as a recorder
// command, whose result becomes the option's result.
int t_img_vin(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_VIN, argv[0]);
    const int mode = num(argc, argv, 2);
    // Keeps the index inside VIN_MODES. A mode outside 0-4 sends nothing, prints nothing and
    // returns 0.
    if (mode < 0 || mode > 4)
        return 0;
    // The recorder's command takes the video recorder's handle and the mode's two words.
    const uint16_t sel[2] = {VIN_MODES[mode], 0};
    return mw_recorder_cmd(REC_VIN_MODE, mw_arg_t(mw_impl_ids().av_recorder), arg(sel));
}

// The count is refused past the record's slots: it says how many biases follow it.
int t_img_aeb(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 4))
        return usage(ctx, USAGE_AEB, argv[0]);
    const int count = num(argc, argv, 2);
    // The biases start at argv[3], so three of them need argc of at least 6. Without this test the
    // loop below would read past the arguments.
    if (count < 1 || count > AEB_MAX || argc < 3 + count)
        return usage(ctx, USAGE_AEB, argv[0]);
    // Slots past the count stay zero.
    aeb_rec_t rec{uint8_t(count), {}};
    for (int i = 0; i < count; i++) {
        const int bias = num(argc, argv, 3 + i);
        // The text is checked as well as the value, and the range keeps the int8_t cast exact. At
        // 32 per EV, a bias of 48 is +1.5 EV and 127 is just under 4 EV.
        if (!t_img_is_number(argv[3 + i]) || bias < -127 || bias > 127)
            return usage(ctx, USAGE_AEB, argv[0]);
        rec.bias[i] = int8_t(bias);
    }
    // The record is sent before the capture is turned down, so a valid call has already issued
    // this command although the option still ends in -1.
    if (simg(0x847, arg(&rec)) < 0)
        return -1;
    not_available(ctx, "recorder bracketing capture");
    return -1;
}

int t_img_lcd(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_LCD, argv[0]);
    switch (num(argc, argv, 2)) {
    case 0:
        printk("Set LCD size to 360x240 16:9");
        return lcd_config(2);
    case 1: {
        printk("Set LCD size to 320x240 4:3");
        // The OSD window is set under the same device, 0x24 and aspect 1 that lcd_config(1) passes
        // on next. Keep the two in step if either changes.
        const disp_win_t win{0, 0, 320, 240};
        disp_set_osd_windows(disp_mode_key_t{DISP_DEV_LCD, 0x24, 1, 0}, 1, &win);
        return lcd_config(1);
    }
    case 2:
        printk("Set LCD size to 360x240 4:3");
        return lcd_config(1);
    default:
        printk("Undefined LCD_ID!");
        return usage(ctx, USAGE_LCD, argv[0]);
    }
}

int t_img_face(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // Only the form of the arguments is judged here: ldimg needs its four values, which makes argc
    // 7, ftrack and strack accept just 0 or 1, and strack2 takes whatever follows it. A
    // well-formed call still ends in -1.
    bool ok = false;
    if (is(argc, argv, 2, "ldimg"))
        ok = argc >= 7;
    else if (is(argc, argv, 2, "ftrack") || is(argc, argv, 2, "strack"))
        ok = argc >= 4 && (is(argc, argv, 3, "0") || is(argc, argv, 3, "1"));
    else if (is(argc, argv, 2, "strack2"))
        ok = argc >= 4;
    if (!ok)
        return usage(ctx, USAGE_FACE, argv[0]);
    not_available(ctx, "face detection");
    return -1;
}

int t_img_bfd(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const bool on = is(argc, argv, 2, "on"), off = is(argc, argv, 2, "off");
    if (!on && !off)
        return usage(ctx, USAGE_BFD, argv[0]);
    // The second word works as a disable flag, hence the inversion: "on" sends 0 and "off" sends
    // 1.
    const uint32_t rec[3] = {DSP_SPECIAL_BFD, on ? 0u : 1u, 0};
    return dsp_cmd_special(rec);
}

int t_img_mem(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (is(argc, argv, 2, "--help"))
        return usage(ctx, USAGE_MEM, argv[0]);
    // Taken once and kept: a DSP that answers late must find it still there.
    static void* blk = nullptr;
    // A failed allocation puts the pointer back to null, so the next -mem tries again instead of
    // using a bad block.
    if (!blk && pget_mpl(MPL_CACHED, sizeof(dsp_mem_answer_t), &blk) != E_OK) {
        blk = nullptr;
        return -1;
    }
    auto* answer = static_cast<volatile dsp_mem_answer_t*>(blk);
    // The block is reused between calls, so a done flag left by the previous answer would end the
    // poll at once with old figures. It has to be cleared before the command goes out.
    answer->done = 0;
    SYSTIM start{}, now{};
    get_tim(&start);
    // The DSP is given the physical address of the block, while this code reads the answer through
    // its own pointer.
    const uint32_t rec[3] = {DSP_SPECIAL_MEM, dram_phys(blk), 0};
    dsp_cmd_special(rec);
    // At most 20 sleeps of 10 ms, about 200 ms in all. The flag is tested before each sleep and
    // once more after the last, so an answer arriving during the final sleep still counts.
    int polls = 0;
    while (!answer->done && polls++ < MEM_POLLS)
        dly_tsk(MEM_POLL_MS);
    get_tim(&now);
    if (!answer->done) {
        not_available(ctx, "ucode memory profile");
        return -1;
    }
    printk("@@_ 1.ucode dram base: 0x%x", unsigned(answer->base));
    printk("@@_ 2.ucode dram size: 0x%x", unsigned(answer->size));
    printk("@@_ 3.ucode dram used: 0x%x", unsigned(answer->end - answer->base));
    printk("@@_ 4.polling time: %dms", int(systim_to_ms(now) - systim_to_ms(start)));
    return 0;
}

int t_img_exif(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // "load" also needs a file name in argv[3]; the other two words stand alone.
    const bool ok = is(argc, argv, 2, "last") || is(argc, argv, 2, "cur") || (is(argc, argv, 2, "load") && argc >= 4);
    if (!ok)
        return usage(ctx, USAGE_EXIF, argv[0]);
    not_available(ctx, "private EXIF data");
    return -1;
}
