#include "sim/world/log_mirror.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/regs.h"

namespace sim {
namespace {

// Where the firmware keeps its core log (fixed by its memory map).
constexpr uint32_t CORE_LOG_BASE = 0xc00a0000u;
constexpr uint32_t CORE_LOG_SIZE = 0x20000u;
constexpr sim_time LOOK_PERIOD = 10 * MS;
// The ring is compared in blocks; a block unchanged since the last look ends the new text.
constexpr uint32_t BLOCK = 4096;

struct mirror_state {
    FILE* out = nullptr;
    event_id next = 0;
    std::vector<uint8_t> shadow;  // the ring as it was at the last look
    uint32_t pos = 0;             // where the text not yet shown begins
    bool pending_cr = false;
};

mirror_state& state()
{
    static mirror_state s;
    return s;
}

void emit(mirror_state& s, const uint8_t* text, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++) {
        const uint8_t c = text[i];
        if (c == 0)
            continue;
        if (s.pending_cr && c != '\n')
            std::fputc('\r', s.out);
        s.pending_cr = c == '\r';
        if (!s.pending_cr)
            std::fputc(c, s.out);
    }
}

// How far past s.pos the new text reaches: up to the last byte that changed to something other
// than 0 (the firmware clears the ring with zeros when its print service starts, and its text
// never holds a 0). Bytes inside the new text that happen to equal the old ones are part of it.
uint32_t new_text_length(const mirror_state& s, const uint8_t* ring)
{
    uint32_t length = 0;
    for (uint32_t scanned = 0; scanned < CORE_LOG_SIZE;) {
        const uint32_t at = (s.pos + scanned) % CORE_LOG_SIZE;
        const uint32_t n = std::min({BLOCK, CORE_LOG_SIZE - at, CORE_LOG_SIZE - scanned});
        if (std::memcmp(ring + at, s.shadow.data() + at, n) == 0)
            break;
        for (uint32_t i = n; i-- > 0;) {
            if (ring[at + i] != s.shadow[at + i] && ring[at + i] != 0) {
                length = scanned + i + 1;
                break;
            }
        }
        scanned += n;
    }
    return length;
}

void look(mirror_state& s)
{
    if (!s.out || !dram_contains(CORE_LOG_BASE, CORE_LOG_SIZE))
        return;
    const auto* ring = static_cast<const uint8_t*>(dram_virt(CORE_LOG_BASE));
    // The last byte shown has gone back to 0: the log was cleared and its writer starts over.
    if (s.pos > 0 && ring[s.pos - 1] == 0 && s.shadow[s.pos - 1] != 0) {
        std::fill(s.shadow.begin(), s.shadow.end(), 0);
        s.pos = 0;
    }
    uint32_t len = new_text_length(s, ring);
    if (len == 0)
        return;
    while (len > 0) {
        const uint32_t n = std::min(len, CORE_LOG_SIZE - s.pos);
        emit(s, ring + s.pos, n);
        std::memcpy(s.shadow.data() + s.pos, ring + s.pos, n);
        s.pos = (s.pos + n) % CORE_LOG_SIZE;
        len -= n;
    }
    std::fflush(s.out);
}

void tick();

// The looks are not something the machine waits for: a camera that has nothing else left to do
// is still dead-locked.
event_id schedule_look() { return clock_at_watchdog(clock_now() + LOOK_PERIOD, tick); }

void tick()
{
    mirror_state& s = state();
    s.next = 0;
    if (!s.out)
        return;
    look(s);
    s.next = schedule_look();
}

} // namespace

void log_mirror_start(FILE* out)
{
    mirror_state& s = state();
    if (s.next)
        clock_cancel(s.next);
    s = mirror_state{};
    s.out = out;
    s.shadow.assign(CORE_LOG_SIZE, 0);
    // What the ring holds already is not the firmware's text of this run.
    if (out && dram_contains(CORE_LOG_BASE, CORE_LOG_SIZE))
        std::memcpy(s.shadow.data(), dram_virt(CORE_LOG_BASE), CORE_LOG_SIZE);
    if (out)
        s.next = schedule_look();
}

void log_mirror_stop()
{
    mirror_state& s = state();
    if (s.next)
        clock_cancel(s.next);
    s.next = 0;
    if (!s.out)
        return;
    look(s);
    if (s.pending_cr)
        std::fputc('\r', s.out);
    std::fflush(s.out);
    s.out = nullptr;
}

} // namespace sim
