// The layer's global state: the thirteen volumes, the open files, the one error number, the
// callbacks the firmware installed.
#include <algorithm>

#include "sim/fat/fat_internal.h"

namespace fat {
namespace {

// The layer's state sits in one object behind st(); the rest of the program reaches it through the
// small accessors below, not by name.
struct State {
    std::array<Volume, PF_MAX_DRIVES> vols;
    std::array<FileState, PF_MAX_FILES> files;
    int32_t err = 0;
    const PF_PORT_OPS* port = nullptr;
    int cur_drive = 0;
    int32_t client = 0;
    pf_fast_ecn_hook_t ecn = nullptr;
    pf_clear_cluster_hook_t clear = nullptr;
    const int32_t* mixedvol = nullptr;
    // Each volume learns its own number here. pf_init_fs resets volumes field by field and leaves
    // index alone, so it must stay that way or index has to be set again.
    State()
    {
        for (int i = 0; i < PF_MAX_DRIVES; ++i)
            vols[i].index = i;
    }
};

State& st()
{
    // Built on the first call, so code that runs during static initialization of another source
    // can already use it.
    static State s;
    return s;
}

} // namespace

Volume& vol(int i) { return st().vols[size_t(i)]; }
FileState* files() { return st().files.data(); }
// The constant -1 lets a caller record the error and fail in one statement, as in return
// fail(PF_EIO).
int32_t set_err(int32_t e)
{
    st().err = e;
    return -1;
}
int fail(int32_t e) { return set_err(e); }
int32_t last_err() { return st().err; }
const PF_PORT_OPS* port() { return st().port; }
int current_drive() { return st().cur_drive; }
void set_current_drive(int d) { st().cur_drive = d; }
pf_fast_ecn_hook_t fast_ecn_hook() { return st().ecn; }
pf_clear_cluster_hook_t clear_cluster_hook() { return st().clear; }
const int32_t* mixedvol_flag() { return st().mixedvol; }

void now(uint16_t* date, uint16_t* time, uint8_t* ms10)
{
    // These values stand when no port is installed or it has no clock.
    PF_SYS_DATE d{1980, 1, 1};
    PF_SYS_TIME t{0, 0, 0, 1};
    if (port() && port()->get_datetime)
        port()->get_datetime(&d, &t);
    // A year under 1980 counts from 1900: 124 becomes 2024, while 79 becomes 1979 and is raised to
    // 1980. The upper bound is 2107 because the packed date has seven bits for the year, 0 to 127.
    // 2024-05-17 packs as 44, 5 and 17.
    uint32_t year = d.year < 1980 ? d.year + 1900u : d.year;
    year = std::clamp<uint32_t>(year, 1980, 2107);
    const uint32_t month = std::clamp<uint32_t>(d.month, 1, 12);
    const uint32_t day = std::clamp<uint32_t>(d.day, 1, 31);
    *date = uint16_t(((year - 1980) << 9) | (month << 5) | day);
    *time = uint16_t((std::min<uint32_t>(t.hour, 23) << 11) | (std::min<uint32_t>(t.min, 59) << 5) |
                     (std::min<uint32_t>(t.sec, 59) / 2));
    // The time field counts in steps of two seconds, so the odd second goes here in units of 10
    // ms: second 37 gives 18 in the field and 100 here.
    if (ms10)
        *ms10 = uint8_t((t.sec & 1) ? 100 : 0);
}

VolLock::VolLock(Volume* v) : v_(v)
{
    // v_ stays set only when a lock was really taken, which is what the destructor goes by. The
    // destructor asks for the port again, so the port must not be exchanged while a VolLock lives.
    if (v_ && port() && port()->lock)
        port()->lock(&v_->lock);
    else
        v_ = nullptr;
}
VolLock::~VolLock()
{
    if (v_ && port() && port()->unlock)
        port()->unlock(&v_->lock);
}

} // namespace fat

using namespace fat;

// Only the pointer is kept: the table must outlive its use. Null is allowed, since the users here
// test port() first.
void pf_set_port(const PF_PORT_OPS* ops) { st().port = ops; }
void pf_set_current_client(int32_t tid) { st().client = tid; }
int32_t pf_current_client() { return st().client; }
void pf_set_mixedvol_ptr(const int32_t* flag) { st().mixedvol = flag; }
int pf_set_fast_ecn_hook(pf_fast_ecn_hook_t hook)
{
    st().ecn = hook;
    return 0;
}
int pf_clear_fast_ecn_hook()
{
    st().ecn = nullptr;
    return 0;
}
void pf_set_clear_cluster_hook(pf_clear_cluster_hook_t hook) { st().clear = hook; }
int32_t pf_errnum() { return st().err; }

int32_t pf_errnum_to_posix(int32_t err)
{
    struct Map {
        int32_t pf, posix;
    };
    static constexpr Map map[] = {
        {PF_ERR_NONE, 0},   {PF_EPERM, 1},         {PF_ENOENT, 2},     {PF_EIO, 5},
        {PF_EBADF, 9},      {PF_EINVAL, 22},       {PF_EACCES, 13},    {PF_EEXIST, 17},
        {PF_ENOTDIR, 20},   {PF_EISDIR, 21},       {PF_EMFILE, 24},    {PF_ENOSPC, 28},
        {PF_EROFS, 30},     {PF_ENAMETOOLONG, 36}, {PF_ENOTEMPTY, 39}, {PF_ENOMEDIUM, 123},
        {PF_EFORMAT, 5},    {PF_EBUSY, 16},        {PF_ENODRIVE, 19},  {PF_EILSEQ, 84},
        {PF_EXDEV, 18},     {PF_ELOOP, 40},
    };
    for (const Map& m : map)
        if (m.pf == err)
            return m.posix;
    // A code outside the table reads as 5, the same number as PF_EIO and PF_EFORMAT, so the
    // mapping can't be reversed.
    return 5;
}

int pf_drive_index(int letter)
{
    if (letter >= 'a' && letter <= 'm')
        return letter - 'a';
    if (letter >= 'A' && letter <= 'M')
        return letter - 'A';
    return -1;
}

// Puts volumes, files, directories, error and current drive back to the start. The port, the
// hooks, the client and the mixedvol pointer survive, so they may be installed before this call.
int pf_init_fs()
{
    for (int i = 0; i < PF_MAX_DRIVES; ++i) {
        Volume& v = vol(i);
        v.cache.clear();
        v.tbl = nullptr;
        v.part = nullptr;
        v.attached = false;
        v.mounted = false;
        // Negative means unknown: free_clusters() then counts instead of trusting the number.
        v.free_count = -1;
        v.lock = PF_LOCK_OBJ{};
        v.cwd = 0;
        v.drive_err = 0;
        v.drive_mode = 0;
    }
    for (int i = 0; i < PF_MAX_FILES; ++i)
        files()[i] = FileState{};
    reset_dirs();
    st().err = 0;
    st().cur_drive = 0;
    if (port() && port()->lock_reset)
        port()->lock_reset();
    return 0;
}
