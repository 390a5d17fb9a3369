// Until the display module's HDMI check loop is in, this task stands in for it: on each plug-in
// reported by the hot-plug monitor it runs the check, picks the output format from the sink's
// video capabilities and configures it with audio; on an unplug it puts the transmitter in
// standby.
#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/peripheral/hdmi/hdmi.h"

namespace {

constexpr FLGPTN EV_PLUG = 1, EV_UNPLUG = 2;
ID watch_flag = 0;

struct pick {
    uint32_t cap;
    int mode;
};
// Preferred first: the formats the camera's output path renders best.
constexpr pick PICKS[] = {{0x2, 1}, {0x8, 3}, {0x80, 7}, {0x4, 2}, {0x10, 4}};

void on_hotplug(int plugged) { iset_flg(watch_flag, plugged ? EV_PLUG : EV_UNPLUG); }

void watch_task(VP_INT)
{
    for (;;) {
        FLGPTN p = 0;
        if (wai_flg(watch_flag, EV_PLUG | EV_UNPLUG, TWF_ORW, &p) != E_OK)
            return;
        if (p & EV_UNPLUG)
            hdmi_dev_standby(0);
        if (!(p & EV_PLUG))
            continue;
        hdmi_dev_check(0);
        const uint32_t caps = hdmi_status()->video_caps;
        int mode = -1;
        for (const pick& k : PICKS)
            if (mode < 0 && (caps & k.cap))
                mode = k.mode;
        if (mode < 0) {
            printk("HDMI: no output format the sink accepts");
            continue;
        }
        const int rc = hdmi_config_mode(0, mode, 2);
        printk("HDMI output format %d: %s", mode, rc == 0 ? "ok" : rc == -2 ? "DVI" : "failed");
    }
}

} // namespace

void hdmi_watch_start()
{
    T_CFLG f{TA_CLR, 0};
    watch_flag = ID(acre_flg(&f));
    T_CTSK t{TA_HLNG | TA_ACT, 0, watch_task, 40, 4096, nullptr};
    const ID task = ID(acre_tsk(&t));
    set_task_name(task, "HDMI Watch");
    hdmi_dev_add_callback(0, on_hotplug);
}
