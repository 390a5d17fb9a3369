// Frames from a television on the CEC line, as the camera's message handler receives them: the
// HDMI driver started and the built-in television plugged once (the camera claims its logical
// address), then each input's frames sent by the television to the camera or to everyone,
// handled by the "CEC Message Handler" task and answered on the line.
//
// Input: frames, each a length byte (1 to 16, taken modulo 16 plus 1) and that many bytes; the
// first frame byte's destination nibble is kept as the input gives it, so frames to other
// devices and broadcasts come too.
#include <memory>
#include <vector>

#include "sim/board/board.h"
#include "sim/soc/hdmi.h"
#include "sim/soc/soc.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/cec/cec.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/hdmi/hdmi.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/vout/vout_chan.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

sim::hdmi_model& tx() { return sim::harness_soc().hdmi(); }

// The camera with the television plugged and checked, once for the whole run.
void start_camera()
{
    static std::unique_ptr<sim::board> pcb;
    irq_manager_init();
    printk_shutdown();
    printk_init();
    mempool_init();
    gpio_init();
    idc_init();
    vout_init();
    pcb = std::make_unique<sim::board>(sim::harness_soc());
    aucodec_create_adda_flag();
    hdmi_drv_init();
    tx().plug(std::vector<uint8_t>(sim::HDMI_BUILTIN_EDID.begin(), sim::HDMI_BUILTIN_EDID.end()));
    dly_tsk(1200);
    if (hdmi_dev_check(0) != 0)
        __builtin_trap();
    dly_tsk(1500);
}

}  // namespace

DASHCAM_FUZZ_TARGET(cec)
{
    fuzz_support::in_task([&] {
        static const bool started = (start_camera(), true);
        (void)started;
        for (std::size_t at = 0; at < size;) {
            const std::size_t len = std::size_t(data[at] % 16) + 1;
            ++at;
            if (len > size - at)
                break;
            tx().cec_peer_send(std::vector<uint8_t>(data + at, data + at + len));
            // Room for the frame on the wire, the task's handling and a reply.
            dly_tsk(200);
            at += len;
        }
        tx().cec_sent_take();
    });
    return 0;
}
