// The recording date stamp: the date and time, the seconds and the GPS position burnt into the
// encoded pictures. Each text goes into a graphics string on its object, is drawn by the graphics
// module into a blending area, and the drawn areas are handed to the recorder as the layers of
// its graphics-blending command.
#pragma once

#include <cstdint>
#include <string>

// One stamped text.
struct stamp_area_t {
    int32_t x, y;           // top-left of the text in frame pixels
    int32_t text_w, text_h; // measured width + 6, font height
    int32_t font;           // font height from the video-mode profile
    int32_t draw_w, draw_h; // after scaling
    int32_t frame_w, frame_h;
    int32_t margin_x, margin_y;
    float scale;
    int32_t scaled;
    int32_t object;
};

// Graphics strings and objects of the stamp.
inline constexpr uint32_t STAMP_STR_GPS = 0x10, STAMP_STR_DATE = 0x12, STAMP_STR_SEC = 0x13, STAMP_STR_TEST = 0x14;
inline constexpr uint32_t STAMP_OBJ_GPS = 12, STAMP_OBJ_DATE = 14, STAMP_OBJ_SEC = 15, STAMP_OBJ_TEST = 16,
                          STAMP_OBJ_LOGO = 17;
// Layout kinds.
inline constexpr int32_t STAMP_KIND_MOVIE = 1, STAMP_KIND_PHOTO = 2, STAMP_KIND_MOVIE2 = 3, STAMP_KIND_THUMB = 8,
                         STAMP_KIND_MOVIE_ALT = 9;
// Blend modes (targets).
inline constexpr uint8_t STAMP_BLEND_MAIN = 1, STAMP_BLEND_SCREENNAIL = 4, STAMP_BLEND_THUMB = 5;

// The clock as the stamp reads it.
struct stamp_clock_t {
    int32_t year, month, day; // month 1-12
    int32_t hour, minute, second;
};

// The two texts of a stamp mode (0 none, 1 date, 2 time, 3 brand, date and time): the main text
// (string 0x12) and the seconds (string 0x13).
void stamp_texts(uint32_t mode, uint32_t language, const stamp_clock_t& clock, std::string* main, std::string* seconds);

// Lays an area out for a kind, with the width the string measures in its font (measured_w < 0:
// measured through the graphics module). preview: the movie preview size.
void stamp_layout(int32_t kind, stamp_area_t* area, uint32_t string_id, int32_t preview, int32_t measured_w = -1);

// Where the stamp takes the GPS position and speed text from (null: none is stamped).
void stamp_set_gps_text_source(const char* (*fn)());

// Call 1 main stream, 3 second stream, 2 photo; the layer count of the last header (-1 on a
// failure). The texts come from one reading of the clock: the counter now, or the one given (the
// stamp clock's reading for the second it turned to).
int32_t stamp_setup(int32_t call);
int32_t stamp_setup_at(int32_t call, const stamp_clock_t& clock);
// The debug texts: the blend test and the logo share the main stream (the logo first) and keep
// it, the date line left out, until the stamp is removed.
int32_t stamp_blend_test(int32_t kind);
int32_t stamp_logo_setup();

// The targets registered since the last clear: bit (mode - 1) for blend modes 1-5.
uint32_t stamp_registered_targets();
// Forgets the texts drawn last and the registered targets, so that the next set-up draws every
// text again (the removal of the stamp ends with it).
void stamp_forget();
// Sends an empty header for each registered target (blend modes 1-5: main stream, screen-nail,
// thumbnail), printing "config_info.mode = %d", then forgets; the last header's answer (0 when
// none was sent).
int32_t stamp_remove_layers();

// For tests and diagnostics: the last laid-out areas (0 GPS, 1 date, 2 seconds, 3 blend test).
const stamp_area_t& stamp_area(int index);
// For tests and diagnostics: the last header sent for a blend mode (1-5) and the objects of its
// layers.
struct stamp_sent_t {
    uint8_t mode, count;
    int32_t objects[3];
};
const stamp_sent_t& stamp_last_sent(uint8_t mode);
