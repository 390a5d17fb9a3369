// Whether a recorded stream can be played back on this core, and the output mode it is shown in.
#include "src/app/app_disp.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"

namespace {
// At or below this core clock the decoder manages neither 1080 lines nor 720p above 30 frames.
constexpr uint32_t SLOW_CORE_HZ = 180000000;
bool slow_core() { return rct_get_core_freq() <= SLOW_CORE_HZ; }
} // namespace

int32_t app_check_decode_capability(int cavlc, uint32_t width, uint32_t frame_rate)
{
    if (!sys_status.decode_fast_core && !cavlc) {
        printk("Not support CAVLC. Cannot playback it");
        return -1;
    }
    if (!slow_core())
        return 0;
    if (width == 1440 || width == 1920) {
        printk("The V7/V7s/V7M core frequency under 135MHz does not support 1080p/i decode");
        return -1;
    }
    if (width == 1280 && frame_rate > 30) {
        printk("The V7/V7s/V7M core frequency under 135MHz does not support 720p60 decode");
        return -1;
    }
    return 0;
}

uint32_t app_get_playback_vout_mode(uint32_t width, int interlaced, uint32_t frame_rate)
{
    switch (width) {
    case 848: return app_vm(slow_core() && interlaced ? APP_VM_E : APP_VM_D);
    case 320:
    case 352:
    case 640:
    case 720: return app_vm(interlaced ? APP_VM_E : APP_VM_TV);
    case 1280: return app_vm(APP_VM_D);
    case 1440:
    case 1920:
        if (!interlaced)
            return app_vm(APP_VM_B);
        return app_vm(frame_rate < 31 ? APP_VM_C : APP_VM_A);
    default: return sys_status.disp_default;
    }
}
