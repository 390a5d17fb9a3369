// The player core: kinds, players, parameters, the message pool and the routing of transitions,
// pipe functions and controls.
#include "src/mw/player/plyr_core.h"

#include "src/comsvc/printk.h"
#include "src/mw/mw_sys.h"
#include "src/ui/display.h"

namespace {

// Two lookups run through this record: a player id indexes pipe_type and pipe_index, and the type
// found there indexes mw_plyr_pipe for the kind's operations. A pipe_type of -1 marks a free id.
mw_player_t g_player{};

// The display calls the pre-change handler before reconfigurations (not before clock-source
// restarts), the post-change one once the output has restarted, the layer pair around enabling
// and disabling layers.
disp_notify_t g_vout_listener = {
    plyr_vout_pre_change, 1, 0, plyr_vout_post_change, 1, 0,
    plyr_vout_pre_layer,  1, 1, plyr_vout_post_layer,  1, 1, 1,
};

// The state a waiting caller expects after each transition.
int expected_state(mw_cmd_t cmd)
{
    switch (cmd) {
    case PLYR_GO_THUMB:
        return 8;
    case PLYR_GO_VIDEO:
    case PLYR_GO_PHOTO:
    case PLYR_GO_SOUND:
        return 7;
    // PLYR_GO_IDLE lands here: 0 is the idle state, the same value mw_plyr_release asks for.
    default:
        return 0;
    }
}

bool id_ok(int32_t id) { return id >= 0 && id < PLYR_MAX; }

// Holds the core mutex for a scope. held remembers whether the lock was really taken, so the
// destructor never unlocks a mutex it does not own, as before init when the id is 0. Copying is
// deleted because a copy would unlock a second time.
struct core_lock {
    bool held;
    core_lock() : held(g_player.mutex > 0 && loc_mtx(g_player.mutex) == E_OK) {}
    ~core_lock()
    {
        if (held)
            unl_mtx(g_player.mutex);
    }
    core_lock(const core_lock&) = delete;
    core_lock& operator=(const core_lock&) = delete;
};

// Shared body of mw_plyr_set and mw_plyr_get. The player id is read from the record's second word
// and the value from the third. The kind's handler runs with the core mutex still held, up to the
// return.
int set_or_get(uint32_t code, const mw_arg_t* record, bool set)
{
    if (!record)
        return -1;
    core_lock lock;
    const auto id = int32_t(intptr_t(record[1]));
    if (!id_ok(id) || g_player.pipe_type[id] == -1) {
        printk("mw_plyr_set(): type is -1");
        return -1;
    }
    const mw_plyr_kind_ops_t* kind = g_player.mw_plyr_pipe[g_player.pipe_type[id]];
    auto op = kind ? (set ? kind->set : kind->get) : nullptr;
    if (!op) {
        printk(set ? "mw_plyr_set(): target set function is NULL" : "mw_plyr_set(): target get function is NULL");
        return -1;
    }
    return op(code, record[2], g_player.pipe_index[id]);
}

int reserved() { return -1; }

// Every code the front passes on: the module commands reach their slots, the rest is a player
// command (cmd, player id, argument).
int core_func(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    switch (code) {
    case PLYR_CMD_CREATE:
        return mw_plyr_create(int32_t(intptr_t(p1)), reinterpret_cast<int32_t*>(p2));
    case PLYR_CMD_RELEASE:
        return mw_plyr_release(int32_t(intptr_t(p1)));
    case PLYR_CMD_GET:
        return mw_plyr_get(uint32_t(p1), reinterpret_cast<const mw_arg_t*>(p2));
    case PLYR_CMD_SET:
        return mw_plyr_set(uint32_t(p1), reinterpret_cast<const mw_arg_t*>(p2));
    case PLYR_CMD_RESERVED:
        return reserved();
    case PLYR_CMD_REGISTER_KIND:
        return mw_plyr_register_kind(reinterpret_cast<const mw_plyr_kind_ops_t*>(p1),
                                     reinterpret_cast<int32_t*>(p2));
    case PLYR_CMD_MPL: {
        // A block's address does not fit the answer: it goes through the second argument.
        auto* out = reinterpret_cast<void**>(p2);
        void* block = mw_plyr_mpl_hdlr(uint32_t(p1));
        if (out)
            *out = block;
        return block ? 0 : -1;
    }
    // For these codes p1 is the player id and p2 goes through untouched, since its meaning depends
    // on the code.
    default:
        return mw_plyr_func(code, int32_t(intptr_t(p1)), p2);
    }
}

} // namespace

const mw_player_ops_t mw_player_ops = {
    .head = {.init = mw_player_init, .func = core_func},
    .register_kind = mw_plyr_register_kind,
    .create = mw_plyr_create,
    .release = mw_plyr_release,
    .set = mw_plyr_set,
    .get = mw_plyr_get,
    .mpl_hdlr = mw_plyr_mpl_hdlr,
    .func = mw_plyr_func,
    .reserved = reserved,
};

// A copy of g_player.mpl; init and mw_player_forget change both together.
int16_t plyr_mpl_id = 0;

const mw_player_t& mw_player_record() { return g_player; }

// While the tasks of an earlier init still serve, the record stays as it is, so a following
// mw_player_init answers -1 and does not create a second set of objects.
void mw_player_forget()
{
    if (g_player.initialized && plyr_tasks_still_serve())
        return;
    g_player = mw_player_t{};
    plyr_mpl_id = 0;
    plyr_tasks_forget();
}

int mw_player_init()
{
    if (g_player.initialized) {
        printk("mw_player_init: Already initialized");
        return -1;
    }
    // This empties the kind table too, so kinds have to be registered after init, not before.
    g_player = mw_player_t{};
    const T_CMTX cmtx{.mtxatr = TA_TPRI, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("mw_player_init: can't create mutex");
        return -1;
    }
    g_player.mutex = int16_t(mtx);
    // TA_WMUL lets several tasks wait on the one flag at once; its bits serve as locks and
    // completions for different tasks.
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = 0};
    const ER_ID flg = acre_flg(&cflg);
    if (flg <= 0) {
        printk("mw_player_init: can't create event flag");
        return -1;
    }
    g_player.flag = int16_t(flg);
    const T_CMPL cmpl{.mplatr = TA_TFIFO, .mplsz = PLYR_MPL_SIZE, .mpl = nullptr};
    const ER_ID mpl = acre_mpl(&cmpl);
    if (mpl <= 0) {
        printk("mw_player_init: can't create msg memory pool");
        return -1;
    }
    g_player.mpl = int16_t(mpl);
    plyr_mpl_id = int16_t(mpl);
    // 0 is a valid pipe type, so the cleared record would show each id as bound to type 0; -1
    // makes them free.
    for (int32_t& t : g_player.pipe_type)
        t = -1;
    if (plyr_stmgr_init() < 0 || plyr_dmgr_init() < 0)
        return -1;
    // The listener is added only once both managers are up, because display changes can call it
    // from here on. initialized is set last, so an init that failed earlier can be called again.
    mw_display_cmd(DISP_ADD_LISTENER, reinterpret_cast<mw_arg_t>(&g_vout_listener), 0);
    g_player.initialized = 1;
    return 0;
}

// Takes the first empty slot and answers its index as the type. With all four slots used, the
// answer is 4 and nothing is stored; mw_plyr_create refuses that type.
int mw_plyr_register_kind(const mw_plyr_kind_ops_t* kind, int32_t* type_out)
{
    if (!kind)
        return -1;
    int type = 0;
    while (type < PLYR_MAX && g_player.mw_plyr_pipe[type])
        ++type;
    if (type < PLYR_MAX)
        g_player.mw_plyr_pipe[type] = kind;
    if (type_out)
        *type_out = type;
    return type;
}

int mw_plyr_create(int32_t type, int32_t* id_out)
{
    if (type < 0 || type >= PLYR_MAX || !g_player.mw_plyr_pipe[type]) {
        printk("mw_plyr_create(): pipe type not registered.");
        return -1;
    }
    int32_t id = 0;
    while (id < PLYR_MAX && g_player.pipe_type[id] != -1)
        ++id;
    if (id == PLYR_MAX) {
        // Every id is bound already; start-up creates one player a kind, so this is a misuse.
        printk("mw_plyr_create(): no free player id");
        return -1;
    }
    const mw_plyr_kind_ops_t* kind = g_player.mw_plyr_pipe[type];
    // The id is bound before the kind's create runs, so it already counts as taken and resolves to
    // its kind during that call. A failed create, or a kind without one, frees it again below. A
    // missing enable counts as success.
    g_player.pipe_type[id] = type;
    const int pipe = kind->create ? kind->create(id) : -1;
    if (pipe < 0) {
        printk("mw_plyr_create(): can not create pipe");
        g_player.pipe_type[id] = -1;
        return -1;
    }
    g_player.pipe_index[id] = pipe;
    const int en = kind->enable ? kind->enable() : 0;
    if (en < 0) {
        printk("mw_plyr_create(): cannot enable pipe");
        return en;
    }
    if (id_out)
        *id_out = id;
    return id;
}

int mw_plyr_release(int32_t id)
{
    const mw_plyr_kind_ops_t* kind = nullptr;
    int pipe = 0;
    if (!plyr_kind_of(id, &kind, &pipe)) {
        printk("mw_plyr_release(): target has already been released before");
        return -1;
    }
    // Any answer but 0 refuses the release, an error of -1 as well as a playing state.
    if (kind->func && kind->func(PLYR_FN_STATE, 0, pipe) != 0) {
        printk("mw_plyr_release(): target does not IDLE, cannot release.");
        return -1;
    }
    const int rval = kind->disable ? kind->disable(pipe) : 0;
    if (rval < 0)
        printk("mw_plyr_release(): cannot pipe->disable().");
    return rval;
}

int mw_plyr_set(uint32_t code, const mw_arg_t* record) { return set_or_get(code, record, true); }
int mw_plyr_get(uint32_t code, const mw_arg_t* record) { return set_or_get(code, record, false); }

// Polls the pool up to 100 times with a delay of 10 between tries, 990 in all, so the caller must
// be a task that may sleep. A size above the whole pool could never be met and is refused at once.
// The block belongs to the caller until it goes back through plyr_mpl_rel.
void* mw_plyr_mpl_hdlr(uint32_t size)
{
    constexpr int TRIES = 100;
    constexpr RELTIM PAUSE = 10;
    if (size == 0 || size > PLYR_MPL_SIZE || g_player.mpl <= 0) {
        printk("mw_plyr_mpl_hdlr: Cannot get mpl!!");
        return nullptr;
    }
    for (int i = 0; i < TRIES; ++i) {
        VP block = nullptr;
        if (pget_mpl(g_player.mpl, size, &block) == E_OK && block)
            return block;
        if (i + 1 < TRIES)
            dly_tsk(PAUSE);
    }
    printk("mw_plyr_mpl_hdlr: Cannot get mpl!!");
    return nullptr;
}

void plyr_mpl_rel(void* block)
{
    if (block && g_player.mpl > 0)
        rel_mpl(g_player.mpl, block);
}

// On false, kind and pipe are left unwritten, so callers must test the answer before using them.
bool plyr_kind_of(int32_t id, const mw_plyr_kind_ops_t** kind, int* pipe)
{
    if (!id_ok(id) || g_player.pipe_type[id] < 0 || g_player.pipe_type[id] >= PLYR_MAX)
        return false;
    const mw_plyr_kind_ops_t* k = g_player.mw_plyr_pipe[g_player.pipe_type[id]];
    if (!k)
        return false;
    *kind = k;
    *pipe = g_player.pipe_index[id];
    return true;
}

void plyr_post_event(uint32_t event) { mw_post_event(hmsg_t(event)); }

// The transition itself is queued to the flow-control manager. Without PLYR_TRANSIT_WAIT the
// answer is 0 whatever comes of it. With the bit, the caller sleeps until the transition is done
// and then compares the state: PLYR_GO_PHOTO succeeds only if the player reports 7.
int mw_plyr_transit(mw_cmd_t cmd, int32_t id, mw_arg_t arg)
{
    if (!id_ok(id) || g_player.pipe_type[id] < 0 || !g_player.mw_plyr_pipe[g_player.pipe_type[id]]) {
        printk("mw_plyr_transit(): G_player.mw_plyr_pipe target is NULL");
        return -1;
    }
    plyr_stmgr_snd(cmd, id, arg);
    if (!(uint32_t(arg) & PLYR_TRANSIT_WAIT))
        return 0;
    plyr_wait_flg(PLYR_FLG_TRANSIT_DONE);
    const int state = mw_player_cmd(PLYR_FN_STATE, mw_arg_t(id), 0);
    return state == expected_state(cmd) ? 0 : -1;
}

// The family bits are tested in order, transition first. 0xc0000102 has 0x100 set and becomes a
// transition; 0xc0000208 has 0x200 and calls the kind directly in the caller's task; 0xc000040e
// has neither and is queued as a control.
int mw_plyr_func(mw_cmd_t cmd, int32_t id, mw_arg_t arg)
{
    if (cmd & PLYR_FAMILY_TRANSIT)
        return mw_plyr_transit(cmd, id, arg);
    if (cmd & PLYR_FAMILY_FUNC) {
        if (!id_ok(id) || g_player.pipe_type[id] == -1) {
            printk("mw_plyr_set(): type is -1");
            return -1;
        }
        const mw_plyr_kind_ops_t* kind = g_player.mw_plyr_pipe[g_player.pipe_type[id]];
        if (!kind || !kind->func) {
            printk("mw_plyr_func(): target func is NULL");
            return -1;
        }
        return kind->func(cmd, arg, g_player.pipe_index[id]);
    }
    // The answer is fixed here, before the wait, so it tells how the sending went and not what the
    // handler returned.
    const int rval = plyr_stmgr_snd(cmd, id, arg);
    if (cmd & PLYR_CTRL_WAIT)
        plyr_wait_flg(PLYR_FLG_CTRL_DONE);
    return rval;
}
