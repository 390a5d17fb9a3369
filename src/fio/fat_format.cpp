// The FAT formatter.
#include "src/fio/fat_format.h"

#include <array>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"

namespace {

// Offsets of the BIOS parameter block shared by all three FAT types.
enum : uint32_t {
    // Bytes 0 to 35 mean the same in each FAT type. From byte 36 on the two extensions overlap:
    // there FAT32 keeps its FAT size and FAT12/16 the drive number, so the layout must be known
    // before those bytes are read.
    BS_JMP = 0, BS_OEM = 3, BPB_BYTES_PER_SEC = 11, BPB_SEC_PER_CLUS = 13, BPB_RSVD = 14,
    BPB_NUM_FATS = 16, BPB_ROOT_ENTS = 17, BPB_TOT_SEC16 = 19, BPB_MEDIA = 21, BPB_FAT_SZ16 = 22,
    BPB_SEC_PER_TRK = 24, BPB_HEADS = 26, BPB_HIDDEN = 28, BPB_TOT_SEC32 = 32,
    // FAT32 extension
    BPB32_FAT_SZ = 36, BPB32_ROOT_CLUS = 44, BPB32_FSINFO = 48, BPB32_BK_BOOT = 50, BS32_DRV = 64,
    BS32_SIG = 66, BS32_SERIAL = 67, BS32_LABEL = 71, BS32_TYPE = 82,
    // FAT12/16 extension
    BS16_DRV = 36, BS16_SIG = 38, BS16_SERIAL = 39, BS16_LABEL = 43, BS16_TYPE = 54,
    SIG_OFS = 510,
    // The first of four 16-byte partition entries, which end at 446 + 64 = 510, right where the
    // signature starts.
    MBR_ENTRY0 = 446,
    FSI_LEAD = 0, FSI_STRUC = 484, FSI_FREE = 488, FSI_NEXT = 492,
};

constexpr uint32_t FAT32_RSVD_DEFAULT = 32;
// 256 entries of 32 bytes fill exactly 16 sectors.
constexpr uint32_t FAT1X_ROOT_DEFAULT = 256;
constexpr uint32_t BACKUP_DISTANCE = 6;
constexpr uint32_t CREATE_FAT_BUF = 16 * 1024;
// Sectors cleared per write. ZERO_RUN * 512 equals CREATE_FAT_BUF, so raising one without the
// other makes create_fat's memset overrun its buffer.
constexpr uint32_t ZERO_RUN = 32;
constexpr uint8_t MEDIA_FIXED = 0xf8;

bool has_signature(const uint8_t* s) { return s[SIG_OFS] == 0x55 && s[SIG_OFS + 1] == 0xaa; }

// The test for zero is needed because v & (v - 1) is 0 for v = 0 as well.
bool power_of_two_upto(uint32_t v, uint32_t max) { return v && v <= max && (v & (v - 1)) == 0; }

// Entries that s sectors of FAT hold.
uint64_t fat_capacity(uint32_t fat_bits, uint64_t s)
{
    // A sector has 4096 bits: 341 1/3 entries of 12 bits, 256 of 16 or 128 of 32. FAT12 multiplies
    // before dividing because entries straddle sectors, so 3 sectors hold 1024 and not 3 * 341.
    switch (fat_bits) {
    case 12: return s * 1024 / 3;
    case 16: return s * 256;
    default: return s * 128;
    }
}

uint16_t fat_bits_of_type(uint16_t type)
{
    if (type == 1)
        return 12;
    if (type == 4 || type == 6)
        return 16;
    return 32;
}

// Default sectors per cluster. The FAT16 steps double with the size so that the cluster count
// stays within 16 bits: 127 MiB at 4 sectors is 65024 clusters.
uint32_t default_spc(uint16_t fat_bits, uint32_t mb)
{
    if (fat_bits == 32) {
        if (mb < 260) return 1;
        if (mb < 8192) return 8;
        if (mb < 16384) return 16;
        if (mb < 32768) return 32;
        return 64;
    }
    if (fat_bits == 16) {
        if (mb < 16) return 2;
        if (mb < 128) return 4;
        if (mb < 256) return 8;
        if (mb < 512) return 16;
        if (mb < 1024) return 32;
        if (mb < 2048) return 64;
        return 128;
    }
    return 2;
}

uint32_t max_spc(uint16_t fat_bits, uint32_t mb)
{
    if (fat_bits == 12)
        return 8;
    if (fat_bits == 16)
        return 128;
    // FAT32 limits keep the cluster count high enough for the volume to be recognised as FAT32,
    // since fat_check_boot_sector tells the type from that count. 300 MiB falls in the 512 row:
    // 614400 sectors / 8 = 76800 clusters, while 16 would give only 38400. The 0 in the first row
    // refuses every cluster size up to 32 MiB.
    constexpr struct { uint32_t upto_mb, spc; } LIMITS[] = {
        {32, 0}, {64, 1}, {128, 2}, {256, 4}, {512, 8}, {1024, 16}, {2048, 32}, {4096, 64},
    };
    for (const auto& l : LIMITS)
        if (mb <= l.upto_mb)
            return l.spc;
    return 128;
}

// A CHS triple of the partition entry for lba.
void put_chs(uint8_t* p, uint32_t lba, uint16_t heads, uint16_t spt)
{
    // Without a geometry the triple is left zero, which also avoids dividing by zero below.
    if (!heads || !spt) {
        p[0] = p[1] = p[2] = 0;
        return;
    }
    const uint32_t head = (lba / spt) % heads;
    // Sectors count from 1, heads and cylinders from 0. With 64 heads and 63 sectors per track,
    // LBA 2097151 is cylinder 520, head 8, sector 8.
    const uint32_t sector = lba % spt + 1;
    const uint32_t cyl = lba / (uint32_t(spt) * heads);
    p[0] = uint8_t(head);
    // The sector takes the low six bits and cylinder bits 8 and 9 the top two. Cylinder 520
    // (0x208) with sector 8 gives 0x88 here and 0x08 in the last byte.
    p[1] = uint8_t((sector & 0x3f) | ((cyl >> 2) & 0xc0));
    p[2] = uint8_t(cyl);
}

// The token's number after its first skip characters ("spc=N", "bs=N").
uint32_t option_number(const char* tok, size_t len, size_t skip)
{
    if (len <= skip)
        return 0;
    // The token ends at a comma, not a NUL, so at most 15 characters are copied into a zeroed
    // buffer. Base 0 also accepts 0x and leading-zero octal numbers.
    char num[16]{};
    const size_t n = std::min(len - skip, sizeof num - 1);
    std::memcpy(num, tok + skip, n);
    return uint32_t(std::strtoul(num, nullptr, 0));
}

bool token_is(const char* tok, size_t len, const char* word)
{
    // Comparing lengths first makes the match exact and keeps memcmp within the token.
    return std::strlen(word) == len && std::memcmp(tok, word, len) == 0;
}

} // namespace

void fatfmt_fat1x_hook(const uint8_t*) {}
void fatfmt_fat32_hook(const uint8_t*) {}
void fs_media_info_hook(const uint8_t*) {}

// Classifies by cluster count alone; the type text in the sector is not consulted. The caller must
// supply a full 512-byte sector.
int fat_check_boot_sector(const uint8_t* s)
{
    if (!has_signature(s))
        return 0;
    const uint32_t bps = get_le16(s + BPB_BYTES_PER_SEC);
    const uint32_t spc = s[BPB_SEC_PER_CLUS];
    if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
        return 0;
    // This also rules out spc = 0, which the division below relies on. Clusters may reach 64 KiB:
    // 128 sectors of 512 bytes pass, 128 of 1024 do not.
    if (!power_of_two_upto(spc, 128) || bps * spc > 65536)
        return 0;
    // A zero 16-bit field means that the value is in the 32-bit one. The same convention serves
    // the total below, and fat_build_boot_sector writes to match.
    uint32_t fat_size = get_le16(s + BPB_FAT_SZ16);
    if (fat_size == 0)
        fat_size = get_le32(s + BPB32_FAT_SZ);
    uint32_t total = get_le16(s + BPB_TOT_SEC16);
    if (total == 0)
        total = get_le32(s + BPB_TOT_SEC32);
    // Signed 64-bit arithmetic: a corrupt sector may describe more FAT than volume.
    const int64_t data = int64_t(total) - int64_t(s[BPB_NUM_FATS]) * fat_size - get_le16(s + BPB_RSVD);
    // For example 100000 sectors, two FATs of 100, 1 reserved and 4 per cluster leave 99799 / 4 =
    // 24949 clusters, which is FAT16. A negative count lands in FAT12.
    const int64_t clusters = data / int64_t(spc);
    int type = 6;
    if (clusters < 4085)
        type = 1;
    else if (clusters > 65524)
        type = 11;
    if (type == 11)
        fatfmt_fat32_hook(s);
    else
        fatfmt_fat1x_hook(s);
    return type;
}

// The caller sets ll_target beforehand, as it decides whether low-level options apply. Later
// tokens override earlier ones, and unknown or empty tokens are skipped. The size checks come
// after the loop because they need the final type and cluster size.
int fat_parse_format_opts(uint32_t mb, const char* opts, fatfmt_param_t* p)
{
    p->part_type = FATFMT_NOT_CHOSEN;
    p->spc = FATFMT_NOT_CHOSEN;
    p->bs_pos = 0;
    p->reserved = 0;
    const char* s = opts ? opts : "";
    while (*s) {
        const char* end = std::strchr(s, ',');
        const size_t len = end ? size_t(end - s) : std::strlen(s);
        const char* tok = s;
        // Step past the token now, so that every branch below may ignore the scan position. The
        // last token leaves s on the terminating NUL.
        s = end ? end + 1 : s + len;
        if (token_is(tok, len, "FAT12") || token_is(tok, len, "fat12")) {
            if (mb > 4) {
                printk("FAT12 can't support this disk size (%d)", int(mb));
                return -1;
            }
            p->part_type = 1;
        } else if (token_is(tok, len, "FAT16") || token_is(tok, len, "fat16")) {
            if (mb < 4 || mb > 4096) {
                printk("FAT16 can't support this disk size (%d)", int(mb));
                return -1;
            }
            p->part_type = mb < 32 ? 4 : 6;
        } else if (token_is(tok, len, "FAT32") || token_is(tok, len, "fat32")) {
            if (mb < 32) {
                printk("FAT32 can't support this disk size (%d)", int(mb));
                return -1;
            }
            p->part_type = 0x0b;
        } else if ((p->ll_target == 0 || p->ll_target == 5) &&
                   (token_is(tok, len, "ll1") || token_is(tok, len, "ll2") || token_is(tok, len, "ll3"))) {
            const int level = tok[2] - '0';
            // The erase runs as soon as its token is met, before later tokens and the size checks.
            // Medium 0 maps to partition 3 and medium 5 to 4.
            if (nftl_api_erase_partition(p->ll_target == 0 ? 3 : 4, level) < 0) {
                printk("low level %d format failed", level);
                return -2;
            }
        } else if (len >= 3 && std::memcmp(tok, "spc", 3) == 0) {
            const uint32_t v = option_number(tok, len, 4);
            printk_nonl("spc value %d ", int(v));
            if (power_of_two_upto(v, 128)) {
                p->spc = uint16_t(v);
            } else {
                // A bad value is reported but does not fail the call; the default for the final
                // FAT type is filled in after the loop.
                printk("invalid SecPerClus value %d", int(v));
                p->spc = FATFMT_NOT_CHOSEN;
            }
        } else if (len >= 2 && std::memcmp(tok, "bs", 2) == 0) {
            p->bs_pos = option_number(tok, len, 3);
            printk_nonl("BootSec value %d ", int(p->bs_pos));
        }
    }
    if (p->part_type == FATFMT_NOT_CHOSEN)
        p->part_type = mb < 4 ? 1 : mb < 32 ? 4 : mb < 256 ? 6 : 0x0b;
    p->fat_bits = fat_bits_of_type(p->part_type);
    if (p->spc == FATFMT_NOT_CHOSEN)
        p->spc = uint16_t(default_spc(p->fat_bits, mb));
    // The largest volume in MiB: 2^fat_bits clusters of spc * 512 bytes is spc * 2^(fat_bits - 11)
    // MiB. FAT16 with 16 sectors per cluster reaches 16 << 5 = 512 MiB, so 3000 MiB is refused.
    if ((uint64_t(p->spc) << (p->fat_bits - 11)) < mb) {
        printk("Can't support this format for this disk size!");
        return -1;
    }
    if (p->spc > max_spc(p->fat_bits, mb)) {
        printk("Can't support this spc for this disk size!");
        return -1;
    }
    return 0;
}

uint32_t fat_size_by_clusters(uint32_t fat_bits, uint32_t total, uint32_t reserved, uint32_t root_sectors,
                              uint32_t spc)
{
    if (spc == 0)
        return 0;
    // Stays 0 when the reserved and root sectors use up the volume, instead of wrapping round.
    const uint64_t area = total > reserved + root_sectors ? total - reserved - root_sectors : 0;
    const uint64_t q = area / spc, r = area % spc;
    // c counts FAT entries needed: one per cluster plus the reserved entries 0 and 1, with one
    // more for FAT32.
    int64_t c = int64_t(q) + (fat_bits == 32 ? 3 : 2);
    // Sectors left over from whole clusters go to the two FATs first, half each, at no cost in
    // clusters.
    uint64_t s = r / 2;
    // Two FATs growing by spc / 2 each take one cluster from the data area; at spc 1 each step
    // takes two. For FAT12 with 4000 sectors, 1 reserved, 16 root and spc 4: q = 995, r = 3, so s
    // = 1 and c = 997. One step gives s = 3 and c = 996, which 1024 entries cover.
    const uint32_t grow = spc == 1 ? 1 : spc / 2;
    const int64_t drop = spc == 1 ? 2 : 1;
    while (c > 0 && fat_capacity(fat_bits, s) < uint64_t(c)) {
        s += grow;
        c -= drop;
    }
    return uint32_t(s);
}

uint32_t fat_size_by_count(uint32_t fat_bits, uint32_t n, uint32_t spc)
{
    if (spc == 0)
        return 0;
    uint64_t s = 1, d = n;
    while (fat_capacity(fat_bits, s) < d) {
        ++s;
        // Each time the FAT has grown by a whole cluster, one cluster fewer needs an entry, down
        // to 0. For FAT32, 100000 clusters at spc 1 stop at s = 776: 99328 entries cover the
        // remaining 99224.
        if (s % spc == 0)
            d = s / spc < n ? n - s / spc : 0;
    }
    return uint32_t(s);
}

// Fills the first partition entry and leaves the other three zero. The end CHS comes from
// last_sector but the length from sectors, so the caller must keep the two consistent.
void fat_build_mbr(const fatfmt_param_t* p, uint8_t* buf)
{
    std::memset(buf, 0, FATFMT_SECTOR);
    uint8_t* e = buf + MBR_ENTRY0;
    e[0] = 0x80;
    put_chs(e + 1, p->first_sector, p->heads, p->spt);
    e[4] = uint8_t(p->part_type);
    put_chs(e + 5, p->last_sector, p->heads, p->spt);
    put_le32(e + 8, p->first_sector);
    put_le32(e + 12, p->sectors);
    buf[SIG_OFS] = 0x55;
    buf[SIG_OFS + 1] = 0xaa;
    fs_media_info_hook(buf);
}

uint8_t* fat_build_boot_sector(const fatfmt_param_t* p, uint8_t* b)
{
    std::memset(b, 0, FATFMT_SECTOR);
    const bool fat32 = p->fat_bits == 32;
    b[BS_JMP] = 0xeb;
    // The jump lands just past the parameter fields: 2 + 0x58 = 90 for FAT32 and 2 + 0x3c = 62 for
    // FAT12/16.
    b[BS_JMP + 1] = fat32 ? 0x58 : 0x3c;
    b[BS_JMP + 2] = 0x90;
    std::memcpy(b + BS_OEM, "MSWIN4.1", 8);
    put_le16(b + BPB_BYTES_PER_SEC, FATFMT_SECTOR);
    b[BPB_SEC_PER_CLUS] = uint8_t(p->spc);
    // On FAT32 the boot area uses offsets 0 to 2 and 6 to 8, so a caller's own reserved count must
    // be at least 9 to keep the first FAT clear of it.
    const uint32_t rsvd = p->reserved ? p->reserved : fat32 ? FAT32_RSVD_DEFAULT : 1;
    put_le16(b + BPB_RSVD, uint16_t(rsvd));
    b[BPB_NUM_FATS] = 2;
    b[BPB_MEDIA] = MEDIA_FIXED;
    put_le16(b + BPB_SEC_PER_TRK, p->spt);
    put_le16(b + BPB_HEADS, p->heads);
    put_le32(b + BPB_HIDDEN, p->first_sector);
    // Below 32 MiB the count is under 65536 and fits 16 bits. The field not chosen stays zero from
    // the memset, which tells readers to use the other.
    if (p->sectors / 2048 < 32)
        put_le16(b + BPB_TOT_SEC16, uint16_t(p->sectors));
    else
        put_le32(b + BPB_TOT_SEC32, p->sectors);
    if (fat32) {
        put_le32(b + BPB32_FAT_SZ, p->fat_size);
        // The root directory starts at cluster 2, whose chain create_fat ends in the third FAT
        // entry.
        put_le32(b + BPB32_ROOT_CLUS, 2);
        put_le16(b + BPB32_FSINFO, 1);
        put_le16(b + BPB32_BK_BOOT, BACKUP_DISTANCE);
        b[BS32_DRV] = 0x80;
        b[BS32_SIG] = 0x29;
        put_le32(b + BS32_SERIAL, FATFMT_SERIAL);
        std::memcpy(b + BS32_LABEL, "NO NAME    ", 11);
        std::memcpy(b + BS32_TYPE, "FAT32   ", 8);
    } else {
        put_le16(b + BPB_ROOT_ENTS, p->root_entries ? p->root_entries : FAT1X_ROOT_DEFAULT);
        put_le16(b + BPB_FAT_SZ16, uint16_t(p->fat_size));
        b[BS16_DRV] = 0x80;
        b[BS16_SIG] = 0x29;
        put_le32(b + BS16_SERIAL, FATFMT_SERIAL);
        std::memcpy(b + BS16_LABEL, "NO NAME    ", 11);
        std::memcpy(b + BS16_TYPE, p->fat_bits == 12 ? "FAT12   " : "FAT16   ", 8);
    }
    b[SIG_OFS] = 0x55;
    b[SIG_OFS + 1] = 0xaa;
    return b;
}

void fat_build_fsinfo(uint8_t* b)
{
    std::memset(b, 0, FATFMT_SECTOR);
    std::memcpy(b + FSI_LEAD, "RRaA", 4);
    std::memcpy(b + FSI_STRUC, "rrAa", 4);
    // 0xffffffff marks the free count as unknown, so no count has to be worked out while
    // formatting.
    put_le32(b + FSI_FREE, 0xffffffff);
    put_le32(b + FSI_NEXT, 0);
    b[SIG_OFS] = 0x55;
    b[SIG_OFS + 1] = 0xaa;
}

// FAT12/16 needs one sector. FAT32 gets three, each with a backup 6 sectors further on. The first
// negative result from the writer stops the sequence and is returned.
int fat_write_boot_sectors(const fatfmt_param_t* p, fatfmt_write_fn write)
{
    std::array<uint8_t, FATFMT_SECTOR> sec{};
    fat_build_boot_sector(p, sec.data());
    const uint32_t first = p->first_sector;
    int rval = write(sec.data(), first, 1);
    if (rval < 0 || p->fat_bits != 32)
        return rval;
    // Read before sec is reused for FSINFO, which overwrites the field.
    const uint32_t backup = get_le16(sec.data() + BPB32_BK_BOOT);
    if ((rval = write(sec.data(), first + backup, 1)) < 0)
        return rval;
    fat_build_fsinfo(sec.data());
    if ((rval = write(sec.data(), first + 1, 1)) < 0 || (rval = write(sec.data(), first + backup + 1, 1)) < 0)
        return rval;
    sec.fill(0);
    sec[SIG_OFS] = 0x55;
    sec[SIG_OFS + 1] = 0xaa;
    if ((rval = write(sec.data(), first + 2, 1)) < 0)
        return rval;
    return write(sec.data(), first + backup + 2, 1);
}

// Takes the layout from the built boot sector, but the start and FAT width from p, so both must
// describe the same volume. Writes only the FATs, not the root directory or data.
int create_fat(const fatfmt_param_t* p, const uint8_t* boot, fatfmt_write_fn write)
{
    void *raw = nullptr, *aligned = nullptr;
    if (get_align_buf(&aligned, &raw, CREATE_FAT_BUF, 32, 1) < 0) {
        printk("get_mpl() failed for create_fat buffer");
        return -1;
    }
    auto* buf = static_cast<uint8_t*>(aligned);
    const uint32_t reserved = get_le16(boot + BPB_RSVD);
    uint32_t fat_size = get_le16(boot + BPB_FAT_SZ16);
    if (fat_size == 0)
        fat_size = get_le32(boot + BPB32_FAT_SZ);
    const uint32_t nfats = boot[BPB_NUM_FATS];
    int rval = 0;
    for (uint32_t i = 0; i < nfats && rval >= 0 && fat_size; ++i) {
        const uint32_t start = p->first_sector + reserved + i * fat_size;
        std::memset(buf, 0, FATFMT_SECTOR);
        buf[0] = boot[BPB_MEDIA];
        // Entries 0 and 1 are reserved: the media byte padded with ones, then an end mark. FAT12
        // needs just these three bytes.
        buf[1] = buf[2] = 0xff;
        if (p->fat_bits == 16) {
            buf[3] = 0xff;
        } else if (p->fat_bits == 32) {
            buf[3] = 0x0f;
            put_le32(buf + 4, 0x0fffffff);
            // Entry 2 ends the root directory's one-cluster chain.
            put_le32(buf + 8, 0x0fffffff);
        }
        rval = write(buf, start, 1);
        // Must follow the write of the first sector, whose entries would otherwise repeat through
        // the FAT. A FAT of 100 sectors goes out as 1, 32, 32, 32 and 3.
        std::memset(buf, 0, ZERO_RUN * FATFMT_SECTOR);
        for (uint32_t done = 1; rval >= 0 && done < fat_size;) {
            const uint32_t n = std::min(ZERO_RUN, fat_size - done);
            rval = write(buf, start + done, n);
            done += n;
        }
    }
    // Reached after a failed write too, so the buffer is given back either way. The raw pointer is
    // released, not the aligned one.
    if (rel_align_buf(raw, 1) < 0) {
        printk("rel_mpl() failed for create_fat buffer");
        return -1;
    }
    return rval < 0 ? rval : 0;
}
