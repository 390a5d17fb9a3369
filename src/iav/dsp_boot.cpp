/*
 * Lays out the DSP's memory, boots it into encode or decode mode and later changes, resets,
 * restarts or recovers it. The ARM side's state sits in three records: dev for progress and
 * buffers, layout for addresses, and init_data for what the DSP is told, which is copied to the
 * fixed address where the DSP reads it. dsp_set_mem_layout has to run before dsp_boot, because the
 * boot takes its addresses and the DRAM base register value from there. The boot, the mode change
 * and the watchdog sleep while they wait, so they need task context. dsp_prepare_restart and
 * dsp_restart_saved_mode form a pair that reuses the buffers of the first boot.
 */
#include "src/iav/dsp_boot.h"

#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/dsp_dec_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_poll.h"
#include "src/iav/iav_state.h"
#include "src/iav/iav_vout.h"
#include "src/iav/ucld.h"
#include "src/mw/dspmon.h"
#include "src/peripheral/vin/vin.h"

namespace {

constexpr uint32_t ONE_MB = 0x100000;
constexpr uint32_t ADDR_MASK = 0x0fffffffu;
// The DSP sees DRAM 0x10000000 below the ARM: the print service resolves a DSP log record's
// format at its base + offset + 0x10000000, so the bases it keeps are the DSP's view.
constexpr uint32_t DSP_VIEW_BELOW_ARM = 0x10000000u;
constexpr uint32_t RESULT_MSG_SIZE = 128;
constexpr uint32_t RESULT_QUEUE_SIZE = 0x800;
constexpr uint32_t VOUT_SET_SIZE = 48;
// Exactly the gap between the two default planes in the layout (0x43400 - 0x40400), and more than
// the 1920 * 6 = 11520 bytes of the picture. A larger fill of the first plane would run into the
// second.
constexpr uint32_t VOUT_DEFAULT_BYTES = 0x3000;
constexpr uint32_t DSP_RESET_WORDS = 16;
constexpr uint32_t VIN_CTRL_REG = 0x60009000u;
constexpr uint32_t VIN_CTRL_RESTART = 1u << 10;
constexpr const char* MODE_NAMES[] = {"ENCODE_MODE", "DECODE_MODE"};

struct dsp_dev_t {
    // Operation mode that dsp_prepare_restart sets aside for dsp_restart_saved_mode.
    uint8_t saved_mode;
    uint8_t vin_source;
    uint16_t msg_size;
    // Event flag created by the boot; dsp_change_mode sleeps on it until DSP_MODE_EVT_CHANGED is
    // set.
    ID mode_flg;
    uint32_t default_cmd_mode;
    // A packed register value, not an address; 0 means not set yet, or refused for bad alignment.
    uint32_t dram_dsp_base;
    uint32_t default_list_created;
    // Set when a boot begins, not when it ends; boot_running tells the two apart.
    uint32_t booted;
    // Set while the first boot waits for the microcode and the DSP's first state: a second boot
    // asked meanwhile waits for it and answers what it answered.
    uint32_t boot_running;
    int boot_result;
    uint32_t ucode_major;
    uint8_t* vout_set;
    uint8_t* default_list;
    int ucode_wait;
    uint32_t vin_field_option;
};

dsp_dev_t dev;
dsp_mem_layout_t layout;
dsp_init_data_t init_data;

const char* mode_name(uint32_t m) { return m < 2 ? MODE_NAMES[m] : "UNKNOWN_MODE"; }

// The address form the DSP is given: a physical address with its top four bits dropped, so
// 0xc0123400 becomes 0x00123400.
uint32_t dsp_addr(const void* p) { return dram_phys(p) & ADDR_MASK; }

// Returns a zeroed buffer aligned to 32 bytes, or nullptr. The raw pointer is not kept, so these
// buffers are meant to stay allocated while the DSP holds their addresses.
void* alloc_buf(uint32_t size, int cached)
{
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, size, 32, cached) != 0)
        return nullptr;
    std::memset(aligned, 0, size);
    return aligned;
}

// Packs the megabyte numbers of both bases into one register value: code 0xc7e00000 gives
// 0x007e0000, memd 0xc7f00000 gives 0x7f, together 0x007e007f. Only whole megabytes can be
// expressed, so a base with any of its low 20 bits set is refused with 0.
uint32_t compute_dram_base(uint32_t code, uint32_t memd)
{
    if ((code | memd) & (ONE_MB - 1)) {
        printk("ERR: Base Address is not aligned to 1 MB");
        printk("Code_base_addr = 0x%X, memd_base_addr =0x%X", unsigned(code), unsigned(memd));
        return 0;
    }
    const uint32_t v = ((code & 0x0ff00000u) >> 4) | ((memd & 0x0ff00000u) >> 20);
    printk("DRAM_DSP_BASE register setting is 0x%X", unsigned(v));
    return v;
}

// Runs at boot and again from dsp_set_default_cmd_mode, but allocates once. After a failed
// allocation the created mark stays clear, so the next call tries again.
void create_default_list()
{
    if (dev.default_list_created) {
        printk("default cmd buffer has created");
        return;
    }
    dev.default_list = static_cast<uint8_t*>(alloc_buf(DSP_CMD_AREA_SIZE, 0));
    if (!dev.default_list)
        return;
    init_data.default_config_ptr = dsp_addr(dev.default_list);
    init_data.default_config_size = DSP_CMD_AREA_SIZE;
    dev.default_list_created = 1;
}

// The sixteen reset words: 0x108 to each, then 0 to each.
void pulse_reset_words()
{
    for (uint32_t i = 0; i < DSP_RESET_WORDS; ++i)
        writel(DSP_RESET_REGS + 4 * i, 0x108);
    for (uint32_t i = 0; i < DSP_RESET_WORDS; ++i)
        writel(DSP_RESET_REGS + 4 * i, 0);
}

void start_dsp()
{
    writel(DSP_CTRL0, 0xf);
    writel(DSP_CTRL1, 0xf);
}

void restart_dspmon()
{
    dspmon_start(layout.code_base, layout.memd_base, 0, layout.default_binary_base);
}

// The DSP's own copy of init_data. A change made through this pointer needs a cache clean before
// the DSP can be relied on to see it.
dsp_init_data_t* dsp_copy() { return static_cast<dsp_init_data_t*>(dram_virt(DSP_INIT_DATA_ADDR)); }

// Waits for encoder operation mode 6, the timer mode, and gives up silently when the poll says so;
// a caller that depends on the mode has to read it again.
void poll_enc_op_mode_timer()
{
    iav_poll poll;
    while (iav_get_enc_op_mode() != 6)
        if (!poll.step(IAV_POLL_MS))
            return;
}

} // namespace

const dsp_mem_layout_t& dsp_mem_layout() { return layout; }
const dsp_init_data_t& dsp_init_data() { return init_data; }
bool dsp_booted() { return dev.booted != 0; }
ID dsp_mode_flag() { return dev.mode_flg; }
int dsp_ucode_wait_result() { return dev.ucode_wait; }
uint32_t dsp_default_cmd_mode() { return dev.default_cmd_mode; }
uint32_t dsp_get_ucode_major() { return dev.ucode_major; }
// Undoes the masking of dsp_addr: 0x00123400 becomes 0xc0123400. Before the list exists the answer
// is 0xc0000000, not 0.
uint32_t dsp_get_default_config_ptr() { return init_data.default_config_ptr | 0xc0000000u; }
void dsp_set_vin_source(uint8_t value) { dev.vin_source = value; }

bool iav_dsp_addr_ok(uint32_t addr, uint32_t len)
{
    // The sum is made in 64 bits because in 32 it could wrap: 0xfffffff0 + 0x20 would come out as
    // 0x10 and pass the end check. A range that ends exactly at the area's end is accepted, and
    // with no layout set every address is refused.
    const uint64_t a = addr, base = layout.area_base, end = base + layout.area_size;
    return layout.area_size != 0 && a >= base && a + len <= end;
}

int dsp_set_mem_layout(uint32_t area_base, uint32_t area_size)
{
    layout.code_base = DSP_CODE_BASE;
    layout.memd_base = DSP_MEMD_BASE;
    layout.default_binary_base = DSP_DEFAULT_BINARY_BASE;
    // The three small areas follow the 0x40000 bytes of the default binary without gaps: shadow
    // registers at 0xc7ef9c00, then the default planes at 0xc7efa000 and 0xc7efd000. The second
    // plane's 0x3000 bytes end at 0xc7f00000, exactly where memd begins, so none of them can grow
    // without moving the others.
    layout.vin_shadow = DSP_DEFAULT_BINARY_BASE + 0x40000;
    layout.vout_default_y = DSP_DEFAULT_BINARY_BASE + 0x40400;
    layout.vout_default_uv = DSP_DEFAULT_BINARY_BASE + 0x43400;
    layout.dsp_buf = area_base;
    // The last 2 MB of the area are kept out of the DSP's buffer. area_size has to be at least
    // 0x200000, since the subtraction is unsigned.
    layout.dsp_buf_size = area_size - 0x200000;
    layout.area_base = area_base;
    layout.area_size = area_size;
    dev.dram_dsp_base = compute_dram_base(layout.code_base, layout.memd_base);
    return 0;
}

// Replaces only the register value, not the bases in layout. It takes effect when the boot writes
// the register, so it belongs after dsp_set_mem_layout, which computes the value anew, and before
// dsp_boot.
int dsp_set_dram_base(uint32_t code_base, uint32_t memd_base)
{
    dev.dram_dsp_base = compute_dram_base(code_base, memd_base);
    return dev.dram_dsp_base ? 0 : -1;
}

int dsp_print_ucode_version(dsp_ucode_version_t* out)
{
    const uint8_t* code = static_cast<const uint8_t*>(dram_virt(layout.code_base));
    uint32_t ver = 0, date = 0;
    if (code) {
        std::memcpy(&ver, code + 0x20, 4);
        std::memcpy(&date, code + 0x24, 4);
    }
    // Both words are packed fields: a date of 0x07e50a1f reads as 2021/10/31 and a version of
    // 0x00020005 as 2.5. If the code address does not resolve, all fields are 0.
    dsp_ucode_version_t v{.year = uint16_t(date >> 16), .month = uint8_t(date >> 8), .day = uint8_t(date),
                          .major = uint16_t(ver >> 16), .minor = uint16_t(ver)};
    if (out)
        *out = v;
    dev.ucode_major = v.major;
    printk("===============================");
    printk("u_code version = %d/%d/%d %d.%d", v.year, v.month, v.day, v.major, v.minor);
    printk("===============================");
    return 0;
}

uint32_t dsp_sample_vin_field()
{
    if (dev.vin_field_option != 1)
        return 0;
    const uint32_t bit = (readl(DSP_VIN_FIELD_REG) >> 6) & 1;
    if (auto* w = static_cast<uint32_t*>(dram_virt(layout.vin_shadow)))
        *w = bit;
    return bit;
}

void* dsp_get_shared_area()
{
    // Falls back to the fixed base so that the area can be found before a layout is set:
    // 0xc7f00000 + 0xfe000 = 0xc7ffe000.
    const uint32_t memd = layout.memd_base ? layout.memd_base : DSP_MEMD_BASE;
    return dram_virt(memd + DSP_SHARED_AREA_OFFSET);
}

uint32_t dsp_get_vin_shadow_word1()
{
    const auto* w = static_cast<const uint32_t*>(dram_virt(layout.vin_shadow));
    return w ? w[1] : 0;
}

namespace {

// Everything the DSP will read is allocated, filled and published before start_dsp; after that the
// function only waits for the DSP to report its idle state.
int boot_in_mode(int mode)
{
    // TA_WMUL lets several tasks wait on the flag, and TA_CLR clears its bits when a wait is
    // satisfied, so a later mode change waits for a new event.
    const T_CFLG cf{.flgatr = TA_WMUL | TA_CLR, .iflgptn = 0};
    dev.mode_flg = acre_flg(&cf);
    printk(" **** BOOT START %d ****", int(iav_tick()));
    dev.ucode_wait = wait_load_ucode_done(1);
    // The version is read out of the loaded microcode, so it means something only after a
    // successful load; otherwise ucode_major keeps its old value.
    if (dev.ucode_wait == 0)
        dsp_print_ucode_version(nullptr);
    iav_op_mode.operation_mode = uint32_t(mode);
    if (dev.dram_dsp_base == 0)
        printk("DRAM_DSP_BASE register setting is not ready");
    writel(DRAM_DSP_BASE_REG, dev.dram_dsp_base);

    init_data.default_binary_data_ptr = layout.default_binary_base & ADDR_MASK;
    init_data.operation_mode = uint32_t(mode);
    auto* area = static_cast<uint8_t*>(alloc_buf(DSP_CMD_AREA_SIZE, 1));
    auto* queue = static_cast<uint8_t*>(alloc_buf(RESULT_QUEUE_SIZE, 0));
    dev.vout_set = static_cast<uint8_t*>(alloc_buf(VOUT_SET_SIZE, 0));
    // Checked before the DSP is started, so a failed allocation never leaves it running with
    // missing buffers.
    if (!area || !queue || !dev.vout_set) {
        printk("dsp_boot: no memory for the command area, result queue or VOUT set-up");
        return -1;
    }
    init_data.cmd_data_ptr = dsp_addr(area);
    init_data.cmd_data_size = DSP_CMD_AREA_SIZE;
    dsp_cmdq_init(area);
    init_data.result_queue_ptr = dsp_addr(queue);
    init_data.result_queue_size = RESULT_QUEUE_SIZE;
    dev.msg_size = RESULT_MSG_SIZE;
    iav_msg_queue_init(RESULT_MSG_SIZE, RESULT_QUEUE_SIZE, queue);
    // The default picture of the video output: black, 1920 pitch, 6 lines.
    const uint32_t y = layout.vout_default_y, uv = layout.vout_default_uv;
    // default_image_y_addr, _u_addr, _pitch and _height of the set-up area (DSP addresses).
    const uint32_t y_dsp = y & 0x0fffffffu, uv_dsp = uv & 0x0fffffffu;
    std::memcpy(dev.vout_set + 0x1c, &y_dsp, 4);
    std::memcpy(dev.vout_set + 0x20, &uv_dsp, 4);
    const uint16_t pitch = 0x780, height = 6;
    std::memcpy(dev.vout_set + 0x24, &pitch, 2);
    std::memcpy(dev.vout_set + 0x26, &height, 2);
    init_data.vout_set_ptr = dsp_addr(dev.vout_set);
    iav_vout_attach(0, dev.vout_set);
    iav_vout_service(0);
    // Luma 0x10 with chroma 0x80 is black in video range; zeros in both planes would show as
    // green.
    if (void* p = dram_virt(y))
        std::memset(p, 0x10, VOUT_DEFAULT_BYTES);
    if (void* p = dram_virt(uv))
        std::memset(p, 0x80, VOUT_DEFAULT_BYTES);
    create_default_list();
    init_data.vin_shadow_registers_ptr = layout.vin_shadow & ADDR_MASK;
    dsp_sample_vin_field();
    init_data.DSP_buf_ptr = layout.dsp_buf & ADDR_MASK;
    init_data.DSP_buf_size = layout.dsp_buf_size;

    // The copy comes after the last init_data field is set, and the cache clean before start_dsp:
    // the DSP reads memory, not the ARM's cache. The 0x80 bytes cleaned cover the 48-byte record.
    std::memcpy(dsp_copy(), &init_data, sizeof init_data);
    clean_d_cache_region(dsp_copy(), 0x80);
    printk_set_dsp_bases(layout.code_base - DSP_VIEW_BELOW_ARM, layout.memd_base - DSP_VIEW_BELOW_ARM,
                         layout.memd_base - DSP_VIEW_BELOW_ARM);
    start_dsp();
    restart_dspmon();
    if (mode == 0) {
        // There is no time limit here: the boot ends only once the encoder state reads 0. Sleeping
        // a tick each round lets other tasks run meanwhile.
        while (iav_get_enc_state() != 0)
            dly_tsk(1);
        printk(" **** BOOT DONE in %s, time: %d ****", mode_name(0), int(iav_tick()));
    } else {
        while (iav_get_dec_state() != 0)
            dly_tsk(1);
        dsp_cmd_chip_select(0);
    }
    printk("DSP boot done in %s", mode_name(uint32_t(mode)));
    printk("*** Chip ID: %d ***", 0);
    return 0;
}

} // namespace

namespace {

// A boot under way: the operation mode is already set while the DSP is not yet answering.
void wait_boot_end()
{
    while (dev.boot_running)
        dly_tsk(1);
}

} // namespace

// Only the first valid call boots. Later calls get that boot's answer whatever mode they ask for:
// dsp_boot(1) after dsp_boot(0) changes nothing, and dsp_change_mode is the way to switch.
int dsp_boot(int mode)
{
    if (dev.booted) {
        wait_boot_end();
        return dev.boot_result;
    }
    if (mode != 0 && mode != 1)
        return -1;
    // Both marks are set before boot_in_mode first sleeps, so a second caller finds them and
    // waits. The result is stored before boot_running is cleared, so the waiter reads the final
    // answer.
    dev.booted = 1;
    dev.boot_running = 1;
    dev.boot_result = boot_in_mode(mode);
    dev.boot_running = 0;
    return dev.boot_result;
}

int dsp_change_mode(int mode)
{
    if (!dev.booted)
        return 0;
    wait_boot_end();
    if (mode != 0 && mode != 1)
        return -1;
    // The current mode is taken from the DSP's copy, which the boot and each change keep in step
    // with init_data.
    const uint32_t cur = dsp_copy()->operation_mode & 0xff;
    if (cur == uint32_t(mode)) {
        printk("DSP is in %s", mode_name(cur));
        return 0;
    }
    // Either side must be idle before it is left. Leaving encode mode also needs the video timer
    // mode cleared and a short delay; leaving decode mode needs only the idle check.
    if (cur == 0) {
        if (iav_get_enc_state() != 0) {
            printk("ERR: DSP is not in ENC_IDLE_STATE");
            printk("ERR: change dsp mode");
            return -1;
        }
        const video_timer_mode_t zero{};
        set_video_timer_mode(&zero);
        dly_tsk(17);
    } else if (iav_get_dec_state() != 0) {
        printk("ERR: DSP is not in DEC_IDLE_STATE");
        printk("ERR: change dsp mode");
        return -1;
    }
    init_data.operation_mode = uint32_t(mode);
    // The new mode must be in memory before the reset command goes out, hence the cache clean
    // first.
    dsp_copy()->operation_mode = uint32_t(mode);
    clean_d_cache_region(dsp_copy(), 0x80);
    loc_cpu();
    iav_state.mode_change = 1;
    unl_cpu();
    dsp_cmd_reset_operation();
    if (mode == 0)
        restart_dspmon();
    FLGPTN p = 0;
    if (twai_flg(dev.mode_flg, DSP_MODE_EVT_CHANGED, TWF_ORW, &p, 5000) != E_OK)
        printk("DSP change mode timeout.");
    if (mode == 1)
        dsp_cmd_chip_select(0);
    printk("DSP change mode done in %s", mode_name(uint32_t(mode)));
    return 0;
}

int dsp_set_default_cmd_mode(int on)
{
    create_default_list();
    if (on) {
        printk("ON : dsp default configuration");
        dev.default_cmd_mode = uint32_t(on);
        if (dev.default_list) {
            // 32 slots of 128 bytes make 4096, exactly the DSP_CMD_AREA_SIZE the list was
            // allocated with; a higher count would run past its end.
            dsp_default_cmd_init(dev.default_list, 32);
            dsp_cmd_chip_select(0);
        }
    } else {
        dev.default_cmd_mode = 0;
        printk("OFF : dsp default configuration");
    }
    return 0;
}

// Halts and resets the DSP but does not start it again; the records here, the booted mark
// included, stay as they were.
int dsp_hw_reset()
{
    writel(DSP_CTRL1, 0xf0);
    writel(DSP_CTRL0, 0xf0);
    pulse_reset_words();
    writel(DSP_CTRL1 + 4, 1);
    writel(DSP_CTRL0 + 4, 1);
    iav_clear_pending_lines();
    return 0;
}

int dsp_suspend()
{
    writel(DSP_CTRL1, 0xf0);
    writel(DSP_CTRL0, 0xf0);
    printk("suspend DSP");
    return 0;
}

int dsp_resume()
{
    writel(DSP_CTRL1, 0);
    writel(DSP_CTRL0, 0);
    printk("resume DSP");
    return 0;
}

int dsp_prepare_restart()
{
    // Before the first boot there is no command area or result queue to start again from.
    if (!dev.booted)
        return -1;
    // Halting comes first so that the DSP is not working from the command area and result queue
    // while they are started afresh.
    dsp_suspend();
    pulse_reset_words();
    // Has to be saved before the mode is overwritten below. A second call without
    // dsp_restart_saved_mode in between would save IAV_NO_MODE instead of the real mode.
    dev.saved_mode = uint8_t(iav_op_mode.operation_mode);
    if (iav_op_mode.operation_mode == IAV_ENCODE_MODE) {
        vin_reset();
        const uint32_t ctl = readl(VIN_CTRL_REG);
        // Pulses bit 10 and puts the register back as it was: 0x3 is written as 0x403, then as
        // 0x3.
        writel(VIN_CTRL_REG, ctl | VIN_CTRL_RESTART);
        writel(VIN_CTRL_REG, ctl);
    }
    // The DSP starts again from the heads of the command area and the result queue.
    dsp_cmdq_init(static_cast<uint8_t*>(dram_virt(init_data.cmd_data_ptr | 0xc0000000u)));
    iav_msg_queue_init(dev.msg_size, RESULT_QUEUE_SIZE,
                       static_cast<uint8_t*>(dram_virt(init_data.result_queue_ptr | 0xc0000000u)));
    // With the CPU locked, no interrupt handler can see cleared counters together with the old
    // mode.
    loc_cpu();
    iav_zero_counters();
    iav_op_mode.operation_mode = IAV_NO_MODE;
    unl_cpu();
    return 0;
}

int dsp_restart_saved_mode()
{
    if (!dev.booted)
        return -1;
    // The mode is set before the DSP starts, so it is in place when the first messages arrive.
    // Unlike dsp_boot, this does not wait for the idle state.
    iav_op_mode.operation_mode = dev.saved_mode;
    start_dsp();
    return 0;
}

int dsp_jpeg_dec_reset_idsp()
{
    if (!iav_gate_decode())
        return -1;
    return dsp_cmd_jpeg_decode_setup_reset();
}

int dsp_watchdog()
{
    // Whatever waited for the DSP before now waits in vain: those waits end here.
    iav_watchdog_begin();
    if (iav_op_mode.operation_mode == IAV_ENCODE_MODE) {
        dsp_cmd_enable();
        if (iav_get_enc_state() == 1) {
            const dsp_h264_encode_stop_t stop{0, 0, 0xff};
            iav_h264_encode_stop(&stop, 1);
        }
        // The DSP counts as hung when its interrupt count stands still over the delay: 500 then
        // 500 is a hang, 500 then 503 is not. Either way the encoder is then brought to timer
        // mode.
        const uint32_t before = iav_state.vdsp_isr_count;
        dly_tsk(100);
        const uint32_t after = iav_state.vdsp_isr_count;
        const video_timer_mode_t zero{};
        if (before == after) {
            printk("DSP HANG vdsp_count = %d, next_vdsp_count = %d", int(before), int(after));
            if (iav_get_enc_op_mode() == 6) {
                printk("DSP is in the TIMER MODE but dsp still hang");
            } else {
                printk("wake up dsp");
                writel(DSP_RESET_REGS + 8, 0x101);
                set_video_timer_mode(&zero);
                writel(DSP_RESET_REGS + 8, 0x101);
                poll_enc_op_mode_timer();
            }
        } else {
            printk("DSP NO HANG");
            if (iav_get_enc_op_mode() == 6) {
                printk("dsp is in the TIMER_MODE");
            } else {
                printk("force dsp to timer mode");
                set_video_timer_mode(&zero);
                poll_enc_op_mode_timer();
            }
        }
        // The polls above may have given up, so the request is made once more, this time without
        // waiting.
        if (iav_get_enc_op_mode() != 6)
            set_video_timer_mode(&zero);
    }
    // Pairs with iav_watchdog_begin; an early return added between the two would leave the
    // watchdog state open.
    iav_watchdog_end();
    iav_vout_reset(0);
    dly_tsk(66);
    vin_restart();
    // The video output and input are restarted in every mode, not just after encoding, and only
    // the output's answer is returned.
    return iav_vout_restart(0);
}

// Clears the layout along with the boot marks, so dsp_set_mem_layout has to run again before the
// next dsp_boot.
void dsp_boot_clear()
{
    dspmon_clear();
    dev = dsp_dev_t{};
    layout = dsp_mem_layout_t{};
    init_data = dsp_init_data_t{};
}
