// What the movie and the picture sides of the mux manager share: the owner's flag and events,
// the application's events, descriptor marks, stream kinds and the format context.
#pragma once

#include "sim/kernel/itron.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_stream.h"
#include "src/mw/rec/rec_mux.h"

namespace mmgr_util {

inline mmgr_rec_link_t& link_of(mw_mmgr_inst_t* in) { return in->pool->rec; }

// Bits on the owning recorder instance's event flag.
inline void set_inst_flag(mw_mmgr_inst_t* in, FLGPTN bits)
{
    if (link_of(in).inst_flag > 0)
        set_flg(link_of(in).inst_flag, bits);
}

// A recorder event through the recorder front (it reaches the state-transition task).
inline void post_rec_event(mw_mmgr_inst_t* in, uint32_t ev, mw_arg_t first = 0)
{
    mw_recorder_cmd(ev, first, link_of(in).pipe);
}

// An application event through the middleware's callback.
inline void post_app(hmsg_t msg)
{
    if (mw_app_callback_t cb = mw_registry().app_callback)
        cb(msg);
}

inline bool is_dropped(const bits_info_t& d) { return d.pts == MMGR_TAKEN_MARK; }
inline bool is_end(const bits_info_t& d) { return d.len_type >= BITS_INFO_NO_DATA_LEN; }

inline const mw_stream_ops_t* stream_ops(uint32_t impl)
{
    const mw_stream_ops_t* ops = nullptr;
    if (mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(impl), reinterpret_cast<mw_arg_t>(&ops)) < 0)
        return nullptr;
    return ops;
}

// A stream that writes files on a drive (not memory, USB or the PC camera).
inline bool is_file_stream(const mw_stream_ops_t* ops)
{
    return ops && ops->func && ops->func(MW_STREAM_FN_GET_KIND, 0) == 1;
}

// A UTF-16 name narrowed for the log.
struct narrow_name {
    explicit narrow_name(const char16_t* s)
    {
        int i = 0;
        for (; s && s[i] && i < MMGR_NAME_UNITS; ++i)
            text[i] = char(s[i]);
        text[i] = 0;
    }
    char text[MMGR_NAME_UNITS + 1];
};

// A special function of a stream the context holds (nothing without one).
inline void stream_fn(const fmt_stream_ref_t& s, uint32_t code)
{
    if (s.ops && s.ops->func && s.ctx)
        s.ops->func(code, reinterpret_cast<mw_arg_t>(s.ctx));
}

// Waits until the stream has written the named file out.
inline void wait_free(const fmt_stream_ref_t& s, const char16_t* name)
{
    if (s.ops && s.ops->func && name && name[0])
        s.ops->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(name));
}

inline void release_stream(fmt_stream_ref_t& s)
{
    if (s.ctx)
        mw_stream_ctx_free(s.ctx);
    s = fmt_stream_ref_t{};
}

inline void release_index(mmgr_movie_ctx_t& m)
{
    if (m.idx_ctx)
        mw_index_free_context(m.idx_ctx);
    m.idx_ctx = nullptr;
    m.movie.idx = nullptr;
}

// The muxer's operations for the movie's format and a format context bound to the movie record;
// nothing is kept when either is missing.
enum class take_format_result { ok, no_muxer, no_context };

inline take_format_result take_movie_format(mw_mmgr_inst_t* in, mmgr_movie_ctx_t& m)
{
    const mw_format_impl_t* f = nullptr;
    if (mw_format_cmd(FMT_CMD_GET_OPS, mw_arg_t(m.format_id), reinterpret_cast<mw_arg_t>(&f)) < 0 || !f)
        return take_format_result::no_muxer;
    ctx_format_t* c = fmt_ctx_get();
    if (!c)
        return take_format_result::no_context;
    c->ctx_type = MMGR_CTX_MOVIE;
    c->rec = &m.movie;
    c->inst = nullptr;
    in->fmt = f;
    in->fctx = c;
    return take_format_result::ok;
}

inline void release_format(mw_mmgr_inst_t* in)
{
    if (in->fctx)
        fmt_ctx_release(in->fctx);
    in->fctx = nullptr;
}

} // namespace mmgr_util
