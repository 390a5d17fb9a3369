// Forward play reads the samples of a movie in file order, most of them (sound frames, text
// records, small pictures) far smaller than one trip through the file system is worth. This
// reader stands in for the source stream during a forward step: it takes the file a stretch at a
// time into the index memory's read-ahead area and serves the samples lying inside from there; a
// read larger than the area goes to the file directly.
#pragma once

#include <cstdint>
#include <span>

#include "src/mw/mw_stream.h"

class isodemux_ahead {
  public:
    // flen: the file's length as parsed; reads never ask past it.
    isodemux_ahead(const mw_stream_ops_t* ops, mw_stream_t* s, std::span<uint8_t> area, uint32_t flen);
    // The source is left where the reads left off.
    ~isodemux_ahead();
    isodemux_ahead(const isodemux_ahead&) = delete;
    isodemux_ahead& operator=(const isodemux_ahead&) = delete;

    const mw_stream_ops_t* ops() const;
    mw_stream_t* stream() { return &self_; }
    uint32_t fills() const { return fills_; } // transfers into the area so far

  private:
    static isodemux_ahead& of(mw_stream_t* s) { return *static_cast<isodemux_ahead*>(s->inst); }
    static int32_t read(mw_stream_t* s, int32_t size, void* dst);
    static int seek(mw_stream_t* s, int64_t offset, int32_t origin);
    static int get_eos(mw_stream_t* s);
    static int64_t get_pos(mw_stream_t* s);
    static int64_t get_length(mw_stream_t* s);
    bool sync();

    mw_stream_t self_{0, this};
    const mw_stream_ops_t* ops_;
    mw_stream_t* s_;
    std::span<uint8_t> area_;
    uint32_t flen_;
    int64_t pos_ = 0;  // where the next read starts
    int64_t real_ = 0; // where the source stands (-1: not known)
    int64_t at_ = 0;   // the file position of the area's first byte
    uint32_t have_ = 0;
    uint32_t fills_ = 0;
};
