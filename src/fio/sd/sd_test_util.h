// Test helpers for the SD driver tests: card images in the board's SD socket and the driver stack
// brought up on the harness's machine.
#pragma once

#include <memory>
#include <string>

#include "sim/board/sd_board.h"
#include "sim/board/sd_card.h"
#include "sim/board/sd_image.h"

namespace sdtest {

// A fresh image of sectors sectors (sparse, zero) at a test-unique path.
std::string make_image(const std::string& name, uint64_t sectors);
// Puts a card for the image in the SD socket and returns it (owned by the socket).
sim::sd_card* insert_card(const std::string& path, sim::sd_card_options opt);
void eject_card();
// Inside a harness task: common services, interrupt manager, GPIO, flash I/O mutex, SD host and
// the SD profile of drive D.
void start_drivers();

} // namespace sdtest
