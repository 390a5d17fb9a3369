/*
 * Keeps the live rows of five tag tables and applies the muxer's configuration commands to them. A
 * command arrives with the address of a record, whose leading tag picks the row; the row's flags
 * then decide whether the change is refused, only switches the row on, or also takes the caller's
 * count, value and bytes. Values over four bytes live in a pool-1 block owned by the row, so a
 * row's old block is released before a new one is attached. The tables are plain globals without
 * locking here, so callers must serialise changes. Several refusals are only logged and still
 * return 0.
 */
#include "src/mw/fmt/exif/exif_tags.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/mw_services.h"

namespace {

constexpr uint8_t M = EXIF_FL_MANDATORY, C = EXIF_FL_COMPUTED, F = EXIF_FL_FIXED;
constexpr uint8_t B = TIFF_BYTE, A = TIFF_ASCII, S = TIFF_SHORT, L = TIFF_LONG, R = TIFF_RATIONAL,
                  U = TIFF_UNDEFINED, SR = TIFF_SRATIONAL;
constexpr uint8_t ON = EXIF_TAG_BUILTIN, OFF = EXIF_TAG_OFF;

// The data pointer starts null in each default row, even where the count calls for an out-of-line
// value: 0x010F has 24 ASCII bytes, yet owns no block until it is configured.
constexpr exifmux_tag_t row(uint8_t state, uint8_t flags, uint8_t type, uint16_t tag, uint32_t count,
                            uint32_t value = 0)
{
    return {state, flags, type, tag, count, value, nullptr};
}

// clang-format off
constexpr std::array<exifmux_tag_t, EXIF_ROWS_IFD0> IFD0_DEFAULT{{
    row(OFF, C, L, 0x0100, 1), row(OFF, C, L, 0x0101, 1), row(OFF, 0, S, 0x0102, 3), row(OFF, 0, S, 0x0103, 1, 6),
    row(OFF, 0, S, 0x0106, 1), row(ON, 0, A, 0x010E, 14), row(ON, 0, A, 0x010F, 24), row(ON, 0, A, 0x0110, 24),
    row(OFF, 0, L, 0x0111, 1), row(ON, 0, S, 0x0112, 1, 1), row(OFF, 0, S, 0x0115, 1, 3), row(OFF, 0, S, 0x0116, 1),
    row(OFF, 0, L, 0x0117, 1), row(ON, M, R, 0x011A, 1), row(ON, M, R, 0x011B, 1), row(OFF, 0, S, 0x011C, 1),
    row(ON, M, S, 0x0128, 1, 2), row(OFF, 0, S, 0x012D, 768), row(ON, 0, A, 0x0131, 12), row(ON, C, A, 0x0132, 20),
    row(OFF, 0, A, 0x013B, 1), row(OFF, 0, R, 0x013E, 2), row(OFF, 0, R, 0x013F, 6), row(OFF, 0, L, 0x0201, 1),
    row(OFF, 0, L, 0x0202, 1), row(OFF, 0, R, 0x0211, 3), row(OFF, 0, S, 0x0212, 2), row(ON, M, S, 0x0213, 1, 1),
    row(OFF, 0, R, 0x0214, 6), row(OFF, 0, A, 0x8298, 1), row(ON, M | C, L, 0x8769, 1), row(OFF, C, L, 0x8825, 1),
    row(OFF, C, U, 0xC4A5, 40),
}};

// Rows stand in ascending tag order, as TIFF requires of the entries in an IFD, so a new row
// belongs at its sorted place and the row constant must grow with it. Unlike IFD0, this table has
// 0x0103, 0x0201 and 0x0202 on and mandatory, while 0x0213 and 0x8769 are off.
constexpr std::array<exifmux_tag_t, EXIF_ROWS_IFD1> IFD1_DEFAULT{{
    row(OFF, C, L, 0x0100, 1), row(OFF, C, L, 0x0101, 1), row(OFF, 0, S, 0x0102, 3), row(ON, M, S, 0x0103, 1, 6),
    row(OFF, 0, S, 0x0106, 1), row(OFF, 0, A, 0x010E, 1), row(OFF, 0, A, 0x010F, 24), row(OFF, 0, A, 0x0110, 24),
    row(OFF, 0, L, 0x0111, 1), row(OFF, 0, S, 0x0112, 1, 1), row(OFF, 0, S, 0x0115, 1, 3), row(OFF, 0, S, 0x0116, 1),
    row(OFF, 0, L, 0x0117, 1), row(ON, M, R, 0x011A, 1), row(ON, M, R, 0x011B, 1), row(OFF, 0, S, 0x011C, 1),
    row(ON, M, S, 0x0128, 1, 2), row(OFF, 0, S, 0x012D, 768), row(OFF, 0, A, 0x0131, 12), row(OFF, C, A, 0x0132, 20),
    row(OFF, 0, A, 0x013B, 1), row(OFF, 0, R, 0x013E, 2), row(OFF, 0, R, 0x013F, 6), row(ON, M | C, L, 0x0201, 1),
    row(ON, M | C, L, 0x0202, 1), row(OFF, 0, R, 0x0211, 3), row(OFF, 0, S, 0x0212, 2), row(OFF, 0, S, 0x0213, 1, 1),
    row(OFF, 0, R, 0x0214, 6), row(OFF, 0, A, 0x8298, 1), row(OFF, C, L, 0x8769, 1), row(OFF, C, L, 0x8825, 1),
}};

// Too few rows for the array's size would still compile, leaving zeroed rows at the end with tag 0
// and state off.
constexpr std::array<exifmux_tag_t, EXIF_ROWS_EXIF> EXIF_DEFAULT{{
    row(ON, 0, R, 0x829A, 1), row(ON, 0, R, 0x829D, 1), row(ON, 0, S, 0x8822, 1), row(OFF, 0, A, 0x8824, 1),
    row(ON, 0, S, 0x8827, 1), row(OFF, 0, U, 0x8828, 1), row(ON, 0, S, 0x8830, 1, 3), row(OFF, 0, L, 0x8831, 1),
    row(OFF, 0, L, 0x8832, 1), row(ON, 0, L, 0x8833, 1), row(OFF, 0, L, 0x8834, 1), row(OFF, 0, L, 0x8835, 1),
    row(ON, M, U, 0x9000, 4, 0x30323231), row(ON, 0, A, 0x9003, 20), row(ON, 0, A, 0x9004, 20),
    row(ON, M, U, 0x9101, 4), row(ON, 0, R, 0x9102, 1), row(ON, 0, SR, 0x9201, 1), row(ON, 0, R, 0x9202, 1),
    row(OFF, 0, SR, 0x9203, 1), row(ON, 0, SR, 0x9204, 1), row(ON, 0, R, 0x9205, 1), row(ON, 0, R, 0x9206, 1),
    row(ON, 0, S, 0x9207, 1), row(ON, 0, S, 0x9208, 1), row(ON, 0, S, 0x9209, 1), row(ON, 0, R, 0x920A, 1),
    row(OFF, 0, S, 0x9214, 2), row(OFF, 0, U, 0x927C, 256), row(OFF, 0, U, 0x9286, 1), row(OFF, 0, A, 0x9290, 1),
    row(OFF, 0, A, 0x9291, 1), row(OFF, 0, A, 0x9292, 1), row(ON, M, U, 0xA000, 4), row(ON, M, S, 0xA001, 1),
    row(ON, M, L, 0xA002, 1), row(ON, M, L, 0xA003, 1), row(OFF, 0, A, 0xA004, 13), row(ON, M | C, L, 0xA005, 1),
    row(OFF, 0, R, 0xA20B, 1), row(OFF, 0, U, 0xA20C, 1), row(OFF, 0, R, 0xA20E, 1), row(OFF, 0, R, 0xA20F, 1),
    row(OFF, 0, S, 0xA210, 1), row(OFF, 0, S, 0xA214, 2), row(ON, 0, R, 0xA215, 1), row(ON, 0, S, 0xA217, 1),
    row(ON, 0, U, 0xA300, 1), row(ON, 0, U, 0xA301, 1), row(OFF, 0, U, 0xA302, 1), row(ON, 0, S, 0xA401, 1),
    row(ON, 0, S, 0xA402, 1), row(ON, 0, S, 0xA403, 1), row(ON, 0, R, 0xA404, 1), row(ON, 0, S, 0xA405, 1),
    row(ON, 0, S, 0xA406, 1), row(ON, 0, S, 0xA407, 1), row(ON, 0, S, 0xA408, 1), row(ON, 0, S, 0xA409, 1),
    row(ON, 0, S, 0xA40A, 1), row(ON, 0, U, 0xA40B, 1, 0), row(ON, 0, S, 0xA40C, 1), row(OFF, 0, A, 0xA420, 33),
    row(OFF, 0, A, 0xA430, 1), row(OFF, 0, A, 0xA431, 1), row(OFF, 0, R, 0xA432, 4), row(OFF, 0, A, 0xA433, 1),
    row(OFF, 0, A, 0xA434, 1), row(OFF, 0, A, 0xA435, 1), row(OFF, 0, R, 0xA500, 1),
}};

// Each row's index equals its tag, 0x00 to 0x1F without a gap, because exifmux_tags_set() indexes
// this table directly instead of searching it. Inserting, dropping or reordering a row would
// configure the wrong tag.
constexpr std::array<exifmux_tag_t, EXIF_ROWS_GPS> GPS_DEFAULT{{
    row(ON, M | F, B, 0x00, 4), row(OFF, F, A, 0x01, 2), row(OFF, F, R, 0x02, 3), row(OFF, F, A, 0x03, 2),
    row(OFF, F, R, 0x04, 3), row(OFF, F, A, 0x05, 1), row(OFF, F, R, 0x06, 1), row(OFF, F, R, 0x07, 3),
    row(OFF, 0, A, 0x08, 0), row(OFF, F, A, 0x09, 2), row(OFF, F, A, 0x0A, 2), row(OFF, F, R, 0x0B, 1),
    row(OFF, F, A, 0x0C, 2), row(OFF, F, R, 0x0D, 1), row(OFF, F, A, 0x0E, 2), row(OFF, F, R, 0x0F, 1),
    row(OFF, F, A, 0x10, 2), row(OFF, F, R, 0x11, 1), row(OFF, 0, A, 0x12, 0), row(OFF, F, A, 0x13, 2),
    row(OFF, F, R, 0x14, 3), row(OFF, F, A, 0x15, 2), row(OFF, F, R, 0x16, 3), row(OFF, F, A, 0x17, 2),
    row(OFF, F, R, 0x18, 1), row(OFF, F, A, 0x19, 2), row(OFF, F, R, 0x1A, 1), row(OFF, 0, U, 0x1B, 0),
    row(OFF, 0, U, 0x1C, 0), row(OFF, F, A, 0x1D, 11), row(OFF, F, S, 0x1E, 1), row(OFF, F, R, 0x1F, 1),
}};

// A default count of 0 means that the length comes with the configuration; only 0x020A and 0x0237
// hold the caller to a fixed count.
constexpr std::array<exifmux_tag_t, EXIF_ROWS_IPTC> IPTC_DEFAULT{{
    row(OFF, 0, A, 0x0205, 0), row(OFF, F, A, 0x020A, 1, 0x38), row(OFF, 0, A, 0x020F, 0), row(OFF, 0, A, 0x0214, 0),
    row(OFF, 0, A, 0x0219, 0), row(OFF, 0, A, 0x0228, 0), row(OFF, F, A, 0x0237, 8), row(OFF, 0, A, 0x0250, 0),
    row(OFF, 0, A, 0x0255, 0), row(OFF, 0, A, 0x025A, 0), row(OFF, 0, A, 0x025C, 0), row(OFF, 0, A, 0x025F, 0),
    row(OFF, 0, A, 0x0265, 0), row(OFF, 0, A, 0x0267, 0), row(OFF, 0, A, 0x0269, 0), row(OFF, 0, A, 0x026E, 0),
    row(OFF, 0, A, 0x0273, 0), row(OFF, 0, A, 0x0274, 0), row(OFF, 0, A, 0x0278, 0), row(OFF, 0, A, 0x027A, 0),
}};
// clang-format on

std::array<exifmux_tag_t, EXIF_ROWS_IFD0> g_ifd0 = IFD0_DEFAULT;
// Rows are changed in place, so a pointer from exifmux_find_tag() stays valid, but its contents
// change with later commands.
std::array<exifmux_tag_t, EXIF_ROWS_EXIF> g_exif = EXIF_DEFAULT;
std::array<exifmux_tag_t, EXIF_ROWS_GPS> g_gps = GPS_DEFAULT;
std::array<exifmux_tag_t, EXIF_ROWS_IFD1> g_ifd1 = IFD1_DEFAULT;
std::array<exifmux_tag_t, EXIF_ROWS_IPTC> g_iptc = IPTC_DEFAULT;

// An out-of-line value above this cannot stand in an APP1 (or APP13) segment at all.
constexpr uint64_t SEGMENT_MAX = 0xffff;

// Clearing the pointer makes a second call harmless and keeps a released block from being returned
// to the pool twice.
void release_data(exifmux_tag_t& r)
{
    if (r.data)
        mw_mpl_rel(1, r.data);
    r.data = nullptr;
}

// Configuring an IFD0, EXIF or IFD1 row.
int configure_row(exifmux_tag_t& r, const exifmux_tag_cfg_t& cfg)
{
    // fmt_exifmux_configure_tag() overwrites the pointer without releasing it, and leaves it alone
    // for inline values. Without this step a replaced block would leak, and a row going from 24
    // bytes to 4 would keep its old block.
    release_data(r);
    // A computed row takes neither count nor value from the caller: the command merely switches it
    // on. This is how 0x8825 in IFD0, off by default, gets enabled, and a count of 0 is no error
    // here.
    if (r.flags & EXIF_FL_COMPUTED) {
        r.state = EXIF_TAG_BUILTIN;
        return 0;
    }
    const int er = fmt_exifmux_configure_tag(&r, &cfg);
    if (er != 0) {
        printk("fmt_exidmux_set() cannot fmt_exifmux_configure_tag()");
        return er;
    }
    // The state changes only after success, so a row that was off stays off when its block cannot
    // be had.
    r.state = EXIF_TAG_CONFIGURED;
    r.count = uint32_t(cfg.count);
    r.value = uint32_t(cfg.value);
    return 0;
}

// The message is used as a printk format and must contain exactly one unsigned conversion, for the
// tag.
int disable_row(exifmux_tag_t& r, const char* mandatory_msg)
{
    // Refusing a mandatory row counts as success for the caller; only the log tells.
    if (r.flags & EXIF_FL_MANDATORY) {
        printk(mandatory_msg, unsigned(r.tag));
        return 0;
    }
    release_data(r);
    // Count and value stay as they were last set; switching a row off does not bring back its
    // defaults.
    r.state = EXIF_TAG_OFF;
    return 0;
}

// GPS and IPTC rows: a fixed count must match; then as any row.
int configure_counted(exifmux_tag_t& r, const exifmux_tag_cfg_t& cfg, const char* count_msg, const char* fail_msg)
{
    // Checked before anything is released, so a refused command leaves the row and its block as
    // they were. GPS tag 0x02 has a fixed count of 3: a count of 2 is logged and answered with 0.
    if ((r.flags & EXIF_FL_FIXED) && r.count != uint32_t(cfg.count)) {
        printk(count_msg, unsigned(r.tag), unsigned(r.count), unsigned(uint32_t(cfg.count)));
        return 0;
    }
    release_data(r);
    const int er = fmt_exifmux_configure_tag(&r, &cfg);
    if (er != 0) {
        printk("%s", fail_msg);
        return er;
    }
    r.state = EXIF_TAG_CONFIGURED;
    r.count = uint32_t(cfg.count);
    r.value = uint32_t(cfg.value);
    return 0;
}

} // namespace

// The span refers to the live table, so writes through it take effect at once. An unknown id gives
// an empty span, which makes exifmux_find_tag() return null.
std::span<exifmux_tag_t> exifmux_table(exif_table_id t)
{
    switch (t) {
    case EXIF_T_IFD0: return g_ifd0;
    case EXIF_T_EXIF: return g_exif;
    case EXIF_T_GPS: return g_gps;
    case EXIF_T_IFD1: return g_ifd1;
    case EXIF_T_IPTC: return g_iptc;
    default: return {};
    }
}

// Rows that are off are found too; a caller who cares must look at the state.
exifmux_tag_t* exifmux_find_tag(exif_table_id t, uint16_t tag)
{
    for (exifmux_tag_t& r : exifmux_table(t))
        if (r.tag == tag)
            return &r;
    return nullptr;
}

// The copies reset every data pointer to null without releasing it, so a block still held at this
// point would be lost to its pool.
void exifmux_tags_defaults()
{
    g_ifd0 = IFD0_DEFAULT;
    g_exif = EXIF_DEFAULT;
    g_gps = GPS_DEFAULT;
    g_ifd1 = IFD1_DEFAULT;
    g_iptc = IPTC_DEFAULT;
}

// The four characters are packed first character highest, so versions compare as plain numbers:
// "0221" is 0x30323231, below EXIF_VERSION_0230 at 0x30323330.
uint32_t exifmux_exif_version()
{
    const exifmux_tag_t* v = exifmux_find_tag(EXIF_T_EXIF, 0x9000);
    return v ? v->value : 0;
}

// Sets only the data pointer. The caller releases the old block beforehand and stores state, count
// and value afterwards.
int fmt_exifmux_configure_tag(exifmux_tag_t* row, const exifmux_tag_cfg_t* cfg)
{
    const auto count = uint32_t(cfg->count);
    if (count == 0) {
        printk("fmt_exifmux_configure_tag() tag count = 0, tag 0x%x", unsigned(row->tag));
        return -1;
    }
    // The size follows from the row's own type, as the record carries none. Two SHORTs make 4
    // bytes and stay inline; three RATIONALs make 24 and need a block. In 32 bits, 0x20000000
    // RATIONALs would wrap to 0 and pass as inline.
    const uint64_t size = exifmux_value_size(row->type, count);
    if (size <= 4)
        return 0;
    void* block = nullptr;
    // A value no segment can hold is refused as a block the pool cannot give.
    if (size > SEGMENT_MAX || mw_mpl_get(1, &block, nullptr, uint32_t(size)) != 0) {
        printk("fmt_exifmux_get_mpl() cannot get mpl");
        printk("fmt_exifmux_configure_tag() cannot get mpl, run out of memory?");
        return -1;
    }
    auto* data = static_cast<uint8_t*>(block);
    // The source must hold all of the computed size, and its bytes are copied without swapping. A
    // null source still gives a block, filled with zeros.
    if (const auto* src = reinterpret_cast<const uint8_t*>(cfg->data))
        std::memcpy(data, src, size_t(size));
    else
        std::memset(data, 0, size_t(size));
    row->data = data;
    return 0;
}

int exifmux_tags_set(uint32_t param, mw_arg_t value, uint8_t* iso_snap, uint8_t* flash_mask, uint8_t* iptc_count)
{
    switch (param) {
    // These two codes carry the number itself rather than an address, so they are served before
    // the null check and 0 is a valid argument; only the low 8 bits are kept.
    case EXIF_SET_ISO_SNAP: *iso_snap = uint8_t(value); return 0;
    case EXIF_SET_FLASH_MASK: *flash_mask = uint8_t(value); return 0;
    default: break;
    }
    if (!value)
        return -1;
    // The disabling codes hand only the tag, which leads the cfg record as well.
    const uint16_t tag = *reinterpret_cast<const uint16_t*>(value);
    // Only the setting codes may read past the tag through this pointer, since a disabling caller
    // may have passed just two bytes.
    const auto* cfg = reinterpret_cast<const exifmux_tag_cfg_t*>(value);
    // One pair of codes serves both IFD0 and the EXIF IFD: IFD0 is searched first, then the EXIF
    // table. A tag in neither is ignored with 0.
    exifmux_tag_t* ifd0_or_exif = exifmux_find_tag(EXIF_T_IFD0, tag);
    const bool in_ifd0 = ifd0_or_exif != nullptr;
    if (!ifd0_or_exif)
        ifd0_or_exif = exifmux_find_tag(EXIF_T_EXIF, tag);
    switch (param) {
    case EXIF_SET_IFD1_TAG: {
        exifmux_tag_t* r = exifmux_find_tag(EXIF_T_IFD1, tag);
        return r ? configure_row(*r, *cfg) : 0;
    }
    case EXIF_SET_IFD0_TAG: return ifd0_or_exif ? configure_row(*ifd0_or_exif, *cfg) : 0;
    case EXIF_OFF_IFD1_TAG: {
        exifmux_tag_t* r = exifmux_find_tag(EXIF_T_IFD1, tag);
        return r ? disable_row(*r, "Exifmux: Tag 0x%x is mandatory for ifd1, cannot be disabled.") : 0;
    }
    case EXIF_OFF_IFD0_TAG:
        if (!ifd0_or_exif)
            return 0;
        // Both tables share the same handling; in_ifd0 only selects the wording.
        return disable_row(*ifd0_or_exif, in_ifd0 ? "Exifmux: Tag 0x%x is mandatory for ifd0, cannot be disabled."
                                                  : "Exifmux: Tag 0x%x is mandatory for exif ifd, cannot be disabled.");
    case EXIF_SET_GPS_TAG: {
        // GPS rows are accepted only while IFD0's pointer row 0x8825 is on, so that row has to be
        // configured first; otherwise the command is logged, dropped and answered with 0.
        const exifmux_tag_t* pointer = exifmux_find_tag(EXIF_T_IFD0, 0x8825);
        if (!pointer || pointer->state == EXIF_TAG_OFF) {
            printk("fmt_exidmux_set(): Tag 34853 should be enabled first");
            return 0;
        }
        if (tag >= EXIF_ROWS_GPS) {
            printk("fmt_exidmux_set(): Unknown tag 0x%x", unsigned(tag));
            return 0;
        }
        return configure_counted(g_gps[tag], *cfg, "fmt_exidmux_set(): The count of tag 0x%x must be %u instead of %u",
                                 "fmt_exidmux_set(): cannot fmt_exifmux_configure_tag()");
    }
    case EXIF_SET_IPTC_TAG: {
        exifmux_tag_t* r = exifmux_find_tag(EXIF_T_IPTC, tag);
        if (!r)
            return 0;
        const bool was_off = r->state == EXIF_TAG_OFF;
        const uint8_t before = r->state;
        const int er = configure_counted(*r, *cfg, "fmt_exifmux_set(): The count of tag 0x%x must be %u instead of %u",
                                         "fmt_exidmux_set(): cannot fmt_exifmux_configure_tag()");
        // Counts only the change from off to on, so configuring 0x0219 twice adds one. The state
        // has to be compared as well because a refused count also returns 0: 0x0237 with a count
        // of 7 instead of 8 stays off and is not counted.
        if (er == 0 && was_off && r->state != before)
            ++*iptc_count;
        return er;
    }
    default: return -1;
    }
}
