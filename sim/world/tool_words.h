// The words of a PC tool's command file (the tuning tool's, the webcam viewer's): numbers in any
// C base with a bound, and bytes written as hexadecimal pairs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sim::tool_words {

inline bool number(const std::string& w, uint32_t& out, uint32_t max = 0xffffffffu)
{
    if (w.empty())
        return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(w.c_str(), &end, 0);
    if (*end != 0 || v > max)
        return false;
    out = uint32_t(v);
    return true;
}

// At most `most` bytes.
inline bool hex_bytes(const std::string& w, std::vector<uint8_t>& out, size_t most)
{
    if (w.size() % 2 != 0 || w.size() / 2 > most)
        return false;
    for (size_t i = 0; i < w.size(); i += 2) {
        uint32_t v = 0;
        if (!number("0x" + w.substr(i, 2), v, 0xff))
            return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

inline std::string hex_of(const std::vector<uint8_t>& b)
{
    std::string s;
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        s += two;
    }
    return s;
}

// Each line of a command file that is not blank or a '#' comment is run, its answer a line of the
// answer file, until stopped or the device has gone: 0, or -2 once it went.
template <class Stop, class Connected, class Run>
int run_command_file(const std::filesystem::path& commands_path, const std::filesystem::path& answers_path,
                     Stop stopped, Connected connected, Run run_line)
{
    std::ifstream commands(commands_path);
    std::ofstream answers(answers_path);
    std::string line;
    while (!stopped() && std::getline(commands, line)) {
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        answers << run_line(line) << "\n" << std::flush;
        if (!connected())
            return -2;
    }
    return 0;
}

} // namespace sim::tool_words
