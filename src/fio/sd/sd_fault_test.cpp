// Faults through the machine: a card pulled mid-transfer, data CRC errors and recovery, a card
// that keeps failing its read test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/mempool.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_err.h"
#include "src/fio/sd/sd_host.h"
#include "src/fio/sd/sd_test_util.h"

namespace sd_fault_test {

class SdFault : public testing::Test {
protected:
    // The card images are big (sparse) files: none outlives its case.
    void TearDown() override
    {
        sdtest::eject_card();
        for (const std::string& path : images)
            std::filesystem::remove(path);
    }
    std::vector<std::string> images;

    sim::sd_card* card = nullptr;
    // The drivers started, the card in slot 0 seen present (not identified yet).
    static sd_host_t* start_slot0()
    {
        sdtest::start_drivers();
        sd_host_t* h = sdmmc_get_slot(0);
        h->slot[0].present = 1;
        return h;
    }
    void insert(const char* name)
    {
        images.push_back(sdtest::make_image(name, 1ull << 21));
        card = sdtest::insert_card(images.back(), sim::sd_card_options{});
        ASSERT_NE(card, nullptr);
    }
};

struct pool_buf {
    void* raw = nullptr;
    uint8_t* p = nullptr;
    explicit pool_buf(uint32_t size)
    {
        void* a = nullptr;
        EXPECT_EQ(get_align_buf(&a, &raw, size, 512, 1), 0);
        p = static_cast<uint8_t*>(a);
    }
    ~pool_buf() { rel_align_buf(raw, 1); }
};

int count_lines(const std::string& text)
{
    int n = 0;
    for (const std::string& l : core_log_tail(200))
        n += l == text;
    return n;
}

void pull_card(VP_INT) { sim::sd_sockets()[0].eject(); }

TEST_F(SdFault, removal_during_a_transfer_is_an_error)
{
    insert("pull");
    sim::run_in_task([&] {
        sd_host_t* h = start_slot0();
        sd_slot_t* s = &h->slot[0];
        ASSERT_EQ(sdmmc_init_card(h, s, 20, 0), 0);
        pool_buf b(256 * 512);
        // Pull the card 3 ms into a 256-sector read.
        const T_CALM calm{.almatr = TA_HLNG, .exinf = 0, .almhdr = pull_card};
        const ER_ID alm = acre_alm(&calm);
        ASSERT_GT(alm, 0);
        sta_alm(alm, 3);
        const int32_t r = sdmmc_read_multi(h, s, 0, 256, b.p);
        EXPECT_NE(r, 0);
        // And the next request sees no card at all.
        EXPECT_NE(sdmmc_read_single(h, s, 0, b.p), 0);
        EXPECT_EQ(sd_pread(0, b.p, 0, 1), -1);
    });
}

// A card pulled while a request waits for the bus, its command not written yet: the removal's
// reset stops the SD clock under the request, which must end with an error instead of sending a
// command nobody clocks out. The next card inserted reads again.
struct waiting_request {
    sd_host_t* host = nullptr;
    sd_slot_t* slot = nullptr;
    uint8_t* buf = nullptr;
    int32_t result = 1;
    bool done = false;
};
waiting_request g_waiting;

void request_behind_the_bus(VP_INT)
{
    g_waiting.result = sdmmc_read_single(g_waiting.host, g_waiting.slot, 0, g_waiting.buf);
    g_waiting.done = true;
}

TEST_F(SdFault, removal_before_the_command_is_written_is_an_error)
{
    insert("pullwait");
    sim::run_in_task([&] {
        sd_host_t* h = start_slot0();
        sd_slot_t* s = &h->slot[0];
        ASSERT_EQ(sdmmc_init_card(h, s, 20, 0), 0);
        pool_buf b(512);
        g_waiting = {.host = h, .slot = s, .buf = b.p};
        fio_select(FIO_IF_KEEP, 1);  // the bus busy with another interface
        ASSERT_GT(sim::harness_task(5, request_behind_the_bus), 0);
        dly_tsk(2);
        ASSERT_FALSE(g_waiting.done) << "the request waits for the bus";
        sim::sd_sockets()[0].eject();
        dly_tsk(2);
        fio_release(1);
        for (int i = 0; i < 100 && !g_waiting.done; ++i)
            dly_tsk(1);
        ASSERT_TRUE(g_waiting.done);
        EXPECT_NE(g_waiting.result, 0);
        EXPECT_EQ(sd_pread(0, b.p, 0, 1), -1);
    });
    insert("pullwait2");
    sim::run_in_task([&] {
        sd_host_t* h = start_slot0();
        sd_slot_t* s = &h->slot[0];
        ASSERT_EQ(sdmmc_init_card(h, s, 20, 0), 0);
        pool_buf b(512);
        EXPECT_EQ(sdmmc_read_single(h, s, 0, b.p), 0);
    });
}

// A card in the socket whose insertion nobody handled yet has no clock: a request for it is an
// error that leaves the bus alone, and the card reads once identification has run.
TEST_F(SdFault, a_card_not_identified_yet_is_refused_without_a_command)
{
    insert("unidentified");
    sim::run_in_task([&] {
        sd_host_t* h = start_slot0();
        sd_slot_t* s = &h->slot[0];
        ASSERT_EQ(s->clock, 0);
        pool_buf b(512);
        EXPECT_NE(sdmmc_read_single(h, s, 1, b.p), 0);
        EXPECT_NE(sdmmc_write_single(h, s, 1, b.p), 0);
        sd_cmd_t c{};
        c.opcode = 13;
        c.resp_type = SD_RSP_R1;
        sd_request_t req{};
        req.cmd = &c;
        h->ops.request(h, s, &req);
        EXPECT_EQ(c.error, SD_ERR_NO_CARD);
        ASSERT_EQ(sdmmc_init_card(h, s, 20, 0), 0);
        EXPECT_EQ(sdmmc_read_single(h, s, s->block_addressing ? 1 : 512, b.p), 0);
    });
}

TEST_F(SdFault, data_crc_on_every_attempt_recovers_once)
{
    insert("recover1");
    sim::run_in_task([&] {
        sd_host_t* h = start_slot0();
        sd_slot_t* s = &h->slot[0];
        ASSERT_EQ(sdmmc_init_card(h, s, 20, 0), 0);
        s->media_state = 0x0b;  // a file system is up on the card
        pool_buf b(512);
        card->inject(sim::sd_fault::data_crc, 3);
        EXPECT_EQ(sdmmc_read_single(h, s, 5, b.p), 0);
        EXPECT_EQ(count_lines("sdmmc recovery...success"), 1);
        EXPECT_EQ(s->media_state, 0x0b);
    });
}

TEST_F(SdFault, persistent_failure_stops_after_three_recoveries)
{
    insert("recover3");
    sim::run_in_task([&] {
        sd_host_t* h = start_slot0();
        sd_slot_t* s = &h->slot[0];
        ASSERT_EQ(sdmmc_init_card(h, s, 20, 0), 0);
        s->media_state = 0x0b;
        pool_buf b(512);
        // A sector past the card's end never delivers data; every re-initialisation succeeds.
        const uint32_t beyond = uint32_t(s->capacity / 512) + 10;
        const int32_t r = sdmmc_read_single(h, s, s->block_addressing ? beyond : beyond * 512, b.p);
        EXPECT_LT(r, 0);
        EXPECT_EQ(count_lines("sdmmc recovery...success"), 3);
    });
}

// A card that fails every transfer, its re-initialisation's read test included: the read ends
// with an error instead of recovering inside the recovery.
TEST_F(SdFault, card_failing_every_transfer_gives_an_error)
{
    insert("recoverfail");
    sim::run_in_task([&] {
        sd_host_t* h = start_slot0();
        sd_slot_t* s = &h->slot[0];
        ASSERT_EQ(sdmmc_init_card(h, s, 20, 0), 0);
        s->media_state = 0x0b;
        pool_buf b(512);
        card->inject(sim::sd_fault::data_crc, 100000);
        EXPECT_NE(sdmmc_read_single(h, s, 5, b.p), 0);
        EXPECT_EQ(s->recovering, 0);
    });
}

TEST_F(SdFault, no_recovery_without_a_recognised_format)
{
    insert("norecover");
    sim::run_in_task([&] {
        sd_host_t* h = start_slot0();
        sd_slot_t* s = &h->slot[0];
        ASSERT_EQ(sdmmc_init_card(h, s, 20, 0), 0);
        s->media_state = 0;
        pool_buf b(512);
        card->inject(sim::sd_fault::data_crc, 3);
        EXPECT_EQ(sdmmc_read_single(h, s, 5, b.p), SD_ERR_CRC);
        EXPECT_EQ(count_lines("sdmmc recovery...success"), 0);
    });
}

TEST_F(SdFault, failing_read_test_halves_the_clock_per_attempt)
{
    insert("halving");
    sim::run_in_task([&] {
        sd_host_t* h = start_slot0();
        sd_slot_t* s = &h->slot[0];
        card->inject(sim::sd_fault::data_crc, 100000);
        EXPECT_NE(sdmmc_init_card(h, s, 3, 0), 0);
        // 25000, then 12500, 6250 and 3125 kHz, each halved once more when it failed.
        EXPECT_EQ(s->attempts, 3);
        EXPECT_EQ(s->forced_clock, 3125);
        EXPECT_EQ(s->clock, 1562);
    });
}

} // namespace sd_fault_test
