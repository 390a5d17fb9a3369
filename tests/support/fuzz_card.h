// The card side of the fuzz targets that read what a card brings: the storage step booted once on
// the kept machine of fuzz_harness.h, and a card for each input put in the SD socket, brought up
// by the storage task as drive D: and taken out again. Everything here runs inside
// fuzz_support::in_task.
#pragma once

#include <cstdint>
#include <span>

namespace fuzz_support {

// Card images have this many bytes; what an input does not give reads as zeros.
inline constexpr uint64_t kCardBytes = 64ull << 20;

// The common services and the storage step, started on the first call.
void boot_storage_once();

// A card whose first bytes are image (the rest zeros) in the socket, and time for the storage task
// to identify and mount it. True when drive D: came up.
bool insert_card(std::span<const uint8_t> image);

// The card out of the socket (the caller has closed its files), and time for the task to see it go.
void eject_card();

// A blank card in the socket, formatted by the camera as drive D:. True when that worked.
bool insert_formatted_card();

// data written as the card file path (8-bit name), closed again. True when every byte went in.
bool put_card_file(const char* path, std::span<const uint8_t> data);

}  // namespace fuzz_support
