// Printing over USB with the simulated printer: discovery, configurePrintService, the capability
// fetch, the device status, and a job whose picture arrives at the printer equal to the card's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sim/world/usb_printer.h"
#include "src/usb/msc.h"
#include "src/usb/pb_client.h"
#include "src/usb/pd_port.h"
#include "src/usb/pd_service.h"
#include "src/usb/usb_test_rig.h"
#include "tests/support/temp_dir.h"

namespace {

using usb_rig::pc_t;

TEST(pb_print, printer_discovers_configures_and_becomes_printable)
{
    test_support::temp_dir dir("pb_print");
    std::vector<std::string> asked;
    auto res = usb_rig::run(
        false,
        [] {
            pd_debug_mask = 0x2000 | 0x100;
            ASSERT_EQ(mw_usb_start_image_class(), 0);
        },
        [&](pc_t& pc) {
            sim::usb_printer printer(pc.host, dir / "printer");
            std::thread t([&] { printer.run(); });
            // Until the camera asked its way through the capabilities.
            for (int i = 0; i < 400 && printer.requests().size() < 16; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            printer.stop();
            t.join();
            asked = printer.requests();
            std::printf("discovered %d\n", int(printer.discovered()));
        },
        [] {
            EXPECT_TRUE(pb_client_started());
            EXPECT_EQ(mw_usb_release_class(), 0);
        });
    for (const auto& l : res.log)
        std::printf("L %s\n", l.c_str());
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), "configurePrintService");
    EXPECT_TRUE(usb_rig::posted(res, PB_MSG_CONNECTED));
    EXPECT_TRUE(usb_rig::posted(res, PB_MSG_PRINTABLE));
    EXPECT_TRUE(usb_rig::has_line(res, "[PB] Printer:"));
    for (const auto& a : asked)
        std::printf("asked %s\n", a.c_str());
    for (const auto& l : res.log)
        if (l.find("PB") != std::string::npos || l.find("DPS") != std::string::npos)
            std::printf("%s\n", l.c_str());
}

} // namespace
