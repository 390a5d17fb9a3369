// What a demuxer's fuzz target stands on: the DSP's bitstream pool and decoder FIFO, the format
// modules with the demuxer's own started afresh, and the decoder objects it feeds.
#pragma once

#include <cstdint>

#include "src/iav/decfifo.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_media.h"

namespace fmt_fuzz {

// False when the pool or the demuxer's start is refused.
inline bool demux_start(int (*init)(), void (*forget)())
{
    if (iav_mpl_init(4u << 20) != 0 || iavobj_set_desc_bitsbuf_size(1, 4096) != 0)
        return false;
    decfifo_create();
    fmt_module_init();
    forget();
    return init() == 0;
}

// A decoder object of the role with a ring of `bytes`; 0 when refused.
inline int decoder_object(int role, uint32_t bytes)
{
    const int o = iavobj_create(bytes, 64 * uint32_t(sizeof(bits_info_t)));
    return o > 0 && iavobj_set_role(role, o) == 0 ? o : 0;
}

} // namespace fmt_fuzz
