// Test helpers for the middleware: whether a console line was printed.
#pragma once

#include <string>

#include "tests/support/core_log_lines.h"

inline bool mw_printed(const std::string& text, int lines = 40)
{
    for (const std::string& l : core_log_tail(lines)) {
        if (l.find(text) != std::string::npos)
            return true;
    }
    return false;
}
