// The factory's step before a camera's first power-on: its flash gets the partitions the board
// leaves the line with (the DSP microcode and the ROM file system), written by the flash programmer as a programming
// station would, into the run folder's NAND image.
#pragma once

#include <string>

namespace sim {

struct factory_config {
    std::string flashprog;   // the flash programmer executable
    std::string dsp_image;   // the DSP partition image the build packs
    std::string rom_image;   // the ROM file-system partition image (fonts, strings, sounds); may be empty
    std::string report;      // where the programmer's console goes
};

// Programs a NAND image that does not exist yet. True when the programmer reported success;
// false with the reason in error (the image may then exist blank or partly programmed, and the
// camera boots without what was missing).
bool factory_program_nand(const factory_config& cfg, const std::string& nand_image, std::string& error);

} // namespace sim
