// The recording date stamp: texts, placement, drawing into the blending areas and the layers
// handed to the recorder.
#include "src/app/app_stamp.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_stamp_clock.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/rec/rec_still_blend.h"
#include "src/peripheral/rtc/rtc.h"
#include "src/ui/gfx_blend.h"
#include "src/ui/gfx_module.h"

namespace {

constexpr mw_cmd_t REC_GRAPHICS_BLEND = 0xba002059u;
constexpr size_t GPS_TEXT_BYTES = 45;
constexpr size_t TEXT_ROOM = 64;
constexpr uint32_t STAMP_COLOUR_FG = 20, STAMP_COLOUR_BG = 31;
constexpr const char* BLEND_TEST_TEXT = "WWWWWGGGGGWWWWWGGGGGWWWWWGGGGG";

// Blending areas: 0 GPS (or the blend test), 1 date (or the logo), 2 seconds, 4 and 5 the
// thumbnail's date and seconds. Each holds two buffers of its largest text at the photo font.
enum : int { AREA_GPS = 0, AREA_DATE = 1, AREA_SEC = 2, AREA_THM_DATE = 4, AREA_THM_SEC = 5 };
constexpr std::array<gb_config_t, 6> AREA_CONFIG{{
    {255, 0, 0, 2, 200000},
    {255, 0, 0, 2, 360000},
    {255, 0, 0, 2, 40000},
    {255, 0, 0, 2, 0},
    {255, 0, 0, 2, 40000},
    {255, 0, 0, 2, 12000},
}};

enum : int { A_GPS = 0, A_DATE = 1, A_SEC = 2, A_TEST = 3 };

// What the debug texts (the logo and the blend test) put on the main stream.
struct overlay_t {
    bool on;
    rec_blend_layer_t layer;
};

struct stamp_state_t {
    stamp_area_t areas[4];
    char gps_last[GPS_TEXT_BYTES + 1];
    char date_last[TEXT_ROOM + 1];
    uint32_t registered; // bit (mode - 1)
    bool areas_configured;
    const char* (*gps_text)();
    overlay_t logo, test;
    stamp_sent_t sent[5]; // the last header of each blend mode
};
stamp_state_t g;

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

void put_text(uint32_t id, const char* text)
{
    std::array<char16_t, TEXT_ROOM + 1> wide{};
    app_str_to_wstr(text, wide.data(), TEXT_ROOM);
    VMP_gfx_set_string_text(0, id, arg(wide.data()));
}

std::string format(const char* fmt, auto... v)
{
    std::array<char, TEXT_ROOM + 1> b{};
    std::snprintf(b.data(), b.size(), fmt, v...);
    return b.data();
}

// The counter's reading, as the stamp clock reads it each second; the cached clock when the counter
// cannot be read.
stamp_clock_t read_clock()
{
    stamp_clock_t c{};
    if (stamp_clock_read(&c) == 0)
        return c;
    rtc_tm_t t{};
    rtc_get_time(&t);
    return {t.year, t.mon + 1, t.mday, t.hour, t.min, t.sec};
}

int32_t configure_areas()
{
    // The graphics module may have been started again since (its areas then hold nothing).
    const gb_area_t* date = gblend_area(AREA_DATE);
    if (g.areas_configured && date && date->capacity == AREA_CONFIG[AREA_DATE].size)
        return 0;
    if (VMP_gfx_free_blend_buf(AREA_CONFIG.size(), arg(AREA_CONFIG.data())) < 0) {
        printk("stamp: blending areas not configured");
        return -1;
    }
    g.areas_configured = true;
    return 0;
}

// Object, colours, string and the box in each of the three layouts.
void prepare_object(stamp_area_t& a, uint32_t object, uint32_t string_id)
{
    a.object = int32_t(object);
    VMP_gfx_set_obj_color(object, STAMP_COLOUR_FG, STAMP_COLOUR_BG);
    VMP_gfx_set_obj_string(object, string_id);
    const uint16_t w = uint16_t(a.text_w + (object == STAMP_OBJ_GPS ? 20 : 0));
    const std::array<uint16_t, 3> ws{w, w, w};
    const std::array<uint16_t, 3> hs{uint16_t(a.text_h), uint16_t(a.text_h), uint16_t(a.text_h)};
    VMP_gfx_cmd_0f(object, arg(ws.data()), arg(hs.data()));
}

// One area drawn at its drawn size; the layer that places it at (x, y).
struct drawn_t {
    int32_t ok;
    rec_blend_layer_t layer;
};
drawn_t draw(int blend_area, const stamp_area_t& a, int32_t x, int32_t y)
{
    gb_planes_t planes{};
    gb_size_t size{};
    // Scaled areas are resampled to exactly their drawn size.
    const int r = VMP_gfx_blend_draw(mw_arg_t(blend_area), mw_arg_t(a.object), mw_arg_t(a.font), mw_arg_t(a.draw_w),
                                     mw_arg_t(a.draw_h), mw_arg_t(a.scaled), arg(&planes), arg(&size));
    drawn_t d{};
    if (r < 0 || !planes.luma) {
        d.ok = -1;
        return d;
    }
    d.ok = 0;
    d.layer.id = uint8_t(blend_area);
    d.layer.x = uint16_t(x < 0 ? 0 : x);
    d.layer.y = uint16_t(y < 0 ? 0 : y);
    d.layer.pitch = uint16_t(size.pitch);
    d.layer.width = uint16_t(a.draw_w);
    d.layer.height = uint16_t(a.draw_h);
    d.layer.y_addr = dram_phys(planes.luma);
    d.layer.uv_addr = dram_phys(planes.chroma);
    d.layer.alpha_addr = dram_phys(planes.alpha);
    return d;
}

stamp_sent_t& sent_of(uint8_t mode) { return g.sent[mode >= 1 && mode <= 5 ? mode - 1 : 0]; }

// One header: the layers and the objects shown in them.
int32_t send(uint8_t mode, uint8_t count, const rec_blend_layer_t* const* layers, const int32_t* objects)
{
    rec_blend_header_t h{mode, count, {}};
    stamp_sent_t& sent = sent_of(mode);
    sent = stamp_sent_t{mode, count, {}};
    for (uint8_t i = 0; i < count && i < REC_BLEND_AREAS; ++i) {
        h.layers[i] = layers[i];
        sent.objects[i] = objects[i];
    }
    const int r = mw_recorder_cmd(REC_GRAPHICS_BLEND, mw_arg_t(intptr_t(vmp_cur_recorder())), arg(&h));
    if (count > 0)
        g.registered |= 1u << (mode - 1);
    return r;
}

// The logo (layer 0) and the blend test after it, in one main-stream header.
void send_overlay()
{
    const rec_blend_layer_t* layers[REC_BLEND_AREAS]{};
    int32_t objects[REC_BLEND_AREAS]{};
    uint8_t n = 0;
    if (g.logo.on)
        layers[n] = &g.logo.layer, objects[n++] = int32_t(STAMP_OBJ_LOGO);
    if (g.test.on)
        layers[n] = &g.test.layer, objects[n++] = int32_t(STAMP_OBJ_TEST);
    send(STAMP_BLEND_MAIN, n, layers, objects);
}

// The laid-out date and seconds: the seconds at the bottom right, the date just before them.
void layout_date_line(int32_t kind)
{
    stamp_layout(kind, &g.areas[A_DATE], STAMP_STR_DATE, 0);
    stamp_layout(kind, &g.areas[A_SEC], STAMP_STR_SEC, 0);
    g.areas[A_DATE].x -= g.areas[A_SEC].draw_w;
}

// The date and seconds drawn into their areas: the layers appended to out; -1 on a failed draw.
int32_t draw_date_line(int sec_area, int date_area, const std::string& date, rec_blend_layer_t* out, int32_t* objects,
                       uint8_t* count)
{
    stamp_area_t& s = g.areas[A_SEC];
    stamp_area_t& d = g.areas[A_DATE];
    // A date-only stamp has no seconds to draw: an empty text has no box.
    drawn_t ds{};
    const bool with_seconds = s.draw_w > 0;
    if (with_seconds) {
        prepare_object(s, STAMP_OBJ_SEC, STAMP_STR_SEC);
        ds = draw(sec_area, s, s.x, s.y);
    }
    if (date != g.date_last || date_area != AREA_DATE) {
        prepare_object(d, STAMP_OBJ_DATE, STAMP_STR_DATE);
        const drawn_t dd = draw(date_area, d, d.x, d.y);
        if (dd.ok < 0)
            return -1;
        if (date_area == AREA_DATE)
            std::snprintf(g.date_last, sizeof g.date_last, "%s", date.c_str());
        objects[*count] = int32_t(STAMP_OBJ_DATE);
        out[(*count)++] = dd.layer;
    } else {
        // The date drawn last is still in its area's current buffer.
        const gb_area_t* ga = gblend_area(date_area);
        if (!ga || !ga->valid)
            return -1;
        const int k = ga->current;
        objects[*count] = int32_t(STAMP_OBJ_DATE);
        out[(*count)++] = rec_blend_layer_t{uint8_t(date_area), uint16_t(d.x), uint16_t(d.y), uint16_t(ga->width),
                                            uint16_t(d.draw_w), uint16_t(d.draw_h), dram_phys(ga->luma[k]),
                                            dram_phys(ga->chroma[k]), dram_phys(ga->alpha[k])};
    }
    if (!with_seconds)
        return 0;
    if (ds.ok < 0)
        return -1;
    objects[*count] = int32_t(STAMP_OBJ_SEC);
    out[(*count)++] = ds.layer;
    return 0;
}

} // namespace

void stamp_set_gps_text_source(const char* (*fn)()) { g.gps_text = fn; }

void stamp_texts(uint32_t mode, uint32_t language, const stamp_clock_t& c, std::string* main, std::string* seconds)
{
    // The year is stamped as the clock has it: a picture dated wrongly is worse than none.
    const bool dmy = language == 2;
    const int y = c.year, mo = c.month, d = c.day, h = c.hour, mi = c.minute, s = c.second;
    switch (mode) {
    case 1:
        *main = app_osd_date_text(y, mo, d, language);
        *seconds = "";
        return;
    case 2:
        *main = format("%02d:%02d:", h, mi);
        *seconds = format("%02d", s);
        return;
    case 3:
        *main = dmy ? format("MIRVOS V7 %02d/%02d/%04d %02d:%02d:", d, mo, y, h, mi)
                    : format("MIRVOS V7 %04d/%02d/%02d %02d:%02d:", y, mo, d, h, mi);
        *seconds = format("%02d", s);
        return;
    default:
        *main = "";
        *seconds = "";
        return;
    }
}

void stamp_layout(int32_t kind, stamp_area_t* area, uint32_t string_id, int32_t preview, int32_t measured_w)
{
    stamp_area_t& a = *area;
    const app_pref_t& p = *app_pref_live();
    uint32_t w = 0, h = 0;
    switch (kind) {
    case STAMP_KIND_MOVIE:
    case STAMP_KIND_MOVIE_ALT:
    case STAMP_KIND_MOVIE2:
        if (preview == 1) {
            w = 432, h = 240;
        } else if (profile_mode_size(p.video_resolution, &w, &h, nullptr) == 0) {
            if (kind == STAMP_KIND_MOVIE2 && w == 1440 &&
                (sys_status.vout == 2 || (sys_status.vout == 1 && sys_status.tv_kind == 1)))
                w = 1920;
        }
        break;
    case STAMP_KIND_PHOTO: {
        const profile_photo_size_t* sizes = profile_call_photo_sizes();
        if (sizes && sys_status.photo_size_index < PROFILE_PHOTO_SIZES)
            w = sizes[sys_status.photo_size_index].width, h = sizes[sys_status.photo_size_index].height;
        break;
    }
    case STAMP_KIND_THUMB:
        w = sys_status.preview_w, h = sys_status.preview_h;
        break;
    default:
        break;
    }
    if (w != 0 && h != 0)
        a.frame_w = int32_t(w), a.frame_h = int32_t(h);
    const uint32_t font_mode = kind == STAMP_KIND_PHOTO ? 18 : kind == STAMP_KIND_THUMB ? 19 : p.video_resolution;
    a.font = profile_call_stamp_font(font_mode);
    a.margin_y = a.frame_h / 15;
    a.margin_x = a.frame_w >= 848 ? a.frame_w / 15 : a.margin_y;
    const int32_t mw = measured_w >= 0 ? measured_w : VMP_gfx_cmd_1e(string_id, mw_arg_t(a.font));
    const int32_t text = mw < 0 ? 0 : mw;
    a.text_w = text + 6;
    a.text_h = a.font;
    if (a.frame_w == 640 || a.frame_w == 1440) {
        a.draw_w = int32_t(float(text) * 0.75f);
        a.draw_h = a.font;
        a.scaled = 1;
        a.scale = 1.0f;
    } else if (kind == STAMP_KIND_PHOTO && a.font > 0) {
        float scale = float(a.frame_h / 27) / float(a.font);
        if (scale > 1.2f)
            scale = 1.2f;
        a.scale = scale;
        a.draw_w = int32_t(float(text) * scale);
        a.draw_h = int32_t(float(a.font) * scale);
        a.scaled = 1;
    } else {
        a.draw_w = text;
        a.draw_h = a.font;
        a.scale = 1.0f;
        a.scaled = 0;
    }
    a.x = a.frame_w - a.margin_x - a.draw_w;
    a.y = a.frame_h - a.margin_y - a.draw_h;
}

int32_t stamp_setup(int32_t call) { return stamp_setup_at(call, read_clock()); }

int32_t stamp_setup_at(int32_t call, const stamp_clock_t& clock)
{
    if (call != 1 && call != 2 && call != 3)
        return -1;
    // While the debug texts are shown the main stream is theirs until the stamp is removed: the
    // date and GPS lines would be drawn into the very buffers (areas 0 and 1) they are shown from.
    if (call == 1 && (g.logo.on || g.test.on))
        return int32_t(g.logo.on) + int32_t(g.test.on);
    if (configure_areas() < 0)
        return -1;
    const app_pref_t& p = *app_pref_live();
    const int32_t kind = call == 1 ? STAMP_KIND_MOVIE : call == 3 ? STAMP_KIND_MOVIE2 : STAMP_KIND_PHOTO;
    const uint8_t mode = call == 2 ? STAMP_BLEND_SCREENNAIL : call == 3 ? STAMP_BLEND_SCREENNAIL : STAMP_BLEND_MAIN;
    rec_blend_layer_t layers[REC_BLEND_AREAS]{};
    int32_t objects[REC_BLEND_AREAS]{};
    uint8_t count = 0;

    // 1. The GPS line, one text line above the date line (never on photos).
    if (call != 2 && p.gps_on) {
        char text[GPS_TEXT_BYTES + 1] = {};
        const char* src = g.gps_text ? g.gps_text() : nullptr;
        if (src)
            std::strncpy(text, src, GPS_TEXT_BYTES);
        put_text(STAMP_STR_GPS, text);
        stamp_area_t& a = g.areas[A_GPS];
        if (sys_status.gps_relayout == 1) {
            sys_status.gps_relayout = 0;
            stamp_layout(kind, &a, STAMP_STR_GPS, 0);
        }
        drawn_t d{};
        if (std::strcmp(text, g.gps_last) != 0 || a.object != int32_t(STAMP_OBJ_GPS)) {
            std::memcpy(g.gps_last, text, sizeof text);
            prepare_object(a, STAMP_OBJ_GPS, STAMP_STR_GPS);
        }
        d = draw(AREA_GPS, a, a.x, a.y - a.draw_h);
        if (d.ok == 0) {
            objects[count] = int32_t(STAMP_OBJ_GPS);
            layers[count++] = d.layer;
        }
    }

    // 2.-4. The date and the seconds.
    std::string date, seconds;
    stamp_texts(p.stamp_mode, p.language, clock, &date, &seconds);
    put_text(STAMP_STR_DATE, date.c_str());
    put_text(STAMP_STR_SEC, seconds.c_str());
    if (sys_status.date_relayout == 1) {
        if (call != 2)
            sys_status.date_relayout = 0;
        layout_date_line(kind);
    }
    if (p.stamp_mode >= 1 && p.stamp_mode <= 3)
        draw_date_line(AREA_SEC, AREA_DATE, date, layers, objects, &count);

    // 5. The headers.
    const rec_blend_layer_t* ptrs[REC_BLEND_AREAS] = {&layers[0], &layers[1], &layers[2]};
    send(mode, count, ptrs, objects);
    if (call != 2)
        return count;
    uint8_t thm = 0;
    rec_blend_layer_t thumb[REC_BLEND_AREAS]{};
    int32_t thumb_objects[REC_BLEND_AREAS]{};
    if (sys_status.date_relayout == 1) {
        sys_status.date_relayout = 0;
        layout_date_line(STAMP_KIND_THUMB);
        if (p.stamp_mode >= 1 && p.stamp_mode <= 3)
            draw_date_line(AREA_THM_SEC, AREA_THM_DATE, date, thumb, thumb_objects, &thm);
        const rec_blend_layer_t* tp[REC_BLEND_AREAS] = {&thumb[0], &thumb[1], &thumb[2]};
        send(STAMP_BLEND_THUMB, thm, tp, thumb_objects);
    }
    return thm;
}

int32_t stamp_blend_test(int32_t kind)
{
    if (sys_status.stamp_debug != 1)
        return -1;
    if (configure_areas() < 0)
        return -1;
    put_text(STAMP_STR_TEST, BLEND_TEST_TEXT);
    stamp_area_t& a = g.areas[A_TEST];
    a.font = profile_call_stamp_font(app_pref_live()->video_resolution);
    printk("STR_OSD_BLEND_MSG = %d", VMP_gfx_cmd_1e(STAMP_STR_TEST, mw_arg_t(a.font)));
    stamp_layout(kind, &a, STAMP_STR_TEST, 0);
    prepare_object(a, STAMP_OBJ_TEST, STAMP_STR_TEST);
    const drawn_t d = draw(AREA_GPS, a, a.x, a.y - a.draw_h);
    if (d.ok < 0)
        return -1;
    g.test = {true, d.layer};
    send_overlay();
    return 0;
}

int32_t stamp_logo_setup()
{
    if (sys_status.stamp_logo != 1)
        return -1;
    if (configure_areas() < 0)
        return -1;
    stamp_area_t logo{};
    logo.object = int32_t(STAMP_OBJ_LOGO);
    logo.draw_w = 128;
    logo.draw_h = 64;
    logo.scaled = 1;
    const drawn_t d = draw(AREA_DATE, logo, 55, 20);
    if (d.ok < 0)
        return -1;
    g.logo = {true, d.layer};
    send_overlay();
    return 0;
}

uint32_t stamp_registered_targets() { return g.registered; }

void stamp_forget()
{
    g.registered = 0;
    g.logo.on = g.test.on = false;
    g.gps_last[0] = 0;
    g.date_last[0] = 0;
    for (stamp_area_t& a : g.areas)
        a.object = 0;
}

int32_t stamp_remove_layers()
{
    int32_t r = 0;
    for (uint8_t mode = 1; mode <= 5; ++mode) {
        if (!(g.registered & (1u << (mode - 1))))
            continue;
        printk("config_info.mode = %d", int(mode));
        r = send(mode, 0, nullptr, nullptr);
    }
    stamp_forget();
    return r;
}

const stamp_sent_t& stamp_last_sent(uint8_t mode) { return sent_of(mode); }

const stamp_area_t& stamp_area(int index) { return g.areas[index < 0 || index > 3 ? 0 : index]; }
