// cavlc: the camera's CAVLC chain on the PC.
//   cavlc roundtrip IN.h264 OUT.h264
// Each picture of a Baseline CAVLC Annex B stream goes through the firmware's CAVLC decoder into
// the DSP's decode-side records, through the DSP model's conversion into the records the DSP
// writes when it encodes, and through the firmware's CAVLC coder back into a stream.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/dsp/cavlc_records.h"
#include "tools/cavlc/cavlc_coder.h"
#include "src/iav/cavlc_lib.h"
#include "src/iav/cavld.h"

namespace {

constexpr uint32_t kMaxMbs = 36864;              // 4096 x 2304
constexpr size_t kOutWords = 16u << 20;           // decode-side output of one picture
constexpr size_t kCodedBytes = 16u << 20;         // coded output of one picture

struct nal_span {
    size_t begin, end;  // payload, start code excluded, trailing zero bytes dropped
};

std::vector<nal_span> split_nals(const std::vector<uint8_t>& d) {
    std::vector<nal_span> v;
    size_t i = 0;
    auto find_start = [&](size_t from) {
        for (size_t k = from; k + 3 <= d.size(); ++k)
            if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) return k;
        return d.size();
    };
    i = find_start(0);
    while (i < d.size()) {
        const size_t b = i + 3;
        size_t n = find_start(b);
        size_t e = n;
        while (e > b && d[e - 1] == 0) --e;
        if (e > b) v.push_back({b, e});
        i = n;
    }
    return v;
}

int fail(const char* what, unsigned picture, const std::string& detail) {
    std::fprintf(stderr, "cavlc: picture %u: %s%s%s\n", picture, what, detail.empty() ? "" : ": ", detail.c_str());
    return 1;
}

int roundtrip(const char* in_path, const char* out_path) {
    std::ifstream in(in_path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cavlc: cannot read %s\n", in_path);
        return 1;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<nal_span> nals = split_nals(data);

    std::vector<uint32_t> out_buf(kOutWords);
    std::vector<uint64_t> work((cavld_work_need(kMaxMbs) + 7) / 8);
    cavld_ctx_t ctx{};
    ctx.out_buf = out_buf.data();
    ctx.out_buf_size = static_cast<uint32_t>(out_buf.size() * 4);
    ctx.work = reinterpret_cast<uint8_t*>(work.data());
    ctx.work_size = static_cast<uint32_t>(work.size() * 8);
    ctx.max_mbs = kMaxMbs;
    cavld_setup_work(ctx);
    cavld_init(ctx);

    cavlc_tool::record_coder coder(kCodedBytes);
    std::vector<uint8_t> result;

    std::vector<uint8_t> au;
    unsigned picture = 0;
    for (size_t k = 0; k < nals.size(); ++k) {
        const nal_span& n = nals[k];
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), data.begin() + static_cast<long>(n.begin), data.begin() + static_cast<long>(n.end));
        const uint8_t type = data[n.begin] & 0x1f;
        if (type != 1 && type != 5) continue;
        if (k + 1 < nals.size() && (data[nals[k + 1].begin] & 0x1f) == 10) {
            au.insert(au.end(), {0, 0, 0, 1, 0x0a});
            ++k;
        }
        // The firmware's decoder, in place over the access unit.
        ctx.au_start = au.data();
        ctx.au_end = au.data() + au.size() - 1;
        ctx.read = ctx.au_start;
        ctx.out = out_buf.data();
        const uint32_t before = ctx.errors;
        if (cavld_decode(ctx) != 0) {
            char msg[64];
            std::snprintf(msg, sizeof msg, "error flags 0x%x", ctx.errors & ~before);
            return fail("refused by the decoder (outside the supported subset or malformed)", picture, msg);
        }
        // The DSP model's records.
        dsp::cavlc_picture_records rec;
        std::string err;
        if (!dsp::cavlc_records_from_decode(
                std::span<const uint32_t>(out_buf.data(), static_cast<size_t>(ctx.out - out_buf.data())), rec, err))
            return fail("decode-side records not understood", picture, err);
        // The firmware's coder.
        const std::span<const uint8_t> coded = coder.code(rec);
        if (coded.empty()) {
            char msg[64];
            std::snprintf(msg, sizeof msg, "enc_error %u, lib_error 0x%x", coder.io().enc_error, coder.io().lib_error);
            return fail("refused by the coder", picture, msg);
        }
        result.insert(result.end(), coded.begin(), coded.end());
        if (rec.end_of_seq) result.insert(result.end(), {0, 0, 0, 1, 0x0a});
        au.clear();
        ++picture;
    }
    if (picture == 0) {
        std::fprintf(stderr, "cavlc: %s holds no picture\n", in_path);
        return 1;
    }
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(result.data()), static_cast<std::streamsize>(result.size()));
    if (!out) {
        std::fprintf(stderr, "cavlc: cannot write %s\n", out_path);
        return 1;
    }
    std::printf("cavlc: %u pictures\n", picture);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "roundtrip") == 0) return roundtrip(argv[2], argv[3]);
    std::fprintf(stderr, "usage: cavlc roundtrip IN.h264 OUT.h264\n");
    return 2;
}
