// The internal drives' side toward the FAT file system: the driver operations, the disk and
// partition opened in the disk manager, the sector cache and the drive table that is attached.
#include <cstdlib>
#include <cstring>

#include "src/comsvc/bootparam.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/nand/nand_dev.h"
#include "src/fio/nftl_api.h"
#include "src/fio/prf/flprf.h"

// Connects the two internal drives to the disk manager and the FAT file system. flprf_fat_init
// resets the drive's record in g_fat, picks the operation table built for its number, opens disk
// and partition, takes memory for the sector cache and returns the drive table. Later requests
// come back through the operation table, where the number fixed at compile time selects the
// transfer functions and the NAND partition. The accessors at the end read the same record, so
// they show what was last set up there.
PF_DRV_TBL* flprf_fat_init(int drive);

namespace {

constexpr uint32_t PAGE_DESC = sizeof(PF_CACHE_PAGE);
constexpr uint32_t SECTOR = 512;
constexpr uint32_t HEADS = 16, SPT = 63;
constexpr uint32_t DEFAULT_PAGES = 32, DEFAULT_FAT_BUF = 4, DEFAULT_DATA_BUF = 8;

// Other structures hold pointers into this record: the disk points to funcs, the drive table to
// cache, and attach_list to drive. It must therefore stay at one address while the drive is in
// use. The two raw pointers are what rel_align_buf needs to give the memory back.
struct fat_instance_t {
    PDM_FUNCTBL funcs;
    PDM_INIT_DISK init;
    PDM_DISK* disk;
    PDM_PARTITION* part;
    PF_DRV_TBL drive;
    PF_DRV_TBL* attach_list[2];
    PF_CACHE_SETTING cache;
    void* pages_raw;
    void* buffers_raw;
};

fat_instance_t g_fat[FLPRF_DRIVES]{};

constexpr int nftl_part_of(int drive) { return drive == 0 ? NAND_PART_STG : NAND_PART_STG2; }

// The operations receive a disk but no drive number, so D supplies it: each drive gets its own set
// of functions.
template <int D>
struct drv {
    static int init(PDM_DISK* d) { return d ? (pf_drv_media_inserted(d) < 0 ? -1 : 0) : -1; }
    static int finalize(PDM_DISK* d)
    {
        if (!d)
            return -1;
        pf_drv_media_ejected(d);
        // Clearing the status also drops PF_ATTACHED, so flprf_attached answers false from here
        // on.
        g_fat[D].drive.drive = 0;
        g_fat[D].drive.stat = 0;
        return 0;
    }
    static int mount(PDM_DISK* d) { return d ? 0 : -1; }
    static int format(PDM_DISK* d, const char* p) { return d ? (flprf_format(D, p) < 0 ? -1 : 0) : -1; }
    static int read(PDM_DISK* d, uint8_t* b, uint32_t s, uint32_t c, uint32_t* done)
    {
        return d ? flprf_pread(D, b, s, c, done) : -1;
    }
    static int write(PDM_DISK* d, const uint8_t* b, uint32_t s, uint32_t c, uint32_t* done)
    {
        return d ? flprf_pwrite(D, b, s, c, done) : -1;
    }
    static int info(PDM_DISK* d, PDM_DISK_INFO* rec)
    {
        const nand_dev_t* dev = nand_get_dev();
        // Without a chip or an initialised translation layer there is no size to report, and the
        // record stays unwritten.
        if (!d || !rec || !dev || !dev->present || !nftl_api_is_init(nftl_part_of(D)))
            return -1;
        const uint32_t total = nftl_api_get_total_sectors(nftl_part_of(D));
        rec->total_sectors = total;
        // The geometry is derived from the size, with a partial cylinder dropped: 1000000 sectors
        // / (16 * 63) gives 992.
        rec->cylinders = uint16_t(total / (HEADS * SPT));
        rec->heads = uint8_t(HEADS);
        rec->sectors_per_track = uint8_t(SPT);
        rec->bytes_per_sector = SECTOR;
        rec->media_attr = PDM_MEDIA_ATTR_REMOVABLE;
        rec->format_param = 0;
        return 0;
    }
    static int disk_init(PDM_DISK* d, uintptr_t param)
    {
        // Points at the copy in g_fat, so flprf_fat_init fills funcs before it opens the disk.
        d->p_func = &g_fat[D].funcs;
        d->ui_ext = param;
        return 0;
    }
    static constexpr PDM_FUNCTBL funcs{.init = init, .finalize = finalize, .mount = mount, .unmount = mount,
                                       .format = format, .physical_read = read, .physical_write = write,
                                       .get_disk_info = info};
};

// The cache the boot parameter "flprf2_cache" asks for: FAT pages, data pages, FAT buffer, data
// buffer; false unless all four are numbers and each buffer fits its pages.
bool cache_param(uint32_t v[4])
{
    if (bootparam_get_count("flprf2_cache") != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        const char* text = bootparam_get_value("flprf2_cache", i + 1);
        char* end = nullptr;
        // Base 0 accepts decimal, hexadecimal and octal text: "32", "0x20" and "040" all give 32.
        const unsigned long n = text ? std::strtoul(text, &end, 0) : 0;
        // Text left after the number rejects the value, as in "32k". The upper limit keeps the
        // page counts within the 16-bit fields take_cache stores them in.
        if (!text || !*text || *end || n > 0xffff)
            return false;
        v[i] = uint32_t(n);
    }
    // 32, 32, 4, 8 passes; 4, 32, 8, 8 fails because a FAT buffer of 8 exceeds 4 pages. One kind
    // may have no pages, but not both.
    return v[2] <= v[0] && v[3] <= v[1] && v[0] + v[1] > 0;
}

// Takes one sector buffer and one descriptor per page; 32 + 32 pages need 64 * 512 = 32768 bytes
// of buffers. The cache fields are set only once both blocks are held.
bool take_cache(fat_instance_t& f, uint32_t fat_pages, uint32_t data_pages)
{
    const uint32_t pages = fat_pages + data_pages;
    void *pa = nullptr, *ba = nullptr;
    if (get_align_buf(&ba, &f.buffers_raw, pages * SECTOR, 8, 1) != 0)
        return false;
    if (get_align_buf(&pa, &f.pages_raw, pages * PAGE_DESC, 8, 1) != 0) {
        // Gives the first block back, so the caller's second attempt with the default sizes
        // doesn't compete with it for memory.
        rel_align_buf(f.buffers_raw, 1);
        f.buffers_raw = nullptr;
        return false;
    }
    f.cache.pages = static_cast<PF_CACHE_PAGE*>(pa);
    f.cache.buffers = static_cast<PF_SECTOR_BUF*>(ba);
    f.cache.num_fat_pages = uint16_t(fat_pages);
    f.cache.num_data_pages = uint16_t(data_pages);
    return true;
}

} // namespace

PF_DRV_TBL* flprf_fat_init(int drive)
{
    if (drive != 0 && drive != 1)
        return nullptr;
    fat_instance_t& f = g_fat[drive];
    f = fat_instance_t{};
    f.funcs = drive == 0 ? drv<0>::funcs : drv<1>::funcs;
    f.init = PDM_INIT_DISK{.p_function = drive == 0 ? drv<0>::disk_init : drv<1>::disk_init, .ui_ext = 0};
    if (pdm_open_disk(&f.init, &f.disk) != 0)
        printk("pdm_open_disk failed");
    if (pdm_open_partition(f.disk, 0, &f.part) != 0)
        printk("pdm_open_partition failed");
    uint32_t v[4]{};
    // The order matters: v is used only after cache_param accepted all four values. A rejected
    // parameter and a failed allocation both lead to the defaults.
    if (cache_param(v) && take_cache(f, v[0], v[1])) {
        f.cache.fat_buff_size = v[2];
        f.cache.data_buff_size = v[3];
    } else {
        if (!take_cache(f, DEFAULT_PAGES, DEFAULT_PAGES))
            printk("fl%dprf_init() - get_align_buf failed!", drive + 1);
        f.cache.fat_buff_size = DEFAULT_FAT_BUF;
        f.cache.data_buff_size = DEFAULT_DATA_BUF;
    }
    printk("fl%dprf2 - fat pages:%d, dat pages:%d, fat buf:%d, data buf:%d", drive + 1,
           int(f.cache.num_fat_pages), int(f.cache.num_data_pages), int(f.cache.fat_buff_size),
           int(f.cache.data_buff_size));
    f.drive = PF_DRV_TBL{.p_part = f.part, .cache = &f.cache, .drive = 0, .stat = 0};
    f.attach_list[0] = &f.drive;
    f.attach_list[1] = nullptr;
    return &f.drive;
}

PF_DRV_TBL* flprf_drive_table(int drive) { return drive == 0 || drive == 1 ? &g_fat[drive].drive : nullptr; }
PDM_DISK* flprf_disk(int drive) { return drive == 0 || drive == 1 ? g_fat[drive].disk : nullptr; }
// The range check comes first, so g_fat is never indexed with another number.
bool flprf_attached(int drive) { return (drive == 0 || drive == 1) && (g_fat[drive].drive.stat & PF_ATTACHED); }
