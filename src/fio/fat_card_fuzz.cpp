// A card from a PC or another camera as the camera meets it: put in the socket, identified, its
// partition table and boot sector read and the volume mounted by the storage task as drive D:,
// then walked through the file API: every folder listed (short and long names), every file
// opened, read, sought and its state asked, the volume's information asked; then a folder and a
// file made, written, renamed and removed, as recording would, over whatever FAT the card holds.
//
// Input: the card's first bytes (the rest of its 64 MiB reads as zeros).
#include <cstring>
#include <string>
#include <vector>

#include "src/fio/ff.h"
#include "tests/support/fuzz_card.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

// What one card may cost: folders deep, entries seen, bytes read per file.
constexpr int kMaxDepth = 6;
constexpr int kMaxEntries = 200;
constexpr uint32_t kReadCap = 8192;

struct walker {
    int entries = 0;
    std::vector<uint8_t> buf = std::vector<uint8_t>(kReadCap);

    void file(const std::string& path)
    {
        ff_stat_t st{};
        ff_fstat(path.c_str(), &st);
        ff_file_t* f = ff_fopen(path.c_str(), "r");
        if (!f)
            return;
        ff_fread(buf.data(), 1, kReadCap, f);
        ff_fseek(f, -512, 2);
        ff_fread(buf.data(), 1, 1024, f);
        ff_ftell(f);
        ff_feof(f);
        ff_fclose(f);
    }

    void dir(const std::string& path, int depth)
    {
        FF_DTA dta{};
        const std::string pattern = path + "\\*";
        for (int r = ff_findfirst(pattern.c_str(), 0x3f, &dta); r == 0 && entries < kMaxEntries;
             r = ff_findnext(&dta)) {
            ++entries;
            const char* name = dta.lname[0] ? dta.lname : dta.name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            const std::string child = path + "\\" + name;
            if (dta.attr & 0x10) {
                if (depth < kMaxDepth)
                    dir(child, depth + 1);
            } else if (!(dta.attr & 0x08)) {
                file(child);
            }
        }
    }
};

void write_some()
{
    if (ff_mkdir("d:\\FUZZDIR") < 0)
        return;
    ff_file_t* f = ff_fopen("d:\\FUZZDIR\\A long file name.bin", "w");
    if (f) {
        std::vector<uint8_t> data(5000, 0x5a);
        ff_fwrite(data.data(), 1, uint32_t(data.size()), f);
        ff_fsync(f);
        ff_fclose(f);
    }
    ff_rename("d:\\FUZZDIR\\A long file name.bin", "B.BIN");
    ff_remove("d:\\FUZZDIR\\B.BIN");
    ff_rmdir("d:\\FUZZDIR");
}

}  // namespace

DASHCAM_FUZZ_TARGET(fat_card)
{
    fuzz_support::in_task([&] {
        if (fuzz_support::insert_card({data, size})) {
            ff_volinf_t vol{};
            ff_getvol('d', &vol);
            ff_devinf_t dev{};
            ff_getdev('d', &dev);
            walker w;
            w.dir("d:", 0);
            write_some();
            ff_sync('d', 0);
        }
        fuzz_support::eject_card();
    });
    return 0;
}
