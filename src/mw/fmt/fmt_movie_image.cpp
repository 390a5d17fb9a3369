// The movie record's 1536-byte image in an index temporary file, written and read by value:
// fixed little-endian offsets, so that a rebuild after a power cut (and the index module, which
// reads the kind, the drive letter and the name) reads what the recording wrote, whatever the
// host's record layout.
#include <cstring>

#include "src/mw/fmt/fmt_media.h"

namespace {

// One row of a layout table: where a member sits in the image and which member it is. T fixes the
// width, so each table holds members of one size, and the writer and the reader walk the same
// rows. A member added as a row is therefore both written and read; its offset must not overlap a
// neighbour's.
template <typename T>
struct field_t {
    uint32_t offset;
    T fmt_movie_t::*member;
};

// Two bytes for each UTF-16 unit, so a name takes 128 bytes and the second one starts at 36 + 128
// = 164.
constexpr uint32_t NAME_BYTES = FMT_NAME_CHARS * 2;
constexpr uint32_t IDX_FNAME = FMT_MOVIE_IMAGE_FNAME + NAME_BYTES; // 164
constexpr uint32_t DATE_TEXT = IDX_FNAME + NAME_BYTES;             // 292
// The date text has 24 bytes reserved, 292 to 315.
constexpr uint32_t TIME_TEXT = DATE_TEXT + 24;                      // 316
// Start of the 32-bit block. It is written out as a number, not derived, so the assertion below
// checks that the texts end before it.
constexpr uint32_t WORDS = 328;

// clang-format off
constexpr field_t<uint32_t> U32[] = {
    {4, &fmt_movie_t::type},
    {WORDS + 0, &fmt_movie_t::limit},       {WORDS + 4, &fmt_movie_t::max_vcfno},
    {WORDS + 8, &fmt_movie_t::seg_pos},     {WORDS + 12, &fmt_movie_t::max_sec},
    {WORDS + 16, &fmt_movie_t::end_pos},    {WORDS + 20, &fmt_movie_t::vframes},
    {WORDS + 24, &fmt_movie_t::reserve_kb}, {WORDS + 28, &fmt_movie_t::atype},
    {WORDS + 32, &fmt_movie_t::channels},   {WORDS + 36, &fmt_movie_t::srate},
    {WORDS + 40, &fmt_movie_t::adts_delay}, {WORDS + 44, &fmt_movie_t::abits_rate},
    {WORDS + 48, &fmt_movie_t::est_brate},  {WORDS + 52, &fmt_movie_t::brate},
    {WORDS + 56, &fmt_movie_t::vtype},      {WORDS + 60, &fmt_movie_t::idr_interval},
    {WORDS + 64, &fmt_movie_t::width},      {WORDS + 68, &fmt_movie_t::height},
    {WORDS + 72, &fmt_movie_t::vrate},      {WORDS + 76, &fmt_movie_t::vscale},
    {WORDS + 80, &fmt_movie_t::vtimescale}, {WORDS + 84, &fmt_movie_t::av_shift},
    {WORDS + 88, &fmt_movie_t::sps_len},    {WORDS + 92, &fmt_movie_t::pps_len},
    {WORDS + 96, &fmt_movie_t::acfno},      {WORDS + 100, &fmt_movie_t::ano},
    {WORDS + 104, &fmt_movie_t::vcfno},     {WORDS + 108, &fmt_movie_t::vno},
    {WORDS + 112, &fmt_movie_t::adts_shift},{WORDS + 116, &fmt_movie_t::rdbuf_size},
    {WORDS + 120, &fmt_movie_t::movi_base}, {WORDS + 124, &fmt_movie_t::ix_size},
    {WORDS + 128, &fmt_movie_t::fsize},     {WORDS + 132, &fmt_movie_t::parsed},
    {WORDS + 136, &fmt_movie_t::valid},     {WORDS + 140, &fmt_movie_t::err},
    {WORDS + 144, &fmt_movie_t::date_len},  {WORDS + 148, &fmt_movie_t::time_len},
    {WORDS + 152, &fmt_movie_t::uitem_size},{WORDS + 156, &fmt_movie_t::uitem_pos},
    {WORDS + 160, &fmt_movie_t::first_vsize},{WORDS + 164, &fmt_movie_t::thm_size},
    {WORDS + 168, &fmt_movie_t::thm_len},   {WORDS + 172, &fmt_movie_t::thm_pos},
    {WORDS + 176, &fmt_movie_t::last_idr},  {WORDS + 180, &fmt_movie_t::gop_phase},
    {WORDS + 184, &fmt_movie_t::cabac},     {WORDS + 188, &fmt_movie_t::is_msmp4},
    {WORDS + 192, &fmt_movie_t::vstream_id},{WORDS + 196, &fmt_movie_t::apeek},
};
// The 32-bit block holds 50 words, 200 bytes, so the 16-bit block starts at 328 + 200 = 528. A
// word appended above has to move this and what follows, which changes the layout of images
// already written.
constexpr uint32_t HALVES = WORDS + 200; // 528
constexpr field_t<uint16_t> U16[] = {
    {HALVES + 0, &fmt_movie_t::mode},   {HALVES + 2, &fmt_movie_t::pts_mode},
    {HALVES + 4, &fmt_movie_t::M},      {HALVES + 6, &fmt_movie_t::N},
    {HALVES + 8, &fmt_movie_t::ar_x},   {HALVES + 10, &fmt_movie_t::ar_y},
    {HALVES + 12, &fmt_movie_t::frmsz_a},{HALVES + 14, &fmt_movie_t::thm_w},
    {HALVES + 16, &fmt_movie_t::thm_h}, {HALVES + 18, &fmt_movie_t::pasp_h},
    {HALVES + 20, &fmt_movie_t::pasp_v},{HALVES + 22, &fmt_movie_t::disp_w},
    {HALVES + 24, &fmt_movie_t::disp_h},
};
// Thirteen 16-bit values take 26 bytes: 528 + 26 = 554.
constexpr uint32_t BYTES = HALVES + 26; // 554
constexpr field_t<uint8_t> U8[] = {
    {BYTES + 0, &fmt_movie_t::color_space}, {BYTES + 1, &fmt_movie_t::cut_enable},
    {BYTES + 2, &fmt_movie_t::rdbuf_enable},{BYTES + 3, &fmt_movie_t::pts_half},
    {BYTES + 4, &fmt_movie_t::abits_per_sample}, {BYTES + 5, &fmt_movie_t::usb_skip_alt},
    {BYTES + 6, &fmt_movie_t::prerec},      {BYTES + 7, &fmt_movie_t::misc_n},
};
// The eight single bytes end at 561. Bytes 562 to 567 belong to no member and stay zero, which
// puts the 64-bit block on a multiple of 8.
constexpr uint32_t LONGS = 568;
constexpr field_t<uint64_t> U64[] = {
    {LONGS + 0, &fmt_movie_t::adts},        {LONGS + 8, &fmt_movie_t::adts_off},
    {LONGS + 16, &fmt_movie_t::vdts},       {LONGS + 24, &fmt_movie_t::vpts},
    {LONGS + 32, &fmt_movie_t::vpts_anchor},{LONGS + 40, &fmt_movie_t::pts_off},
    {LONGS + 48, &fmt_movie_t::vdts_off},   {LONGS + 56, &fmt_movie_t::first_pts},
};
// Eight values of 8 bytes: 568 + 64 = 632.
constexpr uint32_t DOUBLES = LONGS + 64; // 632
constexpr field_t<double> F64[] = {
    {DOUBLES + 0, &fmt_movie_t::adelta}, {DOUBLES + 8, &fmt_movie_t::vdelta},
    {DOUBLES + 16, &fmt_movie_t::speed}, {DOUBLES + 24, &fmt_movie_t::vdelta_src},
};
// clang-format on
constexpr uint32_t MISC = DOUBLES + 32; // 664: per track fourcc, mcfno, mdelta, mpts, mpts_ini
// 4 + 4 + 4 + 8 + 8 bytes, packed without padding. Track 1 starts at 664 + 28 = 692. The 64-bit
// values need no alignment because they are moved byte by byte.
constexpr uint32_t MISC_BYTES = 28;
// The track records close the image, so a larger FMT_MISC_MAX stops the build here once they no
// longer fit: (1536 - 664) / 28 leaves room for 31.
static_assert(MISC + FMT_MISC_MAX * MISC_BYTES <= FMT_MOVIE_IMAGE_SIZE);
// The 12 bytes of time text end exactly at 316 + 12 = 328, where the words begin.
static_assert(FMT_MOVIE_IMAGE_DRIVE < FMT_MOVIE_IMAGE_FNAME && TIME_TEXT + 12 <= WORDS);

// Stores the low n bytes of v, lowest first: 0x1234 with n = 2 gives 0x34, 0x12. Shifts make the
// result independent of the host's byte order; higher bytes of v are dropped.
void put(uint8_t* p, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
// The inverse of put for n up to 8. Each byte is widened before the shift, because a shift by up
// to 56 bits would overflow an int.
uint64_t get(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}
// Moves the bit pattern, not the numeric value, so a fraction survives unrounded: 1.0 becomes
// 0x3ff0000000000000. The copy avoids reading a double through an integer pointer, which the
// language forbids.
uint64_t double_bits(double d)
{
    uint64_t v = 0;
    std::memcpy(&v, &d, sizeof v);
    return v;
}
double bits_double(uint64_t v)
{
    double d = 0;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

// Writes the full array, including whatever follows the terminator.
void put_name(uint8_t* p, const char16_t (&name)[FMT_NAME_CHARS])
{
    for (int i = 0; i < FMT_NAME_CHARS; ++i)
        put(p + 2 * i, name[i], 2);
}
void get_name(const uint8_t* p, char16_t (&name)[FMT_NAME_CHARS])
{
    for (int i = 0; i < FMT_NAME_CHARS; ++i)
        name[i] = char16_t(get(p + 2 * i, 2));
    // The last unit is forced to zero, so a name read from an image without a terminator still
    // ends inside its array.
    name[FMT_NAME_CHARS - 1] = 0;
}

} // namespace

void fmt_movie_image_put(const fmt_movie_t& m, uint8_t (&image)[FMT_MOVIE_IMAGE_SIZE])
{
    // Clears the gaps between blocks and the tail after the last track, so that equal records give
    // equal images.
    std::memset(image, 0, sizeof image);
    put(image, m.kind, 4);
    // Only the low byte of the name's first character. The reader below does not use it, since the
    // name itself carries the letter.
    image[FMT_MOVIE_IMAGE_DRIVE] = uint8_t(m.fname[0]);
    put_name(image + FMT_MOVIE_IMAGE_FNAME, m.fname);
    put_name(image + IDX_FNAME, m.idx_fname);
    std::memcpy(image + DATE_TEXT, m.date_text, sizeof m.date_text);
    std::memcpy(image + TIME_TEXT, m.time_text, sizeof m.time_text);
    for (const auto& f : U32)
        put(image + f.offset, m.*f.member, 4);
    for (const auto& f : U16)
        put(image + f.offset, m.*f.member, 2);
    for (const auto& f : U8)
        image[f.offset] = m.*f.member;
    for (const auto& f : U64)
        put(image + f.offset, m.*f.member, 8);
    for (const auto& f : F64)
        put(image + f.offset, double_bits(m.*f.member), 8);
    // All track slots are written, whatever misc_n says. The mno counter has no place in the
    // image.
    for (int i = 0; i < FMT_MISC_MAX; ++i) {
        uint8_t* p = image + MISC + i * MISC_BYTES;
        put(p, m.misc[i].fourcc, 4);
        put(p + 4, m.misc[i].mcfno, 4);
        put(p + 8, m.misc[i].mdelta, 4);
        put(p + 12, m.misc[i].mpts, 8);
        put(p + 20, m.misc[i].mpts_ini, 8);
    }
}

// Fills m from an image and returns 0, or returns -1 with m untouched when the image is not a
// movie's. Members without a place in the image, such as mno of a track, keep the value they had
// in m.
int fmt_movie_image_get(const uint8_t (&image)[FMT_MOVIE_IMAGE_SIZE], fmt_movie_t& m)
{
    if (get(image, 4) != FMT_KIND_MOVIE)
        return -1;
    m.kind = FMT_KIND_MOVIE;
    get_name(image + FMT_MOVIE_IMAGE_FNAME, m.fname);
    get_name(image + IDX_FNAME, m.idx_fname);
    std::memcpy(m.date_text, image + DATE_TEXT, sizeof m.date_text);
    std::memcpy(m.time_text, image + TIME_TEXT, sizeof m.time_text);
    for (const auto& f : U32)
        m.*f.member = uint32_t(get(image + f.offset, 4));
    for (const auto& f : U16)
        m.*f.member = uint16_t(get(image + f.offset, 2));
    for (const auto& f : U8)
        m.*f.member = image[f.offset];
    for (const auto& f : U64)
        m.*f.member = get(image + f.offset, 8);
    for (const auto& f : F64)
        m.*f.member = bits_double(get(image + f.offset, 8));
    // misc_n has just come from the image and may be any byte value. It is limited to the size of
    // the misc array before anything uses it as a count, so this has to follow the 8-bit loop.
    if (m.misc_n > FMT_MISC_MAX)
        m.misc_n = FMT_MISC_MAX;
    for (int i = 0; i < FMT_MISC_MAX; ++i) {
        const uint8_t* p = image + MISC + i * MISC_BYTES;
        m.misc[i].fourcc = uint32_t(get(p, 4));
        m.misc[i].mcfno = uint32_t(get(p + 4, 4));
        m.misc[i].mdelta = uint32_t(get(p + 8, 4));
        m.misc[i].mpts = get(p + 12, 8);
        m.misc[i].mpts_ini = get(p + 20, 8);
    }
    return 0;
}
