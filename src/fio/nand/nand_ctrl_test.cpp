// The driver on the controller and chip models: identification, the layout it leads to, and the
// translation layer's data reaching the chip and coming back through DMA.
#include "src/fio/nand/nand_ctrl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "sim/board/nand_chip.h"
#include "sim/kernel/harness.h"
#include "sim/soc/nand_bus.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nftl/nftl_test_util.h"
#include "sim/soc/regs.h"
#include "src/peripheral/intc/irq_manager.h"

namespace nand_ctrl_test {

TEST(nand_ctrl, identifies_the_chip_and_moves_data_through_dma)
{
    char tmpl[] = "/tmp/nand_ctrl_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    sim::run_in_task([&] {
        sim::nand_chip_config c;
        c.image = std::string(tmpl) + "/nand.img";
        std::string error;
        auto chip = sim::nand_chip::open(c, error);
        ASSERT_TRUE(chip) << error;
        sim::nand_board_socket().insert(std::move(chip));
        fio_storage_start();
        nand_init();
        nand_dev_t* d = nand_get_dev();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->present, 1);
        EXPECT_EQ(d->id, NAND_CONFIGURED_ID);
        EXPECT_EQ(d->part[NAND_PART_STG].ftl_blocks, 3700u); // raw 84 and stg2 104 blocks from block 181
        const auto data = nftl_test::sectors(3, 0, 4 * 3);
        ASSERT_EQ(nand_prog_pages(400, 1, 3, data.data(), NAND_MAIN_ECC), 0);
        std::vector<uint8_t> back(data.size() + 5);
        ASSERT_EQ(nand_read_pages(400, 1, 3, back.data() + 5, NAND_MAIN_ECC), 0); // misaligned
        EXPECT_EQ(0, memcmp(back.data() + 5, data.data(), data.size()));
        nftl_part_t* p = nftl_part(NAND_PART_STG2);
        nftl_forget(p);
        p->id = NAND_PART_STG2;
        ASSERT_EQ(nftl_init(p, 1), 0);
        ASSERT_EQ(nftl_lwrite(p, data.data(), 10, 12), 0);
        ASSERT_EQ(nftl_deinit(p), 0);
        ASSERT_EQ(nftl_init(p, 1), 0);
        std::vector<uint8_t> got(data.size());
        ASSERT_EQ(nftl_lread(p, got.data(), 10, 12), 0);
        EXPECT_EQ(got, data);
        nftl_forget(p);
        sim::nand_board_socket().remove();
    });
    std::filesystem::remove_all(tmpl);
}

void swallow_dma_done(uintptr_t) { writel(0x6000108c, 0); }

// A transfer whose DMA completion never arrives (its interrupt lost) fails, even right after a
// transfer that succeeded: the earlier transfer's status must not answer for it.
TEST(nand_ctrl, a_lost_dma_completion_is_not_taken_for_the_last_success)
{
    char tmpl[] = "/tmp/nand_ctrl_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    sim::run_in_task([&] {
        sim::nand_chip_config c;
        c.image = std::string(tmpl) + "/nand.img";
        std::string error;
        auto chip = sim::nand_chip::open(c, error);
        ASSERT_TRUE(chip) << error;
        sim::nand_board_socket().insert(std::move(chip));
        irq_manager_init();
        fio_storage_start();
        nand_init();
        nand_dev_t* d = nand_get_dev();
        ASSERT_NE(d, nullptr);
        const auto data = nftl_test::sectors(7, 0, 4);
        ASSERT_EQ(nand_prog_pages(401, 0, 1, data.data(), NAND_MAIN_ECC), 0);
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(d->ops.read(d->host, d, 0, 401 * 64 * 2048, back.data(), 2048, NAND_MAIN_ECC, 2, 1), 0);
        EXPECT_EQ(back, data);
        // The DMA-done interrupt is taken and acknowledged but never reaches the driver.
        constexpr unsigned DMA_LINE = 17;
        irq_free(DMA_LINE, fio_dma_isr);
        ASSERT_EQ(irq_request(DMA_LINE, 0, swallow_dma_done, 0), 0);
        irq_enable(DMA_LINE, swallow_dma_done);
        std::fill(back.begin(), back.end(), 0);
        EXPECT_LT(d->ops.read(d->host, d, 0, 401 * 64 * 2048 + 2048, back.data(), 2048, NAND_MAIN_ECC, 2, 1), 0);
        irq_free(DMA_LINE, swallow_dma_done);
        sim::nand_board_socket().remove();
    });
    std::filesystem::remove_all(tmpl);
}

} // namespace nand_ctrl_test
