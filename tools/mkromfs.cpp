// The ROM file-system builder: every regular file under a folder, named by its path below the
// folder with '/' between directories, in name order, through the shared format module.
//
//   mkromfs OUT DIR
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/fio/fwfmt/fw_build.h"

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: mkromfs OUT DIR\n");
        return 2;
    }
    std::vector<fwfmt::romfs_file_spec_t> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(argv[2], ec)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream f(e.path(), std::ios::binary);
        fwfmt::romfs_file_spec_t s;
        s.name = fs::relative(e.path(), argv[2]).generic_string();
        s.data.assign(std::istreambuf_iterator<char>(f), {});
        files.push_back(std::move(s));
    }
    if (ec) {
        std::fprintf(stderr, "mkromfs: %s: %s\n", argv[2], ec.message().c_str());
        return 1;
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    const fwfmt::bytes img = fwfmt::romfs_image(files);
    if (img.empty()) {
        std::fprintf(stderr, "mkromfs: a name is longer than %zu characters\n", fwfmt::romfs_entry_t::NAME_SIZE - 1);
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    return out ? 0 : 1;
}
