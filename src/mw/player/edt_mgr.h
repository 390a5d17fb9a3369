// The movie editor: five edit contexts, each bound at its creation to one edit format, whose edit
// lists, marks and options are filled by synchronous commands; the edit operations run in the
// editor task, which reports each outcome to the application with one event.
#pragma once

#include <cstdint>

#include "src/comsvc/app_msg.h"
#include "src/mw/fmt/fmt_edit.h"
#include "src/mw/mw_cmd.h"

// The implementation table: the common head (init, func: context, command, parameter), then the
// slots of context creation and release and the three that answer 0.
struct mw_editor_ops_t {
    mw_ops_t head;
    int (*create)(const mw_format_impl_t* ops, uint32_t with_mark);
    int (*release)(uint32_t index);
    int (*reserved4)();
    int (*reserved5)();
    int (*reserved7)();
};

extern const mw_editor_ops_t edt_mgr_ops;

// Front codes.
enum : mw_cmd_t {
    EDT_CMD_CREATE = 0xbb000002u,
    EDT_CMD_RELEASE = 0xbb000003u,
    EDT_CMD_RESERVED4 = 0xbb000004u,
    EDT_CMD_RESERVED5 = 0xbb000005u,
    EDT_CMD_RESERVED6 = 0xbb000006u,
};
// Commands of a context. Bits 16-23 are flags; EDT_WAIT waits for the editor task to finish.
enum : mw_cmd_t {
    EDT_SET_MARK_A = 0xbb000007u,
    EDT_SET_MARK_B = 0xbb000008u,
    EDT_ADD_FILE = 0xbb000011u,
    EDT_CLEAN_LIST = 0xbb000012u,
    EDT_MAKER_DATA = 0xbb000013u,
    EDT_MARK_INFO = 0xbb000014u,
    EDT_CHECK_MERGE = 0xbb000015u,
    EDT_SET_OPTION = 0xbb000016u,
    EDT_DIVIDE_NEW = 0xbb000021u,
    EDT_DIVIDE = 0xbb000022u,
    EDT_CROP = 0xbb000023u,
    EDT_CROP_NEW = 0xbb000024u,
    EDT_MERGE = 0xbb000025u,
    EDT_MERGE_NEW = 0xbb000026u,
    EDT_RECOVER = 0xbb000027u,
    EDT_DISCARD = 0xbb000028u,
    EDT_PARTIAL_DELETE = 0xbb000029u,
    EDT_PARTIAL_DELETE_NEW = 0xbb00002au,
    EDT_ORIENTATION = 0xbb000030u,
    EDT_WAIT = 0x00010000u,
    EDT_FLAGS = 0x00ff0000u,
};

// Events to the application.
enum : hmsg_t {
    HMSG_EDTMGR_DONE = 0x40090000u,
    HMSG_EDTMGR_FAIL = 0x40090001u,
    HMSG_EDTMGR_LIST_FULL = 0x40090002u,
    HMSG_EDTMGR_DISK_FULL = 0x40090003u,
    HMSG_EDTMGR_UNKNOWN_FORMAT = 0x40090004u,
    HMSG_EDTMGR_ILLEGAL_INTERVAL = 0x40090005u,
    HMSG_EDTMGR_VIDEO_DIFFERS = 0x40090006u,
    HMSG_EDTMGR_AUDIO_DIFFERS = 0x40090007u,
};

inline constexpr int EDT_CONTEXTS = 5;
inline constexpr int EDT_MARKS = 2;
// The context the start-up gives a mark record (the TS mark editor's).
inline constexpr int EDT_MARK_CONTEXT = 2;

// 0xbb000011's record: the file and the data and index stream ids it is read through.
struct edt_add_t {
    const char16_t* name;
    uint32_t a;
    uint32_t b;
};

// 0xbb000014's record and the mark record it is copied into (all but the first byte).
struct edt_mark_t {
    uint8_t in_use;
    uint8_t kind;
    uint16_t flags;
    uint32_t words[3];
};
static_assert(sizeof(edt_mark_t) == 16);

// The event for an edit operation's result. Only 0 and the positive answers are success: every
// negative one the table does not name is a failure.
hmsg_t edtmgr_outcome_event(int result);

// The container extension of a file name ("MP4", "MOV", "m2ts", "MTS", "AVI" or the EXIF editor's
// "JPG", exactly, after the first "."), into ext (five units); 0, or -1 for any other.
int edtmgr_set_format(const char16_t* name, char16_t (&ext)[5]);

// The two files' media records (parsed on demand through a demuxer, with the data and index
// streams a and b) compare: 0, -5 when the pictures differ, -6 when the sound differs, -1 when a
// file cannot be read.
int edtmgr_check_merging_files(const char16_t* first, const char16_t* second, uint32_t a, uint32_t b);

// The bits of the editor event flag: waited for and cleared; set.
int edtmgr_wait_done(uint32_t bits);
int edtmgr_signal_done(uint32_t bits);

// Start-up: the five contexts, one per edit format in the order of mw_impl_ids().edit_ops, the
// third with the mark record; each context's index into the ids of the editor kinds.
void edtmgr_create_contexts();

// A context's edit list as its format sees it (tests and diagnostics); null for an unused one.
const edtmgr_ctx_t* edtmgr_context_list(uint32_t index);
// A context's mark record; null without one.
const edt_mark_t* edtmgr_context_mark(uint32_t index);
