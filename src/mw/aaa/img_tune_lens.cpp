// The lens, focus, zoom, stabiliser, strobe, bad-pixel and vignette options of the image tuning
// command. What this board has is driven; the parts it lacks (the AF library, the stabiliser,
// the strobe, bad-pixel correction, digital zoom moves) answer with one line after their words
// have been checked.
#include <array>
#include <cstdio>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh.h"
#include "src/mw/aaa/img_tune_cmd.h"
#include "src/mw/aaa/img_tune_internal.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_bpc.h"
#include "src/mw/image/img_bpc_maps.h"
#include "src/mw/image/img_dzoom.h"
#include "src/mw/image/img_lens_cal.h"
#include "src/mw/image/img_raw_cal.h"
#include "src/mw/image/img_stab.h"
#include "src/peripheral/adc/adc.h"
#include "src/peripheral/lens/lens.h"

using namespace img_tune;

namespace {

// The help texts and the parsing below are kept in step by hand: nothing derives the accepted
// words from these strings. A word added to a handler's chain or to its form_ok list has to be
// added here too, and each new line needs its own "%s" where the node name goes.
constexpr const char* USAGE_AF =
    "Usage: t %s -af [capinfo|on|off|show]\n"
    "       t %s -af cap [c]                                  : capability 0 none, 1 full, 2 normal\n"
    "       t %s -af cst [range] [area] [param] [-] [key]     : continuous AF setting, key from D:\\cat.txt\n"
    "       t %s -af sst [range] [area] [param] [timeout]     : still AF setting\n"
    "       t %s -af ifc [n]                                  : n in-focus checks\n"
    "       t %s -af par [id] [value]                         : AF library parameter\n"
    "       t %s -af snap [n]                                 : n still counts\n";
constexpr const char* USAGE_LENS =
    "Usage: t %s -lens linfo                    : lens information\n"
    "       t %s -lens init [a] [b] [c] | park\n"
    "       t %s -lens zi|zo|fn|ff [p1] [p2]    : zoom in/out, focus near/far\n"
    "       t %s -lens zpi|fpi [0|1]            : zoom/focus photo interrupter\n"
    "       t %s -lens zst|fst|irist            : zoom/focus/iris status\n"
    "       t %s -lens iris [i] | irisq [fno] | iris_fno\n"
    "       t %s -lens sh [n]                   : mechanical shutter\n"
    "       t %s -lens zck|fck|iot\n"
    "       t %s -lens cal [id] [key]           : lens calibration, key from D:\\cat.txt\n";
constexpr const char* USAGE_DZOOM = "Usage: t %s -dzoom info|status\n"
                                    "       t %s -dzoom [dir] [speed] [dist]  : dir 0 in, 1 out, 2 stop; "
                                    "speed 1 (slowest) ~ 5 (fastest)\n";
constexpr const char* USAGE_EIS =
    "Usage: t %s -eis on|off|status|capwin_off|mctf_info\n"
    "       t %s -eis set_adc_rate [ms]          : gyro sampling interval\n"
    "       t %s -eis mov [x] [y]                : move the capture window\n"
    "       t %s -eis shake [a] [b] [c]          : test shake\n"
    "       t %s -eis mctf [a] [b]               : MCTF strength\n"
    "       t %s -eis log|log2 [file] [sec]      : record the gyro\n";
constexpr const char* USAGE_F_TST = "Usage: t %s -f_tst [mode]  : 0 status, 1 charge and fire, 2 start charging, "
                                    "3 stop charging, 4 recharge\n";
constexpr const char* USAGE_BPC =
    "Usage: t %s -bpc set [v|s] [level 0-5] [value 0-255]\n"
    "       t %s -bpc set2 [level] [mode]\n"
    "       t %s -bpc init|exit|load|save|info\n"
    "       t %s -bpc run [v|s] [type 0|1] [num 1-30] [thd 0-200] [db 0,3..21] [time]\n"
    "       t %s -bpc pack|unpack|test|verify [v|s]\n"
    "       t %s -bpc wr|rd [v|s] [file]\n";
constexpr const char* USAGE_VNC = "Usage: t %s -vnc [v|s] [enable]\n"
                                  "       t %s -vnc [v|s] [enable] [tile 0-3] [pattern 0-3]\n";

// The three print_* helpers start from a value-initialised record and pass it to the lens layer to
// fill, so a field that layer leaves alone prints as its initial value and not as stack contents.
// Output goes to printk, not to the shell context, which is why they take no ctx.
void print_lens_info()
{
    lens_info_t l{};
    lens_get_info(&l);
    printk("============Lens Info======================");
    printk("Lens ID:   %d", l.lens_id);
    printk("Lens Cap: %d", l.lens_cap);
    printk("Zoom Ratio:   %d", l.zoom_ratio);
    printk("Focal length: %d(Max)  %d(Min)", l.focal_max, l.focal_min);
    printk("Fno:          %d(Max)  %d(Min)", l.fno_max, l.fno_min);
    printk("Aperture value:   %d(Max)", l.aperture);
    printk("Supported Flash:  %d", l.flash);
    printk("M-Shutter delay time:%d", l.mshutter_delay);
    printk("Zoom:  range %u  pi %u  wide %u  tele %u  speed %d", unsigned(l.zoom_range), unsigned(l.zoom_pi),
           unsigned(l.zoom_wide), unsigned(l.zoom_tele), l.zoom_speed);
    printk("Focus: range %u  pi %u  inf %u  upend %u  speed %d", unsigned(l.focus_range), unsigned(l.focus_pi),
           unsigned(l.focus_inf), unsigned(l.focus_upend), l.focus_speed);
    printk("Iris:  range %d  open %d  smallest %d  double %d", l.iris_range, l.iris_open, l.iris_smallest,
           l.iris_double);
}

void print_zoom_status()
{
    lens_zoom_status_t s{};
    lens_get_zoom_status(&s);
    printk("zoom: focal length %d  point %u  speed %d  motor %d  pi %d", s.focal_length, unsigned(s.curr_point),
           s.curr_speed, s.motor_status, s.pi_level);
}

void print_focus_status()
{
    lens_focus_status_t s{};
    lens_get_focus_status(&s);
    printk("focus: point %u  far %u  near %u  speed %d  motor %d  pi %d", unsigned(s.curr_point),
           unsigned(s.far_point), unsigned(s.near_point), s.curr_speed, s.motor_status, s.pi_level);
}

lens_iris_status_t iris_status()
{
    lens_iris_status_t s{};
    lens_get_iris_status(&s);
    return s;
}

// The iris index whose F-number is nearest fno: the lens reports the F-number of its current
// iris position only, so that is the one candidate.
void iris_query(int fno)
{
    // The F-number is taken once, so the distance test and the index printed at the end describe
    // the same snapshot of the iris.
    const lens_iris_status_t s = iris_status();
    const int diff = int(s.fno) - fno;
    // A difference of up to 3 either way counts as a match and prints no "closest" line. Asked for
    // 280, a reported 283 differs by 3 and stays quiet, while 284 prints that it is only the
    // closest. The index line follows in both cases.
    if (diff > 3 || diff < -3)
        printk("Closest Fno to (%d): %d", fno, s.fno);
    printk("IRIS index to set Fno to (%d):\t%d", fno, s.curr_point);
}

// Prints v as rows of cols values, stored row after row without gaps, then their integer average.
// The caller must make sure that cols * rows stays within the array, as the loops here do not know
// its length.
void print_af_grid(const char* title, const uint16_t* v, unsigned cols, unsigned rows, const char* avg_name)
{
    printk("%s", title);
    uint32_t sum = 0;
    // Room for 16 columns of 9 characters and the terminator. A 16-bit value has at most 5 digits,
    // so "%8d " takes exactly 9 characters each time.
    char line[16 * 9 + 1];
    for (unsigned r = 0; r < rows; r++) {
        size_t n = 0;
        line[0] = '\0';
        for (unsigned c = 0; c < cols; c++) {
            sum += v[r * cols + c];
            n += size_t(std::snprintf(line + n, sizeof line - n, "%8d ", v[r * cols + c]));
            // snprintf returns the length it wanted, so n can pass the buffer's end on a cut
            // column. Leaving the loop here keeps "sizeof line - n" from wrapping to a huge size
            // on the next pass. The columns after the cut are neither printed nor added to the
            // sum.
            if (n >= sizeof line)
                break;
        }
        printk("%s", line);
    }
    const unsigned count = cols * rows;
    // An empty grid has a count of 0, so the average is given as 0 instead of dividing by zero.
    printk("%s: %8d", avg_name, count ? int(sum / count) : 0);
}

// Shows the focus tile layout, current beside set, and then the statistics of the tiles. The
// layout comes from the image state and the statistics from command 0x87d, so the layout is
// already printed when that command fails and the result becomes -1.
int af_show()
{
    simg(0x852, 1);
    // The task sleeps between command 0x852 and the first read of the state, so that everything
    // printed below is read after the wait.
    dly_tsk(100);
    const img_state_t& st = img_state();
    const img_af_tile_t& t = st.af_tile_other;
    const img_af_tile_t& set = st.af_tile_base_other;
    printk("column start : %d (set: %d)", t.col_start, set.col_start);
    printk("row start : %d (set: %d)", t.row_start, set.row_start);
    printk("tile width : %d (set: %d)", t.tile_width, set.tile_width);
    printk("tile height : %d (set: %d)", t.tile_height, set.tile_height);
    printk("columns : %d", t.cols);
    printk("rows : %d", t.rows);
    printk("active tile width : %d (set: %d)", t.active_width, set.active_width);
    printk("active tile height: %d (set: %d)", t.active_height, set.active_height);
    printk("fv shift: %d", t.focus_shift);
    printk("fy shift: %d", t.y_shift);
    printk("strength: %d", t.strength);
    img_af_stat_t s{};
    if (simg(0x87d, arg(&s)) < 0)
        return -1;
    unsigned cols = s.cols, rows = s.rows;
    // The grid size comes from the record itself, so it is checked before it is used as an index
    // limit. 8 x 5 gives 40 and is printed; 9 x 5 gives 45 and is dropped. A dropped grid still
    // prints its three titles, each with an average of 0.
    if (cols == 0 || cols * rows > 40) // the record holds 40 tiles
        cols = rows = 0;
    print_af_grid("FV1", s.fv1, cols, rows, "FV1_average");
    print_af_grid("FV2", s.fv2, cols, rows, "FV2_average");
    print_af_grid("Luma", s.fv3, cols, rows, "Luma_average");
    return 0;
}

int af_capinfo(tavsh_ctx_t* ctx)
{
    static constexpr const char* CAPS[3] = {"None", "Full", "Normal"};
    const uint32_t cap = img_state().af_cap;
    printk("------------------->>>>AF cap setting information<<<<---------%x", unsigned(cap));
    printk("AF enable:%s", on_off(enables().af));
    // The low byte alone selects the name, and a value above 2 falls back to "None" so that the
    // index stays inside the table. 0x102 has the low byte 2 and shows "Normal"; 0x05 shows
    // "None". The line above prints the whole word in hex.
    printk("AF capability:  %s", CAPS[(cap & 0xff) < 3 ? cap & 0xff : 0]);
    not_available(ctx, "AF library settings");
    return 0;
}

// Sub-option word, then the count of words it needs after the option (argv[2] included).
struct form_t {
    const char* word;
    int words;
};

// The first form whose word equals argv[2] decides, and a word not in the list is refused.
// Matching is exact, so "set" does not catch "set2". The 2 stands for the node name and the
// option: {"mov", 3} needs argc of at least 5. Extra words are accepted, and the values of the
// words are left to the caller to check.
bool form_ok(int argc, char** argv, std::initializer_list<form_t> forms)
{
    for (const form_t& f : forms)
        if (is(argc, argv, 2, f.word))
            return argc >= 2 + f.words;
    return false;
}

bool v_or_s(int argc, char** argv, int i) { return is(argc, argv, i, "v") || is(argc, argv, i, "s"); }

// Both ends belong to the range.
bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

// The four tables at unity with the pattern's cells marked, over the kind's window.
int vnc_pattern(tavsh_ctx_t* ctx, uint8_t kind, int tile, int pattern, img_vignette_t* rec)
{
    img_capwin_t w{};
    img_get_capture_window(kind, &w);
    // Bit 1 of tile selects the cell width and bit 0 the height, each 64 or 128. Tile 1 therefore
    // means cells 64 wide and 128 high, and tile 2 the reverse.
    const unsigned cols = img_vig_cells(w.out_w, (tile & 2) ? 128 : 64);
    const unsigned rows = img_vig_cells(w.out_h, (tile & 1) ? 128 : 64);
    // The counts are stored in 8-bit fields of the record, so 256 would turn into 0 there. The
    // product is limited as well because r * cols + c below indexes a plane of IMG_VIG_PLANE_SIZE
    // bytes.
    if (cols > 255 || rows > 255 || cols * rows > IMG_VIG_PLANE_SIZE) {
        tavsh_printf(ctx, "vignette grid of %u x %u cells does not fit its planes\n", cols, rows);
        return -1;
    }
    uint8_t* planes[4] = {};
    for (unsigned p = 0; p < 4; p++) {
        // The record holds DRAM addresses, which dram_virt turns into pointers the code can write
        // through. An address of 0 means no plane. All four are resolved in this first loop so
        // that one absent plane stops the work before another has been changed.
        planes[p] = rec->plane[p] ? static_cast<uint8_t*>(dram_virt(rec->plane[p])) : nullptr;
        if (!planes[p]) {
            not_available(ctx, "vignette gain tables");
            return -1;
        }
    }
    for (unsigned p = 0; p < 4; p++) {
        // 64 is the unity gain. The whole plane is set, not just the cells in use, so nothing of
        // an earlier pattern or a larger grid stays behind. Marked cells then get 1, far below
        // unity.
        std::memset(planes[p], 64, IMG_VIG_PLANE_SIZE);
        for (unsigned r = 0; r < rows; r++) {
            for (unsigned c = 0; c < cols; c++) {
                bool mark = false;
                switch (pattern) {
                // With 12 columns and 8 rows the centre is row 4, column 6, which is byte 4 * 12 +
                // 6 = 54 of the plane. With even counts it is the cell just past the middle.
                case 0: mark = r == rows / 2 && c == cols / 2; break;           // the centre cell
                case 1: mark = (r + c) % 2 == 0; break;                           // a checkerboard
                case 2: mark = r == rows / 2 || c == cols / 2; break;             // a cross
                default: mark = r == 0 || c == 0 || r == rows - 1 || c == cols - 1; // the border
                }
                if (mark)
                    planes[p][r * cols + c] = 1;
            }
        }
    }
    rec->enable = 1;
    rec->tile_size = uint8_t(tile);
    rec->cols = uint8_t(cols);
    rec->rows = uint8_t(rows);
    return 0;
}

} // namespace

int t_img_af(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // Past this check argv[2] exists, so the tests of the sub-option word below need no count of
    // their own. The other handlers that call wants_usage with 3 rely on the same thing.
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_AF, argv[0]);
    if (is(argc, argv, 2, "capinfo"))
        return af_capinfo(ctx);
    if (is(argc, argv, 2, "on") || is(argc, argv, 2, "off"))
        return img_set_af_enable(is(argc, argv, 2, "on") ? 1 : 0, 0);
    if (is(argc, argv, 2, "show"))
        return af_show();
    // Handled before the form_ok list, so it checks its own count. A count of zero, a negative one
    // or a word that is no number prints nothing and still succeeds.
    if (is(argc, argv, 2, "snap")) {
        if (argc < 4)
            return usage(ctx, USAGE_AF, argv[0]);
        for (int i = 0; i < num(argc, argv, 3); i++)
            printk("Still CNT:%d", i);
        return 0;
    }
    // The words are checked before the "not available" answer, so a mistyped command gets the
    // usage text and only a well-formed one is told that the library is absent. "cst" needs six
    // words, which guarantees that argv[7], the key, is there.
    if (!form_ok(argc, argv, {{"cap", 2}, {"cst", 6}, {"sst", 5}, {"ifc", 2}, {"par", 3}}))
        return usage(ctx, USAGE_AF, argv[0]);
    if (is(argc, argv, 2, "cst"))
        img_key_file_value(IMG_KEY_FILE, num(argc, argv, 7));
    not_available(ctx, "AF library");
    return -1;
}

int t_img_lens(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_LENS, argv[0]);
    auto sub = [&](const char* w) { return is(argc, argv, 2, w); };
    // Both parameters are parsed before the sub-option is known, and each branch uses what it
    // needs. Text that is not a number reads as 0, as atoi gives.
    const int p1 = num(argc, argv, 3), p2 = num(argc, argv, 4);
    // Branches that drive the lens return the driver's own result. Those that only print fall
    // through to the common return of 0 at the end.
    if (sub("linfo"))
        print_lens_info();
    else if (sub("init"))
        return lens_init();
    else if (sub("park"))
        return lens_park();
    else if (sub("zi"))
        return lens_zoom_in(p1, p2);
    else if (sub("zo"))
        return lens_zoom_out(p1, p2);
    else if (sub("zpi"))
        return lens_zoom_pi(p1);
    else if (sub("zst"))
        print_zoom_status();
    else if (sub("fn"))
        return lens_focus_near(p1, p2);
    else if (sub("ff"))
        return lens_focus_far(p1, p2);
    else if (sub("fpi"))
        return lens_focus_pi(p1);
    else if (sub("fst"))
        print_focus_status();
    else if (sub("iris"))
        return lens_set_iris(p1);
    else if (sub("irisq"))
        iris_query(p1);
    else if (sub("iris_fno") || sub("iot"))
        printk("function not support !");
    else if (sub("irist")) {
        const lens_iris_status_t s = iris_status();
        printk("iris: point %d  motor %d  fno %d  aperture %d", s.curr_point, s.motor_status, s.fno, s.aperture);
    } else if (sub("sh"))
        return lens_shutter(p1);
    else if (sub("zck") || sub("fck"))
        return 0;
    else if (sub("cal")) {
        // Both the id and the key are required here, unlike in the other lens branches.
        if (argc < 5)
            return usage(ctx, USAGE_LENS, argv[0]);
        // The calibration writes into an area of the shell's own: a number from the key file is
        // no address to write to. The key names the calibration's value as for -af cst.
        const int value = img_key_file_value(IMG_KEY_FILE, p2);
        std::array<uint8_t, 520> area{};
        // The request carries the size and the address of the area, so area has to stay alive
        // until the command is back: its first byte is read afterwards to tell "not supported"
        // from other failures. The size of 520 fits the 16-bit field.
        lens_cal_request_t req{uint16_t(area.size()), area.data(), 0};
        const int r = simg(0x8a9, mw_arg_t(uint8_t(p1)), arg(&req));
        tavsh_printf(ctx, "lens calibration %d (key value %d): %s\n", p1, value,
                     r == 0 ? "done" : area[0] == LENS_CAL_NOT_SUPPORTED ? "not supported" : "failed");
        return r;
    } else
        usage(ctx, USAGE_LENS, argv[0]);
    return 0;
}

int t_img_dzoom(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_DZOOM, argv[0]);
    if (is(argc, argv, 2, "info")) {
        // The zoom's first word: the number of steps, and the ratio of the last step in thousandths.
        uint32_t info[2] = {};
        if (simg_or_missing(ctx, "digital zoom information", 0x8a2, arg(info)) < 0)
            return -1;
        // One word carries both values: steps in the low half, ratio in the high half. 0x0fa00010
        // gives 16 steps and a ratio of 4000, which is four times.
        const unsigned steps = info[0] & 0xffff, ratio = info[0] >> 16;
        tavsh_printf(ctx, "total steps: %u\n", steps);
        tavsh_printf(ctx, "max ratio: %u.%ux\n", ratio / 1000, ratio % 1000);
        return 0;
    }
    if (is(argc, argv, 2, "status")) {
        uint8_t s[IMG_DZOOM_STATUS_SIZE] = {};
        img_dzoom_get_status(s);
        // Bytes 2 and 3 form a little-endian signed step. The cast to 16 bits restores the sign:
        // 0xff and 0xff give -1, not 65535.
        tavsh_printf(ctx, "current step: %d\n", int16_t(s[2] | s[3] << 8));
        tavsh_printf(ctx, "digital region: %d\n", s[0]);
        return 0;
    }
    // "info" and "status" had to be dealt with before this point, because as numbers they would
    // read as 0, the direction for zooming in.
    const int dir = num(argc, argv, 2), speed = num(argc, argv, 3);
    // All three words are demanded for every direction, so even a stop needs a speed from 1 to 5
    // and a distance: "2 1 0" stops, "2" alone prints the usage. The ranges also make the
    // narrowing casts of dir and speed below lossless.
    if (argc < 5 || !in_range(dir, 0, 2) || !in_range(speed, 1, 5))
        return usage(ctx, USAGE_DZOOM, argv[0]);
    if (dir == 2)
        return simg_or_missing(ctx, "digital zoom", 0x8a4);
    const img_dzoom_request_t q{uint8_t(dir), 0, uint16_t(speed), uint32_t(num(argc, argv, 4))};
    return simg(0x8a3, arg(&q));
}

int t_img_eis(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_EIS, argv[0]);
    if (!form_ok(argc, argv,
                 {{"on", 1}, {"off", 1}, {"status", 1}, {"set_adc_rate", 2}, {"capwin_off", 1}, {"mov", 3},
                  {"shake", 4}, {"mctf", 3}, {"mctf_info", 1}, {"log", 3}, {"log2", 3}}))
        return usage(ctx, USAGE_EIS, argv[0]);
    if (is(argc, argv, 2, "set_adc_rate")) {
        adc_set_rate(uint32_t(num(argc, argv, 3)));
        return 0;
    }
    if (is(argc, argv, 2, "on") || is(argc, argv, 2, "off")) {
        const bool on = is(argc, argv, 2, "on");
        // The bring-up comes before the enable command, and its failure ends the option without
        // sending 0x8d1. Switching off goes straight to the command.
        if (on && img_eis_bring_up() < 0)
            return -1;
        return simg_or_missing(ctx, "stabiliser", 0x8d1, mw_arg_t(on ? 1 : 0));
    }
    if (is(argc, argv, 2, "status")) {
        uint8_t s[12] = {};
        if (simg_or_missing(ctx, "stabiliser", 0x8d2, arg(s)) < 0)
            return -1;
        tavsh_printf(ctx, "enable: %d\n", s[0]);
        // The record's second byte is reserved (always 0): the type is the stabiliser's own.
        tavsh_printf(ctx, img_eis_type() == IMG_STAB_DIS ? "stabilizer type: DIS\n" : "stabilizer type: EIS\n");
        return 0;
    }
    // What reaches this line are known words with enough parameters, such as "mov" or "log", that
    // have no branch above. They are refused with -1 and their values are not looked at.
    not_available(ctx, "stabiliser");
    return -1;
}

int t_img_f_tst(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // The mode is checked even though every valid one gets the same answer, so that 5 prints the
    // usage and 0 to 4 report the strobe as absent. A word that is no number reads as 0 and
    // passes.
    if (wants_usage(argc, argv, 3) || !in_range(num(argc, argv, 2), 0, 4))
        return usage(ctx, USAGE_F_TST, argv[0]);
    not_available(ctx, "strobe");
    return -1;
}

int t_img_bpc(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_BPC, argv[0]);
    bool ok = form_ok(argc, argv,
                      {{"set", 4}, {"set2", 3}, {"init", 1}, {"exit", 1}, {"run", 7}, {"pack", 2}, {"unpack", 2},
                       {"load", 1}, {"save", 1}, {"info", 1}, {"test", 2}, {"wr", 3}, {"rd", 3}, {"verify", 2}});
    // The checks narrow step by step: first the word and its count, then the kind, then the
    // ranges. The six words named here take no kind; the others in the list must have "v" or "s"
    // as word 3. A new form without a kind has to be added to this condition, or it will be
    // refused.
    if (ok && !is(argc, argv, 2, "set2") && !is(argc, argv, 2, "init") && !is(argc, argv, 2, "exit") &&
        !is(argc, argv, 2, "load") && !is(argc, argv, 2, "save") && !is(argc, argv, 2, "info"))
        ok = v_or_s(argc, argv, 3);
    if (ok && is(argc, argv, 2, "set"))
        ok = in_range(num(argc, argv, 4), 0, 5) && in_range(num(argc, argv, 5), 0, 255);
    if (ok && is(argc, argv, 2, "run")) {
        const int db = num(argc, argv, 7);
        // The gain is 0 or a multiple of 3 from 3 to 21: 6 passes, 20 is refused because it leaves
        // a remainder of 2. "run v 1 10 40 6 100" satisfies all four limits.
        ok = in_range(num(argc, argv, 4), 0, 1) && in_range(num(argc, argv, 5), 1, 30) &&
             in_range(num(argc, argv, 6), 0, 200) && (db == 0 || (in_range(db, 3, 21) && db % 3 == 0));
    }
    if (!ok)
        return usage(ctx, USAGE_BPC, argv[0]);
    if (is(argc, argv, 2, "run")) {
        // The detection on the group the kind's capture runs in, averaged over the captures, with
        // the gain and shutter given; it prints the new and the total marks itself.
        const uint8_t kind = is(argc, argv, 3, "s") ? IMG_KIND_STILL : IMG_KIND_VIDEO;
        // The group depends on the mode the given kind captures in, and a negative answer means
        // there is no map for it. That has to be ruled out before the cast to uint8_t, which would
        // turn -1 into 255.
        const int group = img_bad_pixel_group(kind);
        if (group < 0) {
            not_available(ctx, "bad pixel map of this mode");
            return -1;
        }
        bpc_detect_cfg_t cfg{};
        cfg.mode = uint8_t(num(argc, argv, 4));
        cfg.captures = uint8_t(num(argc, argv, 5));
        // One threshold from the command line serves as both the upper and the lower limit.
        cfg.upper = cfg.lower = uint16_t(num(argc, argv, 6));
        cfg.gain_db = uint8_t(num(argc, argv, 7));
        cfg.shutter = uint16_t(num(argc, argv, 8));
        return img_detect_bad_pixel(uint8_t(group), &cfg) < 0 ? -1 : 0;
    }
    not_available(ctx, "bad pixel correction");
    return -1;
}

int t_img_vnc(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // The count must be exactly 4 or 6, since tile and pattern are given together or not at all;
    // with only one of them the usage is printed.
    if (is(argc, argv, 2, "--help") || (argc != 4 && argc != 6) || !v_or_s(argc, argv, 2))
        return usage(ctx, USAGE_VNC, argv[0]);
    const uint8_t kind = is(argc, argv, 2, "s") ? IMG_KIND_STILL : IMG_KIND_VIDEO;
    const int enable = num(argc, argv, 3);
    img_vignette_t rec{};
    // The current record is read first and then changed, so that the fields not set here, above
    // all the plane addresses, go back as they came.
    simg(0x844, kind, arg(&rec));
    // The short form switches the correction without touching the gain tables. It sends the
    // changed record for the kind and then the enable value by itself with 0x8b5, whose result is
    // the one returned.
    if (argc == 4) {
        rec.enable = uint8_t(enable);
        simg(0x829, kind, arg(&rec));
        return simg(0x8b5, mw_arg_t(uint8_t(enable)));
    }
    const int tile = num(argc, argv, 4), pattern = num(argc, argv, 5);
    if (!in_range(enable, 0, 1) || !in_range(tile, 0, 3) || !in_range(pattern, 0, 3))
        return usage(ctx, USAGE_VNC, argv[0]);
    if (enable == 0) {
        // Switching off in the long form also puts the planes back to unity gain, which removes a
        // test pattern written earlier. A plane without an address is skipped here, whereas
        // drawing a pattern needs all four. Tile and pattern are range-checked above but otherwise
        // unused in this case.
        for (uint32_t p : rec.plane)
            if (auto* plane = p ? static_cast<uint8_t*>(dram_virt(p)) : nullptr)
                std::memset(plane, 64, IMG_VIG_PLANE_SIZE);
        rec.enable = 0;
    } else if (vnc_pattern(ctx, kind, tile, pattern, &rec) < 0) {
        // The record is not sent when the pattern could not be drawn, so the earlier setting stays
        // in force.
        return -1;
    }
    return simg(0x829, kind, arg(&rec));
}
