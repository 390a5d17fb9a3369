// Command lines through the shell: the whole input through the parser (any bytes, any number of
// lines), then each line that parses on its own and runs only read-only built-ins typed at the
// console, read by its line editor, parsed again and run by the dispatcher in command contexts,
// until the prompt comes back.
//
// Commands that touch hardware, storage or the machine's state (memory and register access,
// files, drives, flash, dates, power, job control, "eval" and "time" that run other words, script
// files) are
// never run: a line naming one is only parsed. Loops, background jobs and redirections are
// parsed but not run either (a loop of "true" never ends; a redirection opens a file).
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_console.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_parse.h"
#include "src/comsvc/shell/tavsh_scripted_term.h"
#include "src/init/init.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

using tavsh_scripted::term_t;

constexpr std::string_view SAFE[] = {"echo", "true", "false", "test", "help", "ver", "pwd", "ps", "jobs"};
constexpr std::string_view PROMPT = "a:\\> ";
constexpr std::size_t FUZZ_LINE_MAX = 200; // well inside the console's line

// The dispatcher's own look-up: the built-in commands and the unit-test registry.
bool builtin(const char* name) { return tavsh_find_builtin(name) != nullptr; }

// A word the dispatcher runs as a script file from the current directory.
bool script(std::string_view name)
{
    if (name.size() < 4)
        return false;
    std::string tail(name.substr(name.size() - 4));
    for (char& c : tail)
        c = char(std::tolower(uint8_t(c)));
    return tail == ".tsh";
}

// Whether a tree runs nothing but safe built-ins (or names no command at all, which the
// dispatcher refuses).
bool runnable(const tavsh_node_t* n)
{
    for (; n; n = n->seq_next)
        for (const tavsh_node_t* p = n; p; p = p->pipe_next) {
            if (p->background)
                return false;
            if (p->kind == TAVSH_WHILE || p->kind == TAVSH_UNTIL)
                return false;
            if (p->kind == TAVSH_IF) {
                if (!runnable(p->body.c.cond) || !runnable(p->body.c.then_list) || !runnable(p->body.c.else_list))
                    return false;
                continue;
            }
            if (p->in_name[0] || p->out_name[0] || p->app_name[0])
                return false;
            if (p->group && !runnable(p->group))
                return false;
            if (p->argc > 0 && script(p->argv[0]))
                return false;
            if (p->argc > 0 && builtin(p->argv[0])) {
                bool safe = false;
                for (std::string_view s : SAFE)
                    safe = safe || s == p->argv[0];
                if (!safe)
                    return false;
            }
        }
    return true;
}

// What the line editor passes on unchanged: printable characters only.
bool plain(std::string_view line)
{
    for (char c : line)
        if (uint8_t(c) < 0x20 || uint8_t(c) >= 0x7f)
            return false;
    return !line.empty() && line.size() <= FUZZ_LINE_MAX;
}

term_t* start_shell()
{
    static term_t t;
    tavsh_scripted::term = &t;
    cpu_vectors_install();
    exception_handlers_define();
    printk_shutdown();
    printk_init();
    mempool_init();
    tavsh_link_builtins();
    if (!tavsh_open_console(0, tavsh_scripted::term_getc, tavsh_scripted::term_putc, tavsh_scripted::term_flush))
        __builtin_trap();
    return &t;
}

bool prompt_back(term_t& t, std::size_t from)
{
    for (int ms = 0; ms < 20000; ms += 10) {
        if (t.out.find(PROMPT, from) != std::string::npos)
            return true;
        dly_tsk(10);
    }
    return false;
}

} // namespace

DASHCAM_FUZZ_TARGET(tavsh_line)
{
    fuzz_support::in_task([&] {
        static term_t& t = *start_shell();
        static const bool ready = prompt_back(t, 0);
        if (!ready)
            __builtin_trap();
        if (tavsh_node_t* whole = tavsh_parse_text(reinterpret_cast<const char*>(data), size))
            tavsh_tree_free(whole);
        tavsh_scanner_reset();
        const std::string_view in(reinterpret_cast<const char*>(data), size);
        for (std::size_t at = 0; at < in.size();) {
            const std::size_t end = std::min(in.find('\n', at), in.size());
            const std::string_view line = in.substr(at, end - at);
            at = end + 1;
            if (!plain(line))
                continue;
            const std::string text = std::string(line) + "\n";
            tavsh_node_t* tree = tavsh_parse_text(text.data(), text.size());
            tavsh_scanner_reset();
            const bool run = tree && runnable(tree);
            if (tree)
                tavsh_tree_free(tree);
            if (!run)
                continue;
            t.out.clear();
            t.in += text;
            // A safe line always ends: the prompt must come back.
            if (!prompt_back(t, 0))
                __builtin_trap();
        }
    });
    return 0;
}
