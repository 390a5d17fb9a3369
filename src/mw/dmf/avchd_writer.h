// The navigation files' writer: big-endian fields to a destination file, lengths and addresses
// patched in once their part is complete, records copied from the previous version of the file.
// The first failed read, write or seek is kept: the caller then drops the whole file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "src/fio/ff.h"
#include "src/mw/dmf/avchd_plist_parse.h"

inline constexpr uint32_t AVCHD_COPY_PIECE = 256;

inline void avchd_be16_at(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
inline void avchd_be32_at(uint8_t* p, uint32_t v) { avchd_be16_at(p, v >> 16), avchd_be16_at(p + 2, v); }

struct avchd_writer_t {
    ff_file_t* src = nullptr;
    ff_file_t* dst = nullptr;
    bool ok = true;
    uint32_t end = 0; // the destination's size: every patch returns here

    uint32_t pos() const { return end; }
    void bytes(const void* p, uint32_t n)
    {
        if (ok && !(n == 0 || (dst && ff_fwrite(p, 1, n, dst) == int(n))))
            ok = false;
        end += n;
    }
    void u8(uint32_t v) { const uint8_t b = uint8_t(v); bytes(&b, 1); }
    void be16(uint32_t v) { uint8_t b[2]; avchd_be16_at(b, v); bytes(b, 2); }
    void be32(uint32_t v) { uint8_t b[4]; avchd_be32_at(b, v); bytes(b, 4); }
    void zeros(uint32_t n)
    {
        const uint8_t z[64] = {};
        for (; n > 0; n -= std::min<uint32_t>(n, sizeof z))
            bytes(z, std::min<uint32_t>(n, sizeof z));
    }
    // Bytes written over earlier ones; the file position goes back to the end.
    void patch(uint32_t at, const void* p, uint32_t n)
    {
        ok = ok && ff_fseek(dst, int32_t(at), 0) >= 0 && (n == 0 || ff_fwrite(p, 1, n, dst) == int(n)) &&
             ff_fseek(dst, int32_t(end), 0) >= 0;
    }
    void patch32(uint32_t at, uint32_t v) { uint8_t b[4]; avchd_be32_at(b, v); patch(at, b, 4); }
    void patch16(uint32_t at, uint32_t v) { uint8_t b[2]; avchd_be16_at(b, v); patch(at, b, 2); }
    // n bytes of the previous version from at, through buf (n bytes at least) when given.
    void copy(uint32_t at, uint32_t n, uint8_t* keep = nullptr)
    {
        if (!src || ff_fseek(src, int32_t(at), 0) < 0)
            ok = false;
        for (uint32_t done = 0; ok && done < n;) {
            uint8_t piece[AVCHD_COPY_PIECE];
            const uint32_t k = std::min<uint32_t>(n - done, AVCHD_COPY_PIECE);
            if (avchd_read_exact(src, piece, k) < 0) {
                ok = false;
                break;
            }
            if (keep)
                std::memcpy(keep + done, piece, k);
            bytes(piece, k);
            done += k;
        }
    }
};

// The extension data's directory after its length field: the data block's start (patched by
// the caller), 24 reserved bits, the entry count, then each entry's two ids with its start and
// length left zero for the caller to patch once the blocks are written. INDEX.BDM and the play
// lists share this layout.
template <typename Entry>
void avchd_put_ext_directory(avchd_writer_t& w, const Entry* entries, uint32_t count)
{
    w.be32(0);
    w.zeros(3);
    w.u8(count);
    for (uint32_t i = 0; i < count; ++i) {
        w.be16(entries[i].id1);
        w.be16(entries[i].id2);
        w.zeros(8);
    }
}


