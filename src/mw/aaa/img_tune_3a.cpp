// The 3A options of the image tuning command: the enables, AE, AWB, ADJ, anti-flicker, the
// digital effect, the image-quality command and the white-balance calibration.
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh.h"
#include "src/mw/aaa/adj.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/aaa_scales.h"
#include "src/mw/aaa/awb.h"
#include "src/mw/aaa/flicker_detect.h"
#include "src/mw/aaa/img_tune_cmd.h"
#include "src/mw/aaa/img_tune_internal.h"
#include "src/mw/aaa/img_tune_tables.h"
#include "src/mw/calib/cal.h"
#include "src/mw/image/img_api.h"

using namespace img_tune;

namespace {

// Turns the words of the 3A options into requests to the image manager. Apart from -iq, which
// passes its words on whole, a handler first answers missing words or --help with its usage text,
// then compares words by position and either prints a state or changes one. A change to a shared
// record reads the whole record, edits fields and writes it back, so that the other fields
// survive. Results go to the log through printk, while usage and refusals go to the shell. The
// flicker choice is the one state kept here between commands.
constexpr const char* USAGE_3A = "Usage: t %s -3a  [on|off|]:\tturn on/off 3A\n"
                                 "         %s -3a  [info]   :\tdisplay 3A status\n"
                                 "         %s -3a  [mode]   :\tenter 3A tuning mode\n";
// The usage texts are not printf formats: usage() itself puts the node name in place of each %s,
// so one argument serves however many lines a text has.
constexpr const char* USAGE_AE =
    "Usage: t %s -ae [on|off|info]                      : turn on/off AE, show the exposure\n"
    "       t %s -ae slowshutter                        : turn on/off slow shutter\n"
    "       t %s -ae slowshutter_fps [fps]              : slow shutter frame rate\n"
    "       t %s -ae maxdb [fps] [agc db] [dgain db]    : fps 15|30|60|120, agc 9~36, dgain 0~24\n"
    "       t %s -ae manual                             : lengths of the AE line tables\n"
    "       t %s -ae manual agc [i]                     : i = 0 ~ agc length - 1\n"
    "       t %s -ae manual shutter [i]                 : i = 0 ~ shutter length - 1\n"
    "       t %s -ae videocolor [n]                     : video color style\n"
    "       t %s -ae trick [0|1]                        : AE trick off/on\n"
    "       t %s -ae [target|le|show]\n"
    "       t %s -ae test [mode] [length]               : AE scan test, mode 0~6\n";
constexpr const char* USAGE_AWB = "Usage: t %s -awb [info|on|off|show]\n";
constexpr const char* USAGE_DIGITALEFF = "Usage: t %s -digitaleff [n]  : digital effect n (0~255)\n";
constexpr const char* USAGE_ADJ = "Usage: t %s -adj [info|on|off|show]\n"
                                  "       t %s -adj load [v|s] [path]  : load an ADJ table file\n"
                                  "       t %s -adj status [v|s]       : print the ADJ tables\n";
constexpr const char* USAGE_FLICKER = "Usage: t %s -flicker [mode]  : 0|1 anti-flicker algorithm, 2 Wilson algo\n";
constexpr const char* USAGE_WB_CAL =
    "\tt %s -wb_cal [v1]                : 0 measure, 3 reset, 4 save, 5 show\n"
    "\tt %s -wb_cal [v1] [v2] [v3] [v4] : v1 1 low / 2 high color temperature, v2 v4 reference R B\n";

constexpr uint32_t HMSG_3A_TUNING_MODE = 0xfffeff02u;

// The anti-flicker algorithm the -flicker option chose last (0, 1 or 2).
uint8_t g_flicker_algo;

void print_exposure(const char* which, const ae_info_t& e)
{
    printk("%s ae_info: ev:%4d sht:%4d agc:%4d iris:%4d dgain:%4d flash:%d", which, e.ev, e.sht, e.agc, e.iris,
           e.dgain, e.flash);
}

int ae_table_cfg(img_ae_table_cfg_t* cfg) { return simg(0x859, arg(cfg)); }
// Takes the whole configuration, so a caller has to fill it with ae_table_cfg() first. Writing a
// fresh record would clear the limits of the other frame rates.
int set_ae_table_cfg(const img_ae_table_cfg_t& cfg) { return simg(0x858, arg(&cfg)); }

void print_max_db(const img_ae_table_cfg_t& c)
{
    static constexpr const char* TITLES[2] = {"\n --- AE table max agc db ---", "\n --- AE table max dgain db ---"};
    for (unsigned t = 0; t < 2; t++) {
        // Both limit arrays share one layout, indexed by the stage that max_db_stage() gives, so
        // the labels below must stay in that function's order.
        const uint16_t* v = t == 0 ? c.max_agc_db : c.max_dgain_db;
        printk("%s", TITLES[t]);
        printk("          60fps =  %3d", v[0]);
        printk("          30fps =  %3d", v[1]);
        printk("          15fps =  %3d", v[2]);
        printk("         120fps =  %3d", v[3]);
    }
}

// The stage of the AE table configuration for a frame rate, -1 for another rate.
int max_db_stage(int fps)
{
    // The stages are not in order of rate. "-ae maxdb 30 24 6" gets stage 1, so 24 goes to
    // max_agc_db[1] and 6 to max_dgain_db[1], which print_max_db() shows beside 30fps.
    switch (fps) {
    case 60: return 0;
    case 30: return 1;
    case 15: return 2;
    case 120: return 3;
    default: return -1;
    }
}

// -ae manual [agc|shutter] [i]. The index is refused past the table it reads before anything is
// read or applied.
int ae_manual(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const bool agc = is(argc, argv, 3, "agc"), shutter = is(argc, argv, 3, "shutter");
    if (argc > 3 && !agc && !shutter)
        return usage(ctx, USAGE_AE, argv[0]);
    const bool indexed = argc > 4;
    const int i = num(argc, argv, 4);
    // With neither word given this is the shutter length, but it goes unused: argc is then at most
    // 3, so there is no index to compare.
    const int length = agc ? int(AE_LINE_AGC_LEN) : int(AE_LINE_SHUTTER_LEN);
    // The test is made on the int, before the uint16_t casts below, where 65536 would wrap to 0
    // and pass for a valid index.
    if (indexed && (i < 0 || i >= length)) {
        tavsh_printf(ctx, "invalid input index value\n");
        return usage(ctx, USAGE_AE, argv[0]);
    }
    ae_line_tables_t t{};
    if (simg_or_missing(ctx, "AE line tables", 0x875, arg(&t)) < 0)
        return -1;
    if (!agc && !shutter) {
        printk("\n       agc length =  %3d", int(AE_LINE_AGC_LEN));
        printk("        shutter length =  %3d", int(AE_LINE_SHUTTER_LEN));
        printk("       aperture length =  %3d\n", int(AE_LINE_APERTURE_LEN));
        return 0;
    }
    if (!indexed) {
        printk("\n  current index =  %3d\n", agc ? t.agc_index : t.shutter_index);
        return 0;
    }
    if (agc) {
        const ae_line_agc_t v = ae_line_agc(t, unsigned(i));
        printk("\n    db value =  %3d", v.db);
        printk("        iso value =  %3d\n", v.iso);
        printk("        agc value =  %3d", v.agc);
        printk("      dgain value =  %3d\n", v.dgain);
        // An index does more than show its entry: after the printing it is sent on, and the answer
        // to that request becomes the result.
        return simg(0x870, mw_arg_t(uint16_t(i)));
    }
    printk("      shutter value =  %3d\n", t.shutter[i]);
    return img_set_shutter_index(uint16_t(i));
}

int ae_trick(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // One byte serves both directions. With a word, the call gets 1 and the flag to set; without
    // one it gets 0, and the line printed below shows what the flag holds afterwards.
    uint8_t flag = argc > 3 ? uint8_t(num(argc, argv, 3) != 0) : 0;
    if (simg_or_missing(ctx, "AE trick", 0x827, argc > 3 ? 1 : 0, arg(&flag)) < 0)
        return -1;
    printk(flag ? "AE TRICK: ON" : "AE TRICK: OFF");
    return 0;
}

int ae_test(int argc, char** argv)
{
    if (argc <= 3) {
        static constexpr const char* LINES[] = {
            " --- mode length ---",          " --- mode 0 : off ---",        " --- mode 1 : Check Dgain ---",
            " --- mode 2 : All scan ---",    " --- mode 3 : 1's scan ---",   " --- mode 4 : 2's scan ---",
            " --- mode 5 : :'s scan ---",    " --- mode 6 : :'s scan ---",   " --- length : length * 128 ---",
        };
        for (const char* l : LINES)
            printk("%s", l);
        return 0;
    }
    const int m = num(argc, argv, 3), length = num(argc, argv, 4);
    // Modes from 1 up are passed one higher, so the typed modes 0 to 6 become 0 and 2 to 7. A
    // missing length reads as 0 and becomes 1: "-ae test 3" passes 4 and 1.
    ae_set_test_mode(uint8_t(m == 0 ? 0 : m + 1), uint16_t(length == 0 ? 1 : length));
    return 0;
}

// Measures the white point with the AWB forced to its one-push mode for two seconds (and to its
// one-push method, without which the ring stays empty).
img_wb_gain_t one_push_average()
{
    // Both settings are saved before either is changed and put back after the measurement. The
    // caller has to have AE and AWB running already, as t_img_wb_cal() does, and is held up for
    // the two seconds.
    const uint8_t mode = img_get_awb_mode(), method = img_get_awb_method();
    img_set_awb_mode(4);
    img_set_awb_method(IMG_AWB_ONE_PUSH);
    dly_tsk(2000);
    img_wb_gain_t avg{};
    awb_one_push_average(&avg);
    img_set_awb_method(method);
    img_set_awb_mode(mode);
    return avg;
}

// 1049088 / average, 0 for an average of 0 (a dark or missing measurement).
int wb_gain_of(uint16_t average) { return average ? int(1049088u / average) : 0; }

} // namespace

int t_img_3a(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_3A, argv[0]);
    img_aaa_enables_t e = enables();
    if (is(argc, argv, 2, "info")) {
        printk("ae :%s", on_off(e.ae));
        printk("awb:%s", on_off(e.awb));
        printk("af :%s", on_off(e.af));
        printk("adj:%s", on_off(e.auto_adjust));
        return 0;
    }
    if (is(argc, argv, 2, "on") || is(argc, argv, 2, "off")) {
        const uint8_t v = is(argc, argv, 2, "on") ? 1 : 0;
        // Starting from the record read above, the four switches move together and anything else
        // in it is sent back as it was.
        e.ae = e.awb = e.af = e.auto_adjust = v;
        return set_enables(e);
    }
    if (is(argc, argv, 2, "mode"))
        return hmsg_snd(HMSG_3A_TUNING_MODE) == E_OK ? 0 : -1;
    return usage(ctx, USAGE_3A, argv[0]);
}

int t_img_iq(tavsh_ctx_t*, int argc, char** argv)
{
    aaa_iq_command(argc, argv);
    return 0;
}

int t_img_ae(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_AE, argv[0]);
    // Can be read without a bounds check because wants_usage() has already turned away an argc
    // below 3.
    const char* sub = argv[2];
    auto sub_is = [&](const char* w) { return std::strcmp(sub, w) == 0; };
    if (sub_is("on") || sub_is("off"))
        return img_set_ae_enable(sub_is("on") ? 1 : 0, 0);
    if (sub_is("info")) {
        printk("AE :%s", on_off(enables().ae));
        ae_info_t video{}, still{};
        img_get_exposure_info(IMG_KIND_VIDEO, &video);
        img_get_exposure_info(IMG_KIND_STILL, &still);
        print_exposure("video", video);
        print_exposure("still", still);
        return 0;
    }
    if (sub_is("slowshutter")) {
        img_ae_table_cfg_t c{};
        ae_table_cfg(&c);
        // The word toggles: the new state depends on the one just read, so giving it twice
        // restores the first.
        c.ctrl[AE_CFG_SLOWSHUTTER] = c.ctrl[AE_CFG_SLOWSHUTTER] ? 0 : 1;
        set_ae_table_cfg(c);
        printk("%s", "");
        printk(c.ctrl[AE_CFG_SLOWSHUTTER] ? " --- Turn on slowshutter. ---" : " --- Turn off slowshutter. ---");
        printk("%s", "");
        return 0;
    }
    if (sub_is("slowshutter_fps")) {
        img_ae_table_cfg_t c{};
        ae_table_cfg(&c);
        if (argc > 3) {
            // Kept in 8 bits, so 300 becomes 44. The line below prints the stored field, not the
            // typed number.
            c.slowshutter_fps = uint8_t(num(argc, argv, 3));
            set_ae_table_cfg(c);
        }
        printk(" --- AE slowshutter fps =  %d ---", c.slowshutter_fps);
        return 0;
    }
    if (sub_is("maxdb")) {
        img_ae_table_cfg_t c{};
        ae_table_cfg(&c);
        if (argc > 3) {
            const int stage = max_db_stage(num(argc, argv, 3));
            if (stage < 0)
                return usage(ctx, USAGE_AE, argv[0]);
            // A word left out reads as 0: "-ae maxdb 60 24" also sets the dgain limit for 60 fps
            // to 0.
            c.max_agc_db[stage] = uint16_t(num(argc, argv, 4));
            c.max_dgain_db[stage] = uint16_t(num(argc, argv, 5));
            set_ae_table_cfg(c);
        }
        print_max_db(c);
        return 0;
    }
    if (sub_is("manual"))
        return ae_manual(ctx, argc, argv);
    if (sub_is("videocolor")) {
        if (argc < 4)
            return usage(ctx, USAGE_AE, argv[0]);
        const int n = num(argc, argv, 3);
        img_select_color_preset(uint8_t(n));
        printk(" --- Video color style =  %d ---", n);
        return 0;
    }
    if (sub_is("trick"))
        return ae_trick(ctx, argc, argv);
    if (sub_is("target") || sub_is("le") || sub_is("show"))
        return 0;
    if (sub_is("test"))
        return ae_test(argc, argv);
    return usage(ctx, USAGE_AE, argv[0]);
}

int t_img_awb(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_AWB, argv[0]);
    if (is(argc, argv, 2, "info")) {
        printk("AWB :%s", on_off(enables().awb));
        img_wb_gain_t g{};
        img_get_wb_gain(&g);
        printk("wb gain: R:%d G:%d B:%d", g.r, g.g, g.b);
        return 0;
    }
    if (is(argc, argv, 2, "on") || is(argc, argv, 2, "off"))
        return img_set_awb_enable(is(argc, argv, 2, "on") ? 1 : 0, 0);
    if (is(argc, argv, 2, "show")) {
        awb_print_debug();
        return 0;
    }
    return usage(ctx, USAGE_AWB, argv[0]);
}

int t_img_digitaleff(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_DIGITALEFF, argv[0]);
    // The effect number travels as the argument itself, not through a pointer, and is cut to its
    // low 8 bits, so 256 selects effect 0.
    return simg(0x833, mw_arg_t(uint8_t(num(argc, argv, 2))));
}

int t_img_adj(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_ADJ, argv[0]);
    if (is(argc, argv, 2, "info")) {
        printk("ADJ :%s", on_off(enables().auto_adjust));
        return 0;
    }
    if (is(argc, argv, 2, "on") || is(argc, argv, 2, "off")) {
        img_aaa_enables_t e = enables();
        // One field changes in the record just read, which leaves AE, AWB and AF as they were.
        e.auto_adjust = is(argc, argv, 2, "on") ? 1 : 0;
        return set_enables(e);
    }
    if (is(argc, argv, 2, "show"))
        return 0;
    const bool video = is(argc, argv, 3, "v"), still = is(argc, argv, 3, "s");
    // Video is the fallback here, but both uses below also ask for "v" or "s", so a missing or
    // wrong letter ends in the usage text instead of acting on video.
    const int kind = still ? IMG_KIND_STILL : IMG_KIND_VIDEO;
    if (is(argc, argv, 2, "load") && (video || still) && argc > 4)
        return adj_load_file(argv[4], kind);
    if (is(argc, argv, 2, "status") && (video || still)) {
        adj_print_tables(kind);
        return 0;
    }
    return usage(ctx, USAGE_ADJ, argv[0]);
}

int t_img_flicker(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_FLICKER, argv[0]);
    // Needed before num(), since atoi gives 0 for a word such as "x" and that would select
    // algorithm 0.
    if (!t_img_is_number(argv[2])) {
        tavsh_printf(ctx, "invalid input value\n");
        return usage(ctx, USAGE_FLICKER, argv[0]);
    }
    // A number other than 0, 1 or 2 changes nothing, prints nothing and still returns 0. For 0 and
    // 1 the log shows the detector's result, not the mode chosen.
    const int mode = num(argc, argv, 2);
    if (mode == 0 || mode == 1) {
        g_flicker_algo = uint8_t(mode);
        printk("img_flicker_status = %d", flicker_detect_result());
    } else if (mode == 2) {
        g_flicker_algo = 2;
        printk("Wilson algo");
    }
    return 0;
}

int t_img_wb_cal(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // Either v1 stands alone (argc 3) or all four values are given (argc 6). The third value only
    // fills its place: green is fixed at 1024 and argv[4] is not read.
    if (is(argc, argv, 2, "--help") || (argc != 3 && argc != 6))
        return usage(ctx, USAGE_WB_CAL, argv[0]);
    const int v1 = num(argc, argv, 2);
    if (v1 < 0 || v1 > 5)
        return usage(ctx, USAGE_WB_CAL, argv[0]);
    wb_adjust_t adj{};
    // The low and high color temperature entries sit in one record that is written as a whole, so
    // it is read first to keep the half that v1 does not name.
    simg(0x86a, arg(adj.v));
    const img_aaa_enables_t saved = enables();
    img_aaa_enables_t on = saved;
    // The measurement needs exposure and white balance running, whatever the user had switched
    // off. The saved copy goes back at the end.
    on.ae = on.awb = 1;
    set_enables(on);
    int r = 0;
    if (v1 <= 2) {
        const img_wb_gain_t avg = one_push_average();
        if (v1 == 0) {
            printk("\tTarget Ravg : %d", avg.r);
            printk("\tTarget Gavg : 1024");
            printk("\tTarget Bavg : %d", avg.b);
            // The numerator is 1024 * 1024 + 512, so an average of 1024 gives a gain of 1024, 2048
            // gives 512 and 512 gives 2049.
            printk("\tTarget Rgain : %d", wb_gain_of(avg.r));
            printk("\tTarget Ggain : 1024");
            printk("\tTarget Bgain : %d", wb_gain_of(avg.b));
        } else {
            // The high entries lie three places after the low ones, in the order R, G, B. "-wb_cal
            // 2 300 0 500" puts 300, 1024 and 500 at WB_ADJ_REFERENCE + 3, + 4 and + 5.
            const unsigned hi = v1 == 2 ? 1 : 0;
            uint16_t* tgt = &adj.v[WB_ADJ_TARGET + 3 * hi];
            uint16_t* ref = &adj.v[WB_ADJ_REFERENCE + 3 * hi];
            tgt[0] = avg.r, tgt[1] = 1024, tgt[2] = avg.b;
            ref[0] = uint16_t(num(argc, argv, 3)), ref[1] = 1024, ref[2] = uint16_t(num(argc, argv, 5));
            printk("Tgt Ravg : %d", tgt[0]);
            printk("Tgt Gavg : 1024");
            printk("Tgt Bavg : %d", tgt[2]);
            printk("Ref Ravg : %d", ref[0]);
            printk("Ref Gavg : 1024");
            printk("Ref Bavg : %d", ref[2]);
            r = simg(0x869, arg(adj.v));
        }
    } else if (v1 == 3) {
        for (uint16_t& v : adj.v)
            v = 1024;
        r = simg(0x869, arg(adj.v));
    } else {
        // Values 4 and 5 share this display, and 4 goes on to save what was shown.
        static constexpr const char* NAMES[2] = {"Low", "High"};
        for (unsigned hi = 0; hi < 2; hi++) {
            const uint16_t* t = &adj.v[WB_ADJ_TARGET + 3 * hi];
            printk("%s Color-Temperature Tgt Ravg: %d, Tgt Gavg: %d, Tgt Bavg: %d", NAMES[hi], t[0], t[1], t[2]);
        }
        for (unsigned hi = 0; hi < 2; hi++) {
            const uint16_t* t = &adj.v[WB_ADJ_REFERENCE + 3 * hi];
            printk("%s Color-Temperature Ref Ravg: %d, Ref Gavg: %d, Ref Bavg: %d", NAMES[hi], t[0], t[1], t[2]);
        }
        if (v1 == 4) {
            // The record in force becomes the white-balance site's data, which every start applies.
            r = simg(0x869, arg(adj.v));
            const std::span<uint8_t> site = cal_site_data(CAL_SITE_WB);
            // The request below gets a bare pointer with no length, so the site has to be large
            // enough for the whole record before it is filled. A refused write also stops the
            // save.
            if (r == 0 && site.size() >= sizeof adj.v) {
                simg(0x86a, arg(site.data()));
                r = cal_save_site(CAL_SITE_WB) < 0 ? -1 : 0;
            }
        }
    }
    // Reached from each branch above, failed requests included. A return added after the enables
    // were switched on would leave AE and AWB running against the user's setting.
    set_enables(saved);
    return r;
}

uint8_t img_tune_flicker_algo() { return g_flicker_algo; }

ae_line_agc_t ae_line_agc(const ae_line_tables_t& t, unsigned i)
{
    // The index is not checked here, so the caller must keep it below AE_LINE_AGC_LEN, as
    // ae_manual() does.
    const uint32_t agc = t.sensor_gain[i], dgain = t.dgain[i];
    // Both gains count 1024 as one, hence the division. A sensor gain of 2048 with a dgain of 1024
    // gives 2048: one EV or 128 steps, which is 6 dB and ISO 200. A total of 0 skips the ratio and
    // reads as 0 dB.
    const uint32_t total = agc * dgain / 1024; // Q10
    // 128 steps an EV, 6 dB an EV.
    const int steps = total ? -ae_ratio_to_steps_128(total, 1024) : 0;
    return {steps * 6 / 128, int(total * 100 / 1024), int(agc), int(dgain)};
}
