// The shell's file calls over the file API of the drives. A shell file is a file-API handle; the
// shell only passes it back to these calls.
#include "src/comsvc/shell/tavsh_fs.h"

#include <cstdio>
#include <cstring>

#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/internal_drives.h"
#include "src/fio/nand/nand_dev.h"
#include "src/fio/scardmgr.h"

namespace {

ff_file_t* ff(tavsh_file_t* f) { return reinterpret_cast<ff_file_t*>(f); }

} // namespace

tavsh_file_t* tavsh_fs_open(const char* name, const char* mode)
{
    if (!name || !mode || !*name)
        return nullptr;
    return reinterpret_cast<tavsh_file_t*>(ff_fopen(name, mode));
}

int tavsh_fs_close(tavsh_file_t* f) { return f ? ff_fclose(ff(f)) : -1; }

int tavsh_fs_read(tavsh_file_t* f, void* buf, uint32_t len)
{
    if (!f || !buf)
        return -1;
    return len ? ff_fread(buf, 1, len, ff(f)) : 0;
}

int tavsh_fs_write(tavsh_file_t* f, const void* buf, uint32_t len)
{
    if (!f || !buf)
        return -1;
    return len ? ff_fwrite(buf, 1, len, ff(f)) : 0;
}

int64_t tavsh_fs_size(const char* name)
{
    if (!name || !*name)
        return -1;
    char path[512];
    ff_stat_t st{};
    if (!tavsh_fs_absolute(name, path, sizeof path))
        return -1;
    if (ff_fstat(path, &st) != 0) {
        // Every caller asks whether a script or file is there; a miss is no error to report, so
        // the error record a drive left (the ROM file system's "no such file" at the end of the
        // start-up script search) is taken here, not by the next command that fails.
        ff_get_last_error(nullptr, nullptr);
        return -1;
    }
    return int64_t(st.size);
}

int tavsh_fs_errnum() { return fsrpc_errnum(); }

bool tavsh_fs_present() { return true; }

void tavsh_fs_last_error(int* kind, int* code) { ff_get_last_error(kind, code); }

const char* tavsh_fs_romfs_text(int code)
{
    // The ROM file system answers every look-up of a missing entry with -1.
    return code == -1 ? "romfs: no such file" : "romfs: error";
}

const char* tavsh_fs_api_text(int code) { return ff_strerror(code); }

int tavsh_fs_chdir(const char* dir) { return dir && *dir ? ff_chdir(dir) : -2; }

// The history lives on the internal drive A:; a camera whose flash drive is not up keeps it on
// the card.
const char* tavsh_fs_history_file()
{
    scardmgr_status_t st{};
    const bool internal_up = nand_get_dev() && scardmgr_get_status(0, &st) == 0 && st.present;
    return internal_up ? "a:\\.history" : "d:\\.history";
}

bool tavsh_fs_history_ready()
{
    const int slot = tavsh_fs_history_file()[0] - 'a';
    scardmgr_status_t st{};
    return scardmgr_get_status(slot, &st) == 0 && st.present;
}

bool tavsh_fs_absolute(const char* name, char* out, size_t cap)
{
    if (!name || cap == 0)
        return false;
    int n;
    if (name[0] != '\0' && name[1] == ':') {
        n = std::snprintf(out, cap, "%s", name);
    } else {
        char cwd[FF_CWD_CHARS] = {};
        if (ff_get_cur_dir(cwd) != 0)
            return false;
        const size_t len = std::strlen(cwd);
        n = std::snprintf(out, cap, "%s%s%s", cwd, len && cwd[len - 1] == '\\' ? "" : "\\", name);
    }
    return n >= 0 && size_t(n) < cap;
}
