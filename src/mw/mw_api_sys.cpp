// Media API: system commands, queued operations and the drive and file queries.
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fwprog.h"
#include "src/fio/scardmgr.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_util.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

using mwapi::arg;
using mwapi::words;

// Thin entry points pack their arguments into command words and pass them to VMP_system_cmd for an
// answer in the same call, or to mw_async_op_request for work that a worker task does later. The
// drive queries ask the card manager first: the path's first letter gives the drive index, and
// size and free space are looked up only when that drive reports ready. The flash query reads the
// partition table and unpacks one entry's version or date.
int VMP_get_rtc_time(void* time) { return VMP_system_cmd(MW_SYS_GET_TIME, arg(time), 0); }
int VMP_set_rtc_time(const void* time) { return VMP_system_cmd(MW_SYS_SET_TIME, arg(time), 0); }
int VMP_system_cmd_72(mw_arg_t a) { return VMP_system_cmd(0xb0000072u, a, 0); }
int VMP_set_root(const char16_t* root) { return VMP_system_cmd(MW_SYS_SET_ROOT, arg(root), 0); }
// The command gets the address of this by-value parameter, so the pointer holds only until the
// call returns.
int VMP_set_active_drive(int32_t index) { return VMP_system_cmd(MW_SYS_SET_ACTIVE, arg(&index), 0); }
int VMP_get_active_drive() { return VMP_system_cmd(MW_SYS_GET_ACTIVE, 0, 0); }

// A result of 0 means the request was queued, not that the drive is formatted; the worker reports
// the outcome by event.
int VMP_format_async(const char16_t* drive, const char16_t* param)
{
    return mw_async_op_request(MW_AOP_FORMAT, arg(drive), arg(param));
}

int VMP_set_file_mode_async(const char16_t* path, uint32_t b, uint32_t c, uint32_t d)
{
    // The record may live on this stack because the request copies the path into a slot before it
    // returns. A path that does not fit is refused here, before anything is queued.
    mw_aop_file_mode_t r{};
    if (wstr_copy_bounded(r.path, MW_AOP_PATH_UNITS, path) < 0)
        return -1;
    r.kind = uint8_t(b);
    r.mode = uint8_t(c);
    r.c = d;
    return mw_async_op_request(MW_AOP_FILE_MODE, arg(&r), 0);
}

int VMP_plist_op_async(const char16_t* a, const char16_t* b, uint32_t c)
{
    mw_aop_playlist_t r{};
    if (wstr_copy_bounded(r.path_a, MW_AOP_PATH_UNITS, a) < 0 ||
        wstr_copy_bounded(r.path_b, MW_AOP_PATH_UNITS, b) < 0)
        return -1;
    r.c = c;
    return mw_async_op_request(MW_AOP_PLAYLIST, arg(&r), 0);
}

// Only the result of the lookup reaches the caller; the details in st are dropped.
int VMP_file_stat(const char16_t* path)
{
    ff_stat_t st{};
    return ff_fstat(path, &st);
}

namespace {

// The card manager's status of the path's drive: its result, -1 for a path naming no drive.
int drive_status(const char16_t* path, scardmgr_status_t* st)
{
    const int index = mwapi::drive_index(path);
    if (index < 0)
        return -1;
    return scardmgr_get_status(index, st);
}

// Ready means the status query succeeded, a card is present and bit 0 of its flags is set.
bool drive_ready(const char16_t* path)
{
    scardmgr_status_t st{};
    return drive_status(path, &st) >= 0 && st.present && (st.flags & 1);
}

} // namespace

int VMP_get_drive_status(const char16_t* path, vmp_drive_status_t* out)
{
    scardmgr_status_t st{};
    const int rval = drive_status(path, &st);
    // The fields are written even when the query fails: for a path naming no drive they are all
    // zero from st's initialiser, so callers must check the result. A null out asks for the result
    // alone.
    if (out) {
        out->present = st.present;
        out->state = st.flags;
        out->write_protect = st.write_protect;
        out->media_type = st.media_type;
    }
    return rval;
}

int64_t VMP_get_drive_size(const char16_t* path)
{
    if (!drive_ready(path))
        return 0;
    ff_devinf_t dev{};
    // Reading path[0] needs no null check here, as drive_ready has already refused a null path.
    if (ff_getdev(path[0], &dev) < 0)
        return 0;
    // The size is in KB: 1000 clusters of 64 sectors of 512 bytes give 1000 * 512 / 1024 = 500,
    // times 64 = 32000.
    return int64_t(dev.cls * dev.bps / 1024 * dev.spc);
}

int VMP_get_drive_freespace(const char16_t* path)
{
    if (!drive_ready(path))
        return 0;
    return VMP_system_cmd(MW_SYS_FREE_KB, path[0], 0);
}

int VMP_get_flash_version(int what, int partition)
{
    // The selector is a position in this list, so the order is part of the interface: 0 reads
    // PART_BST and 5 reads PART_DSP.
    static constexpr int ENTRY[] = {fwfmt::PART_BST, fwfmt::PART_BLD, fwfmt::PART_PRI,
                                    fwfmt::PART_RMD, fwfmt::PART_ROM, fwfmt::PART_DSP};
    // A selector that names no entry reads nothing.
    if (partition < 0 || partition >= int(std::size(ENTRY)))
        return -1;
    fwfmt::ptb_t ptb{};
    if (fwprog_get_ptb(&ptb) < 0) {
        printk("Can't get partition information from flash device.");
        return -1;
    }
    const fwfmt::ptb_entry_t e = ptb.entry(fwfmt::ptb_entry_of(ENTRY[partition]));
    // A nonzero selector asks for the version, with the major number in the high half: 0x00010002
    // prints as 1.2.
    if (what != 0) {
        const uint32_t v = e.ver_num();
        printk(" Version number is %d.%d", int(v >> 16), int(v & 0xffff));
        return int(v);
    }
    // The date packs year, month and day as 16, 8 and 8 bits: 0x07E50A1F prints as 2021/10/31.
    const uint32_t d = e.ver_date();
    printk(" Version date is %04d/%02d/%02d", int(d >> 16), int((d >> 8) & 0xff), int(d & 0xff));
    return int(d);
}

int VMP_nop() { return 0; }

int VMP_set_usbvideo_direct(mw_arg_t a)
{
    words<3> r{0, 0, a};
    mw_stream_cmd(MW_STREAM_SET_PARAM, mw_arg_t(mw_impl_ids().usbvideo_stream_id), arg(r));
    return 0;
}
