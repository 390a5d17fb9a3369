// A NAND chip kept in host memory behind the device operation table, for tests and benchmarks of
// the layers above the controller: program only clears bits, erase sets them, the controller's
// check bytes are stored and applied, and faults and power cuts are injected on demand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "src/fio/nand/nand_dev.h"

class nand_ram_chip {
public:
    // A device record for the configured chip with these operations, laid out from first_free.
    explicit nand_ram_chip(uint32_t first_free = 300);
    ~nand_ram_chip();
    nand_ram_chip(const nand_ram_chip&) = delete;
    nand_ram_chip& operator=(const nand_ram_chip&) = delete;

    nand_dev_t& dev() { return dev_; }

    // Faults.
    std::set<uint32_t> fail_program, fail_erase; // chip blocks whose program/erase reports failure
    std::set<uint32_t> unreadable;               // chip blocks whose reads fail beyond ECC
    std::map<uint64_t, int> flips;               // page index → bits to flip in sector 0 on read
    // Power cut: the Nth program or erase from now (1 = the next) is left half done and every
    // operation after it does nothing and fails. 0: no cut armed.
    void arm_cut(uint64_t nth, uint32_t seed);
    bool dead() const { return dead_; }
    void power_on() { dead_ = false; cut_at_ = 0; }

    // Counters.
    uint64_t page_programs = 0, spare_programs = 0, erases = 0, page_reads = 0, copybacks = 0;
    uint64_t main_bytes_programmed = 0;

    // Direct access for checks (page of a chip block; main then spare).
    const uint8_t* page(uint32_t block, uint32_t page) const;
    void mark_factory_bad(uint32_t block);
    uint32_t ppb() const { return ppb_; }

    int program(uint64_t addr, const uint8_t* buf, uint32_t len, uint32_t type);
    int read(uint64_t addr, uint8_t* buf, uint32_t len, uint32_t type);
    int erase(uint64_t addr);
    int copy_back(uint64_t src, uint64_t dst);
    uint32_t status = NAND_STATUS_READY;

private:
    uint8_t* page_rw(uint32_t block, uint32_t page);
    bool cut_now();

    nand_dev_t dev_{};
    uint32_t ppb_, psz_, ssz_, blocks_;
    std::vector<std::unique_ptr<uint8_t[]>> data_; // per block, null while erased
    uint64_t ops_ = 0, cut_at_ = 0;
    bool dead_ = false;
    std::mt19937 rng_;
};
