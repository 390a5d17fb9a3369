// Small helpers the print orders, the index stores and the play lists share: a kernel mutex held
// for a scope, a block of middleware pool 1 held for a scope, the active drive and its card state.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

class dmf_mutex_guard {
public:
    explicit dmf_mutex_guard(ID id) : id_(id) { loc_mtx(id_); }
    ~dmf_mutex_guard() { unl_mtx(id_); }
    dmf_mutex_guard(const dmf_mutex_guard&) = delete;
    dmf_mutex_guard& operator=(const dmf_mutex_guard&) = delete;

private:
    ID id_;
};

// The index stores' size question, under their settings mutex: parameter 1 the store's whole size,
// 2 one entry's share of it (both times scale); a null context or another parameter is refused
// with "<who> parameter error". The store's totals are read by the caller's lambda under the lock.
struct dmf_store_size_t {
    uint32_t total, count;
};
int32_t dmf_store_size_get(const char* who, const void* ctx, ID mtx, uint32_t param, uint32_t* out,
                           uint32_t scale, dmf_store_size_t (*read)());

// A mutex with default attributes; its id, or a non-positive value when the kernel refuses.
ER_ID dmf_create_mutex();

// A block of pool 1, given back when the scope ends; data() is null when the pool refused (the
// "Fail to get mpl, size %x" message is printed when quiet is false).
class dmf_pool_block {
public:
    explicit dmf_pool_block(uint32_t size, bool quiet = false);
    ~dmf_pool_block();
    dmf_pool_block(const dmf_pool_block&) = delete;
    dmf_pool_block& operator=(const dmf_pool_block&) = delete;
    uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }
    // Gives the block back now; false when the pool refused it.
    bool release();

private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
};

// The active slot (0 = drive A), -1 when none.
int dmf_active_slot();
// 1 when the card of that drive letter is write-protected, -1 when its status cannot be read,
// else 0; the messages are the caller's.
int dmf_card_wp(int letter);

// A list file rewritten through a work file: the work file is complete and synced before the
// list file is removed and the work file takes its name. The FAT rename itself is two directory
// writes; a cut between them is the one window left, and the start-up repair below closes it.
// 0, or -1 when the old list could not be removed or the work file not renamed.
int dmf_replace_file(const char16_t* work, const char16_t* list);
// At start: a work file without its list is the finished rewrite whose rename was cut, so it
// becomes the list; a work file beside its list is an unfinished rewrite and goes.
void dmf_repair_file(const char16_t* work, const char16_t* list);
