/*
 * Models a NAND chip in memory behind the same operation table that the controller driver fills.
 * The r_ functions join the high and low address words and pass the call to the model in g_chip,
 * which splits the byte address into block and page. Programs and copy-backs clear bits in stored
 * pages, and an erase drops the block's storage. Callers can inject failing blocks, flipped bits
 * and a power cut; after a cut, dead_ makes program, read, erase and copy_back return -1. The
 * constructor sets g_chip, so it must run before the table is used.
 */
#include "src/fio/nand/nand_ram_chip.h"

#include <algorithm>
#include <cstring>

#include "src/fio/nand/ecc_hamming.h"

namespace {

// The table's functions carry no model pointer, so they serve the chip constructed last.
nand_ram_chip* g_chip = nullptr;

int r_reset(nand_host_t*, nand_dev_t*) { return g_chip->dead() ? -1 : 0; }
// Answers with the configured ID whatever the address, and even after a cut, unlike r_reset.
int r_read_id(nand_host_t*, nand_dev_t*, uint32_t, uint32_t, uint32_t* id)
{
    *id = NAND_CONFIGURED_ID;
    return 0;
}
int r_id4(nand_host_t*, nand_dev_t*, uint32_t, uint32_t* id)
{
    *id = NAND_CONFIGURED_ID;
    return 0;
}
int r_status(nand_host_t*, nand_dev_t*, uint32_t, uint32_t, uint32_t* st)
{
    *st = g_chip->status;
    return 0;
}
int r_unsupported(nand_host_t*, nand_dev_t*) { return -1; }
int r_get_status(nand_host_t*, nand_dev_t*, uint32_t* st)
{
    *st = g_chip->status;
    return 0;
}
int r_copy_back(nand_host_t*, nand_dev_t*, uint32_t hi, uint32_t lo, uint32_t dst, uint8_t)
{
    return g_chip->copy_back(uint64_t(hi) << 32 | lo, dst);
}
int r_erase(nand_host_t*, nand_dev_t*, uint32_t hi, uint32_t lo, uint8_t)
{
    return g_chip->erase(uint64_t(hi) << 32 | lo);
}
int r_read(nand_host_t*, nand_dev_t*, uint32_t hi, uint32_t lo, uint8_t* buf, uint32_t len,
           uint32_t type, uint32_t, uint8_t)
{
    return g_chip->read(uint64_t(hi) << 32 | lo, buf, len, type);
}
// The model has no retry, so a single attempt is the same as a normal read.
int r_read_once(nand_host_t* h, nand_dev_t* d, uint32_t hi, uint32_t lo, uint8_t* buf, uint32_t len,
                uint32_t type, uint32_t area, uint8_t w, uint8_t)
{
    return r_read(h, d, hi, lo, buf, len, type, area, w);
}
int r_program(nand_host_t*, nand_dev_t*, uint32_t hi, uint32_t lo, const uint8_t* buf, uint32_t len,
              uint32_t type, uint32_t, uint8_t)
{
    return g_chip->program(uint64_t(hi) << 32 | lo, buf, len, type);
}
int r_set_timing(nand_host_t*, nand_dev_t*) { return 0; }

constexpr nand_ops_t kRamOps = {
    .reset = r_reset, .read_id = r_read_id, .pre_init_read_id4 = r_id4, .read_status = r_status,
    .unsupported = r_unsupported, .get_status = r_get_status, .copy_back = r_copy_back,
    .erase = r_erase, .read = r_read, .read_once = r_read_once, .program = r_program,
    .set_timing = r_set_timing,
};

} // namespace

// The order matters: present is set before nand_layout_apply, which otherwise sets up no
// partition, and the geometry is filled in before the layout and data_ are sized from it.
nand_ram_chip::nand_ram_chip(uint32_t first_free)
{
    g_chip = this;
    dev_.ops = kRamOps;
    dev_.present = 1;
    nand_dev_fill(&dev_, &nand_configured_chip, 1);
    dev_.id = NAND_CONFIGURED_ID;
    dev_.control = nand_configured_chip.control;
    ppb_ = dev_.pages_per_block;
    psz_ = dev_.page_size;
    ssz_ = dev_.spare_size;
    blocks_ = dev_.blocks_per_chip;
    data_.resize(blocks_);
    nand_layout_t layout{};
    nand_layout_default(&dev_, &layout, first_free);
    nand_layout_apply(&dev_, &layout);
    nand_set_dev(&dev_);
}

nand_ram_chip::~nand_ram_chip()
{
    // Both pointers are cleared just when they still refer to this chip, so destroying an older
    // one does not disconnect its successor.
    if (g_chip == this)
        g_chip = nullptr;
    if (nand_get_dev() == &dev_)
        nand_set_dev(nullptr);
}

// Counts from now: with ops_ at 10, nth 3 cuts operation 13, the third from here. Zero disarms,
// and the seed makes the torn length repeatable.
void nand_ram_chip::arm_cut(uint64_t nth, uint32_t seed)
{
    cut_at_ = nth ? ops_ + nth : 0;
    rng_.seed(seed);
}

// Call it once for each program, erase or copy-back, as it advances the count. It reports true for
// the operation that is cut; the chip is dead from then on.
bool nand_ram_chip::cut_now()
{
    ++ops_;
    if (cut_at_ && ops_ >= cut_at_) {
        dead_ = true;
        cut_at_ = 0;
        return true;
    }
    return false;
}

// A block without storage reads as erased through one shared buffer of 0xff. Its 4096 bytes must
// cover a page plus its spare area, here 2048 + 64.
const uint8_t* nand_ram_chip::page(uint32_t block, uint32_t pg) const
{
    static std::vector<uint8_t> erased;
    if (erased.empty())
        erased.assign(4096, 0xff);
    if (block >= blocks_ || !data_[block])
        return erased.data();
    return data_[block].get() + size_t(pg) * (psz_ + ssz_);
}

// Storage for the whole block is created on first use and filled with 0xff. The block must be in
// range, as it is not checked here.
uint8_t* nand_ram_chip::page_rw(uint32_t block, uint32_t pg)
{
    auto& b = data_[block];
    if (!b) {
        const size_t n = size_t(ppb_) * (psz_ + ssz_);
        b = std::make_unique<uint8_t[]>(n);
        std::memset(b.get(), 0xff, n);
    }
    return b.get() + size_t(pg) * (psz_ + ssz_);
}

void nand_ram_chip::mark_factory_bad(uint32_t block)
{
    // The mark is the first spare byte of the block's page 0, cleared to zero.
    page_rw(block, 0)[psz_] = 0;
}

int nand_ram_chip::program(uint64_t addr, const uint8_t* buf, uint32_t len, uint32_t type)
{
    if (dead_)
        return -1;
    const uint64_t first = addr / psz_;
    // Spare transfers advance one spare area per page, so len counts spare bytes and the page
    // count follows from that.
    const uint32_t unit = type == NAND_SPARE || type == NAND_SPARE_ECC ? ssz_ : psz_;
    const uint32_t pages = (len + unit - 1) / unit;
    const uint32_t block = uint32_t(first / ppb_);
    status = NAND_STATUS_READY;
    if (block >= blocks_)
        return -1;
    const bool cut = cut_now();
    // A failing block is reported as a real chip does it: the call returns 0, the fail bit is set
    // in status and nothing is written. A caller has to look at the status.
    if (fail_program.count(block) && !cut) {
        status |= NAND_STATUS_FAIL;
        return 0;
    }
    // A cut leaves the transfer part written: a random prefix of its bytes reaches the array.
    uint32_t limit = cut ? uint32_t(rng_() % (len + 1)) : len;
    for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t pg = uint32_t((first + i) % ppb_);
        // A transfer stops at the end of its block; pages beyond it are dropped.
        if ((first + i) / ppb_ != block)
            break;
        uint8_t* p = page_rw(block, pg);
        uint8_t* dst = type == NAND_SPARE || type == NAND_SPARE_ECC ? p + psz_ : p;
        const uint8_t* src = buf + size_t(i) * unit;
        const uint32_t n = std::min(unit, len - i * unit);
        // The limit counts over the whole transfer, so a cut at 3000 writes page 0 in full and 952
        // bytes of page 1. The AND can clear bits but not set them, so programming over old data
        // mixes the two.
        for (uint32_t k = 0; k < n && i * unit + k < limit; ++k)
            dst[k] &= src[k];
        // Check bytes are written just for pages whose data arrived whole; a torn page keeps what
        // its spare area held.
        if (type == NAND_MAIN_ECC && limit >= (i + 1) * unit) {
            for (uint32_t s = 0; s < psz_ / 512; ++s) {
                uint8_t code[3];
                ecc_hamming_512(src + s * 512, code);
                // In a 64-byte spare area the codes of the four sectors sit at 8, 24, 40 and 56;
                // with other sizes the code sits at 6.
                uint8_t* chk = p + psz_ + (ssz_ == 64 ? s * 16 + 8 : 6);
                // Stored inverted and inverted again by read, so untouched 0xff bytes come back as
                // code 0.
                for (int k = 0; k < 3; ++k)
                    chk[k] &= uint8_t(~code[k]);
            }
        }
        if (unit == psz_) {
            ++page_programs;
            main_bytes_programmed += n;
        } else {
            ++spare_programs;
        }
    }
    return cut ? -1 : 0;
}

int nand_ram_chip::read(uint64_t addr, uint8_t* buf, uint32_t len, uint32_t type)
{
    if (dead_)
        return -1;
    const uint64_t first = addr / psz_;
    const bool spare = type == NAND_SPARE || type == NAND_SPARE_ECC || type == 4;
    const uint32_t unit = spare ? ssz_ : psz_;
    const uint32_t block = uint32_t(first / ppb_);
    if (block >= blocks_)
        return -1;
    if (unreadable.count(block))
        return NAND_OP_ERASE_ER; // the controller's uncorrectable status
    // The block is worked out anew for each page, so a read may run on into the next block, unlike
    // a program.
    for (uint32_t i = 0; i * unit < len; ++i) {
        const uint64_t pidx = first + i;
        const uint8_t* p = page(uint32_t(pidx / ppb_), uint32_t(pidx % ppb_));
        const uint32_t n = std::min(unit, len - i * unit);
        std::memcpy(buf + size_t(i) * unit, spare ? p + psz_ : p, n);
        ++page_reads;
        if (!spare) {
            // Flips go into the caller's buffer, not the stored page, so they return on each read.
            // Three of them hit bit 0 of byte 0, bit 1 of byte 7 and bit 2 of byte 14, all in the
            // first sector.
            if (auto f = flips.find(pidx); f != flips.end())
                for (int b = 0; b < f->second; ++b)
                    buf[size_t(i) * unit + size_t(b) * 7] ^= uint8_t(1u << (b % 8));
            if (type == NAND_MAIN_ECC)
                for (uint32_t s = 0; s < psz_ / 512; ++s) {
                    const uint8_t* chk = p + psz_ + (ssz_ == 64 ? s * 16 + 8 : 6);
                    const uint8_t code[3] = {uint8_t(~chk[0]), uint8_t(~chk[1]), uint8_t(~chk[2])};
                    // Corrects in place in the caller's buffer. The first sector beyond repair
                    // ends the read, with the pages before it already copied.
                    if (ecc_hamming_512_correct(buf + size_t(i) * unit + s * 512, code) == ECC_UNCORRECTABLE)
                        return NAND_OP_ERASE_ER;
                }
        }
    }
    return 0;
}

int nand_ram_chip::erase(uint64_t addr)
{
    if (dead_)
        return -1;
    const uint32_t block = uint32_t(addr / psz_ / ppb_);
    status = NAND_STATUS_READY;
    if (block >= blocks_)
        return -1;
    const bool cut = cut_now();
    // Counts attempts, including those that fail or are cut.
    ++erases;
    if (fail_erase.count(block) && !cut) {
        status |= NAND_STATUS_FAIL;
        return 0;
    }
    if (cut) {
        // Half erased: a prefix of its pages back to 0xff.
        const uint32_t upto = uint32_t(rng_() % (ppb_ + 1));
        // The modulus allows 0 to ppb_ pages, so a cut erase may change nothing or finish. A block
        // without storage is already erased and is skipped.
        for (uint32_t pg = 0; pg < upto && data_[block]; ++pg)
            std::memset(page_rw(block, pg), 0xff, psz_ + ssz_);
        return -1;
    }
    // Dropping the storage is the erase, since page() returns 0xff for such a block.
    data_[block].reset();
    return 0;
}

int nand_ram_chip::copy_back(uint64_t src, uint64_t dst)
{
    if (dead_)
        return -1;
    const uint64_t sp = src / psz_, dp = dst / psz_;
    const uint32_t db = uint32_t(dp / ppb_);
    status = NAND_STATUS_READY;
    const bool cut = cut_now();
    // The destination block decides the failure; a source listed there copies normally.
    if (fail_program.count(db) && !cut) {
        status |= NAND_STATUS_FAIL;
        return 0;
    }
    const uint8_t* s = page(uint32_t(sp / ppb_), uint32_t(sp % ppb_));
    // Takes the page and its spare area as stored: no injected flips and no ECC check, so errors
    // already in the source travel along.
    std::vector<uint8_t> copy(s, s + psz_ + ssz_);
    uint8_t* d = page_rw(db, uint32_t(dp % ppb_));
    // A cut leaves a random prefix of main and spare bytes together, from nothing to all 2112
    // bytes for a 2048 + 64 page.
    const uint32_t limit = cut ? uint32_t(rng_() % (psz_ + ssz_ + 1)) : psz_ + ssz_;
    for (uint32_t k = 0; k < limit; ++k)
        d[k] &= copy[k];
    ++copybacks;
    ++page_programs;
    return cut ? -1 : 0;
}
