// What tests of the DSP interface share to bring it up on the simulated machine: the microcode
// partition as flash holds it, the services the interface needs started in order, the DSP booted
// and left to settle; and the small readers of what it then reports.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/iav/ucld.h"

namespace iav_fixture {

// The partition the loader reads through partition_flash (the build's packed payload by default).
void load_partition(std::vector<uint8_t> image);
void load_partition();
extern const ucld_flash_ops_t partition_flash;

// Inside a task: the common services, the interrupt manager, the loader on partition_flash and
// the DSP interface itself; the DSP is not booted.
void start_interface();

// A task on the built payload that starts the interface, then runs body.
void run_interface(const std::function<void()>& body, const sim::harness_options& opt = {});

struct boot_options {
    int mode = 0;          // dsp_boot's operation mode: 0 encode, 1 decode
    int settle_ms = 100;   // waited after the boot, before body
    sim::harness_options harness{};
};
// As run_interface, with the DSP booted in opt.mode first (a failed boot fails the test and
// skips body).
void run_booted(const std::function<void()>& body, const boot_options& opt = {});

// What a message queue holds, taken without waiting.
struct notice {
    uint32_t msg;
    uintptr_t arg;
    bool operator==(const notice&) const = default;
};
std::vector<notice> drain(int16_t q);

// The oldest unread frame of a picture object as its descriptor gives it, its bytes read in place
// (across the ring's end); the frame is then removed.
struct taken_frame {
    uint32_t number = 0, type = 0, pts = 0;
    std::vector<uint8_t> bytes;
};
taken_frame take_frame(int obj);

// A new picture object of bits_size bytes set up for JPEG with the IJG luma table scaled to
// quality (1..100) for both components; returns its id.
int jpeg_object(uint32_t bits_size, int quality);

// A capture with raw output of w x h pictures (a 160 x 120 thumbnail) into a picture object;
// the still capture's result.
int raw_still_capture(int obj, uint16_t w, uint16_t h, uint32_t pictures);

} // namespace iav_fixture
