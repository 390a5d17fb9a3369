// The sensor's video-mode profile and the YUV decoder's profile reached through their
// dispatchers: masks and menu indexes at both core clocks, the sensor settings of each video mode
// in both video systems, photo sizes, stamp fonts, and the decoder's masks and default mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/mw/mw_cmd.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_res.h"

namespace app_profile_test {

// Joins the text of a log message into a string, or gives an empty one when the log has no such
// message.
std::string log_tail(int n)
{
    printk_core_win_t w{};
    if (printk_get_core_lmsg(n, &w) < 0)
        return {};
    std::string out;
    // The message may wrap round the end of the ring, so the step after the last byte goes to
    // ring_start. w.end is exclusive: equal start and end give an empty string.
    for (const char* p = w.start; p != w.end; p = p + 1 == w.ring_end ? w.ring_start : p + 1)
        out += *p;
    return out;
}

// The application status fields the profiles work on, as the start-up binds them.
struct status_t {
    // The fields belong to the test and are declared before with_profiles is called, so the bound
    // pointers stay valid for the whole body. They start at 0, which lets a test see that a
    // profile wrote them.
    uint8_t zoom_capable = 0;
    uint32_t res_index = 0;
    uint32_t photo_size_index = 0;
    uint32_t yuv_res_index = 0;
    uint8_t stamp_font = 0;
    uint8_t sensor_mode = 0;
    uint8_t fast_core = 0;
};

// A fresh machine with both default profiles installed over the given status fields, the
// preferences at their defaults and the mode table built from them.
void with_profiles(status_t& st, const std::function<void()>& body)
{
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        // The pointers are given by position in the order of app_profile_status_t. The three index
        // fields share a type, so swapping two of them would still compile.
        app_profile_bind_status({&st.zoom_capable, &st.res_index, &st.photo_size_index, &st.yuv_res_index,
                                 &st.stamp_font, &st.sensor_mode, &st.fast_core});
        profile_install_default();
        yuv_profile_install_default();
        app_init_pref();
        // Needs the preferences set just above. A test that changes video_system in its body must
        // build the table again, or the input modes stay those of the default system.
        app_mode_table_init(app_pref_live()->video_system, app_pref_live()->tv_type);
        // The body is a lambda, so a failing ASSERT inside it leaves that lambda alone; the loop
        // of the calling test goes on with its next case.
        body();
    });
}

std::string narrow(const char16_t* s)
{
    std::string out;
    // Each unit is cut to one char, which keeps the text intact for the plain ASCII names and
    // labels compared here.
    for (; *s; ++s)
        out += char(*s);
    return out;
}

// String tables in memory whose texts have room for any label: every text ROOM - 1 dashes.
struct memory_strings {
    // The texts of all languages lie in one row: string i of language l is at l * strings + i. The
    // two members below hold pointers into this storage, so a copy of the struct would still point
    // into the original.
    std::vector<std::vector<char16_t>> text;
    std::vector<std::vector<char16_t*>> table; // by language, then string id
    std::vector<char16_t* const*> tables;
    memory_strings(int languages, int strings, int room)
        : text(size_t(languages * strings), std::vector<char16_t>(size_t(room), u'-')), table(size_t(languages))
    {
        for (int l = 0; l < languages; ++l) {
            for (int i = 0; i < strings; ++i) {
                auto& t = text[size_t(l * strings + i)];
                // The last unit becomes the terminator, so a room of 24 leaves 23 dashes, and that
                // is also the longest label that fits.
                t.back() = 0;
                table[size_t(l)].push_back(t.data());
            }
            // Taken after the inner loop has finished, since a push_back may move the array. The
            // outer vectors got their full size at construction and do not move.
            tables.push_back(table[size_t(l)].data());
        }
    }
};

// The index is the number of offered bits below the value. For 25 in 0x0200f104 those are 2, 8,
// 12, 13, 14 and 15, hence 6.
TEST(app_profile, fitting_a_value_to_a_mask_gives_its_menu_index_or_the_first_offered_value)
{
    struct Case {
        const char* what;
        uint32_t value, mask;
        int32_t result;
        uint32_t value_after, mask_after;
    };
    const Case cases[] = {
        {"photo size 4 of sizes 1-4", 4, 0x1e, 0, 4, 3},
        {"photo size 1 of sizes 1-4", 1, 0x1e, 0, 1, 0},
        {"photo size 0 not offered", 0, 0x1e, 1, 1, 0},
        {"an empty mask", 5, 0, 0, 5, 0},
        {"mode 8 of the fast clock's modes", 8, 0x0200f104, 0, 8, 1},
        {"mode 25, the last offered", 25, 0x0200f104, 0, 25, 6},
        {"mode 31 at the mask's top", 31, 0x80000001, 0, 31, 1},
        // A stored value past the mask's bits would alias onto bit (value % 32).
        {"value 34 aliasing bit 2", 34, 0x0200f104, 1, 2, 0},
        {"value 32 aliasing bit 0", 32, 0x1, 1, 0, 0},
        {"a huge stored value", 0xffffffffu, 0x0200f100, 1, 8, 0},
    };
    for (const Case& c : cases) {
        // The call overwrites both arguments, so it works on copies and the row keeps its inputs.
        uint32_t v = c.value, m = c.mask;
        EXPECT_EQ(app_fit_to_mask(&v, &m), c.result) << c.what;
        EXPECT_EQ(v, c.value_after) << c.what;
        EXPECT_EQ(m, c.mask_after) << c.what;
    }
}

// Rows lie on both sides of the 180 MHz limit and one asks for the limit itself, which must still
// give the slow list. Stored choices that are not offered, such as resolution 0 or photo size 9,
// must land on the first offered value.
TEST(app_profile, the_offered_modes_and_menu_lists_follow_the_core_clock)
{
    struct Case {
        uint32_t clock_hz;
        uint32_t stored_resolution;
        uint32_t stored_photo_size;
        uint32_t resolution_after, res_index;
        uint32_t photo_size_after, photo_index;
        std::vector<profile_res_item_t> list;
    };
    const Case cases[] = {
        {200000000, 8, 4, 8, 1, 4, 3, {{205, 2}, {208, 8}}},
        {200000000, 0, 1, 2, 0, 1, 0, {{205, 2}, {208, 8}}},
        {216000000, 2, 9, 2, 0, 1, 0, {{205, 2}, {208, 8}}},
        {150000000, 2, 2, 8, 0, 2, 1, {{205, 8}, {206, 12}, {207, 13}, {208, 14}, {209, 15}, {210, 25}}},
        {150000000, 25, 3, 25, 5, 3, 2, {{205, 8}, {206, 12}, {207, 13}, {208, 14}, {209, 15}, {210, 25}}},
        {180000000, 13, 4, 13, 2, 4, 3, {{205, 8}, {206, 12}, {207, 13}, {208, 14}, {209, 15}, {210, 25}}},
    };
    for (const Case& c : cases) {
        status_t st;
        with_profiles(st, [&] {
            const uint32_t hz = pll_set_core_freq(c.clock_hz);
            // The clock reached may differ from the one asked for. What matters is that both lie
            // on the same side of the limit, because that alone picks the list.
            ASSERT_EQ(hz > 180000000, c.clock_hz > 180000000) << hz;
            app_pref_t& pref = *app_pref_live();
            pref.video_resolution = c.stored_resolution;
            pref.photo_size = c.stored_photo_size;
            // The start-up's order: the masks, the photo size, then the resolution.
            profile_call_init();
            EXPECT_EQ(st.zoom_capable, 1);
            app_fit_to_mask(&pref.photo_size, &st.photo_size_index);
            // The result is 0 even for rows whose resolution is moved, such as 2 to 8 on the slow
            // clock; the move shows in the preference checked next.
            EXPECT_EQ(profile_call_reinit(&pref.video_resolution, &st.res_index), 0);
            const std::string what = std::to_string(hz) + " Hz, mode " + std::to_string(c.stored_resolution);
            EXPECT_EQ(pref.video_resolution, c.resolution_after) << what;
            EXPECT_EQ(st.res_index, c.res_index) << what;
            EXPECT_EQ(pref.photo_size, c.photo_size_after) << what;
            EXPECT_EQ(st.photo_size_index, c.photo_index) << what;
            const auto list = profile_res_list();
            // Has to stop the body on a mismatch, because the loop below indexes both lists by the
            // same counter.
            ASSERT_EQ(list.size(), c.list.size()) << what;
            for (size_t i = 0; i < list.size(); ++i) {
                EXPECT_EQ(list[i].label, c.list[i].label) << what << " item " << i;
                EXPECT_EQ(list[i].mode, c.list[i].mode) << what << " item " << i;
            }
            // The photo index picks the size the menu shows.
            const profile_photo_size_t* sizes = profile_call_photo_sizes();
            const auto photos = profile_photo_list();
            ASSERT_LT(st.photo_size_index, photos.size());
            EXPECT_EQ(photos[st.photo_size_index].size, pref.photo_size) << what;
            const uint32_t widths[] = {1280, 1920, 2304, 2560};
            // Photo sizes count from 1, hence the minus one. This ties the index, the stored size
            // and the sensor's table together.
            EXPECT_EQ(sizes[st.photo_size_index].width, widths[pref.photo_size - 1]) << what;
        });
    }
}

// Modes 2 and 5 expect the rate of mode 1, code 3 at 60 Hz and 50 at 50 Hz, although their own
// table rows hold 1 and 25. Mode 25 is the one row equal in both systems.
TEST(app_profile, each_recordable_video_mode_gives_its_input_mode_rate_and_kind)
{
    struct Case {
        uint32_t mode;
        uint8_t input_60, rate_60; // video system 0
        uint8_t input_50, rate_50; // video system 1
        uint32_t kind;
    };
    // Input modes are words of the mode table: 0 for modes 1-6, 2 for 7, 3 for 8 and 13, 4 for 9
    // and 12, 5 for 10, 11, 14, 15, 23 for 25.
    const Case cases[] = {
        {1, 1, 3, 6, 50, 2},    {2, 1, 3, 6, 50, 2},    {3, 1, 0, 6, 153, 2},  {4, 1, 3, 6, 50, 2},
        {5, 1, 3, 6, 50, 2},    {6, 1, 0, 6, 153, 2},   {7, 3, 3, 8, 50, 2},   {8, 4, 1, 9, 25, 2},
        {9, 13, 3, 14, 50, 2},  {10, 5, 1, 10, 25, 1},  {11, 5, 1, 10, 25, 1}, {12, 13, 3, 14, 50, 2},
        {13, 4, 1, 9, 25, 2},   {14, 5, 1, 10, 25, 1},  {15, 5, 1, 10, 25, 1}, {25, 16, 120, 16, 120, 1},
    };
    for (uint8_t system : {0, 1}) {
        status_t st;
        with_profiles(st, [&] {
            app_pref_live()->video_system = system;
            // with_profiles built the table for the default preferences, so it is built again for
            // the system under test before any mode is asked for.
            app_mode_table_init(system, 1);
            for (const Case& c : cases) {
                // The filler values match no expected answer, so a field the profile fails to
                // write shows up as an error.
                profile_mode_t out{0xee, 0xee, 0xeeee};
                EXPECT_EQ(profile_call_get_mode(c.mode, &out), 0);
                EXPECT_EQ(out.input_mode, system == 0 ? c.input_60 : c.input_50) << "mode " << c.mode << " system " << int(system);
                EXPECT_EQ(out.rate, system == 0 ? c.rate_60 : c.rate_50) << "mode " << c.mode << " system " << int(system);
                EXPECT_EQ(out.kind, c.kind) << "mode " << c.mode << " system " << int(system);
            }
        });
    }
}

TEST(app_profile, a_mode_the_sensor_does_not_record_leaves_the_answer_alone)
{
    // Covers unrecorded modes inside the tables (0, 16, 19, 24, 26, 27), the first one past them
    // (28) and the largest value, which must not be used as an index.
    for (uint32_t mode : {0u, 16u, 19u, 24u, 26u, 27u, 28u, 0xffffffffu}) {
        status_t st;
        with_profiles(st, [&] {
            // Three different fillers, so that a write to any one field is noticed.
            profile_mode_t out{0xee, 0xdd, 0xcc};
            EXPECT_EQ(profile_call_get_mode(mode, &out), 0) << mode;
            EXPECT_EQ(out.input_mode, 0xee) << mode;
            EXPECT_EQ(out.rate, 0xdd) << mode;
            EXPECT_EQ(out.kind, 0xccu) << mode;
            // As the call returns 0 here too, the logged message is the sign that the mode was
            // refused.
            EXPECT_NE(log_tail(1).find("Sensor ov2710 doesn't support this resolution"), std::string::npos) << mode;
        });
    }
}

TEST(app_profile, the_stamp_font_answers_by_mode_and_keeps_its_last_answer)
{
    struct Step {
        uint32_t mode;
        uint8_t font;
    };
    // One sequence: the modes without a size of their own repeat the answer before them.
    const Step steps[] = {
        {17, 0}, {11, 20}, {25, 20}, {0, 25}, {16, 25}, {14, 25}, {15, 20}, {20, 20}, {18, 54},
        {17, 54}, {19, 12}, {0xffffffffu, 12}, {12, 25}, {10, 25},
    };
    status_t st;
    // All steps share one status record and one run. A fresh record for each step would lose the
    // answer that the next step has to repeat.
    with_profiles(st, [&] {
        for (const Step& s : steps) {
            EXPECT_EQ(profile_call_stamp_font(s.mode), s.font) << "mode " << s.mode;
            // The returned size and the status field must agree, since the field is where the last
            // answer is kept.
            EXPECT_EQ(st.stamp_font, s.font) << "mode " << s.mode;
        }
    });
}

TEST(app_profile, the_photo_sizes_are_the_sensor_s_four)
{
    struct Size {
        uint32_t width, height;
    };
    const Size sizes[] = {{1280, 720}, {1920, 1080}, {2304, 1296}, {2560, 1440}};
    status_t st;
    with_profiles(st, [&] {
        const profile_photo_size_t* t = profile_call_photo_sizes();
        ASSERT_NE(t, nullptr);
        const auto list = profile_photo_list();
        // Four items are asserted before the loop because it indexes the list with the counter of
        // the size table.
        ASSERT_EQ(list.size(), 4u);
        const uint16_t icons[] = {2, 15, 20, 24};
        for (int i = 0; i < PROFILE_PHOTO_SIZES; ++i) {
            EXPECT_EQ(t[i].one, 2u);
            EXPECT_EQ(t[i].width, sizes[i].width) << i;
            EXPECT_EQ(t[i].height, sizes[i].height) << i;
            EXPECT_EQ(t[i].aspect, 2u);
            EXPECT_EQ(t[i].thirty, 30u);
            // Label, size number and icon are checked at the same position as the frame, so
            // reordering one table without the other fails here.
            EXPECT_EQ(list[size_t(i)].label, 488 + i);
            EXPECT_EQ(list[size_t(i)].size, i + 1);
            EXPECT_EQ(list[size_t(i)].icon, icons[i]);
        }
    });
}

TEST(app_profile, the_places_take_a_whole_record_and_refuse_none)
{
    // Static so that the lambda below can count without a capture; a lambda with a capture would
    // not convert to the plain function pointer of the slot.
    static int calls;
    // A static outlives the test body, so it is set back in case the test runs more than once in a
    // process.
    calls = 0;
    status_t st;
    with_profiles(st, [&] {
        EXPECT_EQ(narrow(profile_active().name), "ov2710");
        EXPECT_EQ(narrow(yuv_profile_active().name), "adv7403");
        // A null record is refused with -1, and the check after the next one makes sure that the
        // installed sensor profile is still in place.
        EXPECT_EQ(profile_install(nullptr), -1);
        EXPECT_EQ(yuv_profile_install(nullptr), -1);
        EXPECT_EQ(narrow(profile_active().name), "ov2710"); // a refused record changes nothing

        // The record starts out zeroed, so the one-letter name is terminated and the slots not
        // filled below are null.
        video_profile_t other{};
        other.name[0] = u'x';
        other.get_stamp_font = [](uint32_t mode) -> uint8_t { return uint8_t(++calls + mode); };
        other.reinit = [](uint32_t*, uint32_t*) -> int32_t { return 77; };
        ASSERT_EQ(profile_install(&other), 0);
        EXPECT_EQ(narrow(profile_active().name), "x");
        // 11 is the first count, 1, plus mode 10. A dispatcher that called the slot twice would
        // give 12.
        EXPECT_EQ(profile_call_stamp_font(10), 11);
        uint32_t v = 0, m = 0;
        // 77 is the stub's own number, so the dispatcher has to pass the slot's result through
        // unchanged.
        EXPECT_EQ(profile_call_reinit(&v, &m), 77);
        // Its empty slots answer as finding nothing.
        profile_mode_t out{1, 2, 3};
        EXPECT_EQ(profile_call_get_mode(1, &out), -1);
        EXPECT_EQ(out.input_mode, 1);
        EXPECT_EQ(profile_call_photo_sizes(), nullptr);
        // These two slots are null and return nothing to compare; the test is that the dispatchers
        // come back without calling through them.
        profile_call_init();
        profile_call_set_names();

        yuv_profile_t yuv{};
        yuv.name[0] = u'y';
        ASSERT_EQ(yuv_profile_install(&yuv), 0);
        uint8_t mode = 5, sub = 6;
        // With a null slot the answer is -1 and the caller's mode keeps its 5.
        EXPECT_EQ(yuv_profile_call_get_mode(&mode, &sub), -1);
        EXPECT_EQ(mode, 5);
        yuv_profile_call_init();
    });
}

// Bit n of a mask offers video mode n: 0xac0000 has bits 18, 19, 21 and 23. The fast core changes
// just inputs 101 and 117, where 0xca0000 adds mode 17 to the 19, 22 and 23 of 0xc80000.
TEST(app_profile, the_yuv_input_offers_modes_by_the_decoder_s_signal)
{
    struct Case {
        uint8_t sensor_mode;
        uint8_t fast_core;
        uint32_t mask; // 0x5a5a5a: left as it was
    };
    const Case cases[] = {
        {100, 0, 0xac0000}, {116, 1, 0xac0000}, {101, 0, 0xc80000}, {117, 0, 0xc80000}, {101, 1, 0xca0000},
        {117, 1, 0xca0000}, {102, 0, 0xb00000}, {118, 1, 0xb00000}, {103, 0, 0xa00000}, {119, 0, 0xa00000},
        {104, 0, 0xc00000}, {115, 0, 0xc00000}, {120, 1, 0xc00000}, {123, 0, 0xc00000}, {105, 0, 0x5a5a5a},
        {2, 0, 0x5a5a5a},   {130, 1, 0x5a5a5a},
        {131, 1, 0xc00000}, // PAL composite: its sizes like NTSC composite's
    };
    for (const Case& c : cases) {
        status_t st;
        with_profiles(st, [&] {
            st.sensor_mode = c.sensor_mode;
            st.fast_core = c.fast_core;
            // A value that none of the known signals produces, so a mask left alone can be told
            // from one that was written.
            st.yuv_res_index = 0x5a5a5a;
            yuv_profile_call_init();
            EXPECT_EQ(st.yuv_res_index, c.mask) << int(c.sensor_mode) << " fast " << int(c.fast_core);
            if (c.mask == 0x5a5a5a) {
                EXPECT_NE(log_tail(1).find("Unknown YUV signal"), std::string::npos) << int(c.sensor_mode);
            }
        });
    }
}

// The decoder's Resolution options: the modes of its mask in the mask's order, named by the
// video-mode table of the input's own video system (the second row of input modes is 50 Hz),
// so the index the mask conversion makes picks the preferred mode's option.
TEST(app_profile, the_yuv_input_lists_its_modes_named_by_its_own_video_system)
{
    struct Case {
        uint8_t sensor_mode;
        uint8_t fast_core;
        uint32_t preferred;                                    // video_resolution before the fit
        std::vector<std::pair<uint16_t, std::string>> options; // {video mode, label}
        uint32_t index;                                        // the menu index after the fit
    };
    // In the second row the preferred mode 8 is not offered, so the fit moves it to 17 at index 0.
    // In the first row 21 is offered and has 18 and 19 below it, which makes index 2.
    const Case cases[] = {
        {100, 0, 21, {{18, "1440x1080 60p 16:9"}, {19, "1440x1080 60i 16:9"}, {21, "720x480 60p 4:3"}, {23, "352x240 30p 4:3"}}, 2},
        {117, 1, 8, {{17, "1920x1080 50i 16:9"}, {19, "1440x1080 50i 16:9"}, {22, "720x576 50i 4:3"}, {23, "352x288 25p 4:3"}}, 0},
        {102, 0, 23, {{20, "1280x720 60p 16:9"}, {21, "720x480 60p 4:3"}, {23, "352x240 30p 4:3"}}, 2},
        {115, 0, 22, {{22, "720x480 60i 4:3"}, {23, "352x240 30p 4:3"}}, 0},
        {131, 0, 23, {{22, "720x576 50i 4:3"}, {23, "352x288 25p 4:3"}}, 1},
    };
    // The tables must reach past the highest label written, 214 + 3 = 217, and the room must hold
    // the longest label, 18 characters with its terminator.
    constexpr int LANGUAGES = 4, STRINGS = 230, ROOM = 24;
    for (const Case& c : cases) {
        // Declared outside the body because the loaded tables point into it and must stay valid
        // until the body has ended.
        memory_strings strings(LANGUAGES, STRINGS, ROOM);
        auto& table = strings.table;
        status_t st;
        with_profiles(st, [&] {
            gfx_res_reset();
            mw_registry_clear();
            ASSERT_EQ(mw_graphics_cmd(MW_GRAPHICS_REGISTER, reinterpret_cast<mw_arg_t>(&gfx_ops.head), 0), 1);
            // The tables have to be loaded before the fit, because the decoder's init writes the
            // labels while it fills the option list.
            ASSERT_EQ(gobj_load_strings_mem(strings.tables.data(), LANGUAGES), 0);
            st.sensor_mode = c.sensor_mode;
            st.fast_core = c.fast_core;
            app_pref_t& pref = *app_pref_live();
            pref.video_resolution = c.preferred;
            // Reads the input mode and core flag set above, so they come first. It leaves the menu
            // index in yuv_res_index and the fitted mode in the preference.
            ASSERT_EQ(app_yuv_fit_resolution(pref), 0);
            const auto list = yuv_profile_res_list();
            // A wrong count stops here, before the loop and the later lookup by c.index can read
            // past the list.
            ASSERT_EQ(list.size(), c.options.size()) << int(c.sensor_mode);
            for (size_t i = 0; i < list.size(); ++i) {
                EXPECT_EQ(list[i].mode, c.options[i].first) << int(c.sensor_mode) << " option " << i;
                EXPECT_EQ(list[i].label, YUV_RES_LABEL_FIRST + i) << int(c.sensor_mode) << " option " << i;
                for (int l = 0; l < LANGUAGES; ++l)
                    EXPECT_EQ(narrow(table[size_t(l)][list[i].label]), c.options[i].second)
                        << int(c.sensor_mode) << " option " << i << ", table " << l;
            }
            EXPECT_EQ(st.yuv_res_index, c.index) << int(c.sensor_mode);
            EXPECT_EQ(list[c.index].mode, pref.video_resolution) << int(c.sensor_mode) << ": the option of the mode";

            // A signal the decoder does not know leaves the list as it was.
            st.sensor_mode = 105;
            yuv_profile_call_init();
            EXPECT_EQ(yuv_profile_res_list().size(), c.options.size()) << int(c.sensor_mode);
            // The texts go away with this iteration, so the resources are reset first. If an
            // ASSERT skips this, the resets at the start of the next case do the same.
            gfx_res_reset();
            mw_registry_clear();
        });
    }
}

TEST(app_profile, the_yuv_default_mode_and_fit_follow_the_mode_table)
{
    struct Case {
        uint8_t video_system;
        uint8_t mode;
    };
    // The default input is word 9 of the mode table, so it follows the video system: 102 for
    // system 0 and 118 for system 1.
    const Case cases[] = {{0, 102}, {1, 118}};
    for (const Case& c : cases) {
        status_t st;
        with_profiles(st, [&] {
            app_mode_table_init(c.video_system, 0);
            uint8_t mode = 0, sub = 0;
            EXPECT_EQ(yuv_profile_call_get_mode(&mode, &sub), 0);
            EXPECT_EQ(mode, c.mode);
            EXPECT_EQ(sub, 1);
            // A YUV source of mode 101 on a fast core offers 17, 19, 22, 23; the stored 8 is not
            // among them.
            st.sensor_mode = 101;
            st.fast_core = 1;
            // Mode 101 is unrelated to the default mode just read: the masks follow the status
            // field, not the answer of get_mode.
            yuv_profile_call_init();
            uint32_t res = 8;
            EXPECT_EQ(yuv_profile_call_select(&res, &st.yuv_res_index), 0);
            EXPECT_EQ(res, 17u);
            EXPECT_EQ(st.yuv_res_index, 0u);
            res = 22;
            // The first select turned the mask into index 0, and a mask of 0 changes nothing, so
            // the mask must be set again before 22 can be fitted. 22 then has 17 and 19 below it
            // and gets index 2.
            yuv_profile_call_init();
            EXPECT_EQ(yuv_profile_call_select(&res, &st.yuv_res_index), 0);
            EXPECT_EQ(st.yuv_res_index, 2u);
            // Without the decoder's format query the signal check reports no usable signal.
            mode = 101;
            sub = 2;
            EXPECT_EQ(yuv_profile_call_check(&mode, &sub), -1);
            EXPECT_EQ(mode, 101);
            EXPECT_EQ(sub, 2);
        });
    }
}

TEST(app_profile, the_start_up_step_fits_the_stored_choices_and_derives_the_input_mode)
{
    struct Case {
        const char* what;
        uint32_t clock_hz;
        uint8_t video_system;
        uint8_t sensor_mode; // before: the mode table's default input, or a YUV mode
        uint32_t stored_resolution, stored_photo_size;
        uint32_t resolution, res_index, photo_size, photo_index;
        uint8_t sensor_mode_after;
        uint32_t yuv_res_index;
    };
    // In the YUV rows the resolution is fitted twice. Stored 19 is first moved to 2 by the
    // sensor's mask, giving res_index 0, and then to 19 as the first mode the decoder offers.
    // Stored 8 stays at sensor index 1 and then becomes 20.
    const Case cases[] = {
        {"defaults, fast core", 216000000, 0, 3, 0, 4, 2, 0, 4, 3, 1, 0},
        {"defaults, fast core, 50 Hz", 216000000, 1, 8, 0, 4, 2, 0, 4, 3, 6, 0},
        {"720p stored, slow core", 150000000, 0, 3, 8, 2, 8, 0, 2, 1, 4, 0},
        {"a mode the slow core lacks", 150000000, 0, 3, 2, 1, 8, 0, 1, 0, 4, 0},
        {"320x240 120p", 150000000, 0, 3, 25, 1, 25, 5, 1, 0, 16, 0},
        {"YUV 102 input", 216000000, 0, 102, 8, 4, 20, 1, 4, 3, 102, 0xb00000},
        // The decoder's mask is set again last, after the resolution was fitted to it.
        {"YUV 101 input", 216000000, 0, 101, 19, 4, 19, 0, 4, 3, 101, 0xc80000},
    };
    for (const Case& c : cases) {
        status_t st;
        with_profiles(st, [&] {
            pll_set_core_freq(c.clock_hz);
            // This flag has a higher limit than the sensor profile: 216 MHz is fast for the
            // sensor's modes but leaves the flag 0, which is why the YUV 101 row expects 0xc80000
            // and not 0xca0000.
            st.fast_core = rct_get_core_freq() >= 243000000 ? 1 : 0;
            app_pref_t& pref = *app_pref_live();
            pref.video_system = c.video_system;
            app_mode_table_init(c.video_system, 1);
            pref.video_resolution = c.stored_resolution;
            pref.photo_size = c.stored_photo_size;
            st.sensor_mode = c.sensor_mode;
            app_profile_setup(pref);
            EXPECT_EQ(pref.video_resolution, c.resolution) << c.what;
            EXPECT_EQ(st.res_index, c.res_index) << c.what;
            EXPECT_EQ(pref.photo_size, c.photo_size) << c.what;
            EXPECT_EQ(st.photo_size_index, c.photo_index) << c.what;
            EXPECT_EQ(st.sensor_mode, c.sensor_mode_after) << c.what;
            // Sensor rows give no expectation for this field; their 0 in the table is just a
            // filler.
            if (c.sensor_mode >= 100) {
                EXPECT_EQ(st.yuv_res_index, c.yuv_res_index) << c.what;
            }
        });
    }
}

TEST(app_profile, the_input_mode_follows_the_resolution_only_for_a_recordable_one)
{
    struct Case {
        uint8_t sensor_mode;
        uint32_t resolution;
        uint8_t after;
    };
    // 0 and 20 lie just outside the sensor range 1-19 and 100 is a YUV input, so all three must
    // stay. With input 3, resolutions 16 and 0 are not recordable and leave it at 3, while 19 with
    // resolution 7 shows that the top of the range is still converted.
    const Case cases[] = {
        {3, 8, 4}, {3, 25, 16}, {3, 2, 1}, {3, 16, 3}, {3, 0, 3}, {19, 7, 3}, {100, 8, 100}, {0, 8, 0}, {20, 8, 20},
    };
    for (const Case& c : cases) {
        status_t st;
        with_profiles(st, [&] {
            app_pref_t& pref = *app_pref_live();
            pref.video_resolution = c.resolution;
            st.sensor_mode = c.sensor_mode;
            EXPECT_EQ(app_sensor_mode_from_resolution(pref), 0);
            EXPECT_EQ(st.sensor_mode, c.after) << int(c.sensor_mode) << " res " << c.resolution;
        });
    }
}

TEST(app_profile, the_mode_names_go_to_every_string_table_for_the_clock_and_video_system)
{
    struct Case {
        uint32_t clock_hz;
        uint8_t video_system;
        std::vector<std::pair<uint32_t, std::string>> labels; // "" = left as it was
    };
    // An empty text marks a string the slow clock has no label for: 211 and 212 are in the loaded
    // tables but must keep their dashes. Id 205 appears for both clocks with different texts
    // because the ids are shared.
    const Case cases[] = {
        {216000000, 0, {{205, "1080P 16:9"}, {208, "720P 16:9"}, {213, "320x240 120p 4:3"}, {491, "4M (2560x1440 16:9)"}}},
        {216000000, 1, {{205, "1920x1080 25p 16:9"}, {209, "848x480 50p 16:9"}, {488, "1M (1280x720 16:9)"}}},
        {150000000, 0, {{205, "1280x720 30p 16:9"}, {210, "320x240 120p 4:3"}, {211, ""}, {490, "3M (2304x1296 16:9)"}}},
        {150000000, 1, {{206, "848x480 50p 16:9"}, {209, "320x240 25p 4:3"}, {212, ""}}},
    };
    // The highest label id used is 491, so 500 strings cover the photo labels too.
    constexpr int LANGUAGES = 2, STRINGS = 500, ROOM = 40;
    for (const Case& c : cases) {
        memory_strings strings(LANGUAGES, STRINGS, ROOM);
        auto& table = strings.table;
        auto& tables = strings.tables;
        // Must have the same length as the fill of memory_strings, ROOM - 1 dashes, to compare
        // equal to a string nobody wrote.
        const std::u16string untouched(ROOM - 1, u'-');
        status_t st;
        with_profiles(st, [&] {
            // Clock and video system are both set before the names, since the profile reads them
            // when it chooses the label set.
            pll_set_core_freq(c.clock_hz);
            app_pref_live()->video_system = c.video_system;
            gfx_res_reset();
            mw_registry_clear();
            ASSERT_EQ(mw_graphics_cmd(MW_GRAPHICS_REGISTER, reinterpret_cast<mw_arg_t>(&gfx_ops.head), 0), 1);
            ASSERT_EQ(gobj_load_strings_mem(tables.data(), LANGUAGES), 0);
            profile_call_set_names();
            for (const auto& [id, want] : c.labels) {
                // Each language table is checked, because a label has to reach all of them and not
                // just that of the current language.
                for (int l = 0; l < LANGUAGES; ++l) {
                    const std::u16string got(table[size_t(l)][id]);
                    EXPECT_EQ(narrow(got.c_str()), want.empty() ? narrow(untouched.c_str()) : want)
                        << c.clock_hz << " Hz, system " << int(c.video_system) << ", string " << id << ", table " << l;
                }
            }
            // Done while the string memory still exists; it is freed when this iteration ends.
            gfx_res_reset();
            mw_registry_clear();
        });
    }
}

} // namespace app_profile_test
