// The sensor options of the image tuning command: gain, fine gain and AGC index, the slow-shutter
// frame rate, iris, black level, electronic shutter, manual exposure, raw capture and encode, and
// the filter state of the image pipeline.
#include <algorithm>
#include <array>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh.h"
#include "src/mw/aaa/img_tune_cmd.h"
#include "src/mw/aaa/img_tune_internal.h"
#include "src/mw/image/img_api.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"

using namespace img_tune;

namespace {

constexpr const char* USAGE_AGC = "Usage: t %s -agc          : show the current agc of sensor\n"
                                  "       t %s -agc range    : show the agc range\n"
                                  "       t %s -agc [db]     : set the agc in db, a multiple of 3 within the range\n";
constexpr const char* USAGE_AGCIDX = "Usage: t %s -agcidx [v1]                : set the agc index v1 (0-161)\n"
                                     "       t %s -agcidx [v1] [v2] [step]    : v1 to v2 (0-161, v1 <= v2) by step "
                                     "(1-10, default 1), one video raw picture each\n";
constexpr const char* USAGE_FAGC = "Usage: t %s -fagc          : show the current fine gain of sensor\n"
                                   "       t %s -fagc range    : show the fine gain range\n"
                                   "       t %s -fagc [idx]    : set the fine gain within the range\n";
constexpr const char* USAGE_FR = "Usage: t %s -fr [mode] [fr]\n"
                                 "\tmode: 1 SENSOR_HD, 2 SENSOR_SD, 4 SENSOR_HD_PAL, 5 SENSOR_SD_PAL, 8 SENSOR_SDWIDE, "
                                 "9 SENSOR_SDWIDE_PAL\n"
                                 "\tfr  : 60, 30, 15, 8, 4\n";
constexpr const char* USAGE_IRIS = "Usage: t %s -iris          : show the current iris index\n"
                                   "       t %s -iris range    : show the iris range\n"
                                   "       t %s -iris [idx]    : set the iris index within the range\n";
constexpr const char* USAGE_BLC = "Usage: t %s -blc            : show the current black level\n"
                                  "       t %s -blc [val]      : set the black level to -val\n"
                                  "       t %s -blc cal_rd     : show the stored black level calibration\n"
                                  "       t %s -blc cal_rst    : reset the stored black level calibration\n";
constexpr const char* USAGE_SHT_CC = "Usage: t %s -sht_cc [v1]  : set the electronic shutter to v1 (> 0)\n";
constexpr const char* USAGE_ME = "Usage: t %s -me [v|s] [shutter_idx] [agc_idx]  : manual video or still exposure\n";
constexpr const char* USAGE_MEPRAW =
    "Usage: t %s -mepraw [mode] [shutter_idx] [agc_idx]  : mode 0 video, 1 video and still exposure\n";
constexpr const char* USAGE_RAW = "Usage: t %s -raw [mode] [num]  : mode 0 video, 1 still raw capture, num 1-100\n";
constexpr const char* USAGE_RAW_ENC = "Usage: t %s -raw_enc  : encode D:\\FILE0001.raw as a still\n";
constexpr const char* USAGE_IDSP = "Usage: t %s -idsp  : show the idsp filters\n";

// Inclusive, so there are 162 valid indexes.
constexpr int AGC_INDEX_MAX = 161;

// Reads the limits afresh on each call. -agc uses the dB pair and -fagc the raw value pair of the
// same structure.
ov2710_gain_range_t gain_range()
{
    ov2710_gain_range_t r{};
    ov2710_get_status(&r);
    return r;
}

bool one_of(int v, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), v) != set.end(); }

// The video raw capture of one picture (-agcidx's sweep); false when the board has none.
bool capture_video_raw(tavsh_ctx_t* ctx) { return simg_or_missing(ctx, "video raw capture", 0x813, 1) >= 0; }

// {shutter, AGC, unity digital gain} over the kind's current record.
ae_info_t manual_exposure(uint8_t kind, int shutter, int agc)
{
    // Starting from the kind's current record keeps the fields not set here as they were. Digital
    // gain goes back to 1024, which is 1.0, so the AGC index alone decides the gain.
    ae_info_t rec{};
    img_get_exposure_info(kind, &rec);
    rec.sht = uint16_t(shutter);
    rec.agc = uint16_t(agc);
    rec.dgain = 1024;
    return rec;
}

// The raw-encode set-up: a Bayer picture with unity WB gains, identity colour matrix, BT.601
// RGB-to-YUV scaled by 1024 and one tone curve for all three channels.
struct raw_enc_setup_t {
    // Passed whole, by address, to the raw-encode command, so the order and widths of the fields
    // are part of that command's interface.
    const char* file;
    // The pitch is in bytes: 2592 pixels of two bytes make 5184.
    uint16_t width, height, pitch;
    uint16_t wb[3];
    int16_t matrix[9];
    // The first row adds up to 1024 and the other two to 0, so a grey pixel keeps its level as
    // luma and gets no chroma. Any change to a coefficient has to preserve these sums.
    int16_t rgb2yuv[9];
    // Centres the two chroma channels at 128; luma gets no offset.
    int16_t offset[3];
    uint16_t tone[256];
};

raw_enc_setup_t raw_enc_setup()
{
    raw_enc_setup_t s{"D:\\FILE0001.raw", 2592, 1944, 5184, {1024, 1024, 1024},
                      {1024, 0, 0, 0, 1024, 0, 0, 0, 1024},
                      {306, 601, 117, -173, -339, 512, 512, -429, -83},
                      {0, 128, 128}, {}};
    // Input 0 gives 0, 128 gives 512 and 255 gives 1020.
    for (unsigned i = 0; i < 256; i++)
        s.tone[i] = uint16_t(i * 4); // linear over the 10-bit output
    return s;
}

} // namespace

int t_img_agc(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 2))
        return usage(ctx, USAGE_AGC, argv[0]);
    const ov2710_gain_range_t r = gain_range();
    // With the option alone the gain is only read and printed; nothing is written.
    if (argc == 2) {
        uint16_t db = 0;
        ov2710_get_gain_db(&db);
        tavsh_printf(ctx, "the current agc of sensor: %ddb\n", db);
        return 0;
    }
    if (is(argc, argv, 2, "range")) {
        tavsh_printf(ctx, "the agc range is [%ddb ~ %ddb]\n", r.db_min, r.db_max);
        return 0;
    }
    const int db = num(argc, argv, 2);
    // The step of 3 dB keeps the conversion below free of a remainder: 3 dB gives 512 and 6 dB
    // gives 1024. The limits come from the sensor's status, not from constants.
    if (!t_img_is_number(argv[2]) || db % 3 != 0 || db < r.db_min || db > r.db_max) {
        tavsh_printf(ctx, "invalid input db value\n");
        return usage(ctx, USAGE_AGC, argv[0]);
    }
    // The sensor's gain value is 512/3 a dB.
    if (ov2710_set_gain_value(db * 512 / 3) < 0)
        return -1;
    // The gain was set as a value, but the exposure record holds an AGC index, so the index is
    // read back from the sensor driver after the change.
    uint16_t index = 0;
    ov2710_get_agc_index(&index);
    ae_info_t rec{};
    // Read, change one field, store: the shutter and the other fields of the video record stay as
    // they were, and its AGC index now agrees with the sensor.
    img_get_exposure_info(IMG_KIND_VIDEO, &rec);
    rec.agc = index;
    return img_store_exposure_info(IMG_KIND_VIDEO, &rec);
}

int t_img_agcidx(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 3))
        return usage(ctx, USAGE_AGCIDX, argv[0]);
    const int v1 = num(argc, argv, 2);
    if (v1 < 0 || v1 > AGC_INDEX_MAX)
        return usage(ctx, USAGE_AGCIDX, argv[0]);
    // A single index is just set; no picture is taken.
    if (argc == 3)
        return ov2710_set_agc_index(v1);
    const int v2 = num(argc, argv, 3), step = argc > 4 ? num(argc, argv, 4) : 1;
    // A step of at least 1 is also what lets the sweep below come to an end.
    if (v2 < 0 || v2 > AGC_INDEX_MAX || v1 > v2 || step < 1 || step > 10)
        return usage(ctx, USAGE_AGCIDX, argv[0]);
    int count = 0;
    // The end index is reached only when the step divides the distance: 0 to 10 by 4 captures at
    // 0, 4 and 8.
    for (int i = v1; i <= v2; i += step) {
        ov2710_set_agc_index(i);
        // The first failed capture ends the sweep, leaving the sensor at the index just set rather
        // than at the one it had before.
        if (!capture_video_raw(ctx))
            return -1;
        tavsh_printf(ctx, "video raw capture count = %d\n", ++count);
        // Spaces the captures by 120 ms before the gain changes again; the wait also follows the
        // last picture.
        dly_tsk(120);
    }
    return 0;
}

int t_img_fagc(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 2))
        return usage(ctx, USAGE_FAGC, argv[0]);
    const ov2710_gain_range_t r = gain_range();
    if (argc == 2) {
        uint16_t v = 0;
        ov2710_get_fine_gain(&v);
        tavsh_printf(ctx, "the current fine gain of sensor: %d\n", v);
        return 0;
    }
    if (is(argc, argv, 2, "range")) {
        tavsh_printf(ctx, "the fine gain range is [%d ~ %d]\n", r.value_min, r.value_max);
        return 0;
    }
    // The number goes to the sensor unscaled, through the same call that -agc feeds with converted
    // dB, so 1024 here is the gain that "-agc 6" asks for. Unlike -agc, this option leaves the
    // stored exposure record alone.
    const int idx = num(argc, argv, 2);
    if (!t_img_is_number(argv[2]) || idx < int(r.value_min) || idx > int(r.value_max)) {
        tavsh_printf(ctx, "invalid input index value\n");
        return usage(ctx, USAGE_FAGC, argv[0]);
    }
    return ov2710_set_gain_value(idx);
}

int t_img_fr(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 4))
        return usage(ctx, USAGE_FR, argv[0]);
    // The text is tested before conversion, so a word gets its own message instead of being taken
    // for a number.
    if (!t_img_is_number(argv[2]) || !t_img_is_number(argv[3])) {
        tavsh_printf(ctx, "invalid input value\n");
        return usage(ctx, USAGE_FR, argv[0]);
    }
    const int mode = num(argc, argv, 2), fr = num(argc, argv, 3);
    // Stays -1 when the mode or the rate is not on its list, and then no command is sent: "-fr 3
    // 30" ends this way because 3 is not a listed mode.
    int r = -1;
    if (one_of(mode, {1, 2, 4, 5, 8, 9}) && one_of(fr, {60, 30, 15, 8, 4}))
        r = simg(0x8b0, mw_arg_t(mode), mw_arg_t(fr));
    // The usage text follows in either case, even after the command has succeeded, so only the
    // returned value tells whether the rate was accepted.
    usage(ctx, USAGE_FR, argv[0]);
    return r;
}

int t_img_iris(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 2))
        return usage(ctx, USAGE_IRIS, argv[0]);
    // Fetched before the branches because both "range" and the bound on a new index need it. It
    // starts zeroed, so if the query fills nothing in, index 0 is the only one accepted.
    img_iris_info_t info{};
    simg(0x892, arg(&info));
    if (argc == 2) {
        // The present position comes from the lens status, a separate query from the one that
        // gives the range.
        lens_iris_status_t st{};
        simg(0x894, arg(&st));
        tavsh_printf(ctx, "the current iris index: %d\n", st.curr_point);
        return 0;
    }
    if (is(argc, argv, 2, "range")) {
        tavsh_printf(ctx, "the iris range is [%d ~ %d]\n", 0, info.range);
        return 0;
    }
    // The upper limit is inclusive: with a range of 5, indexes 0 to 5 pass.
    const int idx = num(argc, argv, 2);
    if (!t_img_is_number(argv[2]) || idx < 0 || idx > int(info.range)) {
        tavsh_printf(ctx, "invalid input index value\n");
        return usage(ctx, USAGE_IRIS, argv[0]);
    }
    return simg(0x893, mw_arg_t(idx));
}

int t_img_blc(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 2))
        return usage(ctx, USAGE_BLC, argv[0]);
    if (argc == 2) {
        int16_t bl[4] = {};
        img_get_black_level(bl);
        tavsh_printf(ctx, "current black level: %d %d %d %d\n", bl[0], bl[1], bl[2], bl[3]);
        return 0;
    }
    // These words must be matched before the number test below, which would otherwise answer them
    // with the usage text.
    if (is(argc, argv, 2, "cal_rd") || is(argc, argv, 2, "cal_rst")) {
        not_available(ctx, "calibration store");
        return -1;
    }
    if (!t_img_is_number(argv[2]))
        return usage(ctx, USAGE_BLC, argv[0]);
    // The user types the size of the level and the sign is added here, so "-blc 60" sends -60 for
    // all four entries.
    const int16_t v = int16_t(-num(argc, argv, 2));
    const int16_t bl[4] = {v, v, v, v};
    return simg(0x824, arg(bl));
}

int t_img_sht_cc(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // This one test also covers "--help", which is not a number. Zero and negative values are
    // turned away before the cast to an unsigned type.
    if (argc != 3 || !t_img_is_number(argv[2]) || num(argc, argv, 2) <= 0)
        return usage(ctx, USAGE_SHT_CC, argv[0]);
    return img_set_shutter(uint16_t(num(argc, argv, 2)));
}

int t_img_me(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 5))
        return usage(ctx, USAGE_ME, argv[0]);
    const int sht = num(argc, argv, 3), agc = num(argc, argv, 4);
    // The still record is built over the still kind's own values and goes through the store call,
    // whereas the video record goes through the set call. -mepraw follows the same split.
    if (is(argc, argv, 2, "s")) {
        const ae_info_t rec = manual_exposure(IMG_KIND_STILL, sht, agc);
        return img_store_exposure_info(IMG_KIND_STILL, &rec);
    }
    if (is(argc, argv, 2, "v")) {
        const ae_info_t rec = manual_exposure(IMG_KIND_VIDEO, sht, agc);
        return img_set_exposure_info(IMG_KIND_VIDEO, &rec);
    }
    tavsh_printf(ctx, "Error: Undefined mode\n");
    return usage(ctx, USAGE_ME, argv[0]);
}

int t_img_mepraw(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 5))
        return usage(ctx, USAGE_MEPRAW, argv[0]);
    const int mode = num(argc, argv, 2), sht = num(argc, argv, 3), agc = num(argc, argv, 4);
    if (mode != 0 && mode != 1)
        return usage(ctx, USAGE_MEPRAW, argv[0]);
    // One record, based on the video kind, serves both uses. In mode 1 the still kind therefore
    // also takes over the video values of the remaining fields, unlike "-me s", which starts from
    // the still record.
    const ae_info_t rec = manual_exposure(IMG_KIND_VIDEO, sht, agc);
    img_set_exposure_info(IMG_KIND_VIDEO, &rec);
    if (mode == 1)
        img_store_exposure_info(IMG_KIND_STILL, &rec);
    // The white-balance gains currently in use are read and set again for the video kind, so this
    // option brings in no new values.
    img_wb_gain_t g{};
    img_get_wb_gain(&g);
    img_set_wb_gain(IMG_KIND_VIDEO, &g);
    // Half a second passes before the shell gets control back, so a capture typed next cannot
    // start sooner after the new settings.
    dly_tsk(500);
    return 0;
}

int t_img_raw(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (wants_usage(argc, argv, 4))
        return usage(ctx, USAGE_RAW, argv[0]);
    const int mode = num(argc, argv, 2);
    // A count outside the range is pulled in rather than refused: 0 takes one picture and 500
    // takes 100.
    const int count = std::clamp(num(argc, argv, 3), 1, 100);
    if (mode == 0)
        return simg_or_missing(ctx, "video raw capture", 0x813, mw_arg_t(count));
    if (mode != 1)
        return usage(ctx, USAGE_RAW, argv[0]);
    // The stabiliser moves the capture window: off around a still raw picture while it runs.
    uint8_t eis[12] = {};
    // If the query fails, the stabiliser counts as off and is left untouched on both sides of the
    // capture.
    const bool eis_on = simg(0x8d2, arg(eis)) >= 0 && eis[0];
    if (eis_on)
        simg(0x8d1, 0);
    // The result is kept instead of returned at once, so the stabiliser is switched back on even
    // when the capture fails.
    const int r = simg_or_missing(ctx, "still raw capture", 0x814, mw_arg_t(count));
    // Restores only what was on before; without this test a stabiliser the user had turned off
    // would come back on.
    if (eis_on)
        simg(0x8d1, 1);
    return r;
}

int t_img_raw_enc(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (is(argc, argv, 2, "--help"))
        return usage(ctx, USAGE_RAW_ENC, argv[0]);
    // The picture size, file name and colour values are fixed in raw_enc_setup(), so the option
    // takes no arguments besides "--help".
    const raw_enc_setup_t s = raw_enc_setup();
    return simg_or_missing(ctx, "raw encode", 0x84b, arg(&s));
}

int t_img_idsp(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (is(argc, argv, 2, "--help"))
        return usage(ctx, USAGE_IDSP, argv[0]);
    // Prints what the image pipeline's state holds through a reference; nothing is changed and no
    // command is sent. For the noise and sharpen filters only the first element is shown.
    const img_state_t& st = img_state();
    tavsh_printf(ctx, "cfa noise filter:%d\n", st.cfa_nf[0]);
    tavsh_printf(ctx, "luma sharpen filter:%d\n", st.luma_sharp[0]);
    tavsh_printf(ctx, "chroma median filter:%d\n", st.chroma_median);
    tavsh_printf(ctx, "main resampler filter:%d %d\n", st.resampler[0], st.resampler[1]);
    tavsh_printf(ctx, "luma directional filter:%d\n", st.luma_dir);
    tavsh_printf(ctx, "digital gain saturation level:%d\n", st.dgain_sat);
    return 0;
}
