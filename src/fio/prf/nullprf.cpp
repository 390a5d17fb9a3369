// The null block-device profile.
#include "src/fio/prf/nullprf.h"

#include <array>
#include <utility>

#include "src/comsvc/printk.h"
#include "src/fio/fsrpc_stubs.h"

namespace {

// Provides drives without a medium: they are opened and attached like real ones, but formatting
// and sector transfers fail. nullprf_init fills an instance in g_null and has to come before
// nullprf_attach for that index; attach and detach then consult the status in the drive table to
// decide whether there is anything to do. The instances share one operation table and one small
// cache.
struct instance_t {
    PDM_INIT_DISK init;
    PDM_DISK* disk;
    PDM_PARTITION* part;
    PF_DRV_TBL drive;
    PF_DRV_TBL* attach_list[2];
    PF_CACHE_SETTING cache;
};

std::array<instance_t, NULLPRF_INSTANCES> g_null{};

// One cache serves all thirteen: no drive of this profile ever reads a sector.
PF_CACHE_PAGE g_pages[4];
// As many as the 2 FAT and 2 data pages set in nullprf_init; raising those counts means enlarging
// both arrays.
PF_SECTOR_BUF g_buffers[4];

int op_init(PDM_DISK* disk) { return disk ? pf_drv_media_inserted(disk) < 0 ? -1 : 0 : -1; }

int op_finalize(PDM_DISK* disk)
{
    if (!disk)
        return -1;
    pf_drv_media_ejected(disk);
    // One function serves all instances, so the disk pointer identifies the right one. With its
    // status cleared, nullprf_attach no longer skips it.
    for (instance_t& in : g_null)
        if (in.disk == disk) {
            in.drive.drive = 0;
            in.drive.stat = 0;
        }
    return 0;
}

int op_mount(PDM_DISK* disk) { return disk ? 0 : -1; }
int op_format(PDM_DISK*, const char*) { return -1; }
int op_read(PDM_DISK*, uint8_t*, uint32_t, uint32_t, uint32_t* done)
{
    // The count is optional; when given, it shows that nothing was transferred.
    if (done)
        *done = 0;
    return -1;
}
int op_write(PDM_DISK*, const uint8_t*, uint32_t, uint32_t, uint32_t* done)
{
    if (done)
        *done = 0;
    return -1;
}
int op_info(PDM_DISK*, PDM_DISK_INFO*) { return 0; }

constexpr PDM_FUNCTBL FUNCS{.init = op_init, .finalize = op_finalize, .mount = op_mount, .unmount = op_mount,
                            .format = op_format, .physical_read = op_read, .physical_write = op_write,
                            .get_disk_info = op_info};

// The body doesn't use I; it only makes a separate function for each index.
template <int I>
int disk_init(PDM_DISK* disk, uintptr_t param)
{
    disk->p_func = &FUNCS;
    disk->ui_ext = param;
    return 0;
}

template <size_t... I>
constexpr std::array<int (*)(PDM_DISK*, uintptr_t), sizeof...(I)> make_inits(std::index_sequence<I...>)
{
    // Expands to one entry per index: for three instances, disk_init<0>, disk_init<1>,
    // disk_init<2>.
    return {disk_init<int(I)>...};
}
constexpr auto DISK_INITS = make_inits(std::make_index_sequence<NULLPRF_INSTANCES>{});

bool valid(int i) { return i >= 0 && i < NULLPRF_INSTANCES; }

} // namespace

const PDM_FUNCTBL* nullprf_functbl() { return &FUNCS; }

PF_DRV_TBL* nullprf_init(int index)
{
    if (!valid(index))
        return nullptr;
    instance_t& in = g_null[size_t(index)];
    in = instance_t{};
    in.init = PDM_INIT_DISK{.p_function = DISK_INITS[size_t(index)], .ui_ext = 0};
    if (pdm_open_disk(&in.init, &in.disk) != 0)
        printk("pdm_open_disk failed");
    if (pdm_open_partition(in.disk, 0, &in.part) != 0)
        printk("pdm_open_partition failed");
    in.cache = PF_CACHE_SETTING{.pages = g_pages, .buffers = g_buffers, .num_fat_pages = 2, .num_data_pages = 2,
                                .fat_buff_size = 1, .data_buff_size = 1};
    in.drive = PF_DRV_TBL{.p_part = in.part, .cache = &in.cache, .drive = 0, .stat = 0};
    in.attach_list[0] = &in.drive;
    // The null entry closes the list that nullprf_attach passes on.
    in.attach_list[1] = nullptr;
    return &in.drive;
}

void nullprf_attach(int index)
{
    if (!valid(index))
        return;
    instance_t& in = g_null[size_t(index)];
    // A repeated call for an attached drive does nothing.
    if (in.drive.stat & PF_ATTACHED)
        return;
    if (fsrpc_attach(in.attach_list) < 0)
        printk("nullprf pf_attach failed");
}

void nullprf_detach(int index)
{
    if (!valid(index))
        return;
    instance_t& in = g_null[size_t(index)];
    if (!(in.drive.stat & PF_ATTACHED))
        return;
    // The drive is named by the value in its table, which op_finalize resets to 0, hence the
    // attached check before it.
    if (fsrpc_detach(char(in.drive.drive)) < 0)
        printk("nullprf pf_detach failed");
}

PF_DRV_TBL* nullprf_drive_table(int index) { return valid(index) ? &g_null[size_t(index)].drive : nullptr; }
