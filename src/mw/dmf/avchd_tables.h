// The other tables of a drive's AVCHD context: the movie titles of INDEX.BDM's Indexes section,
// its maker extension (index blocks with their play-list name tables and maker data), the movie
// objects of MOVIEOBJ.BDM and the thumbnail index of THUMB.TID; their operations and the readers
// that fill them. Every read is checked: a file cut short answers -1.
#pragma once

#include <cstdint>
#include <functional>

#include "src/fio/ff.h"
#include "src/mw/dmf/avchd_plist.h"

struct avchd_title_list_t {
    uint32_t* titles;
    uint16_t count;
    uint32_t cur;
    uint32_t top_menu;
    uint32_t first_play;
};

struct avchd_idx_name_t {
    uint32_t num;
    char name[6];
};
struct avchd_idx_title_t {
    uint32_t num;
    char name[6];
    uint8_t kind;
    uint16_t value;
};
struct avchd_idx_titles_t {
    avchd_idx_name_t* fp;
    avchd_idx_name_t* menu;
    avchd_idx_title_t* movie;
    uint32_t cur_movie;
    uint16_t movie_count;
    uint32_t cur_fp;
    uint16_t fp_count;
    uint32_t cur_menu;
    uint16_t menu_count;
};

inline constexpr uint32_t AVCHD_MAKER_AREA = 32;
struct avchd_idx_block_t {
    uint16_t maker_id, model_code;
    uint8_t maker_area[AVCHD_MAKER_AREA];
    uint8_t kind_a, kind_b, kind_c, flag;
    uint16_t tidx;
    uint8_t bit6, bit5, bits4_1, bit0;
    uint8_t date[7];
    uint8_t attr_a, attr_b;
    uint8_t name[255];
    uint32_t tail;
    avchd_maker_data_t* makers;
    avchd_idx_titles_t titles;
    uint16_t maker_count;
    uint32_t cur_maker;
};

struct avchd_idx_tbl_t {
    avchd_idx_block_t* blocks;
    avchd_ext_entry_t* entries;
    uint32_t cur;
    uint16_t count;
};

inline constexpr uint32_t AVCHD_MOBJ_CMD_BYTES = 12;
struct avchd_mobj_ele_t {
    uint8_t* cmds;
    uint32_t offset;
    uint32_t last;
    uint32_t ncmd;
};
struct avchd_mobj_tbl_t {
    avchd_mobj_ele_t* elems;
    uint32_t cur;
    uint32_t count;
};

struct avchd_tidx_ent_t {
    uint16_t key;
    uint16_t num;
    uint32_t val32;
    uint16_t val16a, val16b;
};
struct avchd_tidx_tbl_t {
    avchd_tidx_ent_t* ents;
    uint16_t count;
    uint16_t next_num;
    uint16_t hdr_value;
};

// The arrays are allocated for the largest limits the database accepts.
inline constexpr uint32_t AVCHD_TITLE_CAP = 16;
inline constexpr uint32_t AVCHD_MOBJ_CAP = 64;
inline constexpr uint32_t AVCHD_MOBJ_CMD_CAP = 256;
inline constexpr uint32_t AVCHD_TIDX_CAP = 2000;

// The four tables of one drive.
struct avchd_tables_t {
    avchd_title_list_t titles;
    avchd_idx_tbl_t idx;
    avchd_mobj_tbl_t mobj;
    avchd_tidx_tbl_t tidx;
};
// Every array at full capacity from pool 1: 0, or -1 (nothing kept).
int avchd_create_tables(avchd_tables_t* t);
void avchd_destroy_tables(avchd_tables_t* t);

// Movie titles.
int avchd_title_push(avchd_title_list_t* l, uint32_t ref);
int64_t avchd_title_get(const avchd_title_list_t* l, int index);
int avchd_title_del(avchd_title_list_t* l, int index);
int64_t avchd_title_first(avchd_title_list_t* l);
int64_t avchd_title_next(avchd_title_list_t* l);
int avchd_title_count(const avchd_title_list_t* l);

// Index extension and its blocks.
int avchd_idx_add_entry(avchd_idx_tbl_t* x, const avchd_ext_entry_t* e);
int avchd_idx_first(avchd_idx_tbl_t* x);
int avchd_idx_next(avchd_idx_tbl_t* x);
int avchd_idx_count(const avchd_idx_tbl_t* x);
int avchd_idx_block_init(avchd_idx_tbl_t* x, uint16_t maker_id, uint16_t model_code);
void avchd_idx_block_set_kind(avchd_idx_block_t* b, int a);
void avchd_idx_block_set_now(avchd_idx_block_t* b);
int avchd_idx_add_maker_data(avchd_idx_block_t* b, const avchd_maker_data_t* d);
int avchd_idx_add_fp(avchd_idx_titles_t* t, const char* name);
int avchd_idx_add_menu(avchd_idx_titles_t* t, const char* name);
int avchd_idx_add_title(avchd_idx_titles_t* t, const avchd_idx_title_t* e);
int avchd_idx_del_fp(avchd_idx_titles_t* t, uint32_t num);
int avchd_idx_del_menu(avchd_idx_titles_t* t, uint32_t num);
int avchd_idx_del_title(avchd_idx_titles_t* t, uint32_t num);
int avchd_idx_find_title(avchd_idx_titles_t* t, uint32_t num);

// Movie objects.
int add_avchd_mobj_ele(avchd_mobj_tbl_t* m, const avchd_mobj_ele_t* e);
int avchd_del_mobj_ele(avchd_mobj_tbl_t* m, int index);
int avchd_mobj_ncmd(const avchd_mobj_tbl_t* m, int n);

// Thumbnail index.
int avchd_tidx_add(avchd_tidx_tbl_t* t, const avchd_tidx_ent_t* e);
int avchd_del_tidx_ent(avchd_tidx_tbl_t* t, uint16_t key);
int avchd_tidx_next_num(avchd_tidx_tbl_t* t);
int avchd_tidx_find(const avchd_tidx_tbl_t* t, uint16_t num, uint32_t* val32, uint16_t* val16a, uint16_t* val16b);

// Releases: the tables emptied (their arrays stay).
int avchd_release_title_list(avchd_title_list_t* l);
int avchd_release_idx_tbl(avchd_idx_tbl_t* x);
int avchd_release_mobj_tbl(avchd_mobj_tbl_t* m);
int avchd_release_tidx_tbl(avchd_tidx_tbl_t* t);

// Readers: 0, or -1 when the file cannot be opened or a read falls short (the tables keep what was
// read before).
int avchd_read_index_file(const char16_t* path, avchd_tables_t* t);
int avchd_read_indexes(ff_file_t* f, avchd_title_list_t* l);
int avchd_read_idx_ext(avchd_idx_tbl_t* x, ff_file_t* f, uint32_t at);
int avchd_read_idx_block(avchd_idx_block_t* b, ff_file_t* f, uint32_t at);
int avchd_read_index_titles(avchd_idx_block_t* b, ff_file_t* f);
int avchd_read_idx_maker_data(avchd_idx_block_t* b, ff_file_t* f, uint32_t at);
int avchd_read_mobj_file(const char16_t* path, avchd_tables_t* t);
int avchd_read_mobjs(avchd_tables_t* t, ff_file_t* f);
int avchd_read_tidx_file(const char16_t* path, avchd_tables_t* t);
int avchd_read_tidx_body(avchd_tidx_tbl_t* t, ff_file_t* f);

// The entry table of an ExtensionData section at e (INDEX.BDM's and a play list's have one shape):
// each entry handed to add, whose refusal prints full. 0, 1 for an empty section, -1 on a short read.
int avchd_read_ext_table(ff_file_t* f, uint32_t e, const std::function<int(const avchd_ext_entry_t&)>& add,
                         const char* full);

// Names: -1 for different lengths, else the case-blind comparison (-1, 0, 1).
int avchd_wstr_casecmp(const char16_t* a, const char16_t* b);
int avchd_drive_index(const char16_t* path);
bool avchd_dir_exists(const char16_t* path);
