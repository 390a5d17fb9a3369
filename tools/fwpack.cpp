// The image packer: partition images (256-byte header, payload, gzip on request) and firmware
// files (header, table of images, images on 2048-byte boundaries), through the shared format
// module.
//
//   fwpack image OUT PAYLOAD [--gzip] [--ver MAJOR.MINOR] [--date YEAR/MONTH/DAY] [--addr HEX] [--flag HEX]
//   fwpack firmware OUT [--bst IMG] [--bld IMG] [--pba IMG] [--pri IMG] [--rmd IMG] [--rom IMG] [--dsp IMG]
//   fwpack show FILE
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "src/fio/fwfmt/fw_build.h"

using namespace fwfmt;

namespace {

// The whole of a regular file; false with the reason printed (a directory, a device, a file
// that cannot be opened or read).
bool read_file(const std::string& path, bytes& out)
{
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(st)) {
        std::fprintf(stderr, "fwpack: cannot read %s: %s\n", path.c_str(),
                     ec ? ec.message().c_str()
                        : std::filesystem::is_directory(st) ? "it is a directory" : "not a regular file");
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "fwpack: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed)
        std::fprintf(stderr, "fwpack: cannot read %s: %s\n", path.c_str(), std::strerror(err));
    return !failed;
}

bool write_file(const std::string& path, const bytes& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!f.flush())
        std::fprintf(stderr, "fwpack: cannot write %s\n", path.c_str());
    return bool(f);
}

// Numbers of the command line, taken whole: digits of the base only (hex may start with 0x), no
// sign, no trailing text, nothing above max.
bool parse_number(const char* text, int base, uint32_t max, uint32_t& out)
{
    std::string_view t = text;
    if (base == 16 && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t.remove_prefix(2);
    if (t.empty())
        return false;
    uint64_t v = 0;
    for (const char c : t) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * uint64_t(base) + uint64_t(d);
        if (v > max)
            return false;
    }
    out = uint32_t(v);
    return true;
}

// Decimal fields split by sep, each within its bound: "7.3" or "2026/12/13".
bool parse_fields(const char* text, char sep, std::initializer_list<uint32_t> max, uint32_t* out)
{
    std::string_view t = text;
    size_t i = 0;
    for (const uint32_t m : max) {
        const size_t at = i + 1 < max.size() ? t.find(sep) : t.size();
        if (at == std::string_view::npos)
            return false;
        const std::string field(t.substr(0, at));
        if (!parse_number(field.c_str(), 10, m, out[i++]))
            return false;
        t.remove_prefix(at == t.size() ? at : at + 1);
    }
    return true;
}

// A calendar date (the proleptic Gregorian calendar, years from 1).
bool date_exists(uint32_t year, uint32_t month, uint32_t day)
{
    static constexpr uint32_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year == 0 || month < 1 || month > 12 || day < 1)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

int bad_value(const char* opt, const char* value, const char* want)
{
    std::fprintf(stderr, "fwpack: %s %s: not %s\n", opt, value, want);
    return 2;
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
    image_spec_t spec;
    bool zip = false;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--gzip") {
            zip = true;
            continue;
        }
        if (a != "--ver" && a != "--date" && a != "--addr" && a != "--flag")
            return usage();
        const char* v = i + 1 < argc ? argv[++i] : nullptr;
        if (!v)
            return usage();
        uint32_t f[3];
        if (a == "--ver") {
            if (!parse_fields(v, '.', {0xffff, 0xffff}, f))
                return bad_value("--ver", v, "MAJOR.MINOR (each 0-65535)");
            spec.ver_num = f[0] << 16 | f[1];
        } else if (a == "--date") {
            if (!parse_fields(v, '/', {0xffff, 0xff, 0xff}, f))
                return bad_value("--date", v, "YEAR/MONTH/DAY (0-65535/0-255/0-255)");
            if (!date_exists(f[0], f[1], f[2]))
                return bad_value("--date", v, "a date that exists (YEAR/MONTH/DAY, month 1-12, day within it)");
            spec.ver_date = f[0] << 16 | f[1] << 8 | f[2];
        } else if (!parse_number(v, 16, 0xffffffff, a == "--addr" ? spec.mem_addr : spec.flag)) {
            return bad_value(a.c_str(), v, "a hexadecimal 32-bit number");
        }
    }
    if (spec.ver_num == 0 || spec.ver_date == 0) {
        std::fprintf(stderr, "fwpack: version and date must not be 0\n");
        return 1;
    }
    bytes payload;
    if (!read_file(argv[3], payload))
        return 1;
    if (zip) {
        bytes z;
        if (!gzip(payload, z)) {
            std::fprintf(stderr, "fwpack: gzip failed\n");
            return 1;
        }
        payload.swap(z);
        spec.flag |= IMAGE_FLAG_GZIP;
    }
    if (payload.size() > 0xffffffffu - image_header_t::SIZE) {
        std::fprintf(stderr, "fwpack: %s is too large for an image\n", argv[3]);
        return 1;
    }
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
        if (!read_file(argv[i + 1], imgs[slot]))
            return 1;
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

bool is_partition_image(const bytes& f)
{
    return f.size() >= image_header_t::SIZE && image_header_t::from(f.data()).magic() == IMAGE_MAGIC;
}

// A partition image as `fwpack image` makes it (what the flash programmer takes one partition
// from): its header and check. Status 0 when the image passes.
int show_partition_image(const char* path, const bytes& f)
{
    const image_header_t ih = image_header_t::from(f.data());
    const int r = image_header_check(ih, std::span(f).subspan(image_header_t::SIZE));
    std::printf("partition image: ver %u.%u date %u/%u/%u len %u addr 0x%08x flag 0x%x crc 0x%08x: %s\n",
                ih.ver_num() >> 16, ih.ver_num() & 0xffff, ih.ver_date() >> 16, (ih.ver_date() >> 8) & 0xff,
                ih.ver_date() & 0xff, ih.img_len(), ih.mem_addr(), ih.flag(), ih.crc32(), result_text(r));
    if (r != FW_OK) {
        std::fprintf(stderr, "fwpack: %s: partition image: %s\n", path, result_text(r));
        return 1;
    }
    return 0;
}

// Prints the header and each image with its check, as the camera would take them before
// programming. Status 0 only for a file the camera would program whole; 1 with the reason on
// stderr for a file cut short, a header that is not a firmware file's, or an image that fails.
int show(int argc, char** argv)
{
    if (argc != 3)
        return usage();
    const char* path = argv[2];
    bytes f;
    if (!read_file(path, f))
        return 1;
    if (is_partition_image(f) && (f.size() < fw_header_t::SIZE || fw_header_t::from(f.data()).magic() != FW_MAGIC))
        return show_partition_image(path, f);
    if (f.size() < fw_header_t::SIZE) {
        std::fprintf(stderr, "fwpack: %s: %zu bytes, too short for a firmware header (%zu bytes)\n", path,
                     f.size(), fw_header_t::SIZE);
        return 1;
    }
    const fw_header_t h = fw_header_t::from(f.data());
    const bool legal = fw_header_check(h) == 0;
    std::printf("magic 0x%08x %s\n", h.magic(), legal ? "legal" : "illegal");
    int status = 0;
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "fwpack: %s: %s\n", path, what);
        status = 1;
    };
    if (h.magic() != FW_MAGIC)
        fail("not a firmware file (wrong magic)");
    if (!legal)
        fail("the image extents are out of order");
    for (int i = 0; i < FW_IMG_COUNT; ++i) {
        if (h.end(i) <= h.begin(i))
            continue;
        const char* name = part_names[fw_img_part[i]];
        std::printf("%s 0x%x-0x%x", name, h.begin(i), h.end(i));
        const uint32_t len = h.end(i) - h.begin(i);
        if (h.end(i) > f.size()) {
            std::printf(": cut short (the file ends at 0x%zx)\n", f.size());
            status = 1;
            std::fprintf(stderr, "fwpack: %s: %s image cut short: it ends at 0x%x, the file at 0x%zx\n", path, name,
                         h.end(i), f.size());
            continue;
        }
        if (len < image_header_t::SIZE) {
            std::printf(": too short for an image header\n");
            status = 1;
            std::fprintf(stderr, "fwpack: %s: %s image of %u bytes has no room for its header\n", path, name, len);
            continue;
        }
        const image_header_t ih = image_header_t::from(f.data() + h.begin(i));
        const int r = image_header_check(
            ih, std::span(f).subspan(h.begin(i) + image_header_t::SIZE, len - image_header_t::SIZE));
        std::printf(" crc 0x%08x len %u flag 0x%x: %s\n", ih.crc32(), ih.img_len(), ih.flag(), result_text(r));
        if (r != FW_OK) {
            status = 1;
            std::fprintf(stderr, "fwpack: %s: %s image: %s\n", path, name, result_text(r));
        }
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string cmd = argv[1];
    try {
        if (cmd == "image")
            return make_image(argc, argv);
        if (cmd == "firmware")
            return make_firmware(argc, argv);
        if (cmd == "show")
            return show(argc, argv);
    } catch (const std::exception& e) {
        // Nothing the tool meets may end it without a reason (a file too large for memory).
        std::fprintf(stderr, "fwpack: %s\n", e.what());
        return 1;
    }
    return usage();
}
