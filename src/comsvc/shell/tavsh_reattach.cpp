// Re-attaching a drive: the file system hears of the drive again, then the drive's block profile
// is told that its medium changed. The FAT32 free-space cache is kept off meanwhile, so that no
// stale count of the old medium is written to the new one.
#include "src/comsvc/shell/tavsh_reattach.h"

#include <cctype>

#include "src/fio/fsrpc_stubs.h"
#include "src/fio/internal_drives.h"
#include "src/fio/prf/sdprf.h"
#include "src/fio/scardmgr.h"

int drive_reattach(int letter, int argument)
{
    if (!std::isalpha(letter))
        return -1;
    const char drive = char(std::tolower(letter));
    const int slot = drive - 'a';
    scardmgr_media_t* media = scardmgr_get_media(slot);
    const bool cache_on = media && media->ops.fsinfo_state && media->ops.fsinfo_enable && media->ops.fsinfo_state() > 0;
    if (cache_on)
        media->ops.fsinfo_enable(0);
    const int r = fsrpc_drive_control(drive, uintptr_t(argument));
    switch (drive) {
    case 'a': fl1prf_media_change(); break;
    case 'd': sdprf_media_change(0); break;
    case 'l': sdprf_media_change(2); break;
    case 'g': fl2prf_media_change(); break;
    default: break;
    }
    if (cache_on)
        media->ops.fsinfo_enable(1);
    return r;
}
