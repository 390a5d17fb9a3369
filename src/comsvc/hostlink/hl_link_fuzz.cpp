// Words from a debugger on the debug channel through the host link: DCC frame sync and checks,
// the link layer (data, acknowledgements, holds, probes, the memory modes that stay refused
// without hostdbg=on) and the transport header of every data frame, handled by the runtime's
// receive task on the kept machine. The peer acknowledges the camera's data frames, as the host
// agent does, so the camera's answers never wait out their retries.
//
// Input: records of a link type byte, a sequence byte, a big-endian 16-bit length (modulo 1500)
// and that many bytes of body, each sent in one whole DCC frame; a type byte of 0xff sends its
// body as raw channel words instead (noise: any "DEP_" word is left out, so noise never starts a
// frame). A data frame for one of the camera's service ports (1 "DBG", 2 "brs", 4 "VTTY") goes
// to that port plus 0x100 instead: those services act on the camera's tasks and memory for a
// trusted host, and are not what this target reads.
#include <cstring>
#include <deque>
#include <vector>

#include "sim/cpu/cp14.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/hostlink/dlink.h"
#include "src/comsvc/hostlink/hl_start.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

using bytes = std::vector<uint8_t>;

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One DCC frame around data, as channel words.
void frame_words(const bytes& data, std::deque<uint32_t>& out)
{
    bytes f(12);
    std::memcpy(f.data(), "DEP_HEAD", 8);
    uint8_t sum = 0;
    for (uint8_t b : data)
        sum = uint8_t(sum + b);
    f[8] = uint8_t(data.size() >> 8);
    f[9] = uint8_t(data.size());
    f[10] = sum;
    f[11] = uint8_t(f[8] + f[9] + f[10]);
    f.insert(f.end(), data.begin(), data.end());
    f.resize(f.size() + (4 - data.size() % 4) % 4, 0);
    f.insert(f.end(), {'E', 'N', 'D', '_', 'D', 'A', 'T', 'A'});
    for (std::size_t i = 0; i < f.size(); i += 4)
        out.push_back(le32(&f[i]));
}

bytes link_frame(uint8_t type, uint8_t seq, const bytes& body)
{
    bytes f(DLINK_HDR);
    f[0] = type;
    f[1] = seq;
    const uint32_t n = uint32_t(body.size());
    for (int i = 0; i < 4; ++i)
        f[4 + i] = uint8_t(n >> (8 * i));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The debugger: words queued for the camera; the camera's frames read back for their
// acknowledgements.
struct debugger : sim::dcc_host_port {
    std::deque<uint32_t> to_core;
    std::vector<uint32_t> from_core;

    bool word_from_core(uint32_t w) override
    {
        from_core.push_back(w);
        // A frame ends with "END_DATA": find its start and acknowledge a data frame.
        const std::size_t n = from_core.size();
        if (n < 2 || from_core[n - 2] != 0x5f444e45u || w != 0x41544144u)
            return true;
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (from_core[i] == 0x5f504544u && from_core[i + 1] == 0x44414548u && i + 4 <= n) {
                const uint32_t first = from_core[i + 3]; // the link header's first word
                if (uint8_t(first) == DLINK_DATA)
                    frame_words(link_frame(DLINK_ACK, uint8_t(first >> 8), {}), to_core);
                break;
            }
        from_core.clear();
        return true;
    }
    bool word_to_core(uint32_t& w) override
    {
        if (to_core.empty())
            return false;
        w = to_core.front();
        to_core.pop_front();
        return true;
    }
};

debugger& peer()
{
    static debugger d;
    return d;
}

void start_runtime()
{
    hl_runtime_start();
    hl_runtime_finish();
    cpu_irq_enable();
    sim::dcc_attach(&peer());
    dly_tsk(1); // the runtime's tasks open their ports
}

} // namespace

DASHCAM_FUZZ_TARGET(hl_link)
{
    std::deque<uint32_t> words;
    for (std::size_t at = 0; at + 4 <= size;) {
        const uint8_t type = data[at], seq = data[at + 1];
        const std::size_t n = std::min<std::size_t>((data[at + 2] << 8 | data[at + 3]) % 1500, size - at - 4);
        bytes body(data + at + 4, data + at + 4 + n);
        at += 4 + n;
        if (type == 0xff) {
            for (std::size_t i = 0; i + 4 <= body.size(); i += 4)
                if (le32(&body[i]) != 0x5f504544u)
                    words.push_back(le32(&body[i]));
            continue;
        }
        if (type == DLINK_DATA && body.size() >= 4) {
            const uint16_t port = uint16_t(body[2] | body[3] << 8);
            if (port == 1 || port == 2 || port == 4)
                body[3] = uint8_t(body[3] + 1);
        }
        frame_words(link_frame(type, seq, body), words);
    }
    fuzz_support::in_task([&] {
        static const bool started = (start_runtime(), true);
        (void)started;
        debugger& d = peer();
        d.to_core.insert(d.to_core.end(), words.begin(), words.end());
        // The channel drains one word a poll; then the answers go out.
        for (int ms = 0; ms < 10000 && !d.to_core.empty(); ++ms)
            dly_tsk(1);
        dly_tsk(20);
        d.to_core.clear();
    });
    return 0;
}
