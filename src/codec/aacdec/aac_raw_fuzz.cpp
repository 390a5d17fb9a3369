// Raw AAC frames with their AudioSpecificConfig, as a container hands them to the camera's AAC
// decoder front: the configuration read at set-up, then one raw data block per call. HE-AAC's
// SBR and parametric stereo open from the frames' fill elements as in the other transports.
//
// Input: one byte n, n bytes of AudioSpecificConfig, then frames, each a 16-bit big-endian
// length and that many bytes.
#include <array>
#include <vector>

#include "src/mw/audio/acodec_front.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(aac_raw)
{
    if (size < 1)
        return 0;
    const std::size_t asc_len = data[0];
    if (1 + asc_len > size)
        return 0;
    // The front wants its work area 8-aligned.
    static std::vector<uint64_t> work((aac_dec_work_size + 7) / 8);
    static std::array<uint32_t, 2 * codec::aacdec_frame_samples> out;
    aac_dec_rec_t r;
    if (aac_dec_open(&r, reinterpret_cast<uint8_t*>(work.data()), aac_dec_work_size) != 0)
        __builtin_trap();
    r.format = codec::AACDEC_TRANSPORT_RAW;
    r.config = data + 1;
    r.config_bytes = uint32_t(asc_len);
    if (aac_dec_setup(&r) != 0)
        return 0;
    r.out = out.data();
    for (std::size_t at = 1 + asc_len; at + 2 <= size;) {
        const std::size_t len = std::size_t(data[at] << 8 | data[at + 1]);
        at += 2;
        if (len > size - at)
            break;
        r.in = data + at;
        r.in_bytes = uint32_t(len);
        r.eos = at + len == size;
        aac_dec_bits_init(&r);
        aac_dec_frame(&r);
        at += len;
    }
    return 0;
}
