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

// Runs the flashprog executable through a shell on a nand.img in the rig's own temporary
// directory, and judges it by its exit status, its printed text and whether nand.img exists
// afterwards. The inputs are built in process with the fwfmt builders and written out by file(),
// whose path then goes to run(). No flash image exists when a test begins, so after a refusal the
// file must still be absent. The cases of one test share the directory, and a flash left behind by
// one would fail the later ones too.
struct flashprog_rig : ::testing::Test {
    const test_support::temp_dir dir{"flashprog_test"};
    fs::path file(const std::string& name, const fwfmt::bytes& content) const
    {
        const fs::path p = dir / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before flashprog is given the path. Empty content still creates a file, of zero bytes.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                 std::streamsize(content.size()));
        return p;
    }
    // Runs flashprog with args on dir/nand.img; its exit status, and what it printed in out.
    int run(const std::vector<std::string>& args, std::string& out) const
    {
        std::string cmd = std::string(FLASHPROG_EXE) + " --nand " + (dir / "nand.img").string();
        // Single quotes keep each argument one word for the shell, so an argument must not hold a
        // single quote itself. The program and nand.img paths go in bare and must not hold spaces.
        for (const std::string& a : args)
            cmd += " '" + a + "'";
        // popen hands back standard output only, and the refusals have to be found wherever they
        // are printed.
        cmd += " 2>&1";
        out.clear();
        FILE* p = popen(cmd.c_str(), "r");
        if (!p)
            return -1;
        char buf[4096];
        // Reads to the end of the pipe before pclose, so the child is not stuck on a full pipe.
        // The buffer has no terminator, hence the append by count.
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        const int ws = pclose(p);
        // pclose gives a wait status, not an exit code. A run killed by a signal becomes -1, which
        // matches none of the statuses expected here.
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
};

TEST_F(flashprog_rig, a_file_without_a_partition_image_is_refused_and_nothing_is_written)
{
    struct no_image_case {
        const char* what;
        std::vector<std::string> args;
        // Text the message must also hold: the file's name, or the general wording expected when
        // --pri was given.
        const char* named;
    };
    const fs::path header_only = file("empty.bin", fwfmt::firmware_file({}));
    // Zeros are expected to count as a file with no image, while the noise in the next test is
    // reported as a wrong magic.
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

// Every other refusal: its reason, its status, and no flash image left where there was none (the
// programmer opens a blank 528 MiB array before it knows whether anything will be written).
TEST_F(flashprog_rig, refusals_leave_no_flash_behind)
{
    fwfmt::bytes payload(6000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 13 + 5);
    const fwfmt::bytes part = fwfmt::partition_image(payload, {});
    const fs::path part_file = file("rom.part", part);
    // One slot for each image a firmware file can hold; the slots left empty stand for images that
    // are not there.
    std::vector<fwfmt::bytes> images(fwfmt::FW_IMG_COUNT);
    images[fwfmt::FW_IMG_ROM] = part;
    fwfmt::bytes damaged = fwfmt::firmware_file(images);
    // The image starts with a 256-byte header, so offset 300 is payload byte 44. Flipping one bit
    // there is sure to change the byte and leaves both headers as they were, so only the image's
    // check can fail.
    damaged[fwfmt::fw_header_t::from(damaged.data()).begin(fwfmt::FW_IMG_ROM) + 300] ^= 0x40; // its payload
    const fs::path damaged_file = file("damaged.bin", damaged);
    fwfmt::bytes noise(100000);
    // The magic is the word at 0x38, and this pattern puts 89 90 97 9e (hex) there, which is not
    // the firmware magic.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 7 + 1);
    const fs::path noise_file = file("noise.bin", noise);
    struct refusal {
        const char* what;
        std::vector<std::string> args;
        // 1 for a file that is refused, 2 for a word of the command line.
        int status;
        std::string says;
    };
    const refusal cases[] = {
        {"bytes that are no firmware file", {"--firmware", noise_file.string()}, 1,
         "flashprog: " + noise_file.string() + " is not a firmware file (wrong magic): nothing is written\n"},
        {"a partition image for a firmware file", {"--firmware", part_file.string()}, 1,
         "flashprog: no partition image in " + part_file.string() + ": nothing is written\n"},
        {"an image that fails its check", {"--firmware", damaged_file.string()}, 1,
         "flashprog: no partition was programmed: " + (dir / "nand.img").string() + " is not left behind\n"},
        {"a missing file", {"--firmware", (dir / "none.bin").string()}, 1, "cannot read the firmware file"},
        {"an option it does not know", {"--rmd", part_file.string()}, 2, "usage: flashprog"},
        {"a card size that is none", {"--card-size", "big"}, 2, "flashprog: big is not a card size"},
    };
    for (const refusal& c : cases) {
        std::string out;
        EXPECT_EQ(run(c.args, out), c.status) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.what << "\n" << out;
        EXPECT_FALSE(fs::exists(dir / "nand.img")) << c.what;
    }
    // A flash that was there stays, whatever the programmer made of the file.
    std::ofstream(dir / "nand.img") << "kept";
    std::string out;
    // The same file as in the table above, where nand.img had to be gone afterwards; here it
    // existed before the run. Only its presence is checked, not its content.
    EXPECT_EQ(run({"--firmware", damaged_file.string()}, out), 1) << out;
    EXPECT_TRUE(fs::exists(dir / "nand.img"));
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
    // The size counts the image with its header: 256 + 10000 gives 10256 bytes.
    EXPECT_NE(out.find("  rom: " + std::to_string(images[fwfmt::FW_IMG_ROM].size()) + " bytes, result 0 (ok)"),
              std::string::npos)
        << out;
    EXPECT_TRUE(fs::exists(dir / "nand.img"));
}

} // namespace
