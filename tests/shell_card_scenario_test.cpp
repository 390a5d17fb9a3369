// The whole camera with a card: a script of commands piped into its console, the start-up script
// found on the card, and the card checked afterwards with the PC tools.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/camera_run.h"

namespace {

std::string sh(const std::string& cmd)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return "\nEXIT";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        out += "\nEXIT";
    return out;
}

bool ok(const std::string& out) { return out.find("\nEXIT") == std::string::npos; }

struct scenario {
    std::filesystem::path dir;
    std::string img;
    scenario()
    {
        dir = std::filesystem::temp_directory_path() / ("shell_card_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        img = (dir / "card.img").string();
    }
    ~scenario() { std::filesystem::remove_all(dir); }

    // The card's first partition as an image of its own (the camera's format lays out a partition
    // table); its start sector, or -1.
    long first_partition(const std::string& part) const
    {
        const std::string table = sh("sfdisk -d " + img);
        const size_t at = table.find("start=");
        if (at == std::string::npos) {
            ADD_FAILURE() << table;
            return -1;
        }
        const long start = std::stol(table.substr(at + 6));
        if (!ok(sh("dd if=" + img + " of=" + part + " bs=512 skip=" + std::to_string(start) + " status=none")))
            return -1;
        return start;
    }

    std::string mtools(const std::string& tool, const std::string& args) const
    {
        return sh("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + img + " " + args);
    }

    void write(const std::filesystem::path& path, const std::string& text) const
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    // Runs the camera for `seconds` of its time with `input` on its console (from a file, or
    // through a pipe as `printf ... |` gives it), and the world's scenario `script` when there is
    // one; the console output.
    std::string camera(const std::string& input, int seconds, bool piped = false, const std::string& script = "") const
    {
        const std::filesystem::path in = dir / "in.txt";
        write(in, input);
        std::string run = std::string("timeout 120 ") + DASHCAM_EXE + " --fast --dsp-threads 1 --resources plain --scene " + std::string(camtest::STILL_SCENE) + " --for " + std::to_string(seconds) +
                          " --card " + img + " --run-dir " + (dir / "run").string();
        if (!script.empty()) {
            write(dir / "scenario.txt", script);
            run += " --script " + (dir / "scenario.txt").string();
        }
        return sh(piped ? "cat " + in.string() + " | " + run : run + " < " + in.string());
    }
};

TEST(shell_card_scenario, commands_on_the_card_and_format_seen_by_the_pc_tools)
{
    scenario s;
    ASSERT_TRUE(ok(sh("mkfs.fat -C -F 32 -n CAMCARD " + s.img + " 131072")));
    const std::string autoexec = (s.dir / "autoexec.tsh").string();
    ASSERT_TRUE(ok(sh("printf 'echo autoexec ran > d:\\\\auto.txt\\n' > " + autoexec)));
    ASSERT_TRUE(ok(s.mtools("mcopy", autoexec + " ::autoexec.tsh")));

    // The first start of a fresh run folder formats the internal flash drives before it gets to
    // the card; the start after it finds them formatted, as a camera out of the box does.
    s.camera("", 20);
    const std::string out = s.camera("sleep 3\n"
                                     "date -s 2021/03/04 05:06:07\n"
                                     "date\n"
                                     "cd d:\\\n"
                                     "cat auto.txt\n"
                                     "mkdir logs\n"
                                     "echo hello > logs\\a.txt\n"
                                     "cp logs\\a.txt b.txt\n"
                                     "ls logs\n"
                                     "vol d\n",
                                     60);
    EXPECT_NE(out.find("Thu Mar 04 05:06:07 2021\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("autoexec ran\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("f-a-- Mar  4 2021 05:06:"), std::string::npos) << out;
    EXPECT_NE(out.find("volume: CAMCARD"), std::string::npos) << out;
    const std::string dir = s.mtools("mdir", "-/ -b ::");
    EXPECT_NE(dir.find("::/logs/a.txt"), std::string::npos) << dir;
    EXPECT_NE(dir.find("::/b.txt"), std::string::npos) << dir;
    // The history is kept on the internal drive A:, not on the card.
    EXPECT_EQ(dir.find("::/.history"), std::string::npos) << dir;
    EXPECT_EQ(s.mtools("mtype", "::b.txt"), "hello\n");
    EXPECT_NE(s.mtools("mdir", "::logs").find("2021-03-04"), std::string::npos) << s.mtools("mdir", "::logs");
    // The PC-made card is read and written cleanly, its FSInfo free-cluster count included.
    const std::string fsck1 = sh("fsck.fat -n " + s.img);
    EXPECT_TRUE(ok(fsck1)) << fsck1;
    EXPECT_EQ(fsck1.find("wrong"), std::string::npos) << fsck1;
    EXPECT_EQ(fsck1.find("rphan"), std::string::npos) << fsck1;
    EXPECT_EQ(fsck1.find("bad"), std::string::npos) << fsck1;

    // Formatting the card on the camera lays out a partition table and one FAT volume in it, which
    // the PC checks clean and reads.
    const std::string out2 = s.camera("sleep 3\nformat d\ncd d:\\\necho fresh > new.txt\nls\n", 60);
    EXPECT_NE(out2.find("format successful!\r\n"), std::string::npos) << out2;
    EXPECT_NE(out2.find(" new.txt\r\n"), std::string::npos) << out2;
    const std::string part = (s.dir / "part.img").string();
    ASSERT_GE(s.first_partition(part), 0);
    const std::string fsck2 = sh("fsck.fat -n " + part);
    EXPECT_TRUE(ok(fsck2)) << fsck2;
    const std::string dir2 = sh("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + part + " ::");
    EXPECT_NE(dir2.find("::/new.txt"), std::string::npos) << dir2;
    EXPECT_EQ(dir2.find("::/logs"), std::string::npos) << dir2;
    EXPECT_EQ(sh("MTOOLS_SKIP_CHECK=1 mtype -i " + part + " ::new.txt"), "fresh\n");
}

// A new run folder's first start formats the internal drives before it mounts the card; what is
// piped in meanwhile waits for the console, which opens once every drive is up. A drive that
// does not exist is an error, not an empty listing.
TEST(shell_card_scenario, a_first_start_takes_piped_commands_once_its_drives_are_up)
{
    scenario s;
    ASSERT_TRUE(ok(sh("mkfs.fat -C -F 32 " + s.img + " 131072")));
    const std::filesystem::path bin = s.dir / "in.bin";
    std::string bytes;
    for (uint32_t i = 0; i < 300000; ++i)
        bytes.push_back(char((i * 2654435761u) >> 24));
    FILE* f = std::fopen(bin.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ASSERT_TRUE(ok(s.mtools("mcopy", bin.string() + " ::in.bin")));
    const std::string sum = sh("md5sum " + bin.string()).substr(0, 32);

    const std::string out = s.camera("md5 d:\\in.bin\nls q:\n", 20, true);
    // The name as the card's directory holds it (mtools may keep it as a short name).
    EXPECT_NE(out.find("a:\\> md5 d:\\in.bin\r\n" + sum + "\td:\\"), std::string::npos) << sum << "\n" << out;
    EXPECT_NE(out.find("a:\\> ls q:\r\nls: 'q:' "), std::string::npos) << out;
}

// The card's write-protect tab, on from power-on (through the whole boot chain) or moved while the
// card is mounted: every change fails with the file API's error and the card stays as it was;
// each failing command prints its own error. With the tab off again the card takes changes, and
// the PC finds it clean, its FSInfo free-cluster count included.
TEST(shell_card_scenario, a_write_protected_card_is_left_as_it_was)
{
    scenario s;
    ASSERT_TRUE(ok(sh("mkfs.fat -C -F 32 " + s.img + " 131072")));
    s.write(s.dir / "keep.txt", "kept\n");
    ASSERT_TRUE(ok(s.mtools("mcopy", (s.dir / "keep.txt").string() + " ::keep.txt")));
    ASSERT_TRUE(ok(s.mtools("mmd", "::old")));
    const std::string md5 = sh("md5sum < " + s.img);
    const std::string changes = "echo hi > d:\\new.txt\n"
                                "rm d:\\keep.txt\n"
                                "mkdir d:\\newdir\n"
                                "rmdir d:\\old\n"
                                "format d\n";

    const std::string on = s.camera(changes + "cat d:\\keep.txt\ncat d:\\nope.txt\n", 30, true, "0 card protect on\n");
    EXPECT_EQ(sh("md5sum < " + s.img), md5) << on;
    EXPECT_NE(on.find("cannot open 'd:\\new.txt'!"), std::string::npos) << on;
    for (const char* refused : {"rm: 'd:\\keep.txt': ", "mkdir: 'd:\\newdir': cannot create directory!",
                                "rmdir: 'd:\\old' ", "format d\r\nformat: "})
        EXPECT_NE(on.find(refused), std::string::npos) << refused << "\n" << on;
    EXPECT_EQ(on.find("format successful!"), std::string::npos) << on;
    EXPECT_NE(on.find("kept\r\n"), std::string::npos) << on;
    EXPECT_NE(on.find("cat: d:\\nope.txt not found!"), std::string::npos) << on;
    // Not the start-up script search's miss on the ROM file system, left behind for the first
    // command that fails.
    EXPECT_EQ(on.find("romfs: no such file"), std::string::npos) << on;

    // The second start, with the tab moved on after the mount and off again later. The last
    // change ends with the FAT, whose FSInfo the card still gets before the run ends.
    const std::string moved = s.camera("sleep 20\n" + changes +
                                           "sleep 40\necho ok > d:\\ok.txt\nmkdir d:\\fresh\n"
                                           "echo gone > d:\\gone.txt\nrm d:\\gone.txt\n",
                                       90, true, "15 card protect on\n50 card protect off\n");
    EXPECT_EQ(moved.find("format successful!"), std::string::npos) << moved;
    const std::string dir = s.mtools("mdir", "-/ -b ::");
    for (const char* kept : {"::/keep.txt", "::/old/", "::/ok.txt", "::/fresh/"})
        EXPECT_NE(dir.find(kept), std::string::npos) << kept << "\n" << dir << moved;
    for (const char* refused : {"::/new.txt", "::/newdir/", "::/gone.txt"})
        EXPECT_EQ(dir.find(refused), std::string::npos) << refused << "\n" << dir;
    EXPECT_EQ(s.mtools("mtype", "::keep.txt"), "kept\n");
    EXPECT_EQ(s.mtools("mtype", "::ok.txt"), "ok\n");
    const std::string fsck = sh("fsck.fat -n " + s.img);
    EXPECT_TRUE(ok(fsck)) << fsck;
    EXPECT_EQ(fsck.find("Free cluster summary"), std::string::npos) << fsck;
}

// Where two card images differ: the byte offset of the first difference, or -1 when they hold
// the same bytes. Sparse cards of a gigabyte are compared by the extents that hold data in
// either (a hole reads as zeros), not byte by byte.
long long first_difference(const std::string& a, const std::string& b)
{
    const int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
    if (fa < 0 || fb < 0) {
        ADD_FAILURE() << "cannot open " << a << " or " << b;
        return 0;
    }
    const off_t size_a = ::lseek(fa, 0, SEEK_END), size_b = ::lseek(fb, 0, SEEK_END);
    long long at = size_a == size_b ? -1 : std::min(size_a, size_b);
    // The next offset from `from` that holds data in either file.
    auto next_data = [&](off_t from) {
        const off_t da = ::lseek(fa, from, SEEK_DATA), db = ::lseek(fb, from, SEEK_DATA);
        return da < 0 ? db : db < 0 ? da : std::min(da, db);
    };
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (off_t pos = next_data(0); at < 0 && pos >= 0 && pos < size_a;) {
        const ssize_t na = ::pread(fa, ba.data(), ba.size(), pos), nb = ::pread(fb, bb.data(), bb.size(), pos);
        if (na <= 0 || na != nb) {
            at = pos;
            break;
        }
        const auto m = std::mismatch(ba.begin(), ba.begin() + na, bb.begin());
        if (m.first != ba.begin() + na) {
            at = pos + (m.first - ba.begin());
            break;
        }
        const off_t end = pos + na;
        const off_t ha = ::lseek(fa, end, SEEK_HOLE), hb = ::lseek(fb, end, SEEK_HOLE);
        pos = ha == end && hb == end ? next_data(end) : end;
    }
    ::close(fa);
    ::close(fb);
    return at;
}

// The tab moved while the camera records and the card is mounted: from then on nothing reaches
// the card. Two runs from the same start (the same run folder, card and clock): one stopped just
// after the tab moved, the other going on while every writing command of the shell is refused,
// the recorder's clip ends in its error and it tries to record again, and the FSInfo sector the
// profile held (its cache switched on by the first command) is due for the flusher. Both leave
// the same card, byte for byte.
TEST(shell_card_scenario, nothing_reaches_the_card_after_its_tab_moved)
{
    scenario s;
    ASSERT_TRUE(ok(sh("mkfs.fat -C -F 32 " + s.img + " 1048576")));
    s.write(s.dir / "keep.txt", "kept\n");
    ASSERT_TRUE(ok(s.mtools("mcopy", (s.dir / "keep.txt").string() + " ::keep.txt")));
    ASSERT_TRUE(ok(s.mtools("mmd", "::old")));
    // The first start formats the internal drives; both runs start after it.
    const std::string warm = (s.dir / "warm").string();
    const camtest::camera_result first = camtest::camera_run_in(warm, {"--card", s.img, "--for", "12", "--scene", camtest::STILL_SCENE});
    ASSERT_EQ(first.status, 0) << first.stderr_text;

    constexpr double tab_moves = 14;
    const char* const refused[] = {
        "echo hi > d:\\new.txt",
        "echo more >> d:\\keep.txt",
        "touch d:\\keep.txt",
        "touch d:\\t.txt",
        "rm d:\\keep.txt",
        "mkdir d:\\newdir",
        "rmdir d:\\old",
        "deletedir d:\\old",
        "cp d:\\keep.txt d:\\copy.txt",
        "mv d:\\keep.txt d:\\moved.txt",
        "mv d:\\keep.txt d:\\old\\keep.txt",
        "chmod +R d:\\keep.txt",
        "chmod -d +R d:\\old *",
        "savebin d:\\mem.bin 0xc0000000 l 16",
        "vol d NEWLABEL",
        "cleandir d:\\old *.*",
        "cp a:\\a.txt d:\\a.txt",
        "mv a:\\a.txt d:\\b.txt",
        "cardmgr d fsi_flush",
        "cardmgr d fsi_sync",
        "format d",
    };
    auto escaped = [](std::string line) {
        std::string out;
        for (char c : line + "\n")
            out += c == '\\' ? std::string("\\\\") : c == '\n' ? std::string("\\n") : std::string(1, c);
        return out;
    };
    std::string script = "0 rtc set 2024-03-23T12:35:00\n"
                         "12 type \"cardmgr d fsi_cache_set 1\\n\"\n" +
                         std::to_string(tab_moves) + " card protect on\n" + std::to_string(tab_moves + 1) + " type \"" +
                         escaped("echo a > a:\\a.txt") + "\"\n";
    double at = tab_moves + 1.5;
    for (const char* line : refused) {
        script += std::to_string(at) + " type \"" + escaped(line) + "\"\n";
        at += 0.25;
    }
    s.write(s.dir / "moved.txt", script);

    struct Run {
        const char* name;
        double seconds;
        std::string card;
        camtest::camera_result r;
    };
    Run runs[] = {{"stopped", tab_moves + 0.1, {}, {}}, {"whole", at + 3, {}, {}}};
    for (Run& run : runs) {
        const std::filesystem::path dir = s.dir / run.name;
        std::filesystem::create_directories(dir);
        run.card = (dir / "card.img").string();
        ASSERT_TRUE(ok(sh("cp -a --sparse=always " + s.img + " " + warm + " " + dir.string() + "/"))) << run.name;
        run.r = camtest::camera_run_in((dir / "warm").string(),
                                       {"--card", run.card, "--script", (s.dir / "moved.txt").string(), "--for",
                                        std::to_string(run.seconds), "--scene", camtest::STILL_SCENE});
        ASSERT_EQ(run.r.status, 0) << run.name << "\n" << run.r.stderr_text;
    }
    const camtest::camera_result& whole = runs[1].r;
    // What happened after the tab moved: the clip being recorded ended in its error, the recorder
    // tried again on the protected card, and each command met its refusal.
    EXPECT_TRUE(camtest::in_order(whole.log, {"REC: STORAGE IO ERROR", "REC: recording starts again after an error stop (1 of 3)"}));
    EXPECT_NE(whole.console.find("FSI cache status set"), std::string::npos) << whole.console;
    for (const char* text : {"cannot open 'd:\\new.txt'!", "mkdir: 'd:\\newdir': cannot create directory!",
                             "set volume on d drive failed", "cp: 'd:\\a.txt' ", "format d\r\nformat: "})
        EXPECT_NE(whole.console.find(text), std::string::npos) << text << "\n" << whole.console;
    EXPECT_EQ(whole.console.find("format successful!"), std::string::npos) << whole.console;
    EXPECT_EQ(first_difference(runs[0].card, runs[1].card), -1) << whole.log;
    const std::string dir = sh("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + runs[1].card + " ::");
    EXPECT_NE(dir.find("::/keep.txt"), std::string::npos) << dir;
    EXPECT_NE(dir.find(".MP4"), std::string::npos) << dir;
}

// A format of a card the storage task has not brought up yet: a card it has not identified has no
// clock and would hear nothing, so the format waits for the card to be brought up and then runs.
// First a new run folder with a new card, the format typed while the first start formats the
// flash drives; then, on that folder, a card seated again twice within the insertion monitor's
// 1.5 s, the format typed while the monitor still holds the insertion back. Each time the camera
// powers off cleanly and the PC finds the card's new volume clean.
TEST(shell_card_scenario, a_format_runs_once_its_card_is_brought_up)
{
    scenario s;
    struct Case {
        const char* name;
        const char* script;
        const char* card_size;
    };
    const Case cases[] = {
        {"first_start", "8 type \"format d\\n\"\n14 power off\n", "1G"},
        {"card_seated_again", "4 card eject\n8 card insert\n8.3 card eject\n8.6 card insert\n"
                              "8.7 type \"format d\\n\"\n14 power off\n", nullptr},
    };
    const std::string run = (s.dir / "run").string();
    for (const Case& c : cases) {
        const std::filesystem::path script = s.dir / (std::string(c.name) + ".txt");
        FILE* f = std::fopen(script.c_str(), "wb");
        std::fputs(c.script, f);
        std::fclose(f);
        std::vector<std::string> args = {"--card", s.img, "--script", script.string(), "--scene", camtest::STILL_SCENE};
        if (c.card_size)
            args.insert(args.end(), {"--card-size", c.card_size});
        const camtest::camera_result r = camtest::camera_run_in(run, args);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.stderr_text << r.log;
        EXPECT_NE(r.console.find("format successful!\r\n"), std::string::npos) << c.name << "\n" << r.console;
        for (const char* refusal : {"rel_mpl() failed", "unlock failure", "lock failure"})
            EXPECT_EQ(r.log.find(refusal), std::string::npos) << c.name << ": " << refusal << "\n" << r.log;
        const std::string part = (s.dir / "part.img").string();
        ASSERT_GE(s.first_partition(part), 0) << c.name;
        const std::string fsck = sh("fsck.fat -n " + part);
        EXPECT_TRUE(ok(fsck)) << c.name << "\n" << fsck;
        std::filesystem::remove(part);
    }
}

// Scripts written on a PC: CR LF line ends and a last line without one, on the card. They run by
// name at the prompt in any case of the name, as the card's file system finds files; the start-up
// script may be written the same way.
TEST(shell_card_scenario, scripts_written_on_a_pc_run_by_name_in_any_case)
{
    scenario s;
    ASSERT_TRUE(ok(sh("mkfs.fat -C -F 32 " + s.img + " 131072")));
    struct script {
        const char* name;
        const char* text;
    };
    const script scripts[] = {
        {"autoexec.tsh", "echo crlf start-up > d:\\auto.txt\r\necho second line >> d:\\auto.txt\r\n"},
        {"c1.tsh", "echo hi\r\n"},
        {"c2.tsh", "echo one\r\necho two"},
        {"c3.tsh", "echo three\n"},
    };
    for (const script& c : scripts) {
        const std::filesystem::path file = s.dir / c.name;
        FILE* f = std::fopen(file.c_str(), "wb");
        std::fputs(c.text, f);
        std::fclose(f);
        ASSERT_TRUE(ok(s.mtools("mcopy", file.string() + " ::" + c.name)));
    }
    const std::string out = s.camera("cd d:\\\nc1.tsh\nC1.TSH\nc2.tsh\nC3.Tsh\ncat auto.txt\n", 20, true);
    EXPECT_EQ(out.find("command not found"), std::string::npos) << out;
    EXPECT_NE(out.find("d:\\> c1.tsh\r\nhi\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("d:\\> C1.TSH\r\nhi\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("d:\\> c2.tsh\r\none\r\ntwo\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("d:\\> C3.Tsh\r\nthree\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("d:\\> cat auto.txt\r\ncrlf start-up\r\nsecond line\r\n"), std::string::npos) << out;
}

} // namespace
