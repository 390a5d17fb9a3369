// mkdspucode OUTDIR: writes the DSP partition image (dsp.bin) and the three microcode files a
// card carries for card-mode loading (code.bin, memd.bin, default_binary.1Gbit.bin).
#include <cstdio>
#include <string>

#include "sim/dsp/dsp_ucode.h"
#include "tools/mkdspucode/ucode_pack.h"

namespace {

bool write_file(const std::string& path, const ucode_pack::bytes& b)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "mkdspucode: cannot write %s\n", path.c_str());
        return false;
    }
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mkdspucode OUTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const char* card_names[] = {"code.bin", "memd.bin", "default_binary.1Gbit.bin"};
    bool ok = write_file(dir + "/dsp.bin", ucode_pack::make_partition_image());
    for (uint32_t id = 0; id < sim::ucode::PART_COUNT; ++id)
        ok = write_file(dir + "/" + card_names[id], ucode_pack::make_part(id)) && ok;
    return ok ? 0 : 1;
}
