// Test helper: lines of the core memory log, without their CR LF.
#pragma once

#include <string>
#include <vector>

// The last n lines printed.
std::vector<std::string> core_log_tail(int n);
// The lines printed after the last line equal to marker (every line of the tail when none is).
std::vector<std::string> core_log_after(const std::string& marker);
