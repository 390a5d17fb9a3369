// Test helper: a stream over a byte vector that records every call's size and can move fewer
// bytes than asked (a card that fills up, a file that ends), for the byte layer's failure paths.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "src/mw/mw_stream.h"

namespace fmtst {

struct vec_stream {
    std::vector<uint8_t> data;
    int64_t pos = 0;
    int32_t cap = -1;                 // at most this many bytes a call (-1: no limit)
    int64_t length = -1;              // the length get_length answers (-1: the data's)
    std::vector<int32_t> write_calls; // sizes asked
    std::vector<int32_t> read_calls;
    mw_stream_t ctx{0x01000002u, this};

    static vec_stream& of(mw_stream_t* c) { return *static_cast<vec_stream*>(c->inst); }
    static int32_t limit(const vec_stream& s, int32_t n) { return s.cap < 0 ? n : std::min(n, s.cap); }
    static int32_t read(mw_stream_t* c, int32_t n, void* dst)
    {
        vec_stream& s = of(c);
        s.read_calls.push_back(n);
        const int64_t left = std::max<int64_t>(0, int64_t(s.data.size()) - s.pos);
        const auto k = int32_t(std::min<int64_t>(limit(s, n), left));
        if (k > 0)
            std::memcpy(dst, s.data.data() + s.pos, size_t(k));
        s.pos += k;
        return k;
    }
    static int32_t write(mw_stream_t* c, int32_t n, const void* src)
    {
        vec_stream& s = of(c);
        s.write_calls.push_back(n);
        const int32_t k = limit(s, n);
        if (s.data.size() < size_t(s.pos + k))
            s.data.resize(size_t(s.pos + k));
        if (k > 0)
            std::memcpy(s.data.data() + s.pos, src, size_t(k));
        s.pos += k;
        return k;
    }
    static int seek(mw_stream_t* c, int64_t off, int32_t whence)
    {
        vec_stream& s = of(c);
        const int64_t base = whence == 0 ? 0 : whence == 1 ? s.pos : int64_t(s.data.size());
        if (base + off < 0)
            return -1;
        s.pos = base + off;
        return 0;
    }
    static int64_t get_pos(mw_stream_t* c) { return of(c).pos; }
    static int64_t get_length(mw_stream_t* c) { return of(c).length >= 0 ? of(c).length : int64_t(of(c).data.size()); }
    static int open(mw_stream_t* c, const void*, const void*) { return of(c).pos = 0, 0; }
    static int close(mw_stream_t*) { return 0; }
    static int eos(mw_stream_t* c) { return of(c).pos >= int64_t(of(c).data.size()); }
};

inline const mw_stream_ops_t vec_stream_ops = {
    .init = nullptr,
    .set_param = nullptr,
    .get_param = nullptr,
    .open = vec_stream::open,
    .close = vec_stream::close,
    .read = vec_stream::read,
    .write = vec_stream::write,
    .seek = vec_stream::seek,
    .get_eos = vec_stream::eos,
    .get_pos = vec_stream::get_pos,
    .get_length = vec_stream::get_length,
    .func = nullptr,
};

} // namespace fmtst
