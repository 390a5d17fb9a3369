// An SPDIF receiver's samples through the external codec path: the stream started in bitstream
// (or PCM) mode, then the receive ring's buffers parsed one message at a time, each IEC 61937
// burst found (Pa, Pb, Pc, Pd, payload) written into a descriptor's piece of the bitstream object,
// and the stream stopped with its end marker.
//
// Input: one byte (piece size 256 to 2048 bytes in its low three bits, PCM mode in bit 3), then
// the 16-bit samples, little-endian, as `ffmpeg -f spdif` writes them. Nothing may be written
// outside a piece, and no descriptor may claim more bytes than its piece holds.
#include <array>
#include <cstring>
#include <vector>

#include "src/mw/audio/extaud.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr uint32_t GUARD = 64;
constexpr uint8_t MARK = 0xa5;
constexpr uint32_t BUFS = 8;

// The bitstream object: pieces with guard bytes on both sides.
struct object {
    uint32_t piece = 0;
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<std::array<uint32_t, 3>> descs; // frame number, piece, bytes
};
object* g_obj = nullptr;

int obj_get(uint32_t, uint8_t** piece, uint32_t* phys)
{
    if (g_obj->pieces.size() >= 4096)
        return -1; // the object's descriptors are all taken
    g_obj->pieces.emplace_back(g_obj->piece + 2 * GUARD, MARK);
    *piece = g_obj->pieces.back().data() + GUARD;
    *phys = uint32_t(g_obj->pieces.size() - 1);
    return 0;
}
void obj_put(uint32_t, uint32_t frame_num, uint32_t phys, uint32_t bytes)
{
    g_obj->descs.push_back({frame_num, phys, bytes});
}
void obj_notify(int16_t, uint32_t, uint32_t, uint32_t) {}
constexpr extaud_desc_ops_t OPS = {.get = obj_get, .put = obj_put, .notify = obj_notify};

} // namespace

DASHCAM_FUZZ_TARGET(extaud_spdif)
{
    if (size < 1)
        return 0;
    object obj;
    obj.piece = 256u * (1u + (data[0] & 7u)); // 256 to 2048
    const uint8_t bitstream = (data[0] & 8) ? 0 : 1;
    std::vector<uint16_t> samples((size - 1) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(data[1 + 2 * i] | data[2 + 2 * i] << 8);
    fuzz_support::in_task([&] {
        extaud_reset_record();
        g_obj = &obj;
        extaud_set_desc_ops(&OPS);
        const extaud_cfg_t cfg{uint8_t(BUFS), 0, 0, 0, 48000, obj.piece, 0, 7};
        extaud_setup_record(&cfg);
        extaud_set_notify(3, 4);
        std::vector<std::vector<uint32_t>> ring(BUFS, std::vector<uint32_t>(obj.piece * 2));
        for (uint32_t i = 0; i < BUFS; ++i)
            extaud_record().bufs[i] = ring[i].data();
        extaud_handle_msg(0x6700, bitstream, 0);
        extaud_handle_msg(0x700, 0, 0);
        extaud_handle_msg(0x701, 0, 0);
        extaud_handle_msg(0x702, 0, 0);
        // One buffer a message, the upper halves of the words as the receiver leaves them.
        const std::size_t per = ring[0].size();
        for (std::size_t at = 0, k = 0; at < samples.size() + per; ++k) {
            auto& b = ring[k % BUFS];
            for (std::size_t i = 0; i < per; ++i, ++at)
                b[i] = at < samples.size() ? 0xabcd0000u | samples[at] : 0;
            extaud_handle_msg(0x5700, 0, 0);
        }
        extaud_handle_msg(0x703, 0, 0);
        extaud_reset_record();
        extaud_set_desc_ops(nullptr);
        g_obj = nullptr;
    });
    for (const auto& p : obj.pieces)
        for (uint32_t i = 0; i < GUARD; ++i)
            if (p[i] != MARK || p[p.size() - 1 - i] != MARK)
                __builtin_trap();
    for (const auto& d : obj.descs)
        if (d[2] != 0xffffffffu && d[2] + EXTAUD_PREAMBLE_BYTES > obj.piece)
            __builtin_trap();
    return 0;
}
