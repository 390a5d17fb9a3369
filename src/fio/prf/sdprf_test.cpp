// The SD profile on the card model: transfers split at 512 KB windows, the FSInfo shadow, card
// information, stop and resume.
#include "src/fio/prf/sdprf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/board/sd_board.h"
#include "sim/board/sd_card.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/fio/scardmgr.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_err.h"
#include "src/fio/sd/sd_host.h"
#include "src/fio/sd/sd_media.h"
#include "src/fio/sd/sd_test_util.h"
#include "src/fio/storage_hooks.h"

namespace sdprf_test {

class SdPrf : public testing::Test {
protected:
    void TearDown() override { sdtest::eject_card(); }
    std::string img;
    sim::sd_card* card = nullptr;
    void insert(const char* name, uint64_t sectors)
    {
        img = sdtest::make_image(name, sectors);
        card = sdtest::insert_card(img, sim::sd_card_options{});
        ASSERT_NE(card, nullptr);
    }
    std::vector<uint8_t> image_sectors(uint32_t first, uint32_t count)
    {
        std::vector<uint8_t> v(count * 512);
        std::ifstream f(img, std::ios::binary);
        f.seekg(std::streamoff(first) * 512);
        f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size()));
        return v;
    }
};

void bring_up()
{
    sdtest::start_drivers();
    sd_host_t* h = sdmmc_get_slot(0);
    h->slot[0].present = 1;
    ASSERT_EQ(sdmmc_init_card(h, &h->slot[0], 20, 0), 0);
}

// A DRAM buffer placed so that it starts offset bytes before a 512 KB boundary.
struct straddling_buf {
    void* raw = nullptr;
    uint8_t* p = nullptr;
    explicit straddling_buf(uint32_t offset)
    {
        void* a = nullptr;
        EXPECT_EQ(get_align_buf(&a, &raw, 2 * SD_DMA_WINDOW, SD_DMA_WINDOW, 1), 0);
        p = static_cast<uint8_t*>(a) + SD_DMA_WINDOW - offset;
    }
    ~straddling_buf() { rel_align_buf(raw, 1); }
};

TEST_F(SdPrf, three_sector_write_across_a_window_boundary_arrives_whole)
{
    insert("split3", 1u << 21);
    std::vector<uint8_t> want(3 * 512);
    sim::run_in_task([&] {
        bring_up();
        straddling_buf b(512);
        for (uint32_t i = 0; i < 3 * 512; ++i)
            b.p[i] = want[i] = uint8_t(i * 31 + 1);
        uint32_t done = 0;
        EXPECT_EQ(sdprf2_pwrite(0, b.p, 1000, 3, &done), 0);
        EXPECT_EQ(done, 3u);
        // And a one-sector read that straddles arrives intact through the bounce buffer.
        straddling_buf r(256);
        EXPECT_EQ(sdprf2_pread(0, r.p, 1001, 1, &done), 0);
        EXPECT_EQ(std::memcmp(r.p, want.data() + 512, 512), 0);
    });
    EXPECT_EQ(image_sectors(1000, 3), want);
}

TEST_F(SdPrf, long_transfers_across_windows_round_trip)
{
    insert("long", 1u << 21);
    sim::run_in_task([&] {
        bring_up();
        for (uint32_t offset : {0u, 512u, 1024u, 4096u + 100u}) {
            straddling_buf b(offset + 40 * 512);
            for (uint32_t i = 0; i < 300 * 512; ++i)
                b.p[i] = uint8_t(i ^ offset);
            uint32_t done = 0;
            ASSERT_EQ(sdprf2_pwrite(0, b.p, 5000, 300, &done), 0) << offset;
            EXPECT_EQ(done, 300u);
            std::memset(b.p, 0, 300 * 512);
            ASSERT_EQ(sdprf2_pread(0, b.p, 5000, 300, &done), 0) << offset;
            bool same = true;
            for (uint32_t i = 0; i < 300 * 512; ++i)
                same &= b.p[i] == uint8_t(i ^ offset);
            EXPECT_TRUE(same) << offset;
        }
    });
}

TEST_F(SdPrf, fsinfo_writes_are_held_until_the_30001st)
{
    insert("fsinfo", 7744512);
    std::vector<uint8_t> on_card_before, on_card_after;
    sim::run_in_task([&] {
        bring_up();
        ASSERT_EQ(sdprf_format(0, ""), 0);
        sdprf_check_format(0);
        const sdprf_slot_ops_t* ops = sdprf_slot_ops(0);
        ops->set_present(1);
        const uint32_t fsinfo = 8192 + 1;
        std::vector<uint8_t> sec(512, 0);
        uint32_t done = 0;
        for (uint32_t i = 0; i < SDPRF_FSINFO_HOLD; ++i) {
            sec[488] = uint8_t(i);
            sec[489] = uint8_t(i >> 8);
            ASSERT_EQ(sdprf2_pwrite(0, sec.data(), fsinfo, 1, &done), 0);
        }
        // The held writes leave the drive's access stamp, by which the flusher writes them back.
        EXPECT_NE(stg_get_io_time(3), 0u);
        std::vector<uint8_t> back(512);
        ASSERT_EQ(sdprf2_pread(0, back.data(), fsinfo, 1, &done), 0);
        EXPECT_EQ(back, sec);
        EXPECT_EQ(ops->free_clusters(), int((SDPRF_FSINFO_HOLD - 1) & 0xffff));
        on_card_before = image_sectors(fsinfo, 1);
        sec[488] = 0x5a;
        ASSERT_EQ(sdprf2_pwrite(0, sec.data(), fsinfo, 1, &done), 0);
        on_card_after = image_sectors(fsinfo, 1);
    });
    EXPECT_EQ(on_card_before[0], 'R');                  // the formatter's FSInfo, untouched
    EXPECT_EQ(on_card_before[488], 0xff);
    EXPECT_EQ(on_card_after[488], 0x5a);                // the 30001st reached the card
}

// The write-protect tab moved while the card is up: every way a write reaches the card (the file
// system's, the FSInfo sector the shadow would hold, the raw and media writes, the locked write
// by which the flusher writes a held FSInfo back, a format) is refused before a block is sent, so
// what was held before the tab moved stays off the card; reads go on. With the tab back the same
// calls write again.
TEST_F(SdPrf, nothing_reaches_a_card_whose_tab_is_on)
{
    insert("tab", 7744512);
    struct Case {
        const char* what;
        int (*write)(const uint8_t* b, uint32_t fsinfo);
    };
    static const Case cases[] = {
        {"file-system write", [](const uint8_t* b, uint32_t) {
             uint32_t done = 0;
             return sdprf2_pwrite(0, b, 20000, 3, &done);
         }},
        {"FSInfo sector", [](const uint8_t* b, uint32_t fsinfo) {
             uint32_t done = 0;
             return sdprf2_pwrite(0, b, fsinfo, 1, &done);
         }},
        {"raw write", [](const uint8_t* b, uint32_t) { return sdprf_slot_ops(0)->raw_write(b, 20000, 2); }},
        {"media write", [](const uint8_t* b, uint32_t) { return sdprf_slot_ops(0)->media_write(b, 20000, 1); }},
        {"locked write of the held FSInfo", [](const uint8_t* b, uint32_t fsinfo) {
             return sdprf_slot_ops(0)->locked_write(b, fsinfo, 1);
         }},
        {"format", [](const uint8_t*, uint32_t) { return sdprf_format(0, "") < 0 ? -1 : 0; }},
    };
    uint32_t fsinfo = 0;
    sim::run_in_task([&] {
        bring_up();
        ASSERT_EQ(sdprf_format(0, ""), 0);
        sdprf_check_format(0);
        fsinfo = 8192 + 1;
        sdprf_slot_ops(0)->set_present(1);
        void *raw = nullptr, *a = nullptr;
        ASSERT_EQ(get_align_buf(&a, &raw, 4 * 512, 512, 1), 0);
        auto* b = static_cast<uint8_t*>(a);
        std::memset(b, 0x5a, 4 * 512);
        uint32_t done = 0;
        // Held in the shadow while the tab is off: the flusher would write it back later.
        ASSERT_EQ(sdprf2_pwrite(0, b, fsinfo, 1, &done), 0);
        sim::sd_sockets()[0].set_protect(true);
        const uint64_t written = card->blocks_written();
        for (const Case& c : cases)
            EXPECT_EQ(c.write(b, fsinfo), -1) << c.what;
        EXPECT_EQ(card->blocks_written(), written);
        EXPECT_EQ(sdprf2_pread(0, b, 20000, 2, &done), 0);
        EXPECT_EQ(sd_pread(0, b, 0, 1), 0);
        sim::sd_sockets()[0].set_protect(false);
        std::memset(b, 0x5a, 4 * 512);
        for (const Case& c : cases) {
            if (std::string(c.what) == "format")
                continue;
            EXPECT_EQ(c.write(b, fsinfo), 0) << c.what;
        }
        EXPECT_GT(card->blocks_written(), written);
        rel_align_buf(raw, 1);
    });
    EXPECT_EQ(image_sectors(20000, 1), std::vector<uint8_t>(512, 0x5a));
}

TEST_F(SdPrf, card_information_of_an_sdhc_card)
{
    insert("info", 8ull << 21);
    sim::run_in_task([&] {
        bring_up();
        sd_card_info_t info{};
        ASSERT_EQ(sdmmc_get_card_info(0, 0, &info), 0);
        EXPECT_EQ(info.present, 1);
        EXPECT_EQ(info.flags, 0x29u);
        EXPECT_EQ(info.sector_size, 512);
        EXPECT_EQ(info.bus_width, 4);
        EXPECT_EQ(info.sectors, uint32_t(sdmmc_get_slot(0)->slot[0].capacity / 512));
        EXPECT_EQ(std::string(info.text), std::to_string(sdmmc_get_slot(0)->ios.actual) + " Hz");
        EXPECT_EQ(sdmmc_get_card_info(1, 1, &info), -1);
    });
}

TEST_F(SdPrf, stop_refuses_requests_until_resume)
{
    insert("stop", 1u << 21);
    sim::run_in_task([&] {
        bring_up();
        sd_host_t* h = sdmmc_get_slot(0);
        void *raw = nullptr, *a = nullptr;
        ASSERT_EQ(get_align_buf(&a, &raw, 512, 512, 1), 0);
        auto* b = static_cast<uint8_t*>(a);
        EXPECT_EQ(sdmmc_sd_stop(0), 0);
        EXPECT_EQ(sdmmc_sd_stop(0), -1);
        // The refused read (and the status fetch after it) are logged as "Unusable card.".
        EXPECT_NE(sdmmc_read_single(h, &h->slot[0], 0, b), 0);
        scardmgr_ioerr_t items[5]{};
        ASSERT_EQ(scardmgr_get_ioerr(3, items, 5), 0);
        bool unusable = false;
        for (const scardmgr_ioerr_t& e : items)
            unusable |= e.code == SD_ERR_UNUSABLE && std::string(e.text) == "Unusable card.";
        EXPECT_TRUE(unusable);
        EXPECT_EQ(sdmmc_sd_resume(0), 0);
        EXPECT_EQ(sdmmc_sd_resume(0), -1);
        EXPECT_EQ(sdmmc_read_single(h, &h->slot[0], 0, b), 0);
        rel_align_buf(raw, 1);
    });
}

} // namespace sdprf_test
