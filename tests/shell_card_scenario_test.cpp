// The whole camera with a card: a script of commands piped into its console, the start-up script
// found on the card, and the card checked afterwards with the PC tools.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

    std::string mtools(const std::string& tool, const std::string& args) const
    {
        return sh("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + img + " " + args);
    }

    // Runs the camera for `seconds` of its time with `input` on its console (from a file, or
    // through a pipe as `printf ... |` gives it); the console output.
    std::string camera(const std::string& input, int seconds, bool piped = false) const
    {
        const std::filesystem::path in = dir / "in.txt";
        FILE* f = std::fopen(in.c_str(), "wb");
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
        const std::string run = std::string("timeout 120 ") + DASHCAM_EXE + " --fast --for " +
                                std::to_string(seconds) + " --card " + img + " --run-dir " + (dir / "run").string();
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
    // The PC-made card is read and written cleanly; its FSInfo free-cluster hint is the file
    // system's to refresh, which it does not do before the run ends, so that one note is allowed.
    std::string fsck1 = sh("fsck.fat -n " + s.img);
    for (const char* note : {"Free cluster summary wrong", "  Auto-correcting.\n", "\nEXIT"}) {
        if (const size_t at = fsck1.find(note); at != std::string::npos)
            fsck1.erase(at, fsck1.find('\n', at + 1) - at);
    }
    EXPECT_EQ(fsck1.find("wrong"), std::string::npos) << fsck1;
    EXPECT_EQ(fsck1.find("rphan"), std::string::npos) << fsck1;
    EXPECT_EQ(fsck1.find("bad"), std::string::npos) << fsck1;

    // Formatting the card on the camera lays out a partition table and one FAT volume in it, which
    // the PC checks clean and reads.
    const std::string out2 = s.camera("sleep 3\nformat d\ncd d:\\\necho fresh > new.txt\nls\n", 60);
    EXPECT_NE(out2.find("format successful!\r\n"), std::string::npos) << out2;
    EXPECT_NE(out2.find(" new.txt\r\n"), std::string::npos) << out2;
    const std::string table = sh("sfdisk -d " + s.img);
    const size_t at = table.find("start=");
    ASSERT_NE(at, std::string::npos) << table;
    const long start = std::stol(table.substr(at + 6));
    const std::string part = (s.dir / "part.img").string();
    ASSERT_TRUE(ok(sh("dd if=" + s.img + " of=" + part + " bs=512 skip=" + std::to_string(start) + " status=none")));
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
