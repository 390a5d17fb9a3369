// The AVCHD database: the media-file manager's implementation of DMF id 1. One context per drive
// that has an AVCHD instance (at most five) holds the drive's navigation tables; the database
// builds the paths of the AVCHD tree under the context's root and answers the media-file
// manager's navigation commands on the active drive.
#pragma once

#include <cstdint>

#include "src/mw/dmf/avchd_plist.h"
#include "src/mw/dmf/avchd_tables.h"
#include "src/mw/dmf/avchd_util.h"
#include "src/mw/mw_cmd.h"

inline constexpr uint32_t AVCHD_DMF_ID = 1;
inline constexpr int AVCHD_CTX_MAX = 5;
inline constexpr int AVCHD_ROOT_UNITS = 13;
inline constexpr int AVCHD_PATH_CAP = 64;

struct avchd_ctx_t {
    int32_t drive = -1;
    int16_t lock = 0;
    char16_t root[AVCHD_ROOT_UNITS] = {};
    avchd_plist_tbl_t plist_tbl{};
    avchd_tables_t tables{};
    bool rebuilt_mobj = false; // the scan made the movie objects with a rebuilt index
};

// The limits record of the get- and set-limits commands.
struct avchd_limits_t {
    uint32_t flags;
    uint16_t unused;
    uint16_t max_plist_num, max_pitem_per_plist, max_subitem_per_plist, max_pitem, max_tidx, mark_split, max_plist;
    uint16_t max_fp_title, max_menu_title, max_movie_title, max_mobj, max_mobj_cmd;
};

// The path kinds of the AVCHD tree.
enum : int {
    AVCHD_PATH_BDM = 0, AVCHD_PATH_BACKUP = 1, AVCHD_PATH_CPI = 2, AVCHD_PATH_MPL = 3, AVCHD_PATH_MTS = 4,
    AVCHD_PATH_INDX = 5, AVCHD_PATH_TDT = 6, AVCHD_PATH_IDX = 7, AVCHD_PATH_TID = 8, AVCHD_PATH_COMPANION = 9,
};

// The commands of dmf_avchd_func.
enum : uint32_t {
    AVCHD_CMD_SELECT = 0xbc000010, AVCHD_CMD_SCENE_START = 0xbc000011, AVCHD_CMD_NEXT = 0xbc000012,
    AVCHD_CMD_PREV = 0xbc000013, AVCHD_CMD_FIRST = 0xbc000014, AVCHD_CMD_LAST = 0xbc000015,
    AVCHD_CMD_IS_FIRST = 0xbc000016, AVCHD_CMD_IS_LAST = 0xbc000017, AVCHD_CMD_SCENE_INDEX = 0xbc00001b,
    AVCHD_CMD_COUNT = 0xbc00001d, AVCHD_CMD_CREATE = 0xbc000021, AVCHD_CMD_COPY_SCENE = 0xbc000022, AVCHD_CMD_MOVE_SCENE = 0xbc000023,
    AVCHD_CMD_PATH = 0xbc000026, AVCHD_CMD_CORRESPONDING = 0xbc000027, AVCHD_CMD_IDX_PATH = 0xbc000028, AVCHD_CMD_SEGMENT = 0xbc00002a,
    AVCHD_CMD_SCENE_LEN = 0xbc00002b, AVCHD_CMD_SET_MAX_ID = 0xbc00002c, AVCHD_CMD_MAX_ID = 0xbc00002d,
    AVCHD_CMD_NOTHING = 0xbc00002e, AVCHD_CMD_RESCAN = 0xbc000031, AVCHD_CMD_SCAN = 0xbc00005e, AVCHD_CMD_SET_LIMITS = 0xbc000034, AVCHD_CMD_GET_LIMITS = 0xbc000035,
    AVCHD_CMD_INTERNAL = 0xbc000061, AVCHD_CMD_SET_MAKER_ID = 0xbc000062, AVCHD_CMD_SET_MODEL = 0xbc000063,
    AVCHD_CMD_GET_MAKER_ID = 0xbc000064, AVCHD_CMD_GET_MODEL = 0xbc000065, AVCHD_CMD_MAKER_DATA = 0xbc000066,
    AVCHD_CMD_TIDX_FIND = 0xbc000069, AVCHD_CMD_ZERO = 0xbc000081,
    AVCHD_CMD_DELETE = 0xbc00001c, AVCHD_CMD_DELETE_ALL = 0xbc000020, AVCHD_CMD_CHECK_TMP = 0xbc000029,
    AVCHD_CMD_REMOVE_OBJ = 0xbc00002f, AVCHD_CMD_REMOVE_ALL = 0xbc000030, AVCHD_CMD_MODIFY = 0xbc000060,
    AVCHD_CMD_DIVIDE = 0xbc000068,
};

// The application hears a rescan begin and end.
inline constexpr uint32_t AVCHD_EVENT_SCAN_START = 0x4006000d, AVCHD_EVENT_SCAN_DONE = 0x4006000e;

int dmf_avchd_init(mw_dmf_reg_t* rec);
int dmf_avchd_create(const void* inst);
int dmf_avchd_func(mw_cmd_t code, mw_arg_t arg);
extern const mw_dmf_ops_t avchd_dmf_ops;

// Back to power-on state (tests): every context released, the defaults back.
void avchd_db_reset();

// The lock of the context, created on first use.
class avchd_ctx_lock_t {
  public:
    explicit avchd_ctx_lock_t(avchd_ctx_t* c) : c_(c)
    {
        if (c_ && c_->lock < 1) {
            const int id = avchd_lock_create();
            c_->lock = int16_t(id > 0 ? id : 0);
        }
        held_ = c_ && c_->lock > 0 && avchd_lock(c_->lock) >= 0;
    }
    ~avchd_ctx_lock_t()
    {
        if (held_)
            avchd_unlock(c_->lock);
    }
    avchd_ctx_lock_t(const avchd_ctx_lock_t&) = delete;
    avchd_ctx_lock_t& operator=(const avchd_ctx_lock_t&) = delete;
    bool held() const { return held_; }

  private:
    avchd_ctx_t* c_;
    bool held_ = false;
};

// The first context of the drive index, the active drive's, or the one at a slot.
avchd_ctx_t* avchd_find_ctx(int drive);
avchd_ctx_t* avchd_active_ctx();
avchd_ctx_t* avchd_ctx_at(int slot);
// The drive's maker data given to every new index block.
const uint8_t* avchd_maker_data(uint32_t* len);

// Paths of the AVCHD tree: 0, or -1 when the kind is unknown, the context has no root or the
// path does not fit cap units with its terminator.
int avchd_get_path(int kind, uint32_t num, char16_t* out, int cap);
int avchd_get_path_on(avchd_ctx_t* c, int kind, uint32_t num, char16_t* out, int cap);
// The thumbnail index: THUMB.TID written whole from the table (0, or -1 when it cannot be
// written), and the thumbnail number of a mark of the current play list (0xffff: the mark of the
// clip's play item), -1 when it has none.
struct avchd_writer_t;
int avchd_write_tidx(avchd_tidx_tbl_t* t, avchd_writer_t& w);
int avchd_write_tidx_file(avchd_ctx_t* c);
int avchd_mark_thumbnail(avchd_ctx_t* c, int clip, int mark);

// The clip number of a path: the five characters before its extension; -1 when there are none.
int avchd_num_from_path(const char16_t* path);
