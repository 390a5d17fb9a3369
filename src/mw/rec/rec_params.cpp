/*
 * Fills the recorder's encoder, audio, JPEG and filter records with defaults, changes them on
 * request, and derives frame rates, time bases and a VBR calibration value from them. The defaults
 * functions come first, since several replace a whole record, and the setters then alter single
 * fields in place. Records belong to the caller and are guarded by recorder event flags through
 * rec_lock; where a lock is taken but not held, the call ends with -1. Some setters go further
 * than the record and send the value on to the DSP or to monitors, and rec_audio_encoder_cfg turns
 * the finished audio record into the one the audio encoder takes.
 */
#include "src/mw/rec/rec_params.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/iav/cavlc_enc_service.h"
#include "src/iav/dsp_pipe_cmds.h"
#include "src/iav/iav_api.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_lock.h"

namespace {

constexpr uint32_t NO_OBJECT = 0xffffffffu;
constexpr uint32_t MON_SLOW_SHUTTER = 0xb1008002u;
constexpr uint32_t MON_AVERAGE_BRATE = 0xb1008011u;
// As a monitor id, 255 means that no monitor is attached; set_monitor skips it as it skips
// negative ids.
constexpr uint32_t MON_NONE = 255;

// The baseline quantisation tables (ITU-T T.81 Annex K, K.1 and K.2) in natural order.
constexpr std::array<uint8_t, 64> LUMA = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  //
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,  //
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,  //
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<uint8_t, 64> CHROMA = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, //
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99, //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Entry i is the natural-order index of the i-th coefficient in zig-zag order: ZIGZAG[2] is 8, the
// first coefficient of the second row.
constexpr std::array<uint8_t, 64> ZIGZAG = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Both tables in zig-zag order, luminance first: the base the quality scales.
constexpr std::array<uint8_t, 128> BASE_QTABLE = [] {
    std::array<uint8_t, 128> t{};
    // One pass fills both halves, luminance at 0 to 63 and chrominance at 64 to 127. For i = 2 the
    // source index is 8, so t[2] becomes 12 and t[66] becomes 18.
    for (size_t i = 0; i < 64; i++) {
        t[i] = LUMA[ZIGZAG[i]];
        t[64 + i] = CHROMA[ZIGZAG[i]];
    }
    return t;
}();

// rec_mctf_defaults copies all 18 bytes, but the one at index 12 does not reach the DSP record,
// because rec_set_mctf skips that index.
constexpr uint8_t MCTF_DEFAULTS[18] = {0x40, 0x6e, 0xaa, 0xd2, 6, 6, 8, 8, 50, 50, 45, 40, 8, 0x20, 0x27, 0x2e, 0x36, 0};

// The DSP's MCTF record the recorder issues (byte 12 is the DSP side's own).
uint8_t dsp_mctf[18];
// The raw-audio description rec_set_audio_raw points the configuration at.
uint32_t raw_audio_desc[7];

void set_monitor(int id, uint32_t code, uint32_t value)
{
    // The sign is tested before the cast, because a negative id would otherwise turn into a large
    // unsigned one and pass the comparison with MON_NONE.
    if (id < 0 || uint32_t(id) == MON_NONE)
        return;
    mw_mon_set_t s{code, value};
    mw_monitor_cmd(MW_MON_SET_PARAM, mw_arg_t(id), mw_arg_t(&s));
}

bool is_aac(uint32_t type) { return type == REC_AUDIO_AAC || type == REC_AUDIO_AAC_HALF || type == REC_AUDIO_AAC_HALF_MONO; }

constexpr uint8_t AAC_MENU_ADTS = 1, AAC_MENU_ADIF = 2;

// Accepts two notations for one setting: the menu values 0, 1 and 2 become letters, and a value
// that is already a letter, such as 't', passes through the default unchanged. No other value is
// rejected here.
uint8_t aac_framing(uint8_t codec_param)
{
    switch (codec_param) {
    case 0: return 'r';
    case AAC_MENU_ADTS: return 't';
    case AAC_MENU_ADIF: return 'a';
    default: return codec_param;
    }
}

// The rate of rec_get_frame_rate, or a negative value when its lock was not had.
int fade(const rec_fade_req_t* req, bool in)
{
    if (!req || !req->setup || !req->fade || !req->audio)
        return -1;
    // rec_get_frame_rate takes REC_FLG_H264_SETUP itself and gives it back on return, so the rate
    // is read before the lock below takes the same flag. Moving this call under that lock would
    // ask for a flag this function already holds.
    const double fps = rec_get_frame_rate(req->setup);
    if (fps < 0)
        return -1;
    // The fraction of a frame is dropped: 500 ms at 59.94 frames per second is 29.97 and gives 29
    // frames.
    const auto frames = uint16_t(double(req->time_ms) / 1000.0 * fps);
    rec_lock lock = in ? rec_lock({REC_FLG_H264_SETUP, REC_FLG_FADE, REC_FLG_AUDIO_CFG})
                       : rec_lock({REC_FLG_AUDIO_CFG, REC_FLG_H264_SETUP, REC_FLG_FADE});
    if (!lock.held())
        return -1;
    // One request feeds three records that must agree: the gain goes to the H.264 setup, the
    // length in frames to the video fade, and the same length in milliseconds to the audio
    // configuration. All three flags are held so that no partial fade is seen by another holder.
    if (in) {
        req->setup->initial_fade_in_gain = req->gain;
        req->fade->fade_in_frames = frames;
        req->audio->fade_in_ms = req->time_ms;
    } else {
        req->setup->final_fade_out_gain = req->gain;
        req->fade->fade_out_frames = frames;
        req->audio->fade_out_ms = req->time_ms;
    }
    return 0;
}

} // namespace

// ---- Audio types ----

uint16_t rec_audio_samples_per_frame(uint32_t type)
{
    // A type without a case of its own gets 1024, the usual AAC frame length, so an unknown type
    // is not reported as an error.
    switch (type) {
    case REC_AUDIO_AC3: return 1536;
    case REC_AUDIO_ADPCM: return 2041;
    case REC_AUDIO_PCM: return 240;
    default: return 1024;
    }
}

uint32_t rec_audio_mux_tag(uint32_t type)
{
    // Type 0 is treated as PCM and shares its tag. A type without a case gets 0xff, which the
    // caller has to recognise, as nothing is logged.
    switch (type) {
    case REC_AUDIO_ADPCM: return 0x11;
    case REC_AUDIO_AC3: return 0x2000;
    case REC_AUDIO_PCM:
    case 0: return 1;
    default: return 0xff;
    }
}

// Builds the encoder's record by value from the recorder's, without a lock or a check of the
// fields. A caller that shares the source record must keep it from changing during the call.
audio_enc_cfg_t rec_audio_encoder_cfg(const rec_audio_enc_cfg_t& a)
{
    // Starting from zero matters for the AC-3 fields: for the other encoder types nothing below
    // writes them.
    audio_enc_cfg_t c{};
    c.codec_type = a.encoder_type;
    c.sample_rate = a.sample_rate;
    c.pll_mode = a.audio_input;
    // The muxers write their own AudioSpecificConfig: AAC goes to them as raw frames unless the
    // configuration names another framing, by the encoder's letter or by the sound menu's audio
    // type (1 ADTS, 2 ADIF), whose files carry the framing and nothing else.
    c.enc_option = is_aac(a.encoder_type) ? aac_framing(a.codec_param) : 'r';
    c.in_channels = a.channels;
    // The source field is in use in spite of its name: its value becomes frames_per_notify, so it
    // cannot be given another purpose without changing this line.
    c.frames_per_notify = a.reserved0;
    c.in_param = a.codec_word;
    c.iav_obj = a.audio_obj;
    c.pcm_channels = a.out_channels;
    // The AC-3 mode, rate and setting bytes are the AC-3 encoder's alone.
    if (a.encoder_type == REC_AUDIO_AC3) {
        c.ac3_bitrate = a.bitrate;
        c.ac3_mode = a.ac3_mode;
        c.ac3_settings[0] = a.ac3_byte;
        // The target array starts with ac3_byte, so the settings go in one place further on; the
        // target needs room for one more byte than the source has.
        std::copy(std::begin(a.ac3_settings), std::end(a.ac3_settings), c.ac3_settings + 1);
    }
    c.fade_in = a.fade_in_ms;
    c.fade_out = a.fade_out_ms;
    return c;
}

// ---- Defaults ----

int rec_h264_setup_defaults(h264_enc_setup_t* s)
{
    // The whole record is replaced, including the cavlc pointer that rec_cavlc_init stores, so
    // this has to run before that function and before the setters. No lock is taken here.
    if (!s)
        return -1;
    *s = h264_enc_setup_t{};
    s->mode = 1;
    s->M = 4;
    s->N = 32;
    // The same value rec_set_gop computes for M = 4 when its type is not 1: 4 is third in its
    // list, and 3 << 5 | 4 is 100.
    s->quality = 100;
    s->average_bitrate = 15000000;
    s->vbr_cntl = 0x30323232;
    s->rate_control = rec_pack_rate_control({.vbr_setting = 1, .allow_I_adv = 0, .cpb_buf_idc = 1, .en_panic_rc = 0, .cpb_cmp_idc = 0, .fast_rc_idc = 0});
    // Code 3 stands for 60000/1001, about 59.94 frames per second, in rec_frame_rate_lut.
    s->vin_frame_rate = 3;
    s->vout_frame_rate = 3;
    // Counted in groups of N frames, as rec_set_gop does: 4 groups of 32 put 128 frames between
    // IDR pictures.
    s->idr_interval = 4;
    return 0;
}

// Changes a few fields of a record that is already filled, so it belongs after
// rec_h264_encode_defaults, which would wipe them. The overscan info bit is cleared before
// SONY_VUI is merged in, and the other bits already set in vui_flags stay. The pointer must not be
// null, and no lock is taken.
void rec_sony_avc(h264_enc_param_t* e, uint8_t flags)
{
    constexpr uint16_t SONY_VUI = 0xef02;
    e->sony_avc = flags;
    e->vui_flags = uint16_t((e->vui_flags & ~REC_VUI_OVERSCAN_INFO) | SONY_VUI);
    e->log2_max_mv_length_horizontal = 16;
    e->log2_max_mv_length_vertical = 16;
    e->au_type = 1;
}

int rec_h264_encode_defaults(h264_enc_param_t* e)
{
    if (!e)
        return -1;
    // The lock comes before the record is wiped, so a caller that gets -1 still has its earlier
    // settings whole.
    rec_lock lock(REC_FLG_ENC_PARAM);
    if (!lock.held())
        return -1;
    *e = h264_enc_param_t{};
    e->start_encode_frame_no = 0xffffffffu;
    e->encode_duration = 0xffffffffu;
    e->is_flush = 1;
    e->res_rate_min = 40;
    e->en_loop_filter = 2;
    e->max_upsampling_rate = 2;
    e->slow_shutter_upsampling_rate = 1;
    e->frame_crop_right_offset = 1440;
    e->frame_crop_bottom_offset = 1080;
    e->num_reorder_frames = 1;
    e->aspect_ratio_idc = 1;
    e->vui_flags = REC_VUI_OVERSCAN_INFO | REC_VUI_OVERSCAN_APPROPRIATE;
    e->video_format = 5;
    e->colour_primaries = e->transfer_characteristics = e->matrix_coefficients = 1;
    e->I_IDR_sp_rc_handle_mask = 12;
    e->IDR_QP_adj_str = 10;
    e->IDR_class_adj_limit = 3;
    e->I_QP_adj_str = 8;
    e->I_class_adj_limit = 3;
    e->firstGOPstartB = 1;
    return 0;
}

int rec_audio_config_defaults(rec_audio_enc_cfg_t* a)
{
    // A null record is answered with 0, not with the -1 that the other defaults functions give.
    if (!a)
        return 0;
    rec_lock lock(REC_FLG_AUDIO_CFG);
    if (!lock.held())
        return -1;
    *a = rec_audio_enc_cfg_t{};
    a->encoder_type = REC_AUDIO_AAC;
    a->sample_rate = a->in_sample_rate = a->out_sample_rate = 48000;
    a->in_channels = a->out_channels = 2;
    a->ac3_mode = 2;
    a->bitrate = 192000;
    a->ac3_settings[4] = 1;
    a->fade_in_ms = a->fade_out_ms = 10;
    a->tail = 5;
    return 0;
}

int rec_jpeg_config_defaults(const rec_jpeg_defaults_req_t* req)
{
    if (!req)
        return -1;
    if (req->fade)
        req->fade->fade_in_frames = req->fade->fade_out_frames = 0;
    rec_lock lock(REC_FLG_PIV_JPEG);
    if (!lock.held())
        return -1;
    // Either record may be absent, so the null test sits in the helper. The two differ only in
    // chroma_format, 1 for the primary and 0 for the secondary.
    auto fill = [](jpeg_enc_cfg_t* j, uint8_t third) {
        if (!j)
            return;
        j->unused0 = j->unused1 = 0;
        j->chroma_format = third;
        // Quality 85 gives a scale of 30, so the first luminance entry becomes (30 * 16 + 50) /
        // 100 = 5.
        mw_jpeg_qtable_from_quality(j->quant_matrix, 85);
        j->frame_rate = 30;
        j->jpeg_obj = NO_OBJECT;
    };
    fill(req->primary, 1);
    fill(req->secondary, 0);
    // The secondary picture is switched off although its record has been filled, so enabling it
    // later needs no further defaults.
    if (req->primary_enable)
        *req->primary_enable = 1;
    if (req->secondary_enable)
        *req->secondary_enable = 0;
    return 0;
}

int rec_still_jpeg_defaults(dsp_mjpeg_capture_t* cap, jpeg_enc_cfg_t* jpeg)
{
    // Both flags are taken together even when only one record is passed, so a busy flag of the
    // absent record also makes the call fail.
    rec_lock lock({REC_FLG_MJPEG_CAP, REC_FLG_MJPEG_JPEG});
    if (!lock.held())
        return -1;
    if (jpeg) {
        jpeg->unused0 = jpeg->unused1 = 0;
        jpeg->chroma_format = 1;
        mw_jpeg_qtable_from_quality(jpeg->quant_matrix, 95);
        jpeg->frame_rate = 30;
        // Here the object is 0, whereas rec_jpeg_config_defaults sets NO_OBJECT; the two defaults
        // are not interchangeable.
        jpeg->jpeg_obj = 0;
    }
    if (cap)
        *cap = dsp_mjpeg_capture_t{};
    return 0;
}

int rec_vpp_defaults(dsp_video_preproc_t* vpp)
{
    if (!vpp)
        return -1;
    rec_lock lock(REC_FLG_PREPROC);
    if (!lock.held())
        return -1;
    // Three fields are set and the rest of the record keeps its contents, unlike the defaults
    // functions that start from an empty record.
    vpp->input_format = 0xff;
    vpp->sensor_id = 0;
    vpp->keep_states = 0;
    return 0;
}

int rec_mctf_defaults(mctf_strength_t* m)
{
    if (!m)
        return -1;
    std::copy(std::begin(MCTF_DEFAULTS), std::end(MCTF_DEFAULTS), m->v);
    return 0;
}

int rec_cavlc_init(h264_enc_setup_t* s)
{
    if (!s)
        return -1;
    cavlc_enc_ctx_t* ctx = nullptr;
    cavlc_encode_init(&ctx);
    s->cavlc = ctx;
    return 0;
}

// ---- JPEG quality ----

void mw_jpeg_qtable_from_quality(uint8_t table[128], int quality)
{
    // The scale is a percentage of the base tables. Quality 50 gives 100 and leaves them as they
    // are, 25 gives 200 and doubles them, and 100 or more gives 0. Values below 1 are caught
    // first, which also keeps the last branch from dividing by zero.
    int scale;
    if (quality < 1)
        scale = 5000;
    else if (quality >= 100)
        scale = 0;
    else if (quality >= 50)
        scale = 200 - 2 * quality;
    else
        scale = 5000 / quality;
    // Adding 50 rounds to the nearest whole number. The lower limit of 1 keeps a divisor from
    // becoming zero, as at quality 100 where each product is 0; the upper limit keeps the value in
    // a byte: at quality 1 the entry 16 scales to 800 and is stored as 255.
    for (size_t i = 0; i < 128; i++)
        table[i] = uint8_t(std::clamp((scale * BASE_QTABLE[i] + 50) / 100, 1, 255));
    // The DSP reads the table from memory: the cache lines that hold it go out first.
    const auto start = reinterpret_cast<uintptr_t>(table) & ~uintptr_t(31);
    // Rounding the start down to a 32-byte line can move it by up to 31 bytes, and 31 + 128 is
    // 159, so 160 bytes cover the table at any alignment. With 128 the tail of an unaligned table
    // could stay in the cache.
    clean_d_cache_region(reinterpret_cast<const void*>(start), 160);
}

int rec_set_mjpeg_quality(int quality, jpeg_enc_cfg_t* jpeg)
{
    if (!jpeg)
        return -1;
    rec_lock lock(REC_FLG_MJPEG_JPEG);
    if (!lock.held())
        return -1;
    // The table is rewritten in place and its cache lines are cleaned while the lock is still
    // held, so another holder of the flag does not meet a half-written table.
    mw_jpeg_qtable_from_quality(jpeg->quant_matrix, quality);
    return 0;
}

// ---- Setters ----

int rec_set_gop(const rec_gop_req_t* req, h264_enc_setup_t* s)
{
    if (!req || !s)
        return -1;
    // N rounds down to a multiple of M and the IDR distance to one of N: either zero would divide
    // by zero.
    if (req->M == 0 || req->N < req->M) {
        printk("rec_set_gop: unsupported GOP M=%u N=%u", unsigned(req->M), unsigned(req->N));
        return -1;
    }
    rec_lock lock(REC_FLG_H264_SETUP);
    if (!lock.held())
        return -1;
    if (req->type == 1) {
        s->quality = 0;
    } else {
        constexpr uint8_t LIST[] = {1, 2, 4, 8, 16};
        const auto* it = std::find(std::begin(LIST), std::end(LIST), req->M);
        // The position of M in the list, counted from 1, goes above the low five bits: M = 8 is
        // fourth and gives 4 << 5 | 4 = 132. An M outside the list, such as 3, counts as 0 and
        // gives 4.
        const uint32_t k = it == std::end(LIST) ? 0 : uint32_t(it - std::begin(LIST)) + 1;
        s->quality = uint8_t(k << 5 | 4);
    }
    // Integer division does the rounding: M = 4 and N = 15 give n = 12, and an IDR distance of 30
    // then becomes 24, which is stored as an interval of 2. A distance shorter than n gives an
    // interval of 0.
    const uint32_t n = req->N / req->M * req->M;
    const uint32_t idr = req->idr_distance / n * n;
    s->M = req->M;
    s->N = uint8_t(n);
    s->idr_interval = idr / n;
    // The packed word is shared with rec_set_video_bitrate, so it is unpacked, changed and packed
    // again. That way the vbr_setting chosen there survives, and the two setters can be called in
    // either order.
    h264_rate_control_t rc = rec_unpack_rate_control(s->rate_control);
    rc.cpb_buf_idc = 1;
    // This case overrides the quality computed above: M = 1 would have given 36, and 0 is stored
    // instead. The other branch clears the same rate control fields and cpb_user_size, so that
    // nothing from an earlier request of this kind stays behind.
    if (req->type >= 2 && req->M == 1) {
        rc.en_panic_rc = 1;
        rc.cpb_cmp_idc = 1;
        rc.fast_rc_idc = 2;
        s->cpb_user_size = 15000000;
        s->quality = 0;
    } else {
        rc.en_panic_rc = rc.cpb_cmp_idc = rc.fast_rc_idc = 0;
        s->cpb_user_size = 0;
    }
    s->rate_control = rec_pack_rate_control(rc);
    return 0;
}

int rec_set_video_bitrate(const rec_video_brate_arg_t* arg)
{
    if (!arg || !arg->info || !arg->enc || !arg->setup || !arg->vbr_cntl)
        return -1;
    rec_lock lock({REC_FLG_H264_SETUP, REC_FLG_ENC_PARAM});
    if (!lock.held())
        return -1;
    const rec_brate_req_t& r = arg->req;
    h264_enc_setup_t& s = *arg->setup;
    rec_movie_info_t& info = *arg->info;
    h264_rate_control_t rc = rec_unpack_rate_control(s.rate_control);
    // Only vbr_setting changes in the packed word; the buffer and panic fields that rec_set_gop
    // wrote are kept.
    rc.vbr_setting = r.mode;
    s.rate_control = rec_pack_rate_control(rc);
    s.vbr_cntl = *arg->vbr_cntl;
    s.average_bitrate = r.average;
    s.target_storage_space = 0;
    // This value comes from the recorder core's record, not from the request, and replaces the 40
    // set by rec_h264_encode_defaults.
    arg->enc->res_rate_min = mw_rec_core().res_rate_min;
    info.brate_mode = r.mode;
    if (r.mode == 3 || r.mode == 2) {
        info.avg_brate = r.average;
        info.min_brate = r.minimum;
        info.max_brate = r.maximum;
        if (r.mode == 3) {
            // The result is nine eighths of the rate in thousands: a maximum of 24000000 gives
            // 24000 * 9 / 8 = 27000. Dividing by 1000 first keeps the product small, at the price
            // of dropping the part below 1000.
            s.vbr_cbp_rate = r.maximum / 1000 * 9 / 8;
            printk("VBR min=%d avg=%d max=%d", int(r.minimum), int(r.average), int(r.maximum));
        } else {
            // Mode 2 takes the average as its base instead of the maximum, so 15000000 gives
            // 16875. It is also the one mode that reports the rate to the monitor.
            s.vbr_cbp_rate = r.average / 1000 * 9 / 8;
            set_monitor(arg->monitor, MON_AVERAGE_BRATE, r.average);
        }
    } else {
        // In the remaining modes the requested minimum and maximum are ignored, and the movie
        // information shows the average for all three rates.
        info.avg_brate = info.min_brate = info.max_brate = r.average;
        s.vbr_cbp_rate = 0;
    }
    // The average wins over a limit that contradicts it: with an average of 12000000 and a maximum
    // of 10000000, the maximum is raised to 12000000. The correction applies to the movie
    // information; the encoder setup has already been written from the request.
    if (info.max_brate < info.avg_brate) {
        printk("max_brate %d < average_bitrate %d. be set equal", int(info.max_brate), int(info.avg_brate));
        info.max_brate = info.avg_brate;
    } else if (info.min_brate > info.avg_brate) {
        printk("min_brate %d > average_bitrate %d. be set equal", int(info.min_brate), int(info.avg_brate));
        info.min_brate = info.avg_brate;
    }
    return 0;
}

int rec_set_deblocking(const rec_deblock_req_t* req, h264_enc_param_t* e)
{
    if (!req || !e)
        return -1;
    rec_lock lock(REC_FLG_ENC_PARAM);
    if (!lock.held())
        return -1;
    e->en_loop_filter = req->en_loop_filter;
    e->alpha = req->alpha;
    e->beta = req->beta;
    return 0;
}

int rec_set_iidr_adjust(const rec_iidr_req_t* req, h264_enc_param_t* e)
{
    if (!req || !e)
        return -1;
    const uint8_t* v = req->v;
    const uint8_t zero[5] = {};
    // Switching the adjustment off writes zeros to all five fields; it does not bring back the 12,
    // 10, 3, 8 and 3 of rec_h264_encode_defaults.
    if (!req->enable)
        v = zero;
    e->I_IDR_sp_rc_handle_mask = v[0];
    e->IDR_QP_adj_str = v[1];
    e->IDR_class_adj_limit = v[2];
    e->I_QP_adj_str = v[3];
    e->I_class_adj_limit = v[4];
    return 0;
}

int rec_set_fade_in(const rec_fade_req_t* req) { return fade(req, true); }
int rec_set_fade_out(const rec_fade_req_t* req) { return fade(req, false); }

// Gives the output rate in frames per second, or -1 for a null record or a lock not held. The
// table yields no negative rate, so callers can test the sign. It takes REC_FLG_H264_SETUP, so it
// must not be called by a holder of that flag.
double rec_get_frame_rate(const h264_enc_setup_t* s)
{
    if (!s)
        return -1;
    rec_lock lock(REC_FLG_H264_SETUP);
    if (!lock.held())
        return -1;
    return rec_frame_rate_lut(s->vout_frame_rate);
}

int rec_video_fade(uint32_t command, video_fade_t* f)
{
    // These two commands succeed without doing anything, and the test stands before the null
    // check, so they may come without a record.
    if (command == 5 || command == 7)
        return 0;
    if (!f)
        return -1;
    rec_lock lock(REC_FLG_FADE);
    if (!lock.held())
        return -1;
    // The two control bytes share the first word, ctrl[0] in the low half: 0x12 and 0x34 become
    // 0x3412.
    const uint16_t rec[3] = {uint16_t(f->ctrl[0] | f->ctrl[1] << 8), f->fade_in_frames, f->fade_out_frames};
    const int r = iav_video_fin_fout_setup(rec);
    // The command is issued even if the setup reported an error. Combining the results with OR
    // gives 0 only when both calls returned 0.
    return r | iav_video_fin_fout(command);
}

int rec_set_slow_shutter(const rec_slow_shutter_req_t* req)
{
    if (!req)
        return -1;
    if (req->enc) {
        // The lock covers just the two fields and ends with this block, so it is not held while
        // the monitors and the DSP are called.
        rec_lock lock(REC_FLG_ENC_PARAM);
        if (!lock.held())
            return -1;
        req->enc->enable_slow_shutter = req->enable;
        req->enc->slow_shutter_upsampling_rate = req->upsampling;
    }
    for (int id : req->monitors)
        set_monitor(id, MON_SLOW_SHUTTER, req->upsampling);
    // The DSP is told at once only when the image side is flagged, enabled and not busy; otherwise
    // the call ends with 0 and the rate stays in the record. If the camera gate refuses, the
    // result is -1, although the record and the monitors already have the new value.
    if (req->image_flag && req->image_enable && !req->image_busy) {
        const uint8_t rate = req->upsampling;
        return iav_gate_camera() ? dsp_cmd_slow_shutter_upsampling_rate(&rate) : -1;
    }
    return 0;
}

int rec_set_mctf(const mctf_strength_t* m)
{
    if (!m)
        return -1;
    // dsp_mctf persists between calls, and byte 12 is passed over so that the caller's value
    // cannot replace what the DSP side keeps there. The whole record is then issued.
    for (size_t i = 0; i < 18; i++)
        if (i != 12)
            dsp_mctf[i] = m->v[i];
    return iav_mctf_setup(dsp_mctf);
}

int rec_set_audio(const rec_audio_req_t* req, rec_audio_enc_cfg_t* a)
{
    if (!req || !a)
        return -1;
    rec_lock lock(REC_FLG_AUDIO_CFG);
    if (!lock.held())
        return -1;
    a->encoder_type = uint8_t(req->type);
    // The framing has a meaning for AAC alone, so the other types store 0 and do not carry a
    // leftover value along.
    a->codec_param = is_aac(req->type) ? uint8_t(req->codec_param) : 0;
    a->sample_rate = a->in_sample_rate = a->out_sample_rate = req->sample_rate;
    // The copies are written together because they are read separately: rec_audio_encoder_cfg
    // takes its input count from channels and its PCM count from out_channels.
    a->channels = a->in_channels = a->out_channels = uint8_t(req->channels);
    return 0;
}

int rec_set_audio_raw(const rec_audio_raw_req_t* req, rec_audio_enc_cfg_t* a)
{
    if (!req || !a)
        return -1;
    rec_lock lock(REC_FLG_AUDIO_CFG);
    if (!lock.held())
        return -1;
    a->raw_mode = 1;
    a->encoder_type = REC_AUDIO_RAW;
    const uint32_t desc[7] = {4, REC_AUDIO_RAW, 0xff, req->a, req->sample_rate, 0x800, req->b};
    // The configuration keeps a pointer, so the description is copied from the stack to storage
    // that outlives the call. There is one such buffer: a later call also changes what an earlier
    // configuration points at.
    std::copy(std::begin(desc), std::end(desc), raw_audio_desc);
    a->raw_desc = raw_audio_desc;
    return 0;
}

// ---- Frame rates ----

double rec_frame_rate_lut(uint32_t code)
{
    switch (code) {
    case 0:
    case 1: return 30000.0 / 1001;
    case 2:
    case 3: return 60000.0 / 1001;
    case 120: return 120000.0 / 1001;
    case 180: return 180000.0 / 1001;
    case 240: return 240000.0 / 1001;
    case 300: return 300000.0 / 1001;
    default:
        // Other codes below 128 are the rate itself, so 25 means 25.0 and 50 means 50.0. The
        // special codes have been handled above, and an unknown code from 128 up is logged and
        // treated as 59.94.
        if (code < 128)
            return double(code & 0xff);
        printk("rec_frame_rate_lut: Unsupported frame rate");
        return 60000.0 / 1001;
    }
}

// An interlaced movie's samples are field pairs, and its rate code counts frames as a
// progressive one's does (the encode configurations' "i 25", the decoder's PAL status): a
// sample lasts one frame in either mode. A doubled tick played PAL interlaced movies at half
// speed and left their sound short of the pictures, so the stop never drained.
rec_time_base_t rec_time_base(uint32_t code, uint8_t)
{
    if (code == 120)
        return {360000, 3000};
    // The first number divided by the second is the rate: 180000 / 6006 is about 29.97, and 180000
    // / 3003 below is about 59.94, both without rounding the duration.
    if (code <= 1)
        return {180000, 6006};
    if (code <= 3)
        return {180000, 3003};
    // Codes 0 to 3 have returned by now, so there is no division by zero. Code 25 gives a duration
    // of 7200; a rate that does not divide 180000 evenly is rounded down.
    return {180000, 180000 / code};
}

// ---- VBR calibration ----

const rec_vbr_table_t rec_vbr_calib_table = {
    24,
    {
        {1280, 720, 3, 0, 133.33f, 101.55f, 1.0f, 0, 3, 15, 4},
        {848, 480, 3, 0, 133.33f, 101.55f, 1.2f, 0, 3, 15, 4},
        {1920, 1088, 1, 0, 290.42f, 500.0f, 1.0f, 0, 1, 8, 4},
        {1920, 1088, 1, 0, 290.42f, 500.0f, 1.0f, 0, 1, 4, 4},
        {1440, 1088, 1, 0, 375.14f, 110.9f, 0.97f, 0, 3, 15, 4},
        {1280, 720, 1, 0, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},
        {848, 480, 1, 0, 375.14f, 110.9f, 0.82f, 0, 3, 15, 4},
        {640, 480, 1, 0, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},
        {320, 240, 1, 0, 2039.93f, -3000.0f, 1.0f, 0, 1, 8, 4},
        {320, 240, 1, 0, 2039.93f, -3000.0f, 1.0f, 0, 3, 15, 4},
        {320, 240, 120, 0, 47.02f, 200.0f, 1.0f, 0, 7, 49, 4},
        {720, 480, 3, 0, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},
        {720, 480, 0, 0, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},
        {720, 576, 25, 0, 375.14f, 110.9f, 1.0f, 0, 3, 15, 4},
        {1280, 720, 50, 0, 217.69f, -1.09f, 0.88f, 0, 3, 15, 4},
        {848, 480, 50, 0, 217.69f, -1.09f, 1.0f, 0, 3, 15, 4},
        {1920, 1088, 25, 0, 346.58f, 250.0f, 1.0f, 0, 1, 8, 4},
        {1920, 1088, 25, 0, 346.58f, 250.0f, 1.0f, 0, 1, 4, 4},
        {1440, 1088, 25, 0, 346.58f, 250.0f, 1.0f, 0, 3, 15, 4},
        {1280, 720, 25, 0, 397.86f, 50.0f, 1.0f, 0, 3, 15, 4},
        {848, 480, 25, 0, 278.43f, 300.0f, 1.0f, 0, 3, 15, 4},
        {640, 480, 25, 0, 570.75f, 50.0f, 1.0f, 0, 3, 15, 4},
        {320, 240, 25, 0, 2039.93f, -3000.0f, 1.0f, 0, 1, 8, 4},
        {320, 240, 25, 0, 2039.93f, -3000.0f, 1.0f, 0, 3, 15, 4},
    },
};

// Looks for the first table row that matches the request in size, rate code and GOP shape, and
// evaluates that row's formula for the requested bitrate. A null request gives 0.
uint32_t rec_calc_vbr_calibration(const rec_vbr_calib_req_t* req)
{
    if (!req)
        return 0;
    const rec_vbr_table_t& t = rec_vbr_calib_table;
    // The search trusts the count stored in the table, so a new row is found only after the count
    // is raised with it.
    for (uint32_t i = 0; i < t.count; i++) {
        const rec_vbr_row_t& r = t.rows[i];
        // All six keys must be equal, with no nearest match. Sizes are compared as the table has
        // them: full HD is listed with 1088 lines, so a request with 1080 finds nothing.
        if (r.width != req->width || r.height != req->height || r.frame_rate != req->frame_rate || r.M != req->M ||
            r.N != req->N || r.idr_interval != req->idr_interval)
            continue;
        const uint32_t code = req->frame_rate;
        // The formula uses whole nominal rates, 30 and 60, not the 29.97 and 59.94 of
        // rec_frame_rate_lut. Code 0 counts as 30, which also keeps the pixel rate below from
        // being zero.
        const uint32_t fps = code <= 1 ? 30 : code == 3 ? 60 : code;
        const float pixels = float(fps) * float(req->width) * float(req->height);
        const float bpp = float(req->average_bitrate) / pixels;
        // The value is linear in bits per pixel. At 1280 x 720 and 30 frames the pixel rate is
        // 27648000, so 12000000 bits per second are about 0.434 bits per pixel.
        const float v = (r.b * bpp + r.a) * r.c * pixels * 1e-8f;
        // Some rows hold a negative coefficient, so the value goes through a signed integer first;
        // converting a negative float directly to an unsigned type is undefined.
        return uint32_t(int32_t(v) - r.d);
    }
    printk("!!!@@@rec_calc_vbr_calibration: Cannot find fitting data; width: %u, height: %u, frate: 0x%x, "
           "GOP(M,N,Idr_interval) %u %u %u",
           unsigned(uint16_t(req->width)), unsigned(uint16_t(req->height)), unsigned(req->frame_rate),
           unsigned(req->M), unsigned(req->N), unsigned(req->idr_interval));
    SYSTIM now{};
    get_tim(&now);
    // Without a matching row the result comes from the system clock, between 0 and 254, and
    // changes from call to call: at 1000 ms it is 235. The log line above is the sign that no
    // calibration was found.
    return uint32_t(systim_to_ms(now)) % 255;
}
