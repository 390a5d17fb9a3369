// The world's video source on the decoder's input: `vin file` locks the decoder to the file's
// standard (PAL for 25 frames a second, NTSC else, or as named) and, while the sensor gives no
// frames, the DSP's picture is the file's; `vin off` unplugs both and the lens's scene is back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene.h"
#include "sim/world/scene_stage.h"
#include "sim/world/world_actions.h"
#include "tests/support/temp_dir.h"

namespace {

// The mean colour of the stage's picture as the DSP paints it.
struct rgb_mean {
    double r = 0, g = 0, b = 0;
};
rgb_mean painted(sim::scene_stage& s)
{
    constexpr int W = 32, H = 24;
    std::vector<uint8_t> px(W * H * 3);
    s.render(sim::clock_now(), W, H, px);
    rgb_mean m;
    for (size_t i = 0; i < px.size(); i += 3)
        m.r += px[i], m.g += px[i + 1], m.b += px[i + 2];
    const double n = W * H;
    return {m.r / n, m.g / n, m.b / n};
}

bool run(const std::string& words)
{
    sim::world_action a;
    std::string error;
    if (!sim::world_parse(words, a, error)) {
        ADD_FAILURE() << words << ": " << error;
        return false;
    }
    const bool ok = sim::world_run(a, &sim::harness_board(), error);
    EXPECT_TRUE(ok) << words << ": " << error;
    return ok;
}

} // namespace

TEST(dsp_vin_source, vin_file_locks_the_decoder_and_replaces_the_picture)
{
    test_support::temp_dir dir("dsp_vin");
    const std::string red = dir.file("red25.mp4"), blue = dir.file("blue30.mp4");
    for (const auto& [file, colour, rate] : {std::tuple{red, "red", 25}, std::tuple{blue, "blue", 30}}) {
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=" + std::string(colour) +
                                ":s=64x48:r=" + std::to_string(rate) + " -frames:v 5 -pix_fmt yuv420p " + file;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    sim::harness_options opt;
    opt.board = true;
    sim::run_in_task(
        [&] {
            sim::scene_stage& stage = sim::harness_dsp().stage();
            sim::scene_stage_set_current(&stage);
            const sim::adv7403_chip& dec = sim::harness_board().decoder();
            EXPECT_EQ(dec.reg(0x10), 0) << "nothing plugged";
            const rgb_mean lens = painted(stage);

            struct step {
                std::string words;
                uint8_t status; // the decoder's status 0x10: locked, and the standard in bits 4-6
                char colour;    // the picture's dominant channel; 0: the lens's scene
            };
            const step steps[] = {
                {"vin file " + red, 0x25, 'r'},
                {"vin file " + red + " ntsc", 0x05, 'r'},
                {"vin file " + blue, 0x05, 'b'},
                {"vin file " + blue + " pal", 0x25, 'b'},
                {"vin off", 0x00, 0},
            };
            for (const step& s : steps) {
                SCOPED_TRACE(s.words);
                ASSERT_TRUE(run(s.words));
                EXPECT_EQ(dec.reg(0x10), s.status);
                EXPECT_EQ(stage.decoder_plugged(), s.colour != 0);
                const rgb_mean m = painted(stage);
                if (s.colour == 'r') {
                    EXPECT_GT(m.r, 200);
                    EXPECT_LT(m.b, 40);
                } else if (s.colour == 'b') {
                    EXPECT_GT(m.b, 200);
                    EXPECT_LT(m.r, 40);
                } else {
                    EXPECT_NEAR(m.r, lens.r, 1) << "the lens's scene again";
                    EXPECT_NEAR(m.b, lens.b, 1);
                }
            }
            // A sensor that streams is the input: the decoder's picture waits behind it.
            ASSERT_TRUE(run("vin file " + red));
            stage.set_decoder_selected([] { return false; });
            EXPECT_FALSE(stage.decoder_shown());
            EXPECT_NEAR(painted(stage).b, lens.b, 1);
            stage.set_decoder_selected([] { return true; });
            EXPECT_GT(painted(stage).r, 200);
            ASSERT_TRUE(run("vin off"));
            sim::scene_stage_set_current(nullptr);
        },
        opt);
}

// The decoder's picture comes whole through the video input: a zoomed view of the lens and a lens
// out of focus change the sensor's picture but not the decoder's.
TEST(dsp_vin_source, the_decoders_picture_is_whole_and_sharp_whatever_the_lens_does)
{
    constexpr int W = 160, H = 96;
    sim::run_in_task([] {
        auto camera = [](bool lens_moved) {
            auto m = std::make_unique<sim::dsp_media>([](const std::string&) {});
            m->enc_w = W, m->enc_h = H;
            if (lens_moved) {
                m->view_source = [] { return sim::dsp_view{0.25, 0.25, 0.5, 0.5}; };
                m->blur_source = [] { return 2.0; };
            }
            m->world->show_word("chart");
            m->world->plug_decoder(sim::scene_road(12.0, 0));
            m->world->set_decoder_selected([] { return true; });
            return m;
        };
        auto plain = camera(false), moved = camera(true);
        EXPECT_EQ(moved->preview(sim::SEC).y, plain->preview(sim::SEC).y) << "the decoder's picture";
        for (auto* m : {plain.get(), moved.get()})
            m->world->set_decoder_selected([] { return false; });
        EXPECT_NE(moved->preview(2 * sim::SEC).y, plain->preview(2 * sim::SEC).y) << "the lens's picture";
    });
}
