// CAVLC decoding of 1080p pictures into the DSP's decode-side records, and CAVLC coding of 720p
// pictures (the widest the coder's neighbour context holds) from the DSP's records, on one core,
// each beside ffmpeg decoding the same stream with one thread.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "sim/dsp/cavlc_records.h"
#include "src/iav/cavlc_lib.h"
#include "src/iav/cavld.h"

namespace {

// Makes a short H.264 stream with the ffmpeg command, holds it in memory and compares our rate
// with ffmpeg's, keeping the fastest pass on each side. Each call of run decodes every access
// unit. With `code` set, the first decode pass also captures the records, and the coder is then
// timed on them in place of the decoder. The steps depend on one another: the stream must exist
// before ffmpeg is timed, and decoding must succeed before there is anything to code. A failed
// step makes main return 1, while a missed target is only printed.
constexpr int kFrames = 30;
constexpr int kPasses = 2;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Access units with four-byte start codes, as a demuxer hands them over.
std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t>& d) {
    std::vector<std::vector<uint8_t>> aus;
    std::vector<uint8_t> au;
    std::vector<size_t> starts;
    // Writing the bound as i + 3 <= size keeps it from underflowing on input shorter than three
    // bytes. Each entry is the offset of the byte after 00 00 01, the NAL unit's header.
    for (size_t i = 0; i + 3 <= d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size(); ++k) {
        // The unit ends where the next 00 00 01 begins, and the loop then drops trailing zeros,
        // including the first zero of a four-byte start code. With such a code at offset 10, the
        // next entry is 14, e starts at 11 and is trimmed to 10.
        size_t e = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
        while (e > starts[k] && d[e - 1] == 0) --e;
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), d.begin() + static_cast<long>(starts[k]), d.begin() + static_cast<long>(e));
        // NAL types 1 and 5 are coded slices, and each one closes an access unit, with the
        // parameter sets gathered before it. This relies on one slice per picture: a picture in
        // several slices would become several units.
        const int type = d[starts[k]] & 0x1f;
        if (type == 1 || type == 5) {
            aus.push_back(au);
            au.clear();
        }
    }
    return aus;
}

struct result {
    // Pictures per second, so higher is better; both are written only when run succeeds.
    double ours, theirs;
};

// Makes the stream, times ffmpeg on it and decodes it; with `code`, also turns each picture into
// the DSP's records and times the coder on them instead.
bool run(const char* size, uint32_t max_mbs, bool code, result& res) {
    // The process id keeps two benchmarks running at once from sharing a file.
    const std::string path = "/tmp/cavld_bench_" + std::to_string(getpid()) + ".h264";
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::string(size) + ":rate=30 -frames:v " +
                             std::to_string(kFrames) +
                             " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params "
                             "cabac=0:ref=2:partitions=i4x4:keyint=30:threads=1:crf=20 -f h264 " + path;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "cavld_bench: ffmpeg could not make the stream\n");
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto aus = access_units(data);

    // The reference: ffmpeg decoding the same stream on one thread.
    const std::string ref = "ffmpeg -v error -threads 1 -i " + path + " -f null - ";
    // Larger than any real pass, so the first measurement replaces it.
    double ref_best = 1e9;
    for (int p = 0; p < kPasses; ++p) {
        // This time covers ffmpeg's start-up and file reading as well, which our in-memory loop
        // does not have.
        const auto t = std::chrono::steady_clock::now();
        if (std::system(ref.c_str()) != 0) return false;
        ref_best = std::min(ref_best, seconds_since(t));
    }
    std::remove(path.c_str());

    // 64-bit elements give the byte work area eight-byte alignment, and the size is rounded up to
    // whole elements.
    std::vector<uint64_t> work((cavld_work_need(max_mbs) + 7) / 8);
    std::vector<uint32_t> out(4u << 20);
    cavld_ctx_t ctx{};
    ctx.work = reinterpret_cast<uint8_t*>(work.data());
    ctx.work_size = static_cast<uint32_t>(work.size() * 8);
    ctx.max_mbs = max_mbs;
    ctx.out_buf = out.data();
    ctx.out_buf_size = static_cast<uint32_t>(out.size() * 4);
    // The work area is set up once; cavld_init and cavld_close then bracket each pass.
    cavld_setup_work(ctx);
    std::vector<dsp::cavlc_picture_records> records(code ? aus.size() : 0);
    double best = 1e9;
    std::vector<uint8_t> au;
    for (int p = 0; p < kPasses; ++p) {
        cavld_init(ctx);
        const auto t = std::chrono::steady_clock::now();
        for (size_t i = 0; i < aus.size(); ++i) {
            // The copy lies inside the timed span, so its cost counts against our rate.
            au = aus[i];  // decoding works in place
            ctx.au_start = au.data();
            ctx.au_end = au.data() + au.size() - 1;
            ctx.read = au.data();
            // Rewound for every picture, because the record conversion below takes everything from
            // out.data() up to ctx.out as one picture.
            ctx.out = out.data();
            if (cavld_decode(ctx) != 0) {
                std::fprintf(stderr, "cavld_bench: picture refused, flags 0x%x\n", ctx.errors);
                return false;
            }
            // One capture per picture is enough. The conversion slows this pass, but the decode
            // time is discarded when coding is measured.
            if (code && p == 0) {
                std::string err;
                if (!dsp::cavlc_records_from_decode(
                        std::span<const uint32_t>(out.data(), static_cast<size_t>(ctx.out - out.data())), records[i], err))
                    return false;
                records[i].records.resize(records[i].records.size() + 32);
            }
        }
        best = std::min(best, seconds_since(t));
        cavld_close(ctx);
    }
    if (code) {
        std::vector<uint8_t> coded(8u << 20);
        cavlc_lib_io io{};
        io.out_start = coded.data();
        io.out_end = coded.data() + coded.size() - 1;
        // Drops the decode time, so that ours becomes the coder's rate alone.
        best = 1e9;
        for (int p = 0; p < kPasses; ++p) {
            const auto t = std::chrono::steady_clock::now();
            for (size_t i = 0; i < records.size(); ++i) {
                auto& r = records[i];
                io.hdr_base = r.header.data();
                io.frame_hdr = io.hdr_base;
                io.hdr_limit = r.header.data() + r.header.size() - 1;
                io.mb_base = r.records.data();
                io.mb_limit = r.records.data() + r.records.size() - 1;
                // Set-up runs once per pass, after the first picture's pointers are in place.
                if (i == 0) cavlc_lib_setup(io);
                io.mb_rp = io.mb_base;
                // Each picture overwrites the one before, so the whole buffer is offered as room
                // every time.
                io.out_wp = io.out_start;
                io.out_room = static_cast<uint32_t>(coded.size());
                cavlc_lib_code_frame(io, static_cast<uint32_t>(r.header.size() * 8));
                if (io.lib_error || io.enc_error) return false;
            }
            best = std::min(best, seconds_since(t));
        }
    }
    res.ours = static_cast<double>(aus.size()) / best;
    res.theirs = static_cast<double>(aus.size()) / ref_best;
    return true;
}

} // namespace

int main() {
    result dec{}, enc{};
    // The limits are counts of 16x16 macroblocks: 1080 lines need 67.5 rows, rounded up to 68,
    // while 720 lines are exactly 45.
    if (!run("1920x1080", 120 * 68, false, dec) || !run("1280x720", 80 * 45, true, enc)) return 1;
    const double rd = dec.ours / dec.theirs;
    std::printf("BENCH cavld_decode_1080p: %.1f pictures/s vs ffmpeg -threads 1 %.1f pictures/s = ratio %.2f, "
                "target >= 0.5: %s\n",
                dec.ours, dec.theirs, rd, rd >= 0.5 ? "held" : "missed");
    const double re = enc.ours / enc.theirs;
    std::printf("BENCH cavlc_code_720p: %.1f pictures/s vs ffmpeg -threads 1 decoding %.1f pictures/s = ratio %.2f, "
                "target >= 0.5: %s\n",
                enc.ours, enc.theirs, re, re >= 0.5 ? "held" : "missed");
    return 0;
}
