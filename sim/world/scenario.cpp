/*
 * Reads a script of timed actions and schedules them on the machine's clock. Parsing turns each
 * line into a step with a time, an action and possibly a text to wait for, and stops at the first
 * bad line. Starting then puts the steps on the clock; a step with a text begins watching the log
 * mirror at its time and schedules its action when the text shows up. The callbacks refer to the
 * caller's steps, so that vector must stay alive and unchanged until they have run.
 */
#include "sim/world/scenario.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "sim/world/log_mirror.h"

namespace sim {
namespace {

// The line without its comment ('#' outside double quotes).
std::string strip_comment(const std::string& line)
{
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        // An escaped character inside quotes is passed over, so \" does not close the string: in
        // "a\"#b" # note, the second # starts the comment.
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
    // The whole word has to be a number. Writing the test as !(s >= 0) also refuses NaN, and the
    // upper limit refuses infinity.
    if (end != word.c_str() + word.size() || !(s >= 0) || s > 1e9)
        return false;
    // Adding 0.5 rounds to the nearest clock unit instead of cutting off.
    at = sim_time(s * double(SEC) + 0.5);
    return true;
}

// "when "TEXT" [+DELAY] ACTION": the text, the delay and the action's words; false with why.
bool parse_when(std::string_view words, scenario_step& step, std::string& action, std::string& why)
{
    const size_t q = words.find_first_not_of(" \t");
    if (q == std::string_view::npos || words[q] != '"') {
        why = "usage: when \"TEXT\" [+SECONDS] ACTION";
        return false;
    }
    size_t end = q + 1;
    // A backslash skips the character after it, so end can jump past the end of the words; the >=
    // test below catches that as well as a missing quote.
    while (end < words.size() && words[end] != '"')
        end += words[end] == '\\' ? 2 : 1;
    if (end >= words.size() || !world_unquote(words.substr(q, end + 1 - q), step.watch) || step.watch.empty()) {
        why = "when: the text to wait for, in double quotes";
        return false;
    }
    // A copy is needed because scenario_parse passes a view of the same string that action refers
    // to. Action is assigned last, when the view is no longer used.
    std::string rest(words.substr(end + 1));
    const size_t r = rest.find_first_not_of(" \t");
    rest = r == std::string::npos ? std::string() : rest.substr(r);
    if (!rest.empty() && rest[0] == '+') {
        const size_t sp = rest.find_first_of(" \t");
        // For "+1.5 press" sp is 4, so the delay is the 3 characters "1.5" and the rest becomes
        // "press".
        if (!parse_time(rest.substr(1, sp == std::string::npos ? std::string::npos : sp - 1), step.after)) {
            why = "when: bad delay '" + rest.substr(0, sp) + "' (+SECONDS)";
            return false;
        }
        const size_t a = sp == std::string::npos ? std::string::npos : rest.find_first_not_of(" \t", sp);
        rest = a == std::string::npos ? std::string() : rest.substr(a);
    }
    if (rest.empty()) {
        why = "when: no action after the text";
        return false;
    }
    action = rest;
    return true;
}

void run_step(const scenario_step& s, board* b)
{
    std::string error;
    if (!world_run(s.action, b, error))
        std::fprintf(stderr, "scenario: line %d: %s: %s\n", s.line, s.action.text.c_str(), error.c_str());
}

} // namespace

// Steps are appended to the vector, and those before a bad line remain in it when this returns
// false.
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
            // Also removes the carriage return of a file with CRLF line ends.
            while (!words.empty() && (words.back() == '\r' || words.back() == ' ' || words.back() == '\t'))
                words.pop_back();
            const size_t w = words.find_first_not_of(" \t");
            std::string action = w == std::string::npos ? std::string() : words.substr(w);
            // The word must end after "when", so a longer word that merely starts with it goes to
            // world_parse.
            if (action.rfind("when", 0) == 0 && (action.size() == 4 || action[4] == ' ' || action[4] == '\t')) {
                if (!parse_when(std::string_view(action).substr(4), step, action, why))
                    action.clear();
            }
            // A message from parse_when is kept; otherwise the action is parsed, and an empty one
            // gets the general message.
            if (why.empty() && (action.empty() || !world_parse(action, step.action, why, base_dir)))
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
    // The script's directory is passed on as base_dir: "a/b" gives "a", "/b" gives "/", and a bare
    // "b" gives ".".
    const std::string base = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    return scenario_parse(text.str(), path, steps, error, base);
}

namespace {

// From now on, the first look that shows the step's text sets its action off.
void arm(const scenario_step& s, board* b)
{
    // Holds the tail of earlier looks, so a text split between two of them is still found. Waiting
    // for "ready", "xxrea" is cut to its last 4 characters, "xrea", and a following "dy" completes
    // the match.
    auto carry = std::make_shared<std::string>();
    log_mirror_watch([&s, b, carry](std::string_view shown) {
        carry->append(shown);
        if (carry->find(s.watch) == std::string::npos) {
            // Keep only what could still begin the text.
            if (carry->size() >= s.watch.size())
                carry->erase(0, carry->size() - (s.watch.size() - 1));
            return true;
        }
        // Goes through the clock even with no delay, so the action does not run inside the watch
        // callback. Returning false ends the watch, so the step fires once.
        clock_at(clock_now() + s.after, [&s, b] { run_step(s, b); });
        return false;
    });
}

} // namespace

void scenario_start(const std::vector<scenario_step>& steps, board* b)
{
    // Waits armed in an earlier stage looked at that stage's board.
    log_mirror_unwatch_all();
    for (const scenario_step& s : steps) {
        if (!s.watch.empty())
            clock_at(s.at, [&s, b] { arm(s, b); });
        else if (s.at == 0 && s.action.what != world_action::kind::power_off &&
            s.action.what != world_action::kind::power_cut)
            run_step(s, b);
        else
            clock_at(s.at, [&s, b] { run_step(s, b); });
    }
}

} // namespace sim
