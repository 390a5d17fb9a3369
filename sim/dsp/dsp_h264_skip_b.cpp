#include "sim/dsp/dsp_h264_skip_b.h"

#include <bit>

namespace sim {
namespace {

// Exp-Golomb reader over an RBSP (emulation prevention removed); reads past the end give zeros
// and mark it failed.
struct rbsp_reader {
    std::vector<uint8_t> b;
    size_t pos = 0;
    bool failed = false;
    explicit rbsp_reader(std::span<const uint8_t> nal)
    {
        for (size_t i = 0; i < nal.size(); ++i) {
            if (nal[i] == 3 && b.size() >= 2 && b[b.size() - 1] == 0 && b[b.size() - 2] == 0)
                continue;
            b.push_back(nal[i]);
        }
    }
    unsigned u(unsigned n)
    {
        unsigned v = 0;
        for (unsigned i = 0; i < n; ++i, ++pos) {
            if (pos / 8 >= b.size()) {
                failed = true;
                v <<= 1;
                continue;
            }
            v = v << 1 | (b[pos / 8] >> (7 - pos % 8) & 1);
        }
        return v;
    }
    unsigned ue()
    {
        unsigned z = 0;
        while (!u(1)) {
            if (failed || ++z > 31) {
                failed = true;
                return 0;
            }
        }
        return z ? (1u << z) - 1 + u(z) : 0;
    }
    int se()
    {
        const unsigned k = ue();
        return k & 1 ? int((k + 1) / 2) : -int(k / 2);
    }
};

struct rbsp_writer {
    std::vector<uint8_t> b;
    unsigned bits = 0;
    void u(unsigned n, unsigned v)
    {
        for (unsigned i = n; i-- > 0; ++bits) {
            if (bits % 8 == 0)
                b.push_back(0);
            b.back() |= uint8_t((v >> i & 1) << (7 - bits % 8));
        }
    }
    void ue(uint32_t v)
    {
        const unsigned len = unsigned(std::bit_width(uint64_t(v) + 1));
        u(len - 1, 0);
        u(len, v + 1);
    }
    void trailing()
    {
        u(1, 1);
        while (bits % 8)
            u(1, 0);
    }
};

void put_nal(std::vector<uint8_t>& out, uint8_t head, const std::vector<uint8_t>& rbsp)
{
    static constexpr uint8_t START[4] = {0, 0, 0, 1};
    out.insert(out.end(), START, START + 4);
    out.push_back(head);
    unsigned zeros = 0;
    for (const uint8_t c : rbsp) {
        if (zeros >= 2 && c <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(c);
        zeros = c == 0 ? zeros + 1 : 0;
    }
}

bool read_sps(rbsp_reader r, h264_stream_params& p)
{
    const unsigned profile = r.u(8);
    r.u(16); // constraint flags, level
    r.ue();  // sps id
    static constexpr unsigned HIGH[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    for (const unsigned h : HIGH) {
        if (profile != h)
            continue;
        if (r.ue() == 3)
            r.u(1);
        r.ue();
        r.ue();
        r.u(1);
        if (r.u(1)) // scaling matrices: never written by our encoder
            return false;
    }
    p.log2_max_frame_num = r.ue() + 4;
    p.poc_type = r.ue();
    if (p.poc_type != 0) // B pictures need explicit order counts
        return false;
    p.log2_max_poc_lsb = r.ue() + 4;
    r.ue(); // reference frames
    r.u(1); // gaps allowed
    const uint32_t w = r.ue() + 1, h = r.ue() + 1;
    p.frame_mbs_only = r.u(1);
    p.mbs = w * h * (p.frame_mbs_only ? 1 : 2);
    return !r.failed && p.log2_max_frame_num <= 16 && p.log2_max_poc_lsb <= 16;
}

bool read_pps(rbsp_reader r, h264_stream_params& p)
{
    p.pps_id = r.ue();
    r.ue(); // sps id
    p.cabac = r.u(1);
    p.bottom_field_poc = r.u(1);
    if (r.ue() != 0) // slice groups
        return false;
    r.ue();
    r.ue(); // default reference counts
    r.u(1); // weighted prediction
    p.weighted_bipred = r.u(2);
    r.se();
    r.se();
    r.se();
    p.deblocking_control = r.u(1);
    r.u(1); // constrained intra
    p.redundant_pic_cnt = r.u(1);
    return !r.failed && !p.cabac && p.weighted_bipred != 1;
}

} // namespace

bool h264_read_stream_params(std::span<const uint8_t> au, h264_stream_params& out)
{
    h264_stream_params p;
    bool sps = false, pps = false;
    for (size_t i = 0; i + 4 < au.size();) {
        if (!(au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1)) {
            ++i;
            continue;
        }
        size_t end = i + 4;
        while (end + 3 < au.size() && !(au[end] == 0 && au[end + 1] == 0 && au[end + 2] == 0 && au[end + 3] == 1))
            ++end;
        if (end + 3 >= au.size())
            end = au.size();
        const auto nal = au.subspan(i + 4, end - i - 4);
        if ((nal[0] & 0x1f) == 7)
            sps = read_sps(rbsp_reader(nal.subspan(1)), p);
        else if ((nal[0] & 0x1f) == 8)
            pps = read_pps(rbsp_reader(nal.subspan(1)), p);
        i = end;
    }
    if (!sps || !pps)
        return false;
    out = p;
    return true;
}

std::vector<uint8_t> h264_skip_b_picture(const h264_stream_params& p, unsigned frame_num, unsigned poc_lsb)
{
    std::vector<uint8_t> au;
    rbsp_writer aud;
    aud.u(3, 2); // primary picture types I, P, B
    aud.trailing();
    put_nal(au, 0x09, aud.b);

    rbsp_writer s;
    s.ue(0); // first macroblock
    s.ue(6); // B, every slice of the picture
    s.ue(p.pps_id);
    s.u(p.log2_max_frame_num, frame_num & ((1u << p.log2_max_frame_num) - 1));
    if (!p.frame_mbs_only)
        s.u(1, 0); // a frame
    s.u(p.log2_max_poc_lsb, poc_lsb & ((1u << p.log2_max_poc_lsb) - 1));
    if (p.bottom_field_poc)
        s.ue(0); // delta_pic_order_cnt_bottom se(0)
    if (p.redundant_pic_cnt)
        s.ue(0);
    s.u(1, 1); // spatial direct: with both lists on one picture, a copy of it
    s.u(1, 1); // one reference each way
    s.ue(0);
    s.ue(0);
    s.u(1, 0); // lists as initialised
    s.u(1, 0);
    s.ue(0); // slice_qp_delta se(0)
    if (p.deblocking_control)
        s.ue(1); // no deblocking: nothing to smooth
    s.ue(p.mbs); // every macroblock skipped
    s.trailing();
    put_nal(au, 0x01, s.b); // nal_ref_idc 0: nothing refers to it
    return au;
}

} // namespace sim
