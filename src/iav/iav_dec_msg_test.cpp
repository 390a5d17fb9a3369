// Decode status messages as the DSP writes them into the result queue, handled one by one: the
// bytes the DSP consumed go back to the decode object (across its wrap), decoded pictures wake
// the player at its threshold, a decoded JPEG lands in the picture object, errors are told.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/testutil/iav_boot_fixture.h"

namespace iav_dec_msg_test {

struct decode_msg {
    uint32_t jpeg_frames = 0, read_pos = 0, jpeg_size = 0, errors = 0, error_total = 0, decoded = 0, thumb = 0;
    uint8_t state = 1;
};

void put32(uint8_t* m, uint32_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        m[off + i] = uint8_t(v >> (8 * i));
}

// Writes the message where the DSP would and has the handler take it.
void deliver(const decode_msg& d)
{
    uint8_t* m = iav_result_queue().current;
    std::memset(m, 0, 128);
    put32(m, 0x00, 1);
    put32(m, 0x18, d.jpeg_frames);
    put32(m, 0x24, d.read_pos & 0x0fffffff);
    put32(m, 0x28, d.jpeg_size);
    m[0x2c] = d.state;
    put32(m, 0x30, d.errors);
    put32(m, 0x34, d.error_total);
    put32(m, 0x38, d.decoded);
    put32(m, 0x3c, d.thumb);
    iav_dec_msg_handler();
}

using iav_fixture::drain;
using iav_fixture::notice;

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
}

TEST(IavDecMsg, ConsumedBytesPicturesAndErrors)
{
    sim::run_in_task([] {
        start();
        const int id = iavobj_create(0x2000, 16 * 16);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_VID_DEC, id), 0);
        const iavobj_t* o = iavobj_get(id);
        const int16_t q = acre_mqueue(16);
        ASSERT_EQ(iavobj_set_notify(q, id, 3), 0);
        ASSERT_EQ(iavobj_set_mem_out(q, id, IAVOBJ_MO_BITS, 0x100), 0);
        ASSERT_EQ(iavobj_update_bits_wp(id, 0x1800), 0);

        deliver({.read_pos = o->bits_start + 0x1000, .decoded = 2});
        EXPECT_EQ(o->bits_rp, o->bits_start + 0xfff);
        EXPECT_EQ(iavobj_check_undecoded_size(id), 0x800);
        EXPECT_TRUE(drain(q).empty());

        // Across the wrap: 0x1c00 bytes more written, the DSP reads on to 0x200 past the start.
        ASSERT_EQ(iavobj_update_bits_wp(id, 0x1c00), 0);
        deliver({.read_pos = o->bits_start + 0x200, .decoded = 4});
        EXPECT_EQ(o->bits_rp, o->bits_start + 0x1ff);
        EXPECT_EQ(drain(q), (std::vector<notice>{{0x50000000, 3}}));

        // A position outside the buffer is not taken over.
        deliver({.read_pos = 0xc0000100, .decoded = 4});
        EXPECT_EQ(o->bits_rp, o->bits_start + 0x1ff);

        // Data running low: at or below the memory-out amount.
        deliver({.read_pos = o->bits_start + 0x1300, .decoded = 4});
        EXPECT_EQ(iavobj_check_undecoded_size(id), 0x100);
        EXPECT_EQ(drain(q), (std::vector<notice>{{0x5000000d, 0}}));

        // Errors: told at once, then only after ten more.
        ASSERT_EQ(iavobj_clear_mem_out(id), 0);
        deliver({.read_pos = o->bits_start + 0x1300, .errors = 1, .error_total = 1, .decoded = 4});
        deliver({.read_pos = o->bits_start + 0x1300, .errors = 1, .error_total = 5, .decoded = 4});
        deliver({.read_pos = o->bits_start + 0x1300, .errors = 1, .error_total = 11, .decoded = 4});
        EXPECT_EQ(drain(q), (std::vector<notice>{{0x50000050, 0}, {0x50000050, 0}}));
    });
}

TEST(IavDecMsg, DecodedJpegGoesIntoThePictureObject)
{
    sim::run_in_task([] {
        start();
        const int pic = iavobj_create(0x20000, 16 * 16);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_PIC_ENC, pic), 0);
        const int16_t q = acre_mqueue(16);
        ASSERT_EQ(iavobj_set_notify(q, pic, 1), 0);
        const iavobj_t* o = iavobj_get(pic);
        deliver({.jpeg_frames = 0});
        deliver({.jpeg_frames = 1, .jpeg_size = 0x4321, .thumb = 0x777});
        EXPECT_EQ(drain(q), (std::vector<notice>{{0x50000001, 2}}));
        ASSERT_EQ(iavobj_check_avail_desc(pic), 2);
        const bits_info_t* main = iavobj_peek_next_frame(pic, 1);
        EXPECT_EQ(main->start_addr, o->bits_start);
        EXPECT_EQ(main->len_type, 0x4321u << 8 | 5);
        const bits_info_t* thumb = iavobj_peek_next_frame(pic, 2);
        EXPECT_EQ(thumb->start_addr, o->bits_limit - 0xc7ff);
        EXPECT_EQ(thumb->len_type, 0x777u << 8 | 6);
        // A size the object cannot hold is not accounted.
        deliver({.jpeg_frames = 2, .jpeg_size = 0x20000});
        EXPECT_EQ(iavobj_check_avail_desc(pic), 2);
    });
}

// Closing the H.264 stream from outside: an end marker in the video object, told once.
TEST(IavDecMsg, EncoderClosedFromOutside)
{
    sim::run_in_task([] {
        start();
        const int vid = iavobj_create(0x4000, 4 * 16);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_VID_ENC, vid), 0);
        EXPECT_EQ(iav_detect_enc_busy(), vid); // no consumer queue: the object's id
        const int16_t q = acre_mqueue(4);
        ASSERT_EQ(iavobj_set_notify(q, vid, 5), 0);
        EXPECT_EQ(iav_detect_enc_busy(), 0);
        EXPECT_EQ(drain(q), (std::vector<notice>{{0x50000000, 0xffff}}));
        ASSERT_EQ(iavobj_check_avail_desc(vid), 2);
        EXPECT_TRUE(bits_info_no_data(*iavobj_peek_next_frame(vid, 2)));
        EXPECT_EQ(iavobj_get(vid)->bits_wp, iavobj_get(vid)->bits_limit); // no data moved
    });
}

} // namespace iav_dec_msg_test
