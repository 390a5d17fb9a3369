// cavlc: the camera's CAVLC chain on the PC.
//   cavlc roundtrip IN.h264 OUT.h264
// Each picture of a Baseline CAVLC Annex B stream goes through the firmware's CAVLC decoder into
// the DSP's decode-side records, through the DSP model's conversion into the records the DSP
// writes when it encodes, and through the firmware's CAVLC coder back into a stream.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "sim/dsp/cavlc_records.h"
#include "tools/cavlc/cavlc_coder.h"
#include "tools/cavlc/param_sets.h"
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

// The decoder's and the coder's flags in words, each flag that is set.
struct flag_text {
    uint32_t flag;
    const char* text;
};
constexpr flag_text DECODER_FLAGS[] = {
    {CAVLD_ERR_START_CODE, "no four-byte start code where a unit should begin"},
    {CAVLD_ERR_PARAM_SET, "a parameter set outside the subset (interlaced, slice groups, weighted prediction "
                          "as streams with B pictures carry, or a picture beyond the decoder's size)"},
    {CAVLD_ERR_SUBSET, "a slice or macroblock outside the subset (B pictures, 16x8/8x16 or smaller partitions, "
                       "I_PCM, several slices)"},
    {CAVLD_ERR_REFS, "more than two reference pictures"},
    {CAVLD_ERR_ROOM, "the picture does not fit the decoder's buffers"},
    {CAVLD_ERR_SYNTAX, "a unit cut short or a value out of range"},
};
constexpr flag_text CODER_FLAGS[] = {
    {CAVLC_LIB_ERR_HEADER, "parameters the coder cannot handle"},
    {CAVLC_LIB_ERR_RECORD, "a macroblock record that breaks the format"},
    {CAVLC_LIB_ERR_ROOM, "the picture does not fit the output"},
};

std::string flags_in_words(std::span<const flag_text> table, uint32_t flags) {
    std::string s;
    for (const flag_text& f : table)
        if (flags & f.flag) s += (s.empty() ? "" : "; ") + std::string(f.text);
    return s.empty() ? "no reason given" : s;
}

std::string decoder_refusal(uint32_t flags) { return flags_in_words(DECODER_FLAGS, flags); }
std::string coder_refusal(uint32_t flags) { return flags_in_words(CODER_FLAGS, flags); }

// What the chain cannot take, named from the stream's parameter sets before the decoder or the
// coder turn it down with their flags: CABAC first (the stream's coding), then the picture's
// width, then a profile other than Baseline. Empty when the parameter sets are the chain's.
std::string parameter_set_refusal(const std::vector<uint8_t>& data, const std::vector<nal_span>& nals) {
    constexpr uint32_t kBaseline = 66;
    std::string width, profile;
    for (const nal_span& n : nals) {
        const uint8_t type = data[n.begin] & 0x1f;
        const std::span<const uint8_t> payload(data.data() + n.begin + 1, n.end - n.begin - 1);
        if (type == 8 && cavlc_tool::pps_cabac(payload).value_or(false))
            return "CABAC is not supported (the chain takes Baseline CAVLC streams)";
        if (type != 7 || payload.empty()) continue;
        if (const auto w = cavlc_tool::sps_width(payload); w && *w > CAVLC_MAX_MB_COLS * 16 && width.empty())
            width = "width " + std::to_string(*w) + " is over the coder's limit (" +
                    std::to_string(CAVLC_MAX_MB_COLS * 16) + ")";
        if (payload[0] != kBaseline && profile.empty())
            profile = "profile " + std::to_string(payload[0]) + " is not supported (the chain takes Baseline, " +
                      std::to_string(kBaseline) + ")";
    }
    return !width.empty() ? width : profile;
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

    if (const std::string why = parameter_set_refusal(data, nals); !why.empty())
        return fail("refused", 0, why);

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
        if (cavld_decode(ctx) != 0)
            return fail("refused by the decoder", picture, decoder_refusal(ctx.errors & ~before));
        // The DSP model's records.
        dsp::cavlc_picture_records rec;
        std::string err;
        if (!dsp::cavlc_records_from_decode(
                std::span<const uint32_t>(out_buf.data(), static_cast<size_t>(ctx.out - out_buf.data())), rec, err))
            return fail("decode-side records not understood", picture, err);
        // The firmware's coder.
        const std::span<const uint8_t> coded = coder.code(rec);
        if (coded.empty())
            return fail("refused by the coder", picture, coder_refusal(coder.io().lib_error));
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
