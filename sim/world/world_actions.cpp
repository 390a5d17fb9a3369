/*
 * Turns a line of words, such as "usb plug host", into a world_action and carries it out on the
 * simulated machine. world_parse chooses a parser by the first word; the parsers check the ranges
 * and load most input files (NMEA, GPX through gpsbabel, sound through sox, EDID) into the action,
 * and world_run relies on those checks. world_run tries the targets in order: power, stage,
 * network, sockets, motor lens, and last what needs a board. The USB peers live in function-local
 * statics, and the words kept for the socket let world_usb_plug_again restore the cable after a
 * chip reset.
 */
#include "sim/world/world_actions.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <functional>
#include <thread>

#include "sim/board/board.h"
#include "sim/board/motor_lens.h"
#include "sim/board/sd_board.h"
#include "sim/board/nand_chip.h"
#include "sim/board/sd_card.h"
#include "sim/soc/nand_bus.h"
#include "sim/soc/sd_slot.h"
#include "sim/soc/usb_dev.h"
#include "sim/machine/machine.h"
#include "sim/world/net_cable.h"
#include "sim/world/scene_stage.h"
#include "sim/world/screen.h"
#include "sim/world/usb_host.h"
#include "sim/world/usb_pc_disk.h"
#include "sim/world/usb_printer.h"
#include "sim/world/usb_redir.h"
#include "sim/world/usb_tuner.h"
#include "sim/world/usb_viewer.h"

extern char** environ;

namespace sim {
namespace {

// Splits at white space into views of s, so the result is valid only as long as the caller's text.
// With max_words above 0, the last word allowed takes the whole rest of the line, inner spaces
// kept and trailing ones cut: the line type "a  b" split into two gives type and "a  b". With 0
// the test for the last word cannot hold, and the number of words has no limit.
std::vector<std::string_view> split_words(std::string_view s, size_t max_words)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        if (i >= s.size())
            break;
        // A non-space character stands at i here, so find_last_not_of cannot fail and the piece
        // has at least one character.
        if (words.size() + 1 == max_words) {
            size_t e = s.find_last_not_of(" \t\r\n");
            words.push_back(s.substr(i, e + 1 - i));
            break;
        }
        size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])))
            ++j;
        words.push_back(s.substr(i, j - i));
        i = j;
    }
    return words;
}

// Accepts a number only when it takes up the whole word: "12x", an empty word and a value too
// large for T are all refused. from_chars takes no leading '+' or space and no "0x", which is why
// the parsers that allow hex strip the prefix themselves.
template <typename T>
bool parse_number(std::string_view s, T& out)
{
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Goes through a std::string because strtod needs a terminator, which a view into a longer line
// does not have. strtod also takes "nan" and "inf", so a caller that needs a range has to phrase
// its test so that a NaN fails it, as in !(s > 0).
bool parse_double(std::string_view s, double& out)
{
    if (s.empty() || s.size() > 32)
        return false;
    std::string buf(s);
    char* end = nullptr;
    out = std::strtod(buf.c_str(), &end);
    return end == buf.c_str() + buf.size();
}

// Counts the days from 1970-01-01 in the Gregorian calendar. The year is taken to begin in March,
// which puts the leap day at its end, and years are grouped in eras of 400 years, 146097 days
// each. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
// 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    // Division rounds toward zero, so a negative year is shifted by 399 first to land in the era
    // below; yoe then stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

// Appends the file's lines without their line ends and without blank ones. The sentences are not
// checked here; only a file with no text at all is refused.
bool read_nmea_file(const std::string& path, std::vector<std::string>& lines, std::string& error)
{
    std::ifstream f(path);
    if (!f) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    while (std::getline(f, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    if (lines.empty()) {
        error = "no sentences in " + path;
        return false;
    }
    return true;
}

bool parse_key(const std::vector<std::string_view>& w, world_action& a, std::string& error)
{
    if (w.size() != 3 || (w[1] != "press" && w[1] != "release")) {
        error = "usage: key press|release NAME";
        return false;
    }
    // The name is checked against the board's own table of keys, so a misspelt key is reported
    // while parsing and not when the moment for the press has come.
    bool known = false;
    for (const board_key& k : BOARD_KEYS)
        known = known || w[2] == k.name;
    if (!known) {
        error = "no key " + std::string(w[2]) + " (POWER, MODE, MENU, UP, DOWN)";
        return false;
    }
    a.what = world_action::kind::key;
    a.on = w[1] == "press";
    a.name = w[2];
    return true;
}

bool parse_gps(const std::vector<std::string_view>& w, world_action& a, std::string& error, const std::string& base)
{
    if (w.size() == 2 && (w[1] == "pause" || w[1] == "resume" || w[1] == "stop")) {
        a.what = w[1] == "pause"    ? world_action::kind::gps_pause
                 : w[1] == "resume" ? world_action::kind::gps_resume
                                    : world_action::kind::gps_stop;
        return true;
    }
    if (w.size() != 3 || (w[1] != "nmea" && w[1] != "route")) {
        error = "usage: gps nmea FILE | gps route FILE.gpx | gps pause|resume|stop";
        return false;
    }
    // The kind is set before the file is read, so an action whose parse returned false may be half
    // filled and must not be run.
    a.what = world_action::kind::gps_play;
    std::string path(w[2]);
    if (!base.empty() && !path.starts_with("/"))
        path = base + "/" + path;
    return w[1] == "nmea" ? read_nmea_file(path, a.lines, error) : world_gpx_to_nmea(path, a.lines, error);
}

// The fields of an NMEA sentence, its talker and type first, without '$' and the checksum.
std::vector<std::string> nmea_fields(std::string_view line)
{
    // Empty fields are kept, since NMEA gives a field its meaning by position: "$GPRMC,1,,A*5C"
    // gives GPRMC, 1, an empty string and A. There is one field more than there are commas, and
    // the first exists even for an empty line. The checksum is dropped without being compared.
    std::vector<std::string> fields;
    if (line.starts_with('$'))
        line.remove_prefix(1);
    if (const size_t star = line.rfind('*'); star != std::string_view::npos)
        line = line.substr(0, star);
    for (size_t pos = 0;;) {
        const size_t comma = line.find(',', pos);
        fields.emplace_back(line.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (comma == std::string_view::npos)
            return fields;
        pos = comma + 1;
    }
}

// The sentence of those fields, with its checksum.
std::string nmea_sentence(const std::vector<std::string>& fields)
{
    // The checksum is the exclusive or of the characters between '$' and '*', in two capital hex
    // digits. Fields A and B make the body "A,B": 0x41 ^ 0x2C ^ 0x42 is 0x2F, and the sentence is
    // "$A,B*2F".
    std::string body;
    for (const std::string& f : fields)
        body += (body.empty() ? "" : ",") + f;
    uint8_t sum = 0;
    for (char c : body)
        sum ^= uint8_t(c);
    char tail[4];
    std::snprintf(tail, sizeof tail, "*%02X", sum);
    return "$" + body + tail;
}

// gpsbabel writes a point's fix as its GPX tells it, and most tracks tell nothing (no <fix>):
// such a point comes out as a receiver without a fix (RMC status V, GGA quality 0) and, unlike
// a point whose GPX says it had none, without a GSA sentence. A point with a position and a time
// is what a receiver reports with a fix, so its sentences (the RMC and those up to the next
// point) get one. Returns the number of points with a position and a time.
size_t gpx_fix_points(std::vector<std::string>& lines)
{
    // Compares the three letters after '$' and the two-letter talker, so GP and GN sentences match
    // alike. The length test comes first, which also keeps compare from starting beyond a short
    // line's end.
    const auto is = [&lines](size_t i, std::string_view type) {
        return lines[i].size() > 6 && lines[i][0] == '$' && lines[i].compare(3, 3, type) == 0;
    };
    size_t usable = 0;
    for (size_t i = 0; i < lines.size();) {
        if (!is(i, "RMC")) {
            ++i;
            continue;
        }
        // A point's group runs from its RMC to just before the next RMC or waypoint sentence. The
        // whole group is searched for a GSA before anything is changed, because a GSA means the
        // GPX did tell the fix, and a point that told it had none must stay without one.
        size_t end = i + 1;
        bool fix_told = false;
        for (; end < lines.size() && !is(end, "RMC") && !is(end, "WPL"); ++end)
            fix_told = fix_told || is(end, "GSA");
        std::vector<std::string> rmc = nmea_fields(lines[i]);
        // The RMC fields needed are the time (1), the latitude (3), the longitude (5) and the date
        // (9). A point that lacks one of them is passed over together with its group, unchanged
        // and not counted.
        if (rmc.size() < 10 || rmc[1].empty() || rmc[9].empty() || rmc[3].empty() || rmc[5].empty()) {
            i = end;
            continue;
        }
        ++usable;
        // Only the status and the quality are altered, but each sentence is rebuilt whole because
        // its checksum changes with them. RMC status "A" and GGA quality "1" must go together, or
        // the two sentences would contradict each other about the same point.
        if (!fix_told && rmc[2] == "V") {
            rmc[2] = "A";
            lines[i] = nmea_sentence(rmc);
            for (size_t j = i + 1; j < end; ++j) {
                std::vector<std::string> gga = nmea_fields(lines[j]);
                if (is(j, "GGA") && gga.size() > 6 && gga[6] == "0") {
                    gga[6] = "1";
                    lines[j] = nmea_sentence(gga);
                }
            }
        }
        i = end;
    }
    return usable;
}

} // namespace

// Takes "@SECONDS" as it stands, or a date with an optional time after 'T' or '_' and an optional
// 'Z'. No time zone is applied, with or without the 'Z'. 1970-01-02T00:01:05 gives 86400 + 65 =
// 86465. seconds is written for a date only after all its fields have passed.
bool world_parse_date(std::string_view t, int64_t& seconds)
{
    if (!t.empty() && t[0] == '@')
        return parse_number(t.substr(1), seconds);
    if (!t.empty() && t.back() == 'Z')
        t.remove_suffix(1);
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (t.size() < 10 || t[4] != '-' || t[7] != '-' || !parse_number(t.substr(0, 4), y) ||
        !parse_number(t.substr(5, 2), mo) || !parse_number(t.substr(8, 2), d))
        return false;
    // The time part is the separator and HH:MM, 6 characters, or HH:MM:SS, 9 characters. Testing
    // the length first makes the fixed positions below valid to read; a missing part stays 0.
    std::string_view rest = t.substr(10);
    if (!rest.empty()) {
        if ((rest[0] != 'T' && rest[0] != '_') || (rest.size() != 6 && rest.size() != 9) || rest[3] != ':' ||
            !parse_number(rest.substr(1, 2), h) || !parse_number(rest.substr(4, 2), mi))
            return false;
        if (rest.size() == 9 && (rest[6] != ':' || !parse_number(rest.substr(7, 2), s)))
            return false;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59)
        return false;
    seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

// Undoes the quoting of a C-like string. The outer quotes are required, a bare quote inside ends
// in failure, and so does an unknown escape or a backslash at the end. bytes may hold part of the
// text when this returns false.
bool world_unquote(std::string_view t, std::string& bytes)
{
    if (t.size() < 2 || t.front() != '"' || t.back() != '"')
        return false;
    t = t.substr(1, t.size() - 2);
    bytes.clear();
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '"')
            return false;
        if (c != '\\') {
            bytes.push_back(c);
            continue;
        }
        if (++i >= t.size())
            return false;
        switch (t[i]) {
        case 'n': bytes.push_back('\n'); break;
        case 'r': bytes.push_back('\r'); break;
        case 't': bytes.push_back('\t'); break;
        case '\\': bytes.push_back('\\'); break;
        case '"': bytes.push_back('"'); break;
        case 'x': {
            unsigned v = 0;
            // Here i stands on the 'x', and both digits must lie inside the quotes. Unlike C,
            // exactly two digits are taken: \x414 is the byte 0x41 followed by the character 4.
            // The step of 2 together with the loop's own moves past them.
            if (i + 2 >= t.size() + 0 || !std::isxdigit(static_cast<unsigned char>(t[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(t[i + 2])))
                return false;
            std::from_chars(t.data() + i + 1, t.data() + i + 3, v, 16);
            bytes.push_back(char(v));
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// Runs a tool with its arguments (no shell sees them) and collects its standard output; false
// when it cannot run or does not exit with 0.
static bool spawn_read(const char* const argv[], std::string& out, bool& ran)
{
    // Tells the two failures apart for the callers' messages: ran stays false when the tool could
    // not be started, and is true when it started but did not exit with 0.
    ran = false;
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child the pipe's write end becomes standard output, and both original descriptors are
    // closed after the copy is made. Standard error is left alone, so a tool's complaints still
    // reach the terminal.
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its own write end before reading: while any copy is open, read never
    // reports the end of the output and the loop below would hang after the tool had finished.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    ran = true;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    // The child is waited for only after the pipe has been drained. In the other order a tool with
    // more output than the pipe holds would block in its write while this side waited for it to
    // exit.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool world_gpx_to_nmea(const std::string& path, std::vector<std::string>& lines, std::string& error)
{
    if (access(path.c_str(), R_OK) != 0) {
        error = "cannot read " + path;
        return false;
    }
    std::string in = path;
    // "-F -" sends the NMEA text to standard output, where spawn_read collects it. The arguments
    // go to the tool as they are, so spaces or quotes in the path need no escaping.
    const char* argv[] = {"gpsbabel", "-i", "gpx", "-f", in.c_str(), "-o", "nmea", "-F", "-", nullptr};
    std::string out;
    bool ran = false;
    if (!spawn_read(argv, out, ran)) {
        error = ran ? "gpsbabel could not convert " + path : "cannot run gpsbabel (scripts/setup installs it)";
        return false;
    }
    size_t pos = 0;
    while (pos < out.size()) {
        size_t e = out.find('\n', pos);
        std::string line = out.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
        // A last line without a newline counts too: it is taken first, and only then does the
        // missing newline end the loop.
        if (e == std::string::npos)
            break;
        pos = e + 1;
    }
    // The lines are mended before they are handed on, and the count decides whether there is a
    // route at all: a GPX without times converts without complaint but gives a receiver nothing to
    // report.
    if (gpx_fix_points(lines) == 0) {
        error = "no track point with a position and a time in " + path + ": no route to play";
        return false;
    }
    return true;
}

namespace {

// Reads decimal, or hex after "0x", up to max. A leading zero does not mean octal: "010" is ten.
// The prefix is stripped because from_chars does not know it, and "0x" alone leaves an empty word,
// which is refused. max must be at most 255 for the cast to keep the value.
bool parse_byte_number(std::string_view s, unsigned max, uint8_t& out)
{
    int base = 10;
    if (s.starts_with("0x") || s.starts_with("0X")) {
        s.remove_prefix(2);
        base = 16;
    }
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max)
        return false;
    out = uint8_t(v);
    return true;
}

// A file named in the words: a relative name is the script's folder's.
std::string from_base(std::string_view word, const std::string& base_dir)
{
    std::string path(word);
    if (!base_dir.empty() && !path.starts_with('/'))
        path = base_dir + "/" + path;
    return path;
}

// The controller faults a script can give the next data transaction (sim/soc/usb_dev.h says what
// each does).
constexpr std::pair<std::string_view, usb_dev_fault> USB_FAULTS[] = {
    {"bna", usb_dev_fault::bna},
    {"host-error", usb_dev_fault::host_error},
    {"no-in-token", usb_dev_fault::no_in_token},
    {"event-storm", usb_dev_fault::event_storm},
};

// Tries each form by its number of words and its fixed words, and falls through to the usage text
// when none fits. For the tools, a.path is the command file and a.name the answer file, both taken
// relative to the script's folder.
bool parse_usb(const std::vector<std::string_view>& w, world_action& a, std::string& error,
               const std::string& base_dir)
{
    if ((w.size() == 3 || w.size() == 4) && w[1] == "plug" && w[2] == "printer") {
        a.what = world_action::kind::usb_plug_printer;
        if (w.size() == 4)
            a.path = from_base(w[3], base_dir);
        return true;
    }
    if (w.size() == 5 && w[1] == "plug" && (w[2] == "tuner" || w[2] == "viewer")) {
        a.what = w[2] == "tuner" ? world_action::kind::usb_plug_tuner : world_action::kind::usb_plug_viewer;
        a.path = from_base(w[3], base_dir);
        a.name = from_base(w[4], base_dir);
        return true;
    }
    static constexpr std::pair<std::string_view, world_action::kind> BUS[] = {
        {"unplug", world_action::kind::usb_unplug}, {"reset", world_action::kind::usb_reset},
        {"suspend", world_action::kind::usb_suspend}, {"resume", world_action::kind::usb_resume},
    };
    if (w.size() == 2)
        for (const auto& [word, kind] : BUS)
            if (w[1] == word) {
                a.what = kind;
                return true;
            }
    if (w.size() == 3 && w[1] == "fault") {
        for (const auto& [word, fault] : USB_FAULTS)
            if (w[2] == word) {
                a.what = world_action::kind::usb_fault;
                // The fault travels as a plain number in the action; world_run casts it back to
                // usb_dev_fault when it injects it.
                a.number = int64_t(fault);
                return true;
            }
    }
    if (w.size() == 3 && w[1] == "plug" && w[2] == "host") {
        a.what = world_action::kind::usb_plug;
        return true;
    }
    // A PC slow to configure the camera: "usb plug host late SECONDS" (at most a minute).
    if (w.size() == 5 && w[1] == "plug" && w[2] == "host" && w[3] == "late") {
        double s = 0;
        // Written as !(s > 0) so that a NaN is refused as well. The delay is kept in whole
        // milliseconds: 2.5 seconds become 2500, and 0 in a.number stands for the plain "usb plug
        // host".
        if (!parse_double(w[4], s) || !(s > 0) || s > 60) {
            error = "usb plug host late: seconds from 0 to 60";
            return false;
        }
        a.what = world_action::kind::usb_plug;
        a.number = int64_t(s * 1000 + 0.5);
        return true;
    }
    // The plugged PC's disk work (sim/world/usb_pc_disk.h).
    if (w.size() >= 3 && w[1] == "host") {
        a.what = world_action::kind::usb_pc;
        a.name = std::string(w[2]);
        uint64_t lun = 0;
        if (w.size() == 4 && w[2] == "luns") {
            a.path = from_base(w[3], base_dir);
            return true;
        }
        if ((w.size() == 5 && w[2] == "read") || (w.size() == 6 && w[2] == "copy")) {
            // lun is unsigned, so a negative number fails to parse and needs no test of its own.
            if (!parse_number(w[3], lun) || lun > 15) {
                error = "usb host: a LUN from 0 to 15";
                return false;
            }
            a.number = int64_t(lun);
            a.path = from_base(w[4], base_dir);
            if (w.size() == 6) {
                if (!w[5].starts_with("::")) {
                    error = "usb host copy: the target is a drive path such as ::DCIM/X.JPG";
                    return false;
                }
                // For a copy, a.path is the file on the host and a.bytes the target on the
                // camera's drive. The target keeps its "::" and is not joined to the script's
                // folder, as it names no host file.
                a.bytes = std::string(w[5]);
            }
            return true;
        }
    }
    if (w.size() == 3 && w[1] == "plug" && w[2] == "charger") {
        a.what = world_action::kind::usb_plug_charger;
        return true;
    }
    if (w.size() == 3 && w[1] == "plug" && w[2] == "redir") {
        a.what = world_action::kind::usb_plug_redir;
        return true;
    }
    error = "usage: usb plug host|redir|charger | usb plug host late SECONDS | usb plug printer [CAPS.xml] | "
            "usb plug tuner|viewer COMMANDS ANSWERS | usb unplug|reset|suspend|resume | "
            "usb fault bna|host-error|no-in-token|event-storm | usb host luns FILE | "
            "usb host read LUN FILE | usb host copy LUN FILE ::PATH";
    return false;
}

// The world's printer: its own host on the camera's socket, and a thread that runs it in step with
// the machine. The thread shares the host and the printer and is not waited for: it waits on the
// machine, whose context the world's actions run in.
struct world_printer_t {
    std::string dir = "run/printer";
    std::shared_ptr<usb_host> host;
    std::shared_ptr<usb_printer> printer;
    // The capabilities file of the printer on the socket now ("" its own), none when another
    // peer or no cable is there: a chip reset finds the same printer on the socket.
    std::optional<std::string> on_socket;

    // The order matters: the printer is told to stop before its cable goes, so its thread finds
    // the request when the connection breaks. Dropping the pointers here does not destroy the
    // objects while that thread runs, because it holds its own. A second call finds null pointers
    // and does nothing.
    void unplug()
    {
        if (printer)
            printer->stop();
        if (host)
            host->unplug();
        printer.reset();
        host.reset();
    }
};

world_printer_t& world_printer()
{
    static world_printer_t p;
    return p;
}

// What is on the camera's USB socket, as the words that plug it again after a chip reset: a
// chip reset pulls no cable. None for no cable or the QEMU bridge (its guest plugs itself).
std::optional<std::string>& usb_socket_words()
{
    // Function-local, so it exists from the first call on, whichever caller comes first. The forms
    // written here are "host", "host MS", "charger" and "printer CAPS", and world_usb_plug_again
    // must be able to read each of them.
    static std::optional<std::string> w;
    return w;
}

void plug_printer(const std::string& caps)
{
    world_printer_t& p = world_printer();
    // A printer plugged earlier is stopped and replaced by a new host and printer; neither object
    // is used again. Faults set on the old printer go with it.
    p.unplug();
    p.host = std::make_shared<usb_host>();
    p.printer = std::make_shared<usb_printer>(*p.host, p.dir, caps);
    p.host->plug();
    p.on_socket = caps;
    // The space stays even when caps is empty: "printer " is then what is remembered, and
    // substr(8) in world_usb_plug_again gives the empty name back.
    usb_socket_words() = "printer " + caps;
    // The printer answers on the machine's clock, whatever the host's speed.
    p.host->set_in_step(true);
    // The lambda copies both shared pointers, so the objects live until run returns even when the
    // socket has long been given to another peer. The lock-step is lifted afterwards, as nobody is
    // left on this host for the machine to keep in step with.
    std::thread([host = p.host, printer = p.printer] {
        printer->run();
        host->set_in_step(false);
    }).detach();
}

void printer_state(const world_action& a)
{
    usb_printer* pr = world_printer().printer.get();
    // Without a printer the word is dropped silently, and world_run still reports success. The
    // names compared below are those world_parse lets through; the last branch serves "ok".
    if (!pr)
        return;
    if (a.name == "paper-out")
        pr->set_fault(usb_printer::fault::paper_out);
    else if (a.name == "jam")
        pr->set_fault(usb_printer::fault::jam);
    else if (a.name == "busy")
        pr->set_busy(int(a.number));
    else if (a.name == "slow")
        pr->set_page_time(sim_time(a.number) * SEC);
    else if (a.name == "silent")
        pr->set_silent(true);
    else {
        pr->set_silent(false);
        pr->set_fault(usb_printer::fault::ok);
    }
}

// A PC's tool on the socket (the tuning tool, the webcam viewer): its own host and a thread that
// runs the tool's command file in step with the machine, as the printer's does.
struct world_tool_t {
    std::shared_ptr<usb_host> host;
    // A std::function because the tuner and the viewer share no base class. It holds the tool's
    // shared pointer, so clearing it in unplug also gives up this side's hold on the tool.
    std::function<void()> stop;

    void unplug()
    {
        if (stop)
            stop();
        if (host)
            host->unplug();
        stop = nullptr;
        host.reset();
    }
};

world_tool_t& world_tool()
{
    static world_tool_t t;
    return t;
}

// Tool needs a constructor from a host and two file names, and run and stop. stop is called from
// outside the tool's thread, so it has to be safe against a running run; both tools use an atomic
// flag for it.
template <class Tool>
void plug_tool(const std::string& commands, const std::string& answers)
{
    world_tool_t& t = world_tool();
    t.unplug();
    // A new host is made for each plugging. The tool keeps only a reference to it, which is why
    // the thread below captures the host's pointer next to the tool's.
    t.host = std::make_shared<usb_host>();
    auto tool = std::make_shared<Tool>(*t.host, commands, answers);
    t.stop = [tool] { tool->stop(); };
    t.host->plug();
    t.host->set_in_step(true);
    std::thread([host = t.host, tool] {
        tool->run();
        host->set_in_step(false);
    }).detach();
}

// The PC on the camera's USB socket that the world's words plug in: it configures the device it
// sees, as a PC's USB stack does.
usb_host& world_usb_host()
{
    // One host for the life of the process, unlike the printer's and the tools', which are made
    // anew at each plugging. Setting auto-configure on every call changes nothing after the first.
    static usb_host h;
    h.set_auto_configure(true);
    return h;
}

// A charger on the camera's USB socket: power on the cable, nobody at the other end.
usb_host_port& world_usb_charger()
{
    struct charger final : usb_host_port {
        // The port has to be told of connection changes, but a charger starts no enumeration and
        // sends no request, so the call is left empty.
        void connection_changed(bool) override {}
    };
    static charger c;
    return c;
}

void usb_bus(world_action::kind k)
{
    // With no device on the bus the word has no effect and is not an error, unlike "usb fault".
    // Any kind other than reset and suspend is taken as resume, so only those three may be passed
    // in.
    usb_dev_model* dev = usb_device_connector().device();
    if (!dev || !dev->connected())
        return;
    if (k == world_action::kind::usb_reset)
        dev->bus_reset();
    else if (k == world_action::kind::usb_suspend)
        dev->suspend();
    else
        dev->resume();
}

bool parse_vin(const std::vector<std::string_view>& w, world_action& a, std::string& error, const std::string& base)
{
    if (w.size() == 2 && w[1] == "off") {
        a.what = world_action::kind::vin_off;
        return true;
    }
    if ((w.size() != 3 && w.size() != 4) || w[1] != "file" || (w.size() == 4 && w[3] != "ntsc" && w[3] != "pal")) {
        error = "usage: vin file X.mp4 [ntsc|pal] | vin off";
        return false;
    }
    a.what = world_action::kind::vin_file;
    a.path = std::string(w[2]);
    if (!base.empty() && a.path[0] != '/')
        a.path = base + "/" + a.path;
    // Opening the file only proves that it can be read, so a wrong name fails while parsing; the
    // video itself is opened by vin_run. An empty a.name leaves the standard to be chosen from the
    // frame rate.
    if (!std::ifstream(a.path, std::ios::binary)) {
        error = "cannot read " + a.path;
        return false;
    }
    a.name = w.size() == 4 ? std::string(w[3]) : std::string();
    return true;
}

// The video decoder's input: the file in the stage's decoder slot and the decoder locked to its
// standard (PAL for a file at 25 or 50 frames a second unless named), or both unplugged.
bool vin_run(const world_action& a, board& b, std::string& error)
{
    scene_stage* s = scene_stage_current();
    if (!s) {
        error = "no camera picture on this machine";
        return false;
    }
    // Unplugging undoes all three parts that plugging sets: the decoder's input, the stage's
    // picture for it and the jack's contact. Leaving one out would let the camera see a source
    // that is half there.
    if (a.what == world_action::kind::vin_off) {
        b.decoder().plug(nullptr);
        s->plug_decoder(nullptr);
        b.vin_jack(false);
        return true;
    }
    double fps = 0;
    // The file is opened before anything is changed, so a video that cannot be read leaves the
    // earlier input in place.
    std::unique_ptr<scene> video = scene_file(a.path, error, &fps);
    if (!video)
        return false;
    // The margin of half a frame takes in rates that are not exact: 25.0 and 49.9 count as PAL,
    // while 24, 29.97 and 59.94 give NTSC.
    const bool pal_rate = std::abs(fps - 25) < 0.5 || std::abs(fps - 50) < 0.5;
    const std::string standard = !a.name.empty() ? a.name : pal_rate ? "pal" : "ntsc";
    s->plug_decoder(std::move(video));
    b.decoder().plug(adv7403_input_named(standard.c_str()));
    b.vin_jack(true);
    return true;
}

// An EDID file: whole 128-byte blocks, the base block and at most 31 extensions.
constexpr size_t EDID_FILE_MAX = 32 * 128;

bool parse_hdmi(const std::vector<std::string_view>& w, world_action& a, std::string& error, const std::string& base)
{
    if (w.size() == 2 && w[1] == "unplug") {
        a.what = world_action::kind::hdmi_unplug;
        return true;
    }
    if ((w.size() != 2 && w.size() != 3) || w[1] != "plug") {
        error = "usage: hdmi plug [FILE] | hdmi unplug";
        return false;
    }
    a.what = world_action::kind::hdmi_plug;
    if (w.size() == 2)
        return true;
    std::string path(w[2]);
    if (!base.empty() && path[0] != '/')
        path = base + "/" + path;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot read " + path;
        return false;
    }
    // One byte more than the limit is asked for, so that a file that is too long shows itself: it
    // gives 4097 bytes, which is not a multiple of 128, and is refused instead of being cut to
    // size. Reading fewer bytes than asked is normal here, and gcount has the true number.
    std::vector<char> buf(EDID_FILE_MAX + 1);
    f.read(buf.data(), std::streamsize(buf.size()));
    const size_t n = size_t(f.gcount());
    if (n == 0 || n % 128 != 0 || n > EDID_FILE_MAX) {
        error = path + ": an EDID is whole 128-byte blocks, at most 32";
        return false;
    }
    a.data.assign(buf.begin(), buf.begin() + std::ptrdiff_t(n));
    return true;
}

bool parse_cec(const std::vector<std::string_view>& w, world_action& a, std::string& error)
{
    uint8_t from = 0, opcode = 0;
    // The upper limit of 17 words is the verb, the sender, the opcode and 14 operands. With the
    // header block that makes the 16 blocks a CEC message can have at most. Address 15 is refused
    // as a sender.
    if (w.size() < 3 || w.size() > 17 || !parse_byte_number(w[1], 14, from) || !parse_byte_number(w[2], 255, opcode)) {
        error = "usage: cec FROM(0-14) OPCODE [BYTES] (at most 14 bytes)";
        return false;
    }
    a.what = world_action::kind::cec;
    // The header block has the sender in its high half and the receiver in its low half, which
    // stays 0, the address of the TV. "cec 4 0x36" becomes the bytes 0x40 0x36.
    a.data = {uint8_t(from << 4), opcode};
    for (size_t i = 3; i < w.size(); ++i) {
        uint8_t b = 0;
        if (!parse_byte_number(w[i], 255, b)) {
            error = "cec: '" + std::string(w[i]) + "' is not a byte";
            return false;
        }
        a.data.push_back(b);
    }
    return true;
}

// The most datagrams one net word may ask to drop or repeat.
constexpr int64_t NET_FAULT_MAX = 1000000;

bool parse_net(const std::vector<std::string_view>& w, world_action& a, std::string& error)
{
    if (w.size() == 2 && (w[1] == "plug" || w[1] == "unplug")) {
        a.what = world_action::kind::net_plug;
        a.on = w[1] == "plug";
        return true;
    }
    // One datagram is meant when no count is given. The test below overwrites this only for a
    // fourth word, and then insists on 1 to NET_FAULT_MAX, so world_run can cast the number to
    // unsigned.
    a.number = 1;
    if ((w.size() != 3 && w.size() != 4) || (w[1] != "drop" && w[1] != "repeat") ||
        (w[2] != "to-camera" && w[2] != "to-server") ||
        (w.size() == 4 && (!parse_number(w[3], a.number) || a.number < 1 || a.number > NET_FAULT_MAX))) {
        error = "usage: net plug|unplug | net drop|repeat to-camera|to-server [N] (1 to 1000000)";
        return false;
    }
    a.what = w[1] == "drop" ? world_action::kind::net_drop : world_action::kind::net_repeat;
    a.on = w[2] == "to-camera";
    return true;
}

// The brightest light a word may ask for: well above any sunlight, far inside a double.
constexpr double LUX_MAX = 1e7;
// The longest ramp: a day.
constexpr double RAMP_MAX_S = 86400;

// Zero is allowed, as darkness. Both comparisons fail for a NaN, so the range test also serves as
// the check for one. lux is written even when the answer is false.
bool parse_lux(std::string_view w, double& lux)
{
    return parse_double(w, lux) && lux >= 0 && lux <= LUX_MAX;
}

// light flicker 50|60 [DEPTH] | light flicker off: the mains in a.number (0: off), the depth in a.x.
bool parse_flicker(const std::vector<std::string_view>& w, world_action& a, std::string& error)
{
    // The caller guarantees three or four words, so w[2] can be read without a test.
    a.what = world_action::kind::light_flicker;
    a.x = FLICKER_DEPTH_DEFAULT;
    if (w[2] == "off" && w.size() == 3) {
        a.number = 0;
        return true;
    }
    light_flicker f;
    const bool mains = w[2] == "50" || w[2] == "60";
    f.mains_hz = w[2] == "50" ? 50 : 60;
    // With three words parse_double is not called and f keeps its own default depth. mains_hz is
    // 60 for any word but "50", so the mains test has to come first to turn away other words.
    if (mains && (w.size() == 3 || parse_double(w[3], f.depth)) && light_flicker_valid(f)) {
        a.number = f.mains_hz;
        a.x = f.depth;
        return true;
    }
    error = "usage: light flicker 50|60 [DEPTH] | light flicker off (DEPTH above 0, at most 1; default 1)";
    return false;
}

bool parse_light(const std::vector<std::string_view>& w, world_action& a, std::string& error)
{
    if (w.size() == 3 && w[1] == "lux" && parse_lux(w[2], a.x)) {
        a.what = world_action::kind::light_lux;
        return true;
    }
    // The two lux values are the start and the end of the ramp, and a.z is its length in seconds.
    // A length of zero is refused; a sudden change is what "light lux" is for.
    if (w.size() == 5 && w[1] == "ramp" && parse_lux(w[2], a.x) && parse_lux(w[3], a.y) && parse_double(w[4], a.z) &&
        a.z > 0 && a.z <= RAMP_MAX_S) {
        a.what = world_action::kind::light_ramp;
        return true;
    }
    if (w.size() == 3 && w[1] == "source" && light_source_named(w[2])) {
        a.what = world_action::kind::light_source;
        a.name = std::string(w[2]);
        return true;
    }
    if (w.size() == 2 && w[1] == "scene") {
        a.what = world_action::kind::light_scene;
        return true;
    }
    if (w.size() >= 3 && w.size() <= 4 && w[1] == "flicker")
        return parse_flicker(w, a, error);
    error = "usage: light lux L | light ramp L1 L2 SECONDS | light source D65|A|F|shade | light scene | "
            "light flicker 50|60|off [DEPTH] (0 to 10000000 lux, ramps up to 86400 s)";
    return false;
}

} // namespace

// spdif file X: a WAV file is PCM, converted to 48 kHz stereo 16-bit samples with sox; any other
// file is the samples themselves (an IEC 61937 stream as ffmpeg -f spdif writes it).
static bool parse_spdif(const std::vector<std::string_view>& w, world_action& a, std::string& error,
                        const std::string& base_dir)
{
    if (w.size() != 3 || w[1] != "file") {
        error = "usage: spdif file X";
        return false;
    }
    a.path = std::string(w[2]);
    if (!base_dir.empty() && !a.path.starts_with('/'))
        a.path = base_dir + "/" + a.path;
    std::ifstream in(a.path, std::ios::binary);
    if (!in) {
        error = "cannot read " + a.path;
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A WAV file is known by its content and not by its name: "RIFF" at offset 0 and "WAVE" at
    // offset 8, hence the test for 12 bytes first. sox then writes bare samples, low byte first,
    // which is the order in which world_run joins them.
    if (bytes.size() >= 12 && std::equal(bytes.begin(), bytes.begin() + 4, "RIFF") &&
        std::equal(bytes.begin() + 8, bytes.begin() + 12, "WAVE")) {
        const char* argv[] = {"sox", "-V0", a.path.c_str(), "-t", "raw", "-e", "signed", "-b", "16",
                              "-L", "-c", "2", "-r", "48000", "-", nullptr};
        std::string out;
        bool ran = false;
        if (!spawn_read(argv, out, ran)) {
            error = ran ? "sox could not read " + a.path : "cannot run sox (scripts/setup installs it)";
            return false;
        }
        bytes.assign(out.begin(), out.end());
    }
    // Checked after the conversion, so a WAV file that holds a header but no sound is refused too.
    // Two bytes are one sample, the least that can be sent.
    if (bytes.size() < 2) {
        error = "no samples in " + a.path;
        return false;
    }
    a.data = std::move(bytes);
    a.what = world_action::kind::spdif_file;
    return true;
}

// mic tone HZ DBFS | mic file X.wav | mic off | mic drift PPM. A file is converted to 48 kHz
// stereo 16-bit samples with sox when the line is read.
static bool parse_mic(const std::vector<std::string_view>& w, world_action& a, std::string& error,
                      const std::string& base_dir)
{
    const char* usage = "usage: mic tone HZ DBFS | mic file X.wav | mic off | mic drift PPM";
    // The frequency must lie below 24000 Hz, half the 48 kHz rate, above which a sampled tone
    // would appear at another pitch. The level is relative to full scale, so 0 is the loudest and
    // quieter tones are negative.
    if (w.size() == 4 && w[1] == "tone" && parse_double(w[2], a.x) && parse_double(w[3], a.y) && a.x > 0 &&
        a.x < 24000 && a.y <= 0) {
        a.what = world_action::kind::mic_tone;
        return true;
    }
    if (w.size() == 2 && w[1] == "off") {
        a.what = world_action::kind::mic_off;
        return true;
    }
    // The bound of 100000 parts per million is ten percent either way, and keeps the number well
    // inside the int32_t that world_run casts it to.
    if (w.size() == 3 && w[1] == "drift" && parse_number(w[2], a.number) && a.number >= -100000 &&
        a.number <= 100000) {
        a.what = world_action::kind::mic_drift;
        return true;
    }
    if (w.size() == 3 && w[1] == "file") {
        a.path = std::string(w[2]);
        if (!base_dir.empty() && !a.path.starts_with('/'))
            a.path = base_dir + "/" + a.path;
        // Looked at before sox is run, so a missing file gets its own message and not the one for
        // sound that could not be converted.
        if (access(a.path.c_str(), R_OK) != 0) {
            error = "cannot read " + a.path;
            return false;
        }
        const char* argv[] = {"sox", "-V0", a.path.c_str(), "-t", "raw", "-e", "signed", "-b", "16",
                              "-L", "-c", "2", "-r", "48000", "-", nullptr};
        std::string out;
        bool ran = false;
        if (!spawn_read(argv, out, ran)) {
            error = ran ? "sox could not read " + a.path : "cannot run sox (scripts/setup installs it)";
            return false;
        }
        a.data.assign(out.begin(), out.end());
        a.what = world_action::kind::mic_file;
        return true;
    }
    error = usage;
    return false;
}

namespace {

// The motor lens's words, bounded to what a lens could be: a subject from 5 cm to 10 km away, a
// zoom group off by no more than its travel, a shutter slower than a second is a broken one.
constexpr double SUBJECT_MIN_M = 0.05, SUBJECT_MAX_M = 10000;
constexpr uint32_t SHUTTER_DELAY_MAX_US = 1000000;
constexpr double LENS_SHADING_MAX = scene_stage::LENS_SHADING_MAX;

// Serves two verbs, "subject" and "lens", told apart by w[0]. The limits are written as negated
// comparisons so that a NaN falls outside them. Shading and cover act on the stage, and the other
// words on the motor lens, which world_run tells apart by the kind.
bool parse_lens(const std::vector<std::string_view>& w, world_action& a, std::string& error)
{
    if (w[0] == "subject") {
        if (w.size() != 3 || w[1] != "distance" || !parse_double(w[2], a.x) || !(a.x >= SUBJECT_MIN_M) ||
            !(a.x <= SUBJECT_MAX_M)) {
            error = "usage: subject distance M (0.05 to 10000 metres)";
            return false;
        }
        a.what = world_action::kind::subject_distance;
        return true;
    }
    if (w.size() >= 2 && w[1] == "shading") {
        if (w.size() != 3 || !parse_double(w[2], a.x) || !(a.x >= 0) || !(a.x <= LENS_SHADING_MAX)) {
            error = "usage: lens shading K (the corners' loss of light, 0 to 0.9)";
            return false;
        }
        a.what = world_action::kind::lens_shading;
        return true;
    }
    if (w.size() >= 2 && w[1] == "cover") {
        if (w.size() != 3 || (w[2] != "on" && w[2] != "off")) {
            error = "usage: lens cover on|off";
            return false;
        }
        a.what = world_action::kind::lens_cover;
        a.on = w[2] == "on";
        return true;
    }
    // Both forms put their number in a.number. At most one of the two can be true, as each needs
    // its own second word, so the choice below is clear. The delay has no sign; its lower limit of
    // 0 makes the later cast to uint32_t keep the value.
    const bool offset = w.size() == 3 && w[1] == "zoom-offset" && parse_number(w[2], a.number) &&
                        a.number >= -MOTOR_LENS_ZOOM_STEPS && a.number <= MOTOR_LENS_ZOOM_STEPS;
    const bool delay = w.size() == 3 && w[1] == "shutter-delay" && parse_number(w[2], a.number) && a.number >= 0 &&
                       a.number <= SHUTTER_DELAY_MAX_US;
    if (!offset && !delay) {
        error = "usage: lens zoom-offset N (steps, -400 to 400) | lens shutter-delay US (0 to 1000000)";
        return false;
    }
    a.what = offset ? world_action::kind::lens_zoom_offset : world_action::kind::lens_shutter_delay;
    return true;
}

// A verb that has no row here is refused before any parser is tried. A new action therefore needs
// a row, a branch in world_parse, and a place in world_run.
constexpr world_verb VERBS[] = {
    {"key", "key press|release POWER|MODE|MENU|UP|DOWN"},
    {"dc", "dc plug|unplug: the DC cable"},
    {"shock", "shock X Y Z: one G-sensor sample in g"},
    {"mic", "mic tone HZ DBFS | mic file X.wav | mic off | mic drift PPM"},
    {"spdif", "spdif file X: an SPDIF source (WAV as PCM, else 16-bit samples)"},
    {"gps", "gps nmea FILE | gps route FILE.gpx | gps pause|resume|stop"},
    {"ir", "ir CODE: a remote-control code"},
    {"rtc", "rtc set YYYY-MM-DDTHH:MM:SS | rtc set @SECONDS"},
    {"type", "type \"TEXT\": bytes into the console line (C escapes)"},
    {"adc", "adc CHANNEL MV: a voltage on an ADC channel"},
    {"hdmi", "hdmi plug [FILE.edid] | hdmi unplug: an HDMI sink"},
    {"usb", "usb plug host|charger | usb plug host late SECONDS | usb plug printer [CAPS.xml] | "
            "usb plug tuner|viewer COMMANDS ANSWERS | "
            "usb unplug|reset|suspend|resume: a PC's USB port (one that configures the camera SECONDS after it "
            "appears), a charger, a PictBridge printer or a PC's tuning tool or webcam viewer on the camera's socket | "
            "usb fault bna|host-error|no-in-token|event-storm: what the controller meets at the next data "
            "transaction | usb host luns FILE | usb host read LUN FILE | usb host copy LUN FILE ::PATH: the PC "
            "lists the camera's drives, reads one whole into an image, copies a file onto one it read"},
    {"printer", "printer paper-out|jam|busy N|slow SECONDS|silent|ok: the plugged printer's state (slow: time per page)"},
    {"cec", "cec FROM OPCODE [BYTES]: a CEC message to the camera"},
    {"card", "card eject | insert [FILE] | protect on|off: the SD socket"},
    {"snapshot", "snapshot lcd|tv|hdmi FILE.png: the screen as a picture"},
    {"net", "net plug|unplug | net drop|repeat to-camera|to-server [N]: the Ethernet network"},
    {"scene", "scene chart|road: what the lens sees"},
    {"light", "light lux L | light ramp L1 L2 SECONDS | light source D65|A|F|shade | light scene | "
              "light flicker 50|60|off [DEPTH]"},
    {"probe", "probe FILE: one line of light, exposure and gains a frame"},
    {"sensor", "sensor defects N SEED: N hot and dead pixels placed by SEED (0: none)"},
    {"shake", "shake DEG HZ | shake off: the camera turns to and fro by up to DEG degrees, HZ times a second"},
    {"gyro", "gyro fit: a two-axis gyro on the ADC's free channels 0 and 3, turning with the camera"},
    {"power", "power off|cut: switch the camera off, or cut its supply"},
    {"vin", "vin file X.mp4 [ntsc|pal] | vin off: a video source on the video decoder's input"},
    {"subject", "subject distance M: how far the subject stands from a motor lens, in metres"},
    {"lens", "lens zoom-offset N | lens shutter-delay US | lens shading K | lens cover on|off: a motor lens's "
             "zoom-group error in steps, its shutter's closing delay in microseconds; the share of the light the "
             "lens loses at the picture's corners; a diffuser over the lens, the sensor seeing a flat, evenly lit field"},
};

} // namespace

// The span refers to a constant table that lasts as long as the program, so callers may keep it.
std::span<const world_verb> world_verbs() { return VERBS; }

// Starts by clearing the action, so nothing from an earlier line remains in one that is used
// again. The words are only views into the caller's text; what the action keeps is copied into
// strings. When this returns false, error has a message and the action is not fit to run.
bool world_parse(std::string_view words, world_action& a, std::string& error, const std::string& base_dir)
{
    a = world_action{};
    // Split in two first, because the text of "type" must arrive with its spaces untouched; for
    // the other verbs the line is split again without a limit.
    const auto w0 = split_words(words, 2);
    if (w0.empty()) {
        error = "no action";
        return false;
    }
    a.text = std::string(words);
    const std::string_view verb = w0[0];
    if (std::ranges::none_of(VERBS, [verb](const world_verb& v) { return verb == v.name; })) {
        error = "unknown action '" + std::string(verb) + "'";
        return false;
    }
    if (verb == "type") {
        if (w0.size() != 2 || !world_unquote(w0[1], a.bytes)) {
            error = "usage: type \"TEXT\" (C escapes)";
            return false;
        }
        a.what = world_action::kind::type;
        return true;
    }
    const auto w = split_words(words, 0);
    if (verb == "key")
        return parse_key(w, a, error);
    if (verb == "gps")
        return parse_gps(w, a, error, base_dir);
    if (verb == "dc") {
        if (w.size() != 2 || (w[1] != "plug" && w[1] != "unplug")) {
            error = "usage: dc plug|unplug";
            return false;
        }
        a.what = world_action::kind::dc;
        a.on = w[1] == "plug";
        return true;
    }
    if (verb == "mic")
        return parse_mic(w, a, error, base_dir);
    if (verb == "spdif")
        return parse_spdif(w, a, error, base_dir);
    if (verb == "shock") {
        if (w.size() != 4 || !parse_double(w[1], a.x) || !parse_double(w[2], a.y) || !parse_double(w[3], a.z)) {
            error = "usage: shock X Y Z (g)";
            return false;
        }
        a.what = world_action::kind::shock;
        return true;
    }
    // The code is a 32-bit number in decimal or hex, and from_chars refuses one that does not fit.
    // It is kept in the wider a.number and cast back without loss when it is sent.
    if (verb == "ir") {
        std::string_view code = w.size() == 2 ? w[1] : std::string_view{};
        int base = 10;
        if (code.starts_with("0x") || code.starts_with("0X")) {
            code.remove_prefix(2);
            base = 16;
        }
        uint32_t v = 0;
        auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), v, base);
        if (code.empty() || ec != std::errc() || end != code.data() + code.size()) {
            error = "usage: ir CODE";
            return false;
        }
        a.what = world_action::kind::ir;
        a.number = v;
        return true;
    }
    if (verb == "rtc") {
        // world_parse_date can give a negative number for a date before 1970 or for "@-5"; the
        // clock is not set to such a time.
        if (w.size() != 3 || w[1] != "set" || !world_parse_date(w[2], a.number) || a.number < 0) {
            error = "usage: rtc set YYYY-MM-DD[THH:MM[:SS]] | rtc set @SECONDS";
            return false;
        }
        a.what = world_action::kind::rtc;
        return true;
    }
    if (verb == "adc") {
        if (w.size() != 3 || !parse_number(w[1], a.number) || !parse_number(w[2], a.mv) || a.number < 0 ||
            a.number > 3) {
            error = "usage: adc CHANNEL(0-3) MV";
            return false;
        }
        a.what = world_action::kind::adc;
        return true;
    }
    if (verb == "hdmi")
        return parse_hdmi(w, a, error, base_dir);
    if (verb == "vin")
        return parse_vin(w, a, error, base_dir);
    if (verb == "subject" || verb == "lens")
        return parse_lens(w, a, error);
    if (verb == "usb")
        return parse_usb(w, a, error, base_dir);
    if (verb == "printer") {
        const bool one = w.size() == 2 && (w[1] == "paper-out" || w[1] == "jam" || w[1] == "silent" || w[1] == "ok");
        // N for busy and SECONDS for slow share the field a.number and the limit of 3600;
        // printer_state tells them apart by the name.
        const bool busy = w.size() == 3 && (w[1] == "busy" || w[1] == "slow") && parse_number(w[2], a.number) &&
                          a.number >= 0 && a.number <= 3600;
        if (!one && !busy) {
            error = "usage: printer paper-out|jam|busy N|slow SECONDS|silent|ok";
            return false;
        }
        a.what = world_action::kind::printer;
        a.name = std::string(w[1]);
        return true;
    }
    if (verb == "cec")
        return parse_cec(w, a, error);
    if (verb == "card") {
        if (w.size() == 2 && w[1] == "eject") {
            a.what = world_action::kind::card_eject;
            return true;
        }
        if ((w.size() == 2 || w.size() == 3) && w[1] == "insert") {
            a.what = world_action::kind::card_insert;
            // Without a file the path stays empty, and world_run then takes the image that was
            // inserted last. Whether the file can be used is found out only when the card goes in.
            if (w.size() == 3)
                a.path = from_base(w[2], base_dir);
            return true;
        }
        if (w.size() == 3 && w[1] == "protect" && (w[2] == "on" || w[2] == "off")) {
            a.what = world_action::kind::card_protect;
            a.on = w[2] == "on";
            return true;
        }
        error = "usage: card eject | card insert [FILE] | card protect on|off";
        return false;
    }
    if (verb == "snapshot") {
        if (w.size() != 3 || (w[1] != "lcd" && w[1] != "tv" && w[1] != "hdmi")) {
            error = "usage: snapshot lcd|tv|hdmi FILE.png";
            return false;
        }
        a.what = world_action::kind::snapshot;
        a.name = std::string(w[1]);
        a.path = std::string(w[2]);
        if (!base_dir.empty() && !a.path.starts_with('/'))
            a.path = base_dir + "/" + a.path;
        return true;
    }
    if (verb == "net")
        return parse_net(w, a, error);
    if (verb == "scene") {
        if (w.size() != 2 || (w[1] != "chart" && w[1] != "road")) {
            error = "usage: scene chart|road";
            return false;
        }
        a.what = world_action::kind::scene;
        a.name = std::string(w[1]);
        return true;
    }
    if (verb == "light")
        return parse_light(w, a, error);
    if (verb == "sensor") {
        double n = 0, seed = 0;
        // Both are read as doubles, so "1e3" is good for 1000, and comparing with the value cut to
        // an integer refuses fractions. The range tests stand before the casts, which keeps a huge
        // number from being converted to an integer that cannot hold it. The seed may use all 32
        // bits.
        if (w.size() != 4 || w[1] != "defects" || !parse_double(w[2], n) || !parse_double(w[3], seed) || n < 0 ||
            n > SENSOR_DEFECTS_MAX || n != double(int64_t(n)) || seed < 0 || seed > UINT32_MAX ||
            seed != double(int64_t(seed))) {
            error = "usage: sensor defects N SEED (N 0 to " + std::to_string(SENSOR_DEFECTS_MAX) + ")";
            return false;
        }
        a.what = world_action::kind::sensor_defects;
        a.number = int64_t(n);
        // The seed travels in a.mv, the field that otherwise holds the ADC's millivolts;
        // world_run_stage reads it back from there.
        a.mv = uint32_t(seed);
        return true;
    }
    if (verb == "shake") {
        camera_shake k;
        const bool off = w.size() == 2 && w[1] == "off";
        // A pair that amounts to no shake is refused here, so "off" is the one way to say it. For
        // "off" nothing is parsed and k keeps its default values, which are what the action
        // carries.
        if (!off && (w.size() != 3 || !parse_double(w[1], k.deg) || !parse_double(w[2], k.hz) || !k.on() ||
                     !camera_shake_valid(k))) {
            char range[96];
            std::snprintf(range, sizeof range, "usage: shake DEG HZ (DEG up to %g, HZ up to %g) | shake off",
                          SHAKE_DEG_MAX, SHAKE_HZ_MAX);
            error = range;
            return false;
        }
        a.what = world_action::kind::shake;
        a.x = k.deg;
        a.y = k.hz;
        return true;
    }
    if (verb == "gyro") {
        if (w.size() != 2 || w[1] != "fit") {
            error = "usage: gyro fit";
            return false;
        }
        a.what = world_action::kind::gyro_fit;
        return true;
    }
    if (verb == "probe") {
        if (w.size() != 2) {
            error = "usage: probe FILE";
            return false;
        }
        a.what = world_action::kind::probe;
        a.path = std::string(w[1]);
        if (!base_dir.empty() && !a.path.starts_with('/'))
            a.path = base_dir + "/" + a.path;
        return true;
    }
    if (verb == "power") {
        if (w.size() != 2 || (w[1] != "off" && w[1] != "cut")) {
            error = "usage: power off|cut";
            return false;
        }
        a.what = w[1] == "off" ? world_action::kind::power_off : world_action::kind::power_cut;
        return true;
    }
    // Reached only by a verb that has a row in VERBS but no branch above.
    error = "unknown action '" + std::string(verb) + "'";
    return false;
}

namespace {

// The lens words act on a fitted motor lens; the camera's own fixed lens has no distance scale,
// zoom group or mechanical shutter to set.
bool lens_run(const world_action& a, std::string& error)
{
    motor_lens* lens = motor_lens_fitted();
    if (!lens) {
        error = "this machine has a fixed lens (no motor lens fitted)";
        return false;
    }
    if (a.what == world_action::kind::subject_distance)
        lens->set_subject_distance(a.x);
    else if (a.what == world_action::kind::lens_zoom_offset)
        lens->set_zoom_offset(int32_t(a.number));
    else
        lens->set_shutter_delay(uint32_t(a.number));
    return true;
}

// The words on what stands in front of the lens: the machine's stage (sim/world/scene_stage.h).
bool world_run_stage(const world_action& a, std::string& error)
{
    scene_stage* s = scene_stage_current();
    if (!s) {
        error = "no camera picture on this machine";
        return false;
    }
    const sim_time now = clock_now();
    switch (a.what) {
    case world_action::kind::scene: return s->show_word(a.name);
    case world_action::kind::light_lux: s->set_lux(a.x); return true;
    // A ramp needs a starting time, and it is the machine's time now, not the time at which the
    // words were parsed.
    case world_action::kind::light_ramp: s->ramp_lux(a.x, a.y, now, sim_time(a.z * double(SEC))); return true;
    // The name is looked up again and used without a test. This holds because parse_light accepts
    // only names that the same function finds.
    case world_action::kind::light_source: s->set_source(*light_source_named(a.name)); return true;
    case world_action::kind::light_scene: s->own_light(); return true;
    case world_action::kind::light_flicker:
        // A frequency of 0 is how parse_flicker writes "off", and the stage is then given no
        // flicker at all.
        s->set_flicker(a.number ? std::optional(light_flicker{int(a.number), a.x}) : std::nullopt);
        return true;
    case world_action::kind::probe: return s->probe_open(a.path, error);
    case world_action::kind::sensor_defects:
        s->set_sensor_defects({uint32_t(a.number), a.mv});
        return true;
    case world_action::kind::shake: s->set_shake({a.x, a.y}, now); return true;
    case world_action::kind::lens_shading: s->set_lens_shading(a.x); return true;
    case world_action::kind::lens_cover: s->set_lens_cover(a.on); return true;
    case world_action::kind::gyro_fit:
        // The stage must have its gyro first, since world_wire_gyro does nothing for a stage
        // without one. With no board the gyro is fitted to the stage alone, and a later call of
        // world_wire_gyro with a board connects it.
        s->fit_gyro();
        if (board* b = board_current())
            world_wire_gyro(*b);
        return true;
    default: return false;
    }
}

} // namespace

void world_wire_gyro(board& b)
{
    const scene_stage* s = scene_stage_current();
    if (!s || !s->gyro_fitted())
        return;
    // The reading asks for the current stage each time and keeps no pointer to this one, which may
    // be gone by the time the board samples the gyro. With no stage the rates are a default
    // shake_turn's. The turn is taken at the moment of the reading, so the gyro agrees with the
    // picture's shake.
    b.fit_gyro([] {
        const scene_stage* now = scene_stage_current();
        const shake_turn r = now ? now->turn_rate_at(clock_now()) : shake_turn{};
        return gyro_rate{r.x, r.y};
    });
}

void world_power_off(board* b)
{
    // With no board there is no key to press, and the machine is stopped at once.
    if (!b) {
        machine_stop(0, "power off");
        return;
    }
    // The key is found again when the events run: the board may be gone by then (a stage that
    // ended), and a stopping machine runs no events.
    auto key = [](bool down) {
        if (board* now = board_current())
            now->key("POWER", down);
    };
    // Presses POWER as a person would: a tap, a pause, then a long hold, each step an event on the
    // machine's clock. This function returns after the first press, so the camera is still running
    // when it does. The last event is the bound: if the machine is still running by then, it is
    // stopped with status 0 all the same.
    b->key("POWER", true);
    clock_in(WORLD_POWER_OFF_TAP, [key] { key(false); });
    clock_in(WORLD_POWER_OFF_HOLD_AT, [key] { key(true); });
    clock_in(WORLD_POWER_OFF_HOLD_AT + WORLD_POWER_OFF_HOLD, [key] { key(false); });
    clock_in(WORLD_POWER_OFF_BOUND, [] {
        std::fprintf(stderr, "dashcam: the camera did not switch itself off within %lld s of POWER: "
                             "its power is cut\n",
                     static_cast<long long>(WORLD_POWER_OFF_BOUND / SEC));
        machine_stop(0, "power off");
    });
}

void world_power_cut(int status)
{
    // The supply goes before the machine stops, so no write still under way lands.
    if (auto* flash = dynamic_cast<nand_chip*>(nand_board_socket().chip()))
        flash->lose_power();
    for (sd_socket& s : sd_sockets())
        if (auto* card = dynamic_cast<sd_card*>(s.card()))
            card->lose_power();
    machine_stop(status, "power cut");
}

// The order of the blocks decides what an action needs: those before the test of b work without a
// board, and those after it may use b freely. Each action is handled in one block and returns from
// it. On false, the machine may lack the part the words speak of, or a file may have failed to
// open.
bool world_run(const world_action& a, board* b, std::string& error)
{
    if (a.what == world_action::kind::power_off) {
        world_power_off(b);
        return true;
    }
    if (a.what == world_action::kind::power_cut) {
        world_power_cut(0);
        return true;
    }
    if (a.what == world_action::kind::snapshot)
        return screen_snapshot(a.name, a.path, error);
    switch (a.what) {
    case world_action::kind::scene:
    case world_action::kind::light_lux:
    case world_action::kind::light_ramp:
    case world_action::kind::light_source:
    case world_action::kind::light_scene:
    case world_action::kind::light_flicker:
    case world_action::kind::sensor_defects:
    case world_action::kind::shake:
    case world_action::kind::gyro_fit:
    case world_action::kind::lens_shading:
    case world_action::kind::lens_cover:
    case world_action::kind::probe: return world_run_stage(a, error);
    default: break;
    }
    // The network is the board's surroundings, there with or without a board model.
    if (a.what == world_action::kind::net_plug)
        return net_cable_plug(a.on, error);
    if (a.what == world_action::kind::net_drop || a.what == world_action::kind::net_repeat) {
        net_bridge* net = net_cable_network();
        // A network exists only when something was set up behind the socket, so a missing one is
        // reported and not taken as success. The count is at least 1, which the parser has seen
        // to.
        if (!net) {
            error = "no network behind the Ethernet socket (dashcam --tftp DIR gives the bootloader one)";
            return false;
        }
        const net_direction d = a.on ? net_direction::to_camera : net_direction::to_server;
        if (a.what == world_action::kind::net_drop)
            net->drop_next(d, uint64_t(a.number));
        else
            net->repeat_next(d, uint64_t(a.number));
        return true;
    }
    // The SD and USB sockets belong to the board's connectors, there with or without a board model.
    switch (a.what) {
    case world_action::kind::usb_plug:
        world_printer().on_socket.reset();
        // The delay must be set before the plug, because configuring starts from there. It is set
        // every time, so a plain "usb plug host" after a late one goes back to no delay.
        world_usb_host().set_configure_delay(sim_time(a.number) * MS);
        world_usb_host().plug();
        // The delay is remembered with the word: "usb plug host late 2.5" leaves "host 2500", and
        // a chip reset meets the same slow PC.
        usb_socket_words() = a.number ? "host " + std::to_string(a.number) : std::string("host");
        return true;
    case world_action::kind::usb_pc: {
        usb_pc_job job;
        // parse_usb lets only luns, read and copy through with the right number of words, so what
        // is neither of the first two is a copy. The copy uses a source and a target, and the
        // other two a single file to write.
        job.what = a.name == "luns" ? usb_pc_job::kind::luns : a.name == "read" ? usb_pc_job::kind::read : usb_pc_job::kind::copy;
        job.lun = uint8_t(a.number);
        if (job.what == usb_pc_job::kind::copy) {
            job.source = a.path;
            job.target = a.bytes;
        } else {
            job.image = a.path;
        }
        return usb_pc_disk_queue(world_usb_host(), job, error);
    }
    case world_action::kind::usb_plug_printer: plug_printer(a.path); return true;
    case world_action::kind::usb_plug_tuner:
    case world_action::kind::usb_plug_viewer:
        world_printer().on_socket.reset();
        usb_socket_words().reset(); // a tool is not plugged again over a chip reset
        if (a.what == world_action::kind::usb_plug_tuner)
            plug_tool<usb_tuner>(a.path, a.name);
        else
            plug_tool<usb_viewer>(a.path, a.name);
        return true;
    case world_action::kind::usb_plug_redir:
        // The guest in QEMU behind the bridge takes the cable again.
        if (!usb_redir_plug()) {
            error = "usb plug redir: no usbredir bridge (--usb-redir PORT)";
            return false;
        }
        world_printer().on_socket.reset();
        usb_socket_words().reset();
        return true;
    case world_action::kind::printer: printer_state(a); return true;
    case world_action::kind::usb_plug_charger:
        world_printer().on_socket.reset();
        usb_device_connector().plug(&world_usb_charger());
        usb_socket_words() = "charger";
        return true;
    case world_action::kind::usb_unplug:
        world_printer().on_socket.reset();
        usb_socket_words().reset();
        if (world_printer().printer)
            world_printer().printer->stop();  // its thread ends once the cable is out
        // The tool is only asked to stop here; its host and function stay until the next tool is
        // plugged, when plug_tool clears them.
        if (world_tool().stop)
            world_tool().stop();
        usb_device_connector().plug(nullptr);
        return true;
    case world_action::kind::usb_reset:
    case world_action::kind::usb_suspend:
    case world_action::kind::usb_resume: usb_bus(a.what); return true;
    case world_action::kind::usb_fault: {
        usb_dev_model* dev = usb_device_connector().device();
        // A fault needs a device that is connected, and its absence is an error: the words would
        // otherwise be lost without a trace.
        if (!dev || !dev->connected()) {
            error = "usb fault: no USB device on the bus";
            return false;
        }
        dev->inject(usb_dev_fault(a.number));
        return true;
    }
    case world_action::kind::card_eject: sd_sockets()[0].eject(); return true;
    case world_action::kind::card_protect: sd_sockets()[0].set_protect(a.on); return true;
    case world_action::kind::card_insert: {
        const std::string path = a.path.empty() ? sd_board_last_image() : a.path;
        if (path.empty()) {
            error = "no image given and none inserted before";
            return false;
        }
        // The image is opened before the socket is touched, so a file that cannot be used leaves
        // the card that is in the camera where it is. ownership of the new card then passes to the
        // socket.
        auto card = sd_board_open_card(path, SD_DEFAULT_CARD_BYTES, error);
        if (!card)
            return false;
        sd_sockets()[0].insert(std::move(card));
        return true;
    }
    case world_action::kind::subject_distance:
    case world_action::kind::lens_zoom_offset:
    case world_action::kind::lens_shutter_delay: return lens_run(a, error);
    default: break;
    }
    // From here on b is not null, and the calls below need no test.
    if (!b) {
        error = "no board on this machine";
        return false;
    }
    if (a.what == world_action::kind::vin_file || a.what == world_action::kind::vin_off)
        return vin_run(a, *b, error);
    switch (a.what) {
    case world_action::kind::key: b->key(a.name, a.on); break;
    case world_action::kind::dc: b->dc(a.on); break;
    case world_action::kind::shock: b->shock({float(a.x), float(a.y), float(a.z)}); break;
    case world_action::kind::mic_tone: b->mic().tone(a.x, a.y); break;
    case world_action::kind::mic_off: b->mic().off(); break;
    case world_action::kind::mic_drift: b->mic().drift(int32_t(a.number)); break;
    case world_action::kind::mic_file: {
        // Two bytes make one signed sample, low byte first: 0x34 0x12 is 0x1234, and 0xff 0xff is
        // -1. The shift binds tighter than the '|', so no brackets are needed. A single byte left
        // at the end is dropped by the division.
        std::vector<int16_t> s(a.data.size() / 2);
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = int16_t(uint16_t(a.data[2 * i]) | uint16_t(a.data[2 * i + 1]) << 8);
        b->mic().play(std::move(s));
        break;
    }
    case world_action::kind::spdif_file: {
        // One 16-bit sample in the low half of each word of the receive FIFO.
        std::vector<uint32_t> words(a.data.size() / 2);
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = uint32_t(a.data[2 * i]) | uint32_t(a.data[2 * i + 1]) << 8;
        b->spdif_send(words);
        break;
    }
    case world_action::kind::gps_play: b->gps().play(a.lines); break;
    case world_action::kind::gps_pause: b->gps().set_paused(true); break;
    case world_action::kind::gps_resume: b->gps().set_paused(false); break;
    case world_action::kind::gps_stop: b->gps().stop(); break;
    case world_action::kind::ir: b->ir(uint32_t(a.number)); break;
    case world_action::kind::rtc: b->rtc_set(a.number); break;
    case world_action::kind::type: b->line().type(a.bytes); break;
    case world_action::kind::adc: b->adc_mv(unsigned(a.number), a.mv); break;
    case world_action::kind::power_off: break;
    case world_action::kind::hdmi_plug: b->hdmi_plug(a.data); break;
    case world_action::kind::hdmi_unplug: b->hdmi_unplug(); break;
    case world_action::kind::cec: b->cec_send(a.data); break;
    // These kinds have returned above and are listed only to keep the switch complete without a
    // default: a compiler that warns of unhandled enum values then points to a new kind that was
    // given no place.
    case world_action::kind::power_cut:
    case world_action::kind::snapshot:
    case world_action::kind::card_eject:
    case world_action::kind::card_insert:
    case world_action::kind::card_protect:
    case world_action::kind::usb_plug:
    case world_action::kind::usb_pc:
    case world_action::kind::usb_plug_printer:
    case world_action::kind::usb_plug_tuner:
    case world_action::kind::usb_plug_viewer:
    case world_action::kind::usb_plug_redir:
    case world_action::kind::printer:
    case world_action::kind::usb_plug_charger:
    case world_action::kind::usb_unplug:
    case world_action::kind::usb_reset:
    case world_action::kind::usb_suspend:
    case world_action::kind::usb_resume:
    case world_action::kind::usb_fault:
    case world_action::kind::net_plug:
    case world_action::kind::net_drop:
    case world_action::kind::net_repeat:
    case world_action::kind::scene:
    case world_action::kind::light_lux:
    case world_action::kind::light_ramp:
    case world_action::kind::light_source:
    case world_action::kind::light_scene:
    case world_action::kind::light_flicker:
    case world_action::kind::probe:
    case world_action::kind::vin_file:
    case world_action::kind::vin_off:
    case world_action::kind::sensor_defects:
    case world_action::kind::shake:
    case world_action::kind::gyro_fit:
    case world_action::kind::subject_distance:
    case world_action::kind::lens_zoom_offset:
    case world_action::kind::lens_shutter_delay:
    case world_action::kind::lens_shading:
    case world_action::kind::lens_cover: break;
    }
    return true;
}

} // namespace sim

namespace sim {
// Takes effect at the next plugging, since a printer is given its folder when it is made.
void world_set_printer_dir(const std::string& dir) { world_printer().dir = dir; }
// Returns a copy, so the caller can keep the words while the socket changes.
std::optional<std::string> world_usb_on_socket() { return usb_socket_words(); }
// Takes what world_usb_on_socket returned and does what the matching plug words do. Words of any
// other form are ignored.
void world_usb_plug_again(const std::string& words)
{
    if (words.starts_with("printer ")) {
        plug_printer(words.substr(8));
    } else if (words == "charger") {
        usb_device_connector().plug(&world_usb_charger());
        usb_socket_words() = words;
    } else if (words.starts_with("host")) {
        int64_t ms = 0;
        // "host 2500" is longer than five characters and gives 2500 from position 5; plain "host"
        // leaves the delay at 0, as does a number that cannot be read.
        if (words.size() > 5)
            parse_number(std::string_view(words).substr(5), ms);
        world_usb_host().set_configure_delay(sim_time(ms) * MS);
        world_usb_host().plug();
        usb_socket_words() = words;
    }
}
} // namespace sim
