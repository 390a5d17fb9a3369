// Test helpers: the two object stores on a RAM NAND chip, started as at power-on and restarted
// from what the flash holds.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "sim/kernel/harness.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/nftl/nftl.h"
#include "src/fio/nftl_api.h"
#include "src/fio/nvd.h"

namespace ram_store {

// Forgets what the stores and the translation layer knew, as after a power-on.
inline void forget_stores()
{
    for (int i = 0; i < NVD_STORES; ++i)
        nvd_forget(i);
    for (int p = 0; p < 2; ++p) {
        nftl_forget(nftl_part(p));
        nftl_part(p)->id = uint32_t(p);
    }
}

inline void open_stores()
{
    for (int i = 0; i < NVD_STORES; ++i)
        ASSERT_EQ(nvd_init_lock(i), 0);
}

// A power-off and on: the stores keep only what the flash holds.
inline void restart_stores()
{
    for (int i = 0; i < NVD_STORES; ++i)
        ASSERT_EQ(nvd_api_deinit(i), 0);
    forget_stores();
    open_stores();
}

// Runs body in a harness task on a fresh RAM NAND chip with both stores open (the log and the
// memory pools started anew), and closes the stores after it.
inline void on_ram_store(const std::function<void(nand_ram_chip&)>& body)
{
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        ASSERT_EQ(mempool_init(), 0);
        nand_ram_chip chip;
        nand_lock_init();
        forget_stores();
        open_stores();
        body(chip);
        for (int i = 0; i < NVD_STORES; ++i)
            nvd_api_deinit(i);
        forget_stores();
    });
}

} // namespace ram_store
