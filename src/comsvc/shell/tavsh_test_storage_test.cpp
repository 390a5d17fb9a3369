// The storage unit tests typed at the console, on a card image made with the PC tools and the
// real SD stack, card manager and file system; results checked on the image with mtools.
#include "src/comsvc/shell/tavsh_test_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <regex>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/shell/tavsh_fast_ecn.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_test_peri.h"
#include "src/comsvc/shell/tavsh_test_term.h"
#include "src/fio/ff.h"
#include "src/fio/fs_init.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/fs_test_util.h"
#include "sim/soc/adc_rtc.h"
#include "sim/soc/soc.h"
#include "src/peripheral/adc/adc.h"
#include "src/peripheral/peri_task/peri_task.h"
#include "tests/support/core_log_lines.h"

using tavsh_term::command;

namespace tavsh_test_storage_test {

// A 64 MB card with an MBR and one FAT32 partition at sector 2048.
std::string make_partitioned_image(const std::string& name)
{
    // A leftover image goes first, because truncate on an existing file would set only its size
    // and keep the old contents.
    const std::string path = fstest::image_path(name);
    std::remove(path.c_str());
    // The numbers must agree: 64 MB is 65536 KB, the partition starts at sector 2048, which is 1
    // MB in, and mkfs.fat is given the remaining 64512 blocks of 1 KB. With -s 1 a cluster is one
    // sector, which the boot sector check in the sd test expects.
    const std::string out = fstest::run("truncate -s 64M " + path + " && echo 'start=2048, type=c' | sfdisk -q " +
                                        path + " && mkfs.fat -F 32 -s 1 --offset 2048 " + path + " 64512");
    // ADD_FAILURE records the failure without returning, so it can be used in a function with a
    // result. The empty path tells the caller to stop, which it does with ASSERT_FALSE.
    if (!fstest::ok(out)) {
        ADD_FAILURE() << out;
        return "";
    }
    return path;
}

// Returns len bytes in every case. The string is filled with zeros first, so bytes past the end of
// the file, or of a file that did not open, come back as zeros and show up as a mismatch in the
// caller's comparison.
std::string read_image(const std::string& path, uint64_t offset, size_t len)
{
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(offset));
    std::string s(len, '\0');
    f.read(s.data(), std::streamsize(len));
    return s;
}

bool has_storage_log_line(const std::string& line)
{
    // The comparison is for a whole line, not a part of one, and reaches back only as far as the
    // 400 lines asked for. Call it soon after the command whose message it looks for.
    const auto tail = core_log_tail(400);
    return std::find(tail.begin(), tail.end(), line) != tail.end();
}

void boot()
{
    fstest::boot_storage();
}

// The image of a test run inside a harness task with the shell on the console.
void with_card(const std::string& image, const std::function<void()>& body)
{
    // The card goes in before the machine starts, so boot finds it there. start runs boot before
    // it opens the console, and body follows once the first prompt has appeared.
    fstest::insert(image);
    tavsh_term::run([&] {
        sd_test_mode_reset();
        tavsh_term::start(boot);
        body();
    });
    // Taken out only after the task has ended; the tests then read the image with the PC tools.
    fstest::eject();
}

TEST(tavsh_test_sd, test_mode_sectors_partition_table_and_timeouts)
{
    const std::string img = make_partitioned_image("sdtest");
    ASSERT_FALSE(img.empty());
    with_card(img, [&] {
        EXPECT_EQ(command("t sd"), "valid test targets for SD are:\r\n\ttest_mode\r\n\tnormal_mode\r\n\tclkon\r\n"
                                   "\tclkoff\r\n\trs\r\n\tws\r\n\tbasic\r\n\tvdata\r\n\tdsr\r\n\tparse\r\n\ttimeout\r\n"
                                   "\tchk_fmt\r\n\tdc\r\n");
        // Sector commands are refused until test_mode has been given, so this line must stay ahead
        // of it.
        EXPECT_EQ(command("t sd rs inc 100 2 sd1"), "please enable SD test mode before proceeding!\r\n");
        const std::string on = command("t sd test_mode");
        EXPECT_NE(on.find("suspended task NAME=stktask_func ID="), std::string::npos) << on;
        EXPECT_NE(on.find("SD diagnostic commands ready to be used!\r\n"), std::string::npos);
        // A second time finds the storage task suspended already.
        EXPECT_EQ(command("t sd test_mode"), "SD diagnostic commands ready to be used!\r\n");

        // The write and the read use the same inc pattern over the same two sectors, so the read
        // passes only if the card returned what was written. The image is then read directly,
        // which does not depend on the SD stack at all.
        EXPECT_EQ(command("t sd ws inc 100 2 sd1"), "write to sector 100 with 2 sectors...  success\r\n");
        EXPECT_EQ(command("t sd rs inc 100 2 sd1"), "read from sector 100 with 2 sectors ... success\r\n");
        // The cast keeps the low byte, so the pattern runs 0 to 255 and starts again: byte 256 is
        // 0, and so is byte 512, the first of sector 101.
        std::string want(1024, '\0');
        for (size_t i = 0; i < want.size(); ++i)
            want[i] = char(i);
        EXPECT_EQ(read_image(img, 100 * 512, 1024), want) << "the pattern is on the card";
        // Reading with the other pattern must fail: inc left 0 in byte 0, where dec wants 0xff.
        // The message has no space before its verdict, hence the text 0xfffailed!.
        EXPECT_EQ(command("t sd rs dec 100 1 sd1"),
                  "read from sector 100 with 1 sectors ... sector 100 byte 0 is 0x0 but should be 0xfffailed!\r\n");
        const std::string dump = command("t sd rs dump 100 2 sd1");
        EXPECT_NE(dump.find("\r\n\r\n\tsector 100 (0x64)\r\n\t00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \r\n\t"
                            "------------------------------------------------\r\n   0\t00 01 02"),
                  std::string::npos)
            << dump.substr(0, 300);
        EXPECT_NE(dump.find("\r\n\tsector 101 (0x65)\r\n"), std::string::npos);
        // The row labels are hexadecimal and run on across sectors: 0x200 is 512, the first byte
        // of sector 101, where the pattern is back at 00.
        EXPECT_NE(dump.find(" 200\t00 01 02 03"), std::string::npos);
        // A sector count beyond one pool block is refused before anything is read.
        EXPECT_EQ(command("t sd rs inc 0 100000 sd1"), "sector count must be 1 to 8192!\r\n");

        // Type 0xc and start 2048 are the values given to sfdisk when the image was made.
        const std::string mbr = command("t sd parse mbr sd1");
        EXPECT_NE(mbr.find("Fat type:\t0xc\r\n"), std::string::npos) << mbr;
        EXPECT_NE(mbr.find("Strat Lba :\t2048\r\n"), std::string::npos);
        EXPECT_NE(mbr.find("\r\nSuccess!\r\n"), std::string::npos);
        const std::string bs = command("t sd parse bs sd1");
        EXPECT_NE(bs.find("read BS from sector 2048... \r\n\r\nJump Command:"), std::string::npos) << bs;
        EXPECT_NE(bs.find("Sector Size:\t\t512\r\nSector Per Cluster:\t1\r\n"), std::string::npos);
        EXPECT_NE(bs.find("Root Cluster:\t\t2\r\nFS Info:\t\t1\r\nBackup Boot Sector:\t6\r\n"), std::string::npos);
        EXPECT_NE(bs.find("File System type:\tFAT32   \r\n"), std::string::npos);
        // The sector is the partition's start plus the FS Info number from the boot sector: 2048 +
        // 1 = 2049.
        const std::string fs = command("t sd parse fs sd1");
        EXPECT_NE(fs.find("Get FS info from sector 2049\r\nLead Signaure:\t\t52 52 61 41\r\n"), std::string::npos) << fs;

        EXPECT_EQ(command("t sd timeout show sd1"),
                  "\r\nSDMMC [0] init timeout = 1000 ms\r\nSDMMC [0] tran timeout = 5000 ms\r\n");
        EXPECT_EQ(command("t sd timeout 2500 tran sd1"),
                  "\r\nSDMMC [0] init timeout = 1000 ms\r\nSDMMC [0] tran timeout = 2500 ms\r\n");
        // Puts back the value shown at first, so that the commands below run with the usual limit.
        command("t sd timeout 5000 tran sd1");

        // The check takes two commands: sdhc reads the boot sector and tavo compares it. One
        // comparison uses up the sector read, so the second tavo below is sent back to step 1.
        EXPECT_EQ(command("t sd chk_fmt sdhc sd1"), "read BS from sector 2048... \r\n\r\n");
        const std::string cmp = command("t sd chk_fmt tavo sd1");
        EXPECT_NE(cmp.find("\r\nSector Size:\t\t512\tok\r\n"), std::string::npos) << cmp;
        EXPECT_NE(cmp.find("Backup Boot Sector:\t6\tok\r\n"), std::string::npos);
        EXPECT_EQ(cmp.find("should be"), std::string::npos);
        EXPECT_NE(command("t sd chk_fmt tavo sd1").find("please do step 1 first\r\n"), std::string::npos);
        EXPECT_EQ(command("t sd dc"), "Unsupport CHIP_REV\r\n");

        // Ends what test_mode began: the storage task suspended there must be reported as resumed
        // here.
        const std::string off = command("t sd normal_mode");
        EXPECT_NE(off.find("resumed task NAME=stktask_func ID="), std::string::npos) << off;
        EXPECT_NE(off.find("SD diagnostic finished, resume normal operations\r\n"), std::string::npos);
    });
    // The card is still a sound FAT volume (sectors 100 and 101 lie in the reserved area).
    EXPECT_TRUE(fstest::ok(fstest::run("fsck.fat -n --offset 2048 " + img)) ||
                fstest::ok(fstest::mtools("mdir", img + "@@1M", "::")));
    std::remove(img.c_str());
}

TEST(tavsh_test_fio, random_pattern_large_file_unicode_and_adc_capture)
{
    // The size is in sectors of 512 bytes, so 131072 makes a 64 MB card. The volume starts at
    // sector 0, which is why mdir, mtype and fsck.fat take this image without an offset.
    const std::string img = fstest::make_fat_image("fiotest", "-F 32", 131072);
    ASSERT_FALSE(img.empty());
    with_card(img, [&] {
        peri_task_init();
        adc_shutdown();
        adc_init();
        // Registered from the body, after the console is up, because open empties the command
        // registry on its way; anything registered before that would be gone.
        peri_test_cmds_init();
        storage_test_cmds_init();

        // The console shows only the closing line, while the file count and the verdict go to the
        // log, so both places are checked. With keep the files stay on the card for the listing at
        // the end.
        EXPECT_EQ(command("t fioprf_randvrfy d 4096 3 0 keep"), "test_fioprf_randvrfy completed!\r\n");
        EXPECT_TRUE(has_storage_log_line("3 files with random pattern to be tested"));
        EXPECT_TRUE(has_storage_log_line("test_fioprf_randvrfy is successful"));
        EXPECT_EQ(command("t fioffs_randvrfy d 2"), "test_fioffs_randvrfy completed!\r\n");
        EXPECT_TRUE(has_storage_log_line("write 524288 bytes random pattern and verify---d:\\test\\1\\test1_pat.bin"));

        // One dot stands for one block: 16384 / 4096 = 4 dots for the write and 4 for the read.
        EXPECT_EQ(command("t fioprf_lgfvrfy d 4096 16384"),
                  "bs: 0x1000    fs: 0x4000\r\nStart to write large file\r\n....\r\nStart to read large file\r\n"
                  "....test_fioprf_lgfvrfy succeed\r\n");
        EXPECT_EQ(command("t fioprf_lgfvrfy d 0 16384"), "bs must be 1 to 8388608 bytes!\r\n");
        // A slot letter the test does not take brings up the usage text, of which only the first
        // 52 characters are compared.
        EXPECT_EQ(command("t fioprf_randvrfy q").substr(0, 52), "Usage: fioprf_randvrfy [slot] [size] [all|times] [de");

        const std::string uc = command("t fioffs_uc d");
        EXPECT_EQ(uc.substr(0, 22), "ffs unicode testing:\r\n") << uc;
        // The names are shown as 16-bit characters, low byte first, so 0x41 0x00 is the letter A.
        // The FileName bytes below spell NEWF, the start of the NEWFILE.TXT that mdir must list
        // later.
        EXPECT_NE(uc.find("LongName: 0x41 0x00 0x8e 0x7f 0x42 0x00 0x0b 0x57 0x43 0x00 0xb0 0x65 0x44 0x00 0xde 0x5d 0x45 0x00 0x46 0x00 \r\n"),
                  std::string::npos)
            << uc;
        EXPECT_NE(uc.find("FileName: 0x4e 0x00 0x45 0x00 0x57 0x00 0x46 0x00"), std::string::npos);

        // Each input gets a value of its own, 1000 to 1003, so a swapped or repeated channel would
        // show in the columns of adc.txt.
        for (unsigned k = 0; k < 4; ++k)
            sim::harness_soc().adc_rtc().set_input_raw(k, 1000 + k);
        adc_enable();
        // With this rate one second yields 100 points, the count named in the acquire output and
        // the number of rows expected in the file.
        adc_set_rate(10);
        const std::string acq = command("t adc acquire d:\\adc.txt 4 1");
        EXPECT_EQ(acq, "Acquiring 1 sec data to 'd:\\adc.txt' with 4 KB buffer\r\n"
                       "WARNING: small buffer size affects accuracy!\r\n"
                       "In 1 sec we need to collect 100 data points\r\nSetting threshold to 100 points\r\n"
                       "Acquisition loop to iterate 1 times\r\n"
                       "Starting to capture data with threshold 100 filled every 1000 ms...+\r\n");

        // The mode at this point is not fixed by the test, so the printed value is compared with
        // what the file system reports. After off it must be 0.
        EXPECT_EQ(command("t fast_ecn status"), "fast_ecn mode = " + std::to_string(fs_get_fast_ecn()) + "\r\n");
        EXPECT_EQ(command("t fast_ecn off"), "fast_ecn mode turns off\r\n");
        EXPECT_EQ(command("t fast_ecn status"), "fast_ecn mode = 0\r\n");
        EXPECT_EQ(command("t fast_ecn on"), "fast_ecn mode turns on\r\n");
        EXPECT_EQ(command("t fast_ecn d 2"), "");
        // This card is 64 MB, below the 2 GB the test asks for, so it prints its reason and ends
        // without formatting.
        EXPECT_EQ(command("t fast_ecn d"), "Fast ecn only used on FAT32 storage over 2GB\r\ntest_fast_ecn completed!\r\n");
        // The data has to be written out and the volume released while the kernel task still runs,
        // since the checks below read the image file and not the file system's buffers.
        ff_sync('d', 0);
        fsrpc_unmount('d', 0);
    });
    const std::string dir = fstest::mtools("mdir", img, "-/ ::");
    // The prf run kept its files; the ffs run, writing the same names, removed its own.
    EXPECT_NE(dir.find("BIN      4096 2010-01-01   0:00  test2_pat.bin"), std::string::npos) << dir;
    EXPECT_EQ(dir.find("test1_pat.bin"), std::string::npos);
    EXPECT_NE(dir.find("BIN     16384 2010-01-01   0:00  test_lgfvrfy.bin"), std::string::npos);
    EXPECT_NE(dir.find("NEWFILE  TXT        72"), std::string::npos);
    const std::string adc = fstest::mtools("mtype", img, "::adc.txt");
    // A row is the point's number in eight columns followed by four values of five columns each: 8
    // + 4 * 5 = 28 characters.
    EXPECT_EQ(adc.substr(0, 28), "       0 1000 1001 1002 1003") << adc.substr(0, 80);
    // Rows count from 0, so 100 points end at row 99, and a row 100 would mean one too many.
    EXPECT_NE(adc.find("\n      99 "), std::string::npos);
    EXPECT_EQ(adc.find("\n     100 "), std::string::npos);
    const std::string fsck = fstest::run("fsck.fat -n " + img);
    EXPECT_TRUE(fstest::ok(fsck)) << fsck;
    std::remove(img.c_str());
}

TEST(tavsh_test_fio, throughput_summary_and_write_speed_monitor)
{
    const std::string img = fstest::make_fat_image("thrutest", "-F 32", 131072);
    ASSERT_FALSE(img.empty());
    with_card(img, [&] {
        storage_test_cmds_init();
        // The limit is simulated time: an hour in place of the usual 60 seconds, as these runs
        // take far longer than one command normally does.
        EXPECT_EQ(command("t fioprf_thruput d 0x100000", 3600 * 1000), "test_fioprf_thruput completed!\r\n");
        EXPECT_TRUE(has_storage_log_line("--- large file write with bs=1048576 ---"));
        EXPECT_TRUE(has_storage_log_line("--- large file read with bs=1048576 ---"));
        EXPECT_EQ(command("t fioffs_thruput d 0x10000 2", 3600 * 1000), "test_fioffs_thruput completed!\r\n");
        EXPECT_TRUE(has_storage_log_line("area 1 start from 30 MB"));
        EXPECT_EQ(command("t fioprf_thruput d 0").substr(0, 13), "bs must be 1 ");
        // Writes until the card is full (no key pressed), then the summary.
        EXPECT_EQ(command("t chk_low_spd d 0x100000 100 1", 3600 * 1000), "chk_low_spd completed!\r\n");
        // 1000 is not a multiple of 512, so raw mode refuses it. The refusal comes before the
        // first write, which matters because raw writes start at sector 0 and would destroy the
        // volume.
        EXPECT_EQ(command("t chk_low_spd d 1000 0 20 phy"),
                  "bs must be 1 to 16777216 bytes (whole sectors in phy mode)!\r\n");
        ff_sync('d', 0);
        fsrpc_unmount('d', 0);
    });
    const std::string thru = fstest::mtools("mtype", img, "::thruput.txt");
    // The log gives the block size in bytes and the file gives it in K: 1048576 is 1024K.
    EXPECT_EQ(thru.substr(0, 35), "--- large file write with bs=1024K ") << thru;
    EXPECT_NE(thru.find("\n--- large file read with bs=1024K : "), std::string::npos);
    const std::string csv = fstest::mtools("mtype", img, "::test/log.csv");
    // Counting line ends finds a missing row as well as one written twice; searching for text
    // would miss the second.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2) << csv << fstest::mtools("mdir", img, "-/ ::");
    EXPECT_EQ(csv.substr(0, 2), "0,");
    std::remove(img.c_str());
}

TEST(tavsh_test_fast_ecn, passes_follow_the_size_series_up_to_the_medium)
{
    // size_gb 0 stands for a command without a size. medium_mb and the expected sizes are in MB,
    // so a size of 8 becomes 8192.
    struct Case {
        const char* what;
        uint32_t size_gb, medium_mb;
        bool format;
        std::vector<uint32_t> sizes;
    };
    // The series doubles from 4096 up to 32768 and is cut at the card: on 15000 MB the third pass
    // would be 16384, so it becomes 15000 and is the last. On 60000 MB the top of the series ends
    // it.
    const Case cases[] = {
        {"the series on a 15000 MB card ends at the card", 0, 15000, true, {4096, 8192, 15000}},
        {"the series on a large card", 0, 60000, true, {4096, 8192, 16384, 32768}},
        {"without a size: one pass on the card as it is", 0, 15000, false, {4096}},
        {"one size", 8, 15000, true, {8192}},
        {"a size above the card is capped", 8, 7600, true, {7600}},
        {"the largest size", 32, 60000, true, {32768}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t sizes[FAST_ECN_MAX_PASSES] = {};
        const int n = fast_ecn_pass_sizes(c.size_gb, c.medium_mb, c.format, sizes);
        // Only the first n entries are taken, so this one comparison checks the number of passes
        // together with their sizes.
        EXPECT_EQ(std::vector<uint32_t>(sizes, sizes + n), c.sizes);
    }
}

TEST(tavsh_test_fast_ecn, layouts_are_fat32_on_the_erase_unit_with_the_card_geometry)
{
    struct Case {
        uint32_t mb;
        uint16_t heads;
    };
    // 4096 and 4097 stand on the two sides of the change from 128 heads to 255.
    const Case cases[] = {{3072, 128}, {4096, 128}, {4097, 255}, {8192, 255}, {15000, 255}, {32768, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mb);
        fatfmt_param_t rec{};
        ASSERT_EQ(fast_ecn_layout(c.mb, &rec), 0);
        EXPECT_EQ(rec.fat_bits, 32);
        EXPECT_EQ(rec.spc, 64);
        EXPECT_EQ(rec.part_type, 0x0b);
        EXPECT_EQ(rec.heads, c.heads);
        EXPECT_EQ(rec.spt, 63);
        // One MB is 2048 sectors and the last sector is included: for 3072 MB that is 6291456 - 1
        // = 6291455.
        EXPECT_EQ(rec.last_sector, c.mb * 2048 - 1);
        EXPECT_EQ(rec.first_sector % 8192, 0u);
        // The data area follows the reserved sectors and two copies of the FAT. A unit of 8192
        // sectors is 4 MB, and both this start and the partition's must fall on a multiple of it.
        const uint32_t data = rec.first_sector + rec.reserved + 2 * rec.fat_size;
        EXPECT_EQ(data % 8192, 0u) << "the data area starts on an erase unit";
        const uint64_t clusters = (uint64_t(c.mb) * 2048 - data) / 64;
        // FAT32 uses 4 bytes per entry, so a sector holds 128, and the first two entries belong to
        // no cluster, hence the + 2. A 4096 MB card has just under 131072 clusters of 64 sectors,
        // which calls for a FAT of about 1024 sectors.
        EXPECT_LE(clusters + 2, uint64_t(rec.fat_size) * 128) << "the FAT covers every cluster";
        EXPECT_GT(clusters + 2, uint64_t(rec.fat_size - 1) * 128) << "and is no larger than it must be";
    }
}

// A 4 GB card formatted to a 3 GB volume by the test, which then writes its sixteen files and
// compares the two counts; the PC tools read the result.
TEST(tavsh_test_fast_ecn, formats_writes_and_counts_on_a_card)
{
    const std::string img = fstest::make_fat_image("fastecn", "-F 32", 8388608);
    ASSERT_FALSE(img.empty());
    // Filled in by the task below and used after it has ended; 0 means that no matching count was
    // logged.
    uint32_t empty = 0;
    with_card(img, [&] {
        EXPECT_EQ(command("t fast_ecn d 3", 3600 * 1000), "test_fast_ecn completed!\r\n");
        // The test's messages carry their own line ends inside the log's lines.
        std::vector<std::string> log = core_log_tail(400);
        for (std::string& l : log)
            while (!l.empty() && l.back() == '\n')
                l.pop_back();
        const auto line = [&](const std::string& l) { return std::find(log.begin(), log.end(), l) != log.end(); };
        EXPECT_TRUE(line("format to 3072 mb"));
        EXPECT_TRUE(line("16 files to be tested"));
        EXPECT_TRUE(line("write to file---d:\\test15.bin"));
        for (const std::string& l : log) {
            std::smatch m;
            // The pattern matches only a line that ends in ok, so a count the test found wrong
            // leaves empty at 0 and the assertion after the run stops the test.
            if (std::regex_match(l, m, std::regex(R"(empty clusters: (\d+)\.+ok)")))
                empty = uint32_t(std::stoul(m[1]));
        }
        EXPECT_EQ(fs_get_fast_ecn(), 0) << "the test leaves the fast mode off";
        fs_set_fast_ecn(1);
        EXPECT_EQ(command("t fast_ecn d 2"), "") << "a size below the series does nothing";
        // A number with a letter after it must be refused whole. Were it read as 3, the card would
        // be formatted again.
        EXPECT_EQ(command("t fast_ecn d 3x"), "");
        fsrpc_unmount('d', 0);
    });
    ASSERT_NE(empty, 0u) << "the counts agreed";
    // The same layout is worked out again here, to be compared with the partition table that
    // sfdisk finds on the image.
    fatfmt_param_t rec{};
    ASSERT_EQ(fast_ecn_layout(3072, &rec), 0);
    const std::string table = fstest::run("sfdisk -d " + img);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(table, m, std::regex(R"(start=\s*(\d+), size=\s*(\d+), type=(\w+))"))) << table;
    EXPECT_EQ(std::stoul(m[1]), rec.first_sector);
    // The partition runs to the end of the 3072 MB, so its size is that many sectors less those
    // before its start.
    EXPECT_EQ(std::stoul(m[2]), 3072u * 2048 - rec.first_sector);
    EXPECT_EQ(m[3], "b");
    const std::string part = img + ".part";
    // Copies the partition to a file of its own, so that the tools see a plain volume. dd counts
    // in MB, and dividing by 2048 loses nothing because the start is a multiple of 8192 sectors.
    fstest::run("dd if=" + img + " of=" + part + " bs=1M skip=" + std::to_string(rec.first_sector / 2048) +
                " count=" + std::to_string(3072 - rec.first_sector / 2048) + " conv=sparse status=none");
    const std::string fsck = fstest::run("fsck.fat -n " + part);
    EXPECT_TRUE(fstest::ok(fsck)) << fsck;
    const std::string dir = fstest::mtools("mdir", part, "::");
    const std::string names = fstest::mtools("mdir", part, "-b ::");
    for (int n = 0; n < 16; ++n)
        EXPECT_NE(names.find("::/test" + std::to_string(n) + ".bin\n"), std::string::npos) << names;
    const std::string info = fstest::mtools("minfo", part, "::");
    EXPECT_NE(info.find("cluster size: 64 sectors"), std::string::npos) << info;
    // The count both sides agreed on is the PC's free space too.
    const size_t free_at = dir.find("bytes free");
    ASSERT_NE(free_at, std::string::npos) << dir;
    std::string digits;
    // Starts at the beginning of the line that holds the free space and keeps only digits, which
    // drops the spaces mtools puts between groups: 1 234 567 becomes 1234567. If there is no
    // earlier line end, rfind gives npos and adding 1 wraps to 0, the start of the text.
    for (size_t i = dir.rfind('\n', free_at) + 1; i < free_at; ++i)
        if (std::isdigit(static_cast<unsigned char>(dir[i])))
            digits += dir[i];
    // The shell's history file, saved after the command, takes one more cluster.
    const uint32_t later = names.find("::/.history\n") != std::string::npos ? 1 : 0;
    // A cluster is 64 sectors of 512 bytes, 32768 bytes.
    EXPECT_EQ(digits, std::to_string(uint64_t(empty - later) * 32768)) << dir;
    std::remove(part.c_str());
    std::remove(img.c_str());
}

} // namespace tavsh_test_storage_test
