/*
 * Builds FAT card images with host tools, drives the simulated SD socket and copies the internal
 * drive out to a host file. A card test usually goes from make_fat_image to insert and a boot
 * call, then looks at the image through mtools. Everything that shells out goes through run, whose
 * failure marker ok looks for. Failures come back as empty strings or false, except in insert,
 * which raises a fatal test assertion.
 */
#include "src/fio/fs_test_util.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>
#include <gtest/gtest.h>

#include "sim/board/sd_board.h"
#include "sim/board/sd_card.h"
#include "sim/kernel/kernel.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/ff.h"
#include "src/fio/le_bytes.h"
#include "src/fio/prf/flprf.h"
#include "src/fio/storage_start.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"

namespace fstest {

std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return "\nEXIT";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // A non-zero wait status covers both a failing exit code and death by a signal. The command's
    // own text stays in front of the marker, so a test can print the reason.
    if (pclose(p) != 0)
        out += "\nEXIT";
    return out;
}

bool ok(const std::string& out) { return out.find("\nEXIT") == std::string::npos; }

std::string image_path(const std::string& name)
{
    return testing::TempDir() + "fssrv_" + name + "_" + std::to_string(getpid()) + ".img";
}

std::string make_fat_image(const std::string& name, const std::string& mkfs_opts, uint64_t sectors)
{
    const std::string path = image_path(name);
    // mkfs.fat -C will not overwrite an existing file, so an image left by an earlier call must go
    // first.
    std::filesystem::remove(path);
    // mkfs.fat takes its size in 1024-byte blocks, hence the halving: 65536 sectors become 32768
    // blocks. An odd sector count loses its last sector.
    const std::string out = run("mkfs.fat -C " + mkfs_opts + " " + path + " " + std::to_string(sectors / 2));
    if (!ok(out)) {
        ADD_FAILURE() << out;
        return "";
    }
    return path;
}

void insert(const std::string& path)
{
    std::string error;
    auto card = sim::sd_board_open_card(path, 0, error);
    ASSERT_NE(card, nullptr) << error;
    sim::sd_sockets()[0].insert(std::move(card));
}

void eject() { sim::sd_sockets()[0].eject(); }

void boot_storage()
{
    comsvc_init();
    irq_manager_init();
    gpio_init();
    start_storage();
}

void start_storage()
{
    storage_start();
    dly_tsk(3000);
}

std::string mtools(const std::string& tool, const std::string& image, const std::string& args)
{
    return run("MTOOLS_SKIP_CHECK=1 MTOOLS_LOWER_CASE=0 " + tool + " -i " + image + " " + args);
}

std::string pattern(uint32_t n, uint32_t seed)
{
    // A xorshift generator gives one byte per step, so the same n and seed give the same bytes and
    // a test can rebuild the expected contents instead of storing them.
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x);
    }
    return s;
}

bool write_file(const char* path, const std::vector<uint8_t>& data)
{
    ff_file_t* f = ff_fopen(path, "w");
    if (!f)
        return false;
    const bool all = data.empty() || ff_fwrite(data.data(), 1, uint32_t(data.size()), f) == int(data.size());
    // The close comes first in the condition so that the file is closed even after a short write.
    return ff_fclose(f) == 0 && all;
}

void internal_volume(uint32_t* first, uint32_t* count)
{
    // The first partition entry starts at byte 446 of the table; its start sector is at offset 8
    // and its sector count at offset 12, both little-endian.
    const uint8_t* mbr = flprf_mbr_copy(0);
    *first = get_le32(mbr + 446 + 8);
    *count = get_le32(mbr + 446 + 12);
}

bool dump_internal_volume(const std::string& path, uint32_t first, uint32_t count)
{
    constexpr uint32_t CHUNK = 256; // sectors per transfer
    const flprf_media_ops_t* ops = flprf_media_ops(0);
    std::vector<uint8_t> buf(CHUNK * 512);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // Setting the full length first lets skipped chunks remain holes, even at the end of the file.
    bool good = ::ftruncate(::fileno(f), off_t(uint64_t(count) * 512)) == 0;
    for (uint32_t s = 0; good && s < count; s += CHUNK) {
        // The last chunk may be short: 600 sectors are read as 256, 256 and 88.
        const uint32_t n = std::min(CHUNK, count - s);
        good = ops->read(buf.data(), first + s, n) == 0;
        bool erased = true;
        for (uint32_t i = 0; good && i < n * 512 && erased; ++i)
            erased = buf[i] == 0xff;
        // A hole reads back as zeros in the host file, not as the 0xff bytes the flash gave.
        if (!good || erased)
            continue;
        std::fseek(f, long(uint64_t(s) * 512), SEEK_SET);
        good = std::fwrite(buf.data(), 512, n, f) == n;
    }
    return std::fclose(f) == 0 && good;
}

} // namespace fstest
