// The root and the FAT32 information flush of the system module: a new root brings the index,
// the media-file manager, the print order and the play lists along with the active drive.
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fs_init.h"
#include "src/fio/scardmgr.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/iso/iso_edit.h"
#include "src/mw/mw_sys.h"

namespace {

constexpr int MW_DRIVES = 27;
constexpr uint32_t STATUS_READY = 0x1;
constexpr int32_t MEDIA_FAT32_CHS = 11;
constexpr int32_t MEDIA_FAT32_LBA = 12;
constexpr hmsg_t MW_EVT_INDEX_READY = 0x4006000bu;

enum : mw_cmd_t {
    DMF_FIND_INSTANCE = 0xbc000004u,
    DMF_SET_ROOT = 0xbc000031u,
    DPOF_SET_ROOT = 0xbe000007u,
    DBOS_SET_ROOT = 0xbf000006u,
    PLAYLIST_SET_ROOT = 0xbd000011u,
};

// Only the low byte counts, in either case: 'd' and 'D' both give 3. A character below 'A' gives a
// negative index, which the caller must refuse.
int drive_index(int letter)
{
    letter &= 0xff;
    return letter >= 'a' ? letter - 'a' : letter - 'A';
}

mw_arg_t warg(const char16_t* s) { return reinterpret_cast<mw_arg_t>(s); }

} // namespace

int mw_set_root(const char16_t* root)
{
    if (!root || !root[0])
        return -1;
    const int index = drive_index(int(root[0]));
    if (index < 0 || index >= MW_DRIVES)
        return -1;
    scardmgr_status_t st{};
    if (scardmgr_get_status(index, &st) < 0 || !st.present || st.media_type == 0 || !(st.flags & STATUS_READY)) {
        // A missing or unready card is not an error: the answer is 0 with no active drive, and the
        // other modules are not told of the root.
        mw_set_active_drive(-1);
        return 0;
    }
    const int letter = 'A' + index;
    ff_volinf_t vol{};
    // A failure here comes before the active drive is changed, so the earlier one stays in force.
    if (ff_getvol(letter, &vol) < 0) {
        printk("mw_set_root: driver not ready...");
        return -1;
    }
    ff_set_drive_mode(letter, FF_WRITE_BACK_MODE);
    // Kept for the one failure below that takes the change back, the refusal of DMF_SET_ROOT.
    const int old = mw_get_active_drive_idx();
    mw_set_active_drive(index);
    // A power loss during an edit left its journal on the drive: finished or undone first.
    if (iso_edit_journal_settle_new_root() < 0)
        printk("mw_set_root: an interrupted edit stays unsettled");

    // The application's callback runs inside this call, with the new drive already active but
    // before the managers below have the new root.
    if (mw_index_look_for_unsaved() >= 0)
        mw_post_event(MW_EVT_INDEX_READY);

    const int inst = mw_dmf_cmd(DMF_FIND_INSTANCE, warg(root), 0);
    if (mw_dmf_cmd(DMF_SET_ROOT, mw_arg_t(intptr_t(inst)), warg(root)) < 0) {
        mw_set_active_drive(old);
        return -2;
    }
    // From here on failures are added up and the new root stays. Each module has its own bit, so
    // the sum tells which failed: -20 means DPOF_SET_ROOT (4) and PLAYLIST_SET_ROOT (16).
    int rval = 0;
    if (mw_dpof_cmd(DPOF_SET_ROOT, warg(root), 0) < 0)
        rval -= 4;
    if (mw_dbos_cmd(DBOS_SET_ROOT, warg(root), 0) < 0)
        rval -= 8;
    if (mw_playlist_cmd(PLAYLIST_SET_ROOT, 0, 0) < 0)
        rval -= 16;
    return rval;
}

// A card of another type is only logged and answers 0, so a negative result means that the status
// or the sync itself failed.
int mw_fsi_sync(int index)
{
    scardmgr_status_t st{};
    if (const int r = scardmgr_get_status(index, &st); r < 0) {
        printk("mw_fsi_sync(): scardmgr_get_status() failed.");
        return r;
    }
    if (st.media_type == MEDIA_FAT32_CHS || st.media_type == MEDIA_FAT32_LBA)
        return fs_fsi_sync(index);
    printk("mw_fsi_sync(): NOT FAT32. fsi_sync() were not executed.");
    return 0;
}
