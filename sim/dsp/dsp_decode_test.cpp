// The DSP model's decoder seen from the ARM side: a stream that ffmpeg encoded goes into a decode
// object through the interface's own calls (set-up, decode, the bits-update notices), a few
// access units at a time as room comes free, and the pictures the model shows must be the ones
// `ffmpeg -f framemd5` finds in the same stream. A stream that is no H.264 ends with an error
// count, not a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/comsvc.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_dec_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/ucld.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tools/mkdspucode/ucode_pack.h"

namespace {

std::vector<uint8_t> partition;
int part_check(int) { return 0; }
uint32_t part_addr(int) { return 0; }
int part_read(uint32_t addr, void* buf, uint32_t len)
{
    if (addr > partition.size() || len > partition.size() - addr)
        return -1;
    std::memcpy(buf, partition.data() + addr, len);
    return 0;
}
constexpr ucld_flash_ops_t FLASH{part_check, part_addr, part_read};

std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The access units of an Annex B stream that opens each with an access unit delimiter.
std::vector<std::vector<uint8_t>> split_units(const std::vector<uint8_t>& s)
{
    std::vector<size_t> at;
    for (size_t i = 0; i + 4 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9)
            at.push_back(i);
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < at.size(); ++k)
        units.emplace_back(s.begin() + ptrdiff_t(at[k]), s.begin() + ptrdiff_t(k + 1 < at.size() ? at[k + 1] : s.size()));
    return units;
}

std::string md5_of(const sim::dsp_picture& p)
{
    AVMD5* m = av_md5_alloc();
    av_md5_init(m);
    av_md5_update(m, p.y.data(), p.y.size());
    av_md5_update(m, p.u.data(), p.u.size());
    av_md5_update(m, p.v.data(), p.v.size());
    uint8_t d[16];
    av_md5_final(m, d);
    av_free(m);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

struct played {
    std::vector<std::string> md5;
    int32_t decoded = -1, latest_pts = -1;
    uint32_t errors = 0;
    std::vector<std::string> log; // the DSP's
};

// Plays units through a decode object of ring bytes; returns what the model showed.
played play(const std::vector<std::vector<uint8_t>>& units, uint32_t ring, size_t expect)
{
    played out;
    partition = ucode_pack::make_payload();
    sim::run_in_task([&] {
        sim::harness_dsp().set_decode_tap([&](const sim::dsp_picture& p) { out.md5.push_back(md5_of(p)); });
        comsvc_init();
        irq_manager_init();
        ucld_set_flash_ops(&FLASH);
        ucld_init();
        iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE);
        ASSERT_EQ(dsp_boot(1), 0);
        const int id = iavobj_create(ring, 64 * 16);
        ASSERT_GT(id, 0);
        dsp_h264_decode_setup_t setup{};
        setup.obj_a = uint32_t(id);
        setup.dec_source = 1;
        ASSERT_EQ(iav_h264_decode_setup(&setup), 0);
        const uint32_t start = iavobj_get_bits_start(id), limit = iavobj_get_bits_limit(id);
        size_t next = 0;
        // Whole units while they fit, written at the write pointer across the ring's end.
        auto fill = [&](uint32_t& first, uint32_t& count) {
            first = iavobj_get_bits_wp(id);
            count = 0;
            while (next < units.size() && int32_t(units[next].size()) <= iavobj_query_bits_space(id)) {
                uint32_t wp = iavobj_get_bits_wp(id);
                for (uint8_t b : units[next]) {
                    *static_cast<uint8_t*>(dram_virt(wp)) = b;
                    wp = wp == limit ? start : wp + 1;
                }
                iavobj_update_bits_wp(id, uint32_t(units[next].size()));
                ++next;
                ++count;
            }
        };
        uint32_t first = 0, count = 0;
        fill(first, count);
        ASSERT_GT(count, 0u);
        dsp_h264_decode_t dec{};
        dec.bits_fifo_start = first;
        dec.bits_fifo_end = iavobj_get_bits_wp(id) == start ? limit : iavobj_get_bits_wp(id) - 1;
        dec.num_pics = count;
        ASSERT_EQ(iav_h264_decode(&dec), 0);
        for (int t = 0; t < 20000 && next < units.size(); t += 10) {
            dly_tsk(10);
            fill(first, count);
            if (count)
                iavobj_notify_decode_bits(id, first, count);
        }
        EXPECT_EQ(next, units.size()) << "the decoder stopped taking data";
        // One picture a frame, then the end of the data shows the pictures held for reordering.
        for (int t = 0; t < (expect ? 10000 : 1000) && (out.md5.size() < expect || expect == 0); t += 10)
            dly_tsk(10);
        out.decoded = iav_get_decoded_pic_number();
        out.latest_pts = iav_get_dec_latest_pts();
        out.errors = iav_get_dec_total_errors();
        iav_h264_decode_stop(0);
        dly_tsk(100);
        out.log = sim::harness_dsp().log();
        sim::harness_dsp().set_decode_tap(nullptr);
    });
    return out;
}

struct decode_case {
    const char* name;
    const char* source; // lavfi source
    const char* x264;   // encoder options
    int frames;
    uint32_t ring;      // decode object's bits size (a multiple of 8 KB)
    uint32_t pts_step;
};

constexpr decode_case DECODE_CASES[] = {
    {"ip_25fps", "testsrc=size=176x144:rate=25", "-bf 0 -g 12", 24, 256u << 10, 3600},
    {"ibbp_ntsc_ring_wraps", "testsrc2=size=320x240:rate=30000/1001", "-bf 2 -g 15", 40, 32u << 10, 3003},
};

class dsp_decode : public ::testing::TestWithParam<decode_case> {};

TEST_P(dsp_decode, pictures_match_ffmpeg_framemd5)
{
    const decode_case k = GetParam();
    const std::string file = std::string("/tmp/dsp_decode_") + k.name + ".h264";
    run(std::string("ffmpeg -v error -y -f lavfi -i ") + k.source + " -frames:v " + std::to_string(k.frames) +
        " -c:v libx264 -pix_fmt yuv420p " + k.x264 + " -bsf:v h264_metadata=aud=insert -f h264 " + file);
    const auto units = split_units(read_file(file));
    ASSERT_EQ(units.size(), size_t(k.frames));
    std::vector<std::string> want;
    std::istringstream lines(run("ffmpeg -v error -i " + file + " -f framemd5 -"));
    for (std::string l; std::getline(lines, l);)
        if (!l.empty() && l[0] != '#')
            want.push_back(l.substr(l.rfind(',') + 2));
    std::remove(file.c_str());
    ASSERT_EQ(want.size(), size_t(k.frames));

    const played got = play(units, k.ring, size_t(k.frames));
    EXPECT_EQ(got.md5, want);
    EXPECT_EQ(got.decoded, k.frames);
    EXPECT_EQ(got.latest_pts, int32_t((k.frames - 1) * k.pts_step));
    EXPECT_EQ(got.errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(cases, dsp_decode, ::testing::ValuesIn(DECODE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(dsp_decode_malformed, stream_without_pictures_is_counted_as_errors)
{
    // Bytes that look like units (start codes) but hold no decodable picture, and plain noise.
    std::vector<std::vector<uint8_t>> units;
    uint32_t x = 12345;
    for (int u = 0; u < 6; ++u) {
        std::vector<uint8_t> b = {0, 0, 0, 1, 9, 0xf0, 0, 0, 0, 1, 0x65};
        for (int i = 0; i < 3000; ++i) {
            x = x * 1103515245u + 12345u;
            b.push_back(uint8_t(x >> 16) | 1); // never a zero byte, so no stray start code
        }
        units.push_back(std::move(b));
    }
    const played got = play(units, 64u << 10, 0);
    EXPECT_TRUE(got.md5.empty());
    EXPECT_GT(got.errors, 0u);
    EXPECT_TRUE(std::any_of(got.log.begin(), got.log.end(),
                            [](const std::string& l) { return l.find("not decodable") != std::string::npos; }));
}

} // namespace
