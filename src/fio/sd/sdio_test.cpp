// An SDIO card in the SDIO socket ("sdio=enable" on the boot command line): identification, the
// common-information pointers, direct register access, and the diagnostic printers.
#include <gtest/gtest.h>

#include <memory>

#include "sim/board/sd_board.h"
#include "sim/board/sdio_card.h"
#include "sim/kernel/harness.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_err.h"
#include "src/fio/sd/sd_host.h"
#include "src/fio/sd/sd_test_util.h"
#include "tests/support/boot_tags.h"
#include "tests/support/core_log_lines.h"

namespace sdio_test {

constexpr uint32_t TAGS = 0xc0000100;

class Sdio : public testing::Test {
protected:
    void SetUp() override { sim::sd_sockets()[1].insert(std::make_unique<sim::sdio_card>(1)); }
    void TearDown() override { sim::sd_sockets()[1].eject(); }
};

TEST_F(Sdio, identification_reads_the_cis_pointers)
{
    sim::run_in_task([] {
        put_boot_tags(TAGS, "sdio=enable");
        bootparam_set_taglist(TAGS);
        bootparam_copy_cmdline();
        sdtest::start_drivers();
        sd_host_t* h = sdmmc_get_slot(0);
        sd_slot_t* s = &h->slot[1];
        ASSERT_EQ(h->ops.card_present(h, s), 1);
        ASSERT_EQ(sdmmc_init_card(h, s, 20, 0), 0);
        EXPECT_EQ(s->is_sdio, 1);
        EXPECT_EQ(s->is_sd, 0);
        EXPECT_EQ(s->sdio_functions, 1);
        EXPECT_EQ(s->sdio_memory, 0);
        EXPECT_NE(s->rca, 0);
        EXPECT_EQ(s->cis_pointer[0], sim::SDIO_CIS_BASE);
        EXPECT_EQ(s->cis_pointer[1], sim::SDIO_FUNC_CIS_BASE);
        // CMD52 read of register 9 of function 0: the pointer's low byte.
        uint8_t v = 0xee;
        EXPECT_EQ(sdio_rw_direct(h, s, 0, 0, 9, &v), 0);
        EXPECT_EQ(v, uint8_t(sim::SDIO_CIS_BASE));
        // A register of function 1's RAM written and read back with one command.
        v = 0x3c;
        EXPECT_EQ(sdio_rw_direct(h, s, 2, 1, 0x10, &v), 0);
        EXPECT_EQ(v, 0x3c);
    });
}

TEST(sdio_print, function_codes_and_capabilities)
{
    sim::run_in_task([] {
        printk("marker");
        sdio_print_func_code(0x1f);
        sdio_print_func_code(9);
        sdio_print_caps(0x03);
        EXPECT_EQ(core_log_after("marker"),
                  (std::vector<std::string>{"Identify SDIO function code in extended function code",
                                            "card support direct command during data transfer",
                                            "card support multi-block"}));
    });
}

} // namespace sdio_test
