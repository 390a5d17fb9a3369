// The GPS receiver module: sends NMEA sentences at 9600 baud on the board's UART 0 line.
//
// The world gives it a route as sentence lines (from an NMEA file, or a GPX track converted by
// the world). The lines are grouped into reporting cycles by their time field: each new time
// starts a new cycle that many seconds after the previous one (at least the next instant, at
// most ten seconds later). A cycle falling due while the module's power pin is off, or while the
// user has paused it, is not sent: the route goes on in time as a drive would.
//
// The module has no receive side; it never takes the line in the middle of someone else's byte,
// and the line (uart0_line.h) gives it the line a whole sentence at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/machine/clock.h"

namespace sim {

class gps_module {
public:
    // powered reads the module's power pin; ready tells the line a byte waits.
    gps_module(std::function<bool()> powered, std::function<void()> ready);
    ~gps_module();
    gps_module(const gps_module&) = delete;
    gps_module& operator=(const gps_module&) = delete;

    // Starts a route now; replaces a route still playing. Lines without line ends.
    void play(std::vector<std::string> lines);
    void stop();
    void set_paused(bool paused);
    bool paused() const { return paused_; }
    bool playing() const { return !cycles_.empty() || !pending_.empty(); }

    // Line side: whether a byte is waiting, whether a sentence is half sent, the next byte.
    bool has_byte() const { return !pending_.empty(); }
    bool mid_sentence() const { return mid_sentence_; }
    uint8_t next_byte();

    uint64_t cycles_sent() const { return sent_; }
    uint64_t cycles_dropped() const { return dropped_; }

    // Seconds of day of an NMEA time field (hhmmss...), or -1.
    static int time_of_day(const std::string& line);

private:
    struct cycle {
        sim_time delay; // after the previous cycle
        std::string bytes;
    };
    void next_cycle();

    std::function<bool()> powered_;
    std::function<void()> ready_;
    std::deque<cycle> cycles_;
    std::deque<uint8_t> pending_;
    bool mid_sentence_ = false;
    bool paused_ = false;
    event_id ev_ = 0;
    uint64_t sent_ = 0, dropped_ = 0;
};

} // namespace sim
