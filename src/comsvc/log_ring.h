// Ring arithmetic of the core memory log, shared by the writers and the daemon.
//
// The write offset may rest at the ring's size after a line that ended exactly at the end; the
// next line then starts at the ring's start. Read and write offsets are compared modulo the size
// so a reader never mistakes "at the end" for "behind".
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

// Copies len bytes (len <= size) into the ring at *wr, wrapping at its end. Returns the offset the
// text starts at (the line's start); *wr becomes the offset just after the text.
inline uint32_t log_ring_put(char* ring, uint32_t size, uint32_t* wr, const char* text, uint32_t len)
{
    const uint32_t at = *wr >= size ? 0 : *wr;
    len = std::min(len, size);
    const uint32_t first = std::min(len, size - at);
    std::memcpy(ring + at, text, first);
    if (first < len) {
        std::memcpy(ring, text + first, len - first);
        *wr = len - first;
    } else {
        *wr = at + len;
    }
    return at;
}

// The next stretch a reader at *rd may take: from *rd (brought back to 0 at the ring's end) either
// up to wr or, when wr is behind, up to the ring's end. 0 when the reader has caught up.
inline uint32_t log_ring_chunk(uint32_t size, uint32_t* rd, uint32_t wr)
{
    if (*rd >= size)
        *rd = 0;
    if (wr >= size)
        wr = 0;
    if (*rd == wr)
        return 0;
    return wr > *rd ? wr - *rd : size - *rd;
}

// Moves the reader on by n bytes of the stretch it took, to 0 at the ring's end.
inline void log_ring_advance(uint32_t size, uint32_t* rd, uint32_t n)
{
    *rd += n;
    if (*rd >= size)
        *rd = 0;
}
