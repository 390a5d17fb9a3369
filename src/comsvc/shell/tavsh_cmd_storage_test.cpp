// The storage commands typed at the console: nvd with files on a card, sm and nanddb.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>
#include <string>

#include "sim/kernel/harness.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_console.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_test_cmd.h"
#include "src/comsvc/shell/tavsh_cmd_storage.h"
#include "src/fio/ff.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fw_part.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/fio/fwprog.h"
#include "src/fio/romfs.h"
#include "src/fio/prf/sector_media.h"
#include "sim/soc/regs.h"
#include "tests/support/core_log_lines.h"
#include "src/init/shell_cmd_seeds.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/nftl/nftl.h"
#include "src/fio/nftl_api.h"
#include "src/fio/nvd.h"

namespace tavsh_cmd_storage_test {

// One terminal stands between test and console: the test appends typed bytes to in, the console
// takes them from rd onwards, and whatever it prints is appended to out. Neither string is ever
// cut, so an offset taken from out.size() before a command still marks where that command's output
// begins.
struct term_t {
    std::string in;
    size_t rd = 0;
    std::string out;
};
// The console callbacks receive only a number, not this object, so they reach the terminal through
// this pointer. It has to be set before the console is opened, which run() does.
term_t* term = nullptr;

// Hands over one typed byte. With a positive timeout and no input it sleeps the whole time once
// and returns -1, so a byte typed meanwhile is picked up by the next call. With zero or a negative
// timeout it polls until a byte comes.
int term_getc(uintptr_t, char* c, int timeout)
{
    for (;;) {
        if (term->rd < term->in.size()) {
            *c = term->in[term->rd++];
            // The cast keeps bytes from 0x80 up positive; as a plain signed char, 0xFF would come
            // back as -1 and look like a timeout.
            return static_cast<unsigned char>(*c);
        }
        if (timeout > 0) {
            dly_tsk(RELTIM(timeout));
            return -1;
        }
        // Sleeping between looks lets the other tasks run, among them the one that appends to the
        // input.
        dly_tsk(5);
    }
}
int term_putc(uintptr_t, int c, int)
{
    term->out += char(c);
    return 0;
}
int term_flush(uintptr_t) { return 0; }

// Polls the output for a text at or after the offset from. It looks before it sleeps, so text
// already there costs no delay; the default limit of 60000 with steps of 10 gives 6000 looks
// before it answers false.
bool wait_for(const std::string& what, size_t from, int limit_ms = 60000)
{
    for (int t = 0; t < limit_ms; t += 10) {
        if (term->out.find(what, from) != std::string::npos)
            return true;
        // The console runs as another task and prints only while this one sleeps or waits, so the
        // delay is what lets the awaited text appear.
        dly_tsk(10);
    }
    return false;
}

// Types a command line and returns what the console showed up to the next prompt.
std::string cmd(const std::string& line)
{
    // Taken before the line is typed. Otherwise the search could hit the echo of an earlier,
    // identical command, and several tests do type the same line twice.
    const size_t from = term->out.size();
    term->in += line + "\n";
    // The console echoes the typed line with a carriage return and a line feed, though only a line
    // feed was sent. The command's own output starts right after this echo.
    const std::string echo = line + "\r\n";
    EXPECT_TRUE(wait_for(echo, from)) << line;
    const size_t body = term->out.find(echo, from) + echo.size();
    EXPECT_TRUE(wait_for(":\\> ", body)) << line << "\n" << term->out.substr(from);
    // The prompt starts with the current drive's letter.
    const size_t end = term->out.find(":\\> ", body) - 1;
    // Echo and prompt are both left out, so a command that prints nothing gives an empty string.
    // That is how the tests recognise a command that succeeds silently.
    return term->out.substr(body, end - body);
}

// A 64 MB card as cards come: a partition table, the FAT32 volume from sector 2048.
std::string partitioned_card()
{
    // The numbers fit together: 64 MB are 131072 sectors, less the 2048 in front of the volume
    // leaves 129024, and mkfs.fat counts blocks of 1 KB, hence 64512. The offset given to mkfs.fat
    // is in sectors and has to equal the start given to sfdisk.
    const std::string img = fstest::image_path("mbr_card");
    const std::string made = fstest::run("rm -f " + img + " && truncate -s 64M " + img + " && echo 'start=2048, type=c' | sfdisk -q " +
                                         img + " && mkfs.fat -F 32 --offset 2048 " + img + " 64512");
    // An empty name tells run() that one of the host tools failed, and its check then ends the
    // setup before a card is inserted.
    return fstest::ok(made) ? img : std::string();
}

// Each test hands its body to run(), which builds the whole storage stack, opens a console and
// calls the body inside a simulated task. The members rom and partitioned choose the setup and are
// read there, so a test must set them before calling run().
class StorageCmd : public ::testing::Test {
protected:
    // The image is deleted here and not at the end of run(), because a test may still examine the
    // card from the host side after the simulation has ended, as the mkboot test does.
    void TearDown() override
    {
        if (!path.empty())
            std::remove(path.c_str());
    }
    // A FAT32 card in the socket, storage up, a RAM NAND chip under the stores, the console.
    void run(const std::function<void()>& body)
    {
        path = partitioned ? partitioned_card() : fstest::make_fat_image("storage_cmd", "-F 32", 131072);
        ASSERT_FALSE(path.empty());
        fstest::insert(path);
        sim::harness_options o;
        // A ceiling on simulated time, so that a hanging command ends the test. It is far above
        // the 60 seconds a single wait for output may take.
        o.limit = 24 * 3600 * sim::SEC;
        sim::run_in_task(
            [&] {
                printk_shutdown();
                tavsh_counters = tavsh_counters_t{};
                fstest::boot_storage();
                // The chip lives on this task's stack. All that works with the flash, the body and
                // the clean-up after it included, has to finish before the lambda returns.
                nand_ram_chip chip;
                nand_lock_init();
                // Layout, partition and ROM file system state lie outside the fixture and would
                // carry over from the previous test. They are cleared here for a fresh chip and
                // once more after the body.
                fw_nand_layout() = {};
                fw_part_reset();
                romfs_reset();
                tavsh_romfs_forget();
                tavsh_mkboot_forget();
                // A ROM file system gets into the flash the way a real one does: wrapped as a
                // partition image, packed into a firmware file with the other images left empty,
                // and programmed. romfs_init() comes after that, since it needs the programmed
                // partition.
                if (rom) {
                    std::vector<fwfmt::bytes> imgs(fwfmt::FW_IMG_COUNT);
                    imgs[fwfmt::FW_IMG_ROM] = fwfmt::partition_image(*rom, {});
                    const fwfmt::bytes file = fwfmt::firmware_file(imgs);
                    ASSERT_EQ(fwprog_from_source(fw_src_memory(file.data(), file.size()), nullptr, nullptr), 0);
                    ASSERT_EQ(romfs_init(), 0);
                }
                // Every store starts without what it knew of an earlier chip. Both layers are
                // forgotten, the store and the translation layer below it, before the store's lock
                // is made.
                for (int i = 0; i < NVD_STORES; ++i) {
                    nvd_forget(i);
                    nftl_forget(nftl_part(i));
                    nftl_part(i)->id = uint32_t(i);
                    ASSERT_EQ(nvd_init_lock(i), 0);
                }
                term_t t;
                // Has to come before the console is opened, because the callbacks dereference the
                // pointer as soon as the console reads or prints.
                term = &t;
                // The command registry is emptied and built anew in each run, and the built-in
                // commands are linked before the console can accept a line.
                test_cmd_registry_reset();
                test_cmd_list_init();
                tavsh_link_builtins();
                ASSERT_NE(tavsh_open_console(0, term_getc, term_putc, term_flush), nullptr);
                // The body starts only once the console has shown its first prompt and is ready
                // for input.
                ASSERT_TRUE(wait_for(":\\> ", 0));
                body();
                // Undone while the chip still exists. The stores are first shut down through their
                // interface and only then forgotten, with the translation layer below them last.
                romfs_reset();
                fw_part_reset();
                fw_nand_layout() = {};
                for (int i = 0; i < NVD_STORES; ++i) {
                    nvd_api_deinit(i);
                    nvd_forget(i);
                    nftl_forget(nftl_part(i));
                }
            },
            o);
    }
    std::string path;
    // Only borrowed: the image must outlive run(). When null, no firmware is programmed and the
    // ROM file system stays unmounted.
    const fwfmt::bytes* rom = nullptr;
    bool partitioned = false; // a card with a partition table whose volume starts at sector 2048
};

// Returns a marker for a file that cannot be opened, so a test can tell a missing file from an
// empty one, which gives an empty string.
std::string read_file(const char* name)
{
    ff_file_t* f = ff_fopen(name, "r");
    if (!f)
        return "<absent>";
    std::string s;
    char buf[512];
    // Reads in pieces of up to 512 bytes until a read gives 0 or a negative result; only the bytes
    // really read are appended, so a short last piece is right.
    for (int n; (n = ff_fread(buf, 1, sizeof buf, f)) > 0;)
        s.append(buf, size_t(n));
    ff_fclose(f);
    return s;
}

// Checks the close as well as the write, so a failure to bring the data to the card shows up here
// and not as a puzzling result of the command under test.
void write_file(const char* name, const std::string& data)
{
    ff_file_t* f = ff_fopen(name, "w");
    ASSERT_NE(f, nullptr) << name;
    ASSERT_EQ(ff_fwrite(data.data(), 1, uint32_t(data.size()), f), int(data.size()));
    ASSERT_EQ(ff_fclose(f), 0);
}

TEST_F(StorageCmd, nvd_saves_loads_erases_and_lists_objects)
{
    run([] {
        // 1300 bytes fill two sectors of 512 and part of a third, which is why the status further
        // down must report 3 sectors for this object.
        const std::string data = fstest::pattern(1300, 5);
        write_file("d:\\pref0.bin", data);
        EXPECT_EQ(cmd("nvd save pref 0 d:\\pref0.bin"), "");
        EXPECT_EQ(cmd("nvd load pref 0 d:\\back.bin"), "");
        EXPECT_EQ(read_file("d:\\back.bin"), data);
        write_file("d:\\cal.bin", "calibration");
        for (const char* id : {"1", "3"})
            EXPECT_EQ(cmd(std::string("nvd save calib ") + id + " d:\\cal.bin"), "");

        const std::string stat = cmd("nvd stat pref");
        // Where objects lie and how much is free depends on the flash layers, so those numbers are
        // asked from the store's interface. Only what the test itself decides, such as the size
        // 1300 and the single object, is written out. Free sectors halved give KB, as a sector has
        // 512 bytes.
        nvd_info_t info{};
        ASSERT_EQ(nvd_api_get_info(0, &info), 0);
        const std::string head = "nvd-pref\r\n----------------------------------\r\nsector number of meta: " +
                                 std::to_string(info.meta_blocks) + "\r\nnumber of max objects: 5\r\n" +
                                 "number of objects sotred: 1\r\nnumber of free sectors: " +
                                 std::to_string(info.free_blocks) + "\r\nnumber of free size: " +
                                 std::to_string(info.free_blocks / 2) + " KB\r\n\r\n<object ID 0>\r\n" +
                                 "object data size:        1300\r\nstart sector of object:  " +
                                 std::to_string(info.obj[0].first) + "\r\nsector number of object: 3\r\n";
        EXPECT_EQ(stat.substr(0, head.size()), head);
        char crc[40];
        std::snprintf(crc, sizeof crc, "crc check sum of object: 0x%x\r\n", info.obj[0].crc);
        EXPECT_NE(stat.find(crc), std::string::npos);
        // Object 4 is the last of the five ids and was never saved. The status still lists it,
        // with size 0.
        EXPECT_NE(stat.find("<object ID 4>\r\nobject data size:        0\r\n"), std::string::npos);

        // Both stores are listed for "all"; erasing every calib object leaves pref alone.
        const std::string all = cmd("nvd stat all");
        EXPECT_NE(all.find("nvd-pref\r\n"), std::string::npos);
        EXPECT_NE(all.find("nvd-calib\r\n"), std::string::npos);
        EXPECT_EQ(cmd("nvd erase calib all"), "");
        // An erased object reports size 0. Ids 1 and 3 are the two saved above, so both must go,
        // while the object in the other store keeps its 1300 bytes.
        EXPECT_EQ(nvd_api_get_size(1, 1), 0);
        EXPECT_EQ(nvd_api_get_size(1, 3), 0);
        EXPECT_EQ(nvd_api_get_size(0, 0), 1300);
        EXPECT_EQ(cmd("nvd erase_entire pref"), "");
        EXPECT_EQ(nvd_api_get_size(0, 0), 0);
    });
}

TEST_F(StorageCmd, nvd_refuses_bad_words_and_reports_failures)
{
    run([] {
        struct Case {
            const char* line;
            const char* shows;
        };
        // Only the start of the output is compared, as long as the expected text. The order
        // matters for store pref: loading object 2 must fail with -32 while it is still empty, and
        // the sf row at the end fills it. Id 7 lies outside 0 to 4 and gets a different code, -31.
        const Case cases[] = {
            {"nvd save prefs 0 d:\\x", "wrong nvd, it should be pref or calib\r\nfailed (-1) ...\r\n"},
            {"nvd save all 0 d:\\x", "wrong nvd, it should be pref or calib\r\n"},
            {"nvd save pref 0 d:\\none.bin", "File is not exist!\r\nfailed (-1) ...\r\n"},
            {"nvd load pref 2 d:\\out.bin", "failed (-32) ...\r\n"},
            {"nvd load pref 7 d:\\out.bin", "failed (-31) ...\r\n"},
            {"nvd stat", "Usage: nvd save [pref|calib] [id] [filename]\r\n       nvd load [pref|calib] [id] [filename]\r\n"
                         "       nvd erase [pref|calib|all] [id|all]\r\n       nvd erase_entire [pref|calib|all]\r\n"
                         "       nvd sf [pref|calib|all] [size] [objects]\r\n       nvd stat [pref|calib|all]\r\n"
                         "       nvd deinit [pref|calib|all]\r\nfailed (-1) ...\r\n"},
            {"nvd frob pref", "Usage: nvd save"},
            {"nvd sf pref 700 6", "nvd-pref:\ttest object 0 success\r\nnvd-pref:\ttest object 1 success\r\n"
                                  "nvd-pref:\ttest object 2 success\r\nnvd-pref:\ttest object 3 success\r\n"
                                  "nvd-pref:\ttest object 4 success\r\nnvd-pref:\ttest object 0 success\r\n"},
        };
        for (const Case& c : cases) {
            const std::string out = cmd(c.line);
            EXPECT_EQ(out.substr(0, std::strlen(c.shows)), c.shows) << c.line;
        }
        // Neither failed load may leave a file behind, not even an empty one.
        EXPECT_EQ(read_file("d:\\out.bin"), "<absent>");
        // The sf row asked for 6 objects of 700 bytes in a store of 5, so it wrote objects 0 to 4
        // and then 0 again. Object 4 still holds its data afterwards.
        EXPECT_EQ(nvd_api_get_size(0, 4), 700);
    });
}

TEST_F(StorageCmd, sm_and_nanddb)
{
    run([] {
        // No sector media has been set up in this test, yet the status goes on after the message
        // and lists every partition with zeros.
        const std::string status = cmd("sm status all");
        EXPECT_EQ(status.substr(0, 30), "sm device is not initialized\r\n");
        size_t parts = 0;
        // Stepping one character past each match makes the next search find the following heading
        // instead of the same one.
        for (size_t at = 0; (at = status.find(" partition ---\r\n", at)) != std::string::npos; ++at)
            ++parts;
        EXPECT_EQ(parts, 14u);
        EXPECT_NE(status.find("--- SM stg2 partition ---\r\nssec:\t\t0\r\nnsec:\t\t0\r\n"), std::string::npos);
        EXPECT_NE(status.find("---- SM none devie ----\r\ntotoal_sectors:\t0\r\n"), std::string::npos);
        const char* names = "Usage: erase [bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|raw|stg|prf|cal|all]\r\n";
        // Both words are answered with the usage text: rom although the list names it, and stg2,
        // which the status shows as a partition but the list leaves out.
        EXPECT_EQ(cmd("sm erase rom"), names);
        EXPECT_EQ(cmd("sm erase stg2"), names);
        // A count of zero sectors is refused, even though it would not run past any partition.
        EXPECT_EQ(cmd("sm rs inc 0 0 pri"), "invalid argument!\r\n");
        EXPECT_EQ(cmd("sm"), "valid command for sm are:\r\n\tstatus\r\n\trs\r\n\tws\r\n\terase\r\n");
        EXPECT_EQ(cmd("sm rs inc 0 4 pri"), "invalid argument!\r\n"); // an empty partition
        const std::string db = cmd("nanddb");
        // The list is checked by its number of lines and by its first entry, so adding a chip to
        // the table means changing the count here.
        size_t lines = 0;
        for (char c : db)
            lines += c == '\n';
        EXPECT_EQ(lines, 41u);
        EXPECT_EQ(db.substr(0, db.find('\r')), "RENSAS HN29V1G91T_256MB_PG2K (1, 1)");
    });
}

TEST_F(StorageCmd, cardmgr_reports_the_card_and_refuses_what_it_cannot_do)
{
    run([] {
        const std::string info = cmd("cardmgr d info");
        // The first 49 characters cover the three lines up to the card type. The 131072 sectors
        // checked next are the size with which run() made the image: 64 MB in sectors of 512
        // bytes.
        EXPECT_EQ(info.substr(0, 49), "slot 'd' info\r\npresent:\tyes\r\ntype:\t\tSDHC memory\r\n") << info;
        EXPECT_NE(info.find("total sectors:\t131072\r\nsector size:\t512\r\nwrite-protect:\tno\r\nformat:\t\tFAT32\r\n"), std::string::npos) << info;
        struct Case {
            const char* line;
            const char* shows;
        };
        // The rows share one card and run in order, so the statistics are switched on before they
        // are shown. Drive letters are taken in either case, an unused letter fails when its
        // status is asked for, and a drive word of two letters or an unknown operation gives the
        // usage text.
        const Case cases[] = {
            {"cardmgr d insert", "card already present!\r\n"},
            {"cardmgr d udf", "Unsupported!\r\n"},
            {"cardmgr D debou thresh 50", "set debou threshold to 50 ms\r\n"},
            {"cardmgr d debou ejalm 20", "set debou eject alarm to 20 ms\r\n"},
            {"cardmgr d debou", "Usage: debou op\r\n\ton - debou on\r\n"},
            {"cardmgr d get_susp_act", "Controlled unload.\r\n"},
            {"cardmgr x eject", "cannot get status!\r\n"},
            {"cardmgr d reinit", "Usage: cardmgr [drive] op\r\n\tvalid ops:\r\n\t\tinfo\r\n"},
            {"cardmgr d frob", "Usage: cardmgr [drive] op\r\n"},
            {"cardmgr dd info", "Usage: cardmgr [drive] op\r\n"},
            {"cardmgr switch cf", "failed!\r\n"},
            {"cardmgr d iostat_enable", "IO statistics enabled\r\n"},
            {"cardmgr d iostat 1000000", "Read diagram:\r\n-----------------------------------\r\n"},
        };
        for (const Case& c : cases) {
            const std::string out = cmd(c.line);
            EXPECT_EQ(out.substr(0, std::strlen(c.shows)), c.shows) << c.line << "\n" << out;
        }
        const std::string usage = cmd("cardmgr");
        EXPECT_NE(usage.find("\t\treinit\r\n\t\tSD working frequence:\r\n\t\t\t[KHz]\r\n\t\t\tpccard_mem\r\n"), std::string::npos);
        EXPECT_NE(usage.find("\t\t\tide_udma4\r\n"), std::string::npos);
    });
}

TEST_F(StorageCmd, sm_reads_and_writes_the_partitions_of_a_card)
{
    run([] {
        // The card in the socket taken as the sector media (its FAT volume is lost to the test).
        ASSERT_EQ(sm_dev_init(3), 0);
        // The expected text is built from start and size of partition 4, the index that belongs to
        // the name pri.
        const std::string pri = cmd("sm status pri");
        char want[96];
        std::snprintf(want, sizeof want, "--- SM pri partition ---\r\nssec:\t\t%d\r\nnsec:\t\t%d\r\n\r\n",
                      int(sm_get_part_start(4)), int(sm_get_part_size(4)));
        EXPECT_EQ(pri, want);
        // The inc pattern gives each byte the low eight bits of its offset in the sector. The dump
        // below shows it: the row at 0 starts with 00 01 02, and the row at 1F0 with F0 F1 F2.
        EXPECT_EQ(cmd("sm ws inc 3 2 pri"), "write sector 3 with 2 sectors... \r\nsuccess\r\n");
        EXPECT_EQ(cmd("sm rs inc 3 2 pri"), "read sector 3 with 2 sectors... \r\nsuccess\r\n");
        // The dec pattern counts down from 0xff, so against the data just written the check fails
        // at the very first byte.
        EXPECT_EQ(cmd("sm rs dec 3 2 pri"),
                  "read sector 3 with 2 sectors... \r\nsector 3 byte 0 is 0x0 but should be 0xff\r\nfailed!\r\n");
        const std::string dump = cmd("sm rs dump 3 1 pri");
        EXPECT_NE(dump.find("\r\n\tsector 3 (0x3)\r\n"), std::string::npos) << dump;
        EXPECT_NE(dump.find("   0\t00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \r\n"), std::string::npos) << dump;
        EXPECT_NE(dump.find(" 1F0\tF0 F1 F2 F3"), std::string::npos) << dump;
        // A transfer past the partition's end is refused before anything is read.
        const int size = int(sm_get_part_size(4));
        EXPECT_EQ(cmd("sm rs inc " + std::to_string(size - 1) + " 2 pri"), "invalid argument!\r\n");
        EXPECT_EQ(cmd("sm rs inc 0 1 rom"), "Usage: rs [bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|raw|stg|prf|cal|all]\r\n");
        // Afterwards the sector reads as zeros. Byte 0 still agrees with the inc pattern, which
        // expects 0 there, so the first mismatch is reported at byte 1.
        EXPECT_EQ(cmd("sm erase pri"), "");
        EXPECT_EQ(cmd("sm rs inc 3 1 pri"),
                  "read sector 3 with 1 sectors... \r\nsector 3 byte 1 is 0x0 but should be 0x1\r\nfailed!\r\n");
        EXPECT_EQ(cmd("sm status all").substr(0, 7), "--- SM ");
    });
}

// The contents repeat every 23 bytes, a length that does not divide 512, so a copy shifted by a
// whole sector would differ from the original. With seed 'k' the values reach 129, so bytes above
// 0x7F are covered too.
fwfmt::bytes text(size_t n, char seed)
{
    fwfmt::bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i % 23);
    return v;
}

// Compares whole lines among the last 400 of the log. A match proves that the line was logged at
// some time in that stretch, not that the latest command wrote it.
bool logged(const std::string& line)
{
    for (const std::string& l : core_log_tail(400))
        if (l == line)
            return true;
    return false;
}

std::string str(const fwfmt::bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(StorageCmd, romfs_lists_loads_copies_and_counts_runs)
{
    const fwfmt::bytes fonts = text(70000, 'a'), en = text(300, 'k');
    // Three cases in one image: a file larger than 64 KB, a small one in a folder, and an empty
    // one in the same folder.
    const fwfmt::bytes image = fwfmt::romfs_image({{"fonts.bin", fonts}, {"strings/en.bin", en}, {"strings/de.bin", {}}});
    rom = &image;
    run([&] {
        // The plain list keeps the order in which the image was built. The tree after it puts
        // folders before files and sorts by name, so de.bin comes before en.bin there.
        EXPECT_EQ(cmd("romfs ls"), "fonts.bin\t70000\r\nstrings/en.bin\t300\r\nstrings/de.bin\t0\r\nfile count\t3\r\n");
        const std::string tree = cmd("romfs inodes");
        EXPECT_EQ(tree, "/\r\n     strings/\r\n          de.bin\r\n          en.bin\r\n     fonts.bin\r\n");

        // Copies keep their folders below d:\romfs.
        EXPECT_EQ(cmd("romfs save d fonts.bin"), "");
        EXPECT_EQ(read_file("d:\\romfs\\fonts.bin"), str(fonts));
        // The last word is an offset: 100 bytes are skipped at the start of every file, which
        // leaves 200 of the 300 bytes of en.bin.
        EXPECT_EQ(cmd("romfs save d: all 100"), "");
        EXPECT_EQ(read_file("d:\\romfs\\strings\\en.bin"), str(en).substr(100));
        EXPECT_EQ(read_file("d:\\romfs\\fonts.bin"), str(fonts).substr(100));
        // Offset 400 lies beyond en.bin with 300 bytes and de.bin with 0, so only fonts.bin is
        // saved. The command reports to the log, not to the console, so even its failures return
        // an empty string here.
        EXPECT_EQ(cmd("romfs save d all 400"), ""); // past the end of two files: logged
        EXPECT_TRUE(logged("file position exceed to file end"));
        EXPECT_TRUE(logged("save 1 files in 3 files of ROMFS"));
        EXPECT_EQ(cmd("romfs save d nothing.bin"), "");
        EXPECT_TRUE(logged("file is not existent"));

        EXPECT_EQ(cmd("romfs load fonts.bin 0xc1000000"), "");
        EXPECT_EQ(std::memcmp(dram_virt(0xc1000000), fonts.data(), fonts.size()), 0);
        // The start address by itself is 256 bytes below 0xc8000000, but the 70000 bytes of the
        // file would run far beyond it. Address and length have to be checked together.
        EXPECT_EQ(cmd("romfs load fonts.bin 0xc7ffff00"), ""); // would run past the DRAM window
        EXPECT_EQ(cmd("romfs load fonts.bin 0x100"), "");
        EXPECT_TRUE(logged("romfs fonts.bin load failed!"));

        // A successful re-read counts as a success, once per start.
        EXPECT_EQ(cmd("romfs log_init d"), "");
        // The second call must not count: the file still says 1 afterwards. run() resets this
        // memory, so each test begins as after a new start.
        EXPECT_EQ(cmd("romfs log_init d"), "");
        EXPECT_EQ(read_file("d:\\romfs\\log_init.txt"), "total_count=1\n\rsuccess_count=1\n\rfail_count=0\n\r");
        write_file("d:\\romfs\\ref.bin", str(en));
        // Dropping the first byte and adding one at the end keeps the length at 300, so the
        // comparison has to fail on the contents and not on the size.
        write_file("d:\\romfs\\other.bin", str(en).substr(1) + "x");
        // The bare name of the reference file is looked up in d:\romfs, where both were written.
        // Two matches and one mismatch give the counts 3, 2 and 1, which add up over separate
        // calls in the log file.
        EXPECT_EQ(cmd("romfs log_vf d strings/en.bin ref.bin"), "");
        EXPECT_EQ(cmd("romfs log_vf d strings/en.bin other.bin"), "");
        EXPECT_EQ(cmd("romfs log_vf d strings/en.bin ref.bin"), "");
        EXPECT_EQ(read_file("d:\\romfs\\log_vf.txt"), "total_count=3\n\rsuccess_count=2\n\rfail_count=1\n\r");

        // Drive Z lists its directories like any drive.
        EXPECT_EQ(cmd("ls z:"), "dr--- Jan  1 1980 00:00:00            0 [strings]\r\n"
                                "fr--- Jan  1 1980 00:00:00        70000 fonts.bin\r\n");
        EXPECT_EQ(cmd("ls z:\\strings\\e*.bin"), "fr--- Jan  1 1980 00:00:00          300 en.bin\r\n");
        EXPECT_EQ(cmd("ls z:\\strings\\nothing.*"), "");
        EXPECT_EQ(cmd("cd z:\\"), "");
        EXPECT_EQ(cmd("ls strings"), "fr--- Jan  1 1980 00:00:00            0 de.bin\r\n"
                                     "fr--- Jan  1 1980 00:00:00          300 en.bin\r\n");
        // Compared inside EXPECT_TRUE, so a failure does not print the file's bytes, some of which
        // are not text.
        EXPECT_TRUE(cmd("cat strings\\en.bin") == str(en));
        EXPECT_EQ(cmd("cd fonts.bin").find("z:\\fonts.bin"), std::string::npos); // a file is no directory
        EXPECT_EQ(cmd("cd d:\\"), "");

        // The file API's walk of the tree: relative names from the current ROM directory.
        struct Walk { const char* dir; int rc; const char* cwd; };
        const Walk walks[] = {
            {"z:\\strings", 0, "z:\\strings\\"},
            {"..", 0, "z:\\"},
            {"strings/./../strings", 0, "z:\\strings\\"},
            {"z:\\fonts.bin", -1, "z:\\"},
            {"z:\\nowhere", -1, "z:\\"},
        };
        for (const Walk& w : walks) {
            EXPECT_EQ(ff_chdir(w.dir), w.rc) << w.dir;
            char cwd[256] = "";
            ASSERT_EQ(ff_get_cur_dir(cwd), 0);
            EXPECT_STREQ(cwd, w.cwd) << w.dir;
        }
        ASSERT_EQ(ff_chdir("z:\\strings"), 0);
        FF_DTA dta{};
        // The question mark stands for exactly one character, so en.bin is the only match and the
        // next search step ends with -1.
        ASSERT_EQ(ff_findfirst("e?.bin", 0x7f, &dta), 0);
        EXPECT_STREQ(dta.name, "en.bin");
        EXPECT_EQ(dta.size, 300u);
        EXPECT_EQ(ff_findnext(&dta), -1);
        ASSERT_EQ(ff_findfirst("de.bin", 0x7f, &dta), 0);
        EXPECT_EQ(ff_findnext(&dta), -1);
        // The file exists in the root but not in the current directory z:\strings, so a bare name
        // must not find it.
        EXPECT_EQ(ff_findfirst("fonts.bin", 0x7f, &dta), -1);
        ff_file_t* rf = ff_fopen("en.bin", "r");
        ASSERT_NE(rf, nullptr);
        char got[400];
        // Asking for 400 bytes of a file with 300 gives 300, the short count that marks the end of
        // the file.
        EXPECT_EQ(ff_fread(got, 1, sizeof got, rf), 300);
        ff_fclose(rf);
        EXPECT_EQ(std::string(got, 300), str(en));
        EXPECT_EQ(ff_chdir("d:\\"), 0);

        EXPECT_EQ(cmd("romfs").substr(0, 30), "Usage: ls - list ROMFS files\r\n");
        EXPECT_EQ(cmd("romfs save").substr(0, 6), "Usage:");
    });
}

// A firmware file of a main firmware of the given version.
fwfmt::bytes firmware_of(uint32_t version, uint8_t seed, size_t size = 200000)
{
    fwfmt::bytes pri(size);
    // The page number i >> 8 is mixed in so that the data does not repeat every 256 bytes. With
    // seed 1, byte 0 is 1 and byte 256 is 0. The seed also makes two firmware files differ in
    // contents as well as in version.
    for (size_t i = 0; i < pri.size(); ++i)
        pri[i] = uint8_t(i * 7 ^ i >> 8 ^ seed);
    fwfmt::image_spec_t spec;
    spec.ver_num = version;
    spec.mem_addr = 0xc0100000;
    std::vector<fwfmt::bytes> imgs(fwfmt::FW_IMG_COUNT);
    imgs[fwfmt::FW_IMG_PRI] = fwfmt::partition_image(pri, spec);
    imgs[fwfmt::FW_IMG_DSP] = fwfmt::partition_image(fwfmt::bytes(5000, seed), spec);
    return fwfmt::firmware_file(imgs);
}

// Reads the partition table back from the flash and picks the entry of the main firmware, so a
// test sees what was really programmed instead of trusting the command's output.
fwfmt::ptb_entry_t pri_entry()
{
    fwfmt::ptb_t t;
    EXPECT_EQ(fwprog_get_ptb(&t), 0);
    return t.entry(fwfmt::ptb_entry_of(fwfmt::PART_PRI));
}

TEST_F(StorageCmd, firmfl_programs_and_generates_firmware_files)
{
    run([] {
        const fwfmt::bytes v1 = firmware_of(0x00010002, 1), v2 = firmware_of(0x00030004, 2);
        write_file("d:\\v1.bin", str(v1));
        write_file("d:\\v2.bin", str(v2));
        struct Case {
            const char* line;
            const char* shows;
        };
        // The gen rows cover a count that does not match the words after it, 3 announced and two
        // given, and a count that is no number.
        const Case usage[] = {
            {"firmfl", "valid targets for firmfl are:\r\n\tprog\r\n\tprog_only\r\n\tprepro\r\n\tpostpro\r\n\tgen\r\n"},
            {"firmfl flash v1.bin", "valid targets for firmfl are:\r\n"},
            {"firmfl prog", "Usage: prog [file]\r\n"},
            {"firmfl postpro a b", "Usage: postpro [file]\r\n"},
            {"firmfl gen 3 bld pri d:\\x.bin", "Usage: gen [number of partition] [bst] [bld] [pri] [rmd] [rom] [dsp] [filename]\r\n"
                                              "Ex: gen 3 bld pri dsp d:\\tavboot_kernel_dsp.bin\r\n"},
            {"firmfl gen x pri d:\\x.bin", "Usage: gen"},
        };
        for (const Case& c : usage)
            EXPECT_EQ(cmd(c.line).substr(0, std::strlen(c.shows)), c.shows) << c.line;

        // Programming alone, from the current directory, with the progress line in overwrite mode.
        EXPECT_EQ(cmd("cd d:\\"), "");
        const std::string prog = cmd("firmfl prog_only v1.bin");
        // The escape sequence switches the terminal from insert to overwrite mode, so that each
        // progress line, ending in a bare carriage return, replaces the last one. The closing
        // sequence must switch insert mode back on for line editing.
        EXPECT_EQ(prog.substr(0, 4), "\x1b[4l");
        EXPECT_NE(prog.find("progress: 100%\r"), std::string::npos);
        EXPECT_EQ(prog.substr(prog.size() - 4), "\x1b[4h");
        EXPECT_EQ(pri_entry().ver_num(), 0x00010002u);

        // The whole update keeps a store's objects: saved to the card, restored after.
        const std::string pref = fstest::pattern(1500, 9);
        write_file("d:\\pref.bin", pref);
        // The object is stored before the update and loaded again after it. The update keeps it by
        // way of a file nvd_0.bin on the card, and that file must be gone at the end.
        EXPECT_EQ(cmd("nvd save pref 2 d:\\pref.bin"), "");
        EXPECT_NE(cmd("firmfl prog v2.bin").find("progress: 100%\r"), std::string::npos);
        EXPECT_TRUE(logged("nvd-pref object 2 load"));
        EXPECT_TRUE(logged("firmware program post-process success"));
        EXPECT_EQ(pri_entry().ver_num(), 0x00030004u);
        EXPECT_EQ(cmd("nvd load pref 2 d:\\pref2.bin"), "");
        EXPECT_EQ(read_file("d:\\pref2.bin"), pref);
        EXPECT_EQ(read_file("d:\\nvd_0.bin"), "<absent>");

        // A combined file from the flash: images where the programmer finds them, identical to
        // the ones programmed.
        const std::string gen = cmd("firmfl gen 2 pri dsp d:\\gen.bin");
        EXPECT_EQ(gen.substr(0, 4), "\x1b[4l");
        EXPECT_TRUE(logged("--- pri ---"));
        // The version number holds the major part in its upper 16 bits and the minor part in the
        // lower ones: 0x00030004 is shown as 3.4.
        EXPECT_TRUE(logged("ver_num:\t3.4"));
        EXPECT_TRUE(logged("ver_date:\t2026/1/1"));
        EXPECT_TRUE(logged("mem_addr:\t0xc0100000"));
        const std::string g = read_file("d:\\gen.bin");
        // The file must be at least as long as a header before its bytes are read as one.
        ASSERT_GE(g.size(), fwfmt::fw_header_t::SIZE);
        EXPECT_EQ(g.size() % 2048, 0u);
        const auto h = fwfmt::fw_header_t::from(reinterpret_cast<const uint8_t*>(g.data()));
        const auto h2 = fwfmt::fw_header_t::from(v2.data());
        EXPECT_EQ(h.magic(), fwfmt::FW_MAGIC);
        EXPECT_EQ(h.begin(fwfmt::FW_IMG_PRI), 2048u);
        // An image may lie at different offsets in the two files, so each range is taken from that
        // file's own header. The range is checked against the file's length before it is cut out.
        for (int img : {fwfmt::FW_IMG_PRI, fwfmt::FW_IMG_DSP})
            EXPECT_TRUE(h.end(img) > h.begin(img) && g.size() >= h.end(img) &&
                        g.substr(h.begin(img), h.end(img) - h.begin(img)) ==
                            str(v2).substr(h2.begin(img), h2.end(img) - h2.begin(img))) << img;
        // A start of 0 means the image is not in the file; 0 cannot be a real start, as the header
        // lies there.
        EXPECT_EQ(h.begin(fwfmt::FW_IMG_BST), 0u);
        // What gen wrote programs back.
        EXPECT_EQ(cmd("firmfl prog_only gen.bin").find("failed"), std::string::npos);
        EXPECT_TRUE(logged("program ok") || pri_entry().ver_num() == 0x00030004u);

        // A name gen does not take, and an empty partition, fail with the message.
        EXPECT_EQ(cmd("firmfl gen 1 bak d:\\x.bin").substr(0, 4), "\x1b[4l");
        EXPECT_TRUE(logged("d:\\x.bin: firmware program failed"));
        EXPECT_EQ(cmd("firmfl gen 1 rmd d:\\x.bin").substr(0, 4), "\x1b[4l");
        EXPECT_TRUE(logged("image absent"));
    });
}

TEST_F(StorageCmd, fwprog_get_ptb_without_a_nand_answers_an_error)
{
    run([] {
        nand_dev_t* keep = nand_get_dev();
        nand_dev_t blank{}; // registered, never identified
        nand_set_dev(&blank);
        // The layout is cleared with every change of device, here and after the chip is put back,
        // so that neither device is used with a layout found on the other.
        fw_nand_layout() = {};
        fwfmt::ptb_t t;
        EXPECT_EQ(fwprog_get_ptb(&t), fwfmt::FW_ERR_GET_PTB);
        EXPECT_EQ(cmd("cd d:\\"), "");
        EXPECT_EQ(cmd("firmfl gen 1 pri d:\\x.bin").substr(0, 4), "\x1b[4l");
        EXPECT_TRUE(logged("d:\\x.bin: firmware program failed"));
        // The real chip has to be back before the body returns, because the clean-up in run()
        // still shuts down the stores that lie on it.
        nand_set_dev(keep);
        fw_nand_layout() = {};
    });
}

TEST_F(StorageCmd, ramdisk_made_reported_saved_and_removed)
{
    run([] {
        struct Case {
            const char* line;
            const char* shows;
        };
        const char* use = "Usage: ramdisk setup <size in KB>\r\n       ramdisk create <file>\r\n       ramdisk save <file>\r\n"
                          "       ramdisk status\r\n       ramdisk destroy\r\n";
        // The rows form a sequence. A size of 0 is refused, 2 KB are set up, a second setup fails
        // with -2 because a disk exists, and its message shows the size in bytes, 2048. Rows with
        // an empty text are judged by the rows and checks after them. The last create fails and
        // leaves the disk made from three.img in place.
        const Case cases[] = {
            {"ramdisk", use},
            {"ramdisk frob", use},
            {"ramdisk setup", use},
            {"ramdisk destroy", "rd_destroy() failed (-1)\r\n"},
            {"ramdisk save d:\\rd.img", "rd_save_to_file() failed (-1)\r\n"},
            {"ramdisk setup 0", "rd_setup(0) failed (-1)\r\n"},
            {"ramdisk setup 2", ""},
            {"ramdisk setup 2", "rd_setup(2048) failed (-2)\r\n"},
            {"ramdisk save d:\\rd.img", ""},
            {"ramdisk destroy", ""},
            {"ramdisk create d:\\three.img", ""},
            {"ramdisk create d:\\none.img", "rd_create_from_file() failed (-1)\r\n"},
        };
        write_file("d:\\three.img", std::string(3000, 'r'));
        for (const Case& c : cases)
            EXPECT_EQ(cmd(c.line).substr(0, std::strlen(c.shows)), c.shows) << c.line;
        // The disk was saved without anything having been written to it, so the file shows that a
        // new RAM disk is filled with zeros.
        EXPECT_EQ(read_file("d:\\rd.img"), std::string(2048, '\0'));
        const std::string st = cmd("ramdisk status");
        EXPECT_EQ(st.substr(0, 9), "rdptr:\t0x");
        // 3000 bytes need 5.86 sectors, rounded up to 6. Those make 3072 bytes, the 3 KB shown.
        EXPECT_NE(st.find("\r\nsize:\t\t3 KB\r\nbs:\t\t512 Bytes\r\nns:\t\t6 sectors\r\nnswrite:\t0 times\r\nnsread:\t0 times\r\n"),
                  std::string::npos) << st;
        EXPECT_EQ(cmd("ramdisk destroy"), "");
    });
}

TEST_F(StorageCmd, mkboot_writes_the_boot_program_in_front_of_the_volume)
{
    // Set before run(), which makes the card. The boot program goes into the sectors between
    // partition table and volume, and only the partitioned card has such a gap.
    partitioned = true;
    // 5000 bytes round up to 10 sectors of 512. The length and place checks below depend on that
    // number.
    std::string boot(5000, '\0');
    for (size_t i = 0; i < boot.size(); ++i)
        boot[i] = char(i * 31 + 7);
    run([&] {
        write_file("d:\\boot.bin", boot);
        EXPECT_EQ(cmd("cd d:\\"), "");
        const char* use = "usage: mkboot [drive] [param file] [binary file]\r\n       mkboot [drive] [binary file]\r\n"
                          "       mkboot -c/-C : create parameter file\r\n";
        EXPECT_EQ(cmd("mkboot"), use);
        EXPECT_EQ(cmd("mkboot d"), use);
        // The first call that names a drive and a file only warns and writes nothing. The calls
        // after it do the work, as run() has reset this memory once for the whole test.
        EXPECT_EQ(cmd("mkboot d boot.bin"), "WARNING: This utility will format the target device.\r\n");
        EXPECT_EQ(cmd("mkboot -C"), "");
        EXPECT_NE(read_file("d:\\tavprom.cfg").find("SDBOOT_START_BLOCK\t0x00000002\n"), std::string::npos);
        EXPECT_EQ(cmd("mkboot q boot.bin"), "media unavailable!\r\n");
        // A parameter file that puts the program over the volume is refused before any write.
        write_file("d:\\far.cfg", "SDBOOT_START_BLOCK 0x7fe\n");
        EXPECT_EQ(cmd("mkboot d far.cfg boot.bin"), "mkboot: 'boot.bin' does not fit the reserved sectors!\r\n");
        EXPECT_EQ(cmd("mkboot d boot.bin"), "mkboot successful!\r\n");
        EXPECT_EQ(read_file("d:\\boot.bin"), boot); // the volume was not touched
        // Brings pending data to the card image, because the checks after the simulation read the
        // image file from the host.
        EXPECT_EQ(ff_sync('d', 1), 0);
    });
    // The boot ROM's view: the parameter sector, the program from sector 2, the volume intact.
    const std::string img = path;
    std::FILE* f = std::fopen(img.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Sectors 0 to 11: the partition table, the parameter sector, and the 10 sectors of the
    // program starting at sector 2.
    std::string sectors(12 * 512, '\0');
    ASSERT_EQ(std::fread(sectors.data(), 1, sectors.size(), f), sectors.size());
    std::fclose(f);
    // Puts the four bytes together with the lowest first, whatever the host's byte order. The top
    // byte is widened before the shift, since shifting a value from 0x80 up by 24 does not fit a
    // signed int.
    auto word = [&](size_t off) {
        const auto* p = reinterpret_cast<const uint8_t*>(sectors.data()) + off;
        return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
    };
    EXPECT_EQ(word(512 + 0x00), fwfmt::SM_BOOT_MAGIC);
    // Start sector 2 and length 10 sectors, the latter from the 5000 bytes of the program. The
    // program is then expected at byte 1024, which is 2 times 512.
    EXPECT_EQ(word(512 + 0x70), 2u);
    EXPECT_EQ(word(512 + 0x74), 10u);
    EXPECT_EQ(word(512 + 0x78), 0xc0100000u);
    EXPECT_TRUE(sectors.substr(1024, boot.size()) == boot);
    // fsck.fat needs a volume that begins at the start of its file, so everything from sector 2048
    // is copied out first. The option -n checks without changing anything.
    const std::string fsck = fstest::run("dd if=" + img + " of=" + img + ".part bs=512 skip=2048 status=none && fsck.fat -n " +
                                         img + ".part; rm -f " + img + ".part");
    EXPECT_TRUE(fstest::ok(fsck)) << fsck;
    // mtools can read the volume in place: the offset of 1 MB is 2048 sectors of 512 bytes.
    // Finding boot.bin shows that the directory survived as well.
    EXPECT_TRUE(fstest::ok(fstest::mtools("mdir", img + "@@1M", "::boot.bin")));
}

} // namespace tavsh_cmd_storage_test
