// usbdl: sends an image to the camera's bootloader over USB, through the camera's USB host
// socket (dashcam --usb-host PATH).
//
//   usbdl --socket PATH [--address ADDR] [--host] [--exec] FILE
//   usbdl --socket PATH --serve DIR [--idle POLLS]
//
// Without --host the bootloader runs "usbdl ADDRESS" and knows where the image goes; with --host
// it runs "usbdl" and the tool sets the target (and with --exec the jump) itself. With --serve the
// tool is the PC side of the firmware's bitstream class (the shell's "usbclass bsc"): it polls the
// camera and serves its file requests from the files of DIR, until POLLS polls in a row (default
// 1000) found nothing to do, printing what it did.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/usbdl/usbdl_client.h"

int main(int argc, char** argv)
{
    std::string socket_path, file;
    uint32_t address = 0xc0100000;
    bool host_driven = false, exec = false;
    std::string serve;
    int idle = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--socket" && i + 1 < argc) {
            socket_path = argv[++i];
        } else if (a == "--address" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(argv[++i], &end, 0);
            if (!end || *end || v > 0xffffffffUL) {
                std::fprintf(stderr, "usbdl: bad address '%s'\n", argv[i]);
                return 2;
            }
            address = uint32_t(v);
        } else if (a == "--serve" && i + 1 < argc) {
            serve = argv[++i];
        } else if (a == "--idle" && i + 1 < argc) {
            idle = std::atoi(argv[++i]);
            if (idle <= 0) {
                std::fprintf(stderr, "usbdl: bad poll count '%s'\n", argv[i]);
                return 2;
            }
        } else if (a == "--host") {
            host_driven = true;
        } else if (a == "--exec") {
            exec = true;
        } else if (!a.empty() && a[0] != '-' && file.empty()) {
            file = a;
        } else {
            std::fprintf(stderr, "usage: usbdl --socket PATH [--address ADDR] [--host] [--exec] FILE\n       usbdl --socket PATH --serve DIR [--idle POLLS]\n");
            return 2;
        }
    }
    if (!socket_path.empty() && !serve.empty() && file.empty()) {
        usbdl::client c;
        std::string error;
        if (!c.open(socket_path, 30000, error)) {
            std::fprintf(stderr, "usbdl: %s\n", error.c_str());
            return 1;
        }
        std::vector<std::string> log;
        usbdl::bitstream_stats stats;
        const bool ok = usbdl::serve_bitstream(c, serve, idle, log, stats);
        for (const std::string& l : log)
            std::printf("usbdl: %s\n", l.c_str());
        std::printf("usbdl: %d requests, %llu bytes from the camera, %llu to it\n", stats.requests,
                    static_cast<unsigned long long>(stats.bytes_in), static_cast<unsigned long long>(stats.bytes_out));
        if (!ok) {
            std::fprintf(stderr, "usbdl: the camera stopped answering\n");
            return 1;
        }
        return 0;
    }
    if (socket_path.empty() || file.empty()) {
        std::fprintf(stderr, "usage: usbdl --socket PATH [--address ADDR] [--host] [--exec] FILE\n       usbdl --socket PATH --serve DIR [--idle POLLS]\n");
        return 2;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "usbdl: cannot read %s\n", file.c_str());
        return 1;
    }
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    usbdl::client c;
    std::string error;
    if (!c.open(socket_path, 30000, error)) {
        std::fprintf(stderr, "usbdl: %s\n", error.c_str());
        return 1;
    }
    const int status = usbdl::download(c, image, address, host_driven, exec);
    if (status < 0) {
        std::fprintf(stderr, "usbdl: the transfer failed\n");
        return 1;
    }
    if (status != 0) {
        std::fprintf(stderr, "usbdl: the camera refused the image (status %d)\n", status);
        return 1;
    }
    std::printf("usbdl: %zu bytes sent to 0x%08x\n", image.size(), address);
    return 0;
}
