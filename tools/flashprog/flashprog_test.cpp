// flashprog as a user runs it: a file that holds no partition image is refused before any flash
// is opened, while a file with one is programmed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/fio/fwfmt/fw_build.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct flashprog_rig : ::testing::Test {
    const test_support::temp_dir dir{"flashprog_test"};
    fs::path file(const std::string& name, const fwfmt::bytes& content) const
    {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                 std::streamsize(content.size()));
        return p;
    }
    // Runs flashprog with args on dir/nand.img; its exit status, and what it printed in out.
    int run(const std::vector<std::string>& args, std::string& out) const
    {
        std::string cmd = std::string(FLASHPROG_EXE) + " --nand " + (dir / "nand.img").string();
        for (const std::string& a : args)
            cmd += " '" + a + "'";
        cmd += " 2>&1";
        out.clear();
        FILE* p = popen(cmd.c_str(), "r");
        if (!p)
            return -1;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        const int ws = pclose(p);
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
};

TEST_F(flashprog_rig, a_file_without_a_partition_image_is_refused_and_nothing_is_written)
{
    struct no_image_case {
        const char* what;
        std::vector<std::string> args;
        const char* named;
    };
    const fs::path header_only = file("empty.bin", fwfmt::firmware_file({}));
    const fs::path zeros = file("zeros.bin", fwfmt::bytes(4096, 0));
    const fs::path nothing = file("nothing.part", {});
    const no_image_case cases[] = {
        {"a firmware file with no image", {"--firmware", header_only.string()}, "empty.bin"},
        {"a file of zeros", {"--firmware", zeros.string()}, "zeros.bin"},
        {"an empty partition image", {"--pri", nothing.string()}, "the images given"},
    };
    for (const no_image_case& c : cases) {
        std::string out;
        EXPECT_EQ(run(c.args, out), 1) << c.what << "\n" << out;
        EXPECT_NE(out.find("flashprog: no partition image in "), std::string::npos) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.named), std::string::npos) << c.what << "\n" << out;
        EXPECT_NE(out.find(": nothing is written\n"), std::string::npos) << c.what << "\n" << out;
        EXPECT_EQ(out.find("Program Terminated"), std::string::npos) << c.what;
        EXPECT_FALSE(fs::exists(dir / "nand.img")) << c.what;
    }
}

TEST_F(flashprog_rig, a_file_with_an_image_is_programmed)
{
    fwfmt::bytes rom(10000);
    for (size_t i = 0; i < rom.size(); ++i)
        rom[i] = uint8_t(i * 7 + 1);
    std::vector<fwfmt::bytes> images(fwfmt::FW_IMG_COUNT);
    images[fwfmt::FW_IMG_ROM] = fwfmt::partition_image(rom, {});
    const fs::path fw = file("rom.bin", fwfmt::firmware_file(images));
    std::string out;
    EXPECT_EQ(run({"--firmware", fw.string()}, out), 0) << out;
    EXPECT_NE(out.find("ROM:\tsuccess\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  rom: " + std::to_string(images[fwfmt::FW_IMG_ROM].size()) + " bytes, result 0 (ok)"),
              std::string::npos)
        << out;
    EXPECT_TRUE(fs::exists(dir / "nand.img"));
}

} // namespace
