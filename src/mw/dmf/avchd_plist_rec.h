// The records read from an AVCHD play-list file: stream entries and attributes, the stream
// number table, PlayItem, SubPlayItem, mark and mark extension; and the summaries the play-list
// model keeps of each play item and mark (where its record lies in the file, what it refers to).
#pragma once

#include <cstdint>

// A stream of the play item's own clip (type 1: ref is the PID) or of a sub path (type 2: ref is
// the SubPath id, sub_pid the PID).
struct avchdu_stream_entry_t {
    uint8_t type;
    uint16_t ref;
    uint16_t sub_pid;
};

// Coding type, then for video (0x1b) the format and frame rate, for audio (0x80, 0x81) the
// presentation type and sampling code with the language; for graphics (0x90, 0x91) the language.
struct avchdu_stream_attr_t {
    uint8_t type;
    uint8_t format;
    uint8_t rate;
    uint32_t lang;
    uint32_t audio_lang;
};

// Two streams of each kind are kept; the rest of a kind are skipped over.
inline constexpr int AVCHD_STN_KEEP = 2;
struct avchd_stn_group_t {
    avchdu_stream_entry_t entry[AVCHD_STN_KEEP];
    avchdu_stream_attr_t attr[AVCHD_STN_KEEP];
};
struct avchd_stn_t {
    uint8_t n_video, n_audio, n_pg, n_ig;
    avchd_stn_group_t video, audio, pg, ig;
};

struct avchd_pitem_info_t {
    uint32_t clip;
    char codec[4];
    uint8_t cc;
    uint8_t stc_id;
    uint32_t in_time, out_time;
    uint8_t uo_mask[8];
    uint8_t random_access;
    uint8_t still_mode;
    uint16_t still_time;
    avchd_stn_t stn;
};

struct avchd_subitem_info_t {
    char clip_name[5];
    char codec[4];
    uint32_t in_time, out_time;
};

struct avchd_mark_info_t {
    uint8_t mark_type;
    uint16_t pitem_ref;
    uint32_t time_stamp;
    uint16_t entry_pid;
    uint32_t duration;
};

inline constexpr int AVCHD_MARK_EXT_BYTES = 66;
struct avchd_mark_ext_t {
    uint16_t ref;
    uint16_t maker_id, model_code;
    uint8_t kind, flag;
    uint16_t tidx;
    uint8_t bit6, bit5, bits4_1, bit0;
    uint8_t date[7];
    uint8_t attr_a, attr_b;
    uint8_t name[24];
    uint8_t maker_info[16];
    uint8_t tc[14];
};

// Play-item id: 1000000000 + play-list number x 100000 + clip number.
inline constexpr uint32_t AVCHD_ID_BASE = 1000000000u;
inline constexpr uint32_t avchd_pitem_id(uint32_t plist, uint32_t clip) { return AVCHD_ID_BASE + plist * 100000u + clip; }

// The model's summary of a PlayItem; info is parsed on demand.
struct avchd_pitem_t {
    uint32_t len;
    uint32_t offset;
    uint16_t mark_count;
    uint16_t scene_len;
    uint8_t cc;
    uint32_t id;
    avchd_pitem_info_t* info;
};

// The model's summary of a PlayListMark entry.
inline constexpr uint32_t AVCHD_MARK_BYTES = 14;
struct avchd_mark_t {
    uint32_t len;
    uint32_t offset;
    uint16_t pitem;
    avchd_mark_info_t* info;
};

struct avchd_subitem_t {
    uint32_t subpath_len;
    uint32_t subpath_offset;
    uint8_t subpath_type;
    uint32_t offset;
    uint32_t len;
    uint32_t subpath_idx;
    uint32_t clip;
    avchd_subitem_info_t* info;
};

// A play list of the model: its items, sub items and what its AppInfo and name block tell.
struct avchd_plist_t {
    avchd_pitem_t* pitems;
    uint16_t pitem_count;
    uint16_t subitem_count;
    uint16_t num;
    uint8_t video_format;
    uint8_t kind;
    uint8_t appinfo_flag;
    uint16_t scene_count;
    avchd_subitem_t* subitems;
    uint8_t uo_mask[8];
    char16_t name[6];
};
