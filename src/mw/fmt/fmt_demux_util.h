// What the demuxers' module fronts share: a movie's file context kept in a small pool under its
// name, so that a movie opened again finds its parse (made again when the file's length changed),
// and the movie's name as printk prints it.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "src/iav/decfifo.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

// The context holding name's parse, or the next one of the pool in turn, emptied and named. The
// caller holds the module's mutex. Ctx has fname, flen, parsed and slot.
template <class Ctx>
Ctx* fmt_demux_pool_claim(std::span<Ctx> pool, uint32_t& next, const char16_t* name)
{
    for (Ctx& e : pool) {
        if (e.fname[0] && wstr_ncmp(e.fname, name, FMT_NAME_CHARS) == 0) {
            if (uint32_t(mw_get_file_size(name)) != e.flen)
                e.parsed = 0;
            return &e;
        }
    }
    if (pool.empty())
        return nullptr;
    next %= uint32_t(pool.size());
    Ctx& c = pool[next];
    c = Ctx{};
    std::memcpy(c.fname, name, sizeof c.fname);
    c.slot = decltype(c.slot)(next);
    next = (next + 1) % uint32_t(pool.size());
    return &c;
}

// A movie's name in 8-bit characters for a log line (a character above 0xff is cut to its low
// byte); valid until the next call.
inline const char* fmt_demux_name(const char16_t* w)
{
    static char out[FMT_NAME_CHARS + 1];
    int i = 0;
    for (; w && i < FMT_NAME_CHARS && w[i]; ++i)
        out[i] = char(w[i]);
    out[i] = 0;
    return out;
}

// A picture of bytes at the video ring's write position handed to the decoder: the write position
// moved past it and, for CAVLC pictures, the picture announced to the decode FIFO.
inline void fmt_demux_commit_picture(fmt_movie_t* mv, uint32_t bytes)
{
    const uint32_t wp = iavobj_get_bits_wp(int(mv->vbits));
    iavobj_update_bits_wp(int(mv->vbits), bytes);
    if (mv->cabac == 0)
        decfifo_push(wp, fmt_ring_ptr_advance(bytes - 1, wp, mv->vring_base, mv->vring_limit), 1);
}
