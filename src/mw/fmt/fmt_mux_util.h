// What every muxer does with the encoder's frames: which encoder stream a descriptor belongs to,
// 30-bit encoder time stamps turned into 64-bit file time, counters reset when a file starts, the
// temporal level of each frame of a GOP, parameter sets pulled out of a key frame, and the two
// AAC descriptions a container needs; and a muxer open's claim on its pool context, given back
// with everything else the open took when the open fails.
#pragma once

#include <cstdint>
#include <span>

#include "src/iav/iav_obj.h"

struct fmt_movie_t;
struct ctx_format_t;

// 2 for a misc frame (type 5 or 6), 1 for the second video stream, 0 for the first.
uint32_t fmt_check_frame_desc(const bits_info_t* desc);
int64_t fmt_mux_calc_pts(fmt_movie_t* movie, uint32_t pts);
int fmt_mux_reset_state(fmt_movie_t* movie);
uint32_t fmt_gop_level(const fmt_movie_t* movie, uint32_t n);
// The size of the SEI unit (4-byte start code included) at a ring position, 0 when the unit there
// is not an SEI or the position lies outside the ring.
uint32_t fmt_ring_get_sei_size(uint32_t pos, uint32_t base, uint32_t limit);
// For a key frame of frame_len bytes that starts with its SPS and PPS: copies their bodies into
// the two buffers (buf_size bytes each), each zero-filled to a multiple of 4. 0 when the frame does
// not start with an SPS, or a unit does not end inside the frame or fit its buffer.
uint32_t fmt_extract_sps_pps(uint32_t* sps_size, uint32_t* pps_size, uint8_t* sps_buf, uint8_t* pps_buf,
                             const uint8_t* frame, uint16_t* sps_fill, uint16_t* pps_fill, uint32_t frame_len,
                             uint32_t buf_size);
// Both answer 0 for a rate outside the nine AAC rates the muxers write.
uint16_t fmt_aac_asc(uint32_t srate, uint32_t channels);
uint16_t fmt_aac_adts_head(uint32_t srate);
// The sampling-frequency index of a rate (-1 when it has none).
int fmt_aac_rate_index(uint32_t srate);

// ---- a muxer's open ----

// A module's kernel mutex held for a scope.
class fmt_mux_lock {
  public:
    explicit fmt_mux_lock(int16_t mtx);
    ~fmt_mux_lock();
    fmt_mux_lock(const fmt_mux_lock&) = delete;
    fmt_mux_lock& operator=(const fmt_mux_lock&) = delete;

  private:
    int16_t id_;
};

// The first free context of a muxer's pool, taken under the module's mutex: zeroed, marked in use
// and numbered. Null when every one is taken.
template <class Ctx>
Ctx* fmt_mux_pool_take(int16_t mtx, std::span<Ctx> pool)
{
    fmt_mux_lock lock(mtx);
    for (size_t i = 0; i < pool.size(); ++i) {
        if (!pool[i].in_use) {
            pool[i] = Ctx{};
            pool[i].in_use = 1;
            pool[i].slot = decltype(Ctx::slot)(i);
            return &pool[i];
        }
    }
    return nullptr;
}

// A memory-pool block held for a scope; get() is null when the pool had none.
class fmt_mpl_block {
  public:
    fmt_mpl_block(uint32_t pool, uint32_t size);
    ~fmt_mpl_block();
    fmt_mpl_block(const fmt_mpl_block&) = delete;
    fmt_mpl_block& operator=(const fmt_mpl_block&) = delete;
    uint8_t* get() const { return static_cast<uint8_t*>(p_); }
    uintptr_t addr() const { return reinterpret_cast<uintptr_t>(p_); }

  private:
    uint32_t pool_;
    void* p_ = nullptr;
};

// The movie's read buffer back to the DSP pool, when it holds one.
void fmt_mux_release_rdbuf(fmt_movie_t* mv);

// An open that fails gives back what it took, the context last: its caller must not close a muxer
// that never opened (the close would build an index of nothing), and a context kept would refuse
// the next recordings one by one. The open sets index, file and rdbuf as it takes them and calls
// keep() once it has succeeded.
class fmt_mux_open_undo {
  public:
    template <class Ctx>
    fmt_mux_open_undo(ctx_format_t* ctx, fmt_movie_t* mv, int16_t mtx, Ctx* c)
        : ctx_(ctx), mv_(mv), mtx_(mtx), c_(c), clear_([](void* p) { *static_cast<Ctx*>(p) = Ctx{}; })
    {
    }
    ~fmt_mux_open_undo();
    fmt_mux_open_undo(const fmt_mux_open_undo&) = delete;
    fmt_mux_open_undo& operator=(const fmt_mux_open_undo&) = delete;
    void keep() { done_ = true; }

    bool index = false, file = false, rdbuf = false;

  private:
    ctx_format_t* ctx_;
    fmt_movie_t* mv_;
    int16_t mtx_;
    void* c_;
    void (*clear_)(void*);
    bool done_ = false;
};
