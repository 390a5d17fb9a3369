// The "Recorder Mux Manager" task: its slots, the pass of a message through the bound handlers,
// and what goes back to the DSP after each message.
#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_test_harness.h"

namespace fx = fmt_fixture;

namespace {

// n small frames into an encoder object.
void frames(int obj, uint32_t n, uint32_t type = 1)
{
    // Each body is 16 bytes filled with the frame's index.
    std::vector<fx::frame> f;
    for (uint32_t i = 0; i < n; ++i)
        f.push_back({std::vector<uint8_t>(16, uint8_t(i)), i * 3003, type});
    fx::put_frames(obj, f);
}

// Frames the object still holds. A missing object also counts as 0, so a 0 alone does not prove
// that frames were released.
uint32_t pending(int obj)
{
    const iavobj_t* o = iavobj_get(obj);
    return o ? uint32_t(o->filled) : 0;
}

// Plays the part of a mux handler that has written the first n frames. Peek positions count from
// 1, and the object must already hold n frames because the peeked pointer is used unchecked.
void mark_taken(int obj, uint32_t n)
{
    for (uint32_t i = 1; i <= n; ++i)
        iavobj_peek_next_frame(obj, i)->pts = MMGR_TAKEN_MARK;
}

mmgr_movie_ctx_t& movie(mw_mmgr_inst_t* in) { return *static_cast<mmgr_movie_ctx_t*>(in->ctx); }

// Pipe 1 is the kind whose handler the harness replaces, so slots marked for this pool reach the
// test's lambda. A failed creation is recorded but still answers null, so callers assert on the
// result.
mw_mmgr_pool_t* pool_on_pipe_1()
{
    mw_mmgr_pool_t* p = mmgr_pool_create(0, 0);
    EXPECT_NE(p, nullptr);
    if (p) {
        p->rec.pipe = 1;
        p->rec.storage_mon = p->rec.rate_mon = 0xff;
    }
    return p;
}

} // namespace

// Walks the slot table through full, one hole and nearly empty, then ends the task. It relies on
// marking taking the lowest free slot and on the task passing the end code to the handlers before
// it stops.
TEST(rec_mmgr, the_task_starts_marks_twenty_slots_and_ends_on_its_code)
{
    fx::run("mmgr_slots", [] {
        std::vector<uint32_t> seen;
        rec_harness::install([&](uint32_t code, uintptr_t, mw_mmgr_slot_t*) {
            seen.push_back(code);
            return 0;
        });
        // The recorder's start started the task.
        dly_tsk(5);
        // A reference to the live record, so the later checks of ready see what the task has
        // written since.
        const mw_mmgr_task_t& t = mw_mmgr_task_record();
        EXPECT_EQ(t.ready, 1u);
        EXPECT_EQ(t.slot_count, 20u);
        EXPECT_EQ(mw_mmgr_queue_id, t.queue_id);
        EXPECT_TRUE(mw_printed("Recorder Mux Manager ready, mbxid = "));
        // The task sets these idle bits before it sets ready, so they must be there once ready
        // reads 1.
        const uint32_t idle = MMGR_FLAG_STREAM0_IDLE | MMGR_FLAG_STREAM1_IDLE | MMGR_FLAG_IMAGE_IDLE;
        EXPECT_EQ(rec_harness::flags() & idle, idle);

        // No slot in use: a message reaches no handler and the task goes on.
        snd_mqueue(mw_mmgr_queue_id, 0x12345, 0, 0);
        dly_tsk(5);
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(t.ready, 1u);

        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(mw_mmgr_mark(1, 0, nullptr), i);
        EXPECT_EQ(mw_mmgr_mark(1, 0, nullptr), -1);
        EXPECT_TRUE(mw_printed("mw_mmgr_mark: too many instances"));
        // Slot numbers run from 0 to 19, which makes 20 the first one refused.
        EXPECT_EQ(mw_mmgr_unmark(20), -1);
        EXPECT_TRUE(mw_printed("mw_mmgr_unmark: the id is incorrect."));
        EXPECT_EQ(mw_mmgr_unmark(7), 0);
        // Slot 7 is the only hole in a full table, so the next mark must land there.
        EXPECT_EQ(mw_mmgr_mark(1, 0, nullptr), 7);

        // Every used slot hears each message, the end code included, then the task ends.
        for (uint32_t i = 2; i < 20; ++i)
            mw_mmgr_unmark(i);
        // Slots 0 and 1 are still used, hence the two end codes expected in seen. Their null
        // instances are passed over by the frame release.
        snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_END_TASK, 0, 0);
        dly_tsk(5);
        EXPECT_EQ(seen, (std::vector<uint32_t>{MMGR_MSG_END_TASK, MMGR_MSG_END_TASK}));
        EXPECT_EQ(t.ready, 0u);
    });
}

// Two movie contexts share one video object. The same message is sent twice, first with a handler
// error and then without, to show that the release step runs only after a complete pass.
TEST(rec_mmgr, a_handler_error_stops_the_pass_and_releases_nothing)
{
    fx::run("mmgr_error", [] {
        std::vector<int> called;
        // 0x83 contains the error bit 0x80. The handler gives it on the first call only, so a pass
        // that wrongly went on would show up as a second entry in called.
        int answer = 0x83;
        rec_harness::install([&](uint32_t, uintptr_t, mw_mmgr_slot_t* s) {
            called.push_back(s->inst ? s->inst->slot : -1);
            return called.size() == 1 ? answer : 0;
        });
        mw_mmgr_pool_t* pool = pool_on_pipe_1();
        ASSERT_NE(pool, nullptr);
        mw_mmgr_inst_t* a = mw_mmgr_get_movie_context(pool);
        mw_mmgr_inst_t* b = mw_mmgr_get_movie_context(pool);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(mw_mmgr_get_movie_context(pool), nullptr); // two movie contexts a pool
        const int video = fx::encoder_object(IAVOBJ_VID_ENC, 1 << 16, 64);
        frames(video, 6);
        mark_taken(video, 4);
        movie(a).movie.vbits = movie(b).movie.vbits = uint32_t(video);
        // This value keeps both contexts out of the shared-audio count, leaving only the video
        // release to observe.
        movie(a).audio_to_drop = movie(b).audio_to_drop = MMGR_NO_AUDIO_DROP;

        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 6, 0), 0x83);
        EXPECT_EQ(called, std::vector<int>{a->slot});
        EXPECT_EQ(pending(video), 6u);
        // The last word of the event is the pipe of the failing slot, 1 here.
        EXPECT_EQ(rec_harness::stm_log(), (std::vector<rec_harness::event>{{MMGR_EV_HANDLER_ERROR, 0, 1}}));
        EXPECT_TRUE(mw_printed("!!! MMGR TASK: Error 83 detected on context 0"));

        // Without an error, every slot is called and the taken frames go back to the DSP.
        answer = 0;
        called.clear();
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 6, 0), 0);
        EXPECT_EQ(called, (std::vector<int>{a->slot, b->slot}));
        // Of 6 frames the 4 marked ones go, and the release stops at the first unmarked one,
        // leaving 2.
        EXPECT_EQ(pending(video), 2u);
        EXPECT_NE(iavobj_peek_next_frame(video, 1)->pts, MMGR_TAKEN_MARK);
        EXPECT_EQ(rel_movie_context(a), 0);
        EXPECT_EQ(rel_movie_context(b), 0);
        mmgr_pool_delete(pool);
    });
}

// Covers the two ways movie contexts affect each other: the slowest one decides how much shared
// audio is released, and a split of the primary reaches the secondary.
TEST(rec_mmgr, shared_audio_goes_back_when_both_streams_are_past_it)
{
    fx::run("mmgr_audio", [] {
        rec_harness::install([](uint32_t, uintptr_t, mw_mmgr_slot_t*) { return 0; });
        mw_mmgr_pool_t* pool = pool_on_pipe_1();
        ASSERT_NE(pool, nullptr);
        mw_mmgr_inst_t* a = mw_mmgr_get_movie_context(pool);
        mw_mmgr_inst_t* b = mw_mmgr_get_movie_context(pool);
        ASSERT_NE(b, nullptr);
        const int audio = fx::encoder_object(IAVOBJ_AUD_ENC, 1 << 16, 64);
        frames(audio, 8, 0);
        movie(a).movie.abits = movie(b).movie.abits = uint32_t(audio);
        movie(a).audio_to_drop = 5;
        movie(b).audio_to_drop = 3;
        movie(b).stream_id = 1;
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 1, 0), 0);
        // The smaller of 5 and 3 is released, so 8 frames become 5. Both counts then drop by 3, to
        // 2 and 0, as they are relative to the object's new first frame.
        EXPECT_EQ(pending(audio), 5u);
        EXPECT_EQ(movie(a).audio_to_drop, 2u);
        EXPECT_EQ(movie(b).audio_to_drop, 0u);

        // A split of the primary file ends the secondary file at its next GOP start.
        movie(b).movie.max_vcfno = 900;
        // An answer of 1 is MMGR_RESULT_SPLIT. It spreads only from a context with stream_id 0,
        // which is why b was given stream_id 1 and a was left as created. The 900 set beforehand
        // makes the reset to 0 visible.
        rec_harness::set_handler([&](uint32_t, uintptr_t, mw_mmgr_slot_t* s) { return s->inst == a ? 1 : 0; });
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 1, 0), 0);
        EXPECT_EQ(movie(b).movie.max_vcfno, 0u);
        mmgr_pool_delete(pool);
    });
}
