// The resource table: entries under the manager's mutex, requests and releases on each entry's
// semaphore outside it, since a request may wait for its time-out.
#include "src/mw/mw_resource.h"

#include <span>

#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav_state.h"
#include "src/iav/ucld.h"

namespace {

// Turns command codes into operations on a table of shared resources. resource_func() dispatches a
// command; for a request or release, op_set() maps the operation code to a list of ids, and each
// id goes to mw_resource_request() or mw_resource_liberate(), which move the entry's semaphore and
// record the owner. mw_resource_init() has to run first, because it creates the mutex the locked
// functions take and the semaphores the requests wait on.
mw_resource_mgr_t g_mgr{};

constexpr uint32_t DEFAULT_RESOURCES[] = {0x02, 0x04, 0x06, 0x08, 0x0a, 0x10, 0x12, 0x0c, 0x0e, 0x16};

// The resources each operation takes, in request order, indexed by the code's low bits.
constexpr uint32_t OP_DSP[] = {0x16};
constexpr uint32_t OP_VIDEO_PLAY[] = {0x04, 0x08, 0x0a, 0x0e, 0x12, 0x10};
constexpr uint32_t OP_PHOTO_PLAY[] = {0x04, 0x0a, 0x12};
constexpr uint32_t OP_SOUND_PLAY[] = {0x08, 0x0e};
constexpr uint32_t OP_THUMB_PLAY[] = {0x04, 0x0a, 0x12};
// movie_recording() walks this same list, so a change here also changes what the two dependent
// operations require.
constexpr uint32_t OP_MOVIE_REC[] = {0x02, 0x04, 0x0a};
constexpr uint32_t OP_SOUND_REC[] = {0x06, 0x0c};
constexpr uint32_t OP_SOUND_BESIDE_MOVIE[] = {0x06, 0x0c};
constexpr uint32_t OP_STILL_IN_MOVIE[] = {0x10};

// The order must follow the operation codes, since op_set() uses the distance from MW_RES_OP_DSP
// as index: 0xb8008005 gives 5, which is OP_MOVIE_REC.
constexpr std::span<const uint32_t> OP_SETS[] = {
    OP_DSP, OP_VIDEO_PLAY, OP_PHOTO_PLAY, OP_SOUND_PLAY, OP_THUMB_PLAY,
    OP_MOVIE_REC, OP_SOUND_REC, OP_SOUND_BESIDE_MOVIE, OP_STILL_IN_MOVIE,
};

// Bit 0 and everything above the low byte are dropped: 0x16 gives 11, the highest valid index, and
// 0x102 gives 1 just as 0x02 does.
uint32_t category(uint32_t id) { return (id & 0xffu) >> 1; }

// Takes no lock itself, so functions that already hold the mutex can call it. Entries are only
// appended, so the pointer keeps naming the same resource until the whole table is reset.
mw_resource_entry_t* find(uint32_t id)
{
    for (int i = 0; i < g_mgr.count; ++i) {
        if (g_mgr.entries[i].id == id)
            return &g_mgr.entries[i];
    }
    return nullptr;
}

// Unlocks on every early return. It must not be nested: ITRON refuses a second lock by the same
// task, and the inner destructor would then unlock the outer scope's mutex too early.
struct mgr_lock {
    mgr_lock() { loc_mtx(g_mgr.mtx); }
    ~mgr_lock() { unl_mtx(g_mgr.mtx); }
    mgr_lock(const mgr_lock&) = delete;
    mgr_lock& operator=(const mgr_lock&) = delete;
};

std::span<const uint32_t> op_set(uint32_t op)
{
    if (op < MW_RES_OP_DSP || op > MW_RES_OP_STILL_IN_MOVIE)
        return {};
    return OP_SETS[op - MW_RES_OP_DSP];
}

// The sound-beside-movie and still-in-movie operations need a running movie recording.
bool movie_recording()
{
    for (uint32_t id : OP_MOVIE_REC) {
        // Compared as int because the operation codes exceed INT_MAX; the -1 for a missing id
        // equals none of them.
        if (mw_res_get_owner(&id) != int(MW_RES_OP_MOVIE_REC))
            return false;
    }
    return true;
}

int op_request(uint32_t op, TMO timeout)
{
    const std::span<const uint32_t> set = op_set(op);
    if (set.empty()) {
        printk("MWRES REQUEST: Unknown Operation");
        return -1;
    }
    if ((op == MW_RES_OP_SOUND_BESIDE_MOVIE || op == MW_RES_OP_STILL_IN_MOVIE) && !movie_recording())
        return -1;
    // Any refused resource fails the operation; what was granted stays for the caller's release.
    int rval = 0;
    // The loop goes on after a refusal and each id waits for itself. With photo play holding 0x04,
    // 0x0a and 0x12, a video play request with time-out 50 waits up to three times 50, gains 0x08,
    // 0x0e and 0x10, and answers -1.
    for (uint32_t id : set) {
        if (mw_resource_request(&id, timeout, op) < 0)
            rval = -1;
    }
    return rval;
}

int op_release(uint32_t op)
{
    const std::span<const uint32_t> set = op_set(op);
    if (set.empty()) {
        printk("MWRES_LIBERATE: Unknown Operation");
        return -1;
    }
    int rval = 0;
    for (uint32_t id : set)
        rval = mw_resource_liberate(&id);
    return rval;
}

int resource_func(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    switch (code) {
    case MW_RES_GET_STATUS:
        return mw_resource_get_status(reinterpret_cast<const uint32_t*>(p1), reinterpret_cast<uint32_t*>(p2));
    case MW_RES_SET_STATUS:
        return mw_resource_set_status(reinterpret_cast<const uint32_t*>(p1), uint32_t(p2));
    case MW_RES_GET_OWNER: {
        // The owner leaves through p2, apart from the result: a code such as 0xb8008005 is
        // negative as an int and would read as a failure.
        auto* out = reinterpret_cast<uint32_t*>(p2);
        const auto* id = reinterpret_cast<const uint32_t*>(p1);
        if (!id || !out)
            return -1;
        const mgr_lock lock;
        const mw_resource_entry_t* e = find(*id);
        if (!e)
            return -1;
        *out = e->owner;
        return 0;
    }
    case MW_RES_REQUEST:
        return op_request(uint32_t(p1), TMO(int32_t(p2)));
    case MW_RES_RELEASE:
        return op_release(uint32_t(p1));
    case MW_RES_BOOT_DSP:
        return mw_resource_boot_dsp(int(p1));
    case MW_RES_DSP_CHECK:
        return mw_resource_dsp_check();
    default:
        return -1;
    }
}

} // namespace

const mw_ops_t mw_resource_ops = {
    .init = mw_resource_init,
    .func = resource_func,
};

const mw_resource_mgr_t& mw_resource_mgr() { return g_mgr; }
void mw_resource_forget() { g_mgr = mw_resource_mgr_t{}; }

// The mutex comes before the default entries because mw_resource_add() locks it. If it can't be
// created, initialized stays 0 and a later call may try again.
int mw_resource_init()
{
    if (g_mgr.initialized) {
        printk("mw_resource_init: Already initialized");
        return -1;
    }
    g_mgr = mw_resource_mgr_t{};
    const T_CMTX cmtx{.mtxatr = TA_TFIFO, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("mw_resource_init: can't create mutex");
        return -1;
    }
    g_mgr.mtx = int16_t(mtx);
    for (uint32_t id : DEFAULT_RESOURCES) {
        const mw_resource_desc_t d{.id = id, .owner = 1, .status = MW_RES_ENABLED};
        mw_resource_add(&d);
    }
    g_mgr.initialized = 1;
    return 0;
}

int mw_resource_add(const mw_resource_desc_t* desc)
{
    if (!desc)
        return -1;
    const mgr_lock lock;
    if (g_mgr.count >= MW_RES_ENTRIES) {
        printk("mw_resource_add: Too many resources");
        return -1;
    }
    if (find(desc->id)) {
        printk("mw_resource_add: %d already exist", int(desc->id));
        return -1;
    }
    const uint32_t cat = category(desc->id);
    if (cat >= MW_RES_CATEGORIES) {
        printk("mw_resource_add: No such resource category");
        return -1;
    }
    if (cat >= 1)
        g_mgr.capacity[cat] = 1;
    const UINT cap = g_mgr.capacity[cat];
    // Starts full, meaning free. With the maximum equal to the capacity, signalling a resource
    // nobody holds overflows the count, which is how mw_resource_liberate() notices it.
    const T_CSEM csem{.sematr = TA_TFIFO, .isemcnt = cap, .maxsem = cap};
    const ER_ID sem = acre_sem(&csem);
    // A resource without its semaphore could be neither requested nor released: refuse it.
    if (sem <= 0)
        return -1;
    mw_resource_entry_t& e = g_mgr.entries[g_mgr.count];
    e.id = desc->id;
    e.owner = desc->owner;
    e.status = uint16_t(desc->status);
    e.sem = int16_t(sem);
    // Raised last: find() stops at count, so the entry joins the table once it is filled in.
    ++g_mgr.count;
    return 0;
}

int mw_resource_get_status(const uint32_t* id, uint32_t* status)
{
    if (!id || !status)
        return -1;
    const mgr_lock lock;
    const mw_resource_entry_t* e = find(*id);
    if (!e) {
        printk("mw_resource_get_status: No such resource %x", *id);
        return -1;
    }
    *status = e->status;
    return 0;
}

int mw_resource_set_status(const uint32_t* id, uint32_t status)
{
    if (!id)
        return -1;
    const mgr_lock lock;
    if (status > MW_RES_ENABLED) {
        printk("mw_resource_set_status: status %x not allowed", status);
        return -1;
    }
    mw_resource_entry_t* e = find(*id);
    if (!e) {
        printk("mw_resource_set_status: No such resource %x", *id);
        return -1;
    }
    T_RSEM rsem{};
    if (ref_sem(e->sem, &rsem) != E_OK) {
        printk("mw_resource_set_status: can't reference flag[%d].", int(e - g_mgr.entries));
        return -1;
    }
    // A count below the capacity means the resource is held: 0 against 1 for a taken 0x16.
    // Disabling it then would strand it, since mw_resource_liberate() refuses a disabled resource.
    if (rsem.semcnt < g_mgr.capacity[category(e->id)]) {
        printk("mw_resource_set_status: %d is occupied. Release it first.", int(e->id));
        return -1;
    }
    e->status = uint16_t(status);
    printk("mw_resource_set_status: status %s", status == MW_RES_ENABLED ? "ENABLED" : "DISABLED");
    return 0;
}

int mw_res_get_owner(const uint32_t* id)
{
    if (!id)
        return -1;
    const mgr_lock lock;
    const mw_resource_entry_t* e = find(*id);
    if (!e) {
        printk("mw_res_get_owner: No such resource %x", *id);
        return -1;
    }
    return int(e->owner);
}

int mw_resource_request(const uint32_t* id, TMO timeout, uint32_t owner)
{
    if (!id)
        return -1;
    mw_resource_entry_t* e = find(*id);
    if (!e) {
        printk("mw_resource_request: No such resource %x", *id);
        return -1;
    }
    if (e->status == MW_RES_DISABLED) {
        printk("mw_resource_request: resource disabled");
        return -1;
    }
    if (twai_sem(e->sem, timeout) != E_OK) {
        printk("mw_res_request: Request timeout");
        return -1;
    }
    // Written only once the semaphore is granted, so a timed-out request leaves the holder's code
    // in place.
    e->owner = owner;
    return 0;
}

int mw_resource_liberate(const uint32_t* id)
{
    if (!id)
        return -1;
    mw_resource_entry_t* e = find(*id);
    if (!e) {
        printk("MW_RESOURCE_LIBERATE: No such resource %x", *id);
        return -1;
    }
    if (e->status == MW_RES_DISABLED) {
        printk("MW_RESOURCE_LIBERATE: resource already disabled");
        return -1;
    }
    // The caller is not compared with the recorded owner: releasing an id that another operation
    // holds frees it. Callers must release only sets they requested.
    if (sig_sem(e->sem) != E_OK) {
        printk("MW_RESOURCE_LIBERATE: %x Not occupied yet", category(e->id));
        return -1;
    }
    e->owner = 0;
    return 0;
}

// Boots the DSP when it has no operation mode yet and otherwise switches the running one. Mode 0
// is announced as encode, any other value as decode.
int mw_resource_boot_dsp(int mode)
{
    if (iav_op_mode.operation_mode == IAV_NO_MODE) {
        // Only a loaded microcode is worth a boot: a DSP started on nothing never answers, and its
        // first user would wait on it for ever. The DSP stays off; a later request tries again.
        if (wait_load_ucode_done(1) != 0) {
            printk("iav: no DSP microcode, the DSP stays off");
            return -1;
        }
        printk(mode == 0 ? "================ Booting DSP start to encode"
                         : "================ Booting DSP start to decode");
        const int rval = dsp_boot(mode);
        printk("================ Booting DSP end");
        return rval;
    }
    return dsp_change_mode(mode);
}

int mw_resource_dsp_check()
{
    dsp_watchdog();
    return 0;
}
