// Firmware update from a card file: packer-made files copied onto the card with mtools, the stores'
// objects saved and restored, the translation layer laid out from the header by the same rule the
// driver uses at start, and a power cut in every phase.
#include "src/fio/fw_update.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <map>

#include "sim/kernel/harness.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fw_part.h"
#include "src/fio/fw_prom_cfg.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/nftl_api.h"
#include "tests/support/core_log_lines.h"

using namespace fwfmt;

namespace fw_update_test {

// The device record the driver fills for the configured chip.
nand_dev_t configured_dev()
{
    nand_dev_t d{};
    nand_dev_fill(&d, &nand_configured_chip, 1);
    d.present = 1;
    return d;
}

uint32_t driver_start()
{
    const nand_dev_t d = configured_dev();
    return fw_nand_first_free_block(&d);
}

// A store whose objects live in host memory, standing in for the non-volatile store.
struct fake_stores {
    std::array<std::vector<bytes>, FLPROG_STORES> obj;
    std::array<std::map<int, bytes>, FLPROG_STORES> saved;
    bool fail_load = false;
    std::array<bool, FLPROG_STORES> down{}; // the store did not come up
};
fake_stores g_fake;
const flprog_store_ops_t fake_ops = {
    [](int s, flprog_store_info_t* i) {
        *i = {};
        i->count = uint32_t(g_fake.obj[s].size());
        for (size_t k = 0; k < g_fake.obj[s].size(); ++k) {
            i->size[k] = uint32_t(g_fake.obj[s][k].size());
            i->crc[k] = crc32(g_fake.obj[s][k]);
        }
        return g_fake.down[s] ? -29 : 0;
    },
    [](int s, int o, uint8_t* b, uint32_t n) {
        if (g_fake.fail_load || n != g_fake.obj[s][o].size())
            return -1;
        std::copy(g_fake.obj[s][o].begin(), g_fake.obj[s][o].end(), b);
        return 0;
    },
    [](int s, int o, const uint8_t* b, uint32_t n) {
        g_fake.saved[s][o] = bytes(b, b + n);
        return 0;
    },
    [](int s) { return g_fake.down[s] ? -29 : 0; },
    [](int) { return 0; },
};

bytes pri_payload(uint8_t seed)
{
    bytes pri(250000);
    for (size_t i = 0; i < pri.size(); ++i)
        pri[i] = uint8_t(i * 13 ^ i >> 9 ^ seed);
    return pri;
}

bytes fw_file(const bytes& pri, const std::function<void(fw_header_t&)>& edit = {})
{
    std::vector<bytes> imgs(FW_IMG_COUNT);
    imgs[FW_IMG_PRI] = partition_image(pri, {});
    bytes f = firmware_file(imgs);
    if (edit) {
        fw_header_t h = fw_header_t::from(f.data());
        edit(h);
        std::copy(h.raw, h.raw + fw_header_t::SIZE, f.begin());
    }
    return f;
}

std::string card_with(const std::vector<std::pair<std::string, bytes>>& files,
                      const std::string& opts = "-F 32", uint64_t sectors = 128 * 2048)
{
    const std::string card = fstest::make_fat_image("fwcard", opts, sectors);
    for (const auto& [name, data] : files) {
        const std::string host = fstest::image_path(name);
        std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        EXPECT_TRUE(fstest::ok(fstest::mtools("mcopy", card, host + " ::" + name)));
    }
    return card;
}

bool on_card(const std::string& path)
{
    ff_stat_t st{};
    return ff_fstat(path.c_str(), &st) == 0;
}

// Takes the translation layer down while its chip is still there.
void drop_nftl()
{
    for (int p = 0; p < NAND_NUM_PARTS; ++p)
        if (nftl_api_is_init(p))
            nftl_api_deinit(p);
}

void fresh_flash()
{
    nand_lock_init();
    fw_nand_layout() = {};
    fw_part_reset();
}

// The driver lays the translation layer out at start from the first block after the built-in
// firmware partitions; a header with the camera's own sizes asks for exactly that layout, so an
// update with it changes no partition.
TEST(fw_update, driver_and_update_lay_out_the_translation_layer_alike)
{
    sim::run_in_task([] {
        nand_dev_t d = configured_dev();
        const uint32_t F = fw_nand_first_free_block(&d);
        EXPECT_EQ(F, 181u); // bst 1, ptb 2, bld 2, pri 40, bak 40, rom 80, dsp 16 blocks of 128 KiB
        nand_layout_t boot{};
        ASSERT_EQ(nand_layout_default(&d, &boot, F), 0);
        nand_layout_apply(&d, &boot);
        fw_header_t h{};
        fw_header_set_defaults(h);
        nand_layout_t next{};
        ASSERT_EQ(flprog_nftl_layout(h, &d, F, &next), 0);
        uint8_t changed[NAND_NUM_PARTS];
        flprog_changed_flags(next, d.layout, changed);
        for (int p = 0; p < NAND_NUM_PARTS; ++p)
            EXPECT_EQ(changed[p], 0) << p;
        // The firmware partitions end where the translation layer begins.
        uint32_t start[PART_COUNT], count[PART_COUNT];
        layout_from_sizes(part_builtin_size.data(), 0x20000, start, count);
        EXPECT_EQ(start[PART_DSP] + count[PART_DSP], d.layout.e[NAND_PART_RAW].first);

        // A larger stg2 moves stg: both change, the stores and raw keep their place.
        h.set_nftl_size(3, 0x1400000);
        ASSERT_EQ(flprog_nftl_layout(h, &d, F, &next), 0);
        flprog_changed_flags(next, d.layout, changed);
        EXPECT_EQ((std::array<int, 5>{changed[0], changed[1], changed[2], changed[3], changed[4]}),
                  (std::array<int, 5>{0, 0, 0, 1, 1}));
    });
}

// Every size and parameter of a header's translation-layer fields is checked before use: a header
// that does not fit keeps the device's layout whole.
TEST(fw_update, translation_layer_fields_checked_before_use)
{
    struct Case { const char* name; std::function<void(fw_header_t&)> spoil; };
    const Case cases[] = {
        {"zero zone limit", [](fw_header_t& h) { h.set_nftl_param(FW_NFTL_STG, {0, 24, 24, 16}); }},
        {"pref beyond the chip", [](fw_header_t& h) { h.set_nftl_size(0, 0xffffffff); }},
        {"raw beyond the chip", [](fw_header_t& h) { h.set_nftl_size(2, 0xfff00000); }},
        {"stg2 into pref", [](fw_header_t& h) { h.set_nftl_size(3, 0x1f000000); }},
        {"huge spare", [](fw_header_t& h) { h.set_nftl_param(FW_NFTL_RAW, {1000, 24, 0xfffffff0, 0}); }},
    };
    sim::run_in_task([&] {
        nand_dev_t d = configured_dev();
        const uint32_t F = fw_nand_first_free_block(&d);
        nand_layout_t boot{};
        ASSERT_EQ(nand_layout_default(&d, &boot, F), 0);
        nand_layout_apply(&d, &boot);
        for (const Case& c : cases) {
            fw_header_t h{};
            fw_header_set_defaults(h);
            c.spoil(h);
            nand_layout_t next = d.layout;
            EXPECT_EQ(flprog_nftl_layout(h, &d, F, &next), -1) << c.name;
            EXPECT_EQ(std::memcmp(&next, &d.layout, sizeof next), 0) << c.name;
            EXPECT_EQ(core_log_tail(2)[0], "Wrong NAND partition configuration in firmfl") << c.name;
        }
    });
}

// The full update from the card: the stores' objects backed up next to the file and removed after
// a clean run; a corrupt or foreign file refused with the backups kept and the old firmware in
// place; a header that moves pref restores its objects.
TEST(fw_update, update_from_a_card_file)
{
    const bytes one = pri_payload(1), two = pri_payload(2);
    const bytes good = fw_file(two);
    bytes bad = good;
    bad[get32(good.data() + 8 * FW_IMG_PRI) + 300] ^= 1;
    bytes foreign = good;
    put32(foreign.data() + fw_header_t::MAGIC, 0x12345678);
    const bytes bigger_pref = fw_file(two, [](fw_header_t& h) { h.set_nftl_size(0, 0x200000); });
    const std::string card = card_with({{"one.bin", fw_file(one)}, {"good.bin", good}, {"bad.bin", bad},
                                        {"foreign.bin", foreign}, {"pref.bin", bigger_pref}});
    ASSERT_FALSE(card.empty());
    g_fake = {};
    g_fake.obj[0] = {bytes(100, 0x11), bytes(3000, 0x22)};
    g_fake.obj[1] = {bytes(40, 0x33)};
    sim::run_in_task([&] {
        fstest::insert(card);
        fstest::boot_storage();
        flprog_set_store_ops(&fake_ops);
        nand_ram_chip chip(driver_start());
        fresh_flash();
        ASSERT_EQ(firmfl_prog_only("d:\\one.bin", 0, nullptr, nullptr), 0);

        for (const char* refused : {"d:\\bad.bin", "d:\\foreign.bin"}) {
            EXPECT_LT(firmfl_prog(refused, 0, nullptr, nullptr), 0) << refused;
            EXPECT_EQ(core_log_tail(1)[0], std::string(refused) + ": firmware program failed");
            EXPECT_EQ(fwprog_bootable_main(), PART_PRI) << refused;
            EXPECT_TRUE(on_card("d:\\nvd_0.bin") && on_card("d:\\nvd_1.bin")) << refused;
        }
        ff_stat_t st{};
        ASSERT_EQ(ff_fstat("d:\\nvd_0.bin", &st), 0);
        EXPECT_EQ(st.size, 512u + 3100u);

        const nand_layout_t before = chip.dev().layout;
        EXPECT_EQ(firmfl_prog("d:\\good.bin", 0, nullptr, nullptr), 0);
        EXPECT_EQ(std::memcmp(&before, &chip.dev().layout, sizeof before), 0);
        EXPECT_TRUE(g_fake.saved[0].empty() && g_fake.saved[1].empty());
        EXPECT_FALSE(on_card("d:\\nvd_0.bin") || on_card("d:\\nvd_1.bin"));
        EXPECT_EQ(fwprog_bootable_main(), PART_PRI);

        EXPECT_EQ(firmfl_prog("d:\\pref.bin", 0, nullptr, nullptr), 0);
        EXPECT_NE(chip.dev().layout.e[NAND_PART_PRF].first, before.e[NAND_PART_PRF].first);
        EXPECT_EQ(g_fake.saved[0], (std::map<int, bytes>{{0, g_fake.obj[0][0]}, {1, g_fake.obj[0][1]}}));
        EXPECT_TRUE(g_fake.saved[1].empty());
        EXPECT_EQ(std::memcmp(&before.e[NAND_PART_CAL], &chip.dev().layout.e[NAND_PART_CAL], sizeof before.e[0]), 0);

        // A backup one byte too long is not restored.
        ASSERT_EQ(firmfl_prepro("d:\\good.bin"), 0);
        ff_file_t* f = ff_fopen("d:\\nvd_0.bin", "a");
        ASSERT_NE(f, nullptr);
        ff_fwrite("x", 1, 1, f);
        ff_fclose(f);
        EXPECT_EQ(firmfl_postpro("d:\\good.bin"), FLPROG_ERR_POST);
        EXPECT_EQ(core_log_tail(2)[0], "nvd-pref restore failed");
        EXPECT_TRUE(on_card("d:\\nvd_0.bin"));
        drop_nftl();
    });
    flprog_set_store_ops(nullptr);
}

// A card too full for the backups stops the update before anything is programmed.
TEST(fw_update, no_room_for_the_backups)
{
    const std::string card = card_with({{"good.bin", fw_file(pri_payload(2))}}, "-F 16", 32768);
    g_fake = {};
    g_fake.obj[0] = {bytes(16u << 20, 1)}; // more than the card holds
    sim::run_in_task([&] {
        fstest::insert(card);
        fstest::boot_storage();
        flprog_set_store_ops(&fake_ops);
        nand_ram_chip chip(driver_start());
        fresh_flash();
        const uint64_t before = chip.page_programs + chip.erases;
        EXPECT_EQ(firmfl_prog("d:\\good.bin", 0, nullptr, nullptr), FLPROG_ERR_PRE);
        EXPECT_EQ(core_log_tail(3)[0], "not enough space in d to backup pref and calib data");
        EXPECT_EQ(chip.page_programs + chip.erases, before);
    });
    flprog_set_store_ops(nullptr);
}

// The power goes at the n-th program or erase of a full update that also moves drives A and G:
// after power comes back the camera has a main firmware that passes its header checks.
TEST(fw_update, power_cut_in_every_phase_leaves_a_firmware)
{
    const bytes one = pri_payload(1);
    const bytes moved = fw_file(pri_payload(2), [](fw_header_t& h) { h.set_nftl_size(3, 0x1400000); });
    const std::string card = card_with({{"one.bin", fw_file(one)}, {"moved.bin", moved}});
    g_fake = {};
    g_fake.obj[0] = {bytes(100, 0x11)};
    sim::run_in_task([&] {
        fstest::insert(card);
        fstest::boot_storage();
        flprog_set_store_ops(&fake_ops);
        bool reached_end = false;
        int cuts = 0;
        for (uint64_t cut = 1; !reached_end && cut < 20000; cut = cut < 200 ? cut + 23 : cut * 3 / 2) {
            nand_ram_chip chip(driver_start());
            fresh_flash();
            ASSERT_EQ(firmfl_prog_only("d:\\one.bin", 0, nullptr, nullptr), 0);
            chip.arm_cut(cut, uint32_t(cut));
            firmfl_prog("d:\\moved.bin", 0, nullptr, nullptr);
            if (!chip.dead()) {
                reached_end = true;
                EXPECT_EQ(fwprog_bootable_main(), PART_PRI);
                drop_nftl();
                break;
            }
            ++cuts;
            chip.power_on();
            fresh_flash();
            EXPECT_GE(fwprog_bootable_main(), 0) << "cut at " << cut;
            drop_nftl();
        }
        EXPECT_TRUE(reached_end);
        EXPECT_GT(cuts, 8);
    });
    flprog_set_store_ops(nullptr);
}

// Each backup carries its objects' CRCs: an object damaged on the card is found before anything
// is written back, and the store keeps what it has.
TEST(fw_update, damaged_backup_is_not_restored)
{
    const std::string card = card_with({{"good.bin", fw_file(pri_payload(2))}});
    g_fake = {};
    g_fake.obj[0] = {bytes(100, 0x11), bytes(3000, 0x22)};
    sim::run_in_task([&] {
        fstest::insert(card);
        fstest::boot_storage();
        flprog_set_store_ops(&fake_ops);
        nand_ram_chip chip(driver_start());
        fresh_flash();
        ASSERT_EQ(firmfl_prepro("d:\\good.bin"), 0);
        // The head of the file holds the CRCs the store gave.
        ff_file_t* f = ff_fopen("d:\\nvd_0.bin", "r");
        ASSERT_NE(f, nullptr);
        uint8_t head[512];
        ASSERT_EQ(ff_fread(head, 1, sizeof head, f), 512);
        ff_fclose(f);
        EXPECT_EQ(get32(head + 184), 0x4344564eu);
        EXPECT_EQ(get32(head + 188), crc32(g_fake.obj[0][0]));
        EXPECT_EQ(get32(head + 192), crc32(g_fake.obj[0][1]));

        // One byte of the second object changed on the card: nothing is restored, not even the
        // first object.
        f = ff_fopen("d:\\nvd_0.bin", "r+");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ff_fseek(f, 512 + 100 + 7, 0), 0);
        ASSERT_EQ(ff_fwrite("x", 1, 1, f), 1);
        ff_fclose(f);
        flprog_ctx_t ctx{};
        EXPECT_EQ(firmfl_postpro("d:\\good.bin"), 0); // the layout did not change: nothing to restore
        uint8_t raw[FLPROG_CTX_SIZE];
        f = ff_fopen("d:\\nvd_0.bin", "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ff_fread(raw, 1, sizeof raw, f), int(sizeof raw));
        ff_fclose(f);
        flprog_ctx_unpack_head(raw, &ctx);
        flprog_store_unpack(raw + 40, &ctx.store[0]);
        EXPECT_EQ(flprog_restore_store(0, &ctx), FLPROG_ERR_POST);
        EXPECT_EQ(core_log_tail(1)[0], "d:\\nvd_0.bin: object 1 crc error!");
        EXPECT_TRUE(g_fake.saved[0].empty());
        drop_nftl();
    });
    flprog_set_store_ops(nullptr);
}

// A store that did not come up is skipped, with a line in the log; the update goes on.
TEST(fw_update, store_that_is_down_is_skipped)
{
    const bytes moved_pref = fw_file(pri_payload(3), [](fw_header_t& h) { h.set_nftl_size(0, 0x200000); });
    const std::string card = card_with({{"pref.bin", moved_pref}});
    g_fake = {};
    g_fake.obj[0] = {bytes(64, 0x5a)};
    g_fake.obj[1] = {bytes(40, 0x33)};
    g_fake.down[1] = true;
    sim::run_in_task([&] {
        fstest::insert(card);
        fstest::boot_storage();
        flprog_set_store_ops(&fake_ops);
        nand_ram_chip chip(driver_start());
        fresh_flash();
        EXPECT_EQ(firmfl_prog("d:\\pref.bin", 0, nullptr, nullptr), 0);
        bool skipped = false;
        for (const std::string& l : core_log_tail(200))
            skipped |= l == "nvd-calib not available, skipped";
        EXPECT_TRUE(skipped);
        EXPECT_EQ(g_fake.saved[0], (std::map<int, bytes>{{0, g_fake.obj[0][0]}}));
        EXPECT_TRUE(g_fake.saved[1].empty());
        EXPECT_EQ(fwprog_bootable_main(), PART_PRI);
        drop_nftl();
    });
    flprog_set_store_ops(nullptr);
}

TEST(fw_update, prom_configuration_file)
{
    struct Case { const char* text; size_t field; uint32_t value; };
    const Case cases[] = {
        {"SDBOOT_BLOCKS 20", sm_boot_param_t::BLOCKS, 0x20},
        {"# SDBOOT_BLOCKS 0x7 comment\n", sm_boot_param_t::BLOCKS, 7},
        {"x SDBOOT_BLOCKS", sm_boot_param_t::BLOCKS, 0},
        {"SDBOOT_MEM_TARGET,0xc0200000zz", sm_boot_param_t::MEM_TARGET, 0xc0200000},
    };
    sim::run_in_task([&] {
        for (const Case& c : cases) {
            sm_boot_param_t r{};
            EXPECT_EQ(prom_cfg_parse(c.text, &r), 0);
            EXPECT_EQ(r.get(c.field), c.value) << c.text;
            EXPECT_EQ(r.get(sm_boot_param_t::MAGIC), SM_BOOT_MAGIC);
        }
    });
    const std::string card = card_with({});
    sim::run_in_task([&] {
        fstest::insert(card);
        fstest::boot_storage();
        ASSERT_EQ(ff_chdir("d:\\"), 0);
        ASSERT_EQ(mkboot(), 0);
        ff_stat_t st{};
        ASSERT_EQ(ff_fstat("d:\\tavprom.cfg", &st), 0);
        std::string text(size_t(st.size), '\0');
        ff_file_t* f = ff_fopen("d:\\tavprom.cfg", "r");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ff_fread(text.data(), 1, uint32_t(text.size()), f), int(text.size()));
        ff_fclose(f);
        EXPECT_EQ(text.substr(0, 60), "# TAVROLINX TAVPROM CONFIGURATION FILE\n# SECTOR MEDIA BOOT\n\n");
        sm_boot_param_t r{};
        ASSERT_EQ(prom_cfg_parse(text.c_str(), &r), 0);
        EXPECT_EQ(r.get(sm_boot_param_t::START_BLOCK), 2u);
        EXPECT_EQ(r.get(sm_boot_param_t::MEM_TARGET), 0xc0100000u);
        EXPECT_EQ(r.get(sm_boot_param_t::DRAM_TIMING1), 0x365b663au);
        EXPECT_EQ(r.get(sm_boot_param_t::DLL1), 0x00100620u);
        EXPECT_EQ(r.get(sm_boot_param_t::MAGIC), SM_BOOT_MAGIC);
    });
}

} // namespace fw_update_test
