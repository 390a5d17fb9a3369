// The in-memory model of a drive's AVCHD play lists: play lists with their play items, sub items,
// marks and extension records in arrays allocated at full capacity, the play-item id, the two
// free-number maps, the database's limits, and the operations that add, remove and find entries.
// The model takes no lock: the database holds the drive context's lock around every call.
#pragma once

#include <cstdint>

#include "src/mw/dmf/avchd_plist_rec.h"

// The database's configuration flags and the limits the model enforces.
inline constexpr uint32_t AVCHD_FLAG_COPY_CREATES = 0x4;
inline constexpr uint32_t AVCHD_FLAG_LOWEST_CLIP = 0x8;
inline constexpr uint32_t AVCHD_FLAG_LOWEST_PLIST = 0x10;
inline constexpr uint32_t AVCHD_FLAG_KEEP_CLIPS = 0x100;
inline constexpr uint32_t AVCHD_FLAG_NO_CLIP_CHECK = 0x400;
struct avchd_t {
    uint32_t flags = 0x51f;
    uint32_t max_plist_num = 2000;
    uint32_t max_pitem_per_plist = 999;
    uint32_t max_subitem_per_plist = 255;
    uint32_t max_pitem = 4000;
    uint32_t max_tidx = 2000;
    uint32_t max_plist = 4;
    uint32_t max_ext_block = 1;
    uint32_t max_fp_title = 4;
    uint32_t max_menu_title = 4;
    uint32_t max_movie_title = 4;
    uint32_t max_mobj = 10;
    uint32_t max_mobj_cmd = 20;
    uint8_t mode = 0; // 1: index blocks are made of the second kind
    uint32_t mark_split = 950;
    uint16_t maker_id = 0x1122;
    uint16_t model_code = 0;
    uint8_t new_kind = 0;
    uint8_t new_format = 4;
    uint8_t idx_dirty = 0, mobj_dirty = 0;
};
// The arrays are allocated for the largest limits the database accepts, so that raising a limit
// never outgrows an array already handed out.
inline constexpr uint32_t AVCHD_PLIST_CAP = 10;
inline constexpr uint32_t AVCHD_PITEM_CAP = 999;
inline constexpr uint32_t AVCHD_SUBITEM_CAP = 256;
// The one configuration of the system (the database sets and changes it).
avchd_t& avchd_config();

// Continuation of the scene of the item before it.
inline constexpr uint8_t AVCHD_CC_CONTINUE = 6;
inline constexpr uint16_t AVCHD_NO_TIDX = 0xffff;

struct avchd_ext_entry_t {
    uint16_t id1, id2;
    uint32_t start, len;
};

struct avchd_plist_meta_t {
    uint16_t maker_id, model_code;
    uint16_t tidx;
    uint8_t bit6, bit5, bits4_1, bit0;
    uint8_t date[7];
    uint8_t attr_a, attr_b;
    uint8_t name[255];
    uint32_t tail;
};

struct avchd_ext_mark_t {
    uint32_t len;
    uint32_t offset;
    uint16_t tidx;
    avchd_mark_ext_t* data;
};

struct avchd_maker_data_t {
    uint16_t maker_id, model_code;
    uint32_t start, len;
    uint8_t* data;
};

struct avchd_ext_block_t {
    uint32_t info_len;
    uint32_t info_offset;
    uint32_t maker_offset;
    uint16_t ext_mark_count;
    uint16_t maker_count;
    avchd_plist_meta_t* plist_meta;
    avchd_maker_data_t* makers;
    avchd_ext_mark_t* ext_marks;
};

struct avchd_plist_ext_t {
    avchd_ext_block_t* blocks;
    avchd_ext_entry_t* entries;
    uint32_t cur_entry;
    uint16_t entry_count;
};

struct avchd_mark_list_t {
    avchd_mark_t* marks;
    uint16_t count;
};

struct avchd_plist_tbl_t {
    uint32_t max_id;
    uint16_t plist_count;
    avchd_plist_t* plists;
    avchd_mark_list_t* mark_lists;
    avchd_plist_ext_t* exts;
    int32_t scene_count;
    int32_t pitem_count;
    int32_t cur_pitem;
    int32_t cur_subitem;
    int32_t cur_plist;
    int32_t mark_count;
    int32_t cur_mark;
    uint32_t freeidx_len;
    uint8_t* freeidx;
    uint32_t freeplist_len;
    uint8_t* freeplist;
};

// The table's arrays of max_plist entries and both maps: 0, or -1 when the pool refuses.
int avchd_create_plist_tbl(avchd_plist_tbl_t* t);
int avchd_create_freeidx_mem(avchd_plist_tbl_t* t);
int avchd_create_freeplist_mem(avchd_plist_tbl_t* t);
// Everything the table holds back to the pool, the table left zeroed.
void avchd_destroy_plist_tbl(avchd_plist_tbl_t* t);
// A new play list in the next slot, its arrays allocated when the slot has none, its number set
// in the free-play-list map; it becomes the current play list. Its index, or -1.
int avchd_new_plist(avchd_plist_tbl_t* t, uint32_t num, uint8_t kind, uint8_t video_format);

// Play-item ids.
uint32_t avchd_id_clip(uint32_t id);
void avchd_id_split(uint32_t id, uint32_t* plist, uint32_t* clip);
void avchd_update_max_id(avchd_plist_tbl_t* t, uint32_t id);

// Free-number maps.
int avchd_freeidx_find(avchd_plist_tbl_t* t, int mode);
int avchd_freeplist_find(avchd_plist_tbl_t* t, int mode);
int64_t avchd_get_free_pitem_id(avchd_plist_tbl_t* t, uint32_t plist, int mode);
int avchd_get_free_plist_num(avchd_plist_tbl_t* t, int mode);
int avchd_freeidx_set(avchd_plist_tbl_t* t, uint32_t id);
int avchd_freeidx_clear(avchd_plist_tbl_t* t, uint32_t id);
int avchd_freeplist_set(avchd_plist_tbl_t* t, uint32_t num);
int avchd_freeplist_clear(avchd_plist_tbl_t* t, uint32_t num);

// Play lists.
int avchd_find_plist(avchd_plist_tbl_t* t, uint32_t num);
int avchd_plist_select(avchd_plist_tbl_t* t, uint32_t num);
int avchd_plist_cur_num(avchd_plist_tbl_t* t);
int avchd_plist_first(avchd_plist_tbl_t* t, uint32_t* num);
int avchd_plist_last(avchd_plist_tbl_t* t, uint32_t* num);
int avchd_plist_next(avchd_plist_tbl_t* t, uint32_t* num);
int avchd_plist_prev(avchd_plist_tbl_t* t, uint32_t* num);
int avchd_del_plist(avchd_plist_tbl_t* t, uint32_t num);
int avchd_release_plist(avchd_plist_tbl_t* t, int index);
int avchd_release_mark_list(avchd_plist_tbl_t* t, int index);
int avchd_release_plist_ext(avchd_plist_tbl_t* t, int index);
int avchd_release_plist_tbl(avchd_plist_tbl_t* t);
int avchd_get_plist_name(avchd_plist_tbl_t* t, uint32_t num, char16_t* out);
int avchd_plist_count_of(const avchd_plist_t* pl, int what);
int avchd_tbl_count_of(const avchd_plist_tbl_t* t, int what);

// Play items, sub items and marks of the current play list.
int avchd_add_pitem(avchd_plist_tbl_t* t, const avchd_pitem_t* pi, uint8_t video_format);
int avchd_add_subitem(avchd_plist_tbl_t* t, const avchd_subitem_t* si, uint32_t id);
int avchd_find_pitem(avchd_plist_tbl_t* t, uint32_t id, int* plist_index);
int avchd_plist_find_clip(const avchd_plist_t* pl, uint32_t clip);
int avchd_del_pitem(avchd_plist_tbl_t* t, uint32_t id, int block);
int avchd_dec_scene_len(avchd_plist_tbl_t* t, uint32_t id);
int avchd_inc_pitem_marks(avchd_plist_tbl_t* t, int n);
int avchd_add_mark(avchd_plist_tbl_t* t, const avchd_mark_t* m);
int avchd_del_pitem_marks(avchd_plist_tbl_t* t, int plist, int pitem, int count, int block);
int avchd_mark_count_of(const avchd_mark_list_t* ml);
int avchd_set_first_mark_pos(avchd_plist_tbl_t* t, uint32_t pos);

// Extension records.
int avchd_add_ext_entry(avchd_plist_ext_t* x, const avchd_ext_entry_t* e);
int avchd_ext_entry_count(const avchd_plist_ext_t* x);
int avchd_ext_first(avchd_plist_ext_t* x);
int avchd_ext_next(avchd_plist_ext_t* x);
int avchd_add_ext_mark(avchd_ext_block_t* b, const avchd_ext_mark_t* m);
int avchd_add_maker_data(avchd_ext_block_t* b, const avchd_maker_data_t* d);
int avchd_del_ext_mark(avchd_plist_tbl_t* t, int plist, int mark, int block);
int avchd_ext_mark_tidx(const avchd_ext_block_t* b, int index);

// The thumbnail-index entry an extension mark refers to is deleted through this hook (the
// thumbnail-index table sets it); none: nothing to delete.
extern void (*avchd_tidx_delete_hook)(avchd_plist_tbl_t* t, uint16_t tidx);

// Operations that read the play-list file at path (opened for reading, closed before they
// return); -1 when it cannot be opened or a read falls short.
// A dated mark after mark k of the current play list, on the play item of the clip.
int avchd_insert_mark(avchd_plist_tbl_t* t, const char16_t* path, uint32_t clip, int k, const avchd_mark_info_t* in,
                      int block);
int avchd_load_last_ext_mark(const char16_t* path, avchd_ext_block_t* b, uint16_t key);
int avchd_read_mark_flag(const char16_t* path, avchd_ext_block_t* b, int index, uint8_t* flag);
// A clip of the current play list was divided and its new part appended as the last play item
// with the last mark and extension mark: the scene is cut after the divided item (the scene
// start c, or a continuation item d) and the new clip heads a scene of the items that followed,
// re-timed behind it (placed right after the cut with AVCHD_FLAG_KEEP_CLIPS, else last).
int avchd_divide_at_start(const char16_t* path, avchd_plist_tbl_t* t, int c, int block);
int avchd_divide_in_scene(const char16_t* path, avchd_plist_tbl_t* t, int d, int block);
// The play item's IN and OUT times, and its entry mark's time stamp, over the file's records.
int avchd_set_pitem_times(const char16_t* path, avchd_plist_tbl_t* t, uint32_t id, uint32_t in, uint32_t out, int block);
// The scene of the clip in the real play list (both by path) copied to the end of virtual play list
// `virt` (a table index), with the scene's entry mark: -3 when it would overflow, -2 when the video
// formats differ, -1 on other failures.
int avchd_vplist_add_scene(avchd_plist_tbl_t* t, const char16_t* real, const char16_t* clip_path, int block, int virt);
// The calendar time now into the metadata's BCD date.
void avchd_plist_meta_set_now(avchd_plist_meta_t* meta);
