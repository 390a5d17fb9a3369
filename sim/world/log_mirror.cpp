#include "sim/world/log_mirror.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/machine/stop_watch.h"
#include "sim/soc/regs.h"

namespace sim {
namespace {

// Where the firmware keeps its print record and which words of it the mirror reads, as a
// debugger knows them from the firmware's link map: little-endian 32-bit words, the ring's base
// as a physical address.
constexpr uint32_t PRINT_RECORD = 0xc0770000u;
constexpr uint32_t REC_CORE_BASE = 512;
constexpr uint32_t REC_CORE_SIZE = 516;
constexpr uint32_t REC_CORE_WR = 524;

constexpr sim_time LOOK_PERIOD = 10 * MS;
// How much of the text already shown the mirror remembers: the bytes just behind its offset. The
// writer only rewrites them when it comes round the whole ring (or when the log starts afresh).
constexpr uint32_t TAIL = 64;

// The words of the record the mirror reads.
struct log_view {
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t wr = 0;  // may rest at size after a line that ended at the ring's end
};

struct mirror_state {
    FILE* out = nullptr;
    event_id next = 0;
    bool pending_cr = false;
    bool line_start = true;    // the last byte written ended a line (or nothing was written)
    bool synced = false;       // pos is an offset in the log the record describes
    bool halted = false;       // the machine stopped: its last look is taken
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t pos = 0;          // where the text not yet shown begins
    uint32_t tail_len = 0;     // the ring's bytes [pos - tail_len, pos) as last seen
    std::array<uint8_t, TAIL> tail{};
    std::string shown;         // what this look wrote, for the watchers
};

std::vector<log_watcher>& watchers()
{
    static std::vector<log_watcher> w;
    return w;
}

void tell_watchers(const std::string& shown)
{
    if (shown.empty())
        return;
    auto& w = watchers();
    // A watcher may add another while it runs: take the list as it stands.
    std::vector<log_watcher> now;
    now.swap(w);
    for (auto& f : now)
        if (f(shown))
            w.push_back(std::move(f));
}

mirror_state& state()
{
    static mirror_state s;
    return s;
}

uint32_t get_le32(uint32_t phys)
{
    const auto* p = static_cast<const uint8_t*>(dram_virt(phys));
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// False while the record describes no log the mirror could read: not set up yet (all zeros), or
// words that make no sense.
bool read_record(log_view& v)
{
    if (!dram_contains(PRINT_RECORD, REC_CORE_WR + 4))
        return false;
    v.base = get_le32(PRINT_RECORD + REC_CORE_BASE);
    v.size = get_le32(PRINT_RECORD + REC_CORE_SIZE);
    v.wr = get_le32(PRINT_RECORD + REC_CORE_WR);
    return v.size > 0 && dram_contains(v.base, v.size) && v.wr <= v.size;
}

void put(mirror_state& s, char c)
{
    std::fputc(c, s.out);
    s.shown.push_back(c);
    s.line_start = c == '\n';
}

void emit(mirror_state& s, uint8_t c)
{
    if (c == 0)
        return;
    if (s.pending_cr && c != '\n')
        put(s, '\r');
    s.pending_cr = c == '\r';
    if (!s.pending_cr)
        put(s, char(c));
}

void report_lost(mirror_state& s, uint64_t lost)
{
    // A CR whose LF was lost still ended its line.
    if (s.pending_cr)
        put(s, '\n');
    s.pending_cr = false;
    if (!s.line_start)
        put(s, '\n');
    std::fprintf(s.out, "[log mirror: %llu bytes lost]\n", static_cast<unsigned long long>(lost));
    s.line_start = true;
}

// Bytes from a to b going forward round a ring of size bytes.
uint32_t distance(uint32_t a, uint32_t b, uint32_t size) { return b >= a ? b - a : size - a + b; }

// The remembered bytes behind pos are still there, apart from those the writer may have rewritten
// on its way from pos to w without coming round.
bool tail_intact(const mirror_state& s, const uint8_t* ring, uint32_t w)
{
    const uint32_t written = distance(s.pos, w, s.size);
    for (uint32_t i = 0; i < s.tail_len; i++) {
        const uint32_t ahead = s.size - s.tail_len + i;  // how far past pos the writer reaches it
        if (ahead < written)
            continue;
        if (ring[(s.pos + ahead) % s.size] != s.tail[i])
            return false;
    }
    return true;
}

// The writer has come round the ring past pos since the last look. With nothing remembered (a
// log followed from its start), the space ahead of the writer is still the zeros of the cleared
// ring unless it came round. Text that repeats the ring's old bytes exactly cannot be told from
// no lap at all; it is shown as the ring holds it.
bool lapped(const mirror_state& s, const uint8_t* ring, const log_view& v, uint32_t w)
{
    if (s.tail_len == 0)
        return v.wr != v.size && ring[w] != 0;
    return !tail_intact(s, ring, w);
}

void follow_from_start(mirror_state& s, const log_view& v)
{
    s.synced = true;
    s.base = v.base;
    s.size = v.size;
    s.pos = 0;
    s.tail_len = 0;
}

void remember_tail(mirror_state& s, const uint8_t* ring, uint32_t n)
{
    s.tail_len = std::min({TAIL, s.tail_len + n, s.size});
    for (uint32_t i = 0; i < s.tail_len; i++)
        s.tail[i] = ring[(s.pos + s.size - s.tail_len + i) % s.size];
}

void look(mirror_state& s)
{
    log_view v;
    if (!s.out)
        return;
    s.shown.clear();
    if (!read_record(v)) {
        s.synced = false;
        return;
    }
    const auto* ring = static_cast<const uint8_t*>(dram_virt(v.base));
    const uint32_t w = v.wr == v.size ? 0 : v.wr;
    if (!s.synced || v.base != s.base || v.size != s.size)
        follow_from_start(s, v);
    else if (s.tail_len > 0 && !tail_intact(s, ring, w) && ring[w] == 0)
        // What was shown is gone and the ring ahead of the writer is cleared: the log started
        // afresh.
        follow_from_start(s, v);

    uint32_t count = distance(s.pos, w, s.size);  // the text to show
    uint32_t seen = count;                         // the ring's bytes now known
    if (lapped(s, ring, v, w)) {
        // The oldest text left starts at w, most likely inside a line: show from the first whole
        // line after it. The count assumes one turn of the ring; the record cannot tell more.
        uint32_t skip = 0;
        while (skip < s.size && ring[(w + skip) % s.size] != '\n')
            skip++;
        skip = skip < s.size ? skip + 1 : 0;
        report_lost(s, uint64_t(count) + skip);
        s.pos = (w + skip) % s.size;
        s.tail_len = 0;
        count = s.size - skip;
        seen = s.size;
    }
    if (seen == 0)
        return;
    for (uint32_t i = 0; i < count; i++)
        emit(s, ring[(s.pos + i) % s.size]);
    s.pos = w;
    remember_tail(s, ring, seen);
    std::fflush(s.out);
    tell_watchers(s.shown);
}

void tick();

// The looks are not something the machine waits for: a camera that has nothing else left to do
// is still dead-locked.
event_id schedule_look() { return clock_at_watchdog(clock_now() + LOOK_PERIOD, tick); }

void tick()
{
    mirror_state& s = state();
    s.next = 0;
    if (!s.out || s.halted)
        return;
    look(s);
    s.next = schedule_look();
}

// What the firmware printed up to the stop; what its unwinding stacks print after is not shown.
void last_look_at_stop()
{
    mirror_state& s = state();
    if (!s.out || s.halted)
        return;
    look(s);
    s.halted = true;
}

} // namespace

void log_mirror_start(FILE* out)
{
    mirror_state& s = state();
    if (s.next)
        clock_cancel(s.next);
    s = mirror_state{};
    s.out = out;
    machine_set_stop_watch(out ? last_look_at_stop : nullptr);
    if (!out)
        return;
    // What the log holds already is not the firmware's text of this run.
    log_view v;
    if (read_record(v)) {
        follow_from_start(s, v);
        s.pos = v.wr == v.size ? 0 : v.wr;
        remember_tail(s, static_cast<const uint8_t*>(dram_virt(v.base)), s.size);
    }
    s.next = schedule_look();
}

void log_mirror_stop()
{
    mirror_state& s = state();
    if (s.next)
        clock_cancel(s.next);
    s.next = 0;
    machine_set_stop_watch(nullptr);
    if (!s.out)
        return;
    if (!s.halted)
        look(s);
    if (s.pending_cr)
        std::fputc('\r', s.out);
    std::fflush(s.out);
    s.out = nullptr;
}

void log_mirror_watch(log_watcher w) { watchers().push_back(std::move(w)); }

void log_mirror_unwatch_all() { watchers().clear(); }

} // namespace sim
