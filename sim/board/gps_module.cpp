/*
 * Plays a list of NMEA lines as timed bursts of bytes. play groups the lines into cycles and
 * schedules the first; next_cycle moves each due cycle into pending_, or drops it, and schedules
 * the following one. The line then drains pending_ through next_byte, which also tracks whether a
 * sentence is half sent, and stop relies on that.
 */
#include "sim/board/gps_module.h"

#include <cctype>

namespace sim {
namespace {

constexpr int MAX_CYCLE_GAP_S = 10;
constexpr int DAY_S = 86400;

} // namespace

gps_module::gps_module(std::function<bool()> powered, std::function<void()> ready)
    : powered_(std::move(powered)), ready_(std::move(ready))
{
}

gps_module::~gps_module() { clock_cancel(ev_); }

int gps_module::time_of_day(const std::string& line)
{
    // The time is field 1 of RMC, GGA and ZDA and field 5 of GLL.
    const bool gll = line.size() > 6 && line.compare(3, 3, "GLL") == 0;
    // The field is found by skipping that many commas. In "$GPRMC,123519" field 1 gives 12 x 3600
    // + 35 x 60 + 19 = 45319.
    const int want = gll ? 5 : 1;
    size_t pos = 0;
    for (int f = 0; f < want; ++f) {
        pos = line.find(',', pos);
        if (pos == std::string::npos)
            return -1;
        ++pos;
    }
    if (pos + 6 > line.size())
        return -1;
    for (size_t i = pos; i < pos + 6; ++i)
        if (!std::isdigit(static_cast<unsigned char>(line[i])))
            return -1;
    auto two = [&](size_t i) { return (line[i] - '0') * 10 + (line[i + 1] - '0'); };
    return two(pos) * 3600 + two(pos + 2) * 60 + two(pos + 4);
}

void gps_module::play(std::vector<std::string> lines)
{
    stop();
    int last_time = -1;
    for (const std::string& l : lines) {
        if (l.empty())
            continue;
        const bool timed = l.compare(0, 1, "$") == 0 && (l.find("RMC") == 3 || l.find("GGA") == 3 ||
                                                        l.find("GLL") == 3 || l.find("ZDA") == 3);
        const int t = timed ? time_of_day(l) : -1;
        // Lines without a time, or with the same time as the last timed one, join the current
        // cycle.
        if (cycles_.empty() || (t >= 0 && last_time >= 0 && t != last_time)) {
            // The double modulo carries the gap over midnight: 23:59:59 to 00:00:01 is -86398,
            // which becomes 2. A step back in time turns into a huge gap, which the cap below cuts
            // to ten seconds.
            int gap = cycles_.empty() || last_time < 0 ? 0 : ((t - last_time) % DAY_S + DAY_S) % DAY_S;
            if (!cycles_.empty() && gap == 0)
                gap = 1;
            if (gap > MAX_CYCLE_GAP_S)
                gap = MAX_CYCLE_GAP_S;
            cycles_.push_back({sim_time(gap) * SEC, {}});
        }
        if (t >= 0)
            last_time = t;
        cycles_.back().bytes += l + "\r\n";
    }
    if (!cycles_.empty())
        ev_ = clock_in(cycles_.front().delay, [this] { next_cycle(); });
}

void gps_module::stop()
{
    clock_cancel(ev_);
    ev_ = 0;
    cycles_.clear();
    // A sentence half on the wire is finished; nothing after it.
    if (!mid_sentence_) {
        pending_.clear();
        return;
    }
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (*it == '\n') {
            pending_.erase(it + 1, pending_.end());
            return;
        }
    }
}

// Acts on cycles as they fall due; bytes already in pending_ still go out.
void gps_module::set_paused(bool paused) { paused_ = paused; }

void gps_module::next_cycle()
{
    ev_ = 0;
    if (cycles_.empty())
        return;
    // Taken off the queue whether sent or not, so a pause or a power cut loses cycles without
    // delaying the rest.
    cycle c = std::move(cycles_.front());
    cycles_.pop_front();
    if (powered_() && !paused_) {
        pending_.insert(pending_.end(), c.bytes.begin(), c.bytes.end());
        ++sent_;
        ready_();
    } else {
        ++dropped_;
    }
    if (!cycles_.empty())
        ev_ = clock_in(cycles_.front().delay, [this] { next_cycle(); });
}

uint8_t gps_module::next_byte()
{
    // The caller checks has_byte first, since front() on an empty queue is undefined.
    const uint8_t b = pending_.front();
    pending_.pop_front();
    mid_sentence_ = b != '\n';
    return b;
}

} // namespace sim
