// The media API's play-list calls, recorder parameter calls (memory budget, muxers, extensions and
// streams of each recorder output) and muxer parameter calls.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

// ---- play lists (module 0xbd) ------------------------------------------------------------------
// The play-list implementations VMP_plist_init registers; the play-list modules install them when
// they are built in (none until then: the registration is refused and the configuration goes to
// whatever implementation is registered).
struct vmp_plist_impls_t {
    const mw_ops_t* text;
    const mw_ops_t* avchd;
};
void vmp_plist_set_impls(const vmp_plist_impls_t& impls);

// The record of 0xbd000010.
struct vmp_plist_cfg_t {
    const char16_t* dir;
    const char16_t* name;
    const char16_t* ext;
    mw_arg_t count;
};

int VMP_plist_init(int mode, const char16_t* dir, const char16_t* name, const char16_t* ext, mw_arg_t count);
int VMP_plist_cmd_12(mw_arg_t value);
int VMP_plist_cmd_13(mw_arg_t value);
int VMP_plist_cmd_14(mw_arg_t value);
int VMP_plist_cmd_15(mw_arg_t value);
int VMP_plist_cmd_16(mw_arg_t value);
int VMP_plist_cmd_17(mw_arg_t value);
int VMP_plist_cmd_18(mw_arg_t value);
int VMP_plist_cmd_19(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_plist_get_file(char16_t* name, int len, int32_t* entry);
int VMP_plist_cmd_1b(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_plist_cmd_1c(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_plist_cmd_1d(mw_arg_t value);
int VMP_plist_cmd_1e(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_plist_cmd_1f(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_plist_cmd_20(mw_arg_t value);
int VMP_plist_cmd_21(mw_arg_t value);
int VMP_plist_cmd_22(mw_arg_t value);
int VMP_plist_cmd_23(mw_arg_t value);
// Scans the card's play lists again: the position of the newest, or -1.
int VMP_plist_cmd_11();
int VMP_plist_cmd_24();
int VMP_plist_cmd_25();
int VMP_plist_cmd_2e();
int VMP_plist_cmd_26(mw_arg_t a, mw_arg_t b);
int VMP_plist_cmd_29(mw_arg_t a, mw_arg_t b);
int VMP_plist_cmd_2a(mw_arg_t a, mw_arg_t b);
int VMP_plist_cmd_2b(mw_arg_t a, mw_arg_t b);
int VMP_plist_cmd_2d(mw_arg_t a, mw_arg_t b);
int VMP_plist_cmd_31(mw_arg_t a, mw_arg_t b);
int VMP_plist_open(const char16_t* file);
int VMP_plist_close(const char16_t* file, mw_arg_t flag);
int VMP_plist_cmd_2c(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_plist_cmd_2f(mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d, mw_arg_t e);
int VMP_plist_cmd_30(mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d);
int VMP_plist_cmd_35(mw_arg_t a, mw_arg_t b, mw_arg_t c);

// ---- recorder parameters (module 0xba) ---------------------------------------------------------
// Record layouts the recorder reads: 32-bit words (a pointer where the record holds one), as the
// recorder kinds read them.
struct vmp_rec_file_t {
    uint32_t output;
    uint32_t mux;
    uint32_t stream_number;
    const char16_t* ext;
};
struct vmp_rec_stream_t {
    uint32_t output;
    uint32_t stream;
    uint32_t stream_number;
    uint32_t second_stream;
};
struct vmp_rec_mem_t {
    uint32_t kind; // 0 video, 2 extra-data track, 3 still pictures, 4 audio
    uint32_t bit_size;
    uint32_t bit_threshold;
    uint32_t desc_size;
    uint32_t desc_threshold;
    uint32_t count;
    uint32_t track;
};
static_assert(sizeof(vmp_rec_stream_t) == 16 && sizeof(vmp_rec_mem_t) == 28);

// The image pipeline's two settings VMP_rec_cmd_200a passes on; the image pipeline installs them
// when it is built in (until then they are skipped).
struct vmp_img_hooks_t {
    int (*set_sensor_window)(const void* rec); // {u16 width, u16 height, u8 mode key, u8 option}
    int (*set_enc_config)(const uint32_t* words5);
};
void vmp_set_img_hooks(const vmp_img_hooks_t* hooks);

int VMP_rec_cmd_200a(const uint32_t* rec5);
int VMP_rec_cmd_200e(uint8_t a, uint8_t b, uint8_t c);
int VMP_rec_cmd_200f(mw_arg_t value);
int VMP_rec_cmd_2086(mw_arg_t value);
int VMP_rec_cmd_2010(mw_arg_t value);
int VMP_rec_cmd_2011(mw_arg_t value);
int VMP_rec_cmd_2012(mw_arg_t value);
int VMP_rec_cmd_2013(mw_arg_t value);
int VMP_rec_cmd_2019(mw_arg_t value);
int VMP_rec_cmd_201f(mw_arg_t value);
int VMP_rec_cmd_2043(mw_arg_t value);
int VMP_rec_cmd_201a();
int VMP_rec_cmd_201d();
int VMP_rec_cmd_207d();
int VMP_rec_cmd_2017(mw_arg_t a, mw_arg_t b);
int VMP_rec_cmd_2018(mw_arg_t a, mw_arg_t b);
int VMP_rec_cmd_201e(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
int VMP_rec_cmd_2016(mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d);
int VMP_rec_cmd_2016_sound(mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d);
int VMP_rec_cmd_204d(mw_arg_t value);
int VMP_rec_cmd_2081(mw_arg_t value);
int VMP_rec_set_8007(mw_arg_t value);
int VMP_rec_get_time_ms(int64_t* ms);
int VMP_rec_cmd_2002(mw_arg_t value);
// rec: the raw-picture record {u32 flags, 3 out words} the recorder fills.
int VMP_rec_cmd_2002_201c(uint32_t* rec);
int VMP_rec_set_rate_200c(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int VMP_rec_set_rate_200d(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int VMP_rec_set_mux_format(int output, int format);
int VMP_rec_set_jpg_output(int flag);
int VMP_rec_set_stream(int output, int kind);

// ---- muxer parameters (format command 0xb3000004) -----------------------------------------------
struct vmp_exif_tag_t {
    uint16_t tag;
    mw_arg_t a, b, c;
};
int VMP_fmt_set_800c(mw_arg_t value);
int VMP_fmt_set_mp4_udta(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_fmt_set_mp4_800a(mw_arg_t value);
int VMP_fmt_set_msmp4_801d(uint16_t high, uint16_t low);
int VMP_fmt_set_mov_8008(mw_arg_t value);
int VMP_fmt_set_mov_802d(mw_arg_t a, mw_arg_t b);
int VMP_fmt_set_mov_8029(mw_arg_t a, mw_arg_t b);
int VMP_fmt_set_exif_8001(uint16_t tag, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_fmt_set_exif_8002(uint16_t tag, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_fmt_set_exif_8028(uint16_t tag, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_fmt_set_exif_802c(uint16_t tag, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_fmt_set_exif_8003(uint16_t tag);
int VMP_fmt_set_exif_8004(uint16_t tag);
// Texts longer than the AVI fields (14 and 4 characters) are refused with -1.
int VMP_fmt_set_avi_names(const char* name, const char* software);
int VMP_fmt_set_avi_8013(mw_arg_t value);
