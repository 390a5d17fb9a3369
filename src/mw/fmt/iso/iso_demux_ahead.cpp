#include "src/mw/fmt/iso/iso_demux_ahead.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr mw_stream_ops_t no_ops{};

} // namespace

isodemux_ahead::isodemux_ahead(const mw_stream_ops_t* ops, mw_stream_t* s, std::span<uint8_t> area, uint32_t flen)
    : ops_(ops), s_(s), area_(area), flen_(flen)
{
    real_ = ops_->get_pos ? ops_->get_pos(s_) : -1;
    pos_ = std::max<int64_t>(real_, 0);
}

isodemux_ahead::~isodemux_ahead() { sync(); }

const mw_stream_ops_t* isodemux_ahead::ops() const
{
    static constexpr mw_stream_ops_t OPS = [] {
        mw_stream_ops_t o = no_ops;
        o.read = read;
        o.seek = seek;
        o.get_eos = get_eos;
        o.get_pos = get_pos;
        o.get_length = get_length;
        return o;
    }();
    return &OPS;
}

// The source moved to where the next read starts; false when its seek failed.
bool isodemux_ahead::sync()
{
    if (real_ == pos_)
        return true;
    if (!ops_->seek || ops_->seek(s_, pos_, 0) < 0) {
        real_ = -1;
        return false;
    }
    real_ = pos_;
    return true;
}

int32_t isodemux_ahead::read(mw_stream_t* s, int32_t size, void* dst)
{
    isodemux_ahead& a = of(s);
    if (size <= 0)
        return size == 0 ? 0 : -1;
    auto* out = static_cast<uint8_t*>(dst);
    int32_t done = 0;
    // What the area holds of it first, so that reading on in file order never reads a byte twice.
    if (a.pos_ >= a.at_ && a.pos_ < a.at_ + int64_t(a.have_)) {
        const auto k = int32_t(std::min<int64_t>(size, a.at_ + a.have_ - a.pos_));
        std::memcpy(out, a.area_.data() + (a.pos_ - a.at_), size_t(k));
        a.pos_ += k;
        done = k;
        if (done == size)
            return done;
    }
    const int32_t rest = size - done;
    if (!a.sync())
        return -1;
    if (uint32_t(rest) > a.area_.size() / 2) {
        const int32_t r = a.ops_->read(a.s_, rest, out + done);
        if (r < 0) {
            a.real_ = -1;
            return r;
        }
        a.real_ += r;
        a.pos_ += r;
        return done + r;
    }
    // The stretch from here on, as much of it as the area holds (at least what is asked, so a
    // file grown since its parse still gives its sample).
    const int64_t left = int64_t(a.flen_) - a.pos_;
    const auto want = uint32_t(std::clamp<int64_t>(left, rest, int64_t(a.area_.size())));
    const int32_t r = a.ops_->read(a.s_, int32_t(want), a.area_.data());
    ++a.fills_;
    if (r < 0) {
        a.real_ = -1;
        a.have_ = 0;
        return r;
    }
    a.at_ = a.pos_;
    a.have_ = uint32_t(r);
    a.real_ += r;
    const int32_t n = std::min(r, rest);
    std::memcpy(out + done, a.area_.data(), size_t(n));
    a.pos_ += n;
    return done + n;
}

int isodemux_ahead::seek(mw_stream_t* s, int64_t offset, int32_t origin)
{
    isodemux_ahead& a = of(s);
    if (origin == 0 || origin == 1) {
        const int64_t to = origin == 0 ? offset : a.pos_ + offset;
        if (to < 0)
            return -1;
        a.pos_ = to;
        return 0;
    }
    // From the end: the source knows where that is.
    if (!a.ops_->seek || a.ops_->seek(a.s_, offset, origin) < 0) {
        a.real_ = -1;
        return -1;
    }
    a.real_ = a.ops_->get_pos ? a.ops_->get_pos(a.s_) : -1;
    if (a.real_ < 0)
        return -1;
    a.pos_ = a.real_;
    return 0;
}

int isodemux_ahead::get_eos(mw_stream_t* s)
{
    isodemux_ahead& a = of(s);
    return a.sync() && a.ops_->get_eos ? a.ops_->get_eos(a.s_) : 1;
}

int64_t isodemux_ahead::get_pos(mw_stream_t* s) { return of(s).pos_; }

int64_t isodemux_ahead::get_length(mw_stream_t* s)
{
    isodemux_ahead& a = of(s);
    return a.ops_->get_length ? a.ops_->get_length(a.s_) : -1;
}
