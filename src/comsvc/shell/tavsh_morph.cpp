// The image is read whole into a block of pool 1 with a small copy routine behind it. With the
// interrupts masked and the caches and the MMU off, the routine copies the image to its address
// and branches there; nothing of the running system is used after that, so the copy may cover
// it. Only the routine's own block must stay intact until the branch, and the image must land
// in DRAM whole: both are checked before anything is stopped.
#include "src/comsvc/shell/tavsh_morph.h"

#include <algorithm>
#include <climits>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_fs.h"

namespace {

constexpr uint32_t INTC_ENABLE_CLR = 0x60003014u;
constexpr uint32_t COPY_CHUNK = 32;

// The routine as the core runs it from the block: keep the destination, copy eight words at a
// time until the source passes the image end, branch to the destination.
constexpr uint32_t COPY_ROUTINE[] = {
    0xe1a0b001, //     mov   r11, r1
    0xe8b007f8, // 1:  ldmia r0!, {r3-r10}
    0xe8a107f8, //     stmia r1!, {r3-r10}
    0xe1500002, //     cmp   r0, r2
    0x3afffffb, //     blo   1b
    0xe1a0f00b, //     mov   pc, r11
    0xe1a00000, 0xe1a00000, 0xe1a00000, 0xe1a00000, 0xe1a00000, // nop
    0xe1a00000, 0xe1a00000, 0xe1a00000, 0xe1a00000, 0xe1a00000,
};
constexpr uint32_t COPY_ROUTINE_SIZE = sizeof COPY_ROUTINE;
static_assert(COPY_ROUTINE_SIZE == 64);

// The routine sits at the next word boundary past the image end, a word further when the end is
// aligned already.
constexpr uint32_t copy_routine_offset(uint32_t size) { return (size & ~3u) + 4; }
// What the routine copies: whole chunks up to the first one that reaches the image end.
constexpr uint32_t copy_length(uint32_t size) { return (size + COPY_CHUNK - 1) / COPY_CHUNK * COPY_CHUNK; }
static_assert(copy_routine_offset(4096) + COPY_ROUTINE_SIZE <= 4096 + MORPH_BLOCK_SLACK);
static_assert(copy_routine_offset(4095) + COPY_ROUTINE_SIZE <= 4095 + MORPH_BLOCK_SLACK);
static_assert(copy_length(4065) <= 4065 + MORPH_BLOCK_SLACK);

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// The pool block for the image; released when the start does not happen.
class morph_block {
public:
    explicit morph_block(uint32_t size)
    {
        VP blk = nullptr;
        if (get_mpl(MPL_CACHED, size, &blk) == E_OK)
            p_ = static_cast<uint8_t*>(blk);
    }
    ~morph_block()
    {
        if (p_)
            rel_mpl(MPL_CACHED, p_);
    }
    morph_block(const morph_block&) = delete;
    morph_block& operator=(const morph_block&) = delete;
    uint8_t* get() const { return p_; }

private:
    uint8_t* p_ = nullptr;
};

// True when [a, a + alen) and [b, b + blen) share a byte.
bool overlaps(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) { return a < b + blen && b < a + alen; }

// The copy routine, as the host core runs it: the same copy, then the branch that ends the system.
[[noreturn]] void copy_and_enter(const uint8_t* image, uint32_t address, const uint8_t* image_end)
{
    const uint32_t length = copy_length(uint32_t(image_end - image));
    blk32_copy_w2w(dram_virt(address), image, length);
    cpu_branch(address, dram_phys(image) + length, address + length, dram_phys(image_end));
}

} // namespace

int morph(const char* file, uint32_t address)
{
    char path[512];
    const int64_t size = tavsh_fs_absolute(file, path, sizeof path) ? tavsh_fs_size(path) : -1;
    if (size < 0) {
        printk("morph failed: unable to fstat '%s'!", file);
        return -1;
    }
    if (size < 1) {
        printk("morph failed: '%s' is not a valid image!", file);
        return -1;
    }
    // A file larger than DRAM can never be had: it is refused before its size is narrowed.
    if (uint64_t(size) > DRAM_SIZE - MORPH_BLOCK_SLACK) {
        printk("morph failed: unable to allocate %d bytes of buffer!", int(std::min<int64_t>(size, INT_MAX)));
        return -1;
    }
    const uint32_t len = uint32_t(size);
    morph_block block(len + MORPH_BLOCK_SLACK);
    uint8_t* image = block.get();
    if (!image) {
        printk("morph failed: unable to allocate %d bytes of buffer!", int(len));
        return -1;
    }
    tavsh_file_t* f = tavsh_fs_open(path, "r");
    if (!f) {
        printk("morph failed: unable to open '%s'!", file);
        return -1;
    }
    uint32_t got = 0;
    while (got < len) {
        const int n = tavsh_fs_read(f, image + got, len - got);
        if (n <= 0)
            break;
        got += uint32_t(n);
    }
    tavsh_fs_close(f);
    if (got != len) {
        printk("morph failed: read error in '%s'!", file);
        return -1;
    }

    // The image lands whole inside DRAM, and the copy must not run over the block it is read from
    // (the routine included) before the branch.
    const uint32_t copied = copy_length(len);
    const uint32_t block_phys = dram_phys(image);
    if (!dram_contains(address, copied) || block_phys == 0 ||
        overlaps(address, copied, block_phys, uint64_t(len) + MORPH_BLOCK_SLACK)) {
        printk("morph failed: '%s' (%u bytes) cannot be placed at 0x%08x!", file, len, address);
        return -1;
    }

    uint8_t* routine = image + copy_routine_offset(len);
    for (uint32_t i = 0; i < COPY_ROUTINE_SIZE / 4; ++i)
        put_le32(routine + 4 * i, COPY_ROUTINE[i]);

    printk_nonl("Morphing...\r\n\r\n");
    printk_flush();
    writel(INTC_ENABLE_CLR, 0xffffffffu);
    irq_disable_all();
    dcache_clean_all();
    cpu_ctrl_write(cpu_ctrl_read() & ~(CTRL_DCACHE | CTRL_ICACHE | CTRL_MMU));
    copy_and_enter(image, address, image + len);
}
