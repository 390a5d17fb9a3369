// The sensor's defects and the DSP's bad-pixel correction on a raw capture: planted hot and dead
// sites show in the mosaic as stuck samples; a map of them handed over with "bad pixel correct
// setup" (built as the image pipeline builds it, sent by the DSP interface) corrects each one
// from its same-colour neighbours and flags it with bit 15, leaving every other sample alone;
// strength 0 turns the correction off again, and a map the window does not fit is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "sim/dsp/dsp_bad_pixels.h"
#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/iav/dsp_pipe_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/image/img_bpc.h"
#include "src/mw/image/img_bpc_maps.h"
#include "src/mw/image/img_state.h"
#include "src/fio/le_bytes.h"
#include "tests/support/core_log_lines.h"

namespace dsp_bad_pixels_test {

using sim::DSP_BPC_CORRECTED;
using sim::SENSOR_DEAD;
using sim::SENSOR_HOT;
using sim::sensor_defect;
using sim::sensor_defects_plant;

constexpr uint16_t W = 320, H = 240;
constexpr uint32_t DEFECTS = 60, SEED = 69;

// One raw capture's mosaic, read from where the DSP tells it lies.
std::vector<uint16_t> raw_capture()
{
    const int obj = iav_fixture::jpeg_object(4u << 20, 90);
    std::vector<uint16_t> mosaic;
    if (iav_fixture::raw_still_capture(obj, W, H, 1) != 0)
        return mosaic;
    uint32_t raw = 0;
    for (int ms = 0; ms < 500 && (raw == 0 || raw == 0xdeadbeefu); ++ms) {
        dly_tsk(1);
        raw = iav_get_raw_pic_addr();
    }
    const auto* m = static_cast<const uint8_t*>(dram_virt(raw));
    if (m && dram_contains(raw, size_t(W) * H * 2)) {
        mosaic.resize(size_t(W) * H);
        for (size_t i = 0; i < mosaic.size(); ++i)
            mosaic[i] = uint16_t(m[2 * i] | m[2 * i + 1] << 8);
    }
    dly_tsk(300);
    iavobj_delete(obj);
    dly_tsk(100);
    return mosaic;
}

TEST(dsp_bad_pixels, planted_defects_are_corrected_where_the_map_marks_them)
{
    const std::vector<sensor_defect> planted = sensor_defects_plant(DEFECTS, SEED, W, H);
    ASSERT_EQ(planted.size(), DEFECTS);
    std::set<std::pair<uint32_t, uint32_t>> sites;
    for (const sensor_defect& d : planted)
        sites.insert({d.x, d.y});
    ASSERT_EQ(sites.size(), DEFECTS) << "distinct sites";
    EXPECT_EQ(std::count_if(planted.begin(), planted.end(), [](const sensor_defect& d) { return d.hot; }), DEFECTS / 2)
        << "half of them hot, half dead";

    iav_fixture::run_booted([&] {
        sim::harness_dsp().set_sensor_defects(DEFECTS, SEED);
        const std::vector<uint16_t> stuck = raw_capture();
        ASSERT_EQ(stuck.size(), size_t(W) * H);
        for (const sensor_defect& d : planted)
            EXPECT_EQ(stuck[size_t(d.y) * W + d.x], d.hot ? SENSOR_HOT : SENSOR_DEAD) << d.x << "," << d.y;
        EXPECT_EQ(*std::max_element(stuck.begin(), stuck.end()), SENSOR_HOT) << "12 bits, the chart's whites clipped";

        // The map in DRAM, as the pipeline keeps it: one bit a pixel, rows padded to 32 bytes.
        const uint32_t pitch = img_bpc_pitch(W);
        void* raw_block = nullptr;
        void* p = nullptr;
        // Twice the map: the second half stays empty, for the refused set-up below.
        ASSERT_EQ(get_align_buf(&p, &raw_block, 2 * pitch * H, 32, 1), 0);
        auto* map = static_cast<uint8_t*>(p);
        std::fill(map, map + 2 * pitch * H, 0);
        for (const sensor_defect& d : planted)
            map[size_t(d.y) * pitch + d.x / 8] |= uint8_t(1u << (d.x & 7));
        const img_bpc_window_t window{dram_phys(map), pitch, W, H};

        struct Case {
            const char* name;
            uint8_t strength;
            bool corrects;
        } cases[] = {{"strength 3 corrects", 3, true}, {"strength 0 turns it off", 0, false}, {"strength 1", 1, true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            dsp_bad_pixel_t rec{};
            ASSERT_TRUE(img_bpc_setup_record(window, c.strength, 0, &rec));
            ASSERT_EQ(dsp_cmd_bad_pixel_correct_setup(&rec), 0);
            dly_tsk(100);
            const std::vector<uint16_t> got = raw_capture();
            ASSERT_EQ(got.size(), size_t(W) * H);
            unsigned flagged_elsewhere = 0;
            for (uint32_t y = 0; y < H; ++y)
                for (uint32_t x = 0; x < W; ++x) {
                    const uint16_t v = got[size_t(y) * W + x];
                    if (!sites.count({x, y})) {
                        flagged_elsewhere += (v & DSP_BPC_CORRECTED) != 0;
                        continue;
                    }
                    if (!c.corrects) {
                        EXPECT_EQ(v, stuck[size_t(y) * W + x]) << x << "," << y;
                        continue;
                    }
                    ASSERT_TRUE(v & DSP_BPC_CORRECTED) << x << "," << y;
                    // Between its same-colour neighbours' extremes: no longer stuck.
                    uint16_t lo = 0xfff, hi = 0;
                    for (const auto& [dx, dy] : {std::pair{-2, 0}, {2, 0}, {0, -2}, {0, 2}}) {
                        const int nx = int(x) + dx, ny = int(y) + dy;
                        if (nx < 0 || ny < 0 || nx >= W || ny >= H || sites.count({uint32_t(nx), uint32_t(ny)}))
                            continue;
                        const uint16_t n = got[size_t(ny) * W + size_t(nx)] & 0x0fff;
                        lo = std::min(lo, n), hi = std::max(hi, n);
                    }
                    EXPECT_GE(v & 0x0fff, lo) << x << "," << y;
                    EXPECT_LE(v & 0x0fff, hi) << x << "," << y;
                }
            EXPECT_EQ(flagged_elsewhere, 0u) << "only marked pixels are touched";
        }
        EXPECT_FALSE(img_bpc_setup_record(window, BPC_STRENGTH_MAX + 1, 0, nullptr)) << "strength 6 sets nothing up";

        // A window taller than its map (an empty one): refused, the correction in force stays.
        dsp_bad_pixel_t too_tall{};
        ASSERT_TRUE(img_bpc_setup_record({window.map + pitch * H, pitch, W, H}, 2, 0, &too_tall));
        too_tall.window_height = H + 8;
        ASSERT_EQ(dsp_cmd_bad_pixel_correct_setup(&too_tall), 0);
        dly_tsk(100);
        const std::vector<uint16_t> after = raw_capture();
        ASSERT_EQ(after.size(), size_t(W) * H);
        const sensor_defect& d = planted.front();
        EXPECT_TRUE(after[size_t(d.y) * W + d.x] & DSP_BPC_CORRECTED) << "strength 1's map still corrects";

        sim::harness_dsp().set_sensor_defects(0, 0);
        ASSERT_TRUE(img_bpc_setup_record(window, 0, 0, &too_tall));
        dsp_cmd_bad_pixel_correct_setup(&too_tall);
        dly_tsk(100);
        rel_align_buf(raw_block, 1);
    });
}

// A dark grey card filling the picture under full daylight: every site of a colour sees the
// same, well below full scale.
class flat_field final : public sim::scene {
public:
    void render(sim::sim_time, int w, int h, std::span<uint8_t> rgb) override
    {
        std::fill(rgb.begin(), rgb.begin() + long(w) * h * 3, uint8_t(60));
    }
    void render_rows(sim::sim_time, int w, int, int y0, int y1, std::span<uint8_t> rgb) override
    {
        std::fill(rgb.begin() + long(y0) * w * 3, rgb.begin() + long(y1) * w * 3, uint8_t(60));
    }
    sim::scene_light light(sim::sim_time) const override { return {}; }
    bool still() const override { return true; }
};

// The pipeline's detection on the DSP's raw capture of a flat field finds the planted sites in
// each mode (hot ones above the block's mean, dead ones below, or both), marks nothing else, and
// its map handed to the DSP corrects every one of them.
TEST(dsp_bad_pixels, detection_finds_the_planted_defects_and_its_map_corrects_them)
{
    constexpr uint32_t MANY = 400;
    const std::vector<sensor_defect> planted = sensor_defects_plant(MANY, SEED, W, H);
    iav_fixture::run_booted([&] {
        sim::harness_dsp().set_scene(std::make_unique<flat_field>());
        sim::harness_dsp().set_sensor_defects(MANY, SEED);
        dly_tsk(100);
        const std::vector<uint16_t> raw = raw_capture();
        ASSERT_EQ(raw.size(), size_t(W) * H);
        const uint32_t pitch = img_bpc_pitch(W);
        void* raw_block = nullptr;
        void* p = nullptr;
        ASSERT_EQ(get_align_buf(&p, &raw_block, pitch * H, 32, 1), 0);
        auto* map = static_cast<uint8_t*>(p);
        const auto marked = [&](uint32_t x, uint32_t y) { return (map[size_t(y) * pitch + x / 8] >> (x & 7)) & 1; };
        struct Case {
            const char* name;
            uint8_t mode;
            bool hot, dead;
        } cases[] = {{"hot ones", 0, true, false}, {"dead ones", 1, false, true}, {"both", 2, true, true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::fill(map, map + pitch * H, 0);
            bpc_detect_cfg_t cfg{};
            cfg.captures = 1, cfg.mode = c.mode, cfg.upper = 300, cfg.lower = 300, cfg.block_w = 64, cfg.block_h = 64;
            const int total = img_bad_pixel_detect_core(raw.data(), W, H, W, cfg, map, pitch);
            uint32_t wanted = 0, found = 0;
            for (const sensor_defect& d : planted)
                if (d.hot ? c.hot : c.dead) {
                    ++wanted;
                    found += marked(d.x, d.y);
                }
            EXPECT_GE(found * 100, wanted * 99) << found << " of " << wanted;
            EXPECT_LE(uint32_t(total) - found, W * H / 1000) << "false marks";
        }
        // The map of both kinds corrects them all back to the field's level.
        const img_bpc_window_t window{dram_phys(map), pitch, W, H};
        dsp_bad_pixel_t rec{};
        ASSERT_TRUE(img_bpc_setup_record(window, 3, 0, &rec));
        ASSERT_EQ(dsp_cmd_bad_pixel_correct_setup(&rec), 0);
        dly_tsk(100);
        const std::vector<uint16_t> got = raw_capture();
        ASSERT_EQ(got.size(), size_t(W) * H);
        for (const sensor_defect& d : planted) {
            const size_t at = size_t(d.y) * W + d.x;
            ASSERT_TRUE(got[at] & DSP_BPC_CORRECTED) << d.x << "," << d.y;
            // The same colour two sites away, unless that one is a defect too.
            const size_t ref = d.x >= 2 ? at - 2 : at + 2;
            if (!(got[ref] & DSP_BPC_CORRECTED)) {
                EXPECT_NEAR(got[at] & 0x0fff, got[ref], 2) << d.x << "," << d.y;
            }
        }
        ASSERT_TRUE(img_bpc_setup_record(window, 0, 0, &rec));
        dsp_cmd_bad_pixel_correct_setup(&rec);
        sim::harness_dsp().set_sensor_defects(0, 0);
        dly_tsk(100);
        rel_align_buf(raw_block, 1);
    });
}

// The strength tables the record names: table (strength - 1), table 0 for strength 0, with its
// value and byte; mode 0 and trailing byte 1 off, 3 and 3 on.
TEST(dsp_bad_pixels, the_setup_record_follows_the_strength)
{
    constexpr uint32_t TABLES = 0xc1000000u;
    const img_bpc_window_t w{0xc2000000u, 64, 500, 10};
    struct Case {
        uint8_t strength;
        uint8_t enable, mode;
        uint32_t table;
        uint16_t value;
    } cases[] = {{0, 0, 1, TABLES, 9353}, {1, 3, 3, TABLES, 9353}, {2, 3, 3, TABLES + 771, 13385},
                 {5, 3, 3, TABLES + 4 * 771, 8777}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.strength));
        dsp_bad_pixel_t r{};
        ASSERT_TRUE(img_bpc_setup_record(w, c.strength, TABLES, &r));
        EXPECT_EQ(r.dynamic_bad_pixel_enable, c.enable);
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.v7s_thresh_tables_addr, c.table);
        EXPECT_EQ(r.shift0_to_4, c.value);
        EXPECT_EQ(r.shift5, 3);
        EXPECT_EQ(r.bad_pixel_buf_size, 640u);
        EXPECT_EQ(r.bad_pixel_input_pitch, 64u);
        EXPECT_EQ(r.window_width, 500u);
        EXPECT_EQ(r.window_height, 10u);
        EXPECT_EQ(r.window_offset_horizontal, 0u);
    }
}

// Storage for the packed maps as the calibration store lends it: one slot for the full-size map
// and the stored header, in DRAM, handed to the pipeline in its packed-map table.
struct packed_store {
    static constexpr uint32_t SLOT = 71680;
    void* raw = nullptr;
    uint8_t* slot = nullptr;
    uint8_t* header = nullptr;
    packed_store()
    {
        void* p = nullptr;
        if (get_align_buf(&p, &raw, SLOT + 128, 32, 1) != 0)
            return;
        slot = static_cast<uint8_t*>(p);
        header = slot + SLOT;
        std::fill(slot, slot + SLOT + 128, 0);
    }
    ~packed_store()
    {
        if (raw)
            rel_align_buf(raw, 1);
    }
    void lend(uint32_t capacity = SLOT)
    {
        uint8_t t[BPC_PACKED_TABLE_BYTES];
        img_get_packed_map_table(t);
        put_le32(t + BPC_TABLE_RECORD, dram_phys(header));
        put_le32(t + BPC_TABLE_ENTRY + BPC_ENTRY_CAPACITY, capacity);
        put_le32(t + BPC_TABLE_ENTRY + BPC_ENTRY_DATA, dram_phys(slot));
        img_set_packed_map_table(t);
    }
};

uint32_t entry_word(unsigned map, uint32_t field)
{
    uint8_t t[BPC_PACKED_TABLE_BYTES];
    img_get_packed_map_table(t);
    return get_le32(t + BPC_TABLE_ENTRY + map * BPC_ENTRY_BYTES + field);
}

// The factory's round trip: defects detected on a raw capture go into the full-size map at the
// capture window, are packed into the store, and after a rebuild of the maps (the next start)
// are unpacked, spread over the eight phase copies and handed to the DSP, which corrects every
// planted site of the next capture.
TEST(dsp_bad_pixels, a_detected_map_is_saved_packed_and_loaded_again_at_the_next_start)
{
    constexpr uint32_t MANY = 300;
    const std::vector<sensor_defect> planted = sensor_defects_plant(MANY, SEED, W, H);
    iav_fixture::run_booted([&] {
        sim::harness_dsp().set_scene(std::make_unique<flat_field>());
        sim::harness_dsp().set_sensor_defects(MANY, SEED);
        img_state().sensor_mode = 0;
        img_bad_pixel_build_maps();
        const bpc_group_t& full = img_bpc_maps().group[0];
        ASSERT_NE(full.copy[0], 0u);
        EXPECT_EQ(full.width, 2048u) << "1920 pixels, rows padded to 256 bytes";
        EXPECT_EQ(full.height, 1088u);
        EXPECT_EQ(img_bpc_maps().group[1].copy[0], 0u) << "the sensor describes no binned group";
        packed_store store;
        ASSERT_NE(store.slot, nullptr);
        store.lend();

        // Detection (both kinds) on a capture, its marks taken at the still window (row 4 on).
        const std::vector<uint16_t> raw = raw_capture();
        ASSERT_EQ(raw.size(), size_t(W) * H);
        const uint32_t pitch = img_bpc_pitch(W);
        std::vector<uint8_t> marks(size_t(pitch) * H, 0);
        bpc_detect_cfg_t cfg{};
        cfg.captures = 1, cfg.mode = 2, cfg.upper = 300, cfg.lower = 300, cfg.block_w = 64, cfg.block_h = 64;
        const int found = img_bad_pixel_detect_core(raw.data(), W, H, W, cfg, marks.data(), pitch);
        ASSERT_GE(found, int(MANY));
        ASSERT_EQ(img_bad_correction_prepare(IMG_KIND_STILL), 0);
        EXPECT_EQ(full.window_y, 4u);
        ASSERT_TRUE(img_bad_pixel_take_marks(0, marks.data(), pitch, W, H));
        ASSERT_EQ(img_save_bad_pixel(IMG_KIND_STILL), 0);
        const uint32_t length = entry_word(0, BPC_ENTRY_LENGTH);
        EXPECT_GT(length, uint32_t(found));
        EXPECT_LT(length, packed_store::SLOT);
        EXPECT_EQ(core_log_tail(1).at(0), "packed badpixel mask: page:0 count:" + std::to_string(found) +
                                              " size:" + std::to_string(length) + " byte");
        uint8_t table[BPC_PACKED_TABLE_BYTES];
        img_get_packed_map_table(table);
        EXPECT_TRUE(std::equal(table, table + BPC_PACKED_TABLE_BYTES, store.header)) << "the stored header follows";

        // The next start: empty maps, the store as it was.
        img_bad_pixel_free_maps();
        img_bad_pixel_build_maps();
        EXPECT_EQ(entry_word(0, BPC_ENTRY_LENGTH), length) << "the storage outlives the rebuild";
        img_bpc_maps().strength[0][0] = 3;
        ASSERT_EQ(img_bad_pixel_apply(IMG_KIND_STILL), 0);
        EXPECT_EQ(core_log_tail(2).at(0), "unpacked badpixel mask: page:0 count:" + std::to_string(found) +
                                              " size:" + std::to_string(length) + " byte");
        EXPECT_EQ(core_log_tail(2).at(1), "build bad pixel maps");
        const dsp_bad_pixel_t& sent = img_bpc_last_setup();
        EXPECT_EQ(sent.dynamic_bad_pixel_enable, 3);
        EXPECT_EQ(sent.bad_pixel_input_addr, full.copy[0] + 4 * 256) << "copy 0 at the window's row";
        EXPECT_EQ(sent.bad_pixel_input_pitch, 256u);
        EXPECT_EQ(sent.window_width, 1920u);
        EXPECT_EQ(sent.window_height, 1080u);
        // Every phase copy is the map shifted by its phase.
        std::vector<uint8_t> want(size_t(256) * 1088);
        const auto* copy0 = static_cast<const uint8_t*>(dram_virt(full.copy[0]));
        for (unsigned k : {1u, 5u, 7u}) {
            img_bad_pixel_shift_copy(copy0, want.data(), 256, 1088, k);
            const auto* got = static_cast<const uint8_t*>(dram_virt(full.copy[k]));
            EXPECT_TRUE(std::equal(want.begin(), want.end(), got)) << "copy " << k;
        }
        // A second apply has nothing new to load.
        const auto before = core_log_tail(1);
        ASSERT_EQ(img_bad_pixel_apply(IMG_KIND_STILL), 0);
        EXPECT_EQ(core_log_tail(1), before);

        dly_tsk(100);
        const std::vector<uint16_t> got = raw_capture();
        ASSERT_EQ(got.size(), size_t(W) * H);
        for (const sensor_defect& d : planted)
            ASSERT_TRUE(got[size_t(d.y) * W + d.x] & DSP_BPC_CORRECTED) << d.x << "," << d.y;

        img_set_bad_pixel_correction_strength(IMG_KIND_STILL, 0);
        EXPECT_EQ(img_bpc_last_setup().dynamic_bad_pixel_enable, 0);
        sim::harness_dsp().set_sensor_defects(0, 0);
        dly_tsk(100);
        img_bad_pixel_free_maps();
    });
}

// What is refused and what is left alone: strengths past 5, kinds without a correction, a stored
// length that outgrows its slot or does not decode to the whole map, a map that no longer fits
// its slot; the place of a window at an odd column.
TEST(dsp_bad_pixels, the_map_set_refuses_what_it_cannot_use)
{
    iav_fixture::run_booted([&] {
        img_state().sensor_mode = 0;
        img_bad_pixel_build_maps();
        bpc_group_t& full = img_bpc_maps().group[0];
        packed_store store;
        ASSERT_NE(store.slot, nullptr);

        // A window starting at column 3 reads copy 5 from its second byte.
        full.window_x = 3, full.window_y = 0;
        uint32_t at = 0;
        img_get_bad_pixel_map_offset(IMG_KIND_STILL, 0, 0, &at);
        EXPECT_EQ(at, full.copy[5] + 1);

        uint8_t block[BPC_STRENGTH_BLOCK] = {2};
        ASSERT_EQ(img_bad_correction(IMG_KIND_STILL, block), 0);
        const dsp_bad_pixel_t strength2 = img_bpc_last_setup();
        EXPECT_EQ(strength2.shift0_to_4, 13385);
        block[0] = 6;
        EXPECT_EQ(img_bad_correction(IMG_KIND_STILL, block), 0);
        EXPECT_EQ(img_bpc_last_setup().shift0_to_4, 13385) << "strength 6 sends nothing";
        block[0] = 1;
        EXPECT_EQ(img_bad_correction(IMG_KIND_STILL_PREVIEW, block), -1);
        EXPECT_EQ(img_bad_pixel_apply(IMG_KIND_IDLE), -1);

        struct stored {
            const char* name;
            uint32_t length, capacity;
            std::vector<uint8_t> bytes;
        };
        const std::vector<uint8_t> too_long(256 * 1088 * 8 / 255 + 10, 255); // more runs than pixels
        std::vector<uint8_t> whole(256 * 1088 * 8 / 255, 255);                // an empty map, packed
        whole.push_back(uint8_t(256 * 1088 * 8 % 255));
        const std::vector<stored> refused = {
            {"a whole map's stream longer than its slot", uint32_t(whole.size()), 100, whole},
            {"a stream shorter than the map", 3, packed_store::SLOT, {255, 0, 5}},
            {"a stream longer than the map", uint32_t(too_long.size()), packed_store::SLOT, too_long},
        };
        for (const stored& c : refused) {
            SCOPED_TRACE(c.name);
            std::copy(c.bytes.begin(), c.bytes.end(), store.slot);
            store.lend(c.capacity);
            uint8_t t[BPC_PACKED_TABLE_BYTES];
            img_get_packed_map_table(t);
            put_le32(t + BPC_TABLE_ENTRY + BPC_ENTRY_LENGTH, c.length);
            img_set_packed_map_table(t);
            const uint32_t sent_before = img_bpc_last_setup().bad_pixel_input_addr + img_bpc_last_setup().mode;
            EXPECT_EQ(img_bad_pixel_apply(IMG_KIND_STILL), -1);
            EXPECT_EQ(img_bpc_last_setup().bad_pixel_input_addr + img_bpc_last_setup().mode, sent_before)
                << "no command";
            const auto* copy0 = static_cast<const uint8_t*>(dram_virt(full.copy[0]));
            EXPECT_TRUE(std::all_of(copy0, copy0 + 256 * 1088, [](uint8_t b) { return b == 0; }))
                << "nothing half loaded";
        }

        // A map of scattered pixels does not fit a slot of 100 bytes: nothing stored.
        auto* copy0 = static_cast<uint8_t*>(dram_virt(full.copy[0]));
        for (uint32_t i = 0; i < 200; ++i)
            copy0[i * 997 % (256 * 1088)] |= 1;
        store.lend(100);
        uint8_t t[BPC_PACKED_TABLE_BYTES];
        img_get_packed_map_table(t);
        put_le32(t + BPC_TABLE_ENTRY + BPC_ENTRY_LENGTH, 0);
        img_set_packed_map_table(t);
        EXPECT_EQ(img_save_bad_pixel(IMG_KIND_STILL), -1);
        EXPECT_EQ(entry_word(0, BPC_ENTRY_LENGTH), 0u) << "a cut stream is not a stored map";
        EXPECT_EQ(core_log_tail(2).at(0), "compressed badpix mask exceed limitation");
        img_bad_pixel_free_maps();
    });
}

} // namespace dsp_bad_pixels_test
