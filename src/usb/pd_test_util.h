// Small helpers of the PictBridge tests.
#pragma once

#include <string>

namespace pdtest {

// A UTF-16 string of the stack as 8-bit text (the low byte of each character).
inline std::string narrow(const char16_t* w)
{
    std::string s;
    for (; w && *w; w++)
        s += char(*w);
    return s;
}

} // namespace pdtest
