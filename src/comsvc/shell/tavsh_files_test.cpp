// The shell's file and drive commands on a card made with the PC tools: typed at a scripted
// console, their outputs checked, and the card checked afterwards with mtools and fsck.fat.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "sim/kernel/harness.h"
#include "src/comsvc/shell/tavsh_scripted_term.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/peripheral/keyhook/keyhook.h"
#include "src/comsvc/shell/tavsh_console.h"
#include "src/comsvc/shell/tavsh_fs.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_ramdisk.h"
#include "src/comsvc/shell/tavsh_test_cmd.h"
#include "src/init/shell_cmd_seeds.h"
#include "src/fio/ff.h"
#include "src/mw/mw_stream.h"
#include "tests/support/core_log_lines.h"
#include "src/fio/fs_test_util.h"

namespace tavsh_files_test {

using fstest::mtools;
using fstest::ok;

using tavsh_scripted::term;
using tavsh_scripted::term_flush;
using tavsh_scripted::term_getc;
using tavsh_scripted::term_putc;
using tavsh_scripted::term_t;

// Types a command and waits for the next prompt; the output of the command alone.
std::string cmd(const std::string& line, int limit_ms = 600000)
{
    // Output before this mark belongs to earlier commands. Without it the search below would find
    // an old echo and return the wrong text.
    const size_t from = term->out.size();
    term->in += line + "\n";
    // The wait is counted in system time, ten milliseconds a round, and dly_tsk() is what lets the
    // console task run meanwhile. The default limit is ten minutes, enough for long commands such
    // as the 40 s throughput test.
    for (int t = 0; t < limit_ms; t += 10) {
        const size_t echo = term->out.find("\r\n", from);
        const std::string& o = term->out;
        // A prompt is the current directory, which always ends in a backslash, and "> ".
        if (echo != std::string::npos && o.size() >= 3 && o.compare(o.size() - 3, 3, "\\> ") == 0) {
            // The result runs from behind the echo to the last line end, which it includes; text
            // after that line end is taken for the prompt and dropped. For "pwd" at the root it is
            // "d:\" and a line end.
            const size_t line_start = o.rfind("\r\n");
            if (line_start != std::string::npos && line_start >= echo)
                return o.substr(echo + 2, line_start + 2 - (echo + 2));
        }
        dly_tsk(10);
    }
    // The failure is not fatal: the caller gets an empty string and goes on, so a command expected
    // to print nothing shows its timeout only through this message.
    ADD_FAILURE() << "no prompt after " << line << ":\n" << term->out.substr(from);
    return "";
}

// Boots the storage step on the card in the socket and opens a console on the scripted terminal.
void start_shell(term_t& t)
{
    // The terminal belongs to the caller, which keeps it on its task's stack. cmd() and the
    // terminal callbacks reach it through this pointer, so it has to outlive every command typed
    // in that body.
    term = &t;
    printk_shutdown();
    printk_init();
    fstest::boot_storage();
    tavsh_counters = tavsh_counters_t{};
    tavsh_link_builtins();
    ASSERT_NE(tavsh_open_console(0, term_getc, term_putc, term_flush), nullptr);
    // The console starts on a:, so its first prompt marks it ready. Typing earlier would let cmd()
    // mistake this first prompt for the end of the command.
    for (int i = 0; i < 2000 && t.out.find("a:\\> ") == std::string::npos; ++i)
        dly_tsk(10);
    ASSERT_NE(t.out.find("a:\\> "), std::string::npos);
}

// Runs the body in a simulated task and nothing more. Storage and console are left to the body,
// because the RAM disk test needs the first without the second. The limit is 24 hours of simulated
// time.
void run(const std::function<void()>& body)
{
    sim::harness_options o;
    o.limit = 24 * 3600 * sim::SEC;
    sim::run_in_task(body, o);
}

// Writes the data in binary mode, so line ends reach the card unchanged, and returns the path. The
// process number in the name keeps test processes that run at the same time from overwriting each
// other's files.
std::string write_host_file(const std::string& name, const std::string& data)
{
    const std::string path = testing::TempDir() + name + "_" + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return path;
}

// md5sum prints the digest as 32 hex digits before the file name, so the cut leaves the digest
// alone.
std::string host_md5(const std::string& path)
{
    return fstest::run("md5sum " + path).substr(0, 32);
}

std::string card(const std::string& name)
{
    return fstest::make_fat_image(name, "-F 32 -n CAMCARD", 2 * 65536);
}

TEST(tavsh_files, listing_directories_copies_moves_and_errors_on_a_pc_card)
{
    const std::string img = card("shell_files");
    ASSERT_FALSE(img.empty());
    const std::string readme = write_host_file("readme.txt", "hello card\n");
    // ls prints the modification time, so it is fixed here, and mcopy's -m keeps it on the card
    // instead of the time of copying.
    ASSERT_TRUE(ok(fstest::run("touch -d '2019-12-24 10:20:30' " + readme)));
    ASSERT_TRUE(ok(mtools("mcopy", img, "-m " + readme + " ::readme.txt")));
    ASSERT_TRUE(ok(mtools("mmd", img, "::dcim")));
    fstest::insert(img);
    run([] {
        term_t t;
        start_shell(t);
        EXPECT_EQ(cmd("cd d:\\"), "");
        EXPECT_EQ(cmd("pwd"), "d:\\\r\n");
        const std::string ls = cmd("ls");
        // The size column is 11: the ten characters of "hello card" and the line end.
        EXPECT_NE(ls.find("f-a-- Dec 24 2019 10:20:30           11 readme.txt\r\n"), std::string::npos) << ls;
        EXPECT_NE(ls.find("d---- "), std::string::npos) << ls;
        EXPECT_NE(ls.find(" [dcim]\r\n"), std::string::npos) << ls;
        // The file holds a bare line feed; the carriage return in front of it appears only in the
        // terminal output.
        EXPECT_EQ(cmd("cat readme.txt"), "hello card\r\n");
        EXPECT_EQ(cmd("cat nosuch.txt"), "cat: nosuch.txt not found!\r\n");
        EXPECT_EQ(cmd("cat"), "Usage: cat [file]\r\n");
        // Directories: in, out, and nothing above the root.
        EXPECT_EQ(cmd("cd dcim"), "");
        EXPECT_EQ(cmd("mkdir 100media"), "");
        EXPECT_EQ(cmd("cd 100media"), "");
        EXPECT_EQ(cmd("pwd"), "d:\\dcim\\100media\\\r\n");
        EXPECT_EQ(cmd("cd .."), "");
        EXPECT_EQ(cmd("pwd"), "d:\\dcim\\\r\n");
        EXPECT_EQ(cmd("cd nowhere"), "cd 'nowhere' No such file or directory\r\n");
        EXPECT_EQ(cmd("cd d:\\"), "");
        EXPECT_EQ(cmd("cd .."), "");
        EXPECT_EQ(cmd("pwd"), "d:\\\r\n");
        EXPECT_EQ(cmd("mkdir dcim"), "mkdir: 'dcim': cannot create directory!\r\n");
        // Copies: to a name, to ".", a pattern into a directory; never onto itself.
        EXPECT_EQ(cmd("cp readme.txt copy.txt"), "");
        EXPECT_EQ(cmd("cd dcim"), "");
        EXPECT_EQ(cmd("cp d:\\readme.txt ."), "");
        EXPECT_EQ(cmd("cd d:\\"), "");
        // At this point the root holds readme.txt and copy.txt, so the pattern copies two files;
        // both are looked for in 100media later on. The move of copy.txt has to come after this
        // line.
        EXPECT_EQ(cmd("cp *.txt d:\\dcim\\100media\\"), "");
        EXPECT_EQ(cmd("cp readme.txt readme.txt"), "cp: 'readme.txt' and 'readme.txt' are the same file!\r\n");
        // Read again after the refused copy, because opening the target for writing before
        // comparing the names would have emptied the file.
        EXPECT_EQ(cmd("cat readme.txt"), "hello card\r\n");
        // Moves and removals.
        EXPECT_EQ(cmd("mv copy.txt moved.txt"), "");
        EXPECT_EQ(cmd("mv nothing.txt x.txt"), "mv: nothing.txt not found!\r\n");
        EXPECT_EQ(cmd("rm nothing*"), "rm: nothing* not found!\r\n");
        EXPECT_EQ(cmd("touch gone.txt"), "");
        EXPECT_EQ(cmd("rm gone.txt"), "");
        // Output and append redirections to files, read back.
        EXPECT_EQ(cmd("echo first > out.txt"), "");
        EXPECT_EQ(cmd("echo second >> out.txt"), "");
        EXPECT_EQ(cmd("cat out.txt"), "first\r\nsecond\r\n");
        EXPECT_EQ(cmd("echo x > d:\\no\\such\\dir.txt"), "cannot open 'd:\\no\\such\\dir.txt'!\r\n");
        // Digests of files.
        const std::string md5 = cmd("md5 readme.txt");
        EXPECT_EQ(md5.substr(32), "\treadme.txt\r\n");
        // Volume: the label mkfs.fat wrote, then a new one.
        const std::string vol = cmd("vol d");
        // A FAT label fills 11 characters, so the seven of CAMCARD are followed by four spaces.
        EXPECT_NE(vol.find("volume: CAMCARD    \r\n"), std::string::npos) << vol;
        EXPECT_NE(vol.find("bytes per sector: 512\r\n"), std::string::npos) << vol;
        EXPECT_EQ(cmd("vol d NEWLABEL"), "volume on d drive changed\r\n");
        EXPECT_EQ(cmd("vol q"), "drive q volume is not ready!\r\n");
        EXPECT_EQ(cmd("format"), "usage: format [drive] [param]\r\n\t[param]: FAT12|FAT16|FAT32|UDF|udf|MS_FULL|MS_QUICKll1|ll2|ll3|DVD-RAM|DVD-SINGLE|DVD-MULTI,SPC=<num>,BS=<num>\r\n");
        EXPECT_EQ(cmd("format q"), "media unavailable!\r\n");
        EXPECT_NE(cmd("drives").find("drives present in system\r\n"), std::string::npos);
        const std::string rec = cmd("ls -R d:\\dcim\\");
        EXPECT_NE(rec.find("\r\nd:\\dcim\\100media\\:\r\n"), std::string::npos) << rec;
        EXPECT_NE(rec.find(" copy.txt\r\n"), std::string::npos) << rec;
        // The directory still holds two files, so rmdir has to refuse. Only the start of its
        // message is compared; the listing made after the run shows that the files survived.
        EXPECT_EQ(cmd("rmdir d:\\dcim\\100media").rfind("rmdir: 'd:\\dcim\\100media' ", 0), 0u);
        // Flushes drive d: before the simulation ends, as the checks below read the image file
        // from the host and would miss anything still held in a cache.
        ff_sync('d', 1);
    });
    const std::string dir = mtools("mdir", img, "-/ -b ::");
    EXPECT_NE(dir.find("::/readme.txt"), std::string::npos) << dir;
    EXPECT_NE(dir.find("::/moved.txt"), std::string::npos) << dir;
    // The "::/" anchors the name at the root, so the copy in 100media does not match and only the
    // moved file's old name is looked for.
    EXPECT_EQ(dir.find("::/copy.txt"), std::string::npos) << dir;
    EXPECT_EQ(dir.find("::/gone.txt"), std::string::npos) << dir;
    EXPECT_NE(dir.find("::/dcim/readme.txt"), std::string::npos) << dir;
    EXPECT_NE(dir.find("::/out.txt"), std::string::npos) << dir;
    EXPECT_NE(dir.find("::/dcim/100media/copy.txt"), std::string::npos) << dir;
    EXPECT_EQ(mtools("mtype", img, "::/dcim/100media/readme.txt"), "hello card\n");
    EXPECT_NE(mtools("minfo", img, "").find("NEWLABEL"), std::string::npos);
    // With -n fsck.fat only reports and changes nothing, so it judges the volume just as the shell
    // left it.
    const std::string fsck = fstest::run("fsck.fat -n " + img);
    EXPECT_TRUE(ok(fsck)) << fsck;
    std::filesystem::remove(img);
    std::filesystem::remove(readme);
}

TEST(tavsh_files, a_big_file_through_a_pipe_and_md5_equal_md5sum)
{
    const std::string img = card("shell_md5");
    ASSERT_FALSE(img.empty());
    // The odd 123 bytes make the length 6291579, which is no multiple of a 512-byte sector, so the
    // last read and the last piece through the pipe are short ones.
    const std::string big = write_host_file("big.bin", fstest::pattern(6 * 1024 * 1024 + 123, 5));
    ASSERT_TRUE(ok(mtools("mcopy", img, big + " ::big.bin")));
    const std::string want = host_md5(big);
    fstest::insert(img);
    run([&] {
        term_t t;
        start_shell(t);
        // Data from a pipe has no file name, and md5 prints "-" in its place, as md5sum does for
        // standard input.
        EXPECT_EQ(cmd("cat d:\\big.bin | md5"), want + "\t-\r\n");
        EXPECT_EQ(cmd("md5 d:\\big.bin"), want + "\td:\\big.bin\r\n");
        EXPECT_EQ(cmd("cd d:\\"), "");
        EXPECT_EQ(cmd("md5 *.bin"), want + "\tbig.bin\r\n");
        // A name that matches nothing gives no output at all, unlike cat and rm, which report it.
        EXPECT_EQ(cmd("md5 nothing"), "");
    });
    std::filesystem::remove(img);
    std::filesystem::remove(big);
}

// Each line reaches the file by an append; the file is rewritten from the ring once it holds twice
// the ring, so it stays bounded, keeps every line once and in order, and the next start loads
// the newest lines.
TEST(tavsh_files, history_file_stays_bounded_and_in_order)
{
    const std::string img = card("shell_hist_many");
    ASSERT_FALSE(img.empty());
    fstest::insert(img);
    constexpr int LINES = 700;
    run([] {
        term_t t;
        start_shell(t);
        // Each line carries its own number, so a lost, doubled or misplaced one can be told from
        // its neighbours in the file.
        for (int i = 0; i < LINES; ++i)
            ASSERT_EQ(cmd("echo l" + std::to_string(i)), "l" + std::to_string(i) + "\r\n");
        ff_sync('d', 1);
    });
    std::vector<std::string> lines;
    std::istringstream file(mtools("mtype", img, "::.history"));
    for (std::string l; std::getline(file, l);)
        lines.push_back(l);
    // The file may hold anything from about one ring to two, depending on how long ago it was last
    // rewritten, so only the bounds are checked and not an exact count.
    ASSERT_GE(lines.size(), size_t(TAVSH_HIST_LINES - 1));
    EXPECT_LE(lines.size(), size_t(2 * TAVSH_HIST_LINES));
    // The newest lines, each once, oldest first.
    const int first = LINES - int(lines.size());
    for (size_t k = 0; k < lines.size(); ++k)
        ASSERT_EQ(lines[k], "echo l" + std::to_string(first + int(k))) << k;
    fstest::insert(img);
    run([] {
        term_t t;
        start_shell(t);
        const size_t from = t.out.size();
        // ESC [ A is the cursor-up key. It recalls the newest loaded line, and the line feed runs
        // it. The keys are typed directly, as the echo then shows the recalled text and not what
        // was typed.
        t.in += "\x1b[A\n";
        for (int i = 0; i < 1000 && t.out.find("l" + std::to_string(LINES - 1) + "\r\n", from) == std::string::npos; ++i)
            dly_tsk(10);
        EXPECT_NE(t.out.find("l" + std::to_string(LINES - 1) + "\r\n", from), std::string::npos) << t.out.substr(from);
    });
    std::filesystem::remove(img);
}

TEST(tavsh_files, history_is_written_to_the_card_and_read_back_at_the_next_start)
{
    const std::string img = card("shell_hist");
    ASSERT_FALSE(img.empty());
    // The middle line, 300 characters long, stands between two ordinary ones, which shows that
    // skipping it does not cost the line after it.
    ASSERT_TRUE(ok(mtools("mcopy", img, write_host_file("old_history", "echo from before\n" + std::string(300, 'x') + "\npwd\n") + " ::.history")));
    fstest::insert(img);
    run([] {
        term_t t;
        start_shell(t);
        EXPECT_EQ(cmd("echo one"), "one\r\n");
        // The file's lines came first; the 300-character line was not loaded.
        EXPECT_EQ(cmd("history"), "  0 echo from before\r\n  1 pwd\r\n  2 echo one\r\n  3 history\r\n");
        ff_sync('d', 1);
    });
    // The over-long line is gone from the file too, and history itself is in it, because a line is
    // recorded before its command runs.
    EXPECT_EQ(mtools("mtype", img, "::.history"), "echo from before\npwd\necho one\nhistory\n");
    // The next start reads it back: cursor-up brings the newest line.
    fstest::insert(img);
    run([] {
        term_t t;
        start_shell(t);
        const size_t from = t.out.size();
        // The newest line is "history" and the one before it "echo one", so two cursor-ups are
        // needed to reach the echo.
        t.in += "\x1b[A\x1b[A\n";
        // Waited for until the command's own output follows the recalled line.
        for (int i = 0; i < 1000 && t.out.find("echo one\r\none\r\n", from) == std::string::npos; ++i)
            dly_tsk(10);
        EXPECT_NE(t.out.find("echo one\r\none\r\n", from), std::string::npos) << t.out.substr(from);
    });
    std::filesystem::remove(img);
}

TEST(tavsh_files, scripts_run_from_the_current_directory)
{
    const std::string img = card("shell_script");
    ASSERT_FALSE(img.empty());
    // The script covers plain commands, a condition over several lines and a redirection. The file
    // written by its last line records which directory was current while it ran.
    const std::string script = write_host_file("s.tsh", "echo in script\nif true\nthen echo taken\nfi\npwd > d:\\where.txt\n");
    ASSERT_TRUE(ok(mtools("mmd", img, "::jobs")));
    ASSERT_TRUE(ok(mtools("mcopy", img, script + " ::jobs/s.tsh")));
    fstest::insert(img);
    run([] {
        term_t t;
        start_shell(t);
        // Drive a: is not there: the script's directory cannot be entered.
        EXPECT_EQ(cmd("s.tsh"), "");
        EXPECT_EQ(cmd("cd d:\\jobs"), "");
        EXPECT_EQ(cmd("s.tsh"), "in script\r\ntaken\r\n");
        EXPECT_EQ(cmd("cat d:\\where.txt"), "d:\\jobs\\\r\n");
        // FAT names ignore case, and so does the shell in finding a script by its name.
        EXPECT_EQ(cmd("S.TSH"), "in script\r\ntaken\r\n");
    });
    std::filesystem::remove(img);
    std::filesystem::remove(script);
}

TEST(tavsh_ramdisk, sizes_transfers_and_files)
{
    const std::string img = card("shell_rd");
    ASSERT_FALSE(img.empty());
    ASSERT_TRUE(ok(mtools("mcopy", img, write_host_file("rd3000", fstest::pattern(3000, 9)) + " ::rd.img")));
    fstest::insert(img);
    run([] {
        // Only storage is booted, without a console: the RAM disk functions are called directly,
        // and d: is needed for the file transfers further down.
        fstest::boot_storage();
        rd_status_t st{};
        EXPECT_EQ(rd_destroy(), -1);
        EXPECT_EQ(rd_setup(0), -1);
        // Sizes are rounded up to whole kilobytes and not merely to sectors: 1536 bytes would be
        // three full sectors, yet the disk gets 2048 bytes and four.
        ASSERT_EQ(rd_setup(1536), 0);
        // While a disk exists another setup is refused with -2, even for a smaller size, and the
        // status read next still shows the first one.
        EXPECT_EQ(rd_setup(1024), -2);
        rd_status(&st);
        EXPECT_EQ(st.size, 2048u);
        EXPECT_EQ(st.sectors, 4u);
        // The buffer has one sector more than the disk, so the five-sector case stays within its
        // memory whatever the functions do with it.
        uint8_t buf[5 * 512] = {};
        for (size_t i = 0; i < sizeof buf; ++i)
            buf[i] = uint8_t(i * 7);
        struct transfer {
            uint32_t first, count;
            int result;
        };
        // With sectors 0 to 3, a count running past the end gives -4, a first sector beyond the
        // disk -3 and a count of zero -2. A good transfer returns its bytes, as in 4 * 512 = 2048.
        const transfer cases[] = {{0, 4, 2048}, {0, 5, -4}, {4, 1, -3}, {1, 0, -2}, {3, 1, 512}};
        for (const transfer& c : cases) {
            EXPECT_EQ(rd_write_sectors(buf, c.first, c.count), c.result) << c.first << "+" << c.count;
            EXPECT_EQ(rd_read_sectors(buf, c.first, c.count), c.result) << c.first << "+" << c.count;
        }
        EXPECT_EQ(rd_save_to_file("d:\\saved.img"), 0);
        EXPECT_EQ(rd_destroy(), 0);
        EXPECT_EQ(rd_write_sectors(buf, 0, 1), -1);
        EXPECT_EQ(rd_create_from_file("d:\\nothing.img"), -1);
        ASSERT_EQ(rd_create_from_file("d:\\rd.img"), 0);
        rd_status(&st);
        // The file's 3000 bytes are rounded up to 3072. The comparison below covers just the 3000
        // that came from the file and says nothing of the last 72.
        EXPECT_EQ(st.size, 3072u);
        const std::string want = fstest::pattern(3000, 9);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(st.buffer), 3000), want);
        EXPECT_EQ(rd_destroy(), 0);
        ff_sync('d', 1);
    });
    const std::string saved = testing::TempDir() + "rd_saved_" + std::to_string(getpid());
    ASSERT_TRUE(ok(mtools("mcopy", img, "::saved.img " + saved)));
    // The saved file has the rounded size of the disk and not the 1536 bytes asked for.
    EXPECT_EQ(std::filesystem::file_size(saved), 2048u);
    std::filesystem::remove(saved);
    std::filesystem::remove(img);
}

// One key as the hook received it, with the system time in milliseconds at that moment, from which
// the spacing of the steps is checked.
struct posted_key {
    int key, event;
    uint32_t at_ms;
    bool operator==(const posted_key&) const = default;
};
// Filled by the button hook, which captures nothing and so needs a variable at namespace scope;
// emptied before each script.
std::vector<posted_key> g_keys;

// The time is cut to 32 bits. Differences stay right even across a wrap, since the subtraction is
// unsigned.
uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

// Key scripts from the card: the loop runs its body the given number of times (once for 0 or 1),
// comments and short lines are not counted (nor the last line, whose line end gives way to the
// terminator), a bare number-less step does not take the next line's number, and
// the file's last byte gives way to the terminator.
TEST(tavsh_files, key_scripts_post_their_keys_in_order_100_ms_apart)
{
    // A script, the line count the batch command has to print, and the key and event pairs the
    // hook must see, in order.
    struct Case {
        const char* name;
        const char* text;
        int lines;
        std::vector<std::pair<int, int>> keys;
    };
    // In loop.txt the last of three lines is not counted, which leaves 2, while its key is posted
    // three times. In tail.txt the final "1" is overwritten, so key 31 arrives with event 0.
    const std::vector<Case> cases = {
        {"loop.txt", "loop 3\nkey 0 0\nend\n", 2, {{0, 0}, {0, 0}, {0, 0}}},
        {"crlf.txt", "# two keys\r\nkey 5 1\r\nab\r\nkey 0x21 2\r\n", 2, {{5, 1}, {0x21, 2}}},
        {"once.txt", "loop 1\nkey 9 0\nend\nkey 40 1\n", 3, {{9, 0}, {40, 1}}},
        {"none.txt", "loop 0\nkey 9 0\nend\n", 2, {{9, 0}}},
        {"bare.txt", "key\n7 2\n", 1, {{0, 0}}},
        {"tail.txt", "key 4 0\nkey 31 1", 1, {{4, 0}, {31, 0}}},
    };
    const std::string img = card("shell_batch");
    ASSERT_FALSE(img.empty());
    for (const Case& c : cases) {
        const std::string host = write_host_file(c.name, c.text);
        ASSERT_TRUE(ok(mtools("mcopy", img, "-o " + host + " ::" + c.name)));
    }
    fstest::insert(img);
    run([&] {
        term_t t;
        start_shell(t);
        test_cmd_registry_reset();
        test_cmd_list_init();
        button_task_init();
        keyhook_disable(); // the application's key hook takes the button task's events otherwise
        const button_hook_t hook = [](int key, int ev) { g_keys.push_back({key, ev, now_ms()}); };
        button_hook_add(hook);
        for (const Case& c : cases) {
            g_keys.clear();
            const std::string path = std::string("d:\\") + c.name;
            // Taken before the command is typed, so the elapsed time checked at the end covers the
            // whole script.
            const uint32_t start = now_ms();
            EXPECT_EQ(cmd("t app batch " + path),
                      "batch " + path + " has " + std::to_string(c.lines) + " lines\r\nbatch " + path +
                          " is starting\r\nbatch " + path + " completed\r\n")
                << c.name;
            // The keys reach the hook by way of the button task, so a short wait lets the last of
            // them arrive before the list is compared.
            dly_tsk(20);
            std::vector<std::pair<int, int>> keys;
            for (const posted_key& k : g_keys)
                keys.push_back({k.key, k.event});
            EXPECT_EQ(keys, c.keys) << c.name;
            // Every step, the loop's own steps too, is followed by 100 ms.
            for (size_t i = 1; i < g_keys.size(); ++i)
                EXPECT_GE(g_keys[i].at_ms - g_keys[i - 1].at_ms, 100u) << c.name << " key " << i;
            // This is a lower bound: loop and end steps take their 100 ms as well, so loop.txt
            // needs more than the 300 ms of its three keys.
            EXPECT_GE(now_ms() - start, 100u * c.keys.size()) << c.name;
        }
        button_hook_remove(hook);
        const std::string missing = cmd("t app batch d:\\absent.txt");
        // Only the start is compared, up to the bracket, because the text inside it is not part of
        // what this test fixes.
        EXPECT_EQ(missing.rfind("Fatal error! d:\\absent.txt does not exist (", 0), 0u) << missing;
    });
}

// The stream throughput test on the card: 20 s of writes then 20 s of reads of one file through
// the named stream, the file gone afterwards; unusable slots, names and sizes are refused.
TEST(tavsh_files, stream_throughput_writes_then_reads_for_twenty_seconds_each)
{
    // Room for 20 s of writes at the card's class speed: a full card would end them early.
    const std::string img = fstest::make_fat_image("shell_thruput", "-F 32 -n CAMCARD", 1u << 20);
    ASSERT_FALSE(img.empty());
    fstest::insert(img);
    run([&] {
        term_t t;
        start_shell(t);
        test_cmd_registry_reset();
        test_cmd_list_init();
        // The stream registry and its contexts are emptied before the streams are registered, so
        // the test starts from a known set; the registry is cleared again at the end.
        mw_registry_clear();
        mw_stream_ctx_reset();
        mw_stream_register_all();
        const std::string usage = "Usage: app [slot] [bs]\r\nWhere\r\n  bs is an option that means block size\r\n"
                                  "  areas is an option that means number of areas in all free space\r\n";
        struct Refusal {
            const char* line;
            std::string printed;
        };
        // Bad slots, a missing size and an unknown stream name get the usage text, while a size
        // out of range gets a message of its own: 0 is below the limit and 0x10000000, or
        // 268435456, is above 4194304.
        const Refusal refusals[] = {
            {"t app stream_thruput file h 4096", usage},
            {"t app stream_thruput file a 4096", usage}, // no medium in that slot
            {"t app stream_thruput file", usage},
            {"t app stream_thruput pipe d 4096", usage},
            {"t app stream_thruput file d 0", "app stream_thruput: the block size is 1 to 4194304 bytes\r\n"},
            {"t app stream_thruput file d 0x10000000", "app stream_thruput: the block size is 1 to 4194304 bytes\r\n"},
        };
        for (const Refusal& r : refusals)
            EXPECT_EQ(cmd(r.line), r.printed) << r.line;

        SYSTIM t0{}, t1{};
        get_tim(&t0);
        // A successful run prints nothing on the console; its figures go to the core log, which is
        // read below.
        EXPECT_EQ(cmd("t app stream_thruput file d 65536"), "");
        get_tim(&t1);
        EXPECT_GE(systim_to_ms(t1) - systim_to_ms(t0), 40000u);
        const auto lines = core_log_tail(12);
        // Returns the first of these log lines that starts with the prefix, or an empty string.
        // The sscanf calls then match nothing, so a missing line fails the test there.
        auto find = [&](const std::string& prefix) {
            for (const std::string& l : lines)
                if (l.rfind(prefix, 0) == 0)
                    return l;
            return std::string();
        };
        EXPECT_NE(find("--- file write size=65536 ---"), "");
        long long written = 0, read = 0;
        EXPECT_EQ(std::sscanf(find("(bs=65536) wrote ").c_str(), "(bs=65536) wrote %lld bytes", &written), 1);
        EXPECT_EQ(std::sscanf(find("(bs=65536) read ").c_str(), "(bs=65536) read %lld bytes", &read), 1);
        EXPECT_GT(written, 0);
        EXPECT_GT(read, 0);
        // Writing goes on in whole blocks until the time is up, so the total has to be a multiple
        // of the block size.
        EXPECT_EQ(written % 65536, 0);
        EXPECT_NE(find("(bs=65536) write throughput : "), "");
        EXPECT_NE(find("(bs=65536) read throughput : "), "");
        float seconds = 0;
        EXPECT_EQ(std::sscanf(find("(bs=65536) write time elapsed : ").c_str(),
                              "(bs=65536) write time elapsed : %f sec", &seconds), 1);
        // The block in progress when the 20 s run out is still finished, so the time lies a little
        // above 20 s, but by less than a second.
        EXPECT_GT(seconds, 20.0f);
        EXPECT_LT(seconds, 21.0f);
        // A negative size means that the file cannot be found.
        EXPECT_LT(tavsh_fs_size("d:\\throughput_65536.bin"), 0) << "the test file is removed";
        mw_registry_clear();
    });
}

} // namespace tavsh_files_test
