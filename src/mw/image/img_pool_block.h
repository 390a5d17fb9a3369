// A block of a memory pool held for the length of a scope: taken without waiting, given back on
// every way out.
#pragma once

#include <cstddef>

#include "src/comsvc/mempool.h"

class img_pool_block {
public:
    // cached: pool 1 when non-zero, else pool 2.
    img_pool_block(size_t bytes, int cached)
        : cached_(cached)
    {
        if (get_align_buf(&aligned_, &raw_, uint32_t(bytes), 32, cached) != 0)
            aligned_ = raw_ = nullptr;
    }
    ~img_pool_block()
    {
        if (raw_)
            rel_align_buf(raw_, cached_);
    }
    img_pool_block(const img_pool_block&) = delete;
    img_pool_block& operator=(const img_pool_block&) = delete;
    // The block's start, or null when the pool had no room.
    void* get() const { return aligned_; }
    template <typename T>
    T* as() const
    {
        return static_cast<T*>(aligned_);
    }

private:
    void* aligned_ = nullptr;
    void* raw_ = nullptr;
    int cached_;
};
