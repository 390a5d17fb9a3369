// The resource builder as a user runs it, on strings tables a user gets wrong: each refused with
// its reason, its status (2 for a word of the command line, 1 for a source) and nothing written;
// the full-screen pictures coded as the JPEGs the camera's photo player reads, as exiftool reads
// them, and picture lists a user gets wrong refused.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the built resource builder through a shell and judges it by exit status, combined output
// and the files it leaves. Both tests work in a scratch directory named after the process id, put
// together a shared argument string, then walk a table of cases, clearing the output folder before
// each run so that what is found there belongs to that run. The picture test first does one good
// build and measures its JPEGs with outside programs, whose text comes back through a second
// helper that drops the exit status.
struct run_result {
    int status;
    std::string out;
};

// The shell splits args into words, so paths in it must hold no spaces or shell characters. If the
// pipe can't be opened, status stays -1, which no case expects.
run_result run(const std::string& args)
{
    run_result r{-1, {}};
    FILE* p = ::popen((std::string(RESBUILD_EXE) + " " + args + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    // Reads to end of file before pclose: a child with more output than the pipe holds would
    // otherwise block or die writing, and its status would be wrong.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        r.out.append(buf, n);
    const int w = ::pclose(p);
    // A death by signal maps to 128 plus its number, as shells report it: signal 11 gives 139,
    // which can't be mistaken for the 0, 1 or 2 the cases expect.
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    return r;
}

TEST(resbuild, bad_sources_are_refused_with_their_line)
{
    const fs::path dir = fs::temp_directory_path() / ("resbuild_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string src = RESBUILD_SRC;
    // A comment and the heading first, so the string sits on line 3.
    const auto table = [&](const std::string& name, const std::string& id, const std::string& text) {
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before its path is handed on. Binary mode keeps the malformed bytes as given.
        std::ofstream(dir / name, std::ios::binary)
            << "# texts\nid\tkey\ten\tzh_CN\tru\tzh_TW\n" << id << "\tKEY\t" << text << "\t\t\t\n";
        return (dir / name).string();
    };
    const std::string rest = " --bitmaps " + src + "/bitmaps --palette " + src + "/osd.pal --out " + (dir / "out").string();
    const auto strings = [&](const std::string& path) { return "--strings " + path + rest; };
    struct Case {
        const char* name;
        std::string args;
        int status;
        std::string says; // empty: builds
    };
    // Filling this array writes the tables, before any case runs, so later rows can name ok.tsv by
    // path alone. The bytes e4 b8 ad are U+4E2D, and the cut short row drops the last of them; c0
    // af is a two-byte form of '/', and ed a0 80 would decode to U+D800.
    const Case cases[] = {
        {"a character of the table", strings(table("ok.tsv", "1", "No Card \xe4\xb8\xad")), 0, ""},
        {"stray continuation byte", strings(table("stray.tsv", "1", "No \x80 Card")), 1,
         "resbuild: strings: invalid UTF-8 at line 3\n"},
        {"cut short", strings(table("cut.tsv", "1", "No Card \xe4\xb8")), 1,
         "resbuild: strings: invalid UTF-8 at line 3 (a character cut short)"},
        {"overlong", strings(table("overlong.tsv", "1", "\xc0\xaf")), 1, "invalid UTF-8 at line 3"},
        {"overlong three bytes", strings(table("overlong3.tsv", "1", "\xe0\x80\xaf")), 1, "invalid UTF-8 at line 3"},
        {"surrogate", strings(table("surrogate.tsv", "1", "\xed\xa0\x80")), 1, "invalid UTF-8 at line 3"},
        {"never a UTF-8 byte", strings(table("ff.tsv", "1", "\xff")), 1, "invalid UTF-8 at line 3"},
        {"beyond the 16-bit plane", strings(table("emoji.tsv", "1", "ok \xf0\x9f\x98\x80")), 1,
         "resbuild: strings line 3: U+1F600 is outside the 16-bit plane"},
        {"id not a number", strings(table("id.tsv", "one", "No Card")), 1, "strings line 3: id 'one' is not a number"},
        {"id out of range", strings(table("range.tsv", "1080", "No Card")), 1, "strings line 3: id out of range"},
        {"missing table", strings((dir / "none.tsv").string()), 1, "resbuild: cannot read"},
        {"limit not a number", strings((dir / "ok.tsv").string()) + " --rom-limit zz", 2,
         "resbuild: --rom-limit zz: not a number of bytes"},
        {"unknown option", strings((dir / "ok.tsv").string()) + " --font x", 2, "usage: resbuild"},
        {"no options", "", 2, "usage: resbuild"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, strings.bin from the first case, which builds, would still be there when
        // the refused ones are checked.
        fs::remove_all(dir / "out");
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (!c.says.empty()) {
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
            // Malformed bytes must be reported as such and not also as a decoded character that is
            // out of range.
            if (c.says.find("invalid UTF-8") != std::string::npos) {
                EXPECT_EQ(r.out.find("16-bit plane"), std::string::npos) << r.out;
            }
        }
        EXPECT_EQ(fs::exists(dir / "out" / "strings.bin"), c.status == 0);
    }
    fs::remove_all(dir);
}

// Errors join the returned text, so a program that isn't installed shows up as a mismatch in the
// caller's comparison or parse. An empty string comes back if the pipe can't be opened.
std::string tool(const std::string& cmd)
{
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

TEST(resbuild, pictures_are_baseline_jpegs_of_their_png_and_bad_lists_are_refused)
{
    const fs::path dir = fs::temp_directory_path() / ("resbuild_pictures_" + std::to_string(::getpid()));
    fs::create_directories(dir / "pics");
    const std::string src = RESBUILD_SRC;
    // The one PNG in this folder, so a bad list naming welcome.png fails for its own mistake and
    // not for a lost picture.
    fs::copy_file(src + "/pictures/welcome.png", dir / "pics" / "welcome.png");
    // One string keeps the fonts small: the pictures are what is built here.
    std::ofstream(dir / "one.tsv", std::ios::binary) << "1\tKEY\tNo Card\t\t\t\n";
    const std::string base = "--strings " + (dir / "one.tsv").string() + " --bitmaps " + src + "/bitmaps --palette " +
                             src + "/osd.pal --out " + (dir / "out").string();
    // The camera's own list: the start-up, power-off and mode-menu pictures, as the photo player
    // takes them.
    {
        const run_result r = run(base + " --pictures " + src + "/pictures");
        ASSERT_EQ(r.status, 0) << r.out;
        // The picture is the PNG's: its mean colour within a few codes.
        const auto mean = [](const std::string& file) {
            // Shrinks the picture to a single pixel, the ! overriding its aspect ratio, and prints
            // that pixel as three integers from 0 to 255. The quotes keep the parentheses from the
            // shell.
            return tool("convert " + file + " -resize 1x1! -depth 8 -format "
                        "'%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:");
        };
        std::vector<std::pair<std::string, std::string>> listed;
        std::string jpgs;
        std::ifstream list(src + "/pictures/pictures.tsv");
        for (std::string line; std::getline(list, line);) {
            const size_t tab = line.find('\t');
            // Skips blanks, comments, the heading (rfind at position 0 is a starts-with test) and
            // lines with no tab.
            if (line.empty() || line[0] == '#' || line.rfind("file\t", 0) == 0 || tab == std::string::npos)
                continue;
            // Splits off the first two fields: in "a.jpg\tb.png\t90" the tabs are at 5 and 11, so
            // the PNG's name starts at 6 and runs 11 - 5 - 1 = 5 characters.
            listed.emplace_back(line.substr(0, tab), line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
            jpgs += " " + (dir / "out" / listed.back().first).string();
        }
        const std::vector<std::pair<std::string, std::string>> camera_opens = {
            {"pelvar_on.jpg", "welcome.png"}, {"pelvar_off.jpg", "goodbye.png"}, {"mode_menu00.jpg", "mode_menu00.png"},
            {"mode_menu04.jpg", "mode_menu04.png"}, {"mode_menu08.jpg", "mode_menu08.png"}};
        // Checks presence only, so the list may hold further pictures.
        for (const auto& want : camera_opens)
            EXPECT_NE(std::find(listed.begin(), listed.end(), want), listed.end()) << want.first;
        // One exiftool over them all (one line a file): each a baseline 4:2:0 JPEG of 640 x 360.
        const std::string kinds = tool("exiftool -q -T -FileType -ImageSize -EncodingProcess -YCbCrSubSampling" + jpgs);
        // Grows with the list, so a missing JPEG or an extra warning line from exiftool breaks the
        // equality.
        std::string expected;
        for (size_t i = 0; i < listed.size(); ++i)
            expected += "JPEG\t640x360\tBaseline DCT, Huffman coding\tYCbCr4:2:0 (2 2)\n";
        EXPECT_EQ(kinds, expected);
        for (const auto& [file, png] : listed) {
            const std::string jpg = (dir / "out" / file).string();
            int jr = 0, jg = 0, jb = 0, pr = 0, pg = 0, pb = 0;
            // All three numbers must parse, or the zeros set above would compare equal and hide a
            // failed conversion.
            ASSERT_EQ(std::sscanf(mean(jpg).c_str(), "%d %d %d", &jr, &jg, &jb), 3) << file;
            ASSERT_EQ(std::sscanf(mean(src + "/pictures/" + png).c_str(), "%d %d %d", &pr, &pg, &pb), 3) << png;
            // Leaves room for JPEG loss and rounding: a PNG mean of 100 accepts 97 to 103.
            EXPECT_NEAR(jr, pr, 3) << file;
            EXPECT_NEAR(jg, pg, 3) << file;
            EXPECT_NEAR(jb, pb, 3) << file;
        }
    }
    struct Case {
        const char* name;
        std::string list; // pictures.tsv
        std::string says;
    };
    const Case cases[] = {
        {"a path for a name", "../up.jpg\twelcome.png\t90\n", "pictures line 1: '../up.jpg' is not a file name"},
        {"not a JPEG's name", "splash.png\twelcome.png\t90\n", "is not a file name of the resource drive"},
        {"a name too long", std::string(40, 'a') + ".jpg\twelcome.png\t90\n", "at most 31 characters"},
        {"named twice", "a.jpg\twelcome.png\t90\na.jpg\twelcome.png\t80\n", "pictures line 2: a.jpg is named twice"},
        {"quality 0", "a.jpg\twelcome.png\t0\n", "quality '0' is not 1 to 100"},
        {"quality a word", "a.jpg\twelcome.png\thigh\n", "quality 'high' is not 1 to 100"},
        {"a PNG outside the folder", "a.jpg\t../welcome.png\t90\n", "is not a file of"},
        {"no such PNG", "a.jpg\tnone.png\t90\n", "cannot read PNG"},
        {"a field missing", "a.jpg\twelcome.png\n", "pictures line 1: expected file, PNG, quality"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        // Replaces the previous case's list, and closes it before the builder reads it.
        std::ofstream(dir / "pics" / "pictures.tsv", std::ios::binary | std::ios::trunc) << c.list;
        const run_result r = run(base + " --pictures " + (dir / "pics").string());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        // Stricter than the strings test: even the output folder must not have been created.
        EXPECT_FALSE(fs::exists(dir / "out")) << "nothing written";
    }
    fs::remove_all(dir);
}

} // namespace
