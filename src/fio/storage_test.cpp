// The storage start-up on the machine with a card in the SD socket: the card is announced,
// identified and its format recognised; blank cards are formatted through the driver stack and
// checked with the real tools.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "sim/board/sd_board.h"
#include "sim/board/sd_card.h"
#include "sim/board/sd_image.h"
#include "sim/kernel/harness.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/scardmgr.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/storage_start.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"

namespace storage_test {

// Each test makes a card image as a sparse file, puts it into the simulated SD socket, boots the
// storage step inside a simulated task and compares what the driver reports with what the PC tools
// find in the file. The image has to exist before insert opens it, and boot_storage has to run
// before the media state is read. Shell commands go through run, which adds the word EXIT to the
// output of a failed command, and the tests search for that word. The fixture holds the image path
// and cleans up after each test.
std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    // Reading to the end of the output before pclose keeps a command with much output from
    // blocking on a full pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        out += "\nEXIT";
    return out;
}

// The process id keeps test runs that go on at the same time from sharing an image.
std::string image_path(const std::string& name)
{
    return testing::TempDir() + "sdfw_storage_" + name + "_" + std::to_string(getpid()) + ".img";
}

void make_blank(const std::string& path, uint64_t sectors)
{
    std::filesystem::remove(path);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // ftruncate extends the empty file with zeros without writing them, so even the card of
    // 62333952 sectors, about 31.9 GB, takes hardly any disk space.
    ASSERT_EQ(ftruncate(fileno(f), off_t(sectors * 512)), 0);
    std::fclose(f);
}

// The socket takes ownership of the card object. A failed ASSERT leaves only this helper, not the
// test that called it.
void insert(const std::string& path)
{
    std::string error;
    auto card = sim::sd_board_open_card(path, 0, error);
    ASSERT_NE(card, nullptr) << error;
    sim::sd_sockets()[0].insert(std::move(card));
}

// Boots the storage step and lets the storage task bring the card up.
void boot_storage()
{
    // The common services, interrupts and GPIO are set up before the storage step.
    comsvc_init();
    irq_manager_init();
    gpio_init();
    storage_start();
    // storage_start only gets the work going; the storage task identifies and mounts the card
    // afterwards, so the caller sleeps 3 s to let it run.
    dly_tsk(3000);
}

int32_t media_state() { return sdmmc_get_slot(0)->slot[0].media_state; }

class Storage : public testing::Test {
protected:
    void TearDown() override
    {
        // The card is taken out before its image is deleted. The image of a failed test stays on
        // disk.
        sim::sd_sockets()[0].eject();
        if (!HasFailure() && !path.empty())
            std::filesystem::remove(path);
    }
    std::string path;
};

struct PcCase {
    const char* name;
    const char* mkfs;     // mkfs.fat options
    bool partitioned;     // sfdisk partition table first
    uint64_t sectors;
    int32_t state;        // media state the format check leaves
};

// The expected states are partition type bytes: 1 for FAT12, 6 for FAT16 and 0x0b for FAT32. The
// superfloppy cards have no partition table and must still give the same values, so the type has
// to come from the file system itself.
const PcCase PC_CARDS[] = {
    {"fat12_partitioned", "-F 12", true, 16384, 1},
    {"fat16_partitioned", "-F 16", true, 262144, 6},
    {"fat32_partitioned", "-F 32", true, 1048576, 0x0b},
    {"fat16_superfloppy", "-F 16", false, 262144, 6},
    {"fat32_superfloppy", "-F 32", false, 1048576, 11},
};

class PcCards : public Storage, public testing::WithParamInterface<PcCase> {};

TEST_P(PcCards, cards_made_on_a_pc_are_recognised)
{
    const PcCase& c = GetParam();
    path = image_path(c.name);
    make_blank(path, c.sectors);
    std::string target = path;
    uint64_t offset = 0;
    if (c.partitioned) {
        // The expected state also picks the type written to the table: 0x0b first becomes 'c'
        // here, and the next line turns that into "b" for sfdisk.
        const char type = c.state == 1 ? '1' : c.state == 6 ? '6' : 'c';
        const std::string table = std::string("start=2048, type=") + (type == 'c' ? "b" : std::string(1, type));
        ASSERT_EQ(run("echo '" + table + "' | sfdisk -q " + path).find("EXIT"), std::string::npos);
        offset = 2048 * 512;
    }
    // mkfs.fat takes the offset in sectors but the size in blocks of 1 KiB, hence the division by
    // 2: 262144 sectors with the partition at 2048 give 130048 blocks.
    const std::string mk = run("mkfs.fat " + std::string(c.mkfs) + " --offset=" + std::to_string(offset / 512) + " " +
                               path + " " + std::to_string((c.sectors - offset / 512) / 2));
    ASSERT_EQ(mk.find("EXIT"), std::string::npos) << mk;
    insert(path);
    sim::run_in_task([&] {
        boot_storage();
        EXPECT_EQ(media_state(), c.state);
        EXPECT_EQ(sdmmc_get_slot(0)->slot[0].initialised, 1);
        scardmgr_status_t st{};
        ASSERT_EQ(scardmgr_get_status(3, &st), 0);
        EXPECT_EQ(st.present, 1);
        EXPECT_EQ(st.media_type, c.state);
        // The card manager reports the size of the whole card, including the sectors in front of
        // the partition.
        EXPECT_EQ(st.sectors, c.sectors);
    });
}

INSTANTIATE_TEST_SUITE_P(pc, PcCards, testing::ValuesIn(PC_CARDS),
                         [](const testing::TestParamInfo<PcCase>& i) { return std::string(i.param.name); });

TEST_F(Storage, random_bytes_are_an_unformatted_card)
{
    path = image_path("random");
    make_blank(path, 65536);
    // The fixed seed gives the same bytes on every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    for (int round = 0; round < 20; ++round) {
        std::string bytes(512 * 64, '\0');
        for (char& ch : bytes)
            ch = char(rng());
        // Sector 0 keeps a valid signature in half the rounds, so the check reads further.
        if (round % 2)
            bytes[510] = char(0x55), bytes[511] = char(0xaa);
        std::fseek(f, 0, SEEK_SET);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        // The card opens the image by its path, so the bytes must leave this stream's buffer
        // before insert.
        std::fflush(f);
        insert(path);
        // -99 lies outside the accepted range, so a round whose task never stored a state fails.
        int32_t state = -99;
        sim::run_in_task([&] {
            boot_storage();
            state = media_state();
        });
        sim::sd_sockets()[0].eject();
        // Random sectors that pass no check give 0; a random type byte is reported as it stands.
        EXPECT_GE(state, 0) << round;
        EXPECT_LE(state, 0xff) << round;
        // Even rounds lack the 0x55 0xaa signature set above, so nothing may be recognised in
        // them.
        if (round % 2 == 0) {
            EXPECT_EQ(state, 0) << round;
        }
    }
    std::fclose(f);
}

struct FormatCase {
    const char* name;
    uint64_t sectors;
    uint32_t start, spc, type;
};

// The type follows the card size: FAT12 at 2 MiB, FAT16 at 64 MiB and 1 GiB, FAT32 from 4 GiB.
// Here start is the partition's first sector and spc the sectors per cluster.
const FormatCase FORMATS[] = {
    {"2MiB", 4096, 29, 16, 1},
    {"64MiB", 131072, 127, 32, 6},
    {"1GiB", 2097152, 223, 64, 6},
    {"4GiB", 7744512, 8192, 64, 0x0b},
    {"32GiB", 62333952, 8192, 64, 0x0b},
};

class Format : public Storage, public testing::WithParamInterface<FormatCase> {};

// The driver formats the card, then three separate tools check the result: sfdisk the partition
// table, minfo the cluster size and fsck.fat the file system.
TEST_P(Format, blank_card_formatted_through_the_driver_stack)
{
    const FormatCase& c = GetParam();
    path = image_path(std::string("fmt_") + c.name);
    make_blank(path, c.sectors);
    insert(path);
    int r = -1;
    int32_t state = -1;
    sim::run_in_task([&] {
        boot_storage();
        EXPECT_EQ(media_state(), 0);
        r = sdprf_format_drive(0, "");
        state = media_state();
        if (r != 0)
            for (const std::string& l : core_log_tail(15))
                ADD_FAILURE() << l;
    });
    // The check stands outside the lambda because a failed ASSERT inside it would end only the
    // lambda.
    ASSERT_EQ(r, 0);
    EXPECT_EQ(state, int32_t(c.type));
    const std::string part = run("sfdisk -d " + path);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(part, m, std::regex(R"(start=\s*(\d+), size=\s*(\d+), type=(\w+))"))) << part;
    EXPECT_EQ(std::stoul(m[1]), c.start);
    // The partition must reach the end of the card: 4096 sectors with a start of 29 leave 4067.
    EXPECT_EQ(std::stoul(m[2]), c.sectors - c.start);
    EXPECT_EQ(std::stoul(m[3], nullptr, 16), c.type);
    // mtools takes the partition's place after "@@" in bytes: sector 8192 is byte 4194304.
    const std::string info = run("minfo -i " + path + "@@" + std::to_string(uint64_t(c.start) * 512) + " ::");
    EXPECT_NE(info.find("cluster size: " + std::to_string(c.spc) + " sectors"), std::string::npos) << info;
    EXPECT_EQ(info.find("EXIT"), std::string::npos) << info;
    // fsck.fat on the partition alone.
    const std::string pimg = path + ".part";
    // At most the first 65536 sectors, 32 MiB, are copied, which covers the FATs at the front. The
    // truncate below then restores the partition's full length with zeros, as fsck.fat expects the
    // size the boot sector states.
    run("dd if=" + path + " of=" + pimg + " bs=512 skip=" + std::to_string(c.start) + " count=" +
        std::to_string(std::min<uint64_t>(c.sectors - c.start, 65536)) + " conv=sparse status=none");
    run("truncate -s " + std::to_string((c.sectors - c.start) * 512) + " " + pimg);
    const std::string fsck = run("fsck.fat -n " + pimg);
    EXPECT_EQ(fsck.find("EXIT"), std::string::npos) << fsck;
    std::filesystem::remove(pimg);
}

INSTANTIATE_TEST_SUITE_P(cards, Format, testing::ValuesIn(FORMATS),
                         [](const testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

TEST_F(Storage, write_protected_card_is_not_formatted)
{
    path = image_path("wp");
    make_blank(path, 131072);
    insert(path);
    sim::sd_sockets()[0].set_protect(true);
    // Starting from 0 means that the -1 expected below can only come from the format call.
    int r = 0;
    sim::run_in_task([&] {
        boot_storage();
        r = sdprf_format(0, "");
    });
    // The protection is set on the socket, which later tests use too, so it is taken back here.
    sim::sd_sockets()[0].set_protect(false);
    EXPECT_EQ(r, -1);
    EXPECT_NE(run("sfdisk -d " + path).find("EXIT"), std::string::npos);  // still no partition table
}

// The tab moved after the card came up counts as much as one set before.
TEST_F(Storage, card_protected_after_it_came_up_is_not_formatted)
{
    path = image_path("wp_moved");
    make_blank(path, 131072);
    insert(path);
    int r = 0;
    sim::run_in_task([&] {
        boot_storage();
        // The card came up writable, so the format has to look at the tab again instead of relying
        // on what was found at boot.
        sim::sd_sockets()[0].set_protect(true);
        r = sdprf_format_drive(0, "");
    });
    sim::sd_sockets()[0].set_protect(false);
    EXPECT_EQ(r, -1);
    EXPECT_NE(run("sfdisk -d " + path).find("EXIT"), std::string::npos);
}

TEST_F(Storage, card_inserted_and_removed_at_run_time)
{
    path = image_path("hotplug");
    make_blank(path, 262144);
    // 131072 blocks of 1 KiB fill all 262144 sectors, with no partition table.
    ASSERT_EQ(run("mkfs.fat -F 16 " + path + " 131072").find("EXIT"), std::string::npos);
    sim::run_in_task([&] {
        boot_storage();
        // The pointer is taken once and used across both insertions, as the slot record belongs to
        // the host and not to the card.
        sd_slot_t* s = &sdmmc_get_slot(0)->slot[0];
        EXPECT_EQ(s->initialised, 0);
        insert(path);
        dly_tsk(3000);
        EXPECT_EQ(s->initialised, 1);
        EXPECT_EQ(s->media_state, 6);
        sim::sd_sockets()[0].eject();
        dly_tsk(3000);
        EXPECT_EQ(s->initialised, 0);
        // An empty socket gives -1, which differs from the 0 of a card that is present but
        // unformatted.
        EXPECT_EQ(s->media_state, -1);
        // In again: identified afresh.
        insert(path);
        dly_tsk(3000);
        EXPECT_EQ(s->initialised, 1);
        EXPECT_EQ(s->media_state, 6);
    });
}

} // namespace storage_test
