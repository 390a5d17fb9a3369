// The MP4, MOV and 3GP muxers: each passes its type to the shared core and answers the format-wide
// questions for its own extension.
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_h264.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/sound/fmt_sound_files.h"

namespace {

// Binds three container types to one muxer core through three operation tables. The set, get and
// process entries are the same functions in each table, while the init, open and close wrappers
// add the type constant and the func wrappers pick a kind_t row for one common switch. Nothing
// mutable is kept here; the open instance hangs off ctx_format_t.
struct kind_t {
    uint32_t type;
    const char16_t* ext;
    const char* tag;
    const char* func;
};
constexpr kind_t MOV{ISOMUX_MOV, u"MOV", "MOVMUX", "fmt_movmux_func"};
constexpr kind_t MP4{ISOMUX_MP4, u"MP4", "MP4MUX", "fmt_mp4mux_func"};
constexpr kind_t GP3{ISOMUX_3GP, u"3GP", "3GPMUX", "fmt_3gpmux_func"};

// The meaning of arg depends on cmd: a UTF-16 name for ACCEPTS, a uint32_t pointer for
// HEADER_BYTES, unread otherwise.
int func(const kind_t& k, uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: {
        const auto* name = reinterpret_cast<const char16_t*>(arg);
        // A null name answers -1 without reaching the comparison.
        return name ? fmt_snd_ext_is(name, k.ext) : -1;
    }
    case FMT_FUNC_IDX_FILES: return 0;
    case FMT_FUNC_COMPANION: return -1;
    case FMT_FUNC_CAPS: return FMT_CAP_MUXER;
    case FMT_FUNC_HEADER_BYTES: return int(fmt_isomux_reserve_kb(reinterpret_cast<const uint32_t*>(arg)));
    default: return fmt_func_unknown(k.tag, k.func, cmd);
    }
}

int mov_init() { return fmt_isomux_init(ISOMUX_MOV); }
int mp4_init() { return fmt_isomux_init(ISOMUX_MP4); }
int gp3_init() { return fmt_isomux_init(ISOMUX_3GP); }
// The type also decides which sound open accepts: FMT_ATYPE_PCM passes with ISOMUX_MOV and is
// refused for the other two.
int mov_open(ctx_format_t* ctx) { return fmt_isomux_open(ctx, ISOMUX_MOV); }
int mp4_open(ctx_format_t* ctx) { return fmt_isomux_open(ctx, ISOMUX_MP4); }
int gp3_open(ctx_format_t* ctx) { return fmt_isomux_open(ctx, ISOMUX_3GP); }
// Close sizes the header and builds the moov from this argument, not from the type open stored, so
// both must match.
int mov_close(ctx_format_t* ctx) { return fmt_isomux_close(ctx, ISOMUX_MOV); }
int mp4_close(ctx_format_t* ctx) { return fmt_isomux_close(ctx, ISOMUX_MP4); }
int gp3_close(ctx_format_t* ctx) { return fmt_isomux_close(ctx, ISOMUX_3GP); }
int mov_func(uint32_t cmd, mw_arg_t arg) { return func(MOV, cmd, arg); }
int mp4_func(uint32_t cmd, mw_arg_t arg) { return func(MP4, cmd, arg); }
int gp3_func(uint32_t cmd, mw_arg_t arg) { return func(GP3, cmd, arg); }

} // namespace

const mw_format_impl_t fmt_movmux = {
    .init = mov_init, .set = fmt_isomux_set, .get = fmt_isomux_get, .open = mov_open,
    .close = mov_close, .process = fmt_isomux_process, .func = mov_func,
};
const mw_format_impl_t fmt_mp4mux = {
    .init = mp4_init, .set = fmt_isomux_set, .get = fmt_isomux_get, .open = mp4_open,
    .close = mp4_close, .process = fmt_isomux_process, .func = mp4_func,
};
const mw_format_impl_t fmt_3gpmux = {
    .init = gp3_init, .set = fmt_isomux_set, .get = fmt_isomux_get, .open = gp3_open,
    .close = gp3_close, .process = fmt_isomux_process, .func = gp3_func,
};
