// The CAVLC encode service against a DSP played by the test: it writes each picture's header bytes
// into the header ring (wrapping), its macroblock records into the macroblock ring and a frame
// descriptor into the H.264 object, as the DSP does in CAVLC recording. The service's output is
// checked against the coding library run on the same picture in a plain buffer, and its
// requests, reports and notices through the real task, command queue and message queue.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/cavlc_enc_service.h"
#include "src/iav/cavlc_lib.h"
#include "src/iav/cavlc_test_util.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "tests/support/core_log_lines.h"

namespace cavlc_enc_service_test {

constexpr uint32_t M28 = 0x0fffffff;
constexpr uint32_t W = 2, H = 2; // macroblocks

// One picture as the DSP leaves it: header bytes and big-endian record words.
struct picture {
    std::vector<uint8_t> header;
    std::vector<uint8_t> records;
    uint32_t type = 3; // P
};

void word(std::vector<uint8_t>& v, uint32_t w)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(uint8_t(w >> s));
}

constexpr uint32_t motion(int x, int y) { return (uint32_t(x) & 0x7fff) << 16 | (uint32_t(y) & 0xfff); }

// A P picture: skips and P_L0_16x16 macroblocks without residual whose motion depends on k.
picture make_picture(int k)
{
    picture p;
    p.header = cavlc_test::sps(W, H);
    cavlc_test::append(p.header, cavlc_test::pps(1));
    cavlc_test::append(p.header, cavlc_test::slice_header(5).nal(0x41, false));
    for (uint32_t i = 0; i < W * H; i++) {
        if ((i + uint32_t(k)) % 3 == 0) {
            word(p.records, 0xc0000000u | 3u << 8);
        } else {
            word(p.records, 0x40000000u | 2u << 8);
            word(p.records, motion(k + int(i), -k));
        }
    }
    return p;
}

// The library on the picture alone: what the service must write.
std::vector<uint8_t> oracle(picture p)
{
    std::vector<uint8_t> out(4096);
    p.records.resize(p.records.size() + 64);
    cavlc_lib_io io{};
    io.hdr_base = p.header.data();
    io.hdr_limit = p.header.data() + p.header.size() - 1;
    io.mb_base = p.records.data();
    io.mb_limit = p.records.data() + p.records.size() - 1;
    io.out_start = out.data();
    io.out_end = out.data() + out.size() - 1;
    cavlc_lib_setup(io);
    io.frame_hdr = io.hdr_base;
    io.out_wp = io.out_start;
    io.out_room = uint32_t(out.size());
    cavlc_lib_code_frame(io, uint32_t(p.header.size() * 8));
    EXPECT_EQ(io.lib_error, 0u);
    out.resize(io.out_size);
    return out;
}

uint8_t* at(uint32_t phys) { return static_cast<uint8_t*>(dram_virt(phys)); }

// The DSP's side of CAVLC recording.
struct dsp_side {
    int obj;
    cavlc_enc_ctx_t* ctx;
    uint32_t hdr_wp = 0, mb_off = 0, slot = 0, frame = 0;

    uint32_t put_hdr(const std::vector<uint8_t>& bytes)
    {
        const uint32_t start = hdr_wp ? hdr_wp : ctx->hdr_base;
        uint32_t a = start;
        for (uint8_t b : bytes) {
            *at(a) = b;
            a = a == ctx->hdr_limit ? ctx->hdr_base : a + 1;
        }
        hdr_wp = a;
        return start;
    }
    void put_desc(uint32_t w0, uint32_t addr, uint32_t len, uint32_t type)
    {
        const iavobj_t* o = iavobj_get(obj);
        const uint32_t s = slot ? slot : o->desc_start;
        *static_cast<bits_info_t*>(dram_virt(s)) = {w0, 900 * frame, addr & M28, len << 8 | type};
        slot = s + 16 > o->desc_limit ? o->desc_start : s + 16;
        ++frame;
    }
    void picture(const picture& p)
    {
        const uint32_t ring = ctx->mb_limit - ctx->mb_base + 1;
        for (size_t i = 0; i < p.records.size(); i++)
            *at(ctx->mb_base + uint32_t((mb_off + i) % ring)) = p.records[i];
        mb_off = uint32_t((mb_off + ((p.records.size() + 31) & ~size_t(31))) % ring);
        put_desc(frame, put_hdr(p.header), uint32_t(p.header.size()), p.type);
    }
    void other(const std::vector<uint8_t>& bytes) { put_desc(frame, put_hdr(bytes), uint32_t(bytes.size()), 5); }
    void empty_slot() { put_desc(0xffffffffu, 0xffffffffu, 0xffffff, 3); }
};

// A committed frame's bytes, read from the bits buffer (wrapping).
std::vector<uint8_t> frame_bytes(int obj, const bits_info_t& d)
{
    const iavobj_t* o = iavobj_get(obj);
    std::vector<uint8_t> v;
    uint32_t a = d.start_addr | 0xc0000000u;
    for (uint32_t i = 0; i < bits_info_len(d); i++) {
        v.push_back(*at(a));
        a = a == o->bits_limit ? o->bits_start : a + 1;
    }
    return v;
}

using iav_fixture::drain;
using iav_fixture::notice;

struct fixture {
    int obj = 0;
    int16_t queue = 0;
    cavlc_enc_ctx_t* ctx = nullptr;
};

fixture start(uint32_t threshold, uint32_t bits_size = 0x1000)
{
    printk_shutdown();
    printk_init();
    fixture f;
    EXPECT_EQ(mempool_init(), 0);
    mqueue_init();
    EXPECT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
    void* raw = nullptr;
    void* aligned = nullptr;
    EXPECT_EQ(get_align_buf(&aligned, &raw, DSP_CMD_AREA_SIZE, 32, 1), 0);
    std::memset(aligned, 0, DSP_CMD_AREA_SIZE);
    EXPECT_EQ(dsp_cmdq_init(static_cast<uint8_t*>(aligned)), 0);
    f.obj = iavobj_create(bits_size, 16 * 32);
    EXPECT_GT(f.obj, 0);
    EXPECT_EQ(iavobj_set_role(IAVOBJ_VID_ENC, f.obj), 0);
    f.queue = acre_mqueue(32);
    EXPECT_EQ(iavobj_set_notify(f.queue, f.obj, threshold), 0);
    cavlc_encode_init(&f.ctx);
    // Small rings, so that pictures wrap in them.
    EXPECT_EQ(cavlc_encode_alloc(0x100, 0x100), 0);
    cavlc_encode_setup(f.obj);
    return f;
}

void request(uint16_t mode, uint32_t count, int obj)
{
    const cavlc_task_ids_t& t = cavlc_task_ids();
    ASSERT_EQ(cavlc_send_request(t.queue, t.pool, mode, count, uint32_t(obj)), 0);
    dly_tsk(10); // the task runs
}

bool logged(const std::string& marker, const std::string& line)
{
    const auto l = core_log_after(marker);
    return std::find(l.begin(), l.end(), line) != l.end();
}

size_t count_logged(const std::string& marker, const std::string& line)
{
    const auto l = core_log_after(marker);
    return size_t(std::count(l.begin(), l.end(), line));
}

TEST(CavlcEncService, SevenFramesAreCodedCommittedAndReportedInTwoReports)
{
    sim::run_in_task([] {
        fixture f = start(100);
        std::vector<picture> pics;
        std::vector<std::vector<uint8_t>> want;
        for (int k = 0; k < 7; k++) {
            pics.push_back(make_picture(k));
            want.push_back(oracle(pics.back()));
        }
        cavlc_encode_setup(f.obj); // the oracle used the library's state
        dsp_side dsp{f.obj, f.ctx};
        dsp.hdr_wp = f.ctx->hdr_base + 0xc0; // the headers run across the ring's end
        for (const picture& p : pics)
            dsp.picture(p);
        dsp_cmd_log_enable(1);
        printk("-- mark seven");
        request(CAVLC_REQ_FRAMES, 7, f.obj);
        dsp_cmd_log_enable(0);
        // Every picture went out as the library codes it alone, though the header ring wrapped
        // on the way.
        for (uint32_t i = 0; i < 7; i++) {
            const bits_info_t* d = iavobj_peek_next_frame(f.obj, i + 1);
            ASSERT_NE(d, nullptr) << i;
            EXPECT_EQ(frame_bytes(f.obj, *d), want[i]) << "frame " << i;
            EXPECT_EQ(d->len_type & 0xff, 3u);
        }
        // Six results and then one: nothing past the six-entry arrays.
        EXPECT_TRUE(logged("-- mark seven", "DSP_LOG: num_of_cavlc_results = 6"));
        EXPECT_TRUE(logged("-- mark seven", "DSP_LOG: num_of_cavlc_results = 1"));
        EXPECT_EQ(f.ctx->total_bits[0], uint32_t(want[6].size() * 8));
        // The first frames of a recording are announced at once, below the threshold.
        EXPECT_EQ(drain(f.queue), (std::vector<notice>{{0x50000000, 7}}));
        EXPECT_EQ(cavlc_enc_stats().p_frames, 7u);
    });
}

TEST(CavlcEncService, NoticesWaitForTheThresholdAndOtherFramesAreCopied)
{
    sim::run_in_task([] {
        fixture f = start(2);
        dsp_side dsp{f.obj, f.ctx};
        dsp.picture(make_picture(0));
        request(CAVLC_REQ_FRAMES, 1, f.obj);
        EXPECT_EQ(drain(f.queue), (std::vector<notice>{{0x50000000, 1}}));
        dsp.picture(make_picture(1));
        request(CAVLC_REQ_FRAMES, 1, f.obj);
        EXPECT_TRUE(drain(f.queue).empty()); // one below the threshold of two
        // A JPEG-like frame across the header ring's end is copied whole.
        std::vector<uint8_t> jpeg(70);
        for (size_t i = 0; i < jpeg.size(); i++)
            jpeg[i] = uint8_t(i * 7 + 1);
        dsp.other(jpeg);
        dsp.picture(make_picture(2));
        request(CAVLC_REQ_FRAMES, 2, f.obj);
        EXPECT_EQ(drain(f.queue), (std::vector<notice>{{0x50000000, 2}, {0x50000001, 1}}));
        const bits_info_t* d = iavobj_peek_next_frame(f.obj, 3);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(frame_bytes(f.obj, *d), jpeg);
        // A request for nothing codes nothing and reports nothing.
        printk("-- mark none");
        dsp_cmd_log_enable(1);
        request(CAVLC_REQ_FRAMES, 0, f.obj);
        dsp_cmd_log_enable(0);
        EXPECT_FALSE(logged("-- mark none", "# cavlc results report command"));
    });
}

TEST(CavlcEncService, DrainCommitsTheEndAndAnnouncesIt)
{
    sim::run_in_task([] {
        fixture f = start(5);
        dsp_side dsp{f.obj, f.ctx};
        dsp.picture(make_picture(0));
        dsp.picture(make_picture(1));
        dsp.empty_slot();
        iav_evt_clear(0x8);
        printk("-- mark drain");
        request(CAVLC_REQ_DRAIN, 1, f.obj);
        EXPECT_TRUE(logged("-- mark drain", "===CAVLC_ENCODE_IDLE==="));
        EXPECT_EQ(iavobj_check_avail_desc(f.obj), 3); // two pictures and the end
        EXPECT_EQ(drain(f.queue), (std::vector<notice>{{0x50000000, 0xffff}}));
        EXPECT_EQ(iav_evt_wait(0x8), 0);
        printk("-- mark unknown");
        request(7, 1, f.obj);
        EXPECT_TRUE(logged("-- mark unknown", "ERR: unknown cavlc encode mode 7"));
    });
}

TEST(CavlcEncService, RingsAllocatedOnceAndReleasedOnce)
{
    sim::run_in_task([] {
        fixture f = start(1);
        printk("-- mark again");
        EXPECT_EQ(cavlc_encode_alloc(0x100, 0x100), 0);
        EXPECT_TRUE(logged("-- mark again", "========== pjpeg memory had been allocated =========="));
        EXPECT_TRUE(logged("-- mark again", "========== header memory had been allocated =========="));
        EXPECT_EQ(f.ctx->mb_base % 32, 0u);
        EXPECT_EQ(f.ctx->mb_limit - f.ctx->mb_base + 1, 0x100u);
        EXPECT_EQ(std::string(f.ctx->version), "1399");
        printk("-- mark stop");
        cavlc_encode_stop();
        cavlc_encode_stop();
        EXPECT_EQ(cavlc_encode_is_active(), 0u);
        EXPECT_EQ(count_logged("-- mark stop", "========== pjpeg memory release done ==========="), 1u);
        EXPECT_EQ(count_logged("-- mark stop", "========== header memory had been released ==========="), 1u);
        // Inactive: frames are left alone.
        EXPECT_EQ(cavlc_encode_frame(f.obj), CAVLC_FRAME_INACTIVE);
    });
}

// The encode message handler hands the DSP's new pictures to the service while it is active,
// and the end of encoding becomes the service's drain.
void put32(uint8_t* m, uint32_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        m[off + i] = uint8_t(v >> (8 * i));
}

void enc_message(uint8_t state, uint32_t total_h264)
{
    uint8_t* m = iav_result_queue().current;
    std::memset(m, 0, 128);
    put32(m, 0x60, total_h264);
    put32(m, 0x6c, 1); // video mode
    m[0x70] = state;
    iav_enc_msg_handler(0, 0);
}

TEST(CavlcEncService, TheEncodeMessageHandlerHandsOverToTheService)
{
    sim::run_in_task([] {
        fixture f = start(1);
        void* raw = nullptr;
        void* aligned = nullptr;
        ASSERT_EQ(get_align_buf(&aligned, &raw, 0x800, 32, 0), 0);
        iav_msg_queue_init(128, 0x800, static_cast<uint8_t*>(aligned));
        dsp_side dsp{f.obj, f.ctx};
        const picture a = make_picture(3), b = make_picture(4);
        dsp.picture(a);
        dsp.picture(b);
        enc_message(1, 2);
        dly_tsk(10);
        // Both pictures coded and committed by the service, not the raw header bytes.
        ASSERT_EQ(iavobj_check_avail_desc(f.obj), 2);
        const bits_info_t* d = iavobj_peek_next_frame(f.obj, 2);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->start_addr & 0xf0000000u, 0xc0000000u);
        EXPECT_GE(d->start_addr, f.ctx->out_start);
        EXPECT_EQ(drain(f.queue), (std::vector<notice>{{0x50000000, 2}}));
        dsp.empty_slot();
        enc_message(0, 2);
        dly_tsk(10);
        EXPECT_EQ(iavobj_check_avail_desc(f.obj), 3);
        EXPECT_EQ(drain(f.queue), (std::vector<notice>{{0x50000000, 0xffff}}));
    });
}

} // namespace cavlc_enc_service_test
