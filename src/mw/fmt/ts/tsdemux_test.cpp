// The TS demuxer on hostile files: a stream from ffmpeg's mpegts muxer on the camera's PIDs, then
// cut, desynchronised, with lengths that do not fit their packet, a program map whose descriptors
// run past its section, and no video at all. Each plays without a read out of range (make
// test-san) and raises the error flag where nothing can be played.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/fmt/ts/tsdemux_rig.h"
#include "src/mw/fmt/ts/tsmux.h"

namespace fx = fmt_fixture;

namespace {

using bytes = std::vector<uint8_t>;

bytes ffmpeg_ts()
{
    const std::string f = fx::temp_path("hostile_base.ts");
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=30 -f lavfi "
                            "-i sine=frequency=800:sample_rate=48000 -map 0:v -map 1:a -c:a aac -b:a 24k -t 0.5 "
                            "-c:v libx264 -bf 0 -g 15 -keyint_min 15 -sc_threshold 0 -pix_fmt yuv420p -x264-params "
                            "aud=1 -f mpegts -mpegts_pmt_start_pid 0x100 -streamid 0:0x1011 -streamid 1:0x1100 " +
                            f + " < /dev/null";
    EXPECT_EQ(fx::sh(cmd), "");
    const std::string s = fx::read_file(f);
    fx::sh("rm -f " + f);
    return {s.begin(), s.end()};
}

uint16_t pid_of(const bytes& b, size_t k) { return uint16_t((b[k * 188 + 1] & 0x1f) << 8 | b[k * 188 + 2]); }

// The packet numbers of a PID (only those starting a unit when pusi).
std::vector<size_t> packets_of(const bytes& b, uint16_t pid, bool pusi)
{
    std::vector<size_t> out;
    for (size_t k = 0; (k + 1) * 188 <= b.size(); ++k)
        if (b[k * 188] == 0x47 && pid_of(b, k) == pid && (!pusi || (b[k * 188 + 1] & 0x40)))
            out.push_back(k);
    return out;
}

} // namespace

TEST(fmt_tsdemux, hostile_streams_play_what_they_can_and_read_nothing_out_of_range)
{
    struct hostile_case {
        const char* name;
        void (*spoil)(bytes&);
        bool error;    // the error flag, nothing fed
        bool plays;    // pictures fed
    };
    // clang-format off
    const hostile_case cases[] = {
        {"as written", [](bytes&) {}, false, true},
        {"truncated mid-packet", [](bytes& b) { b.resize(b.size() / 2 + 77); }, false, true},
        {"first sync byte lost", [](bytes& b) { b[0] = 0x00; }, true, false},
        {"sync lost in the middle", [](bytes& b) {
            for (size_t k : packets_of(b, TS_PID_VIDEO, false)) if (k > 10 && k % 3 == 0) b[k * 188] = 0x46; }, false, true},
        {"adaptation length 200", [](bytes& b) {
            for (size_t k : packets_of(b, TS_PID_VIDEO, false)) if (k > 20 && k % 2) { b[k * 188 + 3] |= 0x30; b[k * 188 + 4] = 200; } },
         false, true},
        {"audio PES length 3", [](bytes& b) {
            for (size_t k : packets_of(b, TS_PID_AUDIO, true)) { b[k * 188 + 8] = 0; b[k * 188 + 9] = 3; } }, false, true},
        {"video PES header length past the packet", [](bytes& b) {
            for (size_t k : packets_of(b, TS_PID_VIDEO, true)) { const size_t at = k * 188 + 4 + ((b[k * 188 + 3] & 0x20) ? 1 + b[k * 188 + 4] : 0); if (at + 8 < b.size()) b[at + 8] = 0xff; } },
         true, false},
        {"program map descriptors past the section", [](bytes& b) {
            for (size_t k : packets_of(b, TS_PID_PMT, true)) { b[k * 188 + 5 + 12 + 3] = 0xf3; b[k * 188 + 5 + 12 + 4] = 0xff; } },
         true, false},
        {"no video PES", [](bytes& b) {
            for (size_t k : packets_of(b, TS_PID_VIDEO, false)) { b[k * 188 + 1] = 0x1f; b[k * 188 + 2] = 0xff; } }, true, false},
        {"empty", [](bytes& b) { b.clear(); }, true, false},
    };
    // clang-format on
    const bytes base = ffmpeg_ts();
    ASSERT_GT(base.size(), 188u * 20);
    std::vector<tsdemux_rig_result> got;
    fx::run("tsdemux_hostile", [&] {
        const int vobj = fx::decoder_object(IAVOBJ_VID_DEC, 1u << 20, 64);
        const int aobj = fx::decoder_object(IAVOBJ_AUD_DEC, 256u << 10, 64);
        for (const hostile_case& c : cases) {
            bytes b = base;
            c.spoil(b);
            got.push_back(tsdemux_rig_play(b, vobj, aobj));
        }
    });
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(got[i].open, 0);
        EXPECT_EQ(got[i].err != 0, cases[i].error);
        EXPECT_EQ(got[i].fed > 0, cases[i].plays) << got[i].fed;
    }
    // Undamaged, every picture of the half second is fed.
    EXPECT_EQ(got[0].fed, 15u);
}
