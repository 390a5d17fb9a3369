// The webcam viewer peer: video-class requests and the isochronous stream over the built-in host.
#include "sim/world/usb_viewer.h"
#include "sim/world/tool_words.h"

#include "sim/machine/clock.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace sim {

namespace {

using tool_words::hex_bytes;
using tool_words::hex_of;
using tool_words::number;

constexpr uint8_t REQ_SET_INTERFACE = 11;
constexpr uint8_t DESC_ENDPOINT = 5, EP_ISOCHRONOUS = 1, EP_IN = 0x80;
// The viewer's own bounds: a picture's size, and how long a stream waits for its pictures (in
// rounds of ISO_FRAMES (micro)frames).
constexpr size_t PICTURE_MAX = 4u << 20, LINE_DATA_MAX = 4096;
constexpr size_t ISO_PACKETS = 512, ISO_FRAMES = 2000, ISO_ROUNDS = 120;
constexpr uint8_t PAYLOAD_EOF = 0x02;
// A recording's rounds of service intervals between looks at the camera's clock.
constexpr size_t RECORD_INTERVALS = 64;

// Packs the eight bytes of a USB setup packet, the 16-bit fields low byte first: value 0x200
// becomes 0x00, 0x02. Higher bits are dropped, so callers bound their numbers beforehand.
std::array<uint8_t, 8> setup(uint32_t type, uint32_t req, uint32_t value, uint32_t index, uint32_t length)
{
    return {uint8_t(type), uint8_t(req), uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8),
            uint8_t(length), uint8_t(length >> 8)};
}

} // namespace

usb_viewer::usb_viewer(usb_host& host, std::filesystem::path commands, std::filesystem::path answers)
    : host_(host), commands_(std::move(commands)), answers_(std::move(answers))
{
}

// Walks the configuration block from descriptor to descriptor by the length in each one's first
// byte. A length below 2 ends the walk, as a zero would otherwise hold it in place for good. The
// direction is the address's top bit and the transfer type the low two bits of the attributes. The
// first match wins; 0 means none, since endpoint 0 is the control endpoint.
uint8_t usb_viewer::iso_in_endpoint() const
{
    const std::vector<uint8_t>& c = info_.config;
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at])
        if (c[at + 1] == DESC_ENDPOINT && at + 4 <= c.size() && (c[at + 2] & EP_IN) &&
            (c[at + 3] & 3) == EP_ISOCHRONOUS)
            return c[at + 2];
    return 0;
}

std::string usb_viewer::stream(uint16_t iface, uint16_t alt, uint32_t pictures, const std::filesystem::path& file,
                               bool from_open)
{
    const uint8_t ep = iso_in_endpoint();
    if (ep == 0)
        return "no isochronous endpoint";
    std::vector<uint8_t> none;
    // The camera's time of the open, and of the first whole picture after it.
    sim_time opened = 0, first = 0;
    if (host_.control(setup(0x01, REQ_SET_INTERFACE, alt, iface, 0), none) < 0)
        return "alternate setting refused";
    // The clock belongs to the machine, so it is read in the machine's context and not directly
    // from this host thread.
    host_.at_machine([&] { opened = clock_now(); });
    std::ofstream out(file, std::ios::binary);
    uint32_t got = 0;
    std::vector<uint8_t> picture;
    // A picture's start seen: the first payloads may end one begun before, unless the stream starts
    // at the open.
    bool in_picture = from_open;
    int failed = 0;
    for (size_t round = 0; round < ISO_ROUNDS && got < pictures && failed == 0; ++round) {
        std::vector<std::vector<uint8_t>> packets;
        failed = host_.iso_in(ep, packets, ISO_PACKETS, ISO_FRAMES) < 0;
        for (const std::vector<uint8_t>& p : packets) {
            // A payload starts with its header: the header's length in byte 0, the flags in byte
            // 1. Packets too short for that, or claiming a header longer than themselves, are
            // skipped, which keeps the copy below within the packet. Once enough pictures are
            // written, the rest of the round is skipped too.
            if (p.size() < 2 || p[0] < 2 || p[0] > p.size() || got >= pictures)
                continue;
            if (in_picture && picture.size() + p.size() <= PICTURE_MAX)
                picture.insert(picture.end(), p.begin() + p[0], p.end());
            // The flag marks a picture's last payload, so whatever follows begins a new one.
            // Without from_open the first end seen only sets in_picture: the payloads before it
            // may be the tail of a picture whose start was missed, and they were not gathered.
            if (p[1] & PAYLOAD_EOF) {
                if (in_picture && !picture.empty()) {
                    out.write(reinterpret_cast<const char*>(picture.data()), std::streamsize(picture.size()));
                    if (got++ == 0)
                        host_.at_machine([&] { first = clock_now(); });
                }
                picture.clear();
                in_picture = true;
            }
        }
    }
    // The interface goes back to setting 0 after a broken stream as well; the result is ignored
    // because the answer already tells of the failure.
    host_.control(setup(0x01, REQ_SET_INTERFACE, 0, iface, 0), none);
    std::string answer = std::to_string(got) + " pictures";
    if (got > 0) {
        char after[64];
        std::snprintf(after, sizeof after, ", the first %.2f s after the open", double(first - opened) / double(SEC));
        answer += after;
    }
    return answer + (failed ? " (the stream broke off)" : "");
}

std::string usb_viewer::record(uint16_t iface, uint16_t alt, uint32_t ms, const std::filesystem::path& file)
{
    const uint8_t ep = iso_in_endpoint();
    if (ep == 0)
        return "no isochronous endpoint";
    std::vector<uint8_t> none;
    if (host_.control(setup(0x01, REQ_SET_INTERFACE, alt, iface, 0), none) < 0)
        return "alternate setting refused";
    // The camera's time of the open, of the round that brought the first sound, and now.
    sim_time opened = 0, first = 0, now = 0;
    host_.at_machine([&] { now = opened = clock_now(); });
    const sim_time until = opened + sim_time(ms) * MS;
    std::ofstream out(file, std::ios::binary);
    size_t bytes = 0, count = 0;
    int failed = 0;
    // The time is looked at only between rounds, so a recording runs over by up to one round. With
    // service intervals of 1 ms a round is 64 ms, and 500 ms of recording ends after the eighth
    // round, at about 512 ms.
    while (failed == 0 && now < until) {
        std::vector<std::vector<uint8_t>> packets;
        failed = host_.iso_in(ep, packets, SIZE_MAX, RECORD_INTERVALS) < 0;
        for (const std::vector<uint8_t>& p : packets) {
            out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
            bytes += p.size();
        }
        count += packets.size();
        host_.at_machine([&] { now = clock_now(); });
        // A zero in first means no sound yet. Rounds that bring only empty packets, or none, leave
        // it so.
        if (first == 0 && bytes > 0)
            first = now;
    }
    host_.control(setup(0x01, REQ_SET_INTERFACE, 0, iface, 0), none);
    std::string answer = std::to_string(bytes) + " bytes in " + std::to_string(count) + " packets";
    if (bytes > 0) {
        // A round ends RECORD_INTERVALS service intervals after it began: the time is that of
        // the round's end, within a round of the first sound.
        char after[64];
        std::snprintf(after, sizeof after, ", the first within %.2f s of the open",
                      double(first - opened) / double(SEC));
        answer += after;
    }
    return answer + (failed ? " (the stream broke off)" : "");
}

std::string usb_viewer::run_line(const std::string& line)
{
    // A relative file lies beside the command file.
    const auto beside = [this](const std::string& name) {
        const std::filesystem::path p(name);
        return p.is_absolute() ? p : commands_.parent_path() / p;
    };
    std::istringstream words(line.substr(0, line.find('#')));
    std::vector<std::string> w;
    for (std::string s; words >> s;)
        w.push_back(s);
    uint32_t n[5] = {};
    std::vector<uint8_t> data;
    // HEX is accepted only for an OUT request, the direction bit of TYPE being clear, and only
    // when it has exactly LENGTH bytes. Each form of line fills n afresh, so numbers left by a
    // form that did not match do no harm.
    if (w.size() >= 6 && w.size() <= 7 && w[0] == "control" && number(w[1], n[0], 0xff) && number(w[2], n[1], 0xff) &&
        number(w[3], n[2], 0xffff) && number(w[4], n[3], 0xffff) && number(w[5], n[4], LINE_DATA_MAX) &&
        (w.size() == 6 || (hex_bytes(w[6], data, LINE_DATA_MAX) && data.size() == n[4] && !(n[0] & EP_IN)))) {
        // For an IN request data goes in with LENGTH bytes, as the room for the answer, and is
        // printed afterwards when the transfer succeeded.
        if (n[0] & EP_IN)
            data.assign(n[4], 0);
        char head[64];
        std::snprintf(head, sizeof head, "control 0x%x 0x%x 0x%x 0x%x: ", unsigned(n[0]), unsigned(n[1]),
                      unsigned(n[2]), unsigned(n[3]));
        const int rc = host_.control(setup(n[0], n[1], n[2], n[3], n[4]), data);
        std::string answer = std::string(head) + "rc " + std::to_string(rc);
        if (rc >= 0 && (n[0] & EP_IN))
            answer += " data " + hex_of(data);
        return answer;
    }
    if ((w.size() == 5 || (w.size() == 6 && w[5] == "from-open")) && w[0] == "stream" &&
        number(w[1], n[0], 0xffff) && number(w[2], n[1], 0xffff) && number(w[3], n[2], 1000) && n[2] > 0) {
        const bool from_open = w.size() == 6;
        // The answer repeats the command without its ending. When there is no '#', find gives npos
        // and substr keeps the whole line.
        const std::string said = line.substr(0, line.find(from_open ? " from-open" : "#"));
        return said + ": " + stream(uint16_t(n[0]), uint16_t(n[1]), n[2], beside(w[4]), from_open);
    }
    if (w.size() == 5 && w[0] == "record" && number(w[1], n[0], 0xffff) && number(w[2], n[1], 0xffff) &&
        number(w[3], n[2], 60000) && n[2] > 0) {
        return line.substr(0, line.find('#')) + ": " + record(uint16_t(n[0]), uint16_t(n[1]), n[2], beside(w[4]));
    }
    if (w.size() == 2 && w[0] == "wait") {
        char* end = nullptr;
        const double seconds = std::strtod(w[1].c_str(), &end);
        // The end pointer must stand at the terminator, so "5s" is refused, and the two
        // comparisons also turn away a NaN. Adding 0.5 rounds to the nearest unit of sim_time.
        if (!w[1].empty() && *end == 0 && seconds >= 0 && seconds <= 600)
            return wait(w[1], sim_time(seconds * double(SEC) + 0.5));
    }
    return "bad line: " + line;
}

std::string usb_viewer::wait(const std::string& said, sim_time span)
{
    // The camera's time, not the host's: asked in the machine's context until it has passed.
    sim_time until = 0;
    host_.at_machine([&] { until = clock_now() + span; });
    // A result of -2 means the condition has not been met yet, and it is asked again as long as
    // the camera is there. Without the look at the connection, a camera that left could keep this
    // thread here.
    while (host_.until([&] { return clock_now() >= until; }) == -2)
        if (!host_.connected())
            return "wait " + said + ": the camera went away";
    return "wait " + said;
}

int usb_viewer::run()
{
    // No endpoint is demanded here: control lines need none, and stream and record look for theirs
    // and answer for themselves when it is missing.
    if (host_.wait_connected(60000) < 0 || host_.enumerate(info_) < 0)
        return -1;
    return tool_words::run_command_file(
        commands_, answers_, [this] { return stop_.load(); }, [this] { return host_.connected(); },
        [this](const std::string& line) { return run_line(line); });
}

} // namespace sim
