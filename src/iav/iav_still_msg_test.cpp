// Encode status messages of the still encoders and the decode messages' PTS windows, as the DSP
// writes them into the result queue, handled one by one: still sessions (JPEG and thumbnail
// pairs, raw and YUV addresses, the end of the session), motion JPEG with its threshold and a
// refused notice carried to the next frame, the player's PTS windows, the armed audio start and
// restart, and the sound player's space check.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav.h"
#include "src/iav/iav_audio.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/iav_state.h"

namespace iav_still_msg_test {

constexpr uint32_t NONE = 0xdeadbeef;
constexpr uint32_t RAW_A = IDSP_RAM_START + 0x100000;
constexpr uint32_t RAW_B = IDSP_RAM_START + 0x200000;

void put32(uint8_t* m, uint32_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        m[off + i] = uint8_t(v >> (8 * i));
}

struct encode_msg {
    uint8_t op_mode, state;
    uint32_t jpeg = 0, thumb = 0, raw = NONE, yuv = NONE;
};

void deliver(const encode_msg& e)
{
    uint8_t* m = iav_result_queue().current;
    std::memset(m, 0, 128);
    put32(m, 0x10, NONE);
    put32(m, 0x38, e.raw == NONE ? NONE : e.raw & 0x0fffffff);
    put32(m, 0x48, e.yuv == NONE ? NONE : e.yuv & 0x0fffffff);
    put32(m, 0x64, e.jpeg);
    put32(m, 0x68, e.thumb);
    put32(m, 0x6c, e.op_mode);
    m[0x70] = e.state;
    iav_enc_msg_handler(0, 0);
}

struct decode_msg {
    uint32_t pts;
};

void deliver(const decode_msg& d)
{
    uint8_t* m = iav_result_queue().current;
    std::memset(m, 0, 128);
    put32(m, 0x00, 1);
    put32(m, 0x14, d.pts);
    m[0x2c] = 1;
    iav_dec_msg_handler();
}

struct notice {
    uint32_t msg;
    uintptr_t arg;
    bool operator==(const notice&) const = default;
};
using notices = std::vector<notice>;
notices drain(int16_t q)
{
    notices out;
    uint32_t m = 0;
    uintptr_t a = 0, b = 0;
    while (prcv_mqueue(q, &m, &a, &b) == 0)
        out.push_back({m, a});
    return out;
}

void start()
{
    printk_shutdown();
    printk_init();
    ASSERT_EQ(mempool_init(), 0);
    mqueue_init();
    ASSERT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
    void* raw = nullptr;
    void* aligned = nullptr;
    ASSERT_EQ(get_align_buf(&aligned, &raw, 0x800, 32, 0), 0);
    iav_msg_queue_init(128, 0x800, static_cast<uint8_t*>(aligned));
    iav_msg_copies_reset(true, true);
}

// The DSP's descriptors in an encoder object: n frames of 0x100 bytes end to end, then an end
// marker, written ahead of the messages that announce them.
void dsp_fills(int id, uint32_t frames)
{
    const iavobj_t* o = iavobj_get(id);
    auto* d = static_cast<bits_info_t*>(dram_virt(o->desc_start));
    for (uint32_t i = 0; i < frames; i++)
        d[i] = {i, 0, (o->bits_start + 0x100 * i) & 0x0fffffff, 0x100u << 8 | (i % 2 ? 6u : 5u)};
    d[frames] = {0xffffffffu, 0, 0xffffffffu, 0xffffff00u};
}

bool eos_bit_set()
{
    FLGPTN p = 0;
    return twai_flg(iav_task.iav_flg, 0x8, TWF_ANDW, &p, TMO_POL) == E_OK;
}

struct step_case {
    const char* name;
    encode_msg msg;
    notices ft, mo;
    int32_t accounted; // descriptors filled after the message
};

void run_steps(int id, int16_t ft, int16_t mo, const std::vector<step_case>& steps)
{
    for (const step_case& s : steps) {
        deliver(s.msg);
        EXPECT_EQ(drain(ft), s.ft) << s.name;
        EXPECT_EQ(drain(mo), s.mo) << s.name;
        EXPECT_EQ(iavobj_check_avail_desc(id), s.accounted) << s.name;
    }
}

TEST(IavStillMsg, StillSessionFromSensor)
{
    sim::run_in_task([] {
        start();
        const int id = iavobj_create(0x10000, 32 * 16);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_PIC_ENC, id), 0);
        dsp_fills(id, 8);
        const int16_t ft = acre_mqueue(8), mo = acre_mqueue(8);
        ASSERT_EQ(iavobj_set_notify(ft, id, 2), 0);
        ASSERT_EQ(iavobj_set_mem_out(mo, id, IAVOBJ_MO_DESC, 100), 0);
        const std::vector<step_case> steps = {
            {"video, idle", {1, 0}, {}, {}, 0},
            {"first pair and the raw picture", {5, 1, 1, 1, RAW_A}, {{0x50000001, 2}}, {{0x50000002, 0}, {0x50000004, 2}}, 2},
            {"the same raw picture again", {5, 1, 1, 1, RAW_A}, {}, {}, 2},
            {"no raw picture now", {5, 1, 1, 1, NONE}, {}, {}, 2},
            {"the same raw picture is news again, and a YUV one",
             {5, 1, 2, 2, RAW_A, RAW_B},
             {{0x50000001, 2}},
             {{0x50000002, 0}, {0x50000003, 0}, {0x50000004, 2}},
             4},
            {"a new raw picture, one JPEG short of the threshold", {5, 1, 3, 2, RAW_B}, {}, {{0x50000002, 0}}, 5},
            {"the last pair arrives as the encoder goes idle: the kept JPEG with it",
             {5, 0, 4, 4},
             {{0x50000001, 4}},
             {{0x50000004, 4}},
             8},
            {"idle: the session ends with its marker", {5, 0, 4, 4}, {{0x50000001, 0xffff}}, {{0x50000011, 0}}, 9},
            {"idle again: nothing more", {5, 0, 4, 4}, {}, {}, 9},
        };
        run_steps(id, ft, mo, steps);
        // The frames are the DSP's pairs, in order, then the end marker.
        for (int i = 0; i < 8; i++) {
            const bits_info_t* d = iavobj_peek_next_frame(id, 1);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->len_type & 0xff, i % 2 ? 6u : 5u) << i;
            ASSERT_EQ(iavobj_remove_next_frame(id), 0);
        }
        EXPECT_TRUE(bits_info_no_data(*iavobj_peek_next_frame(id, 1)));
    });
}

TEST(IavStillMsg, MotionJpegThresholdRefusalAndEnd)
{
    sim::run_in_task([] {
        start();
        const int id = iavobj_create(0x10000, 32 * 16);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_PIC_ENC, id), 0);
        dsp_fills(id, 12);
        const int16_t ft = acre_mqueue(1), mo = acre_mqueue(8);
        ASSERT_EQ(iavobj_set_notify(ft, id, 3), 0);
        ASSERT_EQ(iavobj_set_mem_out(mo, id, IAVOBJ_MO_DESC, 6), 0);
        iav_evt_clear(0x8);
        deliver({3, 1, 2});
        EXPECT_EQ(iavobj_check_avail_desc(id), 2);
        deliver({3, 1, 4}); // four pending: told
        deliver({3, 1, 7}); // three more, but the consumer has not read: refused and kept
        EXPECT_EQ(drain(ft), (notices{{0x50000005, 4}}));
        deliver({3, 1, 8}); // the kept three and one more
        EXPECT_EQ(drain(ft), (notices{{0x50000005, 4}}));
        EXPECT_EQ(drain(mo), (notices{{0x5000000b, 7}})); // once, while over the parameter
        EXPECT_FALSE(eos_bit_set());
        deliver({3, 0, 12}); // idle: the last pictures and the end marker
        EXPECT_EQ(drain(ft), (notices{{0x50000005, 0xffff}}));
        EXPECT_EQ(iavobj_check_avail_desc(id), 13);
        EXPECT_TRUE(eos_bit_set());
        deliver({3, 0, 12});
        EXPECT_TRUE(drain(ft).empty());
        EXPECT_EQ(iavobj_check_avail_desc(id), 13);
    });
}

std::vector<std::string> audio_calls;
const iav_audio_ops_t AUDIO = {
    .out_start = [] { audio_calls.push_back("out_start@" + std::to_string(iav_get_dec_pts_raw())); },
    .restart = [] { audio_calls.push_back("restart"); },
};

TEST(IavStillMsg, PtsWindowsAndTheArmedAudio)
{
    sim::run_in_task([] {
        start();
        iav_audio_register(&AUDIO);
        audio_calls.clear();
        const int id = iavobj_create(0x4000, 256);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_VID_DEC, id), 0);
        const int16_t q = acre_mqueue(8);
        ASSERT_EQ(iavobj_set_notify(q, id, 0), 0);
        iav_set_pts_notify1(1000, 100, 1); // [900, 1100]
        iav_set_pts_notify2(3000, 500, 1); // [2900, 3400]
        iav_arm_audio_start_pts(2000, 100);
        struct pts_case {
            uint32_t pts;
            notices told;
        };
        const pts_case cases[] = {
            {800, {}},   {950, {{0x50000022, 0}}}, {1000, {}}, {2050, {}}, {2060, {}},
            {2899, {}},  {2900, {{0x50000023, 0}}}, {3000, {}},
        };
        for (const pts_case& c : cases) {
            deliver(decode_msg{c.pts});
            EXPECT_EQ(drain(q), c.told) << c.pts;
        }
        EXPECT_EQ(audio_calls, (std::vector<std::string>{"out_start@2050"}));
        // A margin larger than the centre starts the window at 0; an inactive one tells nothing.
        iav_set_pts_notify1(50, 100, 1);
        iav_set_pts_notify2(50, 100, 0);
        deliver(decode_msg{0});
        EXPECT_EQ(drain(q), (notices{{0x50000022, 0}}));

        // A resumed recording: the audio side restarts at the second encode message after.
        audio_calls.clear();
        iav_arm_audio_resume();
        deliver(encode_msg{1, 0});
        EXPECT_TRUE(audio_calls.empty());
        deliver(encode_msg{1, 0});
        deliver(encode_msg{1, 0});
        EXPECT_EQ(audio_calls, (std::vector<std::string>{"restart"}));
        iav_audio_register(nullptr);
    });
}

TEST(IavStillMsg, SoundPlayerSpaceCheck)
{
    sim::run_in_task([] {
        start();
        EXPECT_EQ(iav_audio_space_check(), 0); // no audio decode object
        const int id = iavobj_create(0x4000, 8 * 16);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_AUD_DEC, id), 0);
        EXPECT_EQ(iav_audio_space_check(), id); // its consumer counts no descriptors
        const int16_t q = acre_mqueue(8);
        ASSERT_EQ(iavobj_set_mem_out(q, id, IAVOBJ_MO_DESC, 2), 0);
        EXPECT_EQ(iav_audio_space_check(), 0);
        EXPECT_EQ(drain(q), (notices{{0x50000010, 0}}));
        for (int i = 0; i < 3; i++) {
            ASSERT_NE(iavobj_get_desc_wp(id), nullptr);
            ASSERT_EQ(iavobj_update_desc_wp(id), 0);
        }
        EXPECT_EQ(iav_audio_space_check(), 3);
        EXPECT_TRUE(drain(q).empty());
    });
}

} // namespace iav_still_msg_test
