// The format registry and the module's command front: format implementations as seven-slot
// operations tables, their registration at start-up in a fixed order, and the general commands.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_cmd.h"

struct mw_format_impl_t {
    int (*init)();
    int (*set)(ctx_format_t* ctx, uint32_t param, mw_arg_t value);
    int (*get)(ctx_format_t* ctx, uint32_t param, mw_arg_t out);
    int (*open)(ctx_format_t* ctx);
    int (*close)(ctx_format_t* ctx);
    int (*process)(ctx_format_t* ctx, uint32_t cmd, mw_arg_t a, mw_arg_t b);
    int (*func)(uint32_t cmd, mw_arg_t arg);
};

// Registry codes.
enum : mw_cmd_t {
    FMT_CMD_REGISTER = 0xb3000001u,
    FMT_CMD_GET_OPS = 0xb3000002u,
    FMT_CMD_RELEASE_OPS = 0xb3000003u,
    FMT_CMD_SET = 0xb3000004u,
    FMT_CMD_GET = 0xb3000005u,
};
// General commands (mw_format_func). The cache lookups take the name as p1 and the context request
// nothing; both store the record or context through p2 (a host address does not fit the result).
enum : mw_cmd_t {
    FMT_GEN_TYPE = 0xb3000100u,
    FMT_GEN_EDIT_MEDIA_INFO = 0xb3000101u,
    FMT_GEN_MEDIA_INFO = 0xb3000102u,
    FMT_GEN_CREATE_CACHE = 0xb3000103u,
    FMT_GEN_CACHE_MOVIE = 0xb3000104u,
    FMT_GEN_CACHE_IMAGE = 0xb3000105u,
    FMT_GEN_CACHE_SOUND = 0xb3000106u,
    FMT_GEN_PAD_BITS = 0xb3000107u,
    FMT_GEN_TICKS_PER_FRAME = 0xb3000108u,
    FMT_GEN_VIDEO_TICKS = 0xb3000109u,
    FMT_GEN_AUDIO_TICKS = 0xb300010au,
    FMT_GEN_WRITE_SIZE = 0xb300010bu,
    FMT_GEN_FRAME_DESC = 0xb300010cu,
    FMT_GEN_REC_AUDIO_OFFSET = 0xb300010du,
    FMT_GEN_CTX_GET = 0xb300010fu,
    FMT_GEN_CTX_RELEASE = 0xb3000110u,
    FMT_GEN_FILE_INFO = 0xb3000114u,
    FMT_GEN_MEDIA_KIND = 0xb3000115u,
    FMT_GEN_CAPS = 0xb3000116u,
    FMT_GEN_FIND_DEMUXER = 0xb3000117u,
    FMT_GEN_HEADER_BYTES = 0xb3000118u,
    FMT_GEN_FIND_EDITOR = 0xb300011au,
};
// A format's func codes.
enum : uint32_t {
    FMT_FUNC_ACCEPTS = 0xb3000111u,
    FMT_FUNC_IDX_FILES = 0xb3000112u,
    FMT_FUNC_COMPANION = 0xb3000113u,
    FMT_FUNC_CAPS = 0xb3000116u,
    FMT_FUNC_HEADER_BYTES = 0xb3000118u,
    FMT_FUNC_AUDIO_OFFSET = 0xb3000119u,
};
enum : int { FMT_CAP_MUXER = 1, FMT_CAP_DEMUXER = 2, FMT_CAP_EDITOR = 4 };

// Process codes shared by the formats of one kind.
enum : uint32_t {
    FMT_OP_PARSE = 1,
    FMT_OP_THUMB = 3,
    FMT_OP_FORWARD = 5,
    FMT_OP_AUDIO_FROM = 10,
    FMT_OP_SEEK_FWD = 13,
    FMT_OP_SEEK_BWD = 14,
    FMT_OP_FEED_EOS = 15,
    FMT_OP_SEGMENT_PARAMS = 16,
    FMT_OP_AUDIO_STEP_BACK = 0xC000080Du,
};

// The three-word records of 0xb3000004 and 0xb3000005.
struct fmt_param_req_t {
    ctx_format_t* ctx;
    uint32_t param;
    mw_arg_t value;
};
// 0xb3000102's record.
struct fmt_media_info_req_t {
    const mw_format_impl_t* fmt;
    void* rec;
    int32_t data_stream;
    int32_t idx_stream;
};
// 0xb3000101's record (the operations come as the first argument).
struct fmt_edit_info_req_t {
    fmt_movie_t* rec;
    fmt_movie_t* ref;
    int32_t stream;
};
// 0xb3000109 and 0xb300010a: {movie, n, where the 64-bit result goes}.
struct fmt_ticks_req_t {
    const fmt_movie_t* movie;
    uint32_t n;
    uint64_t* out;
};

int mw_format_func(mw_cmd_t cmd, mw_arg_t p1, mw_arg_t p2);
// The first registered format with the capability bit that accepts the name (0xb3000117 with
// FMT_CAP_DEMUXER, 0xb300011a with FMT_CAP_EDITOR): 1 with the table in *out, 0 leaving it.
int fmt_find_format(const char16_t* name, int cap, const mw_format_impl_t** out);
// A format's answer to a func code it does not know, after the message every format prints.
int fmt_func_unknown(const char* tag, const char* func, uint32_t cmd);

// The formats start-up registers, in id order. A format this firmware does not carry keeps its id
// without a table (fmt_reserve_id).
inline constexpr int FMT_REGISTERED = 30;
// Creates the cache (0xb3000103) and registers every format, keeping each id in mw_impl_ids().
int fmt_register_all();
// Takes the next id for a format this firmware does not carry: no table stands there, so a command
// for that id answers as for an unknown one and no search visits it. 0, or -1 when the table is full.
int fmt_reserve_id(int32_t* id_out);
// The table registered under each start-up name, for tests and later wiring.
const mw_format_impl_t* fmt_impl_of(const char* name);
