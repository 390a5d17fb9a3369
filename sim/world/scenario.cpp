#include "sim/world/scenario.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {
namespace {

// The line without its comment ('#' outside double quotes).
std::string strip_comment(const std::string& line)
{
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && quoted) {
            ++i;
            continue;
        }
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == '#' && !quoted)
            return line.substr(0, i);
    }
    return line;
}

bool parse_time(const std::string& word, sim_time& at)
{
    if (word.empty() || word.size() > 20 || word[0] == '-' || word[0] == '+')
        return false;
    char* end = nullptr;
    const double s = std::strtod(word.c_str(), &end);
    if (end != word.c_str() + word.size() || !(s >= 0) || s > 1e9)
        return false;
    at = sim_time(s * double(SEC) + 0.5);
    return true;
}

void run_step(const scenario_step& s, board* b)
{
    std::string error;
    if (!world_run(s.action, b, error))
        std::fprintf(stderr, "scenario: line %d: %s: %s\n", s.line, s.action.text.c_str(), error.c_str());
}

} // namespace

bool scenario_parse(const std::string& text, const std::string& name, std::vector<scenario_step>& steps,
                    std::string& error, const std::string& base_dir)
{
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        const std::string body = strip_comment(line);
        const size_t b = body.find_first_not_of(" \t\r");
        if (b == std::string::npos)
            continue;
        const size_t e = body.find_first_of(" \t", b);
        const std::string when = body.substr(b, e == std::string::npos ? std::string::npos : e - b);
        scenario_step step{};
        step.line = n;
        std::string why;
        if (!parse_time(when, step.at)) {
            why = "bad time '" + when + "' (seconds)";
        } else if (e == std::string::npos) {
            why = "no action after the time";
        } else {
            std::string words = body.substr(e);
            while (!words.empty() && (words.back() == '\r' || words.back() == ' ' || words.back() == '\t'))
                words.pop_back();
            const size_t w = words.find_first_not_of(" \t");
            if (w == std::string::npos || !world_parse(words.substr(w), step.action, why, base_dir))
                why = why.empty() ? "no action after the time" : why;
        }
        if (!why.empty()) {
            error = name + ":" + std::to_string(n) + ": " + why;
            return false;
        }
        steps.push_back(std::move(step));
    }
    return true;
}

bool scenario_load(const std::string& path, std::vector<scenario_step>& steps, std::string& error)
{
    std::ifstream f(path);
    if (!f) {
        error = "cannot read the script " + path;
        return false;
    }
    std::stringstream text;
    text << f.rdbuf();
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    return scenario_parse(text.str(), path, steps, error, base);
}

void scenario_start(const std::vector<scenario_step>& steps, board* b)
{
    for (const scenario_step& s : steps) {
        if (s.at == 0 && s.action.what != world_action::kind::power_off &&
            s.action.what != world_action::kind::power_cut)
            run_step(s, b);
        else
            clock_at(s.at, [&s, b] { run_step(s, b); });
    }
}

} // namespace sim
