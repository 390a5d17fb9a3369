/*
 * Builds FAT card images from a list of file descriptions, puts them in the simulated socket and
 * reads them back with PC tools. The image path is what passes from step to step: build or
 * partitioned makes it, insert or insert_instant opens it, and the fsck, mdir and mattrib helpers
 * take it again. An empty path stands for a failed build, and insert_instant accepts it as such.
 * Failures reported here use ADD_FAILURE, which lets the test run on, so a caller still has to
 * check what it got back.
 */
#include "src/mw/dmf/dmf_card_test_util.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

#include "sim/board/sd_board.h"
#include "sim/board/sd_card.h"
#include "src/fio/fs_test_util.h"

namespace dmfcard {

namespace fs = std::filesystem;

std::vector<file_t> dcf_tree(int dir, int dirs, int first, int files, const std::string& ext, uint32_t size,
                             const std::string& dir_part, const std::string& prefix)
{
    std::vector<file_t> out;
    char name[64];
    for (int d = dir; d < dir + dirs; ++d)
        for (int f = first; f < first + files; ++f) {
            // The numbers are padded to at least three and four digits, so folder 100 and file 1
            // give "DCIM/100MEDIA/TAVO0001.JPG".
            std::snprintf(name, sizeof name, "DCIM/%03d%s/%s%04d.%s", d, dir_part.c_str(), prefix.c_str(), f, ext.c_str());
            out.push_back({name, size});
        }
    return out;
}

std::string build(const std::string& name, const std::vector<file_t>& files, const std::string& mkfs_opts,
                  uint64_t sectors)
{
    const std::string image = fstest::make_fat_image(name, mkfs_opts, sectors);
    if (image.empty())
        return "";
    // The tree is laid out in a host folder and copied onto the card in one mcopy.
    const fs::path host = image + ".tree";
    fs::remove_all(host);
    fs::create_directories(host);
    std::set<std::string> tops;
    std::vector<std::string> read_only;
    uint32_t seed = 1;
    for (const file_t& f : files) {
        const fs::path p = host / f.path;
        // A name without a slash makes find return npos, and substr then takes the whole name, so
        // a file in the root is its own top entry. The set passes "DCIM" to mcopy once, however
        // many files lie under it.
        tops.insert(f.path.substr(0, f.path.find('/')));
        if (f.dir) {
            fs::create_directories(p);
            continue;
        }
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the content is on the host
        // before mcopy runs. The seed advances per file, so content depends on the file's place in
        // the list.
        std::ofstream(p, std::ios::binary) << fstest::pattern(f.size, seed++);
        if (f.read_only)
            read_only.push_back("::/" + f.path);
    }
    std::string args;
    for (const std::string& t : tops)
        args += " '" + (host / t).string() + "'";
    bool ok = true;
    if (!tops.empty()) {
        const std::string out = fstest::mtools("mcopy", image, "-s -Q" + args + " ::/");
        ok = fstest::ok(out);
        if (!ok)
            ADD_FAILURE() << out;
    }
    // At most 200 paths go into one mattrib call to bound the command line: 450 files take calls
    // of 200, 200 and 50.
    for (size_t i = 0; ok && i < read_only.size(); i += 200) {
        std::string list;
        for (size_t k = i; k < read_only.size() && k < i + 200; ++k)
            list += " '" + read_only[k] + "'";
        const std::string out = fstest::mtools("mattrib", image, "+r" + list);
        ok = fstest::ok(out);
        if (!ok)
            ADD_FAILURE() << out;
    }
    fs::remove_all(host);
    return ok ? image : "";
}

std::string partitioned(const std::string& name, uint8_t part_type, uint64_t sectors)
{
    const std::string image = fstest::image_path(name);
    fs::remove(image);
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, sectors * 512);
    const uint64_t size = sectors - PARTITION_START;
    // The offset counts 512-byte sectors but the last argument counts 1024-byte blocks, hence the
    // halving: 131072 - 2048 = 129024 sectors are 64512 blocks.
    const std::string out = fstest::run("mkfs.fat -F 16 -s 1 --offset=" + std::to_string(PARTITION_START) + " " + image +
                                        " " + std::to_string(size / 2));
    if (!fstest::ok(out)) {
        ADD_FAILURE() << out;
        return "";
    }
    // The partition table (written after mkfs, which leaves sector 0 alone with an offset).
    uint8_t mbr[512] = {};
    // The first partition entry starts at byte 446. Its start and length are stored low byte
    // first, so 2048 becomes 00 08 00 00.
    uint8_t* e = mbr + 446;
    e[4] = part_type;
    for (int i = 0; i < 4; ++i) {
        e[8 + i] = uint8_t(PARTITION_START >> (8 * i));
        e[12 + i] = uint8_t(size >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    // Opening for both reading and writing keeps the volume already in the file; an output-only
    // stream would truncate it.
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    f.write(reinterpret_cast<const char*>(mbr), sizeof mbr);
    return f.good() ? image : "";
}

sim::sd_card* insert(const std::string& image)
{
    std::string error;
    auto card = sim::sd_board_open_card(image, 0, error);
    if (!card) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    // The pointer is taken before the card is moved into the socket, and it owns nothing. It is
    // null for a card of another class, which is inserted all the same.
    auto* sd = dynamic_cast<sim::sd_card*>(card.get());
    sim::sd_sockets()[0].insert(std::move(card));
    return sd;
}

sim::sd_card* insert_instant(const std::string& image)
{
    sim::sd_card* sd = image.empty() ? nullptr : insert(image);
    if (sd)
        sd->set_instant(true);
    return sd;
}

std::string fsck(const std::string& image) { return fstest::run("fsck.fat -n " + image); }

bool fsck_clean(const std::string& image)
{
    const std::string out = fsck(image);
    const bool clean = fstest::ok(out);
    if (!clean)
        ADD_FAILURE() << out;
    return clean;
}

std::vector<std::string> mdir_all(const std::string& image)
{
    std::istringstream in(fstest::mtools("mdir", image, "-/ -b ::/"));
    std::vector<std::string> out;
    // The failure marker is dropped with the empty lines, so a failed mdir shows only as missing
    // paths.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line != "EXIT")
            out.push_back(line);
    return out;
}

std::string mattrib(const std::string& image, const std::string& path)
{
    const std::string out = fstest::mtools("mattrib", image, "'::/" + path + "'");
    const size_t colon = out.find("::");
    std::string letters;
    for (size_t i = 0; i < colon && i < out.size(); ++i)
        if (out[i] != ' ')
            letters += out[i];
    return letters;
}

} // namespace dmfcard
