// The boot chain across exec: a loader that enters an image it placed in DRAM becomes that image.
//
// The image is an ELF executable (the bootloader, the main firmware); entering it writes its bytes
// from the DRAM window to a memory file and executes that file. What the machine keeps over the
// exec travels with it: the DRAM window's file descriptor, the simulated time since power-on, the
// registers the loader leaves (r0-r2), the piped console input held back for the firmware, and
// the world's state that a new program would otherwise start afresh: the real-time counter (which
// the board's battery keeps running), the Ethernet cable and the SD card's write-protect tab. The
// launcher carries the same over a reset, from the last stage's report to the next power-on.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sim/machine/clock.h"

namespace sim {

// The environment variable that carries the hand-over.
inline constexpr const char* CHAIN_ENV = "DASHCAM_CHAIN";
// The pty console the launcher keeps open for every program of the chain ("MASTER,SLAVE").
inline constexpr const char* CHAIN_PTY_ENV = "DASHCAM_CHAIN_PTY";

struct chain_handover {
    sim_time elapsed = 0; // simulated time of the run, over every earlier stage and power-on
    sim_time ran_to = 0;  // the scenario's steps before this time have run
    int dram_fd = -1;     // the DRAM window's memory file, -1 in the first stage
    uint32_t r0 = 0, r1 = 0, r2 = 0;
    int held_stdin = -1;  // piped console input kept unread for the firmware, -1 when none
    int report_fd = -1;   // where the last stage tells the launcher its time at the stop
    bool rtc_kept = false; // rtc_offset holds the counter (else it starts from the host's date)
    int64_t rtc_offset = 0; // the real-time counter's count in ns minus elapsed: it runs on
    bool net_unplugged = false; // the Ethernet cable was pulled and not plugged in again
    bool card_protected = false; // the SD card's write-protect tab is on
    bool dc_unplugged = false;   // the DC cable was pulled and not plugged in again
    // A peer on the USB socket (a PC, a charger, a printer with its capabilities file), as the
    // world's words for it (sim/world/world_actions.h): a chip reset pulls no cable, so the next
    // power-on finds it there.
    bool usb_peer = false;
    std::string usb_peer_words;
};

// What the next power-on keeps of the stage that ended with a reset: the run's time, the
// scenario's progress and the world's state (nothing of the dead program's descriptors).
void chain_handover_carry(chain_handover& run, const chain_handover& last);

// The hand-over of the stage that exec'd this process; false when this is no chained stage (or
// the variable is malformed, with a message in error).
bool chain_handover_read(chain_handover& out, std::string& error);
std::string chain_handover_format(const chain_handover& h);
bool chain_handover_parse(const std::string& text, chain_handover& out);

// The length of the ELF executable at the start of bytes (the furthest of its headers, segments
// and section table), or 0 when bytes do not hold a complete 64-bit ELF executable for this host.
uint64_t chain_elf_size(std::span<const uint8_t> bytes);

// The last stage's report to the launcher (its hand-over at the stop), read back after it ended.
void chain_report(const chain_handover& h);
bool chain_report_read(int fd, chain_handover& out);

// Whatever the loader left from the image's address up to the end of DRAM: for a jump that does
// not say how much it loaded.
inline constexpr uint64_t CHAIN_LOADED_UNKNOWN = UINT64_MAX;

// Enters the image at DRAM address phys, of which the loader placed loaded bytes: execs it with
// argv, the hand-over in its environment. Returns only when it could not (not an ELF executable,
// one cut short by what was loaded, no room, exec refused), with why.
std::string chain_exec_image(uint32_t phys, uint64_t loaded, char* const argv[], chain_handover h);

// A stage's jump into the image at entry with the registers it leaves: the exec of the image.
// Returns only when the image cannot be entered: the refusal is told on stderr in who's name,
// the launcher gets the stage's report, and the result is the status of a chip that stops.
int chain_enter(const char* who, uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r2, char* const argv[],
                chain_handover out);

} // namespace sim
