// What the movie editor's edit formats share: the edit list they are handed, their operation
// codes, and the front every one of them runs around its file work (free space, the data stream's
// switch, the rebuild of an unfinished movie from its index store, the discard, the registration
// of a rebuilt movie with the media-file manager).
#pragma once

#include <cstdint>

#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"

inline constexpr int EDTMGR_NAME_CHARS = 64;
inline constexpr int EDTMGR_MAX_ENTRIES = 2;

// The movie editor's edit list as the edit formats see it.
struct edtmgr_ctx_t {
    uint8_t in_use;
    uint8_t idx_id;
    const mw_format_impl_t* ops;
    int32_t n_entries;
    char16_t names[EDTMGR_MAX_ENTRIES][EDTMGR_NAME_CHARS];
    int32_t stream_id;
    int32_t idx_stream_id;
    int32_t fmt_rec;
    uint32_t mark_a, mark_b; // 90 kHz ticks
};

// Operation codes of process.
enum : uint32_t {
    FMT_EDIT_UPDATE_THM = 3,
    FMT_EDIT_DIVIDE = 0x11,
    FMT_EDIT_CROP = 0x12,
    FMT_EDIT_PARTIAL_DELETE = 0x13,
    FMT_EDIT_MERGE = 0x14,
    FMT_EDIT_RECOVER = 0x15,
    FMT_EDIT_DISCARD = 0x16,
    FMT_EDIT_MAKER_DATA = 0x17,
};
enum : uint32_t { EDT_DIVIDE_KEEP_BOTH = 0, EDT_DIVIDE_DELETE_LEFT = 1, EDT_DIVIDE_DELETE_RIGHT = 2 };

// The thumbnail picture record of FMT_EDIT_UPDATE_THM: the encoder object holding the JPEG (its
// second unread frame), the object's ring bounds and the picture's size.
struct edtmgr_thm_pic_t {
    int32_t obj;
    uint32_t ring_base, ring_limit;
    uint16_t width, height;
};

// Free space an edit needs, KB.
inline constexpr int FMT_EDIT_SPACE_KB = 12288;

// The active drive's free space in KB, 0 without a drive.
int fmt_edit_free_kb();

// The data stream's switch off around file work, on again after it whatever the result.
class fmt_edit_stream_switch {
  public:
    explicit fmt_edit_stream_switch(int32_t stream);
    ~fmt_edit_stream_switch();
    fmt_edit_stream_switch(const fmt_edit_stream_switch&) = delete;
    fmt_edit_stream_switch& operator=(const fmt_edit_stream_switch&) = delete;

  private:
    void set(mw_arg_t value) const;
    int32_t stream_;
    bool on_ = false;
};

// A rebuilt or discarded movie made known to the media-file manager; task names the editor's task
// in the messages. -1, or the manager's answer.
int fmt_edit_register_movie(const char16_t* name, const char* task);

// Two movies' video contexts (mode .. vscale as the muxers pack them) are the same.
bool fmt_edit_same_video(const fmt_movie_t& m, const fmt_movie_t& n);

// The merge of the edit list: the free space checked, every later entry merged into the first by
// merge_two (who names the editor in the messages). With one entry only: one_result.
int fmt_edit_merge_list(edtmgr_ctx_t* e, const char* who, int one_result,
                        int (*merge_two)(const char16_t* first, const char16_t* second, int32_t stream_id));

// Deletes the edit list's first movie and settles its index store. Always 0.
int fmt_edit_discard(const edtmgr_ctx_t* e);

// The rebuild of the unfinished movie the edit list's first entry names. The shared part takes
// the two pool blocks, reopens the movie's index store, reads the movie record's image back and
// checks that its file is still there; the format's rebuild reads its own muxer context image
// (into ctx_block) and finishes the file. A failed rebuild leaves the store unsettled for whoever
// decides about the movie next. data: the stream the movie is written through.
struct fmt_edit_recover_t {
    const char* no_movie_heap; // the messages of the two pool failures
    const char* no_ctx_heap;
    uint32_t ctx_block_size;
    uint32_t movie_at; // the movie record's image in the store
    // mv: the record read back, its idx_ops and idx on the open store, p_source on the file stream
    // (ctx null). 0 when the movie is finished and its store closed.
    int (*rebuild)(const mw_index_ops_t* ops, ctx_index_t* store, fmt_movie_t* mv, uint8_t* ctx_block);
};
int fmt_edit_recover(const edtmgr_ctx_t* e, const mw_stream_ops_t* data, const fmt_edit_recover_t& how);

// One edit format's operations as the movie editor's process codes reach them, and its words.
struct fmt_edit_table_t {
    int (*divide)(edtmgr_ctx_t* e, const char16_t* name, uint32_t mode);
    int (*crop)(edtmgr_ctx_t* e);
    int (*partial_delete)(edtmgr_ctx_t* e);
    int (*merge)(edtmgr_ctx_t* e);
    int (*recover)(edtmgr_ctx_t* e);
    int (*maker_data)(edtmgr_ctx_t* e, const char* text);
    // The thumbnail's replacement (arg: the picture record); null where the format keeps none.
    int (*update_thm)(edtmgr_ctx_t* e, const edtmgr_thm_pic_t* pic);
    // An edit a power loss or a failure interrupted, finished or undone: 0, or -1 when it stays.
    int (*settle)();
    const char* thm_failed; // the thumbnail update's failure message
    const char* unknown;    // an unknown operation's message
    const char* task;       // the editor's task in the registration's messages
};
// The common frame of process: the edit context's index id and the data stream's table taken
// into the format's state (src_ops, idx_id) for the operation and given back after it; an
// interrupted edit settled before any other; the stream's switch off around file work; a rebuilt
// or discarded movie registered.
int fmt_edit_process(const fmt_edit_table_t& t, edtmgr_ctx_t* e, uint32_t op, mw_arg_t arg,
                     const mw_stream_ops_t*& src_ops, uint32_t& idx_id);
