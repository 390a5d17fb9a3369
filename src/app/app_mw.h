// The application's calls into the middleware: each sends one command (or a short fixed sequence)
// to the recorder pipeline, muxer, index store, monitor or stream it belongs to and hands back the
// middleware's answer, so the applets never assemble command records themselves. The recovery of a
// movie a power loss left unfinished, and its deletion, live here too, as do the encode
// configurations, the thumbnail sizes and the muxer chosen by media type.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

// ---- movie left unfinished by a power loss ------------------------------------------------------
// What the record told before the rebuild: the movie's name (empty when no record was read) and
// the note kept beside the record (IDX_MARK_EMERGENCY for a clip an emergency marked).
struct app_recover_info_t {
    char16_t name[64];
    uint32_t mark;
};
// Rebuilds it. Returns 0; the outcome reaches the application as an event (0x4009000x). info,
// when given, is filled before the rebuild settles the record; movie_recover() gives none.
int32_t movie_recover_with_info(app_recover_info_t* info);
int32_t movie_recover();
// Deletes it and stamps the index area empty; the file manager's delete result (or the heap
// request's when no block was obtained).
int32_t app_video_unsaved_movie_delete();
// Index command 0xb4000008 with (0, 0) to every registered index store.
int32_t app_index_reset();

// ---- index store ------------------------------------------------------------------------------
// 0 the temporary index file, 3 and 5 the raw NAND area; any other type configures nothing.
int32_t app_set_index_type(uint32_t type);
int32_t app_rec_get_index_type();

// ---- encode configurations ----------------------------------------------------------------------
struct app_encode_config_t {
    uint16_t width;
    uint16_t height;
    uint8_t scan; // 1 progressive, 2 interlaced
    uint8_t reserved;
    uint16_t rate; // frame-rate code: 0/1 29.97, 2/3 59.94, else frames per second
};
static_assert(sizeof(app_encode_config_t) == 8);
inline constexpr int APP_ENCODE_CONFIGS = 65;
// -1 (after "No such encode config %d") for an index above 64; the reserved byte of out is kept.
int32_t app_get_encode_config(uint32_t index, app_encode_config_t* out);
// Video input change (0xba002077) on the current pipeline from the entry of index; -1 for an
// index without an entry.
int32_t app_rec_vin_change(uint8_t mode, uint8_t sub, uint32_t index);

// ---- thumbnails ---------------------------------------------------------------------------------
struct app_thumb_size_t {
    uint16_t width;
    uint16_t height;
};
// The last size given to app_rec_set_thumb_size (160 x 120 at power-on).
extern app_thumb_size_t app_thumb_size;
int32_t app_rec_set_thumbnail_mode(uint32_t mode);
int32_t app_rec_set_thumb_size(uint32_t width, uint32_t height, uint32_t still);

// ---- muxers -------------------------------------------------------------------------------------
// The muxer handle registered for a media type; -1 (after "Recorder no support this mux_format")
// for a type without one.
int32_t app_mux_of_media_type(uint32_t media_type);
int32_t app_get_mux_min_space(uint32_t media_type, void* request);
int32_t app_ts_set_param_800d(uint32_t value);
inline constexpr uint32_t APP_TS_PRIVATE_MAX = 64;
int32_t app_ts_set_private_data(const uint8_t* data, uint32_t length);

// ---- extra-data (text) tracks of the movie pipeline ---------------------------------------------
int32_t app_rec_ext_track_register(uint32_t type);
int32_t app_rec_ext_track_set_period(uint32_t track, uint32_t enable, uint32_t period_ms, uint32_t writer);
int32_t app_rec_ext_track_set(uint32_t track, uint32_t value);

// ---- monitor and stream -------------------------------------------------------------------------
// The recording (storage) monitor the car recorder keeps its reserve with; 0xff before start-up
// registration.
uint32_t app_car_monitor_id();
int32_t app_monitor_cmd_000b(uint32_t value);
int32_t app_monitor_cmd_000c(uint32_t a, uint32_t b);
int32_t app_stream_register(mw_arg_t a, mw_arg_t b);
int32_t app_stream_get_ops(mw_arg_t a, mw_arg_t b);

// ---- audio side ---------------------------------------------------------------------------------
int32_t app_audio_bypass(uint32_t on);
int32_t app_audio_path_a(uint32_t on);
int32_t app_audio_path_b(uint32_t on);
int32_t app_audio_path_c(uint32_t on);
int32_t app_audio_cmd_fail();
int32_t app_audio_spdif_check(uint32_t value);
int32_t app_audio_flag_on();
int32_t app_audio_flag_off();
// The flag word app_audio_flag_on/off set and clear.
uint32_t app_audio_flag();

// ---- one-command recorder calls -----------------------------------------------------------------
// Records are the recorder's 32-bit words unless a narrower field is named.
struct app_rec_pair_t {
    uint32_t a, b;
};
struct app_pccam_2050_t {
    uint32_t a;
    uint16_t b, c;
};
struct app_vin_mode_t {
    uint16_t a, b;
};
struct app_trick_factor_t {
    int32_t num, den;
};
static_assert(sizeof(app_pccam_2050_t) == 8 && sizeof(app_vin_mode_t) == 4 && sizeof(app_rec_pair_t) == 8);

int32_t app_rec_apply_block(uint32_t value);
int32_t app_pccam_cmd_2050(uint32_t a, uint16_t b, uint16_t c);
int32_t app_pccam_cmd_2051();
int32_t app_pccam_cmd_2052();
int32_t app_pccam_cmd_2037(uint32_t value);
int32_t app_pccam_cmd_205a(uint32_t value);
int32_t app_rec_set_brate_realtime(uint32_t a, uint32_t b);
int32_t app_rec_cmd_2025(uint32_t value);
int32_t app_rec_set_cavlc(uint32_t value);
int32_t app_rec_set_piv_enable(uint32_t value);
int32_t app_rec_get_piv_enable();
int32_t app_rec_take_piv();
int32_t app_rec_is_piv_busy();
int32_t app_rec_still_query(uint32_t a, uint32_t b, uint32_t c);
int32_t app_rec_cmd_2029(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f);
int32_t app_rec_set_vin_mode(uint16_t a, uint16_t b);
int32_t app_rec_cmd_2041(uint32_t a, uint32_t b);
int32_t app_rec_register_postproc(mw_arg_t callback);
int32_t app_rec_enable_postproc(uint32_t id, uint32_t mode);
int32_t app_rec_set_raw_mode(uint32_t value);
int32_t app_rec_set_piv_allow(uint32_t value);
int32_t app_rec_get_raw_mode();
int32_t app_rec_vin_timer_mode(uint32_t value);
int32_t app_rec_cmd_205c(uint32_t value);
int32_t app_rec_set_trick_factor(int32_t num, int32_t den);
int32_t app_rec_set_gblend(uint32_t value);
int32_t app_rec_set_blend_areas(const void* record);
int32_t app_rec_set_car_surveillance(uint32_t value);
int32_t app_rec_register_preview_proc(mw_arg_t callback);
int32_t app_rec_enable_preview_proc(uint32_t slot, uint32_t mode);
int32_t app_rec_cmd_2021(uint32_t value);
// The interval-capture hand-shake: a movie recorded by interval capture takes its next frame.
int32_t app_rec_cmd_204f();
int32_t app_rec_cmd_2022(uint32_t value);
int32_t app_rec_cmd_2055();
int32_t app_rec_cmd_2056();
int32_t app_rec_cmd_2057();
int32_t app_get_recorder_param_203f();
int32_t app_rec_set_piv_option(uint32_t value);
int32_t app_rec_get_piv_option();
int32_t app_rec_set_rate_mode(uint32_t value);
int32_t app_rec_set_core_param_8012(uint32_t value);
int32_t app_rec_set_raw_only(uint32_t value);
int32_t app_rec_get_raw_only();
