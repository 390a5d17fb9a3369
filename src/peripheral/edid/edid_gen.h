// Test-side EDID writer: builds E-EDID blobs for the kinds of sink the tests plug in (HDMI
// televisions, DVI monitors, projectors), block by block with correct checksums, so that they can
// be checked with edid-decode and fed to the display data channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace edid_gen {

struct dtd {
    unsigned pclk_khz;
    unsigned h_active, h_front, h_sync, h_back;
    unsigned v_active, v_front, v_sync, v_back; // per field when interlaced
    bool interlaced = false;
    unsigned h_mm = 600, v_mm = 340;
};

inline constexpr dtd DTD_1080P60{148500, 1920, 88, 44, 148, 1080, 4, 5, 36};
inline constexpr dtd DTD_1080P59{148352, 1920, 88, 44, 148, 1080, 4, 5, 36};
inline constexpr dtd DTD_720P60{74250, 1280, 110, 40, 220, 720, 5, 5, 20};
inline constexpr dtd DTD_1080I60{74250, 1920, 88, 44, 148, 540, 2, 5, 15, true};
inline constexpr dtd DTD_1280X1024{108000, 1280, 48, 112, 248, 1024, 1, 3, 38};

struct short_audio {
    unsigned format; // 1 LPCM, 2 AC-3, ...
    unsigned channels;
    uint8_t rates;   // bit 0 32 kHz, bit 1 44.1, bit 2 48, ...
    uint8_t extra;   // LPCM: sizes; others: max bit rate / 8 kHz
};

struct cea_ext {
    uint8_t flags = 0x70; // basic audio, YCbCr 4:4:4 and 4:2:2
    std::vector<uint8_t> vics;
    std::vector<short_audio> audio;
    uint8_t speakers = 0x01;
    bool vcdb = true;
    bool vsdb = true;
    uint16_t phys_addr = 0x1000;
    std::vector<uint8_t> vsdb_tail; // VSDB bytes from byte 6 on (empty: length 5)
    std::vector<dtd> dtds;
    std::vector<uint8_t> raw_blocks; // data blocks appended as given (for malformed blobs)
};

struct sink {
    uint8_t version = 1, revision = 3;
    std::string name;
    std::vector<dtd> dtds;
    bool range_limits = true;
    std::vector<cea_ext> ext;
    bool block_map = false;
};

std::vector<uint8_t> build(const sink& s);
void fix_checksum(std::vector<uint8_t>& blob, unsigned block);
// Writes blob to a file in the test's temporary directory; returns its path.
std::string write_file(const std::vector<uint8_t>& blob, const std::string& name);

} // namespace edid_gen
