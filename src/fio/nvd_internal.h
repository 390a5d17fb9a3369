// Shared by the object store's files: meta-data on flash, chains of blocks and pool buffers.
#pragma once

#include <cstdint>

#include "src/fio/nvd.h"

// M: whole blocks holding the header and a table of b words.
constexpr uint32_t nvd_meta_blocks(uint32_t b) { return (NVD_HEADER_SIZE + 4 * b + NVD_BLOCK_SIZE - 1) / NVD_BLOCK_SIZE; }
constexpr uint32_t nvd_meta_size(uint32_t b) { return NVD_HEADER_SIZE + 4 * b; }
constexpr uint32_t nvd_blocks_for(uint32_t size) { return uint32_t((uint64_t(size) + NVD_BLOCK_SIZE - 1) / NVD_BLOCK_SIZE); }
constexpr uint32_t nvd_magic(uint32_t store) { return 0x4e | 0x56u << 8 | 0x44u << 16 | (0x30u + store) << 24; }

// The empty meta-data in memory: header, every object absent, the meta-data blocks marked.
void nvd_meta_empty(nvd_store_t* s);
// Reads the meta-data from flash and takes it over (0), or deals with an unreadable or invalid
// copy as the store's rules say (-21 / -27 after erasing the partition, -100, -30).
int nvd_load_meta(nvd_store_t* s);
// Writes the meta-data in memory to flash so that a power cut at any point leaves the previous
// or the new version readable; 0, -23 or -30.
int nvd_save_meta(nvd_store_t* s);
// Erases the store's partition and starts it empty in memory and on flash; the erase result, or
// -100 / -23.
int nvd_reset(nvd_store_t* s, bool write_meta);

// A buffer from memory pool 1 that goes back when the holder ends.
class nvd_pool_buf {
public:
    nvd_pool_buf(const nvd_store_t* s, uint32_t size);
    ~nvd_pool_buf();
    nvd_pool_buf(const nvd_pool_buf&) = delete;
    nvd_pool_buf& operator=(const nvd_pool_buf&) = delete;
    uint8_t* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    const nvd_store_t* s_;
    uint8_t* p_ = nullptr;
};

// A chain node from the store's fixed pool: one block of an object, in object order.
struct nvd_node_t {
    nvd_node_t* next;
    uint32_t block;
};

// An object's blocks as a list of pool nodes; the nodes go back to the pool at release() or at
// the end of the holder.
class nvd_chain {
public:
    // Follows the allocation table from first for count blocks; empty (ok() false) when the pool
    // runs out or the table leads outside the data blocks.
    nvd_chain(nvd_store_t* s, uint32_t first, uint32_t count);
    ~nvd_chain() { release(); }
    nvd_chain(const nvd_chain&) = delete;
    nvd_chain& operator=(const nvd_chain&) = delete;
    bool ok() const { return head_ != nullptr; }
    const nvd_node_t* head() const { return head_; }
    // 0, or -34 when a node could not be given back.
    int release();

private:
    nvd_store_t* s_;
    nvd_node_t* head_ = nullptr;
};

// Runs of consecutive blocks among the first n nodes: fn(first block, blocks, index of the run's
// first node) per run; stops at the first non-zero result and returns it.
template <class Fn>
int nvd_for_runs(const nvd_node_t* node, uint32_t n, Fn&& fn)
{
    uint32_t index = 0;
    while (node && index < n) {
        const uint32_t first = node->block;
        uint32_t len = 1;
        const nvd_node_t* last = node;
        while (last->next && index + len < n && last->next->block == last->block + 1) {
            last = last->next;
            ++len;
        }
        if (const int r = fn(first, len, index); r != 0)
            return r;
        index += len;
        node = last->next;
    }
    return 0;
}
