// A PTP initiator on the built-in host for the tests of the still-image function: one
// transaction at a time over the bulk pipes, its data-in phase gathered and its response code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/usb/usb_test_rig.h"

namespace sictest {

using usb_rig::pc_t;

struct initiator {
    pc_t& pc;
    uint32_t tid = 0;

    static std::vector<uint8_t> container(uint16_t type, uint16_t code, uint32_t tid, const std::vector<uint32_t>& params)
    {
        std::vector<uint8_t> b(12 + 4 * params.size());
        auto put32 = [&b](size_t at, uint32_t v) {
            for (int i = 0; i < 4; i++)
                b[at + size_t(i)] = uint8_t(v >> (8 * i));
        };
        put32(0, uint32_t(b.size()));
        b[4] = uint8_t(type);
        b[5] = uint8_t(type >> 8);
        b[6] = uint8_t(code);
        b[7] = uint8_t(code >> 8);
        put32(8, tid);
        for (size_t i = 0; i < params.size(); i++)
            put32(12 + 4 * i, params[i]);
        return b;
    }
    static uint32_t get32(const std::vector<uint8_t>& b, size_t at)
    {
        return at + 4 <= b.size() ? uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24) : 0;
    }

    struct reply {
        bool stalled = false;
        int response = -1;
        std::vector<uint8_t> data;  // the data phase, header removed
    };

    // One transaction without a data-out phase: the data-in phase (if any), then the response.
    reply run(uint16_t code, const std::vector<uint32_t>& params, bool data_in = false, uint32_t use_tid = ~0u)
    {
        reply r;
        const uint32_t t = use_tid == ~0u ? tid++ : use_tid;
        if (!pc.check(pc.host.bulk_out(pc.info.bulk_out, container(1, code, t, params), true), "command"))
            return r;
        for (int phase = 0; phase < 2; phase++) {
            std::vector<uint8_t> in;
            const int rc = pc.host.bulk_in(pc.info.bulk_in, in, 1 << 20);
            if (rc == sim::USB_HOST_STALL) {
                r.stalled = true;
                return r;
            }
            if (!pc.check(rc, "bulk in"))
                return r;
            if (in.size() < 12)
                continue;
            const uint16_t type = uint16_t(in[4] | in[5] << 8);
            if (type == 2) {
                const uint32_t len = get32(in, 0);
                while (in.size() < len) {
                    std::vector<uint8_t> more;
                    if (!pc.check(pc.host.bulk_in(pc.info.bulk_in, more, len - in.size()), "data"))
                        return r;
                    in.insert(in.end(), more.begin(), more.end());
                }
                r.data.assign(in.begin() + 12, in.end());
                continue;
            }
            if (type == 3) {
                r.response = in[6] | in[7] << 8;
                return r;
            }
        }
        (void)data_in;
        return r;
    }
};

// The UTF-16 string of a PTP dataset at offset at (a count byte, then the characters with their
// terminator), narrowed; at moves past it.
inline std::string ptp_string(const std::vector<uint8_t>& d, size_t& at)
{
    std::string s;
    if (at >= d.size())
        return s;
    const size_t n = d[at++];
    for (size_t i = 0; i < n && at + 1 < d.size(); ++i, at += 2)
        if (d[at] || d[at + 1])
            s.push_back(char(d[at]));
    return s;
}

} // namespace sictest
