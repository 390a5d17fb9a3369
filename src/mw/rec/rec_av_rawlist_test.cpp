// The raw picture list of a post-processed capture: a burst appends the raw frames the DSP left
// in the capture object, one with each picture, and never past the list's 16 entries; anything
// else lists the DSP's raw picture alone; a new capture starts with an empty list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/iav/iav_obj.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_av_still.h"

namespace fx = fmt_fixture;

namespace {

constexpr uint32_t RAW = 0x0123a000u; // the DSP's raw picture
constexpr uint32_t JPEG = 5, RAWF = BITS_INFO_TYPE_RAW;
constexpr uint32_t SENTINEL = 0x5a5a5a5au;

struct list_case {
    const char* name;
    uint32_t capture_mode;
    std::vector<uint32_t> frames; // frame types in the object, in order
    bool end;                     // the end marker after them
    int calls;                    // pictures of the burst
    uint32_t want_count;
    int want_first_frame;         // -1: the list holds RAW alone; else it holds the object's
                                  // frames from this one on
};

} // namespace

TEST(rec_av_raw_list, a_burst_appends_its_raw_frames_up_to_the_list_size)
{
    const std::vector<uint32_t> twenty(20, RAWF);
    const list_case CASES[] = {
        {"not a burst: the raw picture alone", 0x1, {RAWF, RAWF, RAWF}, false, 3, 1, -1},
        {"burst a0: each picture its frame", 0xa0, {RAWF, RAWF, RAWF}, true, 3, 3, 0},
        {"burst a1: each picture its frame", 0xa1, {RAWF, RAWF}, false, 2, 2, 0},
        {"burst over a JPEG: no raw frame", 0xa0, {JPEG, RAWF}, false, 1, 1, -1},
        {"burst past its frames: the raw picture alone", 0xa0, {RAWF}, true, 2, 1, -1},
        {"burst of twenty: the 17th has no room", 0xa1, twenty, false, 20, 16, 0},
    };
    fx::run("rec_raw_list", [&] {
        for (const list_case& c : CASES) {
            SCOPED_TRACE(c.name);
            const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 1u << 16, 64);
            ASSERT_GT(obj, 0);
            std::vector<fx::frame> frames;
            for (size_t i = 0; i < c.frames.size(); ++i)
                frames.push_back(fx::frame{std::vector<uint8_t>(64, uint8_t(i)), uint32_t(i), c.frames[i]});
            fx::put_frames(obj, frames);
            if (c.end)
                fx::put_end(obj);
            std::vector<uint32_t> at;
            for (uint32_t n = 1; n <= c.frames.size(); ++n)
                at.push_back(iavobj_peek_next_frame(obj, n)->start_addr);

            rec_av_pp_info_t info{};
            info.raw_w = SENTINEL; // the field after the list's count
            for (int k = 0; k < c.calls; ++k)
                rec_av_raw_list_add(info, c.capture_mode, obj, RAW);
            EXPECT_EQ(info.raw_count, c.want_count);
            EXPECT_EQ(info.raw_w, SENTINEL) << "nothing written past the list";
            for (uint32_t i = 0; i < c.want_count && i < 16; ++i) {
                const uint32_t want = c.want_first_frame < 0 ? RAW : at[size_t(c.want_first_frame) + i];
                EXPECT_EQ(info.raw_addr[i], want) << i;
            }
            // The object is only looked at: its frames stay for the picture's coding.
            EXPECT_EQ(iavobj_check_avail_desc(obj), int(c.frames.size()) + (c.end ? 1 : 0));

            // A new capture starts with an empty list, and its first picture is listed first.
            rec_av_raw_list_reset(info);
            EXPECT_EQ(info.raw_count, 0u);
            for (uint32_t a : info.raw_addr)
                EXPECT_EQ(a, 0u);
            rec_av_raw_list_add(info, c.capture_mode, obj, RAW);
            EXPECT_EQ(info.raw_count, 1u);
            iavobj_delete(obj);
        }
    });
}

// The next raw frame: the n-th unread one when it is a raw picture; none (0xdeadbeef) without an
// object, past the frames, at the end marker or at a frame of another type.
TEST(rec_av_raw_list, the_next_raw_frame_of_the_object)
{
    fx::run("rec_raw_next", [] {
        const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 1u << 16, 16);
        ASSERT_GT(obj, 0);
        EXPECT_EQ(rec_av_next_raw_frame(obj, 1), 0xdeadbeefu) << "empty";
        fx::put_frames(obj, {fx::frame{std::vector<uint8_t>(100, 1), 0, RAWF}, fx::frame{std::vector<uint8_t>(50, 2), 0, JPEG}});
        fx::put_end(obj);
        const uint32_t first = rec_av_next_raw_frame(obj, 1);
        EXPECT_EQ(first, iavobj_get_bits_start(obj));
        EXPECT_EQ(rec_av_next_raw_frame(obj, 2), 0xdeadbeefu) << "a JPEG";
        EXPECT_EQ(rec_av_next_raw_frame(obj, 3), 0xdeadbeefu) << "the end marker";
        EXPECT_EQ(rec_av_next_raw_frame(obj, 4), 0xdeadbeefu) << "past the frames";
        EXPECT_EQ(rec_av_next_raw_frame(obj, 0), 0xdeadbeefu);
        EXPECT_EQ(rec_av_next_raw_frame(0, 1), 0xdeadbeefu) << "no object";
        iavobj_delete(obj);
    });
}
