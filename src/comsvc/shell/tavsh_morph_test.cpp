// morph on a card made with the PC tools: every refusal leaves the system running with its pool
// intact and says why in the core log; a good image lands whole at its address and the processor
// stops at the branch into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/shell/tavsh_morph.h"
#include "src/fio/fs_test_util.h"
#include "tests/support/core_log_lines.h"

namespace tavsh_morph_test {

using fstest::mtools;
using fstest::ok;

constexpr uint32_t IMAGE_SIZE = 1000; // not a whole number of the copy's 32-byte chunks

std::string host_file(const std::string& name, const std::string& data)
{
    const std::string path = testing::TempDir() + name + "_" + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return path;
}

// A card holding image.bin (the pattern), empty.bin and nothing else.
std::string morph_card(const std::string& name)
{
    const std::string img = fstest::make_fat_image(name, "-F 32 -n CAMCARD", 2 * 65536);
    const std::string image = host_file("image.bin", fstest::pattern(IMAGE_SIZE, 7));
    const std::string empty = host_file("empty.bin", "");
    EXPECT_TRUE(ok(mtools("mcopy", img, image + " ::image.bin")));
    EXPECT_TRUE(ok(mtools("mcopy", img, empty + " ::empty.bin")));
    std::remove(image.c_str());
    std::remove(empty.c_str());
    return img;
}

int morph_cmd(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    return tavsh_cmd_morph(nullptr, int(argv.size()), argv.data());
}

bool log_has(const std::string& line)
{
    const std::vector<std::string> tail = core_log_tail(20);
    return std::find(tail.begin(), tail.end(), line) != tail.end();
}

SIZE pool_free()
{
    T_RMPL r{};
    return ref_mpl(MPL_CACHED, &r) == E_OK ? r.fmplsz : 0;
}

TEST(tavsh_morph, refusals_say_why_release_the_block_and_leave_the_system_running)
{
    const std::string img = morph_card("morph_refusals");
    fstest::insert(img);
    sim::run_in_task([] {
        fstest::boot_storage();
        // Where the pool hands out a block of the image's size: the block morph will read into.
        VP probe = nullptr;
        ASSERT_EQ(get_mpl(MPL_CACHED, IMAGE_SIZE + MORPH_BLOCK_SLACK, &probe), E_OK);
        const uint32_t own_block = dram_phys(probe);
        rel_mpl(MPL_CACHED, probe);
        char own[16], own_text[16];
        std::snprintf(own, sizeof own, "0x%x", own_block + 64);
        std::snprintf(own_text, sizeof own_text, "0x%08x!", own_block + 64);

        struct refusal {
            std::vector<std::string> words;
            int status;
            std::string log; // empty: the usage, which goes to the console only
        };
        const refusal cases[] = {
            {{"morph", "d:\\image.bin"}, -1, ""},
            {{"morph", "d:\\image.bin", "0xc0000000", "x"}, -1, ""},
            {{"morph", "d:\\image.bin", "0xC0000000"}, -1, ""},
            {{"morph", "d:\\image.bin", "0x"}, -1, ""},
            {{"morph", "d:\\image.bin", "12ab"}, -1, ""},
            {{"morph", "d:\\nosuch.bin", "0xc0000000"}, -2, "morph failed: unable to fstat 'd:\\nosuch.bin'!"},
            {{"morph", "d:\\empty.bin", "0xc0000000"}, -2, "morph failed: 'd:\\empty.bin' is not a valid image!"},
            // Outside DRAM, running off its end, a value past 32 bits, over its own block.
            {{"morph", "d:\\image.bin", "0x10000000"}, -2,
             "morph failed: 'd:\\image.bin' (1000 bytes) cannot be placed at 0x10000000!"},
            {{"morph", "d:\\image.bin", "0xc7fffc20"}, -2,
             "morph failed: 'd:\\image.bin' (1000 bytes) cannot be placed at 0xc7fffc20!"},
            {{"morph", "d:\\image.bin", "0x1c0000000"}, -2,
             "morph failed: 'd:\\image.bin' (1000 bytes) cannot be placed at 0xffffffff!"},
            {{"morph", "d:\\image.bin", own}, -2, "morph failed: 'd:\\image.bin' (1000 bytes) cannot be placed at " + std::string(own_text)},
        };
        const SIZE free_before = pool_free();
        for (const refusal& c : cases) {
            SCOPED_TRACE(c.words.size() > 2 ? c.words[1] + " " + c.words[2] : "two words");
            EXPECT_EQ(morph_cmd(c.words), c.status);
            if (!c.log.empty()) {
                EXPECT_TRUE(log_has(c.log)) << c.log;
            }
            EXPECT_EQ(pool_free(), free_before);
        }
        EXPECT_FALSE(log_has("Morphing..."));
        EXPECT_FALSE(cpu_jump_take().taken);
    });
}

TEST(tavsh_morph, an_image_lands_at_its_address_and_the_processor_branches_there)
{
    constexpr uint32_t TARGET = 0xc6000000u;
    const std::string img = morph_card("morph_good");
    fstest::insert(img);
    // Beyond the copy's last chunk nothing is touched.
    const int status = sim::run_in_task([] {
        fstest::boot_storage();
        std::memset(dram_virt(TARGET), 0xee, 2048);
        morph_cmd({"morph", "d:\\image.bin", "0xc6000000"});
        ADD_FAILURE() << "morph returned";
    });
    EXPECT_EQ(status, 0);
    const cpu_jump_record jump = cpu_jump_take();
    ASSERT_TRUE(jump.taken);
    EXPECT_EQ(jump.entry, TARGET);
    // The copy routine's registers as it leaves them: source and destination past the last chunk,
    // the image end.
    EXPECT_EQ(jump.r1, TARGET + 1024);
    EXPECT_EQ(jump.r0 - jump.r2, 1024u - IMAGE_SIZE);
    EXPECT_FALSE(cpu_jump_take().taken) << "the record is handed over once";

    const std::string want = fstest::pattern(IMAGE_SIZE, 7);
    const auto* at = static_cast<const uint8_t*>(dram_virt(TARGET));
    EXPECT_EQ(std::memcmp(at, want.data(), want.size()), 0);
    EXPECT_TRUE(std::all_of(at + 1024, at + 2048, [](uint8_t b) { return b == 0xee; }));
    EXPECT_TRUE(log_has("Morphing...")) << "logged before the system ends";
}

} // namespace tavsh_morph_test
