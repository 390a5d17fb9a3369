// The preview's face-detection plumbing: the callbacks' registration, the frame copy, the result
// records the sensor image manager gets, and a frame arriving while one is in progress.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_option.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_api_test_util.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_test_util.h"

using namespace mwapi_test;

namespace app_face_test {

using W = std::vector<mw_arg_t>;

void face_fresh()
{
    app_face_release();
    setup();
    mw_impl_ids().av_recorder = 20;
    vmp_config_reset();
    VMP_config(1, STM_PIPE_AV);
    g_seen.clear();
}

int g_next_slot = 0;
void answer_slots(mw_arg_t, mw_arg_t) { g_answer[0xba00206cu] = g_next_slot++; }

std::vector<seen_t> image_results()
{
    std::vector<seen_t> out;
    for (const seen_t& s : seen_of(MW_MOD_IMAGE))
        if (s.code == 0xb60008c6u || s.code == 0xb60008c7u)
            out.push_back(s);
    return out;
}

TEST(app_face, setup_registers_both_callbacks_and_takes_the_image)
{
    sim::run_in_task([] {
        struct Case {
            const char* name;
            int first_slot; // -1: the recorder refuses
            W slots;        // the record the sensor image manager gets
            bool image;
        };
        const Case cases[] = {
            {"both registered", 3, {3 | uint64_t(4) << 32, 0}, true},
            {"refused", -1, {0xffffffffffffffffu, 0}, false},
        };
        for (const Case& c : cases) {
            face_fresh();
            g_next_slot = c.first_slot;
            if (c.first_slot >= 0)
                g_hook[0xba00206cu] = answer_slots;
            else
                g_answer[0xba00206cu] = -1;
            g_rec_words_p1[0xb60008c8u] = 2; // four 32-bit words
            EXPECT_EQ(app_face_detect_setup(), 0) << c.name;
            int registrations = 0;
            for (const seen_t& s : seen_of(MW_MOD_RECORDER))
                registrations += s.code == 0xba00206cu && s.p1 == 20 && s.p2 != 0;
            EXPECT_EQ(registrations, 2) << c.name;
            std::vector<W> slots;
            for (const seen_t& s : seen_of(MW_MOD_IMAGE))
                if (s.code == 0xb60008c8u)
                    slots.push_back(s.rec1);
            EXPECT_EQ(slots, std::vector<W>{c.slots}) << c.name;
            EXPECT_EQ(app_face_preview_image() != nullptr, c.image) << c.name;
        }
        app_face_release();
    });
}

// Whether text was printed after the last "--" line.
bool said_since_mark(const std::string& text)
{
    const std::vector<std::string> tail = core_log_tail(10);
    bool after = false, found = false;
    for (const std::string& l : tail) {
        if (l.find("--") == 0 || l == "--") {
            after = true;
            found = false;
        } else if (after && l.find(text) != std::string::npos) {
            found = true;
        }
    }
    return found;
}

struct frame_buf {
    std::vector<uint8_t> luma, chroma;
    app_preview_frame_t frame{};
    frame_buf(uint16_t w, uint16_t h)
        : luma(size_t(w) * h), chroma(size_t(w) * h)
    {
        for (size_t i = 0; i < luma.size(); ++i) {
            luma[i] = uint8_t(i % 251);
            chroma[i] = uint8_t(i % 241 + 7);
        }
        frame = {luma.data(), chroma.data(), w, h};
    }
};

void with_image()
{
    face_fresh();
    g_hook[0xba00206cu] = answer_slots;
    g_next_slot = 0;
    app_face_detect_setup();
    ASSERT_NE(app_face_preview_image(), nullptr);
    g_seen.clear();
}

TEST(app_face, frames_are_copied_and_reported_without_detections)
{
    sim::run_in_task([] {
        struct Case {
            const char* name;
            uint16_t w, h;
            bool smile;
            bool copied;
            bool message;
        };
        const Case cases[] = {
            {"small frame", 64, 48, false, true, true},
            {"smile variant", 64, 48, true, true, true},
            {"largest frame", 1920, 1080, false, true, true},
            // Larger than the preview image: nothing is copied, the report still goes.
            {"frame past the image", 2000, 1080, false, false, true},
            {"size out of range", 6000, 2, true, true, false},
        };
        for (const Case& c : cases) {
            with_image();
            frame_buf f(c.w, c.h);
            uint8_t* img = app_face_preview_image();
            std::fill(img, img + 64, 0xaa);
            g_rec_words_p1[0xb60008c6u] = 2;
            g_rec_words_p1[0xb60008c7u] = 2;
            g_rec_words[0xb60008c7u] = 2;
            printk("--");
            EXPECT_EQ(c.smile ? app_face_smile_detect_cb(&f.frame) : app_face_detect_cb(&f.frame), 0) << c.name;
            const size_t plane = size_t(c.w) * c.h;
            if (c.copied) {
                EXPECT_TRUE(std::equal(f.luma.begin(), f.luma.end(), img)) << c.name;
                EXPECT_TRUE(std::equal(f.chroma.begin(), f.chroma.end(), img + plane)) << c.name;
            } else {
                EXPECT_EQ(img[0], 0xaa) << c.name;
            }
            EXPECT_EQ(said_since_mark("***** Face detection library was not configured *****"), c.message) << c.name;
            EXPECT_EQ(said_since_mark("***** Smile detection library was not configured *****"), c.message && c.smile)
                << c.name;
            const std::vector<seen_t> r = image_results();
            ASSERT_EQ(r.size(), 1u) << c.name;
            EXPECT_EQ(r[0].code, c.smile ? 0xb60008c7u : 0xb60008c6u) << c.name;
            // {1, width, height}: the leading words of the record (and of the smile record).
            EXPECT_EQ(r[0].rec1, (W{1u | uint64_t(c.w) << 32, c.h})) << c.name;
            if (c.smile) {
                EXPECT_EQ(r[0].rec, (W{1u | uint64_t(c.w) << 32, c.h})) << c.name;
            }
        }
        app_face_release();
    });
}

// A frame arriving while the callback still works on one is skipped; the next one after it is not.
int g_reentered = -1;
void reenter(mw_arg_t, mw_arg_t)
{
    static frame_buf f(8, 8);
    g_hook.erase(0xb60008c6u);
    g_reentered = app_face_detect_cb(&f.frame);
}

TEST(app_face, a_frame_meanwhile_is_skipped)
{
    sim::run_in_task([] {
        with_image();
        frame_buf f(16, 16);
        g_hook[0xb60008c6u] = reenter;
        EXPECT_EQ(app_face_detect_cb(&f.frame), 0);
        EXPECT_EQ(g_reentered, 0);
        EXPECT_EQ(image_results().size(), 1u) << "the frame that came meanwhile was skipped";
        // The busy word was given back: the next frame is worked on.
        g_seen.clear();
        EXPECT_EQ(app_face_detect_cb(&f.frame), 0);
        EXPECT_EQ(image_results().size(), 1u);
        app_face_release();
    });
}

TEST(app_face, a_960_wide_preview_is_scaled_to_320_by_240)
{
    sim::run_in_task([] {
        with_image();
        frame_buf f(960, 720);
        uint8_t* out = app_face_preview_image();
        std::fill(out, out + 320 * 240 * 2, 0xcd);
        // Columns tell where a sample came from: luma x / 3 in 320 columns.
        for (int y = 0; y < 720; ++y)
            for (int x = 0; x < 960; ++x)
                f.luma[size_t(y) * 960 + size_t(x)] = uint8_t(x / 3);
        EXPECT_EQ(app_face_copy_frame(960, 720, f.luma.data(), f.chroma.data()), 1);
        const uint8_t* img = app_face_preview_image();
        // Nearest neighbour by dropping: each sample within one source group of its place.
        for (int y : {0, 120, 239})
            for (int x : {0, 1, 100, 255, 319})
                EXPECT_NEAR(img[y * 320 + x], uint8_t(x), 1) << x << "," << y;
        // Nothing is written past the 320 x 240 luma picture but its chroma.
        EXPECT_EQ(img[320 * 240 + 320 * 120], 0xcd);
        app_face_release();
    });
}

} // namespace app_face_test
