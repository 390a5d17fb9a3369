// Records written to and read from an index temporary file by value: each field little-endian in
// a fixed order (arrays element by element), so that a new process (another build, another host
// layout) reads what the recording wrote. No address is written.
#pragma once

#include <cstddef>
#include <cstdint>

struct fmt_image_writer {
    uint8_t* p;
    uint32_t at = 0;
    template <typename T>
    void operator()(const T& v)
    {
        uint64_t x = uint64_t(v);
        for (uint32_t i = 0; i < sizeof(T); ++i)
            p[at++] = uint8_t(x >> (8 * i));
    }
    template <typename T, size_t N>
    void operator()(const T (&a)[N])
    {
        for (const T& v : a)
            (*this)(v);
    }
};

struct fmt_image_reader {
    const uint8_t* p;
    uint32_t at = 0;
    template <typename T>
    void operator()(T& v)
    {
        uint64_t x = 0;
        for (uint32_t i = 0; i < sizeof(T); ++i)
            x |= uint64_t(p[at++]) << (8 * i);
        v = T(x);
    }
    template <typename T, size_t N>
    void operator()(T (&a)[N])
    {
        for (T& v : a)
            (*this)(v);
    }
};

// The bytes an image of the fields takes.
struct fmt_image_counter {
    uint32_t n = 0;
    template <typename T>
    constexpr void operator()(const T&) { n += sizeof(T); }
    template <typename T, size_t N>
    constexpr void operator()(const T (&)[N]) { n += sizeof(T) * N; }
};
