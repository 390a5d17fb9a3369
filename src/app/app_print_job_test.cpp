// The print page's job through the real PictBridge service to the simulated printer: the card's
// photo arrives unchanged, with the copies the settings hold.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/world/usb_printer.h"
#include "src/app/app_print.h"
#include "src/app/app_print_caps.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/usb/msc.h"
#include "src/usb/pd_print_files.h"
#include "src/usb/pd_service.h"
#include "src/usb/usb_test_rig.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using usb_rig::pc_t;

// Reads in binary so that pictures compare byte for byte. A file that cannot be opened gives an
// empty string, which still fails a comparison with a picture that has content.
std::string slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// True once a minute of the camera's time has gone since it was made: the bound of every wait.
struct minute_gone_t {
    SYSTIM t0{};
    // The start time is taken on construction, so each object sets its own limit from the point
    // where it is declared.
    minute_gone_t() { get_tim(&t0); }
    bool operator()() const
    {
        SYSTIM now{};
        get_tim(&now);
        return systim_to_ms(now) - systim_to_ms(t0) > 60000;
    }
};

// The PC's side: the simulated printer on the cable, in step with the machine, until the camera's
// case stops it; the jobs it printed.
std::vector<sim::usb_printer::job_t> serve_printer(usb_rig::peer_slot<sim::usb_printer>& slot, pc_t& pc,
                                                   const fs::path& out, const std::string& caps = {})
{
    // The printer lives on this stack. The slot lends it to the camera's side while run() goes on,
    // and the pointer is cleared before the object dies; the jobs go back by value.
    sim::usb_printer p(pc.host, out, caps);
    slot.peer = &p;
    p.run();
    slot.peer = nullptr;
    return p.jobs();
}

// The still-image class started with the card's picture offered, the printer ready within a
// minute of the camera's time, and the print lists filled as the viewer fills them then.
void await_printer(const char* picture)
{
    // An ASSERT leaves only this function, not its caller, so the tests call it inside
    // ASSERT_NO_FATAL_FAILURE to stop there too.
    ASSERT_EQ(PD_AddPrintFile(picture), 0u);
    ASSERT_EQ(mw_usb_start_image_class(), 0);
    const minute_gone_t late;
    // The wait also ends when the minute is over, so the status is asserted afterwards to tell a
    // ready printer from a timeout.
    usb_rig::wait_for_pc([&] { return pd_status().printable == 1 || late(); });
    ASSERT_EQ(pd_status().printable, 1);
    print_caps_clear();
    pb_fill_printer_lists();
}

TEST(app_print_job, two_copies_of_the_card_s_photo_reach_the_printer)
{
    test_support::temp_dir dir("print_job");
    const std::string jpeg = dir.file("TAVO0001.JPG");
    // The two commands are joined by &&, so a failure of either one fails the test here and not
    // later as a wrong picture.
    ASSERT_TRUE(fstest::ok(fstest::run("convert -size 64x48 xc:red " + dir.file("p.ppm") + " && cjpeg -quality 80 " +
                                       dir.file("p.ppm") + " > " + jpeg)));
    const std::string image = dmfcard::build("print_job", {{"DCIM/100MEDIA", 0, false, true}});
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, "-o " + jpeg + " ::DCIM/100MEDIA/")));
    fstest::insert(image);

    static const char* const PICTURE = "D:\\DCIM\\100MEDIA\\TAVO0001.JPG";
    static const char16_t WIDE[] = u"D:\\DCIM\\100MEDIA\\TAVO0001.JPG";
    // U+00C4 is not below 0x80, so narrow() returns false for this path and pb_start_print gives
    // up before it adds an object or posts a record.
    static const char16_t NOT_DPS[] = u"D:\\DCIM\\100MEDIA\\T\u00c4VO0001.JPG";
    usb_rig::peer_slot<sim::usb_printer> printer;
    // Each result starts at the value its check rejects, so a camera side that returns early
    // cannot pass by default.
    int32_t accepted = -1, refused = 0, info_rc = -1;
    std::string product;
    std::vector<uint32_t> qualities, file_types, paper_sizes;
    std::vector<sim::usb_printer::job_t> jobs;
    usb_rig::run(
        false,
        [&] {
            // Held in a variable so that it lasts until the lambda ends, also when an ASSERT
            // returns early.
            const auto stop = printer.stop_at_end();
            // The printer's information and lists as the viewer reads them when it becomes ready.
            ASSERT_NO_FATAL_FAILURE(await_printer(PICTURE));
            printer_info_t info{};
            info_rc = pb_get_printer_info(&info);
            // Copied into a string, with null turned into an empty one, because the check runs
            // after the rig has finished.
            product = info.product ? info.product : "";
            // Copies a list into a vector of the test's own, as the lists are checked only after
            // the run.
            const auto copy = [](print_list_t l) {
                const auto s = print_caps_list(l);
                return std::vector<uint32_t>(s.begin(), s.end());
            };
            qualities = copy(PRINT_LIST_QUALITY);
            file_types = copy(PRINT_LIST_FILE_TYPE);
            paper_sizes = copy(PRINT_LIST_PAPER_SIZE);
            print_job_t job{};
            job.one = 1;
            // The same job is started twice and only the path differs, so the refusal can come
            // from nothing but the path. file_name stays null, which pb_start_print takes as no
            // file name to print.
            job.path = NOT_DPS;
            job.copies = 2;
            job.date = "2026/12/17";
            refused = pb_start_print(job);
            job.path = WIDE;
            accepted = pb_start_print(job);
            const minute_gone_t late;
            usb_rig::wait_for_pc([&] { return !printer->jobs().empty() || late(); });
        },
        [&](pc_t& pc) { jobs = serve_printer(printer, pc, dir / "printer"); },
        [] { EXPECT_EQ(mw_usb_release_class(), 0); }, true, fstest::boot_storage);
    // The card is ejected before its image file is removed.
    fstest::eject();
    std::remove(image.c_str());
    PD_ClearPrintFiles();

    EXPECT_EQ(info_rc, 0);
    EXPECT_EQ(product, "SimPrint 100");
    EXPECT_FALSE(qualities.empty());
    for (uint32_t q : qualities)
        EXPECT_TRUE(q >= 588 && q <= 592) << q;
    EXPECT_FALSE(file_types.empty());
    EXPECT_FALSE(paper_sizes.empty());
    for (uint32_t p : paper_sizes)
        EXPECT_TRUE(p >= 595 && p <= 628) << p << ": a named paper size";
    EXPECT_LT(refused, 0) << "a path the printer cannot be given is refused";
    EXPECT_EQ(accepted, 0);
    // Exactly one job also shows that the refused start printed nothing. It is an ASSERT because
    // the lines below index jobs[0].
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].copies, 2);
    EXPECT_EQ(jobs[0].date, "2026/12/17");
    ASSERT_EQ(jobs[0].files.size(), 1u);
    EXPECT_EQ(slurp(jobs[0].files[0]), slurp(jpeg)) << "the printed picture equals the card's file";
    EXPECT_NE(slurp(dir / "printer" / "jobs.txt").find("job 1: 1 of 1 pictures, 2 copies"), std::string::npos);
}

TEST(app_print_job, an_index_sheet_and_all_photos_of_the_folder_reach_the_printer)
{
    test_support::temp_dir dir("print_folder");
    const std::string red = dir.file("TAVO0001.JPG"), blue = dir.file("TAVO0002.JPG"), note = dir.file("NOTE.TXT");
    // The pictures differ in colour and in shape, so a swapped or doubled photo would show up in
    // the comparison of their bytes.
    ASSERT_TRUE(fstest::ok(fstest::run("convert -size 64x48 xc:red " + red + " && convert -size 48x64 xc:blue " + blue +
                                       " && echo note > " + note)));
    // 100MEDIA gets the two photos and the note, while 101MEDIA stays without files for the
    // refused index print.
    const std::string image = dmfcard::build("print_folder", {{"DCIM/100MEDIA", 0, false, true}, {"DCIM/101MEDIA", 0, false, true}});
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, "-o " + red + " " + blue + " " + note + " ::DCIM/100MEDIA/")));
    fstest::insert(image);
    // The index code has to be among the layouts: set_job_config asks for 0x57000000 | 0xfe << 16,
    // which is 57FE0000, and an index print fails if that is not taken. The temporary stream
    // closes at the end of the statement, so the file is complete before the printer reads it.
    std::ofstream(dir.file("caps.xml")) << "<caps><layouts>57000000 57010000 57FE0000</layouts></caps>";

    static const char* const PICTURE = "D:\\DCIM\\100MEDIA\\TAVO0001.JPG";
    usb_rig::peer_slot<sim::usb_printer> printer;
    // The starts that must succeed begin at -1 and the two that must fail begin at 0, so a call
    // that was not reached fails its check.
    int32_t index_rc = -1, all_rc = -1, one_rc = -1, empty_rc = 0, missing_rc = 0, status_rc = -1;
    print_job_status_t status{};
    std::vector<sim::usb_printer::job_t> jobs;
    usb_rig::run(
        false,
        [&] {
            const auto stop = printer.stop_at_end();
            ASSERT_NO_FATAL_FAILURE(await_printer(PICTURE));
            // One limit is shared by all the waits below, so the three jobs together have a
            // minute; once it has passed, the remaining waits end at once.
            const minute_gone_t within_a_minute;
            const auto printed = [&](size_t n) { return printer->jobs().size() == n || within_a_minute(); };
            // A job counted by the printer may not yet be over for the camera's service, so the
            // next start also waits for this status to return to 0.
            const auto idle = [&] { return pd_status().print_service_status == 0 || within_a_minute(); };
            print_job_t job{};
            job.one = 1;
            job.date = "";
            // Both refusals come before the good jobs. An existing folder without photos leaves
            // the list of handles empty, and start_folder_job returns -1 without posting a record.
            job.path = u"D:\\DCIM\\101MEDIA";
            empty_rc = pb_start_index_print(job);
            job.path = u"D:\\DCIM\\999MEDIA";
            missing_rc = pb_start_print_all(job);
            job.path = u"D:\\DCIM\\100MEDIA";
            // layout_given is still 0 here; an index print takes code 0xfe whatever the job's
            // layout says.
            index_rc = pb_start_index_print(job);
            usb_rig::wait_for_pc([&] { return printed(1); });
            usb_rig::wait_for_pc(idle);
            // Layout 1 passes through layout_code unchanged and becomes 57010000.
            job.layout_given = 1;
            job.layout = 1;
            all_rc = pb_start_print_all(job);
            usb_rig::wait_for_pc([&] { return printed(2); });
            // Read before the third job starts, so the numbers belong to the two-photo job.
            status_rc = pb_get_job_status(&status);
            // One photo with the Index layout setting: the printer's index code, not the setting.
            usb_rig::wait_for_pc(idle);
            job.path = u"D:\\DCIM\\100MEDIA\\TAVO0001.JPG";
            // layout_given is still 1 from the job before. The setting is 251, or 0xfb, and
            // layout_code turns it into 0xfe; passed on unchanged it would have given 57FB0000.
            job.layout = PRINT_LAYOUT_INDEX;
            one_rc = pb_start_print(job);
            usb_rig::wait_for_pc([&] { return printed(3); });
        },
        [&](pc_t& pc) { jobs = serve_printer(printer, pc, dir / "printer", dir.file("caps.xml")); },
        [] { EXPECT_EQ(mw_usb_release_class(), 0); }, true, fstest::boot_storage);
    fstest::eject();
    std::remove(image.c_str());
    PD_ClearPrintFiles();

    EXPECT_LT(empty_rc, 0) << "a folder without photos";
    EXPECT_LT(missing_rc, 0) << "a folder that is not there";
    EXPECT_EQ(index_rc, 0);
    EXPECT_EQ(all_rc, 0);
    EXPECT_EQ(one_rc, 0);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].layout, "57FE0000");
    EXPECT_EQ(jobs[1].layout, "57010000");
    EXPECT_EQ(jobs[2].layout, "57FE0000");
    // The third job holds a single photo, so it is dropped before the loop that expects two files
    // in each job.
    jobs.pop_back();
    for (const auto& j : jobs) {
        ASSERT_EQ(j.files.size(), 2u) << "the two photos, not the note";
        // Joining the files checks their order as well as their content.
        EXPECT_EQ(slurp(j.files[0]) + slurp(j.files[1]), slurp(red) + slurp(blue));
    }
    EXPECT_EQ(status_rc, 0);
    EXPECT_EQ(status.done, 2u);
    EXPECT_EQ(status.total, 2u);
    EXPECT_EQ(status.images, 2u);
}

TEST(app_print_job, the_date_printed_is_the_photo_s_day)
{
    struct Case {
        const char* in;
        size_t in_size, out_size;
        const char* want;
    };
    // An in_size of 24 is longer than these texts, so the copy has to stop at the terminator or
    // the space. In the third row 7 characters give "2026:12"; in the fourth, 5 bytes of output
    // hold four characters and the terminator.
    const Case cases[] = {
        {"2026:12:17 10:20:30", 24, 64, "2026/12/17"},
        {"2026:12:17", 24, 64, "2026/12/17"},
        {"2026:12:17 10:20:30", 7, 64, "2026/12"},  // the field's end
        {"2026:12:17", 24, 5, "2026"},              // the output's end
        {"", 24, 64, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        // Filled with a non-zero byte so that a missing terminator is not hidden by zeros already
        // there.
        std::memset(out, 'x', sizeof out);
        print_date_from_media(c.in, c.in_size, out, c.out_size);
        EXPECT_STREQ(out, c.want);
    }
}

} // namespace
