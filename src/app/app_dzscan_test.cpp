// The digital-zoom scan applet over a card with its scan files, on the camera the recorder's
// whole-flow tests bring up (storage, the image manager, the recorder): one entry a start, the
// file rewritten with its result and the next index, the reset asked for only after a step, and a
// file that does not hold what it claims refused with nothing changed and no reset.
#include "src/app/app_dzscan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src/app/app_applet.h"
#include "src/app/app_dzoom_keys.h"
#include "src/app/app_dzscan_list.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/image/img_dzscan.h"
#include "src/mw/rec/rec_e2e_fixture.h"

namespace e2e = rec_e2e;

namespace dzscan_test {

using bytes = std::vector<uint8_t>;

void put(const char16_t* path, const bytes& b)
{
    ff_file_t* f = ff_fopen(path, u"w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ff_fwrite(b.data(), 1, uint32_t(b.size()), f), int(b.size()));
    ff_fclose(f);
}

// The file's bytes; empty when it is missing.
bytes get(const char16_t* path)
{
    bytes b(1024);
    ff_file_t* f = ff_fopen(path, u"r");
    if (!f)
        return {};
    const int n = ff_fread(b.data(), 1, uint32_t(b.size()), f);
    ff_fclose(f);
    b.resize(size_t(n > 0 ? n : 0));
    return b;
}

int resets = 0;
void count_reset() { ++resets; }

// The image manager's scan with the DSP, the recorder and the chip stood for: every step passes
// at once and its own reset comes back.
int image_resets = 0;
// The continuation's status file as the image manager's scan found it (it rewrites it after).
bytes status_found;
constexpr char16_t STATUS_FILE[] = u"d:\\cur_status_9_3.bin";
constexpr dzscan_ops_t IMAGE_OPS = {
    .watchdog = [](uint32_t) {},
    .register_monitors = [] {},
    .setup_mode =
        [](uint8_t, uint8_t, std::span<const dzoom_step_t>) {
            // The scan names its files in bytes; this name is UTF-16.
            const int mode = ff_get_unicode_mode();
            ff_set_own_unicode_mode(FF_MODE_ALWAYS);
            status_found = get(STATUS_FILE);
            ff_set_own_unicode_mode(mode);
            return 0;
        },
    .restore_mode = [] {},
    .clear_media = [] {},
    .zoom_step = [](uint16_t) { return 0; },
    .record = [](bool) { return 0; },
    .dsp_assert = []() -> uint32_t { return 0; },
    .capture = [](bool, const dzoom_step_t&) { return 0; },
    .pipeline_kind = []() -> uint8_t { return 0; },
    .preproc = [](dsp_video_preproc_t*) { return 0; },
    .reset = [] { ++image_resets; },
};

struct scan_case {
    const char* name;
    bytes first, cont; // the two files (empty: absent)
    dzscan_result result;
    bytes first_after, cont_after;
    int resets;
};

} // namespace dzscan_test

TEST(app_dzscan, one_entry_a_start_and_bad_files_refused)
{
    using namespace dzscan_test;
    // Entries {a, b, result}: the image manager's scan of an input mode and output without its
    // status and table files fails (result 1).
    const scan_case cases[] = {
        {"first_of_two", {2, 0, 7, 1, 0, 8, 2, 0}, {}, dzscan_result::stepped, {2, 1, 7, 1, 1, 8, 2, 0}, {}, 1},
        {"second_of_two", {2, 1, 7, 1, 1, 8, 2, 0}, {}, dzscan_result::stepped, {2, 2, 7, 1, 1, 8, 2, 1}, {}, 1},
        {"all_done", {2, 2, 7, 1, 1, 8, 2, 1}, {}, dzscan_result::finished, {2, 2, 7, 1, 1, 8, 2, 1}, {}, 0},
        {"no_entries", {0, 0}, {}, dzscan_result::finished, {0, 0}, {}, 0},
        // A first run's file wins over a continuation's, which stays as it is.
        {"both_files", {1, 0, 3, 4, 0}, {1, 0, 5, 6, 0}, dzscan_result::stepped, {1, 1, 3, 4, 1}, {1, 0, 5, 6, 0}, 1},
        // Shorter than its entries, an index past them, no header: refused, no reset.
        {"short", {2, 0, 7, 1, 0, 8, 2}, {}, dzscan_result::refused, {2, 0, 7, 1, 0, 8, 2}, {}, 0},
        {"index_past", {1, 2, 7, 1, 0}, {}, dzscan_result::refused, {1, 2, 7, 1, 0}, {}, 0},
        {"header_only_half", {1}, {}, dzscan_result::refused, {1}, {}, 0},
        {"none", {}, {}, dzscan_result::no_file, {}, {}, 0},
    };
    e2e::run("app_dzscan", [&] {
        app_applet_table_reset();
        sys_status = sys_status_t{};
        sys_status.pref = app_pref_live();
        dzscan_set_reset(count_reset);
        dzscan_set_ops(&IMAGE_OPS);
        applet_t& a = *app_applet_table[APP_DZSCAN];
        for (const scan_case& c : cases) {
            SCOPED_TRACE(c.name);
            ff_remove(DZSCAN_FILE);
            ff_remove(DZSCAN_CONT_FILE);
            if (!c.first.empty())
                put(DZSCAN_FILE, c.first);
            if (!c.cont.empty())
                put(DZSCAN_CONT_FILE, c.cont);
            resets = 0;
            // The applet as a start into it runs the scan: active, then the preview's arrival,
            // in the 8-bit names the camera's tasks use.
            a.flags = APPLET_ACTIVE;
            const int mode = ff_get_unicode_mode();
            ff_set_own_unicode_mode(FF_MODE_NONE);
            EXPECT_EQ(a.on_message(1), 0);
            EXPECT_EQ(ff_get_unicode_mode(), FF_MODE_NONE);
            ff_set_own_unicode_mode(mode);
            EXPECT_EQ(resets, c.resets);
            EXPECT_EQ(sys_status.dzscan_running, 1);
            EXPECT_EQ(get(DZSCAN_FILE), c.first_after);
            EXPECT_EQ(get(DZSCAN_CONT_FILE), c.cont_after);
            // Direct, the scan says what it did.
            if (c.result != dzscan_result::stepped) {
                EXPECT_EQ(dzscan_scan(), c.result);
            }
            EXPECT_EQ(a.stop(), 0);
        }
        // Messages reach it only while it is active; the preview's second arrival runs nothing.
        EXPECT_EQ(a.on_message(1), -1);
        a.flags = APPLET_ACTIVE | APPLET_RUNNING;
        resets = 0;
        put(DZSCAN_FILE, {1, 0, 3, 4, 0});
        EXPECT_EQ(a.on_message(1), 0);
        EXPECT_EQ(resets, 0);
        // The continuation creates each entry's status file: the zoom's step count plus one, 0,
        // then a zero byte a step.
        ff_remove(DZSCAN_FILE);
        put(DZSCAN_CONT_FILE, {1, 0, 9, 3, 0});
        ff_remove(STATUS_FILE);
        EXPECT_EQ(dzscan_scan(), dzscan_result::stepped);
        const bytes status = status_found;
        ASSERT_GE(status.size(), 5u);
        const uint32_t steps = uint32_t(status[0] | status[1] << 8);
        EXPECT_EQ(steps, uint32_t(app_dzoom_total_steps()) + 1);
        EXPECT_EQ(status.size(), 4u + steps);
        EXPECT_EQ(status[2] | status[3], 0);
        EXPECT_EQ(get(DZSCAN_CONT_FILE)[1], 1) << "the continuation's index advanced";
        // Every later start comes back into the scan.
        const auto kept_mode = sys_status.pref->mode;
        sys_status.pref->mode = DZSCAN_PREF_MODE;
        sys_status.sensor_mode = 1;
        EXPECT_EQ(app_get_start_applet(), APP_DZSCAN);
        // The live preferences and the status outlive this case: the next one in this program
        // starts as any.
        sys_status.pref->mode = kept_mode;
        sys_status.sensor_mode = 0;
        EXPECT_EQ(a.stop(), 0);
        dzscan_set_reset(nullptr);
        dzscan_set_ops(nullptr);
    });
    std::remove(e2e::card_image().c_str());
}
