// The two ADJ tables with their built-in defaults, the row records inside them, the ADJ's running
// state and the AE histogram as the ADJ reads it.
#include <algorithm>
#include <array>
#include <cstring>

#include "src/mw/aaa/adj.h"
#include "src/mw/image/img_api.h"

namespace {

// Table fields are little-endian and are put together byte by byte, so an odd offset or the host's
// byte order makes no difference.
uint16_t get16(std::span<const uint8_t> b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }
void put16(std::span<uint8_t> b, size_t off, uint16_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

// Video and still share their noise rows; row 15 is the flash picture's.
constexpr adj_noise_t NOISE_DEFAULTS[] = {
    {12, 18, 12, 200, 12, 14, 1, 0, 0, 0, -160, 60, 16}, {12, 18, 12, 300, 11, 13, 1, 0, 0, 0, -168, 60, 16},
    {12, 18, 12, 500, 10, 11, 2, 0, 0, 1, -180, 50, 16}, {8, 12, 8, 800, 7, 9, 3, 0, 0, 3, -183, 40, 16},
    {6, 9, 6, 1600, 3, 4, 4, 0, 0, 5, -185, 40, 16},     {4, 6, 4, 2400, 1, 1, 5, 0, 0, 5, -185, 40, 16},
    {4, 6, 4, 3600, 1, 1, 6, 0, 0, 5, -185, 40, 16},     {4, 6, 4, 3600, 1, 1, 6, 0, 0, 5, -185, 40, 16},
    {4, 6, 4, 3600, 1, 1, 6, 0, 0, 5, -185, 40, 16},     {12, 18, 12, 100, 12, 14, 0, 0, 0, 0, -160, 60, 16},
};
// Lies outside the ten default rows, so build_default() fills it separately.
constexpr unsigned FLASH_NOISE_ROW = 15;
constexpr uint8_t SATURATION_BY_ROW[] = {160, 160, 155, 125, 105}; // then 90

// The keys of rows 0..2 rise in key_r, which the lookup by white balance relies on. Row 3 is the
// identity, with 1024 standing for 1.0, and is the matrix for saturation 0. Row 4 is the one for
// saturation 255 and repeats row 2.
constexpr adj_color_t COLOR_DEFAULTS[ADJ_COLOR_ROWS] = {
    {1037, 2308, {1987, -1059, 187, -435, 1272, 187, -409, -1404, 2672}},
    {1275, 1760, {2018, -1217, 184, -396, 1468, -48, -261, -1102, 2246}},
    {1492, 1594, {2158, -1279, 133, -325, 1429, -80, -167, -925, 2030}},
    {1715, 1498, {1024, 0, 0, 0, 1024, 0, 0, 0, 1024}},
    {1492, 1594, {2158, -1279, 133, -325, 1429, -80, -167, -925, 2030}},
};

// The two tone curves the contrast level blends towards: a flat one and a steep one.
img_tone_curve_t curve(unsigned step)
{
    // With step 4 entry 10 is 40; with step 20 it is 200 and the curve reaches 1023 from entry 52
    // on. The last entry is forced to 1023 so that the flat curve ends at full scale too.
    img_tone_curve_t t{};
    for (unsigned i = 0; i < IMG_TONE_ENTRIES; i++)
        t.r[i] = t.g[i] = t.b[i] = uint16_t(i == IMG_TONE_ENTRIES - 1 ? 1023 : std::min(1023u, i * step));
    return t;
}

// Writes 1540 bytes from off: red, green and blue 512 bytes apart, then the four tail bytes.
void put_curve(adj_table_t& t, size_t off, const img_tone_curve_t& c)
{
    std::span<uint8_t> b(t.bytes);
    for (unsigned i = 0; i < IMG_TONE_ENTRIES; i++) {
        put16(b, off + 2 * i, c.r[i]);
        put16(b, off + 512 + 2 * i, c.g[i]);
        put16(b, off + 1024 + 2 * i, c.b[i]);
    }
    std::memcpy(b.data() + off + 1536, c.tail, 4);
}

adj_table_t build_default(int kind)
{
    const bool still = kind == ADJ_KIND_STILL;
    adj_table_t t{};
    // Only 5 or 7 rows count as in use, although ten are filled below. Raising the count up to 10
    // therefore brings in sensible rows, while rows 10..14 stay zero.
    t.bytes[ADJ_OFF_NOISE_COUNT] = still ? 5 : 7;
    for (unsigned r = 0; r < std::size(NOISE_DEFAULTS); r++)
        adj_noise_to_bytes(NOISE_DEFAULTS[r], adj_noise_row(t, r));
    adj_noise_to_bytes(NOISE_DEFAULTS[std::size(NOISE_DEFAULTS) - 1], adj_noise_row(t, FLASH_NOISE_ROW));
    t.bytes[ADJ_OFF_TONE_COUNT] = ADJ_TONE_ROWS;
    for (unsigned r = 0; r < ADJ_TONE_ROWS; r++) {
        const std::span<uint8_t, ADJ_TONE_ROW> row = adj_tone_row(t, r);
        // Sets the neutral 128 first; the lines below then override single bytes, so the order
        // matters.
        std::fill(row.begin(), row.end(), uint8_t(128));
        row[0] = 150;
        row[1] = 116;
        row[ADJ_T_SATURATION] = r < std::size(SATURATION_BY_ROW) ? SATURATION_BY_ROW[r] : 90;
        row[ADJ_T_SPARE] = still ? 0 : 128;
    }
    // Bit 0 enables the RGB matrix; bit 1, which is off here, enables the RGB to YUV one.
    t.bytes[ADJ_OFF_COLOR_ENABLE] = 1;
    for (unsigned r = 0; r < ADJ_COLOR_ROWS; r++)
        adj_color_to_bytes(COLOR_DEFAULTS[r], adj_color_row(t, r));
    put_curve(t, ADJ_OFF_CURVE1, curve(4));
    put_curve(t, ADJ_OFF_CURVE2, curve(20));
    return t;
}

// Built during static initialisation. That works because build_default() depends only on constants
// and on functions that keep no state.
adj_table_t g_video = build_default(ADJ_KIND_VIDEO);
adj_table_t g_still = build_default(ADJ_KIND_STILL);
adj_state_t g_state;
// Whether the tables the board loaded into the image pipeline have been taken (once each: a
// table file loaded later must not be overwritten by them).
bool g_took_video, g_took_still;

// A pipeline block holds a table once something loaded it (a table has at least one noise row).
bool take(std::span<const uint8_t> block, adj_table_t& into)
{
    // On false the target is left untouched and the caller's flag stays clear, so a later call
    // tries again. The size test must come first, since an empty block has no count byte to read.
    if (block.size() < ADJ_TABLE_SIZE || block[ADJ_OFF_NOISE_COUNT] == 0)
        return false;
    std::memcpy(into.bytes, block.data(), ADJ_TABLE_SIZE);
    return true;
}

} // namespace

adj_noise_t adj_noise_from_bytes(std::span<const uint8_t, ADJ_NOISE_ROW> b)
{
    // The black level goes through int16_t to get its sign back: the bytes 60 FF read as 0xFF60,
    // which is -160.
    return {b[ADJ_N_CFA1], b[ADJ_N_CFA2], b[ADJ_N_CFA3], get16(b, ADJ_N_CFA_LEVEL), b[ADJ_N_SHARP1], b[ADJ_N_SHARP2],
            get16(b, ADJ_N_SHARP_LEVEL), b[ADJ_N_BW1], b[ADJ_N_BW2], b[ADJ_N_BPC], int16_t(get16(b, ADJ_N_BLACK)),
            b[ADJ_N_YUV1], b[ADJ_N_YUV2]};
}

// The exact inverse of adj_noise_from_bytes(). Bytes of the row that belong to no field keep their
// values.
void adj_noise_to_bytes(const adj_noise_t& n, std::span<uint8_t, ADJ_NOISE_ROW> b)
{
    b[ADJ_N_CFA1] = n.cfa1;
    b[ADJ_N_CFA2] = n.cfa2;
    b[ADJ_N_CFA3] = n.cfa3;
    put16(b, ADJ_N_CFA_LEVEL, n.cfa_level);
    b[ADJ_N_SHARP1] = n.sharp1;
    b[ADJ_N_SHARP2] = n.sharp2;
    put16(b, ADJ_N_SHARP_LEVEL, n.sharp_level);
    b[ADJ_N_BW1] = n.bw1;
    b[ADJ_N_BW2] = n.bw2;
    b[ADJ_N_BPC] = n.bpc;
    put16(b, ADJ_N_BLACK, uint16_t(n.black));
    b[ADJ_N_YUV1] = n.yuv1;
    b[ADJ_N_YUV2] = n.yuv2;
}

adj_color_t adj_color_from_bytes(std::span<const uint8_t, ADJ_COLOR_ROW> b)
{
    // The keys take bytes 0..3 and the nine signed coefficients bytes 4..21.
    adj_color_t c{get16(b, 0), get16(b, 2), {}};
    for (unsigned i = 0; i < 9; i++)
        c.m[i] = int16_t(get16(b, 4 + 2 * i));
    return c;
}

void adj_color_to_bytes(const adj_color_t& c, std::span<uint8_t, ADJ_COLOR_ROW> b)
{
    put16(b, 0, c.key_r);
    put16(b, 2, c.key_b);
    for (unsigned i = 0; i < 9; i++)
        put16(b, 4 + 2 * i, uint16_t(c.m[i]));
}

// Returns the live table, so writing through the reference changes what the next lookup uses. Copy
// it to keep a snapshot.
adj_table_t& adj_table(int kind) { return kind == ADJ_KIND_STILL ? g_still : g_video; }

void adj_take_pipeline_tables()
{
    // The two flags are independent: a board may load one table now and the other later, or not at
    // all.
    if (!g_took_still)
        g_took_still = take(img_adj2_block(), g_still);
    if (!g_took_video)
        g_took_video = take(img_adj_block(), g_video); // its first table: this build keeps one
}
adj_table_t adj_default_table(int kind) { return build_default(kind); }

std::span<uint8_t, ADJ_NOISE_ROW> adj_noise_row(adj_table_t& t, unsigned row)
{
    // The row number wraps instead of running past the table: row 16 is row 0. Callers that want
    // the last row have to clamp beforehand.
    return std::span<uint8_t, ADJ_NOISE_ROW>(t.bytes + ADJ_OFF_NOISE + (row % ADJ_NOISE_ROWS) * ADJ_NOISE_ROW,
                                             ADJ_NOISE_ROW);
}
std::span<uint8_t, ADJ_TONE_ROW> adj_tone_row(adj_table_t& t, unsigned row)
{
    return std::span<uint8_t, ADJ_TONE_ROW>(t.bytes + ADJ_OFF_TONE + (row % ADJ_TONE_ROWS) * ADJ_TONE_ROW,
                                            ADJ_TONE_ROW);
}
std::span<uint8_t, ADJ_COLOR_ROW> adj_color_row(adj_table_t& t, unsigned row)
{
    return std::span<uint8_t, ADJ_COLOR_ROW>(t.bytes + ADJ_OFF_COLOR + (row % ADJ_COLOR_ROWS) * ADJ_COLOR_ROW,
                                             ADJ_COLOR_ROW);
}

// The counts come from the tables, which the tuning class may overwrite with anything: rows past
// the sixteen a table holds are never read.
unsigned adj_noise_rows_in_use(const adj_table_t& t)
{
    // A count of 0 becomes 1 and 200 becomes 16, so rows - 1 is a valid last row for the caller.
    return std::clamp<unsigned>(t.bytes[ADJ_OFF_NOISE_COUNT], 1, ADJ_NOISE_ROWS);
}
unsigned adj_tone_rows_in_use(const adj_table_t& t)
{
    return std::clamp<unsigned>(t.bytes[ADJ_OFF_TONE_COUNT], 1, ADJ_TONE_ROWS);
}

adj_state_t& adj_state() { return g_state; }

void adj_reset_state()
{
    g_video = build_default(ADJ_KIND_VIDEO);
    g_still = build_default(ADJ_KIND_STILL);
    g_state = adj_state_t{};
    // Clearing the flags lets the pipeline's tables be taken again, as after a start.
    g_took_video = g_took_still = false;
}

void adj_read_histogram(adj_histogram_t* out)
{
    *out = adj_histogram_t{};
    const img_state_t& st = img_state();
    // Filled in before the bins, so the tile counts are there even when the function returns early
    // with an empty histogram.
    out->rows = st.ae_tile_video.rows;
    out->cols = st.ae_tile_video.cols;
    uint8_t per = 0;
    uint32_t bins[IMG_HIST_BINS] = {};
    if (img_get_y_hist_bins(1, &per, bins) != 0) // groups of one: the 64 bins
        return;
    uint64_t total = 0;
    for (uint32_t b : bins)
        total += b;
    // A frame without counts leaves the bins at zero and avoids dividing by zero.
    if (total == 0)
        return;
    // Each bin becomes its share of the picture in 4096ths, rounded down: 1 count out of 4 gives
    // 1024. The 64 bins land on entries 0, 4, 8 and so on, and the entries between stay 0. The
    // shift is done in 64 bits because a large count would overflow 32.
    for (unsigned i = 0; i < IMG_HIST_BINS; i++)
        out->bins[4 * i] = uint16_t((uint64_t(bins[i]) << 12) / total);
}

uint32_t adj_hist_sum(int lo, int hi)
{
    lo = std::clamp(lo, 0, 255);
    hi = std::clamp(hi, 0, 255);
    // Swapped after clamping, so reversed bounds give the same sum as ordered ones.
    if (lo > hi)
        std::swap(lo, hi);
    adj_histogram_t h;
    adj_read_histogram(&h);
    uint32_t sum = 0;
    // Both bounds are included. Because each bin was rounded down, the full range can add up to a
    // little less than 4096.
    for (int i = lo; i <= hi; i++)
        sum += h.bins[i];
    return sum;
}
