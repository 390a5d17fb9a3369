/*
 * Assembles flash images in memory, each in a byte vector that grows at its end. An image wrapped
 * with its header by partition_image can fill one slot of firmware_file. Where a header or
 * directory must hold offsets of what follows it, its room is reserved first and filled in once
 * those offsets are known.
 */
#include "src/fio/fwfmt/fw_build.h"

namespace fwfmt {

namespace {

// Divides instead of masking, so a need not be a power of two, only non-zero; 408 on 2048 gives
// 2048, and 2048 stays.
size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

} // namespace

bytes partition_image(const bytes& payload, const image_spec_t& s)
{
    const image_header_t h = image_header_t::make(crc32(payload), s.ver_num, s.ver_date,
                                                  uint32_t(payload.size()), s.mem_addr, s.flag);
    bytes out(h.raw, h.raw + image_header_t::SIZE);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bytes firmware_file(const std::vector<bytes>& images, uint32_t block_size)
{
    fw_header_t h{};
    fw_header_set_defaults(h);
    uint32_t start[PART_COUNT], count[PART_COUNT];
    layout_from_sizes(part_builtin_size.data(), block_size, start, count);
    for (int id = 0; id < PART_COUNT; ++id)
        h.set_layout(fw_header_t::NAND, id, start[id], count[id]);
    bytes out(fw_header_t::SIZE, 0);
    for (int i = 0; i < FW_IMG_COUNT && i < int(images.size()); ++i) {
        if (images[i].empty())
            continue;
        out.resize(align_up(out.size(), ROMFS_ALIGN), 0);
        const uint32_t b = uint32_t(out.size());
        out.insert(out.end(), images[i].begin(), images[i].end());
        // The end excludes padding: a first image of 3000 bytes gets 2048 to 5048, and the next
        // begins at 6144.
        h.set_extent(i, b, uint32_t(out.size()));
    }
    out.resize(align_up(out.size(), ROMFS_ALIGN), 0);
    std::copy(h.raw, h.raw + fw_header_t::SIZE, out.begin());
    return out;
}

bytes romfs_image(const std::vector<romfs_file_spec_t>& files)
{
    const size_t dir_end = romfs_hdr_t::SIZE + files.size() * romfs_entry_t::SIZE;
    // One file gives dir_end 2176, so its data starts at 4096.
    bytes out(align_up(dir_end, ROMFS_ALIGN), 0xff);
    put32(out.data(), uint32_t(files.size()));
    put32(out.data() + 4, ROMFS_MAGIC);
    for (size_t i = 0; i < files.size(); ++i) {
        const size_t at = out.size();
        romfs_entry_t e;
        if (e.set(files[i].name, uint32_t(at), uint32_t(files[i].data.size())) < 0)
            return {};
        std::copy(e.raw, e.raw + romfs_entry_t::SIZE, out.begin() + romfs_hdr_t::SIZE + i * romfs_entry_t::SIZE);
        out.insert(out.end(), files[i].data.begin(), files[i].data.end());
        out.resize(align_up(out.size(), ROMFS_ALIGN), 0xff);
    }
    return out;
}

} // namespace fwfmt
