// The server's dispatch: each request code loads its frame fields and calls the file system.
#include <array>

#include "sim/fat/pf_api.h"
#include "src/fio/fsrpc.h"
#include "src/fio/fsrpc_stubs.h"

namespace {

using op_fn = void (*)(fsrpc_req_t& r);

// Frame words carry plain addresses, which the server uses directly in the client's memory. That
// works because client and server share one address space and the client sleeps until its request
// is done, so even buffers on its stack stay alive.
template <typename T>
T* ptr(uintptr_t w) { return reinterpret_cast<T*>(w); }
const char* s8(uintptr_t w) { return reinterpret_cast<const char*>(w); }
const uint16_t* s16(uintptr_t w) { return reinterpret_cast<const uint16_t*>(w); }
PF_FILE* fh(uintptr_t w) { return reinterpret_cast<PF_FILE*>(w); }
PF_DIR* dh(uintptr_t w) { return reinterpret_cast<PF_DIR*>(w); }
// The opening calls answer the handle itself (0 for none) in the pointer-sized result word.
void give_handle(fsrpc_req_t& r, void* h) { r.result = reinterpret_cast<intptr_t>(h); }

// Answers codes that have no operation. It does not call the file system, so the last error stays
// as the previous request left it.
void refused(fsrpc_req_t& r) { r.result = -1; }

// Raised by fsrpc_dispatch before each request is carried out, and copied out by findnext_ahead so
// that a client can tell whether its batch is still current.
uint32_t g_stamp = 0;

// Single steps of the search, each found entry's record kept: the client hands them out one by one
// and, should anything change meanwhile, continues from the last it handed out.
void findnext_ahead(fsrpc_req_t& r)
{
    auto* dta = ptr<PF_DTA>(r.ref0);
    auto* out = ptr<PF_DTA>(r.ref1);
    auto* stamp = ptr<uint32_t>(r.ref2);
    auto* end = ptr<int32_t>(r.ref3);
    // Every reference is needed and the count must lie between 1 and 64. A rejected request writes
    // neither the stamp nor the end, so the client must look at the result before using them.
    if (!dta || !out || !stamp || !end || r.num0 < 1 || r.num0 > FSRPC_FIND_AHEAD_MAX) {
        r.result = -1;
        return;
    }
    *stamp = g_stamp;
    // With num0 4 and two entries left, two records are copied, the third step fails, the end gets
    // that failure and the result is 2. With ten left, four are copied, the end is 0 and the
    // result is 4. With none left, the end and the result are both the failing step's value.
    int n = 0;
    int step = 0;
    // The count is tested before the step, so the search never moves past an entry for which the
    // array has no room. Each record is copied right after its step because the next one
    // overwrites the search record.
    while (n < r.num0 && (step = pf_findnext(dta)) == 0)
        out[n++] = *dta;
    // A failing step sets the file system's last error as the single step would, and nothing comes
    // between it and the client's reading of the end: the end is answered from here.
    *end = step;
    r.result = n > 0 ? n : step;
}

// ---- 8-bit family --------------------------------------------------------------------------
constexpr std::array<op_fn, 79> NARROW = {{
    /* 0 */ [](fsrpc_req_t& r) { give_handle(r, pf_create(s8(r.ref0))); },
    /* 1 */ [](fsrpc_req_t& r) { give_handle(r, pf_fopen(s8(r.ref0), s8(r.ref1))); },
    /* 2 */ [](fsrpc_req_t& r) { r.result = pf_fclose(fh(r.ref0)); },
    /* 3 */ [](fsrpc_req_t& r) { r.result = int32_t(pf_fread(ptr<void>(r.ref0), uint32_t(r.num0), uint32_t(r.num1), fh(r.ref1))); },
    /* 4 */ [](fsrpc_req_t& r) { r.result = int32_t(pf_fwrite(ptr<const void>(r.ref0), uint32_t(r.num0), uint32_t(r.num1), fh(r.ref1))); },
    /* 5 */ [](fsrpc_req_t& r) { r.result = pf_fseek(fh(r.ref0), r.num0, r.num1); },
    /* 6 */ [](fsrpc_req_t&) {},
    /* 7 */ [](fsrpc_req_t& r) { r.result = pf_remove(s8(r.ref0)); },
    /* 8 */ [](fsrpc_req_t& r) { r.result = pf_rename(s8(r.ref0), s8(r.ref1)); },
    /* 9 */ [](fsrpc_req_t& r) { r.result = pf_mkdir(s8(r.ref0)); },
    /* 10 */ [](fsrpc_req_t& r) { r.result = pf_rmdir(s8(r.ref0)); },
    /* 11 */ [](fsrpc_req_t& r) { r.result = pf_chdir(s8(r.ref0)); },
    /* 12 */ [](fsrpc_req_t& r) { r.result = pf_fstat(s8(r.ref0), ptr<PF_STAT>(r.ref1)); },
    /* 13 */ [](fsrpc_req_t& r) { r.result = pf_chmod(s8(r.ref0), r.num0); },
    /* 14 */ [](fsrpc_req_t& r) { r.result = pf_mount(r.drive); },
    /* 15 */ [](fsrpc_req_t& r) { r.result = pf_chdrive(r.drive); },
    /* 16 */ [](fsrpc_req_t& r) { r.result = pf_set_drive_mode(r.drive, r.num0); },
    /* 17 */ [](fsrpc_req_t& r) { r.result = pf_ferror(fh(r.ref0)); },
    /* 18 */ [](fsrpc_req_t& r) { r.result = pf_feof(fh(r.ref0)); },
    /* 19 */ [](fsrpc_req_t& r) { r.result = pf_errnum(); },
    /* 20 */ [](fsrpc_req_t& r) { r.result = pf_getdev(r.drive, ptr<PF_DEV_INF>(r.ref0)); },
    /* 21 */ [](fsrpc_req_t& r) { r.result = pf_setvol(r.drive, s8(r.ref0)); },
    /* 22 */ [](fsrpc_req_t& r) { r.result = pf_getvol(r.drive, ptr<PF_VOLTAB>(r.ref0)); },
    /* 23 */ [](fsrpc_req_t& r) { r.result = pf_rmvvol(r.drive); },
    /* 24 */ [](fsrpc_req_t& r) { r.result = pf_chdmod(s8(r.ref0), r.num0); },
    /* 25 */ [](fsrpc_req_t& r) { r.result = pf_combine(s8(r.ref0), s8(r.ref1)); },
    /* 26 */ refused,
    /* 27 */ [](fsrpc_req_t& r) { r.result = pf_attach(ptr<PF_DRV_TBL*>(r.ref0)); },
    /* 28 */ [](fsrpc_req_t& r) { r.result = pf_findfirst(s8(r.ref0), r.num0 & 0xff, ptr<PF_DTA>(r.ref1)); },
    /* 29 */ [](fsrpc_req_t& r) { r.result = pf_findnext(ptr<PF_DTA>(r.ref0)); },
    /* 30 */ [](fsrpc_req_t& r) { r.result = pf_setupfsi(r.drive, r.num0 & 0xffff); },
    /* 31 */ refused,
    /* 32 */ [](fsrpc_req_t& r) { r.result = pf_fsetclstlink(fh(r.ref0), r.num0, ptr<PF_CLUSTER_LINK>(r.ref1)); },
    /* 33 */ [](fsrpc_req_t& r) { r.result = pf_sync(r.drive, r.num0); },
    /* 34 */ [](fsrpc_req_t& r) { r.result = pf_fsync(fh(r.ref0)); },
    /* 35 */ refused,
    /* 36 */ [](fsrpc_req_t& r) {
        // One code serves both media events: a non-zero num0 reports an insertion, zero an
        // ejection.
        auto* disk = ptr<PDM_DISK>(r.ref0);
        r.result = r.num0 ? pf_drv_media_inserted(disk) : pf_drv_media_ejected(disk);
    },
    /* 37 */ [](fsrpc_req_t& r) { r.result = pf_drive_errnum(r.drive); },
    /* 38 */ [](fsrpc_req_t& r) { r.result = pf_chmod_found(ptr<PF_DTA>(r.ref0), r.num0, r.drive); },
    /* 39 */ [](fsrpc_req_t& r) { r.result = pf_unmount(r.drive, r.num0); },
    /* 40 */ [](fsrpc_req_t& r) { r.result = pf_combine(s8(r.ref0), s8(r.ref1)); },
    /* 41 */ [](fsrpc_req_t& r) { r.result = pf_detach(r.drive); },
    /* 42 */ [](fsrpc_req_t& r) { r.result = pf_divide(s8(r.ref0), s8(r.ref1), uint32_t(r.num0)); },
    /* 43 */ [](fsrpc_req_t& r) { r.result = pf_divide(s8(r.ref0), s8(r.ref1), uint32_t(r.num0)); },
    /* 44 */ refused,
    /* 45 */ [](fsrpc_req_t& r) {
        // Position, size and mode are fetched in one request, which saves the client two round
        // trips and gives values with no other request carried out between them.
        auto* out = ptr<fsrpc_finfo_t>(r.ref1);
        PF_FILE* f = fh(r.ref0);
        if (!out) {
            r.result = -1;
            return;
        }
        out->pos = pf_ftell(f);
        out->size = pf_fsize(f);
        out->mode = pf_fmode(f);
        // One negative value fails the whole request, though all three fields have been written by
        // then: position 0, size 100 and mode -1 give -1.
        r.result = out->pos < 0 || out->size < 0 || out->mode < 0 ? -1 : 0;
    },
    /* 46 */ [](fsrpc_req_t& r) { r.result = pf_move(s8(r.ref0), s8(r.ref1)); },
    /* 47 */ [](fsrpc_req_t& r) { r.result = pf_cinsert(s8(r.ref0), uint32_t(r.num0), uint32_t(r.num1)); },
    /* 48 */ refused,
    /* 49 */ [](fsrpc_req_t& r) { r.result = pf_cdelete(s8(r.ref0), uint32_t(r.num0), uint32_t(r.num1)); },
    /* 50 */ refused,
    /* 51 */ [](fsrpc_req_t& r) { r.result = pf_set_volcfg(r.drive, ptr<const PF_VOL_CFG>(r.ref0)); },
    /* 52 */ [](fsrpc_req_t& r) { r.result = pf_get_volcfg(r.drive, ptr<PF_VOL_CFG>(r.ref0)); },
    /* 53 */ refused,
    /* 54 */ [](fsrpc_req_t& r) { r.result = pf_opendir(s8(r.ref0), ptr<PF_DIR*>(r.ref1)); },
    /* 55 */ [](fsrpc_req_t& r) { r.result = pf_closedir(dh(r.ref0)); },
    /* 56 */ [](fsrpc_req_t& r) { r.result = pf_readdir(dh(r.ref0), ptr<PF_DIRENT>(r.ref1)); },
    /* 57 */ [](fsrpc_req_t& r) { r.result = pf_telldir(dh(r.ref0), ptr<int32_t>(r.ref1)); },
    /* 58 */ [](fsrpc_req_t& r) { r.result = pf_seekdir(dh(r.ref0), r.num0); },
    /* 59 */ [](fsrpc_req_t& r) { r.result = pf_seekdir(dh(r.ref0), 0); },
    /* 60 */ refused,
    /* 61 */ refused,
    /* 62 */ refused,
    /* 63 */ refused,
    /* 64 */ refused,
    /* 65 */ refused,
    /* 66 */ [](fsrpc_req_t& r) { r.result = pf_cleandir(s8(r.ref0), s8(r.ref1), r.num0, ptr<uint32_t>(r.ref2)); },
    /* 67 */ [](fsrpc_req_t& r) { r.result = pf_deltree(s8(r.ref0)); },
    /* 68 */ refused,
    /* 69 */ [](fsrpc_req_t& r) { r.result = pf_truncate(fh(r.ref0), uint32_t(r.num0)); },
    /* 70 */ [](fsrpc_req_t& r) { r.result = pf_get_times(s8(r.ref0), ptr<PF_TIMES>(r.ref1)); },
    /* 71 */ [](fsrpc_req_t& r) { r.result = pf_set_times(s8(r.ref0), ptr<const PF_TIMES>(r.ref1)); },
    /* 72 */ refused,
    /* 73 */ refused,
    /* 74 */ refused,
    /* 75 */ [](fsrpc_req_t& r) { r.result = pf_fsetpos(fh(r.ref0), ptr<const PF_FPOS_T>(r.ref1)); },
    /* 76 */ [](fsrpc_req_t& r) { r.result = pf_chmoddir(s8(r.ref0), s8(r.ref1), r.num0, r.num1, ptr<uint32_t>(r.ref2)); },
    /* 77 */ refused,
    /* 78 */ refused,
}};

// ---- UTF-16 family: 100 + index ------------------------------------------------------------
constexpr std::array<op_fn, 30> WIDE = {{
    /* 100 (0) */ [](fsrpc_req_t& r) { give_handle(r, pf_create_w(s16(r.ref0))); },
    /* 101 (1) */ [](fsrpc_req_t& r) { give_handle(r, pf_fopen_w(s16(r.ref0), s16(r.ref1))); },
    /* 102 (7) */ [](fsrpc_req_t& r) { r.result = pf_remove_w(s16(r.ref0)); },
    /* 103 (8) */ [](fsrpc_req_t& r) { r.result = pf_rename_w(s16(r.ref0), s16(r.ref1)); },
    /* 104 (9) */ [](fsrpc_req_t& r) { r.result = pf_mkdir_w(s16(r.ref0)); },
    /* 105 (10) */ [](fsrpc_req_t& r) { r.result = pf_rmdir_w(s16(r.ref0)); },
    /* 106 (11) */ [](fsrpc_req_t& r) { r.result = pf_chdir_w(s16(r.ref0)); },
    /* 107 (12) */ [](fsrpc_req_t& r) { r.result = pf_fstat_w(s16(r.ref0), ptr<PF_STAT>(r.ref1)); },
    /* 108 (13) */ [](fsrpc_req_t& r) { r.result = pf_chmod_w(s16(r.ref0), r.num0); },
    /* 109 (24) */ [](fsrpc_req_t& r) { r.result = pf_chdmod_w(s16(r.ref0), r.num0); },
    /* 110 (25) */ [](fsrpc_req_t& r) { r.result = pf_combine_w(s16(r.ref0), s16(r.ref1)); },
    /* 111 (28) */ [](fsrpc_req_t& r) { r.result = pf_findfirst_w(s16(r.ref0), r.num0 & 0xff, ptr<PF_DTA>(r.ref1)); },
    /* 112 (29) */ [](fsrpc_req_t& r) { r.result = pf_findnext(ptr<PF_DTA>(r.ref0)); },
    /* 113 (38) */ [](fsrpc_req_t& r) { r.result = pf_chmod_found(ptr<PF_DTA>(r.ref0), r.num0, r.drive); },
    /* 114 (40) */ [](fsrpc_req_t& r) { r.result = pf_combine_w(s16(r.ref0), s16(r.ref1)); },
    /* 115 (42) */ [](fsrpc_req_t& r) { r.result = pf_divide_w(s16(r.ref0), s16(r.ref1), uint32_t(r.num0)); },
    /* 116 (43) */ [](fsrpc_req_t& r) { r.result = pf_divide_w(s16(r.ref0), s16(r.ref1), uint32_t(r.num0)); },
    /* 117 (46) */ [](fsrpc_req_t& r) { r.result = pf_move_w(s16(r.ref0), s16(r.ref1)); },
    /* 118 (47) */ [](fsrpc_req_t& r) { r.result = pf_cinsert_w(s16(r.ref0), uint32_t(r.num0), uint32_t(r.num1)); },
    /* 119 (48) */ refused,
    /* 120 (49) */ [](fsrpc_req_t& r) { r.result = pf_cdelete_w(s16(r.ref0), uint32_t(r.num0), uint32_t(r.num1)); },
    /* 121 (50) */ refused,
    /* 122 (54) */ [](fsrpc_req_t& r) { r.result = pf_opendir_w(s16(r.ref0), ptr<PF_DIR*>(r.ref1)); },
    /* 123 (65) */ refused,
    /* 124 (66) */ [](fsrpc_req_t& r) { r.result = pf_cleandir_w(s16(r.ref0), s16(r.ref1), r.num0, ptr<uint32_t>(r.ref2)); },
    /* 125 (67) */ [](fsrpc_req_t& r) { r.result = pf_deltree_w(s16(r.ref0)); },
    /* 126 (68) */ refused,
    /* 127 (70) */ [](fsrpc_req_t& r) { r.result = pf_get_times_w(s16(r.ref0), ptr<PF_TIMES>(r.ref1)); },
    /* 128 (71) */ [](fsrpc_req_t& r) { r.result = pf_set_times_w(s16(r.ref0), ptr<const PF_TIMES>(r.ref1)); },
    /* 129 (76) */ [](fsrpc_req_t& r) { r.result = pf_chmoddir_w(s16(r.ref0), s16(r.ref1), r.num0, r.num1, ptr<uint32_t>(r.ref2)); },
}};

// ---- error-code family -----------------------------------------------------------------------
constexpr int32_t POSIX_EINVAL = 22;

// The last error is read only after a failure, and must be read before another file-system call
// can replace it. Callers therefore pass the outcome of their call straight in.
int32_t error_of(bool ok) { return ok ? 0 : pf_errnum_to_posix(pf_errnum()); }

template <typename T>
int32_t put_out(uintptr_t where, T value)
{
    if (!where)
        return POSIX_EINVAL;
    *reinterpret_cast<T*>(where) = value;
    return 0;
}

// The file is already open when this runs, since the table entries open it while evaluating the
// argument. The result word holds the error code in this family, so the handle has to travel
// through the out address.
int32_t open_2xx(fsrpc_req_t& r, PF_FILE* f, uintptr_t out)
{
    if (!out) {
        // Without a place for the handle the client could never close the file, so it is closed
        // here before the error is returned.
        if (f)
            pf_fclose(f);
        return POSIX_EINVAL;
    }
    *reinterpret_cast<PF_FILE**>(out) = f;
    return error_of(f != nullptr);
}

int32_t transfer_2xx(fsrpc_req_t& r, bool write)
{
    // Checked before the transfer, so a request with nowhere to put the count neither moves data
    // nor advances the file position.
    if (!r.ref2)
        return POSIX_EINVAL;
    PF_FILE* f = fh(r.ref1);
    const uint32_t n = write ? pf_fwrite(ptr<const void>(r.ref0), uint32_t(r.num0), uint32_t(r.num1), f)
                             : pf_fread(ptr<void>(r.ref0), uint32_t(r.num0), uint32_t(r.num1), f);
    *reinterpret_cast<uint32_t*>(r.ref2) = n;
    // The count is in elements, not bytes. An element size of 0 can move nothing, so a count of 0
    // is then a success rather than a short transfer.
    if (n >= uint32_t(r.num1) || r.num0 == 0)
        return 0;
    // A short read at the end of the file is no error.
    return !write && pf_feof(f) == 1 ? 0 : error_of(false);
}

// Covers the unbroken run 200 to 212, indexed by code minus 200; the scattered higher codes are
// handled in dispatch_2xx. Refused entries answer -1 here too, not a POSIX code.
constexpr std::array<op_fn, 13> ERRNO_LOW = {{
    /* 200 */ [](fsrpc_req_t& r) { r.result = open_2xx(r, pf_create(s8(r.ref0)), r.ref1); },
    /* 201 */ [](fsrpc_req_t& r) { r.result = open_2xx(r, pf_fopen(s8(r.ref0), s8(r.ref1)), r.ref2); },
    /* 202 */ [](fsrpc_req_t& r) { r.result = error_of(pf_fclose(fh(r.ref0)) == 0); },
    /* 203 */ [](fsrpc_req_t& r) { r.result = transfer_2xx(r, false); },
    /* 204 */ [](fsrpc_req_t& r) { r.result = transfer_2xx(r, true); },
    /* 205 */ [](fsrpc_req_t& r) { r.result = error_of(pf_fseek(fh(r.ref0), r.num0, r.num1) == 0); },
    /* 206 */ refused,
    /* 207 */ [](fsrpc_req_t& r) { r.result = error_of(pf_remove(s8(r.ref0)) == 0); },
    /* 208 */ [](fsrpc_req_t& r) { r.result = error_of(pf_rename(s8(r.ref0), s8(r.ref1)) == 0); },
    /* 209 */ [](fsrpc_req_t& r) { r.result = error_of(pf_mkdir(s8(r.ref0)) == 0); },
    /* 210 */ [](fsrpc_req_t& r) { r.result = error_of(pf_rmdir(s8(r.ref0)) == 0); },
    /* 211 */ refused,
    /* 212 */ [](fsrpc_req_t& r) { r.result = error_of(pf_fstat(s8(r.ref0), ptr<PF_STAT>(r.ref1)) == 0); },
}};

void dispatch_2xx(fsrpc_req_t& r)
{
    // fsrpc_dispatch passes only codes 200 to 299, so n lies between 0 and 99. The number left is
    // the matching 8-bit code: 228 becomes 28, the find-first request in both families.
    const uint32_t n = uint32_t(r.code - FSRPC_ERRNO);
    if (n < ERRNO_LOW.size())
        return ERRNO_LOW[n](r);
    switch (n) {
    case 18: {
        if (!r.ref1) {
            r.result = POSIX_EINVAL;
            return;
        }
        // The answer goes out through ref1 because the result word carries the error code. A
        // negative answer is a failed query and leaves the client's word untouched.
        const int e = pf_feof(fh(r.ref0));
        if (e < 0) {
            r.result = error_of(false);
            return;
        }
        *reinterpret_cast<int32_t*>(r.ref1) = e;
        r.result = 0;
        return;
    }
    case 28: r.result = error_of(pf_findfirst(s8(r.ref0), r.num0 & 0xff, ptr<PF_DTA>(r.ref1)) == 0); return;
    case 34: r.result = error_of(pf_fsync(fh(r.ref0)) == 0); return;
    case 38: r.result = error_of(pf_chmod_found(ptr<PF_DTA>(r.ref0), r.num0, r.drive) == 0); return;
    case 54:
        // The address is checked before the open, because a directory opened with nowhere to store
        // its handle could not be closed again.
        r.result = r.ref1 ? error_of(pf_opendir(s8(r.ref0), ptr<PF_DIR*>(r.ref1)) == 0) : POSIX_EINVAL;
        return;
    case 55: r.result = error_of(pf_closedir(dh(r.ref0)) == 0); return;
    case 56: r.result = error_of(pf_readdir(dh(r.ref0), ptr<PF_DIRENT>(r.ref1)) == 0); return;
    case 58: r.result = error_of(pf_seekdir(dh(r.ref0), r.num0) == 0); return;
    case 69: r.result = error_of(pf_truncate(fh(r.ref0), uint32_t(r.num0)) == 0); return;
    case 70: r.result = error_of(pf_get_times(s8(r.ref0), ptr<PF_TIMES>(r.ref1)) == 0); return;
    case 71: r.result = error_of(pf_set_times(s8(r.ref0), ptr<const PF_TIMES>(r.ref1)) == 0); return;
    // Unknown codes get -1, as refused gives, instead of a POSIX error number.
    default: r.result = -1; return;
    }
}

// Carries out the drive queries that the checking entries of the port send over when another task
// owns the drive. The drive id travels in num0 and is cut to 16 bits.
void dispatch_3xx(fsrpc_req_t& r)
{
    const auto id = uint16_t(r.num0);
    int res;
    switch (r.code) {
    case 300: res = pf_get_drive_info(id, ptr<PF_DRIVE_INFO>(r.ref0)); break;
    // Here and in code 302, ref2 holds a plain number, the entry or cluster count, and not an
    // address; num1 is the starting cluster, and ref0 and ref1 receive the answers.
    case 301: res = pf_read_fat_entries(id, uint32_t(r.num1), uint32_t(r.ref2), ptr<uint32_t>(r.ref0), ptr<uint32_t>(r.ref1)); break;
    case 302: res = pf_find_free_clusters(id, uint32_t(r.num1), uint32_t(r.ref2), ptr<uint32_t>(r.ref0), ptr<uint32_t>(r.ref1)); break;
    default: r.result = -1; return;
    }
    // Folds errors to -1 just as the plain entries in fsport.cpp do, so the answer has the same
    // form whether the query ran here or in the calling task.
    r.result = res == 0 ? 0 : -1;
}

} // namespace

// Compared with the stamp a batch came with, this shows whether another request has been
// dispatched since.
uint32_t fsrpc_dispatch_stamp() { return g_stamp; }

// Picks the operation by code range and runs it in the calling task; the outcome is left in the
// frame's result word, since nothing is returned.
void fsrpc_dispatch(fsrpc_req_t* req)
{
    fsrpc_req_t& r = *req;
    // Raised before the operation, and for refused codes too, so a batch's stamp already counts
    // its own request. If the count stood at 7, the batch carries 8, and the next request of any
    // kind makes it 9 and the batch out of date.
    ++g_stamp;
    // As an unsigned number a negative code becomes very large, passes every range test below and
    // ends up refused, so it can never index a table.
    const auto code = uint32_t(r.code);
    // Has to come before the range test: NARROW ends at code 78, so 80 would otherwise be refused.
    if (code == uint32_t(FSRPC_FINDNEXT_AHEAD))
        return findnext_ahead(r);
    // The size test turns away 79 and 81 to 99, which lie in this range but have no table entry.
    if (code < 100)
        return code < NARROW.size() ? NARROW[code](r) : refused(r);
    // WIDE is packed, so its index is not the 8-bit code: find-first is 28 in NARROW but 111 here,
    // index 11. Codes 130 to 199 are refused.
    if (code < 200)
        return code - 100 < WIDE.size() ? WIDE[code - 100](r) : refused(r);
    if (code < 300)
        return dispatch_2xx(r);
    if (code < 400)
        return dispatch_3xx(r);
    // Reached by codes of 400 and above, and by negative ones.
    refused(r);
}
