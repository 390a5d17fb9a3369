// A non-volatile object store as the camera finds it at power-on, damaged in any way the flash
// can damage it: a store written by the camera itself (three objects), its blocks then patched
// by the input, and the store started again from the flash: the meta-data header and allocation
// table checked, the object chains followed and rebuilt, then every object loaded, one saved,
// one erased and the store started once more.
//
// Input: a flags byte (bit 0: keep the meta-data CRC as the patches leave it, else it is set
// again so that the header and table reach the chain checks; bit 1: store 1 instead of store 0),
// then patches, each a block number (16 bits, little-endian, taken modulo the store's blocks),
// an offset in the block (16 bits, modulo 512), a length byte and that many bytes.
#include <algorithm>
#include <vector>

#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/le_bytes.h"
#include "src/fio/nftl/nftl.h"
#include "src/fio/nftl_api.h"
#include "src/fio/nvd.h"
#include "src/fio/nvd_internal.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_nand.h"
#include "tests/support/fuzz_target.h"

namespace {

// As after a power-on: nothing of the stores or their translation-layer partitions in memory.
// The stores' locks are given back first: a run of millions of restarts must not use up the
// kernel's mutexes.
void forget_all()
{
    for (int i = 0; i < NVD_STORES; ++i) {
        nvd_del_lock(i);
        nvd_forget(i);
    }
    for (int p = 0; p < NVD_STORES; ++p) {
        nftl_forget(nftl_part(p));
        nftl_part(p)->id = uint32_t(p);
    }
}

void restart(int store)
{
    nvd_api_deinit(store);
    forget_all();
    nvd_init_lock(store);
    nvd_api_init(store);
}

std::vector<uint8_t> pattern(uint32_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    return v;
}

void patch(int store, uint32_t blocks, const uint8_t* p, std::size_t n)
{
    std::vector<uint8_t> blk(NVD_BLOCK_SIZE);
    while (n >= 5) {
        const uint32_t block = get_le16(p) % blocks, at = get_le16(p + 2) % NVD_BLOCK_SIZE;
        const std::size_t len = std::min<std::size_t>({p[4], n - 5, NVD_BLOCK_SIZE - at});
        if (nftl_api_read(store, blk.data(), block, 1) == 0) {
            std::copy(p + 5, p + 5 + len, blk.begin() + at);
            nftl_api_write(store, blk.data(), block, 1);
        }
        p += 5 + len;
        n -= 5 + len;
    }
}

// The CRC the store computes over its meta-data (CRC field zeroed), put in the header.
void set_meta_crc(int store, uint32_t blocks)
{
    const uint32_t m = nvd_meta_blocks(blocks), size = nvd_meta_size(blocks);
    std::vector<uint8_t> image(size_t(m) * NVD_BLOCK_SIZE);
    if (nftl_api_read(store, image.data(), 0, m) != 0)
        return;
    put_le32(image.data() + 104, 0);
    put_le32(image.data() + 104, tavsh::crc32(image.data(), size));
    nftl_api_write(store, image.data(), 0, 1);
}

}  // namespace

DASHCAM_FUZZ_TARGET(nvd)
{
    if (size < 1)
        return 0;
    const int store = data[0] >> 1 & 1;
    fuzz_support::in_task([&] {
        fuzz_support::fresh_nand();
        forget_all();
        if (nvd_init_lock(store) != 0 || nvd_api_init(store) != 0)
            return;
        const uint32_t sizes[] = {800, 1500, 300};
        for (uint32_t id = 0; id < 3; ++id)
            nvd_api_save(store, int(id), pattern(sizes[id], id).data(), sizes[id]);
        const uint32_t blocks = nftl_api_get_total_sectors(store);
        if (blocks == 0)
            return;
        patch(store, blocks, data + 1, size - 1);
        if (!(data[0] & 1))
            set_meta_crc(store, blocks);
        nftl_api_sync(store);
        restart(store);
        nvd_info_t info{};
        nvd_api_get_info(store, &info);
        std::vector<uint8_t> buf(64 * 1024);
        for (int id = 0; id < int(NVD_OBJECTS); ++id) {
            const int n = nvd_api_get_size(store, id);
            if (n > 0 && uint32_t(n) <= buf.size())
                nvd_api_load(store, id, buf.data(), uint32_t(n));
        }
        nvd_api_save(store, 3, pattern(2100, 7).data(), 2100);
        nvd_api_erase(store, 1);
        restart(store);
        nvd_api_get_info(store, &info);
        nvd_api_deinit(store);
        forget_all();
    });
    return 0;
}
