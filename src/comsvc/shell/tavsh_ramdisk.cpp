// The RAM disk. The record is read and changed with the CPU locked, so a block profile's
// transfer and the shell's commands never see it half made.
#include "src/comsvc/shell/tavsh_ramdisk.h"

#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/mempool.h"
#include "src/fio/ff.h"

namespace {

// The one record the functions below share. A null buffer means no RAM disk, and check(), rd_setup
// and rd_destroy all decide by it, so buffer, size and sectors must change together under one
// lock.
rd_status_t g_rd{};

// Holds the CPU lock for a scope, so every early return unlocks. The destructor unlocks
// unconditionally, so these guards must not be nested: the inner one would end the outer one's
// protection.
struct cpu_lock {
    cpu_lock() { loc_cpu(); }
    ~cpu_lock() { unl_cpu(); }
    cpu_lock(const cpu_lock&) = delete;
    cpu_lock& operator=(const cpu_lock&) = delete;
};

// Rounds up to whole kilobytes: 1025 gives 2048, and 1024 stays 1024. Above 0xfffffc00 the
// addition would wrap, so 0 is returned, which rd_setup refuses.
uint32_t round_kb(uint32_t bytes) { return bytes > 0xfffffc00u ? 0 : (bytes + 1023u) & ~1023u; }

// Checks a transfer against the record: 0, or the error of the interface.
int check(uint32_t first, uint32_t count)
{
    if (!g_rd.buffer)
        return -1;
    if (count == 0)
        return -2;
    if (first >= g_rd.sectors)
        return -3;
    // Subtracting avoids the wrap that first + count could have. With 4 sectors, first 3 and count
    // 2, 2 > 1 gives -4. The test above keeps the subtraction from going below zero.
    if (count > g_rd.sectors - first)
        return -4;
    return 0;
}

} // namespace

int rd_setup(uint32_t bytes)
{
    if (bytes == 0)
        return -1;
    const uint32_t size = round_kb(bytes);
    {
        cpu_lock lock;
        if (g_rd.buffer)
            return -2;
    }
    void* blk = nullptr;
    if (size == 0 || pget_mpl(MPL_CACHED, size, &blk) != E_OK)
        return -3;
    // The lock was dropped for the pool request, so another task may have made a disk since; the
    // record is tested again before it is filled.
    cpu_lock lock;
    if (g_rd.buffer) {
        rel_mpl(MPL_CACHED, blk);
        return -2;
    }
    std::memset(blk, 0, size);
    g_rd = {};
    g_rd.buffer = static_cast<uint8_t*>(blk);
    g_rd.size = size;
    g_rd.sector_size = RD_SECTOR_SIZE;
    g_rd.sectors = size / RD_SECTOR_SIZE;
    return 0;
}

int rd_create_from_file(const char* file)
{
    ff_stat_t st{};
    if (!file || ff_fstat(file, &st) != 0)
        return -1;
    ff_file_t* f = ff_fopen(file, "r");
    if (!f)
        return -2;
    // A file the pool could never hold is no RAM disk.
    if (st.size == 0 || st.size > 0x7fffffffu || rd_setup(uint32_t(st.size)) != 0) {
        ff_fclose(f);
        return -3;
    }
    const int n = ff_fread(g_rd.buffer, 1, uint32_t(st.size), f);
    ff_fclose(f);
    // A disk filled only in part is removed again, so a failed load leaves none behind.
    if (n != int(st.size)) {
        rd_destroy();
        return -3;
    }
    return 0;
}

int rd_save_to_file(const char* file)
{
    if (!g_rd.buffer)
        return -1;
    ff_file_t* f = file ? ff_fopen(file, "w") : nullptr;
    if (!f)
        return -2;
    const int n = ff_fwrite(g_rd.buffer, 1, g_rd.size, f);
    ff_fclose(f);
    return n == int(g_rd.size) ? 0 : -3;
}

int rd_status(rd_status_t* out)
{
    if (!out)
        return -1;
    cpu_lock lock;
    *out = g_rd;
    return 0;
}

int rd_set_write_protect(int flag)
{
    cpu_lock lock;
    g_rd.write_protect = flag ? 1 : 0;
    return 0;
}

int rd_destroy()
{
    void* blk;
    {
        cpu_lock lock;
        if (!g_rd.buffer)
            return -1;
        blk = g_rd.buffer;
        g_rd = {};
    }
    // The record is cleared before the block goes back, so no later transfer can pass check() and
    // reach a released block.
    rel_mpl(MPL_CACHED, blk);
    return 0;
}

int rd_write_sectors(const uint8_t* buffer, uint32_t first, uint32_t count)
{
    cpu_lock lock;
    if (const int r = check(first, count); r != 0)
        return r;
    // After check() count is at most g_rd.sectors, so the product is no more than the disk's size
    // and fits 32 bits.
    const uint32_t bytes = count * RD_SECTOR_SIZE;
    std::memcpy(g_rd.buffer + size_t(first) * RD_SECTOR_SIZE, buffer, bytes);
    g_rd.sectors_written += count;
    return int(bytes);
}

int rd_read_sectors(uint8_t* buffer, uint32_t first, uint32_t count)
{
    cpu_lock lock;
    if (const int r = check(first, count); r != 0)
        return r;
    const uint32_t bytes = count * RD_SECTOR_SIZE;
    std::memcpy(buffer, g_rd.buffer + size_t(first) * RD_SECTOR_SIZE, bytes);
    g_rd.sectors_read += count;
    return int(bytes);
}
