// The sink's E-EDID: reading it block by block over the display data channel, checking the block
// checksums, and parsing the EDID 1.3 base block and its CEA-861 extensions into one sink
// capability record; and the table of CEA-861 and computer video timings that the HDMI driver
// matches and programs formats from.
//
// The record keeps its byte layout (1734 bytes, multi-byte fields little-endian and unaligned on
// the target). Where the target kept a pointer to a block or a descriptor, the host keeps the
// byte offset of that block inside the record, so the record's size is the target's.
//
// Every data block, descriptor and field is read inside the 128-byte block it belongs to: a
// length that reaches past its block (or past the detailed-timing area) refuses the block instead
// of reading beyond it.
#pragma once

#include <cstddef>
#include <cstdint>

// edid_status values.
inline constexpr uint8_t EDID_OK = 0;
inline constexpr uint8_t EDID_BAD_HEADER = 8;
inline constexpr uint8_t EDID_OLD_VERSION = 9;
inline constexpr uint8_t EDID_NO_EXTENSION = 12;
inline constexpr uint8_t EDID_NO_HDMI = 13;
inline constexpr uint8_t EDID_BLOCK_MAP = 14;
inline constexpr uint8_t EDID_NO_SINK = 16;
inline constexpr uint8_t EDID_CHECKSUM = 17;
inline constexpr uint8_t EDID_BAD_DATA_BLOCK = 18; // a data block or a field reaches past its block
inline constexpr uint8_t EDID_NO_TIMING = 33;
inline constexpr uint8_t EDID_UNKNOWN = 0xff;

inline constexpr uint8_t SINK_HDMI = 2;
inline constexpr uint8_t SINK_PARSE_FAILED = 4;

inline constexpr unsigned SINK_TIMINGS = 32;
inline constexpr unsigned SINK_VICS = 16;
inline constexpr unsigned SINK_HDMI_VICS = 7;
inline constexpr unsigned SINK_3D_ORDER = 10; // 2D_VIC_order entries the record has room for

struct __attribute__((packed)) hdmi_timing_entry_t {
    uint16_t pclk; // 10 kHz
    uint16_t h_active;
    uint16_t v_active;
    uint16_t h_blank;
    uint16_t v_blank;
    uint16_t h_sync_off;
    uint16_t v_sync_off;
    uint16_t h_sync_w;
    uint16_t v_sync_w;
    uint16_t h_size_mm;
    uint16_t v_size_mm;
    uint8_t h_border;
    uint8_t v_border;
    uint8_t interlaced;
    uint8_t stereo;
    uint8_t sync_type;
    uint8_t spare[2];
    uint8_t vic;
};
static_assert(sizeof(hdmi_timing_entry_t) == 30);

struct __attribute__((packed)) hdmi_vic_slot_t {
    uint8_t vic;
    uint16_t struct_3d; // bit s: 3D structure s supported
    uint16_t detail_3d;
};
static_assert(sizeof(hdmi_vic_slot_t) == 5);

struct __attribute__((packed)) hdmi_sink_t {
    uint8_t edid_status;
    uint8_t sink_kind;
    uint8_t cable_state;
    uint8_t ext_single;
    uint8_t reserved4;
    uint32_t base_ref; // record offset of the base block (0: none)
    uint8_t base[128];
    uint32_t cea_ref; // the single CEA extension
    uint8_t ext1[128];
    uint32_t map_ref; // block 1 as the block map
    uint32_t std_timing_ref[8];
    uint32_t desc_ref[4];
    uint8_t reserved321[16];
    uint32_t blk2_ref;
    uint8_t blk2[128];
    uint32_t blk3_ref;
    uint8_t blk3[128];
    uint8_t reserved601[36];
    hdmi_timing_entry_t timings[SINK_TIMINGS];
    uint16_t format_row;
    uint16_t cea_only;
    uint8_t need_interlaced;
    uint8_t fifty_hz;
    uint8_t vsdb[5]; // OUI (3 bytes), CEC physical address a.b, c.d
    uint8_t vsdb_ext[3];
    uint8_t latency[4];
    uint8_t hdmi_video;
    uint8_t hdmi_len;
    uint8_t hdmi_vics[SINK_HDMI_VICS];
    uint16_t struct_all_3d;
    uint16_t mask_3d;
    uint8_t vic_order_3d[2 * SINK_3D_ORDER];
    uint8_t color_caps;
    uint32_t audio_caps;
    uint8_t reserved1653;
    hdmi_vic_slot_t vics[SINK_VICS];
};
static_assert(sizeof(hdmi_sink_t) == 1734);
static_assert(offsetof(hdmi_sink_t, timings) == 637);
static_assert(offsetof(hdmi_sink_t, format_row) == 1597);
static_assert(offsetof(hdmi_sink_t, vsdb) == 1603);
static_assert(offsetof(hdmi_sink_t, color_caps) == 1648);
static_assert(offsetof(hdmi_sink_t, vics) == 1654);

// One row of the timing table.
struct __attribute__((packed)) hdmi_cea_timing_t {
    uint8_t code;
    uint8_t code2; // the 16:9 twin
    uint8_t variant;
    uint16_t pclk; // 10 kHz
    uint8_t scan;  // bit 2: interlaced
    uint16_t field_rate; // Hz x 100
    uint16_t h_total;
    uint16_t v_total;
    uint16_t h_start;
    uint16_t v_start;
    uint16_t h_active;
    uint16_t v_active;
    uint16_t sync;
    uint16_t h_sync_w;
    uint16_t v_sync_w;
    uint16_t v_back;
    uint16_t h_back;
    uint16_t h_front;
    uint16_t v_front;
    uint16_t half_line;
    uint8_t repetition;
};
static_assert(sizeof(hdmi_cea_timing_t) == 37);

inline constexpr unsigned CEA_TIMING_ROWS = 83;
inline constexpr uint8_t CEA_SCAN_INTERLACED = 0x04;

// Reads 128 bytes of the sink's EDID at (segment, offset) into buf; returns their 8-bit sum.
using edid_block_reader = int (*)(uint8_t segment, uint8_t offset, uint8_t* buf);

int hdmi_read_eedid(hdmi_sink_t* sink, edid_block_reader read_block);
void hdmi_parse_edid(hdmi_sink_t* sink);
// 0, or -1 when a data block or descriptor reaches past the block (edid_status 18).
int hdmi_parse_cea(hdmi_sink_t* sink, int selector);

void hdmi_sink_add_dtd(const uint8_t* descriptor, hdmi_sink_t* sink);
void hdmi_sink_add_vic(hdmi_sink_t* sink, uint8_t vic);
uint8_t hdmi_match_timing(const hdmi_timing_entry_t* entry);
int hdmi_sink_find_timing(hdmi_sink_t* sink, uint16_t h_active, uint16_t v_active, uint16_t h_sync_off,
                          uint8_t interlaced);
void hdmi_sink_set_vic(hdmi_sink_t* sink, unsigned slot, uint8_t vic);
void hdmi_sink_set_3d_struct(hdmi_sink_t* sink, unsigned slot, uint16_t mask);
void hdmi_sink_add_3d(hdmi_sink_t* sink, unsigned slot, unsigned structure, unsigned detail);
uint8_t hdmi_sink_get_color_caps(const hdmi_sink_t* sink);
uint32_t hdmi_sink_get_audio_caps(const hdmi_sink_t* sink);
// The sink's CEC physical address (a.b.c.d as 0xabcd); 0 when the EDID carried none.
uint16_t hdmi_sink_phys_addr(const hdmi_sink_t* sink);

int hdmi_get_cea_timing(unsigned row, hdmi_cea_timing_t* out);
uint8_t hdmi_block_sum(const uint8_t* block);

// An InfoFrame in the driver's working form: type, version, length, checksum, then data bytes,
// each kept in the low byte of a 16-bit word.
struct hdmi_infoframe_t {
    uint16_t type;
    uint16_t version;
    uint16_t length;
    uint16_t checksum;
    uint16_t data[28];
};
void hdmi_infoframe_checksum(hdmi_infoframe_t* frame);
