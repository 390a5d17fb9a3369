// The media API's graphics, system and drive calls. Each call becomes one command of a middleware
// module (or one call of a lower service) and answers what that answers.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

// ---- graphics (module 0xb5) ------------------------------------------------------------------
int VMP_gfx_cmd_07(mw_arg_t a);
int VMP_gfx_cmd_07_1000(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_gfx_cmd_07_2000(mw_arg_t a, mw_arg_t b);
int VMP_gfx_cmd_07_4000(mw_arg_t a, mw_arg_t b);
int VMP_gfx_cmd_08(mw_arg_t a, mw_arg_t b);
int VMP_gfx_set_language(mw_arg_t string_table);
int VMP_gfx_cmd_0a(mw_arg_t a);
int VMP_gfx_cmd_0b(mw_arg_t a);
int VMP_gfx_cmd_0b_ch1(mw_arg_t a);
int VMP_gfx_show_obj(mw_arg_t obj);
int VMP_gfx_hide_obj(mw_arg_t obj);
int VMP_gfx_cmd_0e(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_gfx_cmd_0e_ch1(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_gfx_cmd_0f(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_gfx_cmd_0f_ch1(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_gfx_set_obj_string(mw_arg_t obj, mw_arg_t string_id);
int VMP_gfx_set_string_text(mw_arg_t string_id, mw_arg_t b, mw_arg_t c);
int VMP_gfx_set_obj_bitmap(mw_arg_t obj, mw_arg_t bitmap_id);
int VMP_gfx_set_obj_color(mw_arg_t obj, mw_arg_t color1, mw_arg_t color2);
int VMP_gfx_hide_all();
int VMP_gfx_hide_layer(mw_arg_t layer);
int VMP_gfx_show_layer(mw_arg_t layer);
int VMP_gfx_cmd_17(mw_arg_t a);
int VMP_gfx_cmd_18(mw_arg_t a, mw_arg_t b);
int VMP_gfx_setup_osd();
int VMP_gfx_cmd_1a(mw_arg_t slot);
int VMP_gfx_cmd_1b(mw_arg_t a);
int VMP_gfx_cmd_1c();
int VMP_gfx_cmd_1e(mw_arg_t a, mw_arg_t b);
int VMP_gfx_cmd_1e0(mw_arg_t a);
int VMP_gfx_cmd_1f(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_gfx_cmd_1f_ch1(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_gfx_cmd_20(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_gfx_cmd_20_ch1(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_gfx_cmd_21(mw_arg_t a, mw_arg_t b);
int VMP_gfx_cmd_22(mw_arg_t a, mw_arg_t b);
int VMP_gfx_cmd_23(mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d);
int VMP_gfx_cmd_24();
int VMP_gfx_free_blend_buf(mw_arg_t a, mw_arg_t b);
int VMP_gfx_cmd_26(mw_arg_t a);
int VMP_gfx_blend_draw(mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d, mw_arg_t e, mw_arg_t f, mw_arg_t g,
                       mw_arg_t h);
int VMP_gfx_cmd_28(mw_arg_t a, mw_arg_t b);
int VMP_gfx_cmd_8007(mw_arg_t a);
int VMP_gfx_cmd_8009(mw_arg_t a, mw_arg_t b);
int VMP_gfx_cmd_800b(mw_arg_t a);
int VMP_gfx_cmd_800d(mw_arg_t a);

// ---- system (module 0xb0) --------------------------------------------------------------------
int VMP_get_rtc_time(void* time);
int VMP_set_rtc_time(const void* time);
int VMP_system_cmd_72(mw_arg_t a);
int VMP_set_root(const char16_t* root);
int VMP_set_active_drive(int32_t index);
int VMP_get_active_drive();

// ---- queued operations -----------------------------------------------------------------------
// The records of 0x07000009 and 0x0700000a are the operation manager's (mw_async_op.h).
int VMP_format_async(const char16_t* drive, const char16_t* param);
// A path that does not fit its 400-byte field is refused with -1 before anything is queued.
int VMP_set_file_mode_async(const char16_t* path, uint32_t b, uint32_t c, uint32_t d);
int VMP_plist_op_async(const char16_t* a, const char16_t* b, uint32_t c);

// ---- drives and files --------------------------------------------------------------------------
// What VMP_get_drive_status copies out of the card manager's status record.
struct vmp_drive_status_t {
    uint8_t present;
    uint32_t state;
    uint8_t write_protect;
    int32_t media_type;
};

int VMP_file_stat(const char16_t* path);
int VMP_get_drive_status(const char16_t* path, vmp_drive_status_t* out);
int64_t VMP_get_drive_size(const char16_t* path);
int VMP_get_drive_freespace(const char16_t* path);
int VMP_get_flash_version(int what, int partition);
int VMP_nop();
int VMP_set_usbvideo_direct(mw_arg_t a);
