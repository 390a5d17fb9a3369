/*
 * Brings the DSP interface up for tests with a byte vector in place of flash. run_interface fills
 * the vector, starts the services in a simulated task and runs the test's body; run_booted adds
 * the DSP boot on top. The remaining helpers set up JPEG objects and captures and read back queues
 * and picture objects, and they need the interface to be started.
 */
#include "src/iav/testutil/iav_boot_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/mqueue.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_still_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_obj.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tools/mkdspucode/ucode_pack.h"

namespace iav_fixture {
namespace {

// Shared by all tests of the process and replaced by each load_partition; the loader task reads it
// while the body may already be running.
std::vector<uint8_t> partition;

int part_check(int) { return 0; }
// The partition starts at address 0, so an offset from its table is also the index into the
// vector.
uint32_t part_addr(int) { return 0; }
int part_read(uint32_t addr, void* buf, uint32_t len)
{
    // The address is tested first so that the subtraction cannot wrap; adding addr and len instead
    // could overflow and let a bad range through.
    if (addr > partition.size() || len > partition.size() - addr)
        return -1;
    std::memcpy(buf, partition.data() + addr, len);
    return 0;
}

} // namespace

const ucld_flash_ops_t partition_flash{part_check, part_addr, part_read};

void load_partition(std::vector<uint8_t> image) { partition = std::move(image); }
void load_partition() { load_partition(ucode_pack::make_payload()); }

void start_interface()
{
    comsvc_init();
    irq_manager_init();
    // Before ucld_init, which checks the image through these calls and starts the task that reads
    // it.
    ucld_set_flash_ops(&partition_flash);
    ucld_init();
    iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE);
}

void run_interface(const std::function<void()>& body, const sim::harness_options& opt)
{
    load_partition();
    sim::run_in_task(
        [&] {
            start_interface();
            body();
        },
        opt);
}

void run_booted(const std::function<void()>& body, const boot_options& opt)
{
    run_interface(
        [&] {
            ASSERT_EQ(dsp_boot(opt.mode), 0);
            if (opt.settle_ms > 0)
                dly_tsk(opt.settle_ms);
            body();
        },
        opt.harness);
}

std::vector<notice> drain(int16_t q)
{
    std::vector<notice> out;
    uint32_t m = 0;
    uintptr_t a = 0, b = 0;
    while (prcv_mqueue(q, &m, &a, &b) == 0)
        out.push_back({m, a});
    return out;
}

// A frame must be waiting, as the descriptor is used at once. Its fields and bytes are copied out
// before the removal gives the space back.
taken_frame take_frame(int obj)
{
    const iavobj_t* o = iavobj_get(obj);
    const bits_info_t* d = iavobj_peek_next_frame(obj, 1);
    taken_frame f;
    f.number = d->frame_num;
    f.type = d->len_type & 0xff;
    f.pts = d->pts;
    const uint32_t len = bits_info_len(*d);
    const uint32_t off = d->start_addr - o->bits_start;
    const auto* ring = static_cast<const uint8_t*>(dram_virt(o->bits_start));
    // In a ring of 4096 bytes, a frame of 200 at offset 4000 takes 96 bytes from the end and 104
    // from the start. A start address outside the ring yields no bytes.
    for (uint32_t i = 0; i < len && off < o->bits_size; ++i)
        f.bytes.push_back(ring[(off + i) % o->bits_size]);
    EXPECT_EQ(iavobj_remove_next_frame(obj), 0);
    return f;
}

int jpeg_object(uint32_t bits_size, int quality)
{
    const int obj = iavobj_create(bits_size, 64 * 16);
    // EXPECT rather than ASSERT, since gtest's fatal checks cannot be used in a function that
    // returns a value.
    EXPECT_GT(obj, 0);
    static constexpr uint8_t STD[64] = {
        16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
    };
    // Keeps a quality of 0 from dividing by zero below.
    quality = std::clamp(quality, 1, 100);
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    dsp_jpeg_encode_setup_t rec{};
    rec.chroma_format = 1;
    // Quality 25 gives scale 200, so the entry 16 becomes (16 * 200 + 50) / 100 = 32. Quality 100
    // gives scale 0, where the lower clamp keeps the divisors at 1; quality 1 gives 5000, where
    // the upper one keeps them within a byte.
    for (int i = 0; i < 64; ++i)
        rec.quant_matrix[i] = rec.quant_matrix[64 + i] = uint8_t(std::clamp((STD[i] * scale + 50) / 100, 1, 255));
    rec.jpeg_obj = uint32_t(obj);
    EXPECT_EQ(iav_jpeg_encode_setup(&rec, 0), 0);
    return obj;
}

int raw_still_capture(int obj, uint16_t w, uint16_t h, uint32_t pictures)
{
    dsp_still_capture_t cap{};
    cap.output_select = 0x82;
    cap.number_frames_to_capture = pictures;
    cap.vidcap_w = cap.main_w = cap.encode_w = w;
    cap.vidcap_h = cap.main_h = cap.encode_h = h;
    cap.thumbnail_w = 160, cap.thumbnail_h = 120;
    cap.jpeg_obj = uint32_t(obj);
    return iav_still_capture(&cap, 0);
}

} // namespace iav_fixture
