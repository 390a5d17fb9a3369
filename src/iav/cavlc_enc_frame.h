// The CAVLC encode service's per-frame work around the coding library: one descriptor of the
// stream's bitstream object coded (an H.264 picture) or copied (another frame) into the bits
// buffer, and the descriptor rewritten to point at the result.
#pragma once

#include "src/iav/cavlc_ctx.h"

// The library's set-up for a new recording; fills the context's version fields.
void cavlc_enc_lib_setup(cavlc_enc_ctx_t& ctx);
