// The scan file comes from the card: it is read with its sizes checked (app_dzscan_list), and a
// file that does not hold what it claims ends the scan with a message and no reset, so a bad file
// cannot keep the camera restarting.
#include "src/app/app_dzscan.h"

#include <array>
#include <cstdio>
#include <string>

#include "src/app/app_disp.h"
#include "src/app/app_dzoom_keys.h"
#include "src/app/app_dzscan_list.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_cmd.h"
#include "sim/kernel/itron.h"

namespace {

constexpr hmsg_t PREVIEW_READY = 1;
constexpr mw_cmd_t ANTI_FLICKER = 0xb6000887u, ZOOM_SCAN = 0xb60008f0u;
constexpr mw_cmd_t REC_BIT_MEM = 0xba002060u;
constexpr int PIPE_PREVIEW = 1;
constexpr uint32_t STM_RECORD = 0x30000000u;
constexpr RELTIM SETTLE_MS = 3000, READ_WAIT_MS = 500, WRITE_WAIT_MS = 1000;
constexpr uint32_t FILE_MAX = DZSCAN_HEADER + DZSCAN_ENTRY * DZSCAN_MAX_ENTRIES;

void reset_chip()
{
    irq_disable_all();
    dcache_clean_all();
    rct_soft_reset();
}

void (*g_reset)() = reset_chip;

applet_t& self() { return *app_applet_table[APP_DZSCAN]; }
app_pref_t& pref() { return *sys_status.pref; }

bool exists(const char16_t* path)
{
    ff_stat_t st{};
    return ff_fstat(path, &st) == 0;
}

// The whole file, or -1 when it cannot be read; a file longer than any scan file is cut at that
// length (its extra bytes are no entries).
int read_file(const char16_t* path, std::array<uint8_t, FILE_MAX>& buf)
{
    ff_file_t* f = ff_fopen(path, u"r");
    if (!f)
        return -1;
    const int n = ff_fread(buf.data(), 1, FILE_MAX, f);
    ff_fclose(f);
    return n;
}

int write_file(const char16_t* path, std::span<const uint8_t> bytes)
{
    ff_file_t* f = ff_fopen(path, u"w");
    if (!f)
        return -1;
    const int n = ff_fwrite(bytes.data(), 1, uint32_t(bytes.size()), f);
    ff_fclose(f);
    return n == int(bytes.size()) ? 0 : -1;
}

// A continuation's per-step status file: the zoom's step count plus one, 0, then that many zeros.
void make_status_file(const dzscan_entry_t& e)
{
    char name[48];
    std::snprintf(name, sizeof name, "d:\\cur_status_%d_%d.bin", e.a, e.b);
    const std::u16string path(name, name + std::char_traits<char>::length(name));
    if (exists(path.c_str()))
        return;
    const uint32_t steps = uint32_t(app_dzoom_total_steps()) + 1;
    ff_file_t* f = ff_fopen(path.c_str(), u"w");
    if (!f) {
        printk("Dzoom scan: cannot create %s", name);
        return;
    }
    const uint8_t head[4] = {uint8_t(steps), uint8_t(steps >> 8), 0, 0};
    ff_fwrite(head, 1, sizeof head, f);
    static constexpr std::array<uint8_t, 256> ZEROS{};
    for (uint32_t left = steps; left > 0;) {
        const uint32_t n = left < ZEROS.size() ? left : uint32_t(ZEROS.size());
        ff_fwrite(ZEROS.data(), 1, n, f);
        left -= n;
    }
    ff_fclose(f);
}

} // namespace

void dzscan_set_reset(void (*reset)()) { g_reset = reset ? reset : reset_chip; }

dzscan_result dzscan_scan()
{
    // The scan's names are UTF-16 whatever the applet task's own form (8-bit on the camera).
    const ff_wide_names wide;
    dly_tsk(SETTLE_MS);
    mw_recorder_cmd(REC_BIT_MEM, 0, 1);
    const char16_t* path = nullptr;
    bool cont = false;
    if (exists(DZSCAN_FILE)) {
        printk("---------------------Ddzoom scan to be started-------------------------");
        path = DZSCAN_FILE;
    } else if (exists(DZSCAN_CONT_FILE)) {
        printk("---------------------Ddzoom scan existed steps to be started-------------------------");
        path = DZSCAN_CONT_FILE;
        cont = true;
    } else {
        printk("Dzoom scan file not exist");
        return dzscan_result::no_file;
    }
    dly_tsk(READ_WAIT_MS);
    std::array<uint8_t, FILE_MAX> buf{};
    const int n = read_file(path, buf);
    dzscan_list_t list{};
    if (n < 0 || dzscan_list_read(std::span<const uint8_t>(buf.data(), size_t(n)), list) != 0) {
        printk("Dzoom scan file refused: the scan ends here");
        return dzscan_result::refused;
    }
    if (!dzscan_list_pending(list)) {
        printk("---------------------Ddzoom scan end-------------------------");
        return dzscan_result::finished;
    }
    dzscan_entry_t& e = list.entry[list.next];
    if (cont)
        make_status_file(e);
    const uint8_t step[3] = {e.a, e.b, uint8_t(cont ? 1 : 0)};
    const int r = mw_img_sensor_cmd(ZOOM_SCAN, mw_arg_t(step), 0);
    e.result = r == 0 ? DZSCAN_DONE : DZSCAN_FAILED;
    ++list.next;
    const int len = dzscan_list_write(list, buf);
    if (len < 0 || write_file(path, std::span<const uint8_t>(buf.data(), size_t(len))) != 0)
        printk("Dzoom scan: %s not written", cont ? "dzscanc.bin" : "dzscan.bin");
    dly_tsk(WRITE_WAIT_MS);
    return dzscan_result::stepped;
}

int32_t dzscan_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("DZSCAN handles message for other application!");
        return -1;
    }
    if (msg != PREVIEW_READY || (a.flags & APPLET_RUNNING))
        return 0;
    a.flags |= APPLET_RUNNING;
    app_apply_exposure_option();
    sys_status.dzscan_running = 1;
    // One entry a start: the reset brings the camera back here for the next.
    if (dzscan_scan() == dzscan_result::stepped)
        g_reset();
    return 0;
}

int32_t dzscan_start()
{
    applet_t& a = self();
    const bool auto_flicker = pref().flicker == 0;
    if (!(a.flags & APPLET_ROOT_INIT)) {
        a.flags |= APPLET_ROOT_INIT;
        if (auto_flicker)
            mw_img_sensor_cmd(ANTI_FLICKER, 1, 0);
    }
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        if (auto_flicker)
            mw_img_sensor_cmd(ANTI_FLICKER, 1, 0);
    }
    // The live picture as the recorders set it up.
    app_config_video_input();
    const uint32_t mode = app_select_disp_mode(app_get_disp_mode_for_res());
    app_map_disp_mode(mode);
    app_check_dzoom_stop();
    app_set_split();
    VMP_set_disp_device(mode);
    VMP_config(PIPE_PREVIEW, STM_RECORD);
    pref().mode = DZSCAN_PREF_MODE;
    app_pref_store_live();
    VMP_gfx_show_obj(DZSCAN_OBJ);
    return 0;
}

int32_t dzscan_stop()
{
    applet_t& a = self();
    VMP_gfx_hide_all();
    a.flags &= ~(APPLET_ACTIVE | APPLET_RUNNING);
    sys_status.dzscan_running = 0;
    return 0;
}
