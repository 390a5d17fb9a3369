// A ROM file-system image as the rom partition holds it after an update: programmed on a blank
// chip, started (header, directory, tree of names) and walked the way the user interface reads
// it: every file by name and by index, its size, its contents from the start and from inside,
// and the tree from the root.
//
// Input: the image.
#include <algorithm>
#include <string>
#include <vector>

#include "src/fio/romfs.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_nand.h"
#include "tests/support/fuzz_target.h"

namespace {

// More than any seed holds, less than an input may claim: reads stay cheap.
constexpr uint32_t kReadCap = 16384;

void walk_tree(const romfs_node_t* root)
{
    // Iterative, depth-first; a tree from a hostile directory must still end, so the steps are
    // bounded by what the directory can hold.
    const romfs_node_t* n = root ? root->child : nullptr;
    for (uint32_t steps = 0; n && steps < 100000; ++steps) {
        if (n->child) {
            n = n->child;
            continue;
        }
        while (n && !n->next && n != root)
            n = n->parent;
        if (!n || n == root)
            break;
        n = n->next;
    }
}

}  // namespace

DASHCAM_FUZZ_TARGET(romfs)
{
    fuzz_support::in_task([&] {
        if (!fuzz_support::program_rom({data, size}) || romfs_init() != 0)
            return;
        std::vector<uint8_t> buf(kReadCap);
        const uint32_t files = romfs_get_file_count();
        for (uint32_t i = 0; i < files && i < 64; ++i) {
            char name[128];
            const int n = romfs_get_file_name(int(i), name, sizeof name - 1);
            if (n < 0)
                continue;
            name[n] = 0;
            romfs_exists(name);
            romfs_find(name);
            const int by_name = romfs_get_size(name);
            const int by_index = romfs_get_size_by_index(int(i));
            if (by_index < 0)
                continue;
            const uint32_t len = std::min<uint32_t>(uint32_t(by_index), kReadCap);
            romfs_read_by_index(int(i), buf.data(), len, 0);
            if (by_name >= 0)
                romfs_read(name, buf.data(), std::min<uint32_t>(len, 3000), uint32_t(by_name) / 2);
            // Past the end: nothing, never a read beyond the file.
            romfs_read_by_index(int(i), buf.data(), 16, uint32_t(by_index) + 1);
        }
        romfs_info_t info{};
        romfs_get_info(0, &info);
        walk_tree(romfs_root());
        romfs_reset();
    });
    return 0;
}
