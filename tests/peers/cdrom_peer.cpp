// The camera's mass-storage function with the card exported as a CD-ROM unit, for the real Linux
// host of tests/peers/run: the camera's own applications never export one, so this program starts
// the USB stack, the card manager and the class the way they start in the camera, marks the card's
// drive a CD-ROM unit and serves QEMU's usb-redir device through the usbredir bridge until the
// guest goes.
//
// usage: usb_cdrom_peer CARD.img PORT
// Exits 0 once a guest has come and gone, 1 when none came (or the set-up failed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "sim/board/sd_card.h"
#include "sim/board/sd_image.h"
#include "sim/kernel/harness.h"
#include "sim/soc/sd_slot.h"
#include "sim/world/usb_redir.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/storage_start.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/usb/msc.h"

namespace {

constexpr int DRIVE_SD = 3;
constexpr auto WAIT_FOR_GUEST = std::chrono::seconds(60);

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CARD.img PORT\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[2]);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usb_cdrom_peer: bad port '%s'\n", argv[2]);
        return 2;
    }
    auto image = std::make_unique<sim::sd_image>();
    std::string error;
    if (!image->open(argv[1], 0, error)) {
        std::fprintf(stderr, "usb_cdrom_peer: %s\n", error.c_str());
        return 1;
    }
    sim::sd_sockets()[0].insert(std::make_unique<sim::sd_card>(std::move(image), sim::sd_card_options{}));

    bool came = false;
    sim::harness_options o;
    o.limit = 24 * 3600 * sim::SEC;
    sim::run_in_task(
        [&] {
            comsvc_init();
            irq_manager_init();
            gpio_init();
            storage_start();
            dly_tsk(3000); // the card is found and mounted
            usb_stack_reset();
            usb_start_step();
            msc_clear_mount_table();
            msc_set_cdrom(DRIVE_SD, 1);
            msc_mount_drive(DRIVE_SD);
            if (mw_usb_start_msc() != 0 || mw_usb_get_class_mgr_id() != 1) {
                std::fprintf(stderr, "usb_cdrom_peer: the mass-storage class did not start\n");
                return;
            }
            std::string why;
            if (!sim::usb_redir_open(uint16_t(port), 0, why)) {
                std::fprintf(stderr, "usb_cdrom_peer: %s\n", why.c_str());
                return;
            }
            // Until QEMU connects the machine runs free; the wall clock bounds the wait.
            const auto t0 = std::chrono::steady_clock::now();
            while (!sim::usb_redir_attached() && std::chrono::steady_clock::now() - t0 < WAIT_FOR_GUEST)
                dly_tsk(10);
            came = sim::usb_redir_attached();
            while (sim::usb_redir_attached())
                dly_tsk(100);
            sim::usb_redir_close();
            mw_usb_release_class();
        },
        o);
    if (!came)
        std::fprintf(stderr, "usb_cdrom_peer: no guest on port %d\n", port);
    return came ? 0 : 1;
}
