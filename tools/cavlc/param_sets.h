// What the CAVLC chain needs to know of a stream's parameter sets before it takes a picture: the
// picture's width and whether the picture parameter set asks for CABAC, read straight from the
// units so that a stream outside the chain's subset is named for what it is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace cavlc_tool {

// Luma width in samples (whole macroblocks, before cropping) of a sequence parameter set's
// payload (the NAL header byte excluded); nothing when the unit ends early or breaks the syntax.
std::optional<uint32_t> sps_width(std::span<const uint8_t> payload);

// entropy_coding_mode_flag of a picture parameter set's payload (true: CABAC); nothing when the
// unit ends early.
std::optional<bool> pps_cabac(std::span<const uint8_t> payload);

} // namespace cavlc_tool
