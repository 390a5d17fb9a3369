// The SD profile's driver operations for the FAT file system.
#include "src/fio/prf/sdprf_fat.h"

#include <cstdlib>
#include <cstring>

#include "src/comsvc/bootparam.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/prf/sdprf_layout.h"
#include "src/fio/prf/sector_media.h"
#include "src/fio/sd/sd_cmd.h"
#include "src/fio/sd/sd_host.h"

namespace {

constexpr int INSTANCES = 3;
constexpr int SM_PART_FAT = 10;
constexpr uint32_t PAGE_DESC = sizeof(PF_CACHE_PAGE);
constexpr uint32_t SECTOR = 512;

// What the file system's disk manager and cache point to for one index. The drive table, function
// table and cache setting are used by address, so the record must stay where it is while the drive
// is in use.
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

fat_instance_t g_fat[INSTANCES]{};

sd_slot_t* slot_of(int index)
{
    sd_host_t* h = sdmmc_get_slot(index & 1);
    return h ? &h->slot[(index >> 1) & 1] : nullptr;
}

int scm_slot(int index) { return index == 0 ? 3 : 11; }

// The disk manager calls back with a disk pointer and no index, so the index is fixed by the
// template parameter. Any failure of the functions below reaches the file system as -1.
template <int I>
struct drv {
    static int init(PDM_DISK* d) { return d ? (pf_drv_media_inserted(d) < 0 ? -1 : 0) : -1; }
    static int finalize(PDM_DISK* d)
    {
        if (!d)
            return -1;
        pf_drv_media_ejected(d);
        // Clearing stat drops the attached bit, so sdprf_attached() is false from here on.
        g_fat[I].drive.drive = 0;
        g_fat[I].drive.stat = 0;
        return 0;
    }
    // Serves as unmount as well: neither has any work beyond checking the pointer.
    static int mount(PDM_DISK* d) { return d ? 0 : -1; }
    static int format(PDM_DISK* d, const char* p) { return d ? (sdprf_format(I, p) < 0 ? -1 : 0) : -1; }
    static int read(PDM_DISK* d, uint8_t* b, uint32_t s, uint32_t c, uint32_t* done)
    {
        return d ? (sdprf2_pread(I, b, s, c, done) == 0 ? 0 : -1) : -1;
    }
    static int write(PDM_DISK* d, const uint8_t* b, uint32_t s, uint32_t c, uint32_t* done)
    {
        return d ? (sdprf2_pwrite(I, b, s, c, done) == 0 ? 0 : -1) : -1;
    }
    static int info(PDM_DISK* d, PDM_DISK_INFO* rec)
    {
        sd_host_t* h = sdmmc_get_slot(I & 1);
        sd_slot_t* s = slot_of(I);
        if (!d || !rec || !h || !s || !h->ops.card_present(h, s) || !s->initialised)
            return -1;
        s->write_protect = uint8_t(sdtav_write_protect(h, s) ? 1 : 0);
        // The same choice of size as in sdprf_format(), so the disk reported here and the volume
        // written there agree. Larger totals are capped at 32 bits.
        const uint64_t total64 = fio_get_sm_slot() == scm_slot(I) ? sm_get_part_size(SM_PART_FAT) : s->capacity / SECTOR;
        const uint32_t total = total64 > 0xffffffffu ? 0xffffffffu : uint32_t(total64);
        uint16_t heads = 0, spt = 0;
        sdprf_geometry(total, &heads, &spt);
        rec->total_sectors = total;
        rec->heads = uint8_t(heads);
        rec->sectors_per_track = uint8_t(spt);
        // Zero heads or sectors per track give 0 cylinders instead of a division by zero.
        rec->cylinders = uint16_t(heads && spt ? total / heads / spt : 0);
        rec->bytes_per_sector = SECTOR;
        // The lowest bit is what tells a write-protected card apart.
        rec->media_attr = s->write_protect ? 9 : 8;
        rec->format_param = 0;
        return 0;
    }
    static int disk_init(PDM_DISK* d, uintptr_t param)
    {
        // Points at the copy of the table in g_fat, which sdprf_fat_init() therefore fills before
        // it opens the disk.
        d->p_func = &g_fat[I].funcs;
        d->ui_ext = param;
        return 0;
    }
    static constexpr PDM_FUNCTBL funcs{.init = init, .finalize = finalize, .mount = mount, .unmount = mount,
                                       .format = format, .physical_read = read, .physical_write = write,
                                       .get_disk_info = info};
};

bool valid(int index) { return index == 0 || index == 2; }

// The cache the boot parameter "sdprf2_cache" asks for: FAT pages, data pages, FAT buffer, data
// buffer; false unless all four are numbers and each buffer fits its pages.
bool cache_param(uint32_t v[4])
{
    if (bootparam_get_count("sdprf2_cache") != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        // Values are counted from 1, the array from 0.
        const char* text = bootparam_get_value("sdprf2_cache", i + 1);
        char* end = nullptr;
        const unsigned long n = std::strtoul(text, &end, 0);
        // Rejects an empty value, trailing characters and anything over 16 bits, as the page
        // counts are stored in uint16_t. Base 0 also accepts hexadecimal with a 0x prefix.
        if (!*text || *end || n > 0xffff)
            return false;
        v[i] = uint32_t(n);
    }
    // 64, 32, 4, 8 passes; 16, 8, 32, 4 fails because a FAT buffer of 32 exceeds its 16 pages.
    return v[2] <= v[0] && v[3] <= v[1] && v[0] + v[1] > 0;
}

// Takes one descriptor and one sector buffer per page, FAT and data pages together: 64 and 32 make
// 96 pages and 49152 bytes of buffers. It gets both pools or neither, and f.cache changes only on
// success.
bool take_cache(fat_instance_t& f, uint32_t fat_pages, uint32_t data_pages)
{
    const uint32_t pages = fat_pages + data_pages;
    void *pa = nullptr, *ba = nullptr;
    if (get_align_buf(&pa, &f.pages_raw, pages * PAGE_DESC, 8, 1) != 0)
        return false;
    if (get_align_buf(&ba, &f.buffers_raw, pages * SECTOR, 8, 1) != 0) {
        // Gives the first pool back, so that the caller can try again with the default sizes.
        rel_align_buf(f.pages_raw, 1);
        f.pages_raw = nullptr;
        return false;
    }
    f.cache.pages = static_cast<PF_CACHE_PAGE*>(pa);
    f.cache.buffers = static_cast<PF_SECTOR_BUF*>(ba);
    f.cache.num_fat_pages = uint16_t(fat_pages);
    f.cache.num_data_pages = uint16_t(data_pages);
    return true;
}

} // namespace

PF_DRV_TBL* sdprf_fat_init(int index)
{
    if (!valid(index))
        return nullptr;
    fat_instance_t& f = g_fat[index];
    f = fat_instance_t{};  // once per start: the pools of an earlier start are gone
    // Must precede pdm_open_disk(), which is given disk_init() and with it the address of this
    // table.
    f.funcs = index == 0 ? drv<0>::funcs : drv<2>::funcs;
    f.init = PDM_INIT_DISK{.p_function = index == 0 ? drv<0>::disk_init : drv<2>::disk_init, .ui_ext = 0};
    if (pdm_open_disk(&f.init, &f.disk) != 0)
        printk("pdm_open_disk failed");
    if (pdm_open_partition(f.disk, 0, &f.part) != 0)
        printk("pdm_open_partition failed");
    uint32_t v[4]{};
    // The defaults below serve both a missing or bad parameter and one that asks for more memory
    // than there is.
    if (cache_param(v) && take_cache(f, v[0], v[1])) {
        f.cache.fat_buff_size = v[2];
        f.cache.data_buff_size = v[3];
    } else {
        if (!take_cache(f, 64, 32))
            printk("sdprf_init() - get_align_buf failed!");
        f.cache.fat_buff_size = 4;
        f.cache.data_buff_size = 8;
    }
    printk("sdprf2 - fat pages:%d, dat pages:%d, fat buf:%d, data buf:%d", int(f.cache.num_fat_pages),
           int(f.cache.num_data_pages), int(f.cache.fat_buff_size), int(f.cache.data_buff_size));
    f.drive = PF_DRV_TBL{.p_part = f.part, .cache = &f.cache, .drive = 0, .stat = 0};
    f.attach_list[0] = &f.drive;
    f.attach_list[1] = nullptr;
    return &f.drive;
}

PF_DRV_TBL* sdprf_drive_table(int index) { return valid(index) ? &g_fat[index].drive : nullptr; }
PDM_DISK* sdprf_disk(int index) { return valid(index) ? g_fat[index].disk : nullptr; }
// Reads the status in the drive table, so it follows the file system's attaching and finalize()
// without a flag of its own.
bool sdprf_attached(int index) { return valid(index) && (g_fat[index].drive.stat & PF_ATTACHED); }
