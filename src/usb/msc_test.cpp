// The mass-storage class through the built-in host's SCSI initiator: the card exported as a LUN
// and read and written byte-exact, the transport's answers to commands the host and the device
// disagree on, and the SCSI commands' edge cases and refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/board/sd_card.h"
#include "sim/soc/sd_slot.h"
#include "sim/world/usb_msc_host.h"
#include "src/comsvc/shell/tavsh.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/fio/fs_test_util.h"
#include "src/usb/msc_internal.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usb_test_rig.h"
#include "src/usb/usbdev_core.h"
#include "tests/support/file_bytes.h"

namespace {

using sim::usb_csw;
using usb_rig::pc_t;

// Counted in 512-byte blocks. The loops that walk the card in steps of 128 rely on this being a
// multiple of 128: 16384 / 128 = 128 commands, with no short one at the end.
constexpr uint64_t CARD_SECTORS = 16384; // 8 MiB

// The files a test makes, removed when it ends, whether or not it passed.
struct scratch_files {
    std::vector<std::string> paths;
    // Hands back its argument, not the stored copy, so the result of passing a temporary has to be
    // copied in the same expression. The tests do so by initialising a std::string from it.
    const std::string& add(const std::string& p)
    {
        paths.push_back(p);
        return p;
    }
    // remove_all accepts a path that does not exist, so a test may register a file before creating
    // it and may leave early through an ASSERT.
    ~scratch_files()
    {
        for (const std::string& p : paths)
            std::filesystem::remove_all(p);
    }
};

std::string slurp(const std::string& path)
{
    return test_support::file_bytes<std::string>(path);
}

// Takes ints so that computed values fit in the braces without narrowing errors; only the low 8
// bits of an entry are kept. The number of entries is the length of the command block: 6, 10 or 12
// here.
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

// The card is inserted before the rig starts and ejected after it returns, so a test can read the
// image file once this call is over. If the host cannot attach, body does not run and the
// variables it would fill keep their initial values; the tests choose these so that the later
// checks fail.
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

// A real sense key is masked to 4 bits, so 0xff cannot come from a device and marks a REQUEST
// SENSE that failed or was not made.
struct sense_t {
    uint8_t key = 0xff, asc = 0xff;
};
// Has to follow directly on the command it asks about, since another command in between may
// replace the sense data. It reads the fixed format: the key is the low half of byte 2, the
// additional sense code is byte 12. An answer under 14 bytes counts as a failure.
sense_t request_sense(sim::usb_scsi_initiator& scsi)
{
    std::vector<uint8_t> d;
    usb_csw csw;
    if (scsi.command(cdb({0x03, 0, 0, 0, 18, 0}), 0, true, 18, d, csw) < 0 || d.size() < 14)
        return {};
    return {uint8_t(d[2] & 0x0f), d[12]};
}

// Runs the host through a plain session: identify the unit, take the medium-change report, read
// the whole card, then overwrite it with another file system. The card's image is compared with
// what the host saw before the writes and with what it sent after them.
TEST(MassStorage, TheCardReadsByteExactAndAWrittenImageIsCleanOnTheCard)
{
    scratch_files scratch;
    const std::string card = scratch.add(fstest::make_fat_image("msc_card", "-s 4", CARD_SECTORS));
    ASSERT_FALSE(card.empty());
    const std::string file = scratch.add(testing::TempDir() + "msc_file.bin");
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before mcopy reads it.
        std::ofstream(file, std::ios::binary) << fstest::pattern(300000, 7);
    }
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", card, file + " ::/CLIP.BIN")));
    // Taken before the run, because the write loop replaces the whole image and the original could
    // not be compared afterwards.
    const std::string before = slurp(card);
    // The image the host writes: a new file system with files of its own.
    const std::string fresh = scratch.add(fstest::make_fat_image("msc_fresh", "-n HOSTDISK", CARD_SECTORS));
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", fresh, file + " ::/HOST.BIN")));
    ASSERT_TRUE(fstest::ok(fstest::mtools("mmd", fresh, "::/DCIM")));
    const std::string fresh_bytes = slurp(fresh);

    std::string read_back;
    uint8_t max_lun = 0xff;
    std::vector<uint8_t> inquiry, capacity;
    usb_csw tur1, tur2, write_csw;
    sense_t ua;
    // The order matters here: INQUIRY succeeds without using up the pending medium-change report,
    // so the first TEST UNIT READY is the one that fails with it. REQUEST SENSE then collects the
    // reason, and the second TEST UNIT READY has to pass.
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
        // Each command moves 128 x 512 = 65536 bytes. Leaving on a failure keeps read_back short,
        // so the comparison below fails, and also skips the writes, so the card keeps its first
        // image.
        for (uint32_t lba = 0; lba < CARD_SECTORS; lba += STEP) {
            std::vector<uint8_t> d;
            if (!pc.check(scsi.command(sim::scsi_rw10(0x28, lba, STEP), 0, true, STEP * 512, d, csw), "read") ||
                csw.status != 0)
                return;
            read_back.append(d.begin(), d.end());
        }
        for (uint32_t lba = 0; lba < CARD_SECTORS; lba += STEP) {
            // Cuts out the blocks this command writes: for lba 128, bytes 65536 up to 131072. The
            // new image has to be as long as the card, or the iterators would run past its end.
            std::vector<uint8_t> d(fresh_bytes.begin() + lba * 512, fresh_bytes.begin() + (lba + STEP) * 512);
            // write_csw is overwritten by each command, so after the loop it holds the last
            // status, or that of the write which stopped the loop.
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
    // The additional length counts the bytes after byte 4: 36 - 5 = 31 = 0x1f.
    EXPECT_EQ(inquiry[4], 0x1f);
    // Fixed-width fields padded with spaces: 8 bytes of vendor, 16 of product and 4 of revision
    // make the 28 bytes from 8 to 35. Losing one space would shift the fields after it.
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 36), "TAVO    Storage         v1.0");
    EXPECT_EQ(tur1.status, 1); // the medium "changed" once
    EXPECT_EQ(ua.key, 6);
    EXPECT_EQ(ua.asc, 0x28);
    EXPECT_EQ(tur2.status, 0);
    ASSERT_EQ(capacity.size(), 8u);
    // READ CAPACITY gives the address of the last block, not the number of blocks, high byte
    // first: 16383 arrives as 00 00 3f ff.
    EXPECT_EQ(uint32_t(capacity[0] << 24 | capacity[1] << 16 | capacity[2] << 8 | capacity[3]), CARD_SECTORS - 1);
    EXPECT_EQ(capacity[6] << 8 | capacity[7], 512);
    // Compared inside EXPECT_TRUE so that a mismatch prints the length read and not two 8 MiB
    // strings.
    EXPECT_TRUE(read_back == before) << read_back.size();
    EXPECT_EQ(write_csw.status, 0);
    EXPECT_EQ(write_csw.residue, 0u);
    EXPECT_TRUE(usb_rig::posted(r, 0x92002));
    // What the host wrote is the card, and a PC's tools find it clean.
    EXPECT_TRUE(slurp(card) == fresh_bytes);
    // With -n the checker changes nothing, so it judges the image just as the host left it.
    const std::string fsck = fstest::run("fsck.fat -n " + card);
    EXPECT_TRUE(fstest::ok(fsck)) << fsck;
    const std::string out = scratch.add(testing::TempDir() + "msc_out.bin");
    // A copy left by an earlier run must not be there to satisfy the comparison if mcopy writes
    // nothing.
    std::filesystem::remove(out);
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", card, "::/HOST.BIN " + out)));
    EXPECT_TRUE(slurp(out) == slurp(file));
}

// One command as a host's driver may send it, right or wrong, and what the device must answer.
struct cmd_case {
    const char* name;
    std::vector<uint8_t> cdb;
    // Bit 0x80 means the host expects to receive data. It is set apart from the command block, so
    // a row can claim a direction the command does not have.
    uint8_t flags;
    // The length the host announces, which may differ from what the command block asks for. With 0
    // there is no data phase, whatever the command would transfer.
    uint32_t length;
    // 0 is passed, 1 failed and 2 a phase error, as when INQUIRY has 36 bytes and the host takes
    // 20. A negative value means that no CSW may come at all.
    int status;         // CSW status
    bool stalled;       // the data phase ended with a stall
    // The announced length less what was really transferred: INQUIRY has 36 bytes for a host that
    // announced 64, which leaves 28.
    int64_t residue;    // -1: not checked
    int data;           // bytes of an IN data phase (-1: not checked)
    // A key of 0 or more also makes play and play_command send REQUEST SENSE after the command, so
    // -1 is needed where the pipes are left stalled.
    int key, asc;       // REQUEST SENSE afterwards (-1: not asked)
    uint8_t lun = 0;
    uint8_t fill = 0;   // OUT data byte
};

struct cmd_result {
    int rc = 0;
    usb_csw csw;
    std::vector<uint8_t> data;
    sense_t sense;
};

// Plays a command one transport phase at a time: CBW, data, CSW, then the sense data if the case
// wants it. It uses only the input fields and key; the expected results are compared by the
// caller.
cmd_result play(sim::usb_host& host, const sim::usb_device_info& info, sim::usb_scsi_initiator& scsi, const cmd_case& c)
{
    cmd_result r;
    const auto cbw = scsi.make_cbw(c.cdb, c.lun, c.flags, c.length);
    r.rc = scsi.raw_cbw(cbw);
    // Without an accepted CBW there are no further phases to play; the status and sense keep their
    // defaults.
    if (r.rc < 0)
        return r;
    if (c.length) {
        int rc;
        if (c.flags & 0x80) {
            rc = host.bulk_in(info.bulk_in, r.data, c.length);
            // The CSW arrives on this same pipe, so the halt has to be cleared before it can be
            // read. TEST UNIT READY with 512 bytes announced ends this way: no data, a stall, then
            // a CSW with residue 512.
            if (rc == sim::USB_HOST_STALL)
                host.clear_halt(info.bulk_in);
        } else {
            const std::vector<uint8_t> out(c.length, c.fill);
            rc = host.bulk_out(info.bulk_out, out, false);
            // The CSW comes on the other pipe, but the next CBW goes out on this one and would
            // meet the halt if it were left.
            if (rc == sim::USB_HOST_STALL)
                host.clear_halt(info.bulk_out);
        }
        // Other data-phase errors are not kept here; the CSW read that follows sets the final rc.
        r.csw.stalled = rc == sim::USB_HOST_STALL;
    }
    // Saved around read_csw, which fills the same structure, so that the stall seen in the data
    // phase is the one reported.
    const bool stalled = r.csw.stalled;
    r.rc = scsi.read_csw(r.csw);
    r.csw.stalled = stalled;
    if (c.key >= 0)
        r.sense = request_sense(scsi);
    return r;
}

// The same command through the initiator's whole-command call (its transfers run as one chain).
cmd_result play_command(sim::usb_scsi_initiator& scsi, const cmd_case& c)
{
    cmd_result r;
    // For an OUT command data is the input buffer. It is cleared again after the call because play
    // leaves data empty for OUT, and the bytes sent would otherwise show up as a difference.
    if (!(c.flags & 0x80))
        r.data.assign(c.length, c.fill);
    r.rc = scsi.command(c.cdb, c.lun, c.flags & 0x80, c.length, r.data, r.csw);
    if (!(c.flags & 0x80))
        r.data.clear();
    if (c.key >= 0)
        r.sense = request_sense(scsi);
    return r;
}

// Builds a ten-byte block command and then sets byte 1, where the option bits are. VERIFY uses
// 0x02 there to have the device compare the host's bytes with the medium.
std::vector<uint8_t> rw(uint8_t op, uint32_t lba, uint16_t n, uint8_t b1 = 0)
{
    auto v = sim::scsi_rw10(op, lba, n);
    v[1] = b1;
    return v;
}

// Sends the table of cases, then the oversized mode pages, then a broken CBW, all within one
// session per bus speed. Results are collected while the host runs and judged after it has
// finished.
TEST(MassStorage, TheTransportAndTheCommandsAnswerEveryDisagreementWithStatusStallAndSense)
{
    scratch_files scratch;
    const std::string card = scratch.add(fstest::make_fat_image("msc_cases", "-s 4", CARD_SECTORS));
    ASSERT_FALSE(card.empty());
    // The highest valid address, 16383. A one-block command at last passes, while one at last + 1,
    // or two blocks from last, has to be refused.
    const uint32_t last = CARD_SECTORS - 1;
    const std::vector<uint8_t> tur = cdb({0, 0, 0, 0, 0, 0});
    const std::vector<uint8_t> inq36 = cdb({0x12, 0, 0, 0, 36, 0});
    // MODE SELECT(6) parameter lists are sent with their page bytes as the host gives them.
    const cmd_case cases[] = {
        // The Bulk-Only Transport's thirteen cases of host (H) and device (D) expectations.
        {"1 Hn=Dn", tur, 0x00, 0, 0, false, 0, -1, -1, -1},
        {"2 Hn<Di: phase error", inq36, 0x00, 0, 2, false, 0, -1, -1, -1},
        {"3 Hn<Do", cdb({0x15, 0x10, 0, 0, 12, 0}), 0x00, 0, 1, false, 0, -1, 5, 0x24},
        {"4 Hi>Dn", tur, 0x80, 512, 1, true, 512, 0, 5, 0x24},
        {"5 Hi>Di: short packet, residue", inq36, 0x80, 64, 0, false, 28, 36, -1, -1},
        {"6 Hi=Di", inq36, 0x80, 36, 0, false, 0, 36, -1, -1},
        {"7 Hi<Di: phase error", inq36, 0x80, 20, 2, false, 0, 20, -1, -1},
        {"8 Ho<>Di: phase error", inq36, 0x00, 36, 2, true, 36, -1, -1, -1},
        {"9 Ho>Dn", tur, 0x00, 512, 1, true, 512, -1, 5, 0x24},
        {"10 Hi<>Do", rw(0x2a, 0, 1), 0x80, 512, 1, true, 512, 0, 5, 0x24},
        {"11 Ho>Do: the rest is taken", cdb({0x15, 0x10, 0, 0, 4, 0}), 0x00, 24, 0, false, -1, -1, -1, -1},
        {"12 Ho=Do", rw(0x2a, 100, 1), 0x00, 512, 0, false, 0, -1, -1, -1, 0, 0x5a},
        {"13 Ho<Do", rw(0x2a, 100, 2), 0x00, 512, 1, true, 512, -1, 5, 0x24},
        // Addresses and counts against the LUN.
        {"READ(10) of the last block", rw(0x28, last, 1), 0x80, 512, 0, false, 0, 512, -1, -1},
        {"READ(10) of the last block + 1", rw(0x28, last + 1, 1), 0x80, 512, 1, true, 512, 0, 5, 0x21},
        {"READ(10) that wraps 32 bits", rw(0x28, 0xffffffff, 2), 0x80, 1024, 1, true, 1024, 0, 5, 0x21},
        {"WRITE(10) past the end", rw(0x2a, last, 2), 0x00, 1024, 1, true, 1024, -1, 5, 0x21},
        {"VERIFY(10) past the end", rw(0x2f, last + 1, 1), 0x00, 0, 1, false, 0, -1, 5, 0x21},
        {"READ(10) length not blocks x size", rw(0x28, 0, 2), 0x80, 512, 1, true, 512, 0, 5, 0x24},
        {"READ(10) of no blocks", rw(0x28, 0, 0), 0x80, 0, 0, false, 0, -1, -1, -1},
        {"VERIFY(10) without byte check", rw(0x2f, 0, 4), 0x00, 2048, 0, true, 2048, -1, -1, -1},
        {"VERIFY(10) with byte check, equal", rw(0x2f, 100, 1, 0x02), 0x00, 512, 0, false, 0, -1, -1, -1, 0, 0x5a},
        {"VERIFY(10) with byte check, miscompare", rw(0x2f, 100, 1, 0x02), 0x00, 512, 1, false, -1, -1, 0xe, 0x1d, 0, 0x33},
        // Allocation lengths and fields.
        {"REQUEST SENSE, allocation 0", cdb({0x03, 0, 0, 0, 0, 0}), 0x80, 18, 1, true, 18, 0, 5, 0x24},
        {"REQUEST SENSE, allocation 252", cdb({0x03, 0, 0, 0, 252, 0}), 0x80, 252, 0, false, 234, 18, -1, -1},
        {"INQUIRY with EVPD", cdb({0x12, 1, 0, 0, 36, 0}), 0x80, 36, 1, true, 36, 0, 5, 0x24},
        {"INQUIRY with a page code", cdb({0x12, 0, 0x80, 0, 36, 0}), 0x80, 36, 1, true, 36, 0, 5, 0x24},
        {"INQUIRY with an old LUN field past the last", cdb({0x12, 0x20, 0, 0, 36, 0}), 0x80, 36, 1, true, 36, 0, 5, 0x24},
        {"MODE SENSE(6) all pages, 255", cdb({0x1a, 0, 0x3f, 0, 255, 0}), 0x80, 255, 0, false, 119, 136, -1, -1},
        {"MODE SENSE(10) page 1", cdb({0x5a, 0, 0x01, 0, 0, 0, 0, 0, 255, 0}), 0x80, 255, 0, false, -1, 28, -1, -1},
        {"MODE SENSE(6) with the control byte's link bit", cdb({0x1a, 0, 0x3f, 0, 255, 1}), 0x80, 255, 1, true, 255, 0, 5, 0x24},
        {"READ FORMAT CAPACITIES, allocation 4", cdb({0x23, 0, 0, 0, 0, 0, 0, 0, 4, 0}), 0x80, 4, 0, false, 0, 4, -1, -1},
        {"opcode without a handler", cdb({0xa8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}), 0x80, 512, 1, true, 512, 0, 5, 0x24},
        {"GET CONFIGURATION without a CD profile", cdb({0x46, 0, 0, 0, 0, 0, 0, 0, 8, 0}), 0x80, 8, 1, true, 8, 0, 5, 0x24},
        {"PREVENT MEDIUM REMOVAL", cdb({0x1e, 0, 0, 0, 1, 0}), 0x00, 0, 1, false, 0, -1, 5, 0x24},
        {"START STOP UNIT 4", cdb({0x1b, 0, 0, 0, 4, 0}), 0x00, 0, 1, false, 0, -1, 5, 0x24},
        {"LUN 1 of one is no command", tur, 0x00, 0, -1, false, -1, -1, -1, -1, 1},
    };
    // MODE SELECT(6) page lengths 0, 30, 31 and 255: the pages take what fits, the transfer stays
    // in step and the next command is served.
    std::vector<std::vector<uint8_t>> selects;
    for (int plen : {0, 30, 31, 255}) {
        // Four header bytes, the last of them 0 for no block descriptor, then page code 1 and the
        // claimed page length. The resize adds as many 0x77 bytes as claimed: a length of 31 gives
        // a list of 37 bytes.
        std::vector<uint8_t> list = {0, 0, 0, 0, 0x01, uint8_t(plen)};
        list.resize(6 + size_t(plen), 0x77);
        selects.push_back(list);
    }
    // At both speeds: the bulk packets of 512 and of 64 bytes.
    for (const bool full_speed : {false, true}) {
        SCOPED_TRACE(full_speed ? "full speed" : "high speed");
        // Declared inside the speed loop, so the second speed starts with empty results and cannot
        // pass on those of the first.
        std::vector<cmd_result> results, whole; // each case played phase by phase, and as one command
        std::vector<std::pair<int, std::vector<uint8_t>>> select_results;
        std::vector<uint8_t> page1, all_pages;
        // The starting values differ from the expected ones, so a session that breaks off early
        // fails the checks at the end.
        int invalid_cbw_csw = 0, after_reset = -1, max_lun_stall = 0, boms_reset = -1;
        sense_t invalid_cbw_sense;
        run_msc(
            card,
            [&](pc_t& pc, sim::usb_scsi_initiator& scsi) {
            // The first command reports the medium's arrival; clear it.
            std::vector<uint8_t> none;
            usb_csw csw;
            scsi.command(tur, 0, false, 0, none, csw);
            // The order of the rows counts. Row 12 fills block 100 with 0x5a, row 13 is refused
            // and leaves it alone, and the two VERIFY rows with byte check depend on that content:
            // 0x5a matches and 0x33 does not.
            for (const cmd_case& c : cases) {
                results.push_back(play(pc.host, pc.info, scsi, c));
                // Both ways of sending the row stall the pipes, so recovery is needed after each;
                // without it the next CBW could not get through.
                if (c.lun) // an invalid CBW: reset recovery before the next
                    scsi.reset_recovery();
                whole.push_back(play_command(scsi, c));
                if (c.lun)
                    scsi.reset_recovery();
            }
            // These come after the table because they change page 1, and a row of the table
            // expects that page at its first size.
            for (const auto& list : selects) {
                std::vector<uint8_t> d = list;
                usb_csw s;
                // The parameter length in the command block is one byte, so the 261-byte list for
                // a page length of 255 is announced there as 255. The transport still sends all
                // 261, which makes the device deal with the surplus.
                const int rc = scsi.command(cdb({0x15, 0x10, 0, 0, int(std::min<size_t>(list.size(), 255)), 0}), 0, false,
                                            uint32_t(list.size()), d, s);
                // Keeps the transport error if there was one and the CSW status otherwise, so a
                // single comparison with 0 covers both.
                select_results.emplace_back(rc < 0 ? rc : s.status, std::vector<uint8_t>{});
                std::vector<uint8_t> sense;
                // Reads page 1 back straight after its MODE SELECT, which shows how many bytes
                // were taken and also that the next command is served.
                scsi.command(cdb({0x1a, 0, 0x01, 0, 255, 0}), 0, true, 255, page1, s);
                select_results.back().second = page1;
            }
            // Every page in its slot still, whatever lengths the host claimed.
            usb_csw s;
            // The 0x08 in byte 1 asks for no block descriptor, so the pages start right after the
            // 4-byte header.
            scsi.command(cdb({0x1a, 0x08, 0x3f, 0, 255, 0}), 0, true, 255, all_pages, s);
            // Invalid CBWs: no CSW, both bulk pipes stalled until the reset recovery.
            std::vector<uint8_t> bad = scsi.make_cbw(tur, 0, 0, 0);
            // Flipping one bit of the first byte spoils the signature (0x55 becomes 0x54), which
            // is enough to make the whole wrapper invalid.
            bad[0] ^= 1;
            scsi.raw_cbw(bad);
            usb_csw none_csw;
            invalid_cbw_csw = scsi.read_csw(none_csw);
            boms_reset = scsi.reset_recovery();
            // The sense data about the bad wrapper has to outlive the reset recovery, so it is
            // read before the TEST UNIT READY that checks normal service.
            invalid_cbw_sense = request_sense(scsi);
            std::vector<uint8_t> d;
            after_reset = scsi.command(tur, 0, false, 0, d, s) < 0 ? -1 : s.status;
            max_lun_stall = scsi.class_request(0xa1, 0xfe, 0, 1, 1, d);
        },
            full_speed);
        // Guards the indexing below: if the host never attached, the result lists are empty.
        ASSERT_EQ(results.size(), std::size(cases));
        ASSERT_EQ(whole.size(), std::size(cases));
        for (size_t i = 0; i < results.size(); ++i) {
            const cmd_case& c = cases[i];
            const cmd_result& r = results[i];
            SCOPED_TRACE(c.name);
            // The whole-command call answers as the phases played one by one do.
            const cmd_result& w = whole[i];
            // Compared before the expected values, so that a difference between the two ways of
            // sending shows up even in a row that expects no CSW.
            EXPECT_EQ(w.rc, r.rc);
            EXPECT_EQ(w.csw.signature, r.csw.signature);
            EXPECT_EQ(w.csw.status, r.csw.status);
            EXPECT_EQ(w.csw.stalled, r.csw.stalled);
            EXPECT_EQ(w.csw.residue, r.csw.residue);
            EXPECT_EQ(w.data, r.data);
            EXPECT_EQ(w.sense.key, r.sense.key);
            EXPECT_EQ(w.sense.asc, r.sense.asc);
            if (c.status < 0) {
                EXPECT_EQ(r.rc, sim::USB_HOST_STALL); // no CSW: the bulk pipes stall
                continue;
            }
            ASSERT_EQ(r.rc, 0);
            // The CSW signature, the bytes "USBS" read as a little-endian number.
            EXPECT_EQ(r.csw.signature, 0x53425355u);
            EXPECT_EQ(r.csw.status, c.status);
            EXPECT_EQ(r.csw.stalled, c.stalled);
            if (c.residue >= 0) {
                EXPECT_EQ(r.csw.residue, uint32_t(c.residue));
            }
            if (c.data >= 0) {
                EXPECT_EQ(r.data.size(), size_t(c.data));
            }
            if (c.key >= 0) {
                EXPECT_EQ(r.sense.key, c.key);
                EXPECT_EQ(r.sense.asc, c.asc);
            }
        }
        // MODE SENSE answers: 4 + 8 + 124 bytes with the length byte 135; page 1's length field 26.
        EXPECT_EQ(results[28].data[0], 135);
        EXPECT_EQ(results[29].data[0] << 8 | results[29].data[1], 26);
        ASSERT_EQ(select_results.size(), 4u);
        // The page holds 30 bytes at most, so the claims of 31 and 255 both end as 30. The full
        // answer is then 4 + 8 + 2 + 30 = 44 bytes.
        const int expect_len[] = {0, 30, 30, 30};
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(select_results[i].first, 0);
            const auto& p = select_results[i].second;
            ASSERT_EQ(p.size(), 4u + 8u + 2u + size_t(expect_len[i])); // header, block descriptor, page
            EXPECT_EQ(p[12], 0x01);
            EXPECT_EQ(p[13], expect_len[i]);
        }
        std::vector<uint8_t> codes;
        // Steps from page to page by the length each one states, plus its 2 header bytes. A length
        // spoiled by the MODE SELECTs would throw the walk off, and the list of codes would no
        // longer match.
        for (size_t at = 4; at + 2 <= all_pages.size(); at += 2u + all_pages[at + 1])
            codes.push_back(all_pages[at]);
        EXPECT_EQ(codes, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c}));
        EXPECT_EQ(invalid_cbw_csw, sim::USB_HOST_STALL);
        EXPECT_EQ(boms_reset, 0);
        EXPECT_EQ(invalid_cbw_sense.key, 5);
        EXPECT_EQ(invalid_cbw_sense.asc, 0x24);
        EXPECT_EQ(after_reset, 0);
        EXPECT_EQ(max_lun_stall, sim::USB_HOST_STALL);
    }
}

// An ISO 9660 image of exactly blocks 2048-byte blocks made by xorriso, padded to a card.
std::string make_iso_card(uint32_t blocks)
{
    const std::string dir = testing::TempDir() + "msc_iso_dir";
    const std::string iso = fstest::image_path("msc_iso");
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/fill.bin").close();
    uint64_t fill = 0;
    for (int i = 0; i < 4; ++i) {
        // Cutting to 0 first drops the old content, so the filler is all zeros at its new size.
        std::filesystem::resize_file(dir + "/fill.bin", 0);
        std::filesystem::resize_file(dir + "/fill.bin", fill);
        std::filesystem::remove(iso);
        if (!fstest::ok(fstest::run("xorriso -as mkisofs -quiet -o " + iso + " " + dir)))
            break;
        const std::string d = slurp(iso);
        // The bytes read below end at offset 87 of the volume descriptor, so the image must hold
        // at least 88 bytes from there.
        if (d.size() < 32768 + 88)
            break;
        // The volume descriptor is in 2048-byte block 16, at 16 x 2048 = 32768. Its block count is
        // stored in both byte orders, and the copy at offset 84 has the high byte first.
        const uint32_t v = uint32_t(uint8_t(d[32768 + 84])) << 24 | uint32_t(uint8_t(d[32768 + 85])) << 16 |
                           uint32_t(uint8_t(d[32768 + 86])) << 8 | uint8_t(d[32768 + 87]);
        if (v == blocks) {
            std::filesystem::remove_all(dir);
            std::filesystem::resize_file(iso, CARD_SECTORS * 512);
            return iso;
        }
        // If the empty image had 180 blocks, the filler would grow by 820 x 2048 = 1679360 bytes.
        // When v is larger than blocks the subtraction wraps, and the unsigned addition then makes
        // the filler smaller by the right amount.
        fill += (uint64_t(blocks) - v) * 2048;
    }
    std::filesystem::remove_all(dir);
    ADD_FAILURE() << "no ISO of " << blocks << " blocks";
    return "";
}

// Exports an image of a known 1000 blocks as a CD-ROM, so that the positions in the tables of
// contents can be worked out by hand.
TEST(MassStorage, TheCdRomUnitOfAnIsoImageAnswersItsTableOfContentsAndProfile)
{
    scratch_files scratch;
    const std::string iso = scratch.add(make_iso_card(1000));
    ASSERT_FALSE(iso.empty());
    std::vector<uint8_t> inquiry, toc_msf, toc_lba, toc_full, config, block16;
    fstest::insert(iso);
    usb_rig::run(
        false,
        [] {
            msc_clear_mount_table();
            // The unit type, the protection and the profile are set before the drive is mounted
            // and the class starts. The profile is what lets GET CONFIGURATION be answered here;
            // the table of cases shows it refused without one.
            msc_set_cdrom(3, 1);
            msc_set_write_protect(3, 1);
            msc_set_cdrom_profile(1);
            ASSERT_EQ(msc_mount_drive(3), 0);
            ASSERT_EQ(mw_usb_start_msc(), 0);
        },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            sim::usb_scsi_initiator scsi(pc.host, pc.info);
            usb_csw csw;
            std::vector<uint8_t> none;
            // Takes the medium-change report, so that it does not fail one of the commands whose
            // answers are kept.
            scsi.command(cdb({0, 0, 0, 0, 0, 0}), 0, false, 0, none, csw);
            scsi.command(cdb({0x12, 0, 0, 0, 36, 0}), 0, true, 36, inquiry, csw);
            scsi.command(cdb({0x43, 0x02, 0, 0, 0, 0, 0, 0, 20, 0}), 0, true, 20, toc_msf, csw);
            scsi.command(cdb({0x43, 0x00, 0, 0, 0, 0, 0, 0, 20, 0}), 0, true, 20, toc_lba, csw);
            scsi.command(cdb({0x43, 0x00, 2, 0, 0, 0, 0, 0, 48, 0}), 0, true, 48, toc_full, csw);
            scsi.command(cdb({0x46, 0x02, 0x00, 0x21, 0, 0, 0, 0, 255, 0}), 0, true, 255, config, csw);
            // READ(10) still counts in 512-byte blocks on this unit: address 64 is byte 32768, and
            // 4 blocks make up the 2048-byte volume descriptor.
            scsi.command(sim::scsi_rw10(0x28, 64, 4), 0, true, 2048, block16, csw);
        },
        [] { EXPECT_EQ(mw_usb_release_class(), 0); }, true, fstest::boot_storage);
    fstest::eject();
    ASSERT_GE(inquiry.size(), 2u);
    EXPECT_EQ(inquiry[0], 5); // a CD-ROM unit
    ASSERT_EQ(toc_msf.size(), 20u);
    EXPECT_EQ(toc_msf[1], 18);
    EXPECT_EQ(toc_msf[14], 0xaa);
    // The lead-out as minutes, seconds and frames, at 75 frames a second after a 2-second lead of
    // 150 frames: 1000 + 150 = 1150 = 15 x 75 + 25, so 0:15:25. By the same rule track 1, at block
    // 0, starts at 0:2:0.
    EXPECT_EQ(std::vector<uint8_t>(toc_msf.begin() + 16, toc_msf.end()), (std::vector<uint8_t>{0, 0, 15, 25}));
    EXPECT_EQ(std::vector<uint8_t>(toc_msf.begin() + 8, toc_msf.begin() + 12), (std::vector<uint8_t>{0, 0, 2, 0}));
    ASSERT_EQ(toc_lba.size(), 20u);
    EXPECT_EQ(toc_lba[18] << 8 | toc_lba[19], 1000);
    ASSERT_EQ(toc_full.size(), 48u);
    // The full table has a 4-byte header and then 11-byte entries, so 4 + 22 is the third entry.
    // Its byte 3 is the point, 0xa2 for the lead-out, and bytes 8 to 10 give the same 0:15:25.
    EXPECT_EQ(toc_full[4 + 22 + 3], 0xa2);
    EXPECT_EQ(std::vector<uint8_t>(toc_full.begin() + 4 + 22 + 8, toc_full.begin() + 4 + 33),
              (std::vector<uint8_t>{0, 15, 25}));
    ASSERT_EQ(config.size(), 20u);
    // Bytes 6 and 7 of the 8-byte header give the current profile. The feature descriptor follows,
    // and its third byte, at offset 10, holds the version and the current flag.
    EXPECT_EQ(config[6] << 8 | config[7], 10);
    EXPECT_EQ(config[10], 0x0d);
    ASSERT_EQ(block16.size(), 2048u);
    EXPECT_EQ(std::string(block16.begin() + 1, block16.begin() + 6), "CD001");
}

// Uses the card model's count of written blocks to show that a good status means the data has
// landed, then checks the refusals under write protection and after an eject.
TEST(MassStorage, WritesReachTheCardBeforeTheirStatusAndProtectionAndEjectionRefuseThem)
{
    scratch_files scratch;
    const std::string card = scratch.add(fstest::make_fat_image("msc_order", "-s 4", CARD_SECTORS));
    ASSERT_FALSE(card.empty());
    constexpr int WRITES = 8;
    constexpr uint16_t BLOCKS = 16;
    constexpr uint32_t FIRST = 4000;
    std::vector<std::string> patterns;
    // A different seed for each write, so a block that lands at the wrong address cannot pass for
    // the right one.
    for (int i = 0; i < WRITES; ++i)
        patterns.push_back(fstest::pattern(BLOCKS * 512, 100 + i));
    std::vector<int64_t> written_after; // the card's written blocks when each status came back
    int64_t written_before = -1;
    std::vector<uint8_t> statuses;
    cmd_result protect, read_ejected, tur_ejected, eject;
    run_msc(card, [&](pc_t& pc, sim::usb_scsi_initiator& scsi) {
        auto* sd = dynamic_cast<sim::sd_card*>(sim::sd_sockets()[0].card());
        if (!sd) {
            pc.failure = "no card model";
            return;
        }
        std::vector<uint8_t> none;
        usb_csw csw;
        // Clears the medium-change report, which could otherwise fail the first write. The base
        // count is read after it, so blocks written earlier do not count towards the test.
        scsi.command(cdb({0, 0, 0, 0, 0, 0}), 0, false, 0, none, csw);
        pc.host.at_machine([&] { written_before = int64_t(sd->blocks_written()); });
        for (int i = 0; i < WRITES; ++i) {
            std::vector<uint8_t> d(patterns[i].begin(), patterns[i].end());
            pc.check(scsi.command(sim::scsi_rw10(0x2a, FIRST + i * BLOCKS, BLOCKS), 0, false, BLOCKS * 512, d, csw),
                     "write");
            statuses.push_back(csw.status);
            int64_t w = 0;
            // Read as soon as the status is back and before the next command, so a write still
            // held in memory would show as a count that is too low.
            pc.host.at_machine([&] { w = int64_t(sd->blocks_written()); });
            written_after.push_back(w);
        }
        // The mass-storage class's own write protection, set while exported.
        pc.host.at_machine([] { msc_drive_set_wp(3, 1); });
        // The expected values in these rows are not compared by play; it takes just the key from
        // them, to decide on REQUEST SENSE. The checks after the run are what judge the results.
        protect = play(pc.host, pc.info, scsi, {"", sim::scsi_rw10(0x2a, 0, 1), 0x00, 512, 1, true, 512, -1, 7, 0x27});
        pc.host.at_machine([] { msc_drive_set_wp(3, 0); });
        // In byte 4 the value 2 is load/eject without start, which ejects the medium. It comes
        // after the writes and the protection test because the unit answers "medium not present"
        // from here on.
        eject = play(pc.host, pc.info, scsi, {"", cdb({0x1b, 0, 0, 0, 2, 0}), 0x00, 0, 0, false, 0, -1, -1, -1});
        tur_ejected = play(pc.host, pc.info, scsi, {"", cdb({0, 0, 0, 0, 0, 0}), 0x00, 0, 1, false, 0, -1, 2, 0x3a});
        read_ejected = play(pc.host, pc.info, scsi, {"", sim::scsi_rw10(0x28, 0, 1), 0x80, 512, 1, true, 512, 0, 2, 0x3a});
    });
    ASSERT_EQ(written_after.size(), size_t(WRITES));
    for (int i = 0; i < WRITES; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(statuses[i], 0);
        // A lower bound, so additional blocks written by the camera do no harm. After the third
        // write, i = 2, at least 48 blocks must have been added.
        EXPECT_GE(written_after[i], written_before + (i + 1) * BLOCKS); // on the card before the CSW
    }
    const std::string image = slurp(card);
    for (int i = 0; i < WRITES; ++i)
        EXPECT_TRUE(image.compare((FIRST + i * BLOCKS) * 512, BLOCKS * 512, patterns[i]) == 0) << i;
    // Refers to the results instead of copying them; they are declared outside the loop and so
    // outlive the table.
    struct check {
        const char* name;
        const cmd_result& r;
        uint8_t status;
        bool stalled;
        int key, asc;
    };
    for (const check& c : {check{"write-protected WRITE(10)", protect, 1, true, 7, 0x27},
                           check{"eject", eject, 0, false, -1, -1},
                           check{"TEST UNIT READY after the eject", tur_ejected, 1, false, 2, 0x3a},
                           check{"READ(10) after the eject", read_ejected, 1, true, 2, 0x3a}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.r.csw.status, c.status);
        EXPECT_EQ(c.r.csw.stalled, c.stalled);
        if (c.key >= 0) {
            EXPECT_EQ(c.r.sense.key, c.key);
            EXPECT_EQ(c.r.sense.asc, c.asc);
        }
    }
}


// Starts mass storage by a typed shell command instead of the calls in start_msc, then lets the
// host copy the whole unit into a file and take the test file out of that copy.
TEST(MassStorage, UsbclassMscAtTheShellExportsTheCardWhoseFilesAHostCopies)
{
    scratch_files scratch;
    const std::string card = scratch.add(fstest::make_fat_image("msc_shell", "-s 4", CARD_SECTORS));
    ASSERT_FALSE(card.empty());
    // The process number keeps test processes that run at the same time from sharing these files.
    const std::string file = scratch.add(testing::TempDir() + "msc_shell_file_" + std::to_string(getpid()) + ".bin");
    {
        std::ofstream(file, std::ios::binary) << fstest::pattern(123457, 9);
    }
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", card, file + " ::/NOTE.BIN")));
    std::string lun, product;
    usb_rig::console con;
    fstest::insert(card);
    usb_rig::run(
        false,
        [&] {
            // The shell's usbclass command starts the function by itself.
            ASSERT_TRUE(con.open());
            con.type("usbclass msc\n", "usb init msc");
        },
        [&](pc_t& pc) {
            if (!pc.attach())
                return;
            std::vector<uint8_t> s;
            // GET DESCRIPTOR for a string: the value's low byte is index 3, its high byte is type
            // 3, and 0x0409 is US English, low byte first.
            const auto q = std::array<uint8_t, 8>{0x80, 6, 2, 3, 0x09, 0x04, 255, 0};
            pc.check(pc.host.control(q, s), "product string");
            // Skips the 2-byte descriptor header and takes the low byte of each UTF-16 unit, which
            // is enough for ASCII text. The bound on i + 1 leaves out half a unit at the end.
            for (size_t i = 2; i + 1 < s.size(); i += 2)
                product += char(s[i]);
            sim::usb_scsi_initiator scsi(pc.host, pc.info);
            usb_csw csw;
            std::vector<uint8_t> none;
            scsi.command(cdb({0, 0, 0, 0, 0, 0}), 0, false, 0, none, csw);
            for (uint32_t lba = 0; lba < CARD_SECTORS; lba += 128) {
                std::vector<uint8_t> d;
                if (!pc.check(scsi.command(sim::scsi_rw10(0x28, lba, 128), 0, true, 128 * 512, d, csw), "read"))
                    return;
                lun.append(d.begin(), d.end());
            }
        },
        [] {
            // The host loses the device first, and then the device and the class are stopped. 1 is
            // the same class number that start_msc expects to see running.
            udc_soft_disconnect();
            usbdev_device_stop();
            usbclass_stop(1);
        },
        true, fstest::boot_storage);
    fstest::eject();
    EXPECT_NE(con.out.find("usb init msc successfully"), std::string::npos) << con.out;
    EXPECT_EQ(product, "Storage");
    // The host's copy of the LUN is a disk a PC's tools read the file from.
    const std::string copy = scratch.add(testing::TempDir() + "msc_shell_lun_" + std::to_string(getpid()) + ".img");
    const std::string out = scratch.add(testing::TempDir() + "msc_shell_out_" + std::to_string(getpid()) + ".bin");
    {
        std::ofstream(copy, std::ios::binary) << lun;
    }
    std::filesystem::remove(out);
    EXPECT_TRUE(fstest::ok(fstest::mtools("mcopy", copy, "::/NOTE.BIN " + out)));
    EXPECT_TRUE(slurp(out) == slurp(file));
}

// Tries second starts while mass storage runs, then a second release and a start by number when
// nothing does. The refused starts must leave the running class as it was.
TEST(MassStorage, OneFunctionAtATimeAndAClassWithoutAStartIsRefused)
{
    scratch_files scratch;
    const std::string card = scratch.add(fstest::make_fat_image("msc_front", "-s 4", CARD_SECTORS));
    ASSERT_FALSE(card.empty());
    // Each starting value differs from the one expected below, so a step that did not run cannot
    // pass.
    int second = 0, aaa = 0, running = 0, after_release = -1, release_again = 0;
    fstest::insert(card);
    const auto r = usb_rig::run(
        false,
        [&] {
            start_msc();
            second = mw_usb_start_msc();
            aaa = mw_usb_start_aaa();
            // Read after both refused starts, so a value of 1 shows that neither of them displaced
            // mass storage.
            running = mw_usb_get_class_mgr_id();
        },
        [](pc_t& pc) { pc.attach(); },
        [&] {
            EXPECT_EQ(mw_usb_release_class(), 0);
            after_release = mw_usb_get_class_mgr_id();
            release_again = mw_usb_release_class();
            // Nothing runs: a class number the table has no start for is refused (every row of
            // the table has its start now).
            EXPECT_EQ(usbclass_start(6), -1);
            EXPECT_EQ(mw_usb_get_class_mgr_id(), 0);
        },
        true, fstest::boot_storage);
    fstest::eject();
    EXPECT_EQ(second, -1);
    EXPECT_EQ(aaa, -1);
    EXPECT_EQ(running, 1);
    EXPECT_EQ(after_release, 0);
    EXPECT_EQ(release_again, -1);
    EXPECT_TRUE(usb_rig::has_line(r, "Please stop running class before start MSC class"));
    EXPECT_TRUE(usb_rig::has_line(r, "Finalize USB Mass Storage Class"));
}

} // namespace
