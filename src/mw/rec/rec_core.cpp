// The recorder core: pipelines, routing of kind commands, state requests and events, and the core
// parameters.
#include "src/mw/rec/rec_core.h"

#include <cstring>

#include "src/comsvc/printk.h"
#include "src/iav/iav_state.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_input.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_preview_proc.h"
#include "src/ui/display.h"

namespace {

// This code is also in CORE_ONLY, so mw_rec_route answers it with 0. rec_vout_change_begin gets it
// to the kinds by calling to_every_pipe directly.
constexpr mw_cmd_t REC_VOUT_SWITCH = 0xba00206eu;
constexpr mw_cmd_t REC_PREVIEW_UPDATE = 0xba00205bu;
// The core answers these two itself in mw_rec_route; they do not reach a kind's func.
constexpr mw_cmd_t REC_PREVIEW_PROC_REGISTER = 0xba00206cu, REC_PREVIEW_PROC_ENABLE = 0xba00206du;

// The display module calls the first of a pair before and the second after it changes an output:
// the first pair for the first output channel, the second for the second.
disp_notify_t g_disp_cb = {
    rec_vout_change_begin, 1, 1, rec_vout_change_end, 1, 1,
    rec_vout_change_begin, 0, 0, rec_vout_change_end, 0, 0, 0,
};

// Serves both as the initial value of g_core and as what mw_rec_core_reset puts back, so a field
// that must not start at zero has to be set here. mw_recorder_init later overrides some of them,
// such as input_source.
constexpr mw_rec_core_t CORE_BEFORE_INIT = [] {
    mw_rec_core_t c{};
    c.input_source = 0xff;
    c.vin_mode = 0xff;
    c.param_8007 = REC_PARAM_8007_MAX;
    c.burst_count = 1;
    c.burst_param = 1;
    return c;
}();

mw_rec_core_t g_core = CORE_BEFORE_INIT;

// Kind commands that always go to every active pipeline, whatever first says.
constexpr mw_cmd_t BROADCAST[] = {0xba00200au, 0xba00200bu, 0xba002013u, 0xba002016u,
                                  0xba00201eu, 0xba00202du, 0xba00202eu, 0xba002033u,
                                  0xba002038u, 0xba002039u, 0xba00203eu, 0xba00205bu};
// Kind commands the kinds answer only to the core's own calls.
constexpr mw_cmd_t CORE_ONLY[] = {0xba00203du, 0xba002044u, 0xba002062u, 0xba00206eu, 0xba002076u};

// {u32 slot, u32 mode}: an unknown slot or mode is refused with its message.
int preview_proc_enable(mw_arg_t param)
{
    // Both words are read as unsigned, so a negative slot or mode becomes a huge number and fails
    // the range checks: -1 is seen as 0xffffffff.
    const auto* v = reinterpret_cast<const uint32_t*>(param);
    if (!v)
        return -1;
    if (v[0] >= uint32_t(REC_PREVIEW_SLOTS)) {
        printk("MW_REC_ENABLE_PREVIEW_PROC_FUNC: Unknown postproc ID %x", unsigned(v[0]));
        return -1;
    }
    if (v[1] >= 2) {
        printk("MW_REC_ENABLE_PREVIEW_PROC_FUNC: Unknown mode %x", unsigned(v[1]));
        return -1;
    }
    return tavo_preview_proc_enable(v[0], v[1]);
}

template <size_t N>
constexpr bool listed(const mw_cmd_t (&list)[N], mw_cmd_t code)
{
    for (mw_cmd_t c : list)
        if (c == code)
            return true;
    return false;
}

// Instance event bits by the low byte 0x41-0x4f.
constexpr FLGPTN EVENT_BITS[15] = {0x1,    0x2,    0x4,    0x20,    0x8,     0x10,    0x100,    0x200,
                                   0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000, 0x1000000};

// Target states of the state requests 0xba000101-0xba000108.
constexpr uint8_t TARGET[8] = {REC_STATE_IDLE,          REC_STATE_PREVIEW, REC_STATE_MRECORD,
                               REC_STATE_STILL_PREVIEW, REC_STATE_STILL_CAPTURE,
                               REC_STATE_MJPEG,         REC_STATE_SOUND,   REC_STATE_PRERECORD};

// Pipeline numbers run from 1 to REC_PIPE_MAX - 1; 0 gives null because callers use it to mean
// every pipeline. A returned entry may still be free, so callers check in_use themselves.
mw_rec_pipe_t* pipe_entry(uint32_t pipe)
{
    if (!g_core.pipes || pipe == 0 || pipe >= uint32_t(REC_PIPE_MAX))
        return nullptr;
    return &g_core.pipes[pipe];
}

// The pipeline's kind func, or -1 when nothing can answer.
int kind_func(uint32_t pipe, mw_cmd_t cmd, mw_arg_t param)
{
    const mw_rec_pipe_t* e = pipe_entry(pipe);
    if (!e || !e->in_use || !e->ops || !e->ops->head.func)
        return -1;
    // The kind gets its own instance number, not the pipeline number; the two need not be equal.
    return e->ops->head.func(cmd, e->instance, param);
}

// Sends cmd to every active pipeline in ascending order; 0.
int to_every_pipe(mw_cmd_t cmd, mw_arg_t param)
{
    // The kinds' answers are dropped, so the 0 returned does not tell whether a pipeline accepted
    // the command. Before init there are no pipes and nothing is sent.
    for (uint32_t p = 1; p < uint32_t(REC_PIPE_MAX); ++p)
        if (g_core.pipes && g_core.pipes[p].in_use)
            kind_func(p, cmd, param);
    return 0;
}

// Takes a pool block for one T and clears it, so T must be a type for which all zero bytes are a
// valid start. On failure out keeps its old value and the given message is printed.
template <typename T>
bool take_block(T*& out, const char* fail)
{
    void* block = nullptr;
    if (mw_mpl_get(1, &block, nullptr, sizeof(T)) < 0 || !block) {
        printk("%s", fail);
        return false;
    }
    std::memset(block, 0, sizeof(T));
    out = static_cast<T*>(block);
    return true;
}

// Core parameters are written under the core mutex; a task that cannot take it leaves them.
struct core_lock {
    bool held;
    // Before mw_recorder_init the mutex id is 0, so no lock is tried and held stays false.
    core_lock() : held(g_core.mutex > 0 && loc_mtx(g_core.mutex) == E_OK) {}
    ~core_lock()
    {
        if (held)
            unl_mtx(g_core.mutex);
    }
    // A copy would release the same mutex a second time in its destructor.
    core_lock(const core_lock&) = delete;
    core_lock& operator=(const core_lock&) = delete;
};

// The VDSP frame-rate monitor runs only for sensor modes of the table with the DSP encoding.
bool vdsp_monitor_wanted()
{
    // Reads the mode already stored in g_core, so callers must store the new mode before they ask.
    const uint8_t m = g_core.vin_mode;
    return m != 0 && m != 11 && m != 12 && iav_op_mode.operation_mode == IAV_ENCODE_MODE;
}

// A new VIN mode {u16 mode, u16 parameter}: the frame-rate monitor of the pipeline is held while
// the input changes, and every pipeline takes the new video mode.
int vin_mode_change(uint32_t pipe, mw_arg_t param)
{
    const auto* words = reinterpret_cast<const uint16_t*>(param);
    if (!words)
        return -1;
    // The monitor id is asked from the kind before the input is switched, and the same id is used
    // for the stop and the later start. The call goes through kind_func because mw_rec_route
    // answers this code with 0.
    const int mon = kind_func(pipe, 0xba002076u, 0);
    mw_monitor_cmd(MW_MON_STOP, mw_arg_t(mon), 0);
    const rec_vin_sel_t sel{words[0], words[1]};
    rec_switch_video_source(&sel);
    // With an unchanged mode the source is still switched and the monitor still restarted, but the
    // pipelines are not told again.
    if (words[0] != g_core.vin_mode) {
        g_core.vin_mode = uint8_t(words[0]);
        // Mode 0 ends here: the pipelines are not told and the monitor stays stopped.
        if (g_core.vin_mode == 0)
            return 0;
        to_every_pipe(0xba00200bu, param);
    }
    if (vdsp_monitor_wanted())
        mw_monitor_cmd(MW_MON_START, mw_arg_t(mon), 0);
    return 0;
}

// A VIN change {u8 mode, u8, u8 aspect out, u8, ...}: the input's aspect goes back to the caller
// and every pipeline's kind takes the change.
int vin_change(uint32_t pipe, mw_arg_t param)
{
    auto* b = reinterpret_cast<uint8_t*>(param);
    if (!b)
        return -1;
    const int mon = kind_func(pipe, 0xba002076u, 0);
    mw_monitor_cmd(MW_MON_STOP, mw_arg_t(mon), 0);
    const rec_vin_sel_t sel{b[0], b[1]};
    rec_switch_video_source(&sel);
    // Cleared first, so the aspect handed back is 0 if the query writes nothing.
    uint8_t status[32] = {};
    if (g_core.input_source == REC_INPUT_YUV)
        mw_img_yuv_cmd(0xb6000016u, reinterpret_cast<mw_arg_t>(status), 0);
    else
        mw_img_sensor_cmd(0xb6000812u, reinterpret_cast<mw_arg_t>(status), 0);
    constexpr int STATUS_ASPECT = 5;
    // Filled in before the loop below, because the kinds get this same parameter block and so see
    // the new aspect too.
    b[2] = status[STATUS_ASPECT];
    g_core.vin_mode = b[0];
    if (b[0] == 0)
        return 0;
    bool active = false;
    for (uint32_t p = 1; p < uint32_t(REC_PIPE_MAX); ++p) {
        // pipes is not tested here: mw_rec_route, the caller, has already found an entry in it for
        // the given pipeline.
        if (!g_core.pipes[p].in_use)
            continue;
        kind_func(p, 0xba002077u, param);
        // Only the low byte of the answer is the state. It is read after the kind has taken the
        // change, so it tells the state the change left the pipeline in.
        if ((kind_func(p, REC_GET_STATE, 0) & 0xff) != REC_STATE_IDLE)
            active = true;
    }
    // Unlike vin_mode_change, this starts the monitor again only if some pipeline is out of idle.
    if (active && vdsp_monitor_wanted())
        mw_monitor_cmd(MW_MON_START, mw_arg_t(mon), 0);
    return 0;
}

} // namespace

// The front enters through head; mw_rec_core_func then reaches create, release, set and get
// through this same table.
const mw_rec_core_ops_t mw_rec_core_ops = {
    .head = {.init = mw_recorder_init, .func = mw_rec_core_func},
    .create = mw_rec_create_pipe,
    .release = mw_rec_release_pipe,
    .set = mw_rec_core_set,
    .get = mw_rec_core_get,
};

// Hands out the live state, not a copy, and does not take the core mutex.
mw_rec_core_t& mw_rec_core() { return g_core; }

void mw_rec_core_reset()
{
    // This clears initialised too, so mw_recorder_init runs in full again instead of stopping at
    // "Already initialized".
    g_core = CORE_BEFORE_INIT;
    rec_stm_set_ready(false);
}

int mw_recorder_init()
{
    if (g_core.initialised) {
        printk("mw_recorder_init: Already initialized");
        return -1;
    }
    const T_CMTX cmtx{.mtxatr = TA_TFIFO, .ceilpri = 0};
    // acre_mtx gives a positive id or a negative error code, so anything not above zero is a
    // failure.
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("mw_recorder_init: can't create mutex");
        return -1;
    }
    g_core.mutex = int16_t(mtx);
    // TA_WMUL lets more than one task wait on the flag at once.
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = REC_FLG_INIT};
    const ER_ID flg = acre_flg(&cflg);
    if (flg <= 0) {
        printk("mw_recorder_init: can't create event flags");
        return -1;
    }
    g_core.flag = int16_t(flg);

    // The state-transition task's queue, the mux-manager task and the preview YUV processor.
    if (rec_stm_init() < 0 || mw_mmgr_init() < 0 || tavo_preview_proc_init() < 0)
        return -1;

    mw_rec_pipe_t* pipes = nullptr;
    void* block = nullptr;
    // One entry more than can be used: entry 0 stays empty so that the pipeline number is the
    // index.
    if (mw_mpl_get(1, &block, nullptr, sizeof(mw_rec_pipe_t) * REC_PIPE_MAX) < 0 || !block) {
        printk("mw_recorder_init: allocate context fail");
        return -1;
    }
    // A cleared entry has in_use 0, which is what marks it free for mw_rec_create_pipe.
    std::memset(block, 0, sizeof(mw_rec_pipe_t) * REC_PIPE_MAX);
    pipes = static_cast<mw_rec_pipe_t*>(block);
    uint8_t* sysinfo = nullptr;
    if (mw_mpl_get(1, &block, nullptr, 3) < 0 || !block) {
        printk("mw_recorder_init: allocate context fail");
        return -1;
    }
    sysinfo = static_cast<uint8_t*>(block);
    sysinfo[0] = sysinfo[1] = sysinfo[2] = 0;
    if (!take_block(g_core.rawpic_par, "mw_recorder_init: allocate rawpic_par fail") ||
        !take_block(g_core.temp_vin_config, "mw_recorder_init: allocate temp_vin_config fail"))
        return -1;
    // Stored only once all the blocks are there. Until then pipe_entry finds nothing and
    // mw_rec_create_pipe refuses.
    g_core.pipes = pipes;
    g_core.sysinfo = sysinfo;

    // The display module is given the address of a static object, so it stays valid for as long as
    // the listener is registered.
    g_core.disp_cb = &g_disp_cb;
    mw_display_cmd(DISP_ADD_LISTENER, reinterpret_cast<mw_arg_t>(g_core.disp_cb), 0);

    g_core.sysinfo[0] = 1;
    g_core.sysinfo[1] = 1;
    g_core.input_source = REC_INPUT_SENSOR;
    g_core.stop_method = 1;
    g_core.param_8010 = 1;
    g_core.blend_check = 0;
    g_core.res_rate_min = 50;
    // Set as the last step, so an init that failed earlier does not count as done.
    g_core.initialised = 1;
    printk("Recoder module init OK");
    return 0;
}

// Returns the kind's instance number; the pipeline number comes back only through pipe_out, which
// may be null. On a failed create pipe_out gets -1.
int mw_rec_create_pipe(const mw_rec_kind_ops_t* kind, int32_t* pipe_out)
{
    if (!g_core.pipes || !kind || !kind->create)
        return -1;
    // The lowest free number is taken: with 1 and 3 in use, the new pipeline is 2.
    uint32_t p = 1;
    while (p < uint32_t(REC_PIPE_MAX) && g_core.pipes[p].in_use)
        ++p;
    if (p >= uint32_t(REC_PIPE_MAX)) {
        printk("Too many instances RECORDER_CONTEXT");
        return -1;
    }
    mw_rec_pipe_t& e = g_core.pipes[p];
    // The entry is marked used and given its ops before the kind's create runs, so during that
    // call the number is already taken and mw_rec_pipe_kind finds the kind.
    e.in_use = 1;
    if (pipe_out)
        *pipe_out = int32_t(p);
    e.ops = kind;
    const int inst = kind->create(p);
    e.instance = uint16_t(inst);
    // The test is on the int, because the 16-bit unsigned copy in the entry can never be negative.
    if (inst < 0) {
        e = mw_rec_pipe_t{};
        if (pipe_out)
            *pipe_out = -1;
    }
    return inst;
}

// Only clears the entry, which frees the number for the next create; the kind is not called.
int mw_rec_release_pipe(uint32_t pipe)
{
    mw_rec_pipe_t* e = pipe_entry(pipe);
    if (!e || !e->in_use) {
        printk("ID=%d recorder context not used", int(pipe));
        return -1;
    }
    *e = mw_rec_pipe_t{};
    return 0;
}

const mw_rec_kind_ops_t* mw_rec_pipe_kind(uint32_t pipe)
{
    const mw_rec_pipe_t* e = pipe_entry(pipe);
    return e && e->in_use ? e->ops : nullptr;
}

int mw_rec_core_set(mw_cmd_t code, mw_arg_t value)
{
    core_lock lock;
    switch (code) {
    case REC_PARAM_8001:
        g_core.param_8001 = uint8_t(value);
        break;
    case REC_PARAM_LARGE_THM:
        g_core.large_thm = uint32_t(value);
        break;
    case REC_PARAM_BURST:
        g_core.burst_param = uint32_t(value);
        break;
    case REC_PARAM_8007:
        // Too large a value is not refused but stored as the maximum.
        g_core.param_8007 = uint32_t(value) > REC_PARAM_8007_MAX ? REC_PARAM_8007_MAX : uint32_t(value);
        break;
    case REC_PARAM_FIRST_OUTPUT:
        // For the two output codes the code itself is the choice; value is ignored.
        g_core.second_output = 0;
        break;
    case REC_PARAM_SECOND_OUTPUT:
        g_core.second_output = 1;
        break;
    case REC_PARAM_SYSINFO:
        if (g_core.sysinfo)
            g_core.sysinfo[2] = uint8_t(value);
        break;
    case REC_PARAM_INPUT_SOURCE:
        g_core.input_source = uint8_t(value);
        break;
    case REC_PARAM_STOP_METHOD:
        g_core.stop_method = uint8_t(value);
        break;
    case REC_PARAM_8010:
        g_core.param_8010 = uint8_t(value);
        break;
    case REC_PARAM_BLEND_CHECK:
        g_core.blend_check = uint8_t(value);
        break;
    case REC_PARAM_PAN_SCAN:
        g_core.pan_scan = uint8_t(value);
        break;
    case REC_PARAM_RES_RATE_MIN:
        // Compared as unsigned, so a negative value is refused as well. A refused value leaves the
        // former one in place.
        if (uint32_t(value) > REC_RES_RATE_MIN_MAX)
            printk("RES_RATE_MIN Valid value is between 0 and 100");
        else
            g_core.res_rate_min = uint8_t(value);
        break;
    default:
        break;
    }
    // Callers read the stored value back; the set itself answers -1 whatever it stored.
    return -1;
}

int mw_rec_core_get(mw_cmd_t code, mw_arg_t out)
{
    core_lock lock;
    auto* word = reinterpret_cast<uint32_t*>(out);
    if (!word)
        return -1;
    switch (code) {
    case REC_PARAM_RAW_ADDR:
        *word = g_core.raw_addr;
        break;
    case REC_PARAM_Y_ADDR:
        *word = g_core.y_addr;
        break;
    case REC_PARAM_UV_ADDR:
        *word = g_core.uv_addr;
        break;
    default:
        break;
    }
    // The answer is -1 even when a word was stored. An unknown code leaves the caller's word as it
    // was.
    return -1;
}

int mw_rec_core_func(mw_cmd_t cmd, mw_arg_t first, mw_arg_t second)
{
    // The front's codes that reach the core's further slots.
    switch (cmd) {
    case MW_REC_CREATE_PIPE: {
        const mw_registry_t& r = mw_registry();
        // Narrowed to a signed 32-bit id, so the -1 of a kind that was never registered is refused
        // rather than used as an index.
        const auto kind_id = int32_t(uint32_t(first));
        if (kind_id < 0 || kind_id >= r.rec_kind_count || !r.rec_kind[kind_id]) {
            printk("recorder id not yet register");
            return -1;
        }
        // The registry holds the address of the kind's head, so this cast needs head to stay the
        // first member of mw_rec_kind_ops_t.
        return mw_rec_core_ops.create(reinterpret_cast<const mw_rec_kind_ops_t*>(r.rec_kind[kind_id]),
                                      reinterpret_cast<int32_t*>(second));
    }
    case MW_REC_RELEASE_PIPE:
        return mw_rec_core_ops.release(uint32_t(first));
    case MW_REC_CORE_SET:
        return mw_rec_core_ops.set(mw_cmd_t(first), second);
    case MW_REC_CORE_GET:
        return mw_rec_core_ops.get(mw_cmd_t(first), second);
    default:
        break;
    }
    // Each test asks only that all bits of the class are set in cmd, so a code could satisfy more
    // than one; the first match wins and the order of the tests matters.
    if ((cmd & REC_CODE_KIND) == REC_CODE_KIND)
        return mw_rec_route(cmd, uint32_t(first), second);
    if ((cmd & REC_CODE_STATE) == REC_CODE_STATE)
        return mw_rec_request_state(cmd, uint32_t(first));
    if ((cmd & REC_CODE_EVENT) == REC_CODE_EVENT)
        return rec_stm_send(cmd, first, uint32_t(second));
    if ((cmd & REC_CODE_EVBITS) == REC_CODE_EVBITS)
        return mw_rec_raise_event_bits(cmd, uint32_t(first));
    return -1;
}

int mw_rec_route(mw_cmd_t cmd, uint32_t pipe, mw_arg_t param)
{
    // Pipeline 0 passes unchecked, as it stands for all of them. Any other number must be active,
    // even for a broadcast command that then ignores it.
    if (pipe != 0) {
        const mw_rec_pipe_t* e = pipe_entry(pipe);
        if (!e || !e->in_use) {
            printk("Pipeline %d is not active", int(pipe));
            return -1;
        }
    }
    if (listed(BROADCAST, cmd))
        return to_every_pipe(cmd, param);
    // Answered with 0 without reaching a kind; the core's own uses go through kind_func or
    // to_every_pipe and so skip this test.
    if (listed(CORE_ONLY, cmd))
        return 0;
    switch (cmd) {
    case 0xba002005u:
        return pipe ? kind_func(pipe, cmd, 0) : -1;
    case 0xba002030u:
        g_core.disp_cb = &g_disp_cb;
        return mw_display_cmd(DISP_ADD_LISTENER, reinterpret_cast<mw_arg_t>(g_core.disp_cb), 0);
    case 0xba00203bu:
        return pipe ? vin_mode_change(pipe, param) : -1;
    case 0xba00203cu:
        // Gives 255 until a mode has been set, the value from CORE_BEFORE_INIT.
        return g_core.vin_mode;
    case 0xba002077u:
        return pipe ? vin_change(pipe, param) : -1;
    case 0xba002047u: {
        // This one goes to the kind's set, not its func. Pipeline 0 has no entry and is refused.
        const mw_rec_pipe_t* e = pipe_entry(pipe);
        if (!e || !e->ops || !e->ops->set)
            return -1;
        return e->ops->set(0, cmd, param);
    }
    case 0xba00204cu:
        return rec_input_status_byte();
    case 0xba00204eu:
        rec_vout_change_end(0);
        return 0;
    case REC_PREVIEW_PROC_REGISTER:
        return tavo_preview_proc_register_rec(param);
    case REC_PREVIEW_PROC_ENABLE:
        return preview_proc_enable(param);
    default:
        break;
    }
    // Commands not handled above go to the kind unchanged. For pipeline 0 the answer is 0 whatever
    // the kinds said.
    if (pipe == 0)
        return to_every_pipe(cmd, param);
    return kind_func(pipe, cmd, param);
}

int mw_rec_request_state(mw_cmd_t cmd, uint32_t pipe)
{
    const mw_rec_pipe_t* e = pipe_entry(pipe);
    if (!e || !e->in_use) {
        printk("ID unknow pipe");
        return -1;
    }
    // Only one pipeline is out of idle at a time.
    for (uint32_t p = 1; p < uint32_t(REC_PIPE_MAX); ++p) {
        if (p == pipe || !g_core.pipes[p].in_use)
            continue;
        if ((kind_func(p, REC_GET_STATE, 0) & 0xff) != REC_STATE_IDLE) {
            printk("other recorder pipe is action");
            return -1;
        }
    }
    // The low byte counts from 1: 0xba000103 gives rr 3, so TARGET[2], REC_STATE_MRECORD. A low
    // byte outside 1 to 8 gives target 0.
    const uint32_t rr = cmd & 0xff;
    const uint32_t target = rr >= 1 && rr <= 8 ? TARGET[rr - 1] : 0;
    const uint32_t flags = cmd & REC_REQ_FLAGS_MASK;
    if (rec_stm_send(REC_MSG_TRANSIT, target | flags, pipe) < 0)
        return -1;
    // Without the wait flag, 0 means only that the request was queued, not that the state was
    // reached.
    if (!(flags & REC_REQ_WAIT))
        return 0;
    if (!e->ops->wait_flag || e->ops->wait_flag(e->instance, REC_INST_DONE) < 0)
        return -1;
    // The done flag alone does not tell where the transition ended, so the state is read back and
    // must match the target.
    return (uint32_t(kind_func(pipe, REC_GET_STATE, 0)) & 0xff) == target ? 0 : -1;
}

int mw_rec_raise_event_bits(mw_cmd_t cmd, uint32_t pipe)
{
    // Keeps the index inside EVENT_BITS. The bits do not simply double along the table: low byte
    // 0x44 is index 3 and raises 0x20, while 0x45 raises 0x8.
    if (cmd < REC_EVBITS_FIRST || cmd > REC_EVBITS_LAST)
        return -1;
    const FLGPTN bits = EVENT_BITS[cmd - REC_EVBITS_FIRST];
    auto raise = [&](uint32_t p) {
        const mw_rec_pipe_t* e = pipe_entry(p);
        if (!e || !e->in_use || !e->ops || !e->ops->set_flag)
            return -1;
        return e->ops->set_flag(e->instance, bits);
    };
    if (pipe != 0)
        return raise(pipe);
    // Pipeline 0 raises the bits on every active pipeline, and a kind that cannot take them does
    // not change the 0 returned.
    for (uint32_t p = 1; p < uint32_t(REC_PIPE_MAX); ++p)
        if (g_core.pipes && g_core.pipes[p].in_use)
            raise(p);
    return 0;
}

void rec_vout_change_begin(int vout)
{
    to_every_pipe(REC_VOUT_SWITCH, mw_arg_t(vout));
}

void rec_vout_change_end(int)
{
    // The output number is not used: the preview is updated on every active pipeline whichever
    // output changed.
    to_every_pipe(REC_PREVIEW_UPDATE, 0);
}
