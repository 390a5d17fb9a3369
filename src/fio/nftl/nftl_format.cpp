// The records the translation layer keeps in the spare areas of a data block: the tag (which
// logical block the block holds), the written-sector bitmap, stored inverted in pages 0 and 1, and
// the commit pair that tells a completed block copy from an interrupted one.
#include <cstring>

#include "src/fio/le_bytes.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nftl/nftl.h"

namespace {

// Layout 2: bitmap bytes of a 16-byte group (bits 0-7, 8-15, 16-23, 24-31 of the word).
constexpr uint32_t kBitmapBytes[4] = {5, 13, 14, 15};
// The commit pair: a generation and its complement, written after the bitmap in one program, so
// that a program cut short can never leave a pair that checks.
constexpr uint32_t kCommitL2 = 6, kCommitL1 = 2;

uint32_t bitmap_words(const nftl_part_t* p) { return p->layout == 2 ? 8 : 1; }

} // namespace

void nftl_decode_bitmap(const nftl_part_t* p, const uint8_t* spares, uint32_t* bitmap)
{
    std::memset(bitmap, 0, 8 * sizeof(uint32_t));
    if (p->layout == 2) {
        for (uint32_t w = 0; w < 8; ++w) {
            const uint8_t* g = spares + (w / 4) * 64 + (w % 4) * 16;
            uint32_t v = 0;
            for (uint32_t b = 0; b < 4; ++b)
                v |= uint32_t(uint8_t(~g[kBitmapBytes[b]])) << (8 * b);
            bitmap[w] = v;
        }
    } else if (p->layout == 1) {
        bitmap[0] = ~get_le32(spares + 11);
    }
}

uint16_t nftl_decode_tag(const nftl_part_t* p, const uint8_t* page_spare, uint32_t group)
{
    if (p->layout == 2)
        return get_le16(page_spare + group * 16 + 2);
    if (p->layout == 1)
        return get_le16(page_spare);
    return NFTL_FREE;
}

int nftl_decode_commit(const nftl_part_t* p, const uint8_t* spares)
{
    const uint32_t at = p->layout == 2 ? kCommitL2 : kCommitL1;
    const uint8_t g = spares[at], c = spares[at + 1];
    return uint8_t(~c) == g ? g : -1;
}

int nftl_read_bitmap(nftl_part_t* p, uint32_t fblock, uint32_t* bitmap)
{
    uint8_t* sp = p->scratch.data();
    const uint32_t pages = p->layout == 2 ? 2 : 1;
    const int rc = nand_part_read(p->start_ftl, fblock, 0, pages, sp, NAND_SPARE);
    if (rc < 0)
        return rc;
    nftl_decode_bitmap(p, sp, bitmap);
    return 0;
}

int nftl_write_bitmap(nftl_part_t* p, uint32_t fblock, const uint32_t* bitmap)
{
    uint8_t* sp = p->scratch.data();
    const uint32_t pages = p->layout == 2 ? 2 : 1;
    std::memset(sp, 0xff, pages * p->spare_size);
    if (p->layout == 2) {
        for (uint32_t w = 0; w < bitmap_words(p); ++w) {
            uint8_t* g = sp + (w / 4) * 64 + (w % 4) * 16;
            for (uint32_t b = 0; b < 4; ++b)
                g[kBitmapBytes[b]] = uint8_t(~(bitmap[w] >> (8 * b)));
        }
    } else {
        put_le32(sp + 11, ~bitmap[0]);
    }
    return nand_part_prog(p->start_ftl, fblock, 0, pages, sp, NAND_SPARE);
}

int nftl_write_commit(nftl_part_t* p, uint32_t fblock, uint8_t gen)
{
    uint8_t* sp = p->scratch.data();
    std::memset(sp, 0xff, p->spare_size);
    const uint32_t at = p->layout == 2 ? kCommitL2 : kCommitL1;
    sp[at] = gen;
    sp[at + 1] = uint8_t(~gen);
    return nand_part_prog(p->start_ftl, fblock, 0, 1, sp, NAND_SPARE);
}
