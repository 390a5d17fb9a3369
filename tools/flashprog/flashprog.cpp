// flashprog: the flash programmer with its partition images, writing a NAND image or, with
// --card, an SD card image.
//
// It powers a machine (the system-on-chip with the board's NAND chip on the given image file, or
// with the card in the SD socket and the boot straps on the card slot),
// loads a firmware file where the programmer carries its images, runs the programmer's main flow
// on the bare machine (no kernel: the programmer polls its registers on the reset path), and
// prints the programmer's console and then the result words per partition.
//
//   flashprog [--nand FILE | --card FILE [--card-size SIZE]] [--firmware FILE] [--bst F] ...
//
// A card image that does not exist is created sparse (--card-size, default 8G; K/M/G suffixes).
//
// Partition images (header and payload, as `fwpack image` makes them) given on the command line
// are packed into a firmware file; without any, the firmware file is --firmware, by default the
// camera's own build/firmware.bin.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/nand_chip.h"
#include "sim/board/sd_board.h"
#include "sim/board/sd_image.h"
#include "sim/machine/clock.h"
#include "sim/machine/machine.h"
#include "sim/soc/nand_bus.h"
#include "sim/soc/rct.h"
#include "sim/soc/regs.h"
#include "sim/soc/sd_slot.h"
#include "sim/soc/soc.h"
#include "sim/soc/uart.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/prog/memfwprog.h"
#include "src/prog/prog_mem.h"
#include "src/prog/prog_plat.h"

namespace {

struct stdout_peer : sim::serial_peer {
    void transmit(uint8_t b) override { std::fputc(b, stdout); }
    int receive() override { return RX_END; }
};

bool read_file(const std::string& path, fwfmt::bytes& out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    out.assign(std::istreambuf_iterator<char>(f), {});
    return true;
}

int usage()
{
    std::fputs("usage: flashprog [--nand FILE | --card FILE [--card-size SIZE]] [--firmware FILE]\n"
               "                 [--bst F] [--bld F] [--pri F] [--rom F] [--dsp F]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string nand = "nand.img";
    std::string card;
    uint64_t card_bytes = sim::SD_DEFAULT_CARD_BYTES;
    std::string firmware = FLASHPROG_DEFAULT_FIRMWARE;
    std::vector<fwfmt::bytes> images(fwfmt::FW_IMG_COUNT);
    bool any_image = false;
    const struct {
        const char* opt;
        int slot;
    } image_opts[] = {{"--bst", fwfmt::FW_IMG_BST}, {"--bld", fwfmt::FW_IMG_BLD}, {"--pri", fwfmt::FW_IMG_PRI},
                      {"--rom", fwfmt::FW_IMG_ROM}, {"--dsp", fwfmt::FW_IMG_DSP}};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h")
            return usage(), 0;
        if (i + 1 >= argc)
            return usage();
        const std::string v = argv[++i];
        if (a == "--nand") {
            nand = v;
            continue;
        }
        if (a == "--card") {
            card = v;
            continue;
        }
        if (a == "--card-size") {
            if (!sim::sd_parse_size(v, card_bytes)) {
                std::fprintf(stderr, "flashprog: %s is not a card size\n", v.c_str());
                return 2;
            }
            continue;
        }
        if (a == "--firmware") {
            firmware = v;
            continue;
        }
        bool known = false;
        for (const auto& o : image_opts) {
            if (a != o.opt)
                continue;
            known = true;
            if (!read_file(v, images[o.slot])) {
                std::fprintf(stderr, "flashprog: cannot read %s\n", v.c_str());
                return 1;
            }
            any_image = true;
        }
        if (!known)
            return usage();
    }
    fwfmt::bytes fw;
    if (any_image) {
        fw = fwfmt::firmware_file(images);
    } else if (!read_file(firmware, fw)) {
        std::fprintf(stderr, "flashprog: cannot read the firmware file %s\n", firmware.c_str());
        return 1;
    }
    if (fw.size() > PROG_IMAGE_LIMIT - PROG_BASE || fw.size() < fwfmt::fw_header_t::SIZE) {
        std::fprintf(stderr, "flashprog: %s: %zu bytes is not a firmware file the programmer can carry\n",
                     firmware.c_str(), fw.size());
        return 1;
    }
    // The programmer goes through a file without images and reports success having written
    // nothing; such a file is refused before any flash is opened.
    const fwfmt::fw_header_t header = fwfmt::fw_header_t::from(fw.data());
    bool holds_image = false;
    for (int img = 0; img < fwfmt::FW_IMG_COUNT; ++img)
        holds_image |= header.end(img) > header.begin(img);
    if (!holds_image) {
        std::fprintf(stderr, "flashprog: no partition image in %s: nothing is written\n",
                     any_image ? "the images given" : firmware.c_str());
        return 1;
    }

    if (header.magic() != fwfmt::FW_MAGIC || fwfmt::fw_header_check(header) != 0) {
        std::fprintf(stderr, "flashprog: %s is not a firmware file (%s): nothing is written\n", firmware.c_str(),
                     header.magic() != fwfmt::FW_MAGIC ? "wrong magic" : "the image extents are out of order");
        return 1;
    }

    // A refusal leaves no flash or card behind that was not there before.
    const std::string target = card.empty() ? nand : card;
    std::error_code ec;
    const bool target_existed = std::filesystem::exists(target, ec) || ec;
    std::string error;
    if (card.empty()) {
        sim::nand_chip_config cfg;
        cfg.image = nand;
        cfg.on_power_cut = [] { sim::machine_stop(0, "power cut"); };
        auto chip = sim::nand_chip::open(cfg, error);
        if (!chip) {
            std::fprintf(stderr, "flashprog: %s\n", error.c_str());
            return 1;
        }
        sim::nand_board_socket().insert(std::move(chip));
    } else {
        auto sd = sim::sd_board_open_card(card, card_bytes, error);
        if (!sd) {
            std::fprintf(stderr, "flashprog: %s\n", error.c_str());
            return 1;
        }
        sim::sd_sockets()[0].insert(std::move(sd));
    }

    sim::clock_reset();
    auto soc = std::make_unique<sim::soc>();
    if (!card.empty())
        soc->rct().set_straps(sim::RCT_DEFAULT_STRAPS | PROG_STRAP_SM);
    stdout_peer console;
    sim::uart_attach(0, &console);
    std::memcpy(dram_virt(PROG_BASE), fw.data(), fw.size());
    const uint32_t length = uint32_t(fw.size());
    const int status = sim::machine_run([length] {
        prog_set_image(PROG_BASE, length);
        memfwprog();
    });
    std::fflush(stdout);

    int failed = 0;
    bool wrote = false;
    const auto* words = static_cast<const uint32_t*>(dram_virt(PROG_RESULT_AREA));
    static const char* const names[FWPROG_SLOTS] = {"bst", "bld", "pba", "pri", "bak", "rmd", "rom", "dsp"};
    if (status != 0 || words[8] != FWPROG_RESULT_MARK) {
        std::fprintf(stderr, "flashprog: the programmer did not finish (machine status %d)\n", status);
        failed = 1;
    } else {
        std::printf("\nflashprog: %s\n", card.empty() ? nand.c_str() : card.c_str());
        for (int s = 0; s < FWPROG_SLOTS; ++s) {
            const uint32_t w = words[s];
            if (!w)
                continue;
            std::printf("  %s: %u bytes, result %d (%s)\n", names[s], w & 0xffffff, -int(w >> 24),
                        w >> 24 ? "failed" : "ok");
            failed |= (w >> 24) != 0;
            wrote |= (w >> 24) == 0;
        }
    }
    sim::uart_attach(0, nullptr);
    soc.reset();
    if (card.empty())
        sim::nand_board_socket().remove();
    else
        sim::sd_sockets()[0].eject();
    if (failed && !wrote && !target_existed) {
        std::filesystem::remove(target, ec);
        std::fprintf(stderr, "flashprog: no partition was programmed: %s is not left behind\n", target.c_str());
    }
    return failed;
}
