// Printing over USB with the simulated printer: discovery, configurePrintService, the capability
// fetch and the device status bring Printable with the printer's identity; a job posted as the
// print applet will brings the card's picture to the printer unchanged; a printer lost half way
// through a job records it so, and the camera's next request to it times out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/world/usb_printer.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/usb/dps_engine.h"
#include "src/usb/msc.h"
#include "src/usb/pb_client.h"
#include "src/usb/pd_object.h"
#include "src/usb/pd_port.h"
#include "src/usb/pd_service.h"
#include "src/usb/usb_test_rig.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using usb_rig::pc_t;

std::string slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Waits in simulated time for the condition, at most ms; whether it came.
bool wait_until(const std::function<bool()>& cond, uint32_t ms)
{
    SYSTIM t0{}, now{};
    get_tim(&t0);
    bool got = false;
    usb_rig::wait_for_pc([&] {
        get_tim(&now);
        got = cond();
        return got || systim_to_ms(now) - systim_to_ms(t0) > ms;
    });
    return got;
}

constexpr const char* PICTURE = "D:\\DCIM\\100MEDIA\\TAVO0001.JPG";

// A job as the print applet posts it: one printInfo per object, the current settings.
uint32_t post_job(const std::vector<uint32_t>& handles)
{
    auto* job = static_cast<dps_start_job_t*>(dps_record_new(DPS_START_JOB));
    job->info_count = uint32_t(handles.size());
    job->infos = static_cast<dps_print_info_t*>(dps_part_new(uint32_t(sizeof(dps_print_info_t) * handles.size())));
    for (size_t i = 0; i < handles.size(); i++)
        job->infos[i].file_id = handles[i];
    pd_job_settings(job->job);
    return UIW_PostRequest(DPS_UI_START_JOB, job);
}

TEST(pb_print, a_picture_from_the_card_reaches_the_printer)
{
    test_support::temp_dir dir("pb_print");
    const std::string jpeg = dir.file("TAVO0001.JPG");
    ASSERT_TRUE(fstest::ok(fstest::run("convert -size 64x48 xc:blue " + dir.file("p.ppm") + " && cjpeg -quality 80 " +
                                       dir.file("p.ppm") + " > " + jpeg)));
    const std::string image = dmfcard::build("pb_print", {{"DCIM/100MEDIA", 0, false, true}});
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, "-o " + jpeg + " ::DCIM/100MEDIA/")));
    fstest::insert(image);

    std::vector<std::string> asked;
    std::vector<sim::usb_printer::job_t> jobs;
    bool printable = false, lost_timeout = false;
    usb_rig::peer_slot<sim::usb_printer> printer;
    auto res = usb_rig::run(
        false,
        [&] {
            const auto stop = printer.stop_at_end();
            ASSERT_EQ(PD_AddPrintFile(PICTURE), 0u);
            ASSERT_EQ(mw_usb_start_image_class(), 0);
            ASSERT_TRUE(wait_until([] { return pd_status().printable == 1; }, 60000));
            printable = true;
            // The job, as the print applet will post it: the picture's object and its fileID.
            uint32_t handle = 0;
            ASSERT_EQ(pd_object_add_file(PICTURE, PD_TYPE_JPEG, nullptr, &handle), 0u);
            ASSERT_EQ(post_job({handle}), 0u);
            ASSERT_TRUE(wait_until([&] { return !printer->jobs().empty(); }, 60000));
            // A second job on a printer that falls silent half way through its 5 s page: lost to
            // the camera, whose next request times out.
            dly_tsk(1000);
            printer->set_page_time(5 * sim::SEC);
            ASSERT_EQ(post_job({handle}), 0u);
            dly_tsk(2000);
            printer->set_silent(true);
            ASSERT_TRUE(wait_until([&] { return printer->jobs().size() == 2; }, 60000));
            ASSERT_EQ(UIW_PostRequest(DPS_UI_GET_DEVICE_STATUS, nullptr), 0u);
            lost_timeout = wait_until(
                [] {
                    for (const std::string& l : core_log_tail(20))
                        if (l.find("[PB] Error: Timeout") != std::string::npos)
                            return true;
                    return false;
                },
                30000);
        },
        [&](pc_t& pc) {
            sim::usb_printer p(pc.host, dir / "printer");
            printer.peer = &p;
            p.run();
            asked = p.requests();
            jobs = p.jobs();
            printer.peer = nullptr;
        },
        [] { EXPECT_EQ(mw_usb_release_class(), 0); }, true, fstest::boot_storage);
    fstest::eject();
    std::remove(image.c_str());
    PD_ClearPrintFiles();

    EXPECT_TRUE(printable);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), "configurePrintService");
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "getCapability"), 12) << "8 items, 2 x 2 keyed by paper size";
    EXPECT_TRUE(usb_rig::posted(res, PB_MSG_CONNECTED));
    EXPECT_TRUE(usb_rig::posted(res, PB_MSG_PRINTABLE));
    EXPECT_TRUE(usb_rig::has_line(res, "[PB] Printer: 30010000"));
    EXPECT_TRUE(usb_rig::has_line(res, "     Product: SimPrint 100"));
    ASSERT_EQ(jobs.size(), 2u);
    ASSERT_EQ(jobs[0].files.size(), 1u);
    EXPECT_EQ(jobs[0].files[0].filename(), "job-0001-1.jpg");
    EXPECT_EQ(slurp(jobs[0].files[0]), slurp(jpeg)) << "the printed picture equals the card's file";
    EXPECT_EQ(jobs[0].end, "");
    EXPECT_EQ(jobs[1].end, "lost");
    EXPECT_EQ(slurp(dir / "printer" / "jobs.txt"), "job 1: 1 of 1 pictures, 1 copies\njob 2: 0 of 1 pictures, 1 copies, lost\n");
    EXPECT_TRUE(lost_timeout) << "the camera's request to the lost printer times out";
}

// Paper out and a jam reach the applet as device status with their texts; a silent printer
// gives the engine's time-out; the cable pulled gives one Disconnected.
TEST(pb_print, printer_faults_silence_and_the_cable_pulled)
{
    bool warned = false, fatal = false, timed_out = false, detached = false;
    usb_rig::peer_slot<sim::usb_printer> printer;
    auto res = usb_rig::run(
        false,
        [&] {
            // However the case ends, the cable comes out at its end, which ends the printer.
            struct pull_cable {
                ~pull_cable() { sim::usb_device_connector().plug(nullptr); }
            } at_end;
            ASSERT_EQ(mw_usb_start_image_class(), 0);
            ASSERT_TRUE(wait_until([] { return pd_status().printable == 1; }, 60000));
            printer->set_fault(sim::usb_printer::fault::paper_out);
            ASSERT_TRUE(wait_until([] { return pd_status().error_status == 1; }, 60000));
            warned = pd_status().error_reason == 0x73010100;
            printer->set_fault(sim::usb_printer::fault::jam);
            ASSERT_TRUE(wait_until([] { return pd_status().error_status == 2; }, 60000));
            fatal = pd_status().error_reason == 0x73010500;
            printer->set_silent(true);
            dly_tsk(100);
            SYSTIM t0{}, now{};
            get_tim(&t0);
            ASSERT_EQ(UIW_PostRequest(DPS_UI_GET_DEVICE_STATUS, nullptr), 0u);
            // The engine gives up 10 s after the printer read the request (never sooner).
            usb_rig::wait_for_pc([&] {
                get_tim(&now);
                for (const std::string& l : core_log_tail(20))
                    if (l.find("[PB] Error: Timeout") != std::string::npos)
                        return true;
                return systim_to_ms(now) - systim_to_ms(t0) > 30000;
            });
            EXPECT_GE(systim_to_ms(now) - systim_to_ms(t0), 10000u);
            timed_out = true;
            sim::usb_device_connector().plug(nullptr);
            detached = wait_until([] { return pd_status().state == 2; }, 60000);
        },
        [&](pc_t& pc) {
            test_support::temp_dir dir("pb_faults");
            sim::usb_printer p(pc.host, dir / "printer");
            printer.peer = &p;
            p.run();
            printer.peer = nullptr;
        },
        [] { EXPECT_EQ(mw_usb_release_class(), 0); });
    EXPECT_TRUE(warned);
    EXPECT_TRUE(fatal);
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(detached);
    EXPECT_TRUE(usb_rig::posted(res, PB_MSG_DEVICE_STATUS));
    EXPECT_TRUE(usb_rig::has_line(res, "[PB] Error: Warning Paper (Empty)"));
    EXPECT_TRUE(usb_rig::has_line(res, "[PB] Error: Fatal Paper (Jam)"));
    EXPECT_TRUE(usb_rig::has_line(res, "[PB] Error: Timeout (fffffffe, -2)"));
    EXPECT_TRUE(usb_rig::posted(res, PB_MSG_ERROR));
    EXPECT_EQ(std::count(res.messages.begin(), res.messages.end(), PB_MSG_DISCONNECTED), 1);
    EXPECT_TRUE(usb_rig::has_line(res, "[PB] SYS_Timeout"));
}

// A job of three pictures that the printer's paper runs out in: it stops paused after the first
// page with the paper warning, and once the paper is back the camera's continueJob brings the
// other two, each equal to the card's file. A second job, paused before its first page, is
// aborted by the camera: the printer ends it with nothing printed. The cable pulled half way
// through a third job's page ends it at the printer, and the camera hears the printer gone once.
TEST(pb_print, three_pictures_paused_continued_and_a_paused_job_aborted)
{
    test_support::temp_dir dir("pb_continue");
    struct picture {
        const char* name;
        const char* convert;  // ImageMagick's picture
    };
    const picture pictures[] = {{"TAVO0001.JPG", "-size 64x48 xc:blue"},
                                {"TAVO0002.JPG", "-size 640x480 gradient:red-blue"},
                                {"TAVO0003.JPG", "-size 320x240 pattern:checkerboard"}};
    const std::string image = dmfcard::build("pb_continue", {{"DCIM/100MEDIA", 0, false, true}});
    ASSERT_FALSE(image.empty());
    std::vector<std::string> card_files;
    for (const picture& p : pictures) {
        const std::string jpeg = dir.file(p.name), ppm = dir.file("p.ppm");
        ASSERT_TRUE(fstest::ok(fstest::run(std::string("convert ") + p.convert + " " + ppm + " && cjpeg -quality 85 " +
                                           ppm + " > " + jpeg)));
        ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, "-o " + jpeg + " ::DCIM/100MEDIA/")));
        card_files.push_back(slurp(jpeg));
    }
    fstest::insert(image);

    std::vector<std::string> asked;
    std::vector<sim::usb_printer::job_t> jobs;
    bool paused = false, warned = false, resumed = false, detached = false;
    int printable_after = -1;
    usb_rig::peer_slot<sim::usb_printer> printer;
    auto res = usb_rig::run(
        false,
        [&] {
            const auto stop = printer.stop_at_end();
            ASSERT_EQ(mw_usb_start_image_class(), 0);
            ASSERT_TRUE(wait_until([] { return pd_status().printable == 1; }, 60000));
            std::vector<uint32_t> handles;
            for (const picture& p : pictures) {
                uint32_t h = 0;
                const std::string path = std::string("D:\\DCIM\\100MEDIA\\") + p.name;
                ASSERT_EQ(pd_object_add_file(path.c_str(), PD_TYPE_JPEG, nullptr, &h), 0u);
                handles.push_back(h);
            }
            // The paper runs out while the first page prints.
            printer->set_page_time(2 * sim::SEC);
            ASSERT_EQ(post_job(handles), 0u);
            pb_job_progress_t progress{};
            ASSERT_TRUE(wait_until([&] { return pb_client_job_progress(&progress) && progress.pages_printed == 1; }, 60000));
            printer->set_fault(sim::usb_printer::fault::paper_out);
            paused = wait_until([] { return pd_status().print_service_status == 2; }, 60000);
            warned = pd_status().error_status == 1;
            printer->set_fault(sim::usb_printer::fault::ok);
            ASSERT_TRUE(wait_until([] { return pd_status().error_status == 0; }, 60000));
            EXPECT_EQ(pd_status().print_service_status, 2) << "paused until the camera says continue";
            ASSERT_EQ(UIW_PostRequest(DPS_UI_CONTINUE_JOB, nullptr), 0u);
            resumed = wait_until([&] { return printer->jobs().size() == 1; }, 60000);
            ASSERT_TRUE(wait_until([] { return pd_status().print_service_status == 0; }, 60000));

            // Out of paper before the next job's first page: paused at once, then aborted.
            printer->set_fault(sim::usb_printer::fault::paper_out);
            ASSERT_TRUE(wait_until([] { return pd_status().error_status == 1; }, 60000));
            ASSERT_EQ(post_job({handles[1], handles[2]}), 0u);
            ASSERT_TRUE(wait_until([] { return pd_status().print_service_status == 2; }, 60000));
            auto* abort = static_cast<dps_abort_job_t*>(dps_record_new(DPS_ABORT_JOB));
            abort->abort_style = 0;
            ASSERT_EQ(UIW_PostRequest(DPS_UI_ABORT_JOB, abort), 0u);
            ASSERT_TRUE(wait_until([&] { return printer->jobs().size() == 2; }, 60000));
            ASSERT_TRUE(wait_until([] { return pd_status().print_service_status == 0; }, 60000));

            // Paper again and a third job, whose cable is pulled half way through its first page.
            printer->set_fault(sim::usb_printer::fault::ok);
            ASSERT_TRUE(wait_until([] { return pd_status().error_status == 0; }, 60000));
            printer->set_page_time(4 * sim::SEC);
            ASSERT_EQ(post_job({handles[0]}), 0u);
            ASSERT_TRUE(wait_until([] { return pd_status().print_service_status == 1; }, 60000));
            dly_tsk(1000);
            sim::usb_device_connector().plug(nullptr);
            detached = wait_until([] { return pd_status().state == 2; }, 60000);
            printable_after = pd_status().printable;
        },
        [&](pc_t& pc) {
            sim::usb_printer p(pc.host, dir / "printer");
            printer.peer = &p;
            p.run();
            asked = p.requests();
            jobs = p.jobs();
            printer.peer = nullptr;
        },
        [] { EXPECT_EQ(mw_usb_release_class(), 0); }, true, fstest::boot_storage);
    fstest::eject();
    std::remove(image.c_str());

    EXPECT_TRUE(paused);
    EXPECT_TRUE(warned);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "continueJob"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "abortJob"), 1);
    ASSERT_EQ(jobs.size(), 3u);
    ASSERT_EQ(jobs[0].files.size(), 3u);
    for (size_t k = 0; k < 3; k++) {
        EXPECT_EQ(jobs[0].files[k].filename(), "job-0001-" + std::to_string(k + 1) + ".jpg");
        EXPECT_TRUE(slurp(jobs[0].files[k]) == card_files[k]) << "picture " << k + 1 << " equals the card's file";
    }
    EXPECT_TRUE(jobs[1].files.empty());
    EXPECT_EQ(slurp(dir / "printer" / "jobs.txt"),
              "job 1: 3 of 3 pictures, 1 copies\njob 2: 0 of 2 pictures, 1 copies, aborted\n"
              "job 3: 0 of 1 pictures, 1 copies, cable pulled\n");
    // The pulled cable: the printer gone once, the camera no longer able to print.
    EXPECT_TRUE(detached);
    EXPECT_EQ(printable_after, 0);
    EXPECT_EQ(std::count(res.messages.begin(), res.messages.end(), PB_MSG_DISCONNECTED), 1);
    EXPECT_TRUE(usb_rig::has_line(res, "[PB] Status: Paused"));
    EXPECT_TRUE(usb_rig::has_line(res, "[PB] Error: Warning Paper (Empty)"));
    EXPECT_TRUE(usb_rig::has_line(res, "[PB] Job Status: (3/3) 3"));
    EXPECT_TRUE(usb_rig::posted(res, PB_MSG_JOB_STATUS));
}

} // namespace
