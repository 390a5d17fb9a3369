// The sensor's defective sites and the DSP's bad-pixel correction. A planted defect is a site
// stuck near full scale (hot) or at zero (dead) in the raw mosaic; the correction set up by
// command 0x200a replaces every pixel its map marks with the mean of its nearest same-colour
// neighbours and sets bit 15 of the corrected 12-bit sample, as the hardware flags its work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct sensor_defect {
    uint32_t x, y;
    bool hot;
};

// n distinct sites of a w x h mosaic, half of them hot, chosen by the seed alone.
std::vector<sensor_defect> sensor_defects_plant(uint32_t n, uint32_t seed, uint32_t w, uint32_t h);
// The defects stamped on a w x h mosaic of 12-bit samples.
void sensor_defects_apply(std::span<const sensor_defect> defects, std::span<uint16_t> mosaic, uint32_t w, uint32_t h);

inline constexpr uint16_t SENSOR_HOT = 4095, SENSOR_DEAD = 0;
inline constexpr uint16_t DSP_BPC_CORRECTED = 0x8000;

// The correction in force, from the command block (its code word first, 76 bytes).
struct dsp_bpc_setup {
    uint32_t mode = 0; // 0 off
    uint32_t map = 0, size = 0, pitch = 0;
    uint32_t width = 0, height = 0;
};
inline constexpr uint32_t DSP_BPC_CMD_BYTES = 76;
// nullopt with the reason when the block cannot be taken (a map the window does not fit).
std::optional<dsp_bpc_setup> dsp_bpc_parse(std::span<const uint8_t, DSP_BPC_CMD_BYTES> c, std::string* why);
// The marked pixels of a w x h mosaic corrected; `map` holds setup.size bytes with the window's
// first pixel at bit 0. Returns the number corrected.
uint32_t dsp_bpc_correct(const dsp_bpc_setup& setup, std::span<const uint8_t> map, std::span<uint16_t> mosaic,
                         uint32_t w, uint32_t h);

} // namespace sim
