// The AVCHD demuxer's reading layer: the clip information file opened for one piece of work and
// read at offsets within its length, and one source packet of the clip with its header taken
// apart and its payload bounded by the packet.
#pragma once

#include <cstdint>

#include "src/mw/fmt/ts/avchd_demux.h"

class avchddemux_file_t {
  public:
    avchddemux_file_t(fmt_stream_ref_t s, const char16_t* name);
    ~avchddemux_file_t();
    avchddemux_file_t(const avchddemux_file_t&) = delete;
    avchddemux_file_t& operator=(const avchddemux_file_t&) = delete;
    bool ok() const { return ok_; }
    uint64_t length() const { return len_; }
    // n bytes at off; false (and ok() false from then on) when they are not all in the file.
    bool read_at(uint64_t off, uint32_t n, void* dst);

  private:
    fmt_stream_ref_t s_;
    uint64_t len_ = 0;
    bool open_ = false, ok_ = false;
};

struct avchddemux_packet_t {
    uint8_t b[AVCHD_SP];
    bool sync = false, pusi = false;
    uint16_t pid = 0;
    uint8_t afc = 0;
    uint32_t pay = 0, pay_len = 0; // payload start within b, and its length
};

// Source packet k of the clip; false when it is not whole in the file. A packet without its sync
// byte comes back with sync false; an adaptation field longer than the packet leaves no payload.
bool avchddemux_read_packet(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint32_t k, avchddemux_packet_t& p);
