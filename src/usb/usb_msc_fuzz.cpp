// A host's requests to the mass-storage function, on one kept bare machine: a host on the cable,
// stepped by the machine's clock as a host controller is, takes the device through its bus reset
// and configuration (the class starts), then plays the input's requests: command block wrappers
// and data on the bulk OUT endpoint, reads on the bulk IN endpoint, control requests (standard,
// class, vendor) on endpoint 0. The LUN is a drive of 64 blocks in memory.
//
// Input: a speed byte (bit 0 full speed), then requests as the USB host socket has them
// (sim/world/usb_host_socket.h): op, endpoint, two spare bytes, a little-endian 32-bit length
// and, for a bulk OUT or a control transfer, that many bytes (as many as are left). Op 3 bulk
// OUT, op 4 bulk IN of at most length bytes (64 KiB at most), op 5 a control transfer whose
// first eight bytes are the setup packet (a host-to-device data stage sends zeros).
//
// The drive must never be asked for a block outside it, the class must stop cleanly when the
// function is released (no task of it left), and nothing may crash.
#include <cstring>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/usb_dev.h"
#include "src/fio/scardmgr.h"
#include "src/usb/msc.h"
#include "src/usb/msc_internal.h"
#include "src/usb/udc.h"
#include "src/usb/usb_class.h"
#include "src/usb/usb_fuzz_host.h"
#include "src/usb/usbdev_core.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

using namespace usb_fuzz;

constexpr uint32_t BLOCKS = 64;

uint8_t g_disk[BLOCKS * 512];

int disk_read(int, uint8_t* buf, uint32_t block, uint32_t count)
{
    if (uint64_t(block) + count > BLOCKS)
        __builtin_trap(); // the class let an address past the LUN through
    std::memcpy(buf, g_disk + block * 512, count * 512);
    return 0;
}
int disk_write(int, const uint8_t* buf, uint32_t block, uint32_t count)
{
    if (uint64_t(block) + count > BLOCKS)
        __builtin_trap();
    std::memcpy(g_disk + block * 512, buf, count * 512);
    return 0;
}
int disk_status(int, void* rec)
{
    auto* st = static_cast<scardmgr_status_t*>(rec);
    *st = scardmgr_status_t{};
    st->present = 1;
    st->sectors = BLOCKS;
    st->sector_size = 512;
    return 0;
}
int disk_usable(int) { return 1; }
void disk_nop(int) {}
constexpr msc_drive_ops_t DISK = {disk_read, disk_write, disk_status, disk_usable, disk_nop, disk_nop};

sim::harness_options bare_machine()
{
    sim::harness_options o;
    return o;
}

} // namespace

DASHCAM_FUZZ_TARGET(usb_msc)
{
    if (size < 1)
        return 0;
    host_model& h = host();
    h.script = parse(data + 1, size - 1);
    h.full_speed = data[0] & 1;
    h.over = false;
    h.stage = host_model::IDLE;
    fuzz_support::in_task(
        [&] {
            start_stack_once();
            sim::usb_device_connector().plug(&h, h.full_speed);
            msc_lun_reset(&DISK);
            msc_drive_set_name(0, 'a', "ram");
            msc_drive_set_inquiry(0, "TAVO", "Storage", "v1.0", "");
            msc_drive_set_attr(0, 1, 0);
            msc_lun_add(0);
            usbclass_apply_options(1);
            if (mw_usb_msc_framework_start() != 0)
                __builtin_trap();
            play_out(h);
            usbdev_device_stop();
            udc_soft_disconnect();
            // The class is gone with everything it made.
            if (msc::obj().strg || msc::obj().mng || msc::obj().bulkin || usbdev_running())
                __builtin_trap();
            sim::usb_device_connector().plug(nullptr);
        },
        bare_machine());
    return 0;
}
