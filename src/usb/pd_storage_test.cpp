// PictBridge objects on a card: handles and the registries, the object list from the print
// files, object information and data, getFileID, and the picture headers held against exiftool.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/usb/pd_object.h"
#include "src/usb/pd_pict_header.h"
#include "src/usb/pd_print_files.h"
#include "src/usb/pd_storage.h"
#include "src/usb/pd_test_util.h"
#include "src/usb/ptp_dataset.h"
#include "src/usb/ptp_test_initiator.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary. A file that cannot be opened gives an empty string rather than
// an error, and the header test relies on that for pictures that have no extracted thumbnail.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Strips line ends and blanks from the end only, so "320\r\n" becomes "320"; leading blanks stay.
std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

using pdtest::narrow;

// The pictures, made once with the PC tools: name on the card and the commands that make it.
struct picture_t {
    const char* name;
    // Both marks are replaced wherever they stand, unquoted, so the work folder's path must hold
    // no blanks and no "$F" or "$D" of its own.
    const char* make;  // shell, $D the work folder, $F the file
};

const picture_t PICTURES[] = {
    // A camera's JPEG: Exif directly after the start marker, a JPEG thumbnail in IFD1.
    {"EXIFLE.JPG", "convert -size 160x120 plasma:fractal -seed 7 -quality 95 $D/t.jpg && convert -size 320x240 gradient:red-blue $F && "
                   "exiftool -q -overwrite_original -JFIF:all= '-ThumbnailImage<=$D/t.jpg' "
                   "'-DateTimeOriginal=2010:12:02 18:11:03' '-ModifyDate=2011:01:05 10:00:00' "
                   "-ExifImageWidth=320 -ExifImageHeight=240 -ExifVersion=0230 $F"},
    {"EXIFBE.JPG", "convert -size 64x48 xc:blue $D/t.jpg && convert -size 320x240 gradient:red-blue $F && "
                   "exiftool -q -overwrite_original -JFIF:all= -ExifByteOrder=MM '-ThumbnailImage<=$D/t.jpg' "
                   "'-DateTimeOriginal=2010:12:02 18:11:03' '-ModifyDate=2011:01:05 10:00:00' "
                   "-ExifImageWidth=320 -ExifImageHeight=240 -ExifVersion=0230 $F"},
    // Exif without IFD1 and without DateTimeOriginal.
    {"NOIFD1.JPG", "convert -size 80x60 xc:green $F && exiftool -q -overwrite_original -JFIF:all= "
                   "'-ModifyDate=2012:03:04 05:06:07' -ExifImageWidth=80 -ExifImageHeight=60 -ExifVersion=0230 $F"},
    // cjpeg: JFIF, no Exif.
    {"PLAIN.JPG", "convert -size 100x50 xc:red $D/p.ppm && cjpeg -quality 80 $D/p.ppm > $F"},
    // Exif after a JFIF segment is not a camera's Exif.
    {"LATEEXIF.JPG", "convert -size 100x50 xc:red $D/p.ppm && cjpeg $D/p.ppm > $F && exiftool -q -overwrite_original "
                     "'-DateTimeOriginal=2010:12:02 18:11:03' -ExifImageWidth=100 -ExifVersion=0230 $F"},
    {"PIC.TIF", "convert -size 40x30 xc:white -compress none $F && exiftool -q -overwrite_original "
                "'-DateTimeOriginal=2013:07:08 09:10:11' -ExifImageWidth=40 -ExifImageHeight=30 -ExifVersion=0230 $F"},
    {"PIC.BMP", "convert -size 16x16 xc:white BMP3:$F"},
};

// The card image is built once for the suite, and each test then inserts it, boots the storage and
// starts the object manager anew through on_card. Handles therefore begin at the same numbers in
// every test, and the tests can name an object by a fixed handle such as 2.
class pd_objects : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = pictures();
        ASSERT_FALSE(dir.empty());
        // The process id keeps test programs running side by side out of each other's extracted
        // thumbnails.
        work = testing::TempDir() + "pd_objects_" + std::to_string(getpid());
        fs::create_directories(work);
        // The picture folder has to be on the image already, because mcopy below copies into it
        // and does not create it.
        std::vector<dmfcard::file_t> files = {{"MISC/AUTPRINT.MRK", 200}, {"DCIM/100MEDIA", 0, false, true}};
        image = dmfcard::build("pd_objects", files);
        ASSERT_FALSE(image.empty());
        std::string copy;
        // Leaves out what the commands left behind besides the pictures. The marker is compared by
        // its whole name because std::filesystem gives a name like ".done" no extension.
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() != ".ppm" && e.path().filename() != "t.jpg" && e.path().filename() != ".done")
                copy += " " + e.path().string();
        // One mcopy call takes all the files; copy begins with a blank, which separates the first
        // path from -o. That option overwrites without asking, so the call cannot stop at a
        // prompt.
        ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, "-o" + copy + " ::DCIM/100MEDIA/")));
    }
    // Removes only what belongs to this process. The shared pictures stay for the other test
    // programs of the run.
    static void TearDownTestSuite()
    {
        std::remove(image.c_str());
        fs::remove_all(work);
    }

    // The pictures, made once for all the test programs of a run (the run's scratch folder goes
    // with it): made aside and renamed into place, so a program never sees half of them.
    static std::string pictures()
    {
        const std::string shared = testing::TempDir() + "pd_pictures";
        // The marker decides, not the folder: it is written after the last picture, so a folder
        // that has it is complete.
        if (fs::exists(shared + "/.done"))
            return shared;
        const std::string mine = shared + "." + std::to_string(getpid());
        fs::create_directories(mine);
        for (const picture_t& p : PICTURES) {
            std::string cmd = p.make;
            // Searches from the beginning after each replacement until no mark is left, so a
            // command may name the file several times, as the exiftool ones do.
            for (std::string::size_type at; (at = cmd.find("$F")) != std::string::npos;)
                cmd.replace(at, 2, mine + "/" + p.name);
            for (std::string::size_type at; (at = cmd.find("$D")) != std::string::npos;)
                cmd.replace(at, 2, mine);
            const std::string out = fstest::run(cmd);
            if (!fstest::ok(out)) {
                ADD_FAILURE() << p.name << ": " << out;
                // The empty name makes the suite's set-up stop at its check of dir, before a card
                // image is built from an incomplete folder.
                return "";
            }
        }
        // Broken pictures: cut inside the Exif directory, and bits flipped through the headers.
        const std::string exif = slurp(mine + "/EXIFLE.JPG");
        // With the first directory directly behind the TIFF header, its entries begin at byte 22
        // (2 start marker, 4 segment head, 6 "Exif", 8 TIFF header, 2 entry count). At 12 bytes
        // each, 60 bytes hold three whole entries and 2 bytes of a fourth, so the entry count
        // promises more than the file has.
        std::ofstream(mine + "/CUT.JPG", std::ios::binary) << exif.substr(0, 60);
        std::string flipped = exif;
        // Starting at 2 keeps the JPEG start marker, so the file still looks like a JPEG at first.
        // Every seventh byte from there up to offset 394 is changed, beginning with the 0xFF of
        // the first segment's marker, which becomes 0xA5.
        for (size_t i = 2; i < 400 && i < flipped.size(); i += 7)
            flipped[i] = char(flipped[i] ^ 0x5a);
        std::ofstream(mine + "/FLIP.JPG", std::ios::binary) << flipped;
        // The explicit length 8 is needed because the text holds a zero byte, which would
        // otherwise end it after four. The segment gives its length as 1, though a JPEG length
        // counts its own two bytes, so a reader that subtracts 2 without checking would wrap to a
        // huge size.
        std::ofstream(mine + "/SHORTSEG.JPG", std::ios::binary) << std::string("\xFF\xD8\xFF\xE0\x00\x01\xFF\xD9", 8);
        // Has to be the last file written and has to come before the rename, so that the shared
        // folder never appears without it.
        std::ofstream(mine + "/.done") << "";
        std::error_code ec;
        // The error-code form does not throw. Renaming onto a folder that already has files fails,
        // and that is how the slower of two programs learns that it lost.
        fs::rename(mine, shared, ec);
        if (ec) {  // another program was first
            fs::remove_all(mine);
            return fs::exists(shared + "/.done") ? shared : "";
        }
        return shared;
    }

    // Runs body on the booted card with the object manager started.
    template <typename F>
    void on_card(F body)
    {
        // The card goes in before the task boots the storage and comes out after the task, also
        // when a test fails inside.
        fstest::insert(image);
        sim::run_in_task([&] {
            fstest::boot_storage();
            // A failure here leaves only the task's lambda: body is skipped, and the card is still
            // ejected below.
            ASSERT_EQ(pd_object_start(), 0u);
            // An ASSERT that fails in body returns from body alone, so the object manager is still
            // ended and the print-file list still cleared. Otherwise one failed test would leave
            // its print files to the next.
            body();
            pd_object_end();
            PD_ClearPrintFiles();
        });
        fstest::eject();
    }

    static std::string card(const std::string& file) { return "D:\\DCIM\\100MEDIA\\" + file; }

    // Host folder with the finished pictures; empty when they could not be made.
    static std::string dir;
    // Folder of this process for the thumbnails exiftool extracts, removed after the suite.
    static std::string work;
    static std::string image;
};
std::string pd_objects::dir;
std::string pd_objects::work;
std::string pd_objects::image;

// Follows one file and one script object through adding, listing, marking and purging. The steps
// build on each other: the handles expected later come from the number of handles given out
// before.
TEST_F(pd_objects, handles_paths_and_registries)
{
    on_card([] {
        // X.JPG is not on the card, so this passes without the named file being there.
        ASSERT_EQ(pd_storage_init("D:\\DCIM\\100MEDIA\\X.JPG"), 0u);
        uint32_t h1 = 0, h2 = 0, hs = 0, hh = 0;
        ASSERT_EQ(pd_object_add_file("D:\\DCIM\\100MEDIA\\A.JPG", PD_TYPE_JPEG, nullptr, &h1), 0u);
        EXPECT_EQ(h1, 0x00000002u);
        // Adding a path a second time replaces its object: the file count stays 1, the new handle
        // is 3, and the old handle 2 is no longer found.
        ASSERT_EQ(pd_object_add_file("D:\\DCIM\\100MEDIA\\A.JPG", PD_TYPE_JPEG, nullptr, &h2), 0u);
        EXPECT_EQ(h2, 0x00000003u);
        EXPECT_EQ(pd_object_find(h1), nullptr);
        EXPECT_EQ(pd_object_count_files(), 1u);
        // Host handles and scripts draw from one counter, so this takes 0x40000002 and the script
        // stored next gets 0x40000003. File handles count separately and are not moved by it.
        ASSERT_EQ(pd_object_new_host_handle(&hh), 0u);
        EXPECT_EQ(hh, 0x40000002u);
        // The content is left unset because nothing here reads the script; only its handle and
        // format matter.
        auto* bytes = static_cast<uint8_t*>(pd_mem_get(4));
        ASSERT_EQ(pd_object_store_script(&hs, 4, bytes, "DDISCVRY.DPS"), 0u);
        EXPECT_EQ(hs, 0x40000003u);

        // Scripts first, then files; scripts belong to no storage; 0xFFFF lists only files.
        struct enum_case {
            uint32_t storage, format;
            std::vector<uint32_t> want;
        };
        // Format 0 does not filter. The last row shows that an unknown storage gives an empty list
        // with result 0, not an error.
        for (const enum_case& c : std::vector<enum_case>{{PD_ALL_STORAGES, 0, {hs, h2}},
                                                         {PD_STORAGE_ID, 0, {h2}},
                                                         {PD_ALL_STORAGES, 0xFFFF, {h2}},
                                                         {PD_ALL_STORAGES, 0x3002, {hs}},
                                                         {PD_ALL_STORAGES, 0x3801, {h2}},
                                                         {0x00020001, 0, {}}}) {
            // n goes in as the length of got and comes back as the number of handles, so it has to
            // be set again for each case.
            uint32_t got[8] = {}, n = 8;
            ASSERT_EQ(pd_object_enum(c.storage, c.format, 0, got, &n), 0u);
            EXPECT_EQ(std::vector<uint32_t>(got, got + n), c.want) << std::hex << c.storage << " " << c.format;
        }
        // The association of a file's directory: registered by the object information's lookup.
        EXPECT_EQ(pd_object_parent(pd_object_find(h2), false), 0u);
        // The order of the two calls matters: with false the directory was not yet registered and
        // the answer was 0, while true registers it and returns its new handle. Only then can the
        // listing below use that handle as the parent.
        EXPECT_EQ(pd_object_parent(pd_object_find(h2), true), 0x80000002u);
        uint32_t in_dir[4] = {}, n = 4;
        ASSERT_EQ(pd_object_enum(PD_ALL_STORAGES, 0, 0x80000002u, in_dir, &n), 0u);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(pd_assoc_remove(0x80000009u), PD_STRG_NO_ASSOC);

        EXPECT_EQ(pd_object_remove_script(h2), 0u);  // a file is left alone
        EXPECT_NE(pd_object_find(h2), nullptr);
        EXPECT_EQ(pd_object_remove_script(hs), 0u);
        EXPECT_EQ(pd_object_remove_script(hs), PD_STRG_NO_OBJECT);
        // The kind has to match the object, so naming a file's path as a script is refused and
        // marks nothing; the file is then marked by the next call.
        EXPECT_EQ(pd_object_mark_removed("D:\\DCIM\\100MEDIA\\A.JPG", PD_KIND_SCRIPT), PD_STRG_BAD_VALUE);
        EXPECT_EQ(pd_object_mark_removed("D:\\DCIM\\100MEDIA\\A.JPG", PD_KIND_FILE), 0u);
        EXPECT_EQ(pd_object_count_files(), 0u);
        // Marking already takes the file out of the count, and the purge then drops the object
        // itself, after which its handle finds nothing.
        pd_object_purge_removed();
        EXPECT_EQ(pd_object_find(h2), nullptr);

        uint32_t ids[2] = {}, count = 2;
        ASSERT_EQ(pd_storage_ids(&count, ids), 0u);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(ids[0], PD_STORAGE_ID);
        pd_storage_info_t si{};
        EXPECT_EQ(pd_storage_info(0x00010002, &si), PD_STRG_NO_STORAGE);
        ASSERT_EQ(pd_storage_info(PD_STORAGE_ID, &si), 0u);
        EXPECT_STREQ(si.description, "Removable Device");
        EXPECT_EQ(si.max_capacity, ~0ULL);

        char* joined = nullptr;
        // The separator is added only where it is lacking: "C:\" already ends in one, "DCIM" gets
        // one, and the extension is joined with a dot. The result is service memory, which the
        // caller releases.
        ASSERT_EQ(pd_path_join(&joined, "C:\\", "DCIM", "X", "JPG"), 0u);
        EXPECT_STREQ(joined, "C:\\DCIM\\X.JPG");
        pd_mem_rel(joined);
        char* root = nullptr;
        ASSERT_EQ(pd_root_path(&root), 0u);
        EXPECT_STREQ(root, "D:\\");
        pd_mem_rel(root);
    });
}

// Needs no card, only the object manager inside a task. The wrap leaves out the lowest number of
// each space and the one after its last handle, so 0 and 0xFFFFFFFF, which PTP gives meanings of
// their own, are never handed out as objects.
TEST(pd_handles, each_space_wraps_past_its_last_handle)
{
    sim::run_in_task([] {
        ASSERT_EQ(pd_object_start(), 0u);
        struct wrap_case {
            uint32_t space, last, after;
        };
        // Space 2 covers the whole upper half of the numbers, twice as much as each of the other
        // two.
        for (const wrap_case& c : {wrap_case{0, 0x3FFFFFFE, 0x00000001}, wrap_case{1, 0x7FFFFFFE, 0x40000001},
                                   wrap_case{2, 0xFFFFFFFE, 0x80000001}}) {
            uint32_t h = 0;
            // The seed is the handle given out last, so the next one is seed + 1. For space 0,
            // seed 0x3FFFFFFD gives 0x3FFFFFFE, then 0x00000001, then 0x00000002.
            pd_handle_seed(c.space, c.last - 1);
            ASSERT_EQ(pd_new_handle(c.space, &h), 0u);
            EXPECT_EQ(h, c.last);
            ASSERT_EQ(pd_new_handle(c.space, &h), 0u);
            EXPECT_EQ(h, c.after) << c.space;
            ASSERT_EQ(pd_new_handle(c.space, &h), 0u);
            EXPECT_EQ(h, c.after + 1) << c.space;
        }
        uint32_t h = 0;
        EXPECT_EQ(pd_new_handle(3, &h), PD_STRG_BAD_VALUE);
        pd_object_end();
    });
}

// Registering accepts any name; the choice by extension is made when the list is built. Five names
// go in and three objects come out, in the order of registration: EXIFLE.JPG, CLIP.MOV and
// GONE.JPG.
TEST_F(pd_objects, object_list_from_print_files)
{
    on_card([] {
        const std::string ok = card("EXIFLE.JPG"), lower = card("LOWER.jpg"), mov = card("CLIP.MOV"),
                          none = card("NODOT"), missing = card("GONE.JPG");
        for (const std::string* p : {&ok, &lower, &mov, &none, &missing})
            ASSERT_EQ(PD_AddPrintFile(p->c_str()), 0u);
        // Succeeds although CLIP.MOV and GONE.JPG are not on the card, so building goes by the
        // names and does not need the files.
        ASSERT_EQ(PD_BuildObjectList(), 0u);
        uint32_t got[8] = {}, n = 8;
        ASSERT_EQ(pd_object_enum(PD_ALL_STORAGES, 0, 0, got, &n), 0u);
        ASSERT_EQ(n, 3u);  // the lower-case ".jpg" and the name without a dot are left out
        EXPECT_EQ(pd_object_find(got[0])->type, 0x53010000u);
        EXPECT_EQ(pd_object_find(got[1])->type, 0x531F0000u);
        EXPECT_EQ(pd_object_storage(pd_object_find(got[0])), PD_STORAGE_ID);
        pd_objinfo_t info{};
        // A registered file that is not on the card fails only when asked for.
        EXPECT_EQ(pd_object_info(got[2], &info), PD_STRG_OPEN);
        // A handle that was never given out has its own code, distinct from that of a known object
        // whose file cannot be opened.
        EXPECT_EQ(pd_object_info(0x12345, &info), PD_STRG_NO_OBJECT);
    });
}

// The file read on the host is the reference: every read through the reader must equal the same
// bytes of it.
TEST_F(pd_objects, object_information_and_data_of_a_picture)
{
    const std::string host = slurp(dir + "/EXIFLE.JPG");
    on_card([&] {
        const std::string path = card("EXIFLE.JPG");
        ASSERT_EQ(PD_AddPrintFile(path.c_str()), 0u);
        ASSERT_EQ(PD_BuildObjectList(), 0u);
        pd_objinfo_t info{};
        // 2 is the first file handle after the object manager starts, and this test registers just
        // one picture.
        ASSERT_EQ(pd_object_info(2, &info), 0u);
        EXPECT_EQ(info.format, 0x3801);
        EXPECT_EQ(info.compressed_size, host.size());
        EXPECT_EQ(info.thumb_format, 0x3808);
        EXPECT_EQ(info.image_width, 320u);
        EXPECT_EQ(info.image_height, 240u);
        EXPECT_EQ(info.bit_depth, 24u);
        EXPECT_EQ(info.thumb_width, 160u);
        EXPECT_EQ(info.thumb_height, 120u);
        // Asking for the information registers the picture's directory, which takes the first
        // association handle.
        EXPECT_EQ(info.parent, 0x80000002u);
        EXPECT_EQ(narrow(info.filename), "EXIFLE.JPG");
        // Only the date survives: "2010:12:02 18:11:03" in the picture becomes "20101202T000000",
        // with the time set to zero.
        EXPECT_EQ(narrow(info.capture_date), "20101202T000000");
        EXPECT_EQ(narrow(info.modification_date), "20110105T000000");
        EXPECT_EQ(narrow(info.keywords), "");
        pd_objinfo_release(&info);

        // The data in pieces as the responder reads them, clipped at the end.
        pd_reader_t r{};
        ASSERT_EQ(pd_object_open(2, &r), 0u);
        std::string data;
        uint8_t piece[1012];
        // got starts at 1 only to enter the loop. The loop ends on a read that starts exactly at
        // the file's end, which must succeed with 0 bytes.
        for (uint32_t got = 1; got;) {
            ASSERT_EQ(pd_object_read(&r, uint32_t(data.size()), sizeof piece, piece, &got), 0u);
            data.append(reinterpret_cast<char*>(piece), got);
        }
        EXPECT_EQ(data, host);
        // The 9 shows that the read really writes 0 to got when the offset lies past the end.
        uint32_t got = 9;
        ASSERT_EQ(pd_object_read(&r, uint32_t(host.size()) + 5, 10, piece, &got), 0u);
        EXPECT_EQ(got, 0u);
        // Out of order too: back, the same piece twice, a short piece at the end then the start
        // (the reader seeks only where the file does not already stand).
        const uint32_t end = uint32_t(host.size());
        // The second read at 1012 ends at 2024, where the next one begins, so that one can go on
        // without a seek. The read at end - 100 is cut to 100 bytes, and the one at end - 1012 is
        // a full piece that stops exactly at the end. substr clips in the same way, so both sides
        // stay comparable.
        for (const uint32_t at : {3000u, 1012u, 1012u, 2024u, end - 100, 50u, end - 1012, 0u}) {
            ASSERT_EQ(pd_object_read(&r, at, sizeof piece, piece, &got), 0u) << at;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(piece), got), host.substr(at, sizeof piece)) << at;
        }
        EXPECT_EQ(pd_object_close(&r), 0u);

        char* name = nullptr;
        ASSERT_EQ(pd_object_file_name(2, &name), 0u);
        EXPECT_STREQ(name, "EXIFLE.JPG");
        pd_mem_rel(name);

        // A script object reads from memory and reports only name, size and format.
        auto* bytes = static_cast<uint8_t*>(pd_mem_get(5));
        std::memcpy(bytes, "<dps>", 5);
        uint32_t hs = 0;
        ASSERT_EQ(pd_object_store_script(&hs, 5, bytes, "DREQUEST.DPS"), 0u);
        ASSERT_EQ(pd_object_info(hs, &info), 0u);
        EXPECT_EQ(info.format, 0x3002);
        EXPECT_EQ(info.compressed_size, 5u);
        EXPECT_EQ(info.storage_id, 0u);
        EXPECT_EQ(narrow(info.filename), "DREQUEST.DPS");
        pd_objinfo_release(&info);
        ASSERT_EQ(pd_object_open(hs, &r), 0u);
        // Clipped as for files: 100 bytes from offset 1 of a 5-byte script give the 4 bytes
        // "dps>".
        ASSERT_EQ(pd_object_read(&r, 1, 100, piece, &got), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(piece), got), "dps>");
        pd_object_close(&r);
    });
}

// The path comes from the printer, so it must not reach outside the picture folders. For a base of
// D:\MISC\AUTPRINT.MRK, the part before MISC is joined with what follows "..", and
// "../DCIM/100MEDIA/EXIFLE.JPG" becomes D:\DCIM\100MEDIA\EXIFLE.JPG.
TEST_F(pd_objects, get_file_id_resolves_only_dcf_paths_below_the_print_order)
{
    on_card([] {
        const std::string base = "D:\\MISC\\AUTPRINT.MRK", pic = card("EXIFLE.JPG");
        ASSERT_EQ(PD_AddPrintFile(pic.c_str()), 0u);
        ASSERT_EQ(PD_BuildObjectList(), 0u);
        uint32_t hb = 0, bad_misc = 0, misc_first = 0, glued = 0;
        ASSERT_EQ(pd_object_add_file(base.c_str(), 0x53180000, nullptr, &hb), 0u);
        // Three bases that give no usable root: one without MISC, one with nothing in front of
        // MISC, and one where MISC is only the end of a longer name. The files are not on the
        // card, and adding them works all the same.
        ASSERT_EQ(pd_object_add_file("D:\\OTHER\\X.MRK", 0x53180000, nullptr, &bad_misc), 0u);
        ASSERT_EQ(pd_object_add_file("MISC\\X.MRK", 0x53180000, nullptr, &misc_first), 0u);
        ASSERT_EQ(pd_object_add_file("D:\\XMISC\\X.MRK", 0x53180000, nullptr, &glued), 0u);
        struct file_id_case {
            const char* what;
            uint32_t base;
            const char* path;
            uint32_t rc;
            const char* resolved;  // the object's path, null: the registered picture
        };
        // Each refused path breaks one rule: exactly one ".." at the front, DCIM next, then a
        // folder that begins with its number (100MEDIA, not MEDIA100), and no further ".." or
        // drive letter anywhere.
        const file_id_case cases[] = {
            {"registered picture", hb, "../DCIM/100MEDIA/EXIFLE.JPG", 0, nullptr},
            {"backslashes", hb, "..\\DCIM\\100MEDIA\\PLAIN.JPG", 0, "D:\\DCIM\\100MEDIA\\PLAIN.JPG"},
            {"no ..", hb, "DCIM/100MEDIA/EXIFLE.JPG", PD_STRG_BAD_DPOF_PATH, ""},
            {"walk out of DCIM", hb, "../DCIM/../ANY", PD_STRG_BAD_DPOF_PATH, ""},
            {"walk out below DCIM", hb, "../DCIM/100MEDIA/../../MISC/AUTPRINT.MRK", PD_STRG_BAD_DPOF_PATH, ""},
            {"two levels up", hb, "../../DCIM/100MEDIA/EXIFLE.JPG", PD_STRG_BAD_DPOF_PATH, ""},
            {"other drive", hb, "../DCIM/100MEDIA/C:X.JPG", PD_STRG_BAD_DPOF_PATH, ""},
            {"drive first", hb, "C:/DCIM/100MEDIA/EXIFLE.JPG", PD_STRG_BAD_DPOF_PATH, ""},
            {"not a DCF folder", hb, "../DCIM/MEDIA100/EXIFLE.JPG", PD_STRG_BAD_DPOF_PATH, ""},
            {"no DCIM", hb, "../MISC/AUTPRINT.MRK", PD_STRG_BAD_DPOF_PATH, ""},
            {"empty", hb, "", PD_STRG_BAD_DPOF_PATH, ""},
            {"base without MISC", bad_misc, "../DCIM/100MEDIA/EXIFLE.JPG", PD_STRG_NO_MISC, ""},
            {"MISC at the start", misc_first, "../DCIM/100MEDIA/EXIFLE.JPG", PD_STRG_AT_START, ""},
            {"MISC inside a name", glued, "../DCIM/100MEDIA/EXIFLE.JPG", PD_STRG_NO_SEPARATOR, ""},
            {"unknown base", 0x3000, "../DCIM/100MEDIA/EXIFLE.JPG", PD_STRG_NO_MEMORY, ""},
        };
        for (const file_id_case& c : cases) {
            // 77 is neither 0 nor a handle in use, so the check below proves that a failed call
            // sets the handle to 0.
            uint32_t h = 77;
            EXPECT_EQ(pd_get_file_id(c.base, c.path, &h), c.rc) << c.what;
            if (c.rc != 0) {
                EXPECT_EQ(h, 0u) << c.what;
                continue;
            }
            if (!c.resolved) {
                // The registered picture has to come back under its existing handle, not as a
                // second object.
                EXPECT_EQ(h, 2u) << c.what;
                continue;
            }
            // PLAIN.JPG was never registered, so the lookup itself has added it, with the type
            // taken from its extension.
            ASSERT_NE(pd_object_find(h), nullptr) << c.what;
            EXPECT_STREQ(pd_object_find(h)->path, c.resolved) << c.what;
            EXPECT_EQ(pd_object_find(h)->type, 0x53010000u) << c.what;
            uint32_t again = 0;
            EXPECT_EQ(pd_get_file_id(c.base, c.path, &again), 0u);
            EXPECT_EQ(again, h) << c.what << ": one path, one handle";
        }
    });
}

// Sizes and thumbnails are held against exiftool, while dates are written out in the table because
// the code sets the time to zero and exiftool does not.
TEST_F(pd_objects, picture_headers_equal_exiftool)
{
    struct header_case {
        const char* file;
        // False for LATEEXIF.JPG although exiftool does read its values: Exif that follows a JFIF
        // segment must be ignored, so the expected values are empty there.
        bool exif;       // values from the Exif data
        uint16_t kind;   // thumbnail kind
        const char* capture;
        const char* modified;
    };
    const header_case cases[] = {
        {"EXIFLE.JPG", true, 1, "20101202T000000", "20110105T000000"},
        {"EXIFBE.JPG", true, 1, "20101202T000000", "20110105T000000"},
        {"NOIFD1.JPG", true, 0, "", "20120304T000000"},
        {"PLAIN.JPG", false, 0, "", ""},
        {"LATEEXIF.JPG", false, 0, "", ""},
        {"PIC.TIF", true, 0, "20130708T000000", ""},
        {"PIC.BMP", false, 0, "", ""},
    };
    struct expect_t {
        std::string width, height, thumb_len, thumb;
    };
    // exiftool's values for every picture in one call ("-" for a value the file does not have),
    // and the thumbnails it extracts.
    std::string files;
    for (const header_case& c : cases)
        files += " " + dir + "/" + c.file;
    // -s3 prints bare values and -f prints "-" for a missing tag, so each picture gives exactly
    // three lines after its "========" line. Without -f the values could not be told apart by
    // position.
    std::istringstream lines(fstest::run("exiftool -n -s3 -f -ExifImageWidth -ExifImageHeight -ThumbnailLength" + files));
    // The extension goes into the name, as in EXIFLE_JPG.thumb. A picture without a thumbnail gets
    // no file, which slurp later reads as empty.
    fstest::run("exiftool -q -b -ThumbnailImage -w " + work + "/%f_%e.thumb" + files);
    std::vector<std::vector<std::string>> values;
    for (std::string line; std::getline(lines, line);) {
        // A header line opens the next picture's values. Anything before the first header and the
        // closing count of files read are dropped.
        if (line.rfind("========", 0) == 0)
            values.emplace_back();
        else if (!values.empty() && line.find("files read") == std::string::npos)
            values.back().push_back(trim(line) == "-" ? "" : trim(line));
    }
    ASSERT_EQ(values.size(), std::size(cases));
    std::vector<expect_t> want;
    // Values and cases are matched by position, so the file list above has to keep the order of
    // the table.
    for (size_t i = 0; i < values.size(); i++) {
        ASSERT_EQ(values[i].size(), 3u) << cases[i].file;
        want.push_back({values[i][0], values[i][1], values[i][2], ""});
        std::string base = cases[i].file;
        base[base.find('.')] = '_';
        want[i].thumb = slurp(work + "/" + base + ".thumb");
    }
    on_card([&] {
        for (size_t i = 0; i < std::size(cases); i++) {
            const header_case& c = cases[i];
            const std::string path = card(c.file);
            pd_pict_info_t info{};
            ASSERT_EQ(pd_pict_object_info(path.c_str(), &info), 0u) << c.file;
            // 0 stands for a value the picture does not have and is turned into the empty text
            // used for exiftool's "-".
            EXPECT_EQ(info.width ? std::to_string(info.width) : "", c.exif ? want[i].width : "") << c.file;
            EXPECT_EQ(info.height ? std::to_string(info.height) : "", c.exif ? want[i].height : "") << c.file;
            EXPECT_EQ(info.thumb_kind, c.kind) << c.file;
            EXPECT_EQ(info.thumb_length ? std::to_string(info.thumb_length) : "", c.kind ? want[i].thumb_len : "")
                << c.file;
            EXPECT_EQ(narrow(info.capture_date), c.capture) << c.file;
            EXPECT_EQ(narrow(info.modified_date), c.modified) << c.file;
            pd_pict_info_release(&info);

            uint32_t len = 0;
            // Large enough for any thumbnail of these JPEGs, since a JPEG segment's two-byte
            // length keeps the Exif data below 64 KB.
            std::vector<uint8_t> buf(65536);
            const uint32_t lrc = pd_pict_thumb_length(path.c_str(), &len);
            // Goes in as the room in buf and comes back as the number of bytes read.
            uint32_t dlen = uint32_t(buf.size());
            const uint32_t drc = pd_pict_thumb_data(path.c_str(), 0, &dlen, buf.data());
            if (std::string(c.file) == "PIC.BMP") {
                EXPECT_EQ(lrc, PD_STRG_BMP_THUMB_LEN);
                EXPECT_EQ(drc, PD_STRG_BMP_THUMB_DATA);
            } else if (c.kind == 1) {
                ASSERT_EQ(drc, 0u) << c.file;
                EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), dlen), want[i].thumb) << c.file;
                // A read from inside the thumbnail gets only what is left of it.
                uint32_t tail = 1024;
                ASSERT_EQ(pd_pict_thumb_data(path.c_str(), len - 100, &tail, buf.data()), 0u);
                EXPECT_EQ(tail, 100u) << c.file;
                tail = 1024;
                ASSERT_EQ(pd_pict_thumb_data(path.c_str(), len + 4096, &tail, buf.data()), 0u);
                EXPECT_EQ(tail, 0u) << c.file << ": a start past the end reads nothing";
            } else if (std::string(c.file) == "NOIFD1.JPG") {
                // The thumbnail codes of the remaining pictures without one are not checked here.
                EXPECT_EQ(drc, PD_STRG_NO_TAG);
            }
        }
        // Broken pictures give a code or zero values, never a read outside what was read.
        for (const char* broken : {"CUT.JPG", "FLIP.JPG", "SHORTSEG.JPG"}) {
            pd_pict_info_t info{};
            const uint32_t rc = pd_pict_object_info(card(broken).c_str(), &info);
            // Either outcome is accepted, since what a damaged header still yields is not fixed; a
            // failure only has to be a code with 0x04 in its top byte.
            EXPECT_TRUE(rc == 0 || (rc >> 24) == 0x04) << broken << std::hex << rc;
            // Also runs after a failed call, so info has to be in a releasable state whatever the
            // result.
            pd_pict_info_release(&info);
        }
        pd_pict_info_t info{};
        EXPECT_EQ(pd_pict_object_info(card("NONE.JPG").c_str(), &info), PD_STRG_OPEN);
        EXPECT_EQ(pd_pict_object_info(nullptr, &info), PD_STRG_BAD_ARG);
    });
}

// Runs the same picture through whole PTP transactions, so the data sets, the splitting into
// pieces and the response parameters are tested along with the storage functions.
TEST_F(pd_objects, a_printer_reads_pictures_and_thumbnails_through_the_responder)
{
    const std::string host_file = slurp(dir + "/EXIFLE.JPG");
    // The header test may have extracted this thumbnail already. Plain -w leaves an existing file
    // alone, which does no harm because the content is the same.
    fstest::run("exiftool -q -b -ThumbnailImage -w " + work + "/%f_%e.thumb " + dir + "/EXIFLE.JPG");
    const std::string thumb = slurp(work + "/EXIFLE_JPG.thumb");
    ASSERT_GT(thumb.size(), 2 * PTP_PIECE_BYTES) << "a thumbnail of several pieces";
    on_card([&] {
        const std::string p1 = card("EXIFLE.JPG"), p2 = card("PLAIN.JPG");
        ASSERT_EQ(PD_AddPrintFile(p1.c_str()), 0u);
        ASSERT_EQ(PD_AddPrintFile(p2.c_str()), 0u);
        ASSERT_EQ(PD_BuildObjectList(), 0u);
        pdtest::initiator printer;
        ptp_responder_start(printer.port());
        ptp_on_connect();
        // Opens the session, which PTP requires before object operations. The second argument is
        // the transaction number: 0 here, then one more for each operation below.
        ASSERT_EQ(printer.run(0x1002, 0, {1}).response, PTP_RC_OK);

        const auto handles = printer.run(0x1007, 1, {PD_STORAGE_ID, 0xFFFF});
        // A little-endian count of 2 followed by the handles 2 and 3, in the order in which the
        // pictures were registered.
        EXPECT_EQ(handles.data, (std::vector<uint8_t>{2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
        const auto info = printer.run(0x1008, 2, {2});
        ASSERT_EQ(info.response, PTP_RC_OK);
        pd_objinfo_t o{};
        // Parses the data set back into fields, so its strings have to be released like those of
        // pd_object_info.
        ASSERT_EQ(ptp_parse_object_info(info.data, &o), 0u);
        EXPECT_EQ(o.format, 0x3801);
        EXPECT_EQ(o.thumb_format, 0x3808);
        EXPECT_EQ(o.thumb_size, thumb.size());
        EXPECT_EQ(o.compressed_size, host_file.size());
        EXPECT_EQ(narrow(o.filename), "EXIFLE.JPG");
        pd_objinfo_release(&o);

        const auto whole = printer.run(0x1009, 3, {2});
        EXPECT_EQ(whole.response, PTP_RC_OK);
        EXPECT_EQ(std::string(whole.data.begin(), whole.data.end()), host_file);
        for (size_t piece : whole.pieces)
            EXPECT_LE(piece, PTP_PIECE_BYTES);
        const auto t = printer.run(0x100A, 4, {2});
        EXPECT_EQ(t.response, PTP_RC_OK);
        EXPECT_EQ(std::string(t.data.begin(), t.data.end()), thumb);
        // Asks for 3000 bytes of object 2 from offset 100; the response parameter has to report
        // the number of bytes sent.
        const auto part = printer.run(0x101B, 5, {2, 100, 3000});
        EXPECT_EQ(part.params, (std::vector<uint32_t>{3000}));
        EXPECT_EQ(std::string(part.data.begin(), part.data.end()), host_file.substr(100, 3000));
        // A JFIF picture has no thumbnail: an empty data phase.
        const auto none = printer.run(0x100A, 6, {3});
        EXPECT_EQ(none.response, PTP_RC_OK);
        EXPECT_TRUE(none.data.empty());
        // Done while printer, whose port the responder was given, still exists, and before on_card
        // ends the object manager.
        ptp_full_reset();
    });
}

} // namespace
