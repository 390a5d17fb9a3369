/*
 * Copies the window that printk gives on its ring into one string, unwrapping it, and splits that
 * at CR LF. The marker search works on such a tail of 1000 lines, so a marker further back counts
 * as not found.
 */
#include "tests/support/core_log_lines.h"

#include <algorithm>

#include "src/comsvc/printk.h"

std::vector<std::string> core_log_tail(int n)
{
    printk_core_win_t win{};
    std::vector<std::string> lines;
    if (printk_get_core_lmsg(n, &win) < 0)
        return lines;
    std::string text;
    // Text of an earlier machine in this process may leave zeroed gaps in the ring: skip them.
    for (const char* p = win.start; p != win.end;) {
        if (*p != '\0')
            text.push_back(*p);
        if (++p == win.ring_end)
            p = win.ring_start;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t eol = text.find("\r\n", pos);
        // Text after the last CR LF still becomes a line; text ending in CR LF adds no empty one.
        if (eol == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, eol - pos));
        pos = eol + 2;
    }
    return lines;
}

std::vector<std::string> core_log_after(const std::string& marker)
{
    std::vector<std::string> lines = core_log_tail(1000);
    const auto it = std::find(lines.rbegin(), lines.rend(), marker);
    if (it == lines.rend())
        return lines;
    // base() of a reverse iterator points one past the match, so the marker itself is left out.
    return std::vector<std::string>(it.base(), lines.end());
}
