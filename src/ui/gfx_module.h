// The graphics module (command byte 0xb5): the OSD drawn from GUI objects with the resources of
// gfx_res.h. It has no task and no lock: it runs in the caller's task.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"
#include "src/ui/gfx_draw.h"

// The seven operations of a graphics implementation. The registry reaches every module by the
// common head (init, func), so those two come first; the rest follow.
struct mw_graphics_ops_t {
    mw_ops_t head;
    int (*start)();
    int (*stop)();
    int (*set_param)(mw_arg_t id, mw_arg_t value);
    int (*get_param)(mw_arg_t id, mw_arg_t value);
    int (*op6)();
};

// The module's own implementation.
extern const mw_graphics_ops_t gfx_ops;

enum : mw_cmd_t {
    GFX_LOAD = 0xb5000007u,
    GFX_SET_LANGUAGE = 0xb5000009u,
    GFX_SET_STRING_TEXT = 0xb5000011u,
    GFX_SET_KEY = 0xb500001bu,
    GFX_STRING_WIDTH = 0xb500001eu,
    GFX_ROTATE = 0xb5000023u,
    GFX_SAVE_BITMAP = 0xb5000024u,
    GFX_STRING_PTR = 0xb5000028u,
};

enum : uint32_t {
    GFX_P_DEFERRED = 0xb5008001u,
    GFX_P_DOUBLE = 0xb5008005u,
    GFX_P_RES_DIR = 0xb5008006u,
    GFX_P_SCALER = 0xb5008007u,
    GFX_P_MAX_W = 0xb5008009u,
    GFX_P_MAX_H = 0xb500800au,
    GFX_P_TWO_COLOUR = 0xb500800bu,
    GFX_P_ROT_CH1 = 0xb500800cu,
};

int gfx_init();
int gfx_func(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int gfx_set_param(mw_arg_t id, mw_arg_t value);
int gfx_get_param(mw_arg_t id, mw_arg_t value);

// The drawing buffer of a channel's OSD with its palette (256 x R, G, B) and alpha table, as the
// display module hands them over.
struct gfx_osd_t {
    gfx_surface_t s;
    const uint8_t* rgb;
    const uint8_t* alpha;
};
void gfx_attach_osd(int channel, const gfx_osd_t& osd);

// Writes an 8-bit Windows bitmap of the OSD: pixels of the key colour or of alpha 0 become 0.
// 0, or -1 when the file cannot be written.
int gfx_write_osd_bitmap(const void* path, const gfx_osd_t& osd, int key);

// The channel's rotation as stored by 0xb5000023.
int gfx_rotation(int channel);
