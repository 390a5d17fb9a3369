// The application's fixed tables behind the middleware calls: the encode configurations the video
// input change takes its size and rate from, the thumbnail record by container and aspect ratio,
// and the muxer registered for each media type.
#include <algorithm>
#include <array>
#include <cstring>

#include "src/app/app_mw.h"
#include "src/app/app_mw_pipes.h"
#include "src/comsvc/printk.h"

using app_mw::current;
using app_mw::movie;
using app_mw::rec;

namespace {

constexpr uint8_t P = 1; // progressive
constexpr uint8_t I = 2; // interlaced

// Callers pick an entry by its position, so the order is part of the interface: index 0 is
// 1920x1080 progressive with rate 3, index 9 is 1280x720 progressive with rate 3. Inserting or
// moving a row changes what existing indexes mean.
constexpr std::array<app_encode_config_t, APP_ENCODE_CONFIGS> ENCODE_CONFIGS = {{
    {1920, 1080, P, 0, 3},   {1920, 1080, I, 0, 0},   {1920, 1080, P, 0, 1},   {1440, 1080, P, 0, 3},
    {1440, 1080, I, 0, 0},   {1440, 1080, P, 0, 1},   {960, 540, P, 0, 3},     {960, 540, I, 0, 0},
    {960, 540, P, 0, 1},     {1280, 720, P, 0, 3},    {1280, 720, P, 0, 1},    {720, 480, P, 0, 3},
    {720, 480, P, 0, 1},     {720, 480, I, 0, 0},     {848, 480, P, 0, 3},     {848, 480, P, 0, 1},
    {640, 480, P, 0, 3},     {640, 480, P, 0, 1},     {640, 360, P, 0, 3},     {640, 360, P, 0, 1},
    {432, 240, P, 0, 3},     {432, 240, P, 0, 1},     {320, 240, P, 0, 3},     {320, 240, P, 0, 1},
    {352, 240, P, 0, 3},     {352, 240, P, 0, 1},     {1920, 1080, P, 0, 50},  {1920, 1080, I, 0, 25},
    {1920, 1080, P, 0, 25},  {1440, 1080, P, 0, 50},  {1440, 1080, I, 0, 25},  {1440, 1080, P, 0, 25},
    {960, 540, P, 0, 50},    {960, 540, I, 0, 25},    {960, 540, P, 0, 25},    {1280, 720, P, 0, 50},
    {1280, 720, P, 0, 25},   {720, 576, P, 0, 50},    {720, 576, P, 0, 25},    {720, 576, I, 0, 25},
    {848, 480, P, 0, 50},    {848, 480, P, 0, 25},    {640, 480, P, 0, 50},    {640, 480, P, 0, 25},
    {640, 360, P, 0, 50},    {640, 360, P, 0, 25},    {432, 240, P, 0, 50},    {432, 240, P, 0, 25},
    {320, 240, P, 0, 50},    {320, 240, P, 0, 25},    {352, 288, P, 0, 50},    {352, 288, P, 0, 25},
    {0, 0, 0, 0, 0},         {320, 240, P, 0, 120},   {320, 240, P, 0, 180},   {320, 240, P, 0, 240},
    {320, 240, P, 0, 300},   {432, 240, P, 0, 120},   {432, 240, P, 0, 180},   {432, 240, P, 0, 240},
    {432, 240, P, 0, 300},   {1440, 810, P, 0, 1},    {1440, 810, P, 0, 25},   {1280, 960, P, 0, 1},
    {1280, 960, P, 0, 25},
}};
static_assert(ENCODE_CONFIGS.size() == 65);
// A std::array fills missing rows with zeros without complaint, so the size check alone would not
// notice a lost row. These two anchors do: dropping a row before the empty entry moves it off
// index 52, and dropping any row leaves index 64 with rate 0 instead of 25.
static_assert(ENCODE_CONFIGS[52].width == 0 && ENCODE_CONFIGS[64].rate == 25);

constexpr mw_cmd_t FMT_SET = 0xb3000004u;
constexpr mw_cmd_t FMT_MIN_SPACE = 0xb3000118u;
constexpr uint32_t MUX_THUMB_PARAM = 0xb300801eu;
constexpr uint32_t TS_PARAM_800D = 0xb300800du;
constexpr uint32_t TS_PRIVATE_LEN = 0xb3008020u;
constexpr uint32_t TS_PRIVATE_DATA = 0xb300801fu;
constexpr const char* NO_SUCH_MUX = "Recorder no support this mux_format";

// Which muxer records each media type. Types 10 (AAC sound) and 0x2001 (the PC camera's own
// stream) take the handles the media API records them with: the dummy muxer and the USB muxer.
struct mux_row_t {
    uint32_t media_type;
    // A pointer to member, not an id: the table can be constant while the muxer ids are read from
    // mw_impl_ids() at each lookup.
    int32_t mw_impl_ids_t::*mux;
};
// Each media type appears once, so the row order does not matter to the search. Several types may
// share one muxer, as 8, 10, 12 and 0x12 do.
constexpr mux_row_t MUX_BY_TYPE[] = {
    {1, &mw_impl_ids_t::msmp4_mux_id},   {2, &mw_impl_ids_t::mov_mux_id},    {3, &mw_impl_ids_t::mp4_mux_id},
    {5, &mw_impl_ids_t::exif_mux_id},    {6, &mw_impl_ids_t::dng_mux_id},    {8, &mw_impl_ids_t::dummy_mux_id},
    {12, &mw_impl_ids_t::dummy_mux_id},  {0x12, &mw_impl_ids_t::dummy_mux_id}, {0xf, &mw_impl_ids_t::custom_mux_id},
    {0x16, &mw_impl_ids_t::wav_mux_id},  {0x19, &mw_impl_ids_t::avi_mux_id}, {0x1000, &mw_impl_ids_t::ts_mux_id},
    {0x1002, &mw_impl_ids_t::avchd_mux_id}, {10, &mw_impl_ids_t::dummy_mux_id}, {0x2001, &mw_impl_ids_t::usb_mux_id},
};

int32_t fmt_set(int32_t mux, uint32_t param, mw_arg_t value)
{
    // The value word is as wide as an address, because it carries either a plain number or a
    // pointer, as the private data call does.
    const std::array<mw_arg_t, 3> r{0, param, value};
    return mw_format_cmd(FMT_SET, mw_arg_t(intptr_t(mux)), reinterpret_cast<mw_arg_t>(r.data()));
}

void set_mux_thumb(uint32_t value)
{
    // Both muxers get the value whichever container is being recorded, so the setting does not
    // depend on the current format. Their answers are dropped.
    fmt_set(mw_impl_ids().mp4_mux_id, MUX_THUMB_PARAM, value);
    fmt_set(mw_impl_ids().avi_mux_id, MUX_THUMB_PARAM, value);
}

// The thumbnail record {width, height, third, fourth} by container and aspect ratio code
// (1 4:3, 2 16:9, 3 3:2).
struct thumb_rec_t {
    int32_t width, height, third, fourth;
};
thumb_rec_t thumb_record(bool avchd, int32_t aspect)
{
    // For AVCHD only code 2 gets the wide size; other codes, including a negative answer from the
    // aspect query, get 320x240.
    if (avchd)
        return aspect == 2 ? thumb_rec_t{416, 240, 240, 55} : thumb_rec_t{320, 240, 240, 55};
    // The third number is the picture height that fits a width of 160: 160 * 9 / 16 = 90 here, 160
    // * 2 / 3 cut down to 106 for 3:2, and 160 * 3 / 4 = 120 for the fallback, which also takes
    // unknown codes.
    if (aspect == 2)
        return {160, 120, 90, 95};
    if (aspect == 3)
        return {160, 120, 106, 95};
    return {160, 120, 120, 95};
}

} // namespace

app_thumb_size_t app_thumb_size = {160, 120};

int32_t app_get_encode_config(uint32_t index, app_encode_config_t* out)
{
    // The index is unsigned, so a negative number converted by a caller arrives as a huge one and
    // is refused too. The last accepted index is 64; index 52 is accepted and yields zeros.
    if (index >= ENCODE_CONFIGS.size()) {
        printk("No such encode config %d", int(index));
        return -1;
    }
    if (!out)
        return -1;
    const app_encode_config_t& e = ENCODE_CONFIGS[index];
    // The copy goes field by field and leaves out the fourth column, so that field of the caller's
    // record keeps what it held. On either failure above, the record is untouched.
    out->width = e.width;
    out->height = e.height;
    out->scan = e.scan;
    out->rate = e.rate;
    return 0;
}

int32_t app_rec_vin_change(uint8_t mode, uint8_t sub, uint32_t index)
{
    // An index without an entry would send whatever lies past the table: refused.
    app_encode_config_t e{};
    if (app_get_encode_config(index, &e) < 0)
        return -1;
    // {u8 mode, u8 sub, u8 0, u8 0, u16 width, u16 height, u8 scan, u8 -, u16 rate}
    std::array<uint8_t, 12> r{};
    r[0] = mode;
    r[1] = sub;
    // The 16-bit values are stored low byte first: 1920 is 0x0780, so r[4] is 0x80 and r[5] is
    // 0x07. Bytes 2, 3 and 9 keep the zeros they were initialised with.
    r[4] = uint8_t(e.width);
    r[5] = uint8_t(e.width >> 8);
    r[6] = uint8_t(e.height);
    r[7] = uint8_t(e.height >> 8);
    r[8] = e.scan;
    r[10] = uint8_t(e.rate);
    r[11] = uint8_t(e.rate >> 8);
    return rec(0xba002077u, current(), reinterpret_cast<mw_arg_t>(r.data()));
}

int32_t app_rec_set_thumbnail_mode(uint32_t mode)
{
    // Switching off needs no thumbnail record, so the format and aspect queries are skipped.
    if (mode == 0) {
        set_mux_thumb(0);
        rec(0xba002040u, movie(), 0);
        return 0;
    }
    const int32_t format = rec(0xba002068u, movie(), 1);
    const int32_t aspect = rec(0xba00206au, movie(), 0);
    // The format >= 0 test keeps a failed query from counting as AVCHD when the AVCHD muxer id is
    // itself negative, for example when both are -1.
    thumb_rec_t t = thumb_record(format == mw_impl_ids().avchd_mux_id && format >= 0, aspect);
    rec(0xba002069u, movie(), reinterpret_cast<mw_arg_t>(&t));
    // The record and the muxer parameter are both sent before the mode command. Only mode 2 gives
    // the muxers 0x2000; the other modes give them 0, as switching off does.
    set_mux_thumb(mode == 2 ? 0x2000 : 0);
    rec(0xba002040u, movie(), mode);
    return 0;
}

int32_t app_rec_set_thumb_size(uint32_t width, uint32_t height, uint32_t still)
{
    // Stored before the command is sent, so it holds the requested size even when the recorder
    // refuses it.
    app_thumb_size = {uint16_t(width), uint16_t(height)};
    app_rec_pair_t r{width, height};
    // Exactly 1 selects the still command; other values select 0xba002027.
    return rec(still == 1 ? 0xba002028u : 0xba002027u, current(), reinterpret_cast<mw_arg_t>(&r));
}

int32_t app_mux_of_media_type(uint32_t media_type)
{
    const auto* row = std::find_if(std::begin(MUX_BY_TYPE), std::end(MUX_BY_TYPE),
                                   [&](const mux_row_t& r) { return r.media_type == media_type; });
    if (row == std::end(MUX_BY_TYPE)) {
        printk("%s", NO_SUCH_MUX);
        return -1;
    }
    return mw_impl_ids().*(row->mux);
}

int32_t app_get_mux_min_space(uint32_t media_type, void* request)
{
    const int32_t mux = app_mux_of_media_type(media_type);
    return mw_format_cmd(FMT_MIN_SPACE, mw_arg_t(uint32_t(mux)), reinterpret_cast<mw_arg_t>(request));
}

int32_t app_ts_set_param_800d(uint32_t value) { return fmt_set(mw_impl_ids().ts_mux_id, TS_PARAM_800D, value); }

int32_t app_ts_set_private_data(const uint8_t* data, uint32_t length)
{
    // A length equal to APP_TS_PRIVATE_MAX is still accepted. A longer one is refused before
    // either setting is sent, so the muxer's length and data stay as they were.
    if (length > APP_TS_PRIVATE_MAX) {
        printk("out of private data length");
        return -1;
    }
    // The length goes first because the data setting carries only an address and says nothing of
    // the size. Neither answer is checked, so 0 means only that the length was within the limit.
    fmt_set(mw_impl_ids().ts_mux_id, TS_PRIVATE_LEN, length);
    fmt_set(mw_impl_ids().ts_mux_id, TS_PRIVATE_DATA, reinterpret_cast<mw_arg_t>(data));
    return 0;
}
