// The bad-pixel maps in use, their storage in packed form and the correction set up from them.
#include "src/mw/image/img_bpc_maps.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"
#include "src/iav/dsp_pipe_cmds.h"
#include "src/mw/image/img_kernel.h"
#include "src/mw/image/img_state.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

// The sensor layout bytes whose maps are placed otherwise (their meaning beyond that is the
// sensor's): 6 shifts the phase constants of the full-size map, 23 always takes copy 0.
constexpr uint8_t LAYOUT_SHIFTED = 6, LAYOUT_COPY0 = 23;

// The strength tables: a threshold curve from 0x80 rising, then the 16-bit value and the byte.
constexpr uint32_t CURVE_BYTES = 768;
constexpr uint32_t TABLES_BYTES = BPC_STRENGTH_MAX * BPC_STRENGTH_TABLE_BYTES + 256;

struct held_t {
    void* copy[BPC_GROUPS][BPC_COPIES] = {};
    void* tables = nullptr;
};

bpc_map_set_t g_set;
held_t g_held;
dsp_bad_pixel_t g_last{};

img_state_t& S() { return img_state(); }

uint32_t pitch_of(const bpc_group_t& grp) { return grp.width / 8u; }
uint32_t map_bytes(const bpc_group_t& grp) { return pitch_of(grp) * grp.height; }
uint8_t* copy_at(const bpc_group_t& grp, unsigned k)
{
    return grp.copy[k] ? static_cast<uint8_t*>(dram_virt(grp.copy[k])) : nullptr;
}

uint8_t* entry(unsigned map) { return g_set.table + BPC_TABLE_ENTRY + map * BPC_ENTRY_BYTES; }

constexpr uint8_t reversed(unsigned v)
{
    uint8_t r = 0;
    for (unsigned b = 0; b < 8; ++b)
        r = uint8_t(r | (((v >> b) & 1u) << (7 - b)));
    return r;
}

void lay_out_tables(uint8_t* t)
{
    for (unsigned s = 0; s < BPC_STRENGTH_MAX; ++s) {
        uint8_t* table = t + s * BPC_STRENGTH_TABLE_BYTES;
        // Stronger corrections take a pixel for bad sooner: a flatter curve.
        for (uint32_t i = 0; i < CURVE_BYTES; ++i)
            table[i] = uint8_t(std::min<uint32_t>(0xff, 0x80 + i / (2 + s)));
        put_le16(table + CURVE_BYTES, BPC_STRENGTH_VALUE[s]);
        table[CURVE_BYTES + 2] = BPC_STRENGTH_BYTE;
    }
    uint8_t* rev = t + BPC_STRENGTH_MAX * BPC_STRENGTH_TABLE_BYTES;
    for (unsigned i = 0; i < 256; ++i)
        rev[i] = reversed(i);
}

// The capture window a kind corrects (its origin in sensor pixels and its size) and the pitch of
// the map it reads.
struct kind_window_t {
    int x, y;
    uint32_t width, height, pitch;
};
bool window_of(uint8_t kind, const bpc_group_t& grp, kind_window_t& w)
{
    if (kind == IMG_KIND_STILL) {
        ov2710_vin_cfg_t vin{};
        ov2710_get_vin_config(&vin);
        const uint8_t m = S().sensor_mode;
        const ov2710_window_t* win = m < 12 ? &vin.window[m] : m == 18 ? &vin.window[OV2710_WIN_MODE18] : nullptr;
        if (win && win->cap_width && win->cap_height) {
            w = {win->cap_x, win->cap_y, win->cap_width, win->cap_height, img_bpc_pitch(win->win_width)};
            return true;
        }
        // No video-input mode of the sensor's own: the whole map.
        w = {grp.origin_x, grp.origin_y, grp.width, grp.height, pitch_of(grp)};
        return true;
    }
    const img_capwin_t& c = S().capwin_video;
    w = {c.start_x, c.start_y, c.cap_w, c.cap_h, pitch_of(grp)};
    return true;
}

int group_of_kind(uint8_t kind) { return kind == IMG_KIND_STILL ? 0 : img_bad_pixel_group(kind); }

} // namespace

bpc_map_set_t& img_bpc_maps() { return g_set; }

const dsp_bad_pixel_t& img_bpc_last_setup() { return g_last; }

namespace {

// The set emptied; the packed table describes the storage the calibration data lives in, not the
// maps: it outlives a rebuild.
void clear_set()
{
    g_held = {};
    const std::array<uint8_t, BPC_PACKED_TABLE_BYTES> stored = std::to_array(g_set.table);
    g_set = {};
    std::memcpy(g_set.table, stored.data(), stored.size());
    std::fill(std::begin(g_set.loaded), std::end(g_set.loaded), BPC_NOTHING_LOADED);
}

} // namespace

void img_bad_pixel_free_maps()
{
    for (auto& group : g_held.copy)
        for (void*& raw : group)
            if (raw)
                rel_align_buf(std::exchange(raw, nullptr), 1);
    if (g_held.tables)
        rel_align_buf(std::exchange(g_held.tables, nullptr), 1);
    clear_set();
}

void img_bad_pixel_build_maps()
{
    // Built once a power cycle, from a pool that starts empty: what the set held came from the
    // last cycle's pool and is not given back into this one (a host's test program runs many
    // cycles in one process, where that would hand this cycle's blocks out twice).
    clear_set();
    void* p = nullptr;
    if (get_align_buf(&p, &g_held.tables, TABLES_BYTES, 32, 1) == 0) {
        lay_out_tables(static_cast<uint8_t*>(p));
        g_set.tables = dram_phys(p);
    }
    put_le16(g_set.table + BPC_TABLE_COUNT, BPC_GROUPS);
    for (unsigned gi = 0; gi < BPC_GROUPS; ++gi) {
        uint32_t info[OV2710_MODE_INFO_WORDS];
        ov2710_get_mode_info(gi, info);
        put_le32(entry(gi) + BPC_ENTRY_BITS, 0);
        if (info[9] == 0 || info[4] == 0 || info[5] == 0)
            continue;
        bpc_group_t& grp = g_set.group[gi];
        const uint32_t pitch = img_bpc_pitch(info[4]);
        grp.width = uint16_t(pitch * 8), grp.height = uint16_t(info[5]), grp.pixels = uint16_t(info[4]);
        grp.origin_x = uint16_t(int16_t(info[2])), grp.origin_y = uint16_t(int16_t(info[3]));
        grp.decimation = uint8_t(std::max<uint32_t>(1, info[1]));
        const uint8_t mask = uint8_t(info[10]);
        for (unsigned k = 0; k < BPC_COPIES; ++k) {
            if (!(mask & (1u << k)))
                continue;
            // A spare row: a window reaching the map's last row at an odd column reads the
            // bytes of its last row up to one past the map.
            if (get_align_buf(&p, &g_held.copy[gi][k], map_bytes(grp) + pitch, 32, 1) != 0) {
                printk("cannot get buffer for bad pixel map %u copy %u", gi, k);
                continue;
            }
            std::memset(p, 0, map_bytes(grp) + pitch);
            grp.copy[k] = dram_phys(p);
        }
        put_le32(entry(gi) + BPC_ENTRY_BITS, map_bytes(grp) * 8);
    }
}

int img_bad_pixel_group(uint8_t kind)
{
    if (kind == IMG_KIND_STILL)
        return 0;
    const img_capwin_t& w = kind == IMG_KIND_STILL_PREVIEW || kind == IMG_KIND_PREFLASH ? S().capwin_still : S().capwin_video;
    // The binning the kind's capture runs at: none, two to one, four to one (2 and 3).
    switch (w.binning) {
    case 0: return 0;
    case 1: return 1;
    case 2:
    case 3: return 2;
    default: return -1;
    }
}

int img_get_bad_pixel_map_offset(uint8_t kind, int16_t x, int16_t y, uint32_t* addr)
{
    const int gi = group_of_kind(kind);
    if (gi < 0 || gi >= int(BPC_GROUPS)) {
        printk("img_get_bad_pixel_map_offset() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        return 0;
    }
    const bpc_group_t& grp = g_set.group[gi];
    const bool shifted = gi == 0 && S().sensor_id == LAYOUT_SHIFTED;
    const img_bpc_place_t at = img_bpc_map_place(grp.window_x, grp.window_y, x, y, pitch_of(grp), shifted);
    uint32_t base = grp.copy[at.copy] ? grp.copy[at.copy] : grp.copy[0];
    if (S().sensor_id == LAYOUT_COPY0 && g_set.enabled)
        base = g_set.group[std::min<unsigned>(g_set.cur_group, BPC_GROUPS - 1)].copy[0];
    *addr = base + at.offset;
    return 0;
}

int img_bad_correction_prepare(uint8_t kind)
{
    if (kind == IMG_KIND_IDLE)
        kind = IMG_KIND_VIDEO;
    if (kind != IMG_KIND_VIDEO && kind != IMG_KIND_STILL && kind != IMG_KIND_VIDEO_STILL)
        return -1;
    const int gi = group_of_kind(kind);
    if (gi < 0)
        return -1;
    bpc_group_t& grp = g_set.group[gi];
    kind_window_t w{};
    window_of(kind, grp, w);
    const int dec = std::max<int>(1, grp.decimation);
    int wx = std::max(0, (w.x - int(grp.origin_x)) / dec), wy = std::max(0, (w.y - int(grp.origin_y)) / dec);
    if (wy & 1)
        ++wy;
    grp.window_x = uint16_t(wx), grp.window_y = uint16_t(wy);
    g_set.cur_kind = kind, g_set.cur_group = uint8_t(gi);
    return 0;
}

int img_bad_correction(uint8_t kind, const uint8_t strength_block[BPC_STRENGTH_BLOCK])
{
    if (kind == IMG_KIND_IDLE)
        kind = IMG_KIND_VIDEO;
    if (img_bad_correction_prepare(kind) != 0)
        return -1;
    const uint8_t strength = strength_block[0];
    if (strength > BPC_STRENGTH_MAX)
        return 0;
    const int gi = group_of_kind(kind);
    if (gi < 0 || gi >= int(BPC_GROUPS)) {
        printk("img_bad_correction() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        return -1;
    }
    const bpc_group_t& grp = g_set.group[gi];
    kind_window_t w{};
    window_of(kind, grp, w);
    std::memcpy(g_set.strength[gi], strength_block, BPC_STRENGTH_BLOCK);
    uint32_t map = 0;
    img_get_bad_pixel_map_offset(kind, 0, 0, &map);
    // The DSP reads height x pitch bytes from there: a window the map does not hold (or no map)
    // would have it read whatever lies beyond.
    if (!grp.copy[0] || w.pitch > pitch_of(grp) || uint32_t(grp.window_x) + w.width > grp.width ||
        uint32_t(grp.window_y) + w.height > grp.height) {
        printk("img_bad_correction(): no map for a %ux%u window", unsigned(w.width), unsigned(w.height));
        return -1;
    }
    dsp_bad_pixel_t rec{};
    img_bpc_setup_record({map, w.pitch, w.width, w.height}, strength, g_set.tables, &rec);
    g_last = rec;
    return ik_bad_pixel_correct(&rec);
}

int img_set_bad_pixel_correction_strength(uint8_t kind, uint8_t strength)
{
    const int gi = group_of_kind(kind == IMG_KIND_IDLE ? uint8_t(IMG_KIND_VIDEO) : kind);
    if (gi < 0)
        return 0;
    g_set.strength[gi][0] = strength;
    img_bad_correction(kind, g_set.strength[gi]);
    return 0;
}

int img_get_bad_pixel_map_addr(uint8_t kind, uint32_t* addr)
{
    const unsigned gi = kind == IMG_KIND_IDLE || kind == IMG_KIND_STILL ? 0 : kind == 1 ? 1 : kind == 2 ? 2 : 0;
    *addr = g_set.group[gi].copy[0];
    return 0;
}

int img_get_bad_pixel_map_size(uint8_t kind, uint16_t* width, uint16_t* height)
{
    const unsigned gi = kind == IMG_KIND_IDLE || kind == IMG_KIND_STILL ? 0 : kind == 1 ? 1 : kind == 2 ? 2 : 0;
    *width = g_set.group[gi].width;
    *height = g_set.group[gi].height;
    return 0;
}

void img_bad_pixel_shift_copies(unsigned gi)
{
    if (gi >= BPC_GROUPS)
        return;
    const bpc_group_t& grp = g_set.group[gi];
    const uint8_t* base = copy_at(grp, 0);
    if (!base)
        return;
    for (unsigned k = 1; k < BPC_COPIES; ++k)
        if (uint8_t* out = copy_at(grp, k))
            img_bad_pixel_shift_copy(base, out, pitch_of(grp), grp.height, k);
}

int img_bad_pixel_apply(uint8_t kind)
{
    if (kind == IMG_KIND_IDLE)
        return -1;
    const int top = group_of_kind(kind);
    if (top < 0 || top >= int(BPC_GROUPS))
        return -1;
    int result = 0;
    for (int gi = 0; gi <= top; ++gi) {
        bpc_group_t& grp = g_set.group[gi];
        const uint32_t length = get_le32(entry(unsigned(gi)) + BPC_ENTRY_LENGTH);
        const uint32_t data = get_le32(entry(unsigned(gi)) + BPC_ENTRY_DATA);
        const uint32_t capacity = get_le32(entry(unsigned(gi)) + BPC_ENTRY_CAPACITY);
        uint8_t* copy0 = copy_at(grp, 0);
        if (g_set.loaded[gi] == g_set.orientation || g_set.enabled || !data || !length || !copy0)
            continue;
        // The stored length comes from the card or the flash: it is believed only inside its slot.
        if ((capacity && length > capacity) || !dram_contains(data, length)) {
            printk("unpacked badpixel mask: page:%d bad packed length %u", gi, unsigned(length));
            result = -1;
            continue;
        }
        const auto* packed = static_cast<const uint8_t*>(dram_virt(data));
        uint32_t len = map_bytes(grp);
        std::memset(copy0, 0, len);
        // The reverse form leaves out the last row's padding.
        const uint32_t tail = g_set.orientation ? pitch_of(grp) - std::min(pitch_of(grp), (grp.pixels + 7u) / 8u) : 0;
        const int bad = g_set.orientation ? img_unpack_reverse(packed, length, copy0, &len, tail)
                                          : img_unpack(packed, length, copy0, &len);
        printk("unpacked badpixel mask: page:%d count:%d size:%d byte", gi, bad, int(length));
        if (len == 0 || uint64_t(len + tail) * 8 != get_le32(entry(unsigned(gi)) + BPC_ENTRY_BITS)) {
            std::memset(copy0, 0, map_bytes(grp));
            result = -1;
            continue;
        }
        printk("build bad pixel maps");
        img_bad_pixel_shift_copies(unsigned(gi));
        g_set.loaded[gi] = g_set.orientation;
    }
    if (result != 0)
        return result;
    return img_bad_correction(kind, g_set.strength[top]);
}

int img_save_bad_pixel(uint8_t kind)
{
    const int gi = group_of_kind(kind);
    if (gi < 0 || gi >= int(BPC_GROUPS)) {
        printk("img_save_bad_pixel() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
        return -1;
    }
    const bpc_group_t& grp = g_set.group[gi];
    uint8_t* e = entry(unsigned(gi));
    const uint32_t capacity = get_le32(e + BPC_ENTRY_CAPACITY), data = get_le32(e + BPC_ENTRY_DATA);
    const uint8_t* copy0 = copy_at(grp, 0);
    uint32_t len = capacity;
    bool overflowed = false;
    int bad = 0;
    if (copy0 && data && capacity && dram_contains(data, capacity))
        bad = img_pack(copy0, map_bytes(grp) * 8, static_cast<uint8_t*>(dram_virt(data)), &len, &overflowed);
    else
        len = 0;
    // A map that did not fit is not a stored map: reporting its slot's size as its length would
    // have the next start unpack a cut stream.
    if (overflowed)
        len = 0;
    printk("packed badpixel mask: page:%d count:%d size:%d byte", gi, bad, int(len));
    if (len == 0)
        return -1;
    put_le32(e + BPC_ENTRY_LENGTH, len);
    const uint32_t record = get_le32(g_set.table + BPC_TABLE_RECORD);
    if (record && dram_contains(record, BPC_PACKED_TABLE_BYTES))
        std::memcpy(dram_virt(record), g_set.table, BPC_PACKED_TABLE_BYTES);
    return 0;
}

bool img_bad_pixel_take_marks(unsigned gi, const uint8_t* marks, uint32_t pitch, uint32_t width, uint32_t height)
{
    if (gi >= BPC_GROUPS || !marks)
        return false;
    const bpc_group_t& grp = g_set.group[gi];
    uint8_t* copy0 = copy_at(grp, 0);
    if (!copy0 || grp.window_x >= grp.width || grp.window_y >= grp.height)
        return false;
    // A frame reaching past the map (a raw capture of the sensor's whole readout, the window
    // starting a few rows in) gives the marks the map has room for.
    const uint32_t mp = pitch_of(grp);
    const uint32_t w = std::min<uint32_t>(width, grp.width - grp.window_x);
    const uint32_t h = std::min<uint32_t>(height, grp.height - grp.window_y);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if ((marks[size_t(y) * pitch + x / 8] >> (x & 7)) & 1) {
                const uint32_t mx = x + grp.window_x, my = y + grp.window_y;
                copy0[size_t(my) * mp + mx / 8] |= uint8_t(1u << (mx & 7));
            }
    img_bad_pixel_shift_copies(gi);
    g_set.loaded[gi] = g_set.orientation;
    return true;
}

void img_bpc_enable() { g_set.enabled = 1; }
void img_bpc_disable() { g_set.enabled = 0; }
int img_bpc_is_enabled() { return g_set.enabled; }

void img_get_packed_map_table(uint8_t out[BPC_PACKED_TABLE_BYTES])
{
    std::memcpy(out, g_set.table, BPC_PACKED_TABLE_BYTES);
}

void img_set_packed_map_table(const uint8_t in[BPC_PACKED_TABLE_BYTES])
{
    std::memcpy(g_set.table, in, BPC_PACKED_TABLE_BYTES);
    // New storage: what is loaded no longer says what it holds.
    std::fill(std::begin(g_set.loaded), std::end(g_set.loaded), BPC_NOTHING_LOADED);
}
