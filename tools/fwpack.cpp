// The image packer: partition images (256-byte header, payload, gzip on request) and firmware
// files (header, table of images, images on 2048-byte boundaries), through the shared format
// module.
//
//   fwpack image OUT PAYLOAD [--gzip] [--ver MAJOR.MINOR] [--date YEAR/MONTH/DAY] [--addr HEX] [--flag HEX]
//   fwpack firmware OUT [--bst IMG] [--bld IMG] [--pba IMG] [--pri IMG] [--rmd IMG] [--rom IMG] [--dsp IMG]
//   fwpack show FILE
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/fio/fwfmt/fw_build.h"

using namespace fwfmt;

namespace {

bool read_file(const std::string& path, bytes& out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    out.assign(std::istreambuf_iterator<char>(f), {});
    return true;
}

bool write_file(const std::string& path, const bytes& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(f);
}

// A gzip stream (RFC 1952) of data, at zlib's best compression.
bool gzip(const bytes& in, bytes& out)
{
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    out.resize(deflateBound(&z, uLong(in.size())) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: fwpack image OUT PAYLOAD [--gzip] [--ver M.N] [--date Y/M/D] [--addr HEX] [--flag HEX]\n"
                 "       fwpack firmware OUT [--bst|--bld|--pba|--pri|--rmd|--rom|--dsp IMG]...\n"
                 "       fwpack show FILE\n");
    return 2;
}

int make_image(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    bytes payload;
    if (!read_file(argv[3], payload)) {
        std::fprintf(stderr, "fwpack: cannot read %s\n", argv[3]);
        return 1;
    }
    image_spec_t spec;
    bool zip = false;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned x = 0, y = 0, z = 0;
        if (a == "--gzip")
            zip = true;
        else if (a == "--ver" && v && std::sscanf(v, "%u.%u", &x, &y) == 2 && x < 0x10000 && y < 0x10000)
            spec.ver_num = x << 16 | y, ++i;
        else if (a == "--date" && v && std::sscanf(v, "%u/%u/%u", &x, &y, &z) == 3 && x < 0x10000 && y < 256 && z < 256)
            spec.ver_date = x << 16 | y << 8 | z, ++i;
        else if (a == "--addr" && v)
            spec.mem_addr = uint32_t(std::strtoul(v, nullptr, 16)), ++i;
        else if (a == "--flag" && v)
            spec.flag = uint32_t(std::strtoul(v, nullptr, 16)), ++i;
        else
            return usage();
    }
    if (spec.ver_num == 0 || spec.ver_date == 0) {
        std::fprintf(stderr, "fwpack: version and date must not be 0\n");
        return 1;
    }
    if (zip) {
        bytes z;
        if (!gzip(payload, z)) {
            std::fprintf(stderr, "fwpack: gzip failed\n");
            return 1;
        }
        payload.swap(z);
        spec.flag |= IMAGE_FLAG_GZIP;
    }
    if (payload.size() > 0xffffffffu - image_header_t::SIZE)
        return 1;
    return write_file(argv[2], partition_image(payload, spec)) ? 0 : 1;
}

int make_firmware(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    static const char* const opt[FW_IMG_COUNT] = {"--bst", "--bld", "--pba", "--pri", "--rmd", "--rom", "--dsp"};
    std::vector<bytes> imgs(FW_IMG_COUNT);
    for (int i = 3; i < argc; i += 2) {
        int slot = -1;
        for (int s = 0; s < FW_IMG_COUNT; ++s)
            if (std::strcmp(argv[i], opt[s]) == 0)
                slot = s;
        if (slot < 0 || i + 1 >= argc)
            return usage();
        if (!read_file(argv[i + 1], imgs[slot])) {
            std::fprintf(stderr, "fwpack: cannot read %s\n", argv[i + 1]);
            return 1;
        }
        // Only images that pass the camera's own checks go into a firmware file.
        if (imgs[slot].size() < image_header_t::SIZE ||
            image_header_check(image_header_t::from(imgs[slot].data()),
                               std::span(imgs[slot]).subspan(image_header_t::SIZE)) != FW_OK) {
            std::fprintf(stderr, "fwpack: %s is not a valid partition image\n", argv[i + 1]);
            return 1;
        }
        const int id = fw_img_part[slot];
        if (imgs[slot].size() - image_header_t::SIZE > part_builtin_size[id]) {
            std::fprintf(stderr, "fwpack: %s does not fit partition %s\n", argv[i + 1], part_names[id]);
            return 1;
        }
    }
    const bytes out = firmware_file(imgs);
    if (out.size() > 0x10000000) {
        std::fprintf(stderr, "fwpack: firmware file too large\n");
        return 1;
    }
    return write_file(argv[2], out) ? 0 : 1;
}

int show(int argc, char** argv)
{
    bytes f;
    if (argc < 3 || !read_file(argv[2], f) || f.size() < fw_header_t::SIZE)
        return usage();
    const fw_header_t h = fw_header_t::from(f.data());
    std::printf("magic 0x%08x %s\n", h.magic(), fw_header_check(h) ? "illegal" : "legal");
    for (int i = 0; i < FW_IMG_COUNT; ++i) {
        if (h.end(i) <= h.begin(i))
            continue;
        std::printf("%s 0x%x-0x%x", part_names[fw_img_part[i]], h.begin(i), h.end(i));
        if (h.end(i) <= f.size() && h.end(i) - h.begin(i) >= image_header_t::SIZE) {
            const image_header_t ih = image_header_t::from(f.data() + h.begin(i));
            const int r = image_header_check(ih, std::span(f).subspan(h.begin(i) + image_header_t::SIZE,
                                                                   h.end(i) - h.begin(i) - image_header_t::SIZE));
            std::printf(" crc 0x%08x len %u flag 0x%x: %s", ih.crc32(), ih.img_len(), ih.flag(), result_text(r));
        }
        std::printf("\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string cmd = argv[1];
    if (cmd == "image")
        return make_image(argc, argv);
    if (cmd == "firmware")
        return make_firmware(argc, argv);
    if (cmd == "show")
        return show(argc, argv);
    return usage();
}
