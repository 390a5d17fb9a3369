// The ISO demuxer's reads of its two streams: big-endian fields, skips and positions, each
// remembering whether it failed, so a parse step reads a run of fields and tests once.
#pragma once

#include <cstdint>

#include "src/mw/mw_stream.h"

// Failure flags are sticky: a field that could not be read comes back as 0 and later reads still
// go to the stream, so test failed() before using a run of values. The ops table and the stream
// are borrowed and must outlive the reader.
class iso_rd {
  public:
    iso_rd(const mw_stream_ops_t* ops, mw_stream_t* s) : ops_(ops), s_(s) {}
    bool read(void* dst, uint32_t n)
    {
        if (n == 0)
            return true;
        // A short read counts as a failure too; last_ then holds -1, since the count itself is no
        // error code.
        const int32_t r = ops_->read ? ops_->read(s_, int32_t(n), dst) : -1;
        if (r != int32_t(n)) {
            read_fail_ = true;
            last_ = r < 0 ? r : -1;
            return false;
        }
        return true;
    }
    uint32_t u8()
    {
        uint8_t b[1] = {0};
        return read(b, 1) ? b[0] : 0;
    }
    uint32_t be16()
    {
        uint8_t b[2] = {0, 0};
        return read(b, 2) ? uint32_t(b[0]) << 8 | b[1] : 0;
    }
    uint32_t be32()
    {
        uint8_t b[4] = {0, 0, 0, 0};
        return read(b, 4) ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3] : 0;
    }
    uint64_t be64()
    {
        // The high word gets its own statement: two reads inside one expression would have no set
        // order.
        const uint64_t hi = be32();
        return hi << 32 | be32();
    }
    bool skip(int64_t n)
    {
        if (n == 0)
            return true;
        // The last argument is the origin: 1 moves from the current position, 0 in seek() from the
        // start.
        const int r = ops_->seek ? ops_->seek(s_, n, 1) : -1;
        if (r < 0) {
            seek_fail_ = true;
            last_ = r;
            return false;
        }
        return true;
    }
    bool seek(int64_t pos)
    {
        const int r = ops_->seek ? ops_->seek(s_, pos, 0) : -1;
        if (r < 0) {
            seek_fail_ = true;
            last_ = r;
            return false;
        }
        return true;
    }
    int64_t pos() const { return ops_->get_pos ? ops_->get_pos(s_) : -1; }
    bool eos() const { return ops_->get_eos && ops_->get_eos(s_) != 0; }
    bool read_failed() const { return read_fail_; }
    bool seek_failed() const { return seek_fail_; }
    bool failed() const { return read_fail_ || seek_fail_; }
    int last() const { return last_; }
    // last_ keeps its code, so it can still be printed after a clear.
    void clear() { read_fail_ = seek_fail_ = false; }

  private:
    const mw_stream_ops_t* ops_;
    mw_stream_t* s_;
    bool read_fail_ = false, seek_fail_ = false;
    int last_ = 0;
};

// Being constexpr, the result can serve as a case label: "avc1" gives 0x61766331.
constexpr uint32_t iso_fcc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint8_t(s[3]);
}

inline uint32_t iso_get_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void iso_put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
