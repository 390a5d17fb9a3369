// The mass-storage class through the built-in host's SCSI initiator: the card exported as a LUN
// and read and written byte-exact, the transport's answers to commands the host and the device
// disagree on, and the SCSI commands' edge cases and refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/world/usb_msc_host.h"
#include "src/fio/fs_test_util.h"
#include "src/usb/msc_internal.h"
#include "src/usb/usb_test_rig.h"

namespace {

using sim::usb_csw;
using usb_rig::pc_t;

constexpr uint64_t CARD_SECTORS = 16384; // 8 MiB

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<uint8_t> cdb(std::initializer_list<int> b)
{
    std::vector<uint8_t> v;
    for (int x : b)
        v.push_back(uint8_t(x));
    return v;
}

// The camera side: storage with the card, then mass storage exporting drive d alone.
void start_msc()
{
    msc_clear_mount_table();
    ASSERT_EQ(msc_mount_drive(3), 0);
    ASSERT_EQ(mw_usb_start_msc(), 0);
    ASSERT_EQ(mw_usb_get_class_mgr_id(), 1);
}

usb_rig::result_t run_msc(const std::string& image, const std::function<void(pc_t&, sim::usb_scsi_initiator&)>& body,
                          bool full_speed = false)
{
    fstest::insert(image);
    auto r = usb_rig::run(
        full_speed, start_msc,
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            sim::usb_scsi_initiator scsi(pc.host, pc.info);
            body(pc, scsi);
        },
        [] { EXPECT_EQ(mw_usb_release_class(), 0); }, true, fstest::boot_storage);
    fstest::eject();
    return r;
}

struct sense_t {
    uint8_t key = 0xff, asc = 0xff;
};
sense_t request_sense(sim::usb_scsi_initiator& scsi)
{
    std::vector<uint8_t> d;
    usb_csw csw;
    if (scsi.command(cdb({0x03, 0, 0, 0, 18, 0}), 0, true, 18, d, csw) < 0 || d.size() < 14)
        return {};
    return {uint8_t(d[2] & 0x0f), d[12]};
}

TEST(MassStorage, TheCardReadsByteExactAndAWrittenImageIsCleanOnTheCard)
{
    const std::string card = fstest::make_fat_image("msc_card", "-s 4", CARD_SECTORS);
    ASSERT_FALSE(card.empty());
    const std::string file = testing::TempDir() + "msc_file.bin";
    {
        std::ofstream(file, std::ios::binary) << fstest::pattern(300000, 7);
    }
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", card, file + " ::/CLIP.BIN")));
    const std::string before = slurp(card);
    // The image the host writes: a new file system with files of its own.
    const std::string fresh = fstest::make_fat_image("msc_fresh", "-n HOSTDISK", CARD_SECTORS);
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", fresh, file + " ::/HOST.BIN")));
    ASSERT_TRUE(fstest::ok(fstest::mtools("mmd", fresh, "::/DCIM")));
    const std::string fresh_bytes = slurp(fresh);

    std::string read_back;
    uint8_t max_lun = 0xff;
    std::vector<uint8_t> inquiry, capacity;
    usb_csw tur1, tur2, write_csw;
    sense_t ua;
    const auto r = run_msc(card, [&](pc_t& pc, sim::usb_scsi_initiator& scsi) {
        pc.check(scsi.get_max_lun(max_lun), "max lun");
        usb_csw csw;
        pc.check(scsi.command(cdb({0x12, 0, 0, 0, 36, 0}), 0, true, 36, inquiry, csw), "inquiry");
        std::vector<uint8_t> none;
        pc.check(scsi.command(cdb({0, 0, 0, 0, 0, 0}), 0, false, 0, none, tur1), "tur");
        ua = request_sense(scsi);
        pc.check(scsi.command(cdb({0, 0, 0, 0, 0, 0}), 0, false, 0, none, tur2), "tur");
        pc.check(scsi.command(cdb({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0, true, 8, capacity, csw), "capacity");
        // The whole LUN in 64 KB commands.
        constexpr uint16_t STEP = 128;
        for (uint32_t lba = 0; lba < CARD_SECTORS; lba += STEP) {
            std::vector<uint8_t> d;
            if (!pc.check(scsi.command(sim::scsi_rw10(0x28, lba, STEP), 0, true, STEP * 512, d, csw), "read") ||
                csw.status != 0)
                return;
            read_back.append(d.begin(), d.end());
        }
        for (uint32_t lba = 0; lba < CARD_SECTORS; lba += STEP) {
            std::vector<uint8_t> d(fresh_bytes.begin() + lba * 512, fresh_bytes.begin() + (lba + STEP) * 512);
            if (!pc.check(scsi.command(sim::scsi_rw10(0x2a, lba, STEP), 0, false, STEP * 512, d, write_csw),
                          "write") ||
                write_csw.status != 0)
                return;
        }
    });
    EXPECT_EQ(max_lun, 0);
    ASSERT_EQ(inquiry.size(), 36u);
    EXPECT_EQ(inquiry[0], 0);
    EXPECT_EQ(inquiry[1], 0x80);
    EXPECT_EQ(inquiry[4], 0x1f);
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 36), "TAVO    Storage         v1.0");
    EXPECT_EQ(tur1.status, 1); // the medium "changed" once
    EXPECT_EQ(ua.key, 6);
    EXPECT_EQ(ua.asc, 0x28);
    EXPECT_EQ(tur2.status, 0);
    ASSERT_EQ(capacity.size(), 8u);
    EXPECT_EQ(uint32_t(capacity[0] << 24 | capacity[1] << 16 | capacity[2] << 8 | capacity[3]), CARD_SECTORS - 1);
    EXPECT_EQ(capacity[6] << 8 | capacity[7], 512);
    EXPECT_TRUE(read_back == before) << read_back.size();
    EXPECT_EQ(write_csw.status, 0);
    EXPECT_EQ(write_csw.residue, 0u);
    EXPECT_TRUE(usb_rig::posted(r, 0x92002));
    // What the host wrote is the card, and a PC's tools find it clean.
    EXPECT_TRUE(slurp(card) == fresh_bytes);
    const std::string fsck = fstest::run("fsck.fat -n " + card);
    EXPECT_TRUE(fstest::ok(fsck)) << fsck;
    const std::string out = testing::TempDir() + "msc_out.bin";
    std::filesystem::remove(out);
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", card, "::/HOST.BIN " + out)));
    EXPECT_TRUE(slurp(out) == slurp(file));
    for (const auto& f : {card, fresh, file, out})
        std::filesystem::remove(f);
}

} // namespace
