// What the media API's calls share: argument words from pointers, anonymous argument records.
#pragma once

#include <array>
#include <cstddef>

#include "src/mw/mw_cmd.h"

namespace mwapi {

template <typename T>
mw_arg_t arg(T* p)
{
    return reinterpret_cast<mw_arg_t>(p);
}

// A record of argument words built on the caller's stack for the duration of one command.
template <size_t N>
using words = std::array<mw_arg_t, N>;

template <size_t N>
mw_arg_t arg(words<N>& w)
{
    return reinterpret_cast<mw_arg_t>(w.data());
}
template <size_t N>
mw_arg_t arg(const words<N>& w)
{
    return reinterpret_cast<mw_arg_t>(w.data());
}

// The drive index a path's first character names: 'a'.. for letters above 0x60, else 'A'..;
// -1 for no path or a character that names no drive.
inline int drive_index(const char16_t* path)
{
    if (!path)
        return -1;
    const int c = path[0];
    const int index = c > 0x60 ? c - 'a' : c - 'A';
    return index >= 0 && index < 26 ? index : -1;
}

} // namespace mwapi
