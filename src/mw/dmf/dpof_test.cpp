// Print orders on a card image: the auto-print file's text, a round trip through it, files made by
// print kiosks, the entry pages and the rewrite through a work file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/dmf/dmf_lists_test_util.h"
#include "src/mw/dmf/dpof.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/mw_wstr.h"

namespace {

mw_arg_t dpof_arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

class dpof_card : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<dmfcard::file_t> files = dmfcard::dcf_tree(100, 1, 1, 3, "JPG");
        const auto more = dmfcard::dcf_tree(101, 1, 1, 1, "JPG");
        const auto many = dmfcard::dcf_tree(102, 1, 1, 70, "JPG", 16);
        files.insert(files.end(), more.begin(), more.end());
        files.insert(files.end(), many.begin(), many.end());
        image = dmfcard::build(::testing::UnitTest::GetInstance()->current_test_info()->name(), files);
        ASSERT_FALSE(image.empty());
    }
    void TearDown() override { std::remove(image.c_str()); }
    void put(const std::string& name, const std::string& text)
    {
        const std::string f = image + ".txt";
        std::ofstream(f, std::ios::binary) << text;
        fstest::mtools("mmd", image, "::MISC");
        ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, "-o " + f + " ::" + name)));
        std::remove(f.c_str());
    }
    std::string get(const std::string& name)
    {
        const std::string f = image + ".out";
        std::remove(f.c_str());
        fstest::mtools("mcopy", image, "-n ::" + name + " " + f);
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::remove(f.c_str());
        return ss.str();
    }
    // Runs body on the booted card with the print orders registered and started.
    template <typename F>
    void on_card(F body)
    {
        fstest::insert(image);
        sim::run_in_task([&] {
            dmflists::start_dcf(DMF_VR_PHOTO);
            dpof_forget();
            ASSERT_EQ(mw_dpof_cmd(MW_DPOF_REGISTER, dpof_arg(&dpof_ops), 0), 0);
            const uint32_t on = 1;
            ASSERT_EQ(mw_dpof_cmd(DPOF_START, dpof_arg(&on), 0), 0);
            body();
            mw_registry_clear();
        });
        fstest::eject();
    }
    std::string image;
};

const char16_t* const P1 = u"D:\\DCIM\\100MEDIA\\TAVO0001.JPG";
const char16_t* const P2 = u"D:\\DCIM\\100MEDIA\\TAVO0002.JPG";
const char16_t* const P3 = u"D:\\DCIM\\100MEDIA\\TAVO0003.JPG";
const char16_t* const Q1 = u"D:\\DCIM\\101MEDIA\\TAVO0001.JPG";

int order(const char16_t* name, uint32_t qty, uint32_t type, uint32_t write)
{
    mw_dpof_set_t rec{name, qty, type, write};
    return mw_dpof_cmd(DPOF_SET_ORDER, dpof_arg(&rec), 0);
}

const char* const GOLDEN = "[HDR]\r\n"
                           "GEN REV=01.10\r\n"
                           "GEN CRT=\"Tavrolinx\" -01.10\r\n"
                           "\r\n"
                           "[JOB]\r\n"
                           "PRT PID=001\r\n"
                           "PRT TYP=STD\r\n"
                           "PRT QTY=012\r\n"
                           "IMG FMT=EXIF2 -J\r\n"
                           "<IMG SRC = \"../DCIM/100MEDIA/TAVO0001.JPG\">\r\n"
                           "\r\n"
                           "[JOB]\r\n"
                           "PRT PID=002\r\n"
                           "PRT TYP=IDX\r\n"
                           "PRT QTY=001\r\n"
                           "IMG FMT=EXIF2 -J\r\n"
                           "IMG SRC = \"../DCIM/100MEDIA/TAVO0002.JPG\"\r\n"
                           "IMG SRC = \"../DCIM/100MEDIA/TAVO0003.JPG\"\r\n"
                           "\r\n"
                           "[JOB]\r\n"
                           "PRT PID=003\r\n"
                           "PRT TYP=STD\r\n"
                           "PRT QTY=003\r\n"
                           "IMG FMT=EXIF2 -J\r\n"
                           "<IMG SRC = \"../DCIM/101MEDIA/TAVO0001.JPG\">\r\n"
                           "\r\n";

TEST_F(dpof_card, orders_give_the_golden_file_and_load_back_the_same)
{
    on_card([&] {
        EXPECT_EQ(mw_dpof_cmd(MW_DPOF_REGISTER, dpof_arg(&dpof_ops), 0), -1);
        EXPECT_TRUE(mw_printed("DPOF has been registered.", 2));
        ASSERT_EQ(mw_dpof_cmd(DPOF_LOAD, dpof_arg(u"D:"), 0), 0);
        EXPECT_EQ(order(P1, 5, DPOF_STD, 0), 0);
        EXPECT_EQ(order(P1, 12, DPOF_STD, 0), 0) << "the same photo again replaces its quantity";
        EXPECT_EQ(order(P2, 1, DPOF_IDX, 0), 0);
        EXPECT_EQ(order(P3, 4, DPOF_IDX, 0), 0);
        EXPECT_EQ(order(u"D:\\DCIM\\100MEDIA\\TAVO0009.JPG", 1, DPOF_STD, 0), -1) << "no such file";
        EXPECT_EQ(order(Q1, 3, DPOF_STD, 1), 0);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_TOTAL, 0, 0), 20);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(P1), 0), 12);
    });
    EXPECT_EQ(get("MISC/AUTPRINT.MRK"), GOLDEN);
    EXPECT_TRUE(fstest::ok(fstest::run("fsck.fat -n " + image)));

    // Loaded again: the same entries (an index run takes its first quantity) and the same text.
    on_card([&] {
        ASSERT_EQ(mw_dpof_cmd(DPOF_LOAD, dpof_arg(u"D:"), 0), 0);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(P1), 0), 12);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(P3), 0), 1);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(Q1), 0), 3);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_TOTAL, 0, 0), 17);
        // Removing with the write flag rewrites the file at once.
        EXPECT_EQ(mw_dpof_cmd(DPOF_REMOVE, dpof_arg(P2), 1), 0);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_TOTAL, 0, 0), 16);
    });
    const std::string after = get("MISC/AUTPRINT.MRK");
    EXPECT_EQ(after.find("TAVO0002"), std::string::npos);
    EXPECT_NE(after.find("IMG SRC = \"../DCIM/100MEDIA/TAVO0003.JPG\"\r\n"), std::string::npos);
    EXPECT_EQ(get("MISC/AUTPRINT.MR_"), "");
}

TEST_F(dpof_card, kiosk_files_keep_their_valid_entries)
{
    std::string text = "[HDR]\nGEN REV=01.00\n\n[JOB]\nPRT QTY=2\nPRT TYP=STD\n"
                       "<IMG SRC = \"./DCIM/100MEDIA/TAVO0001.JPG\">\n"  // LF ends, "./", qty unpadded
                       "[JOB]\r\nPRT QTY=007\r\n"
                       "IMG SRC = \"../DCIM/100MEDIA/TAVO0002.JPG\r\n"    // missing quote: skipped
                       "[\r\n<\r\nIM\r\nPRT Q\r\nPRT T\r\n"                // short lines
                       "IMG SRC = \"../" + std::string(300, 'A') + "\"\r\n"; // 300-character path
    // About a megabyte of lines, each one long beyond any DPOF line, then one more valid job.
    const std::string junk(1000, 'x');
    for (int i = 0; i < 1000; ++i)
        text += junk + "\r\n";
    text += "[JOB]\r\nPRT QTY=004\r\nPRT TYP=IDX\r\nIMG SRC = \"../DCIM/101MEDIA/TAVO0001.JPG\"";
    put("MISC/AUTPRINT.MRK", text);
    on_card([&] {
        ASSERT_EQ(mw_dpof_cmd(DPOF_LOAD, dpof_arg(u"D:"), 0), 0);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(P1), 0), 2);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(P2), 0), 0);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(Q1), 0), 4);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_TOTAL, 0, 0), 6);
    });
    const std::string out = get("MISC/AUTPRINT.MRK");
    EXPECT_NE(out.find("PRT TYP=IDX\r\nPRT QTY=004\r\n"), std::string::npos);
    EXPECT_LT(out.size(), 1000u);
}

// Every job starts at one print: a job without a quantity line never inherits the job before it.
// The file the camera writes back, as mtype shows it, prints each photo's own quantity.
TEST_F(dpof_card, a_job_without_a_quantity_prints_one)
{
    const std::string p1 = "\"../DCIM/100MEDIA/TAVO0001.JPG\"", p2 = "\"../DCIM/100MEDIA/TAVO0002.JPG\"",
                      p3 = "\"../DCIM/100MEDIA/TAVO0003.JPG\"";
    struct Case {
        const char* what;
        std::string text;
        int q1, q2, q3; // the quantities loaded, 0 for no entry
    } const cases[] = {
        {"a standard job after a job of five",
         "[HDR]\r\nGEN REV=01.00\r\n\r\n[JOB]\r\nPRT PID=001\r\nPRT TYP=STD\r\nPRT QTY=005\r\n<IMG SRC = " + p1 +
             ">\r\n\r\n[JOB]\r\nPRT PID=002\r\nPRT TYP=STD\r\n<IMG SRC = " + p2 + ">\r\n",
         5, 1, 0},
        {"an index job after a job of five",
         "[JOB]\nPRT QTY=5\n<IMG SRC = " + p1 + ">\n[JOB]\nPRT TYP=IDX\nIMG SRC = " + p2 + "\nIMG SRC = " + p3 + "\n",
         5, 1, 1},
        {"a job of five after a job without a quantity",
         "[JOB]\r\n<IMG SRC = " + p2 + ">\r\n[JOB]\r\nPRT QTY=005\r\n<IMG SRC = " + p3 + ">\r\n", 0, 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("MISC/AUTPRINT.MRK", c.text);
        on_card([&] {
            ASSERT_EQ(mw_dpof_cmd(DPOF_LOAD, dpof_arg(u"D:"), 0), 0);
            EXPECT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(P1), 0), c.q1);
            EXPECT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(P2), 0), c.q2);
            EXPECT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(P3), 0), c.q3);
            EXPECT_EQ(mw_dpof_cmd(DPOF_GET_TOTAL, 0, 0), c.q1 + c.q2 + c.q3);
        });
        // Each job of the rewritten file, as a printer reads it: the job holding P2 prints one.
        const std::string shown = fstest::mtools("mtype", image, "::MISC/AUTPRINT.MRK");
        const size_t at = shown.find("TAVO0002.JPG");
        ASSERT_NE(at, std::string::npos) << shown;
        const size_t job = shown.rfind("[JOB]", at);
        ASSERT_NE(job, std::string::npos) << shown;
        EXPECT_NE(shown.substr(job, at - job).find("PRT QTY=001\r\n"), std::string::npos) << shown;
        if (c.q1) {
            const size_t at1 = shown.find("TAVO0001.JPG");
            ASSERT_NE(at1, std::string::npos) << shown;
            const size_t job1 = shown.rfind("[JOB]", at1);
            EXPECT_NE(shown.substr(job1, at1 - job1).find("PRT QTY=005\r\n"), std::string::npos) << shown;
        }
    }
    EXPECT_TRUE(fstest::ok(fstest::run("fsck.fat -n " + image)));
}

TEST_F(dpof_card, pages_grow_and_shrink_and_a_cut_rewrite_is_repaired)
{
    // 70 photos by index lines: a second page of entries.
    std::string text = "[JOB]\r\nPRT QTY=001\r\nPRT TYP=STD\r\n";
    for (int i = 1; i <= 70; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "<IMG SRC = \"../DCIM/102MEDIA/TAVO%04d.JPG\">\r\n", i);
        text += line;
    }
    // A rewrite cut after its work file was complete but before the rename.
    put("MISC/AUTPRINT.MR_", text);
    on_card([&] {
        ASSERT_EQ(mw_dpof_cmd(DPOF_LOAD, dpof_arg(u"D:"), 0), 0);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_TOTAL, 0, 0), 70);
        for (int i : {70, 65, 1, 64, 2}) {
            char16_t name[40];
            char buf[40];
            std::snprintf(buf, sizeof buf, "D:\\DCIM\\102MEDIA\\TAVO%04d.JPG", i);
            wstr_from_ascii(buf, name);
            ASSERT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(name), 0), 1) << i;
            EXPECT_EQ(mw_dpof_cmd(DPOF_REMOVE, dpof_arg(name), 0), 0);
            EXPECT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(name), 0), 0) << i;
        }
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_TOTAL, 0, 0), 65);
        EXPECT_EQ(mw_dpof_cmd(DPOF_CLEAR_ALL, 0, 0), 0);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_TOTAL, 0, 0), 0);
    });
    EXPECT_EQ(get("MISC/AUTPRINT.MR_"), "");
    EXPECT_EQ(get("MISC/AUTPRINT.MRK"), "[HDR]\r\nGEN REV=01.10\r\nGEN CRT=\"Tavrolinx\" -01.10\r\n\r\n");

    // A work file beside its list is an unfinished rewrite: it goes, the list stays.
    put("MISC/AUTPRINT.MR_", "[JOB]\r\nPRT QTY=009\r\n<IMG SRC = \"../DCIM/100MEDIA/TAVO0001.JPG\">\r\n");
    on_card([&] {
        ASSERT_EQ(mw_dpof_cmd(DPOF_LOAD, dpof_arg(u"D:"), 0), 0);
        EXPECT_EQ(mw_dpof_cmd(DPOF_GET_TOTAL, 0, 0), 0);
    });
    EXPECT_EQ(get("MISC/AUTPRINT.MR_"), "");
    EXPECT_TRUE(fstest::ok(fstest::run("fsck.fat -n " + image)));
}

// The 32-byte directory entry of a short name ("AUTPRINTMRK") in the image, with its first cluster
// set to cluster when set is true; empty when the name is not found.
std::string dir_entry(const std::string& image, const char* name83, bool set = false, uint32_t cluster = 0)
{
    // The card's few files lie in its first megabytes.
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out | std::ios::ate);
    std::string all(std::min(size_t(f.tellg()), size_t(4) << 20), '\0');
    f.seekg(0);
    f.read(all.data(), std::streamsize(all.size()));
    for (size_t at = 0; at + 32 <= all.size(); at += 32) {
        if (all.compare(at, 11, name83) != 0 || (all[at + 11] & 0x18))
            continue;
        if (set) {
            const uint8_t b[4] = {uint8_t(cluster >> 16), uint8_t(cluster >> 24), uint8_t(cluster), uint8_t(cluster >> 8)};
            f.seekp(std::streamoff(at + 20));
            f.write(reinterpret_cast<const char*>(b), 2);
            f.seekp(std::streamoff(at + 26));
            f.write(reinterpret_cast<const char*>(b + 2), 2);
            all.replace(at + 20, 2, reinterpret_cast<const char*>(b), 2);
            all.replace(at + 26, 2, reinterpret_cast<const char*>(b + 2), 2);
        }
        return all.substr(at, 32);
    }
    return "";
}

// A print-order file that is there but cannot be opened (its chain broken on a PC, or held open by
// a writer) fails the load and is left exactly as it is: rewriting it from the empty list would
// lose every order in it.
TEST_F(dpof_card, an_unopenable_file_fails_the_load_and_stays_as_it_is)
{
    const std::string text = "[JOB]\r\nPRT QTY=002\r\n<IMG SRC = \"../DCIM/100MEDIA/TAVO0001.JPG\">\r\n";
    struct Case {
        const char* what;
        bool broken;      // the entry's first cluster replaced by cluster
        uint32_t cluster;
    };
    const Case cases[] = {
        {"a first cluster past the volume", true, 0x0ffffff0u},
        {"a size without a cluster", true, 0},
        {"held open by a writer", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("MISC/AUTPRINT.MRK", text);
        const std::string good = dir_entry(image, "AUTPRINTMRK");
        ASSERT_EQ(good.size(), 32u);
        auto byte = [&](size_t i) { return uint32_t(uint8_t(good[i])); };
        const uint32_t first = byte(26) | byte(27) << 8 | byte(20) << 16 | byte(21) << 24;
        const std::string before = dir_entry(image, "AUTPRINTMRK", c.broken, c.cluster);
        on_card([&] {
            ff_file_t* writer = c.broken ? nullptr : ff_fopen(u"D:\\MISC\\AUTPRINT.MRK", u"a");
            ASSERT_EQ(writer != nullptr, !c.broken);
            EXPECT_EQ(mw_dpof_cmd(DPOF_LOAD, dpof_arg(u"D:"), 0), -1);
            EXPECT_TRUE(mw_printed("DPOF: D:\\MISC\\AUTPRINT.MRK cannot be read; kept as it is", 2));
            EXPECT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(P1), 0), 0);
            EXPECT_EQ(mw_dpof_cmd(DPOF_GET_TOTAL, 0, 0), 0);
            if (writer)
                ff_fclose(writer);
        });
        EXPECT_EQ(dir_entry(image, "AUTPRINTMRK"), before);
        EXPECT_EQ(dir_entry(image, "AUTPRINTMR_"), "") << "no work file left";
        // The same file, readable again, loads.
        if (c.broken) {
            dir_entry(image, "AUTPRINTMRK", true, first);
        } else {
            EXPECT_EQ(get("MISC/AUTPRINT.MRK"), text);
        }
        on_card([&] {
            ASSERT_EQ(mw_dpof_cmd(DPOF_LOAD, dpof_arg(u"D:"), 0), 0);
            EXPECT_EQ(mw_dpof_cmd(DPOF_GET_QTY, dpof_arg(P1), 0), 2);
        });
    }
}

} // namespace
