/*
 * Makes the DSP microcode from constants and a fixed generator, so the same id gives the same
 * bytes every time. make_partition_image() wraps make_payload(), which puts a table in front of
 * the parts from make_part(). A part's own CRC covers only its body, but the table's CRC covers
 * the whole part, so a part must be complete before its entry is written.
 */
#include "tools/mkdspucode/ucode_pack.h"

#include <cstring>
#include <span>

#include "sim/dsp/dsp_ucode.h"
#include "src/fio/fwfmt/fw_build.h"

namespace ucode_pack {

namespace u = sim::ucode;

bytes make_part(uint32_t id)
{
    bytes p(u::PART_LENGTH.at(id), 0);
    uint8_t* h = p.data();
    u::put32(h + u::H_MAGIC, u::PART_MAGIC);
    u::put32(h + u::H_PART, id);
    const uint32_t body = uint32_t(p.size()) - u::PART_HEADER_SIZE;
    u::put32(h + u::H_BODY_LEN, body);
    // A body that is not all zeros, so a part left in place half-copied shows in its CRC.
    uint32_t x = 0x9e3779b9u * (id + 1);
    for (uint32_t i = u::PART_HEADER_SIZE; i < p.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = uint8_t(x);
    }
    if (id == u::PART_CODE) {
        u::put32(h + u::H_VERSION, u::VERSION_WORD);
        u::put32(h + u::H_DATE, u::DATE_WORD);
    }
    if (id == u::PART_MEMD) {
        uint32_t at = u::PART_HEADER_SIZE;
        u::put32(h + u::H_LOG_STRINGS, at);
        for (auto s : u::LOG_FORMATS) {
            std::memcpy(p.data() + at, s.data(), s.size());
            p[at + s.size()] = 0;
            at += uint32_t(s.size()) + 1;
        }
    }
    // Comes last because the log strings above overwrite part of the generated body.
    u::put32(h + u::H_BODY_CRC, u::crc32(std::span<const uint8_t>(p).subspan(u::PART_HEADER_SIZE)));
    return p;
}

bytes make_payload()
{
    bytes out(u::TABLE_SIZE, 0xff);
    uint32_t offset = u::TABLE_SIZE;
    for (uint32_t id = 0; id < u::PART_COUNT; ++id) {
        const bytes part = make_part(id);
        // Points into out, so the entry is filled before the insert below, which may move the
        // buffer. Offsets count from the payload's start.
        uint8_t* e = out.data() + 16 * id;
        u::put32(e + 0, offset);
        u::put32(e + 4, uint32_t(part.size()));
        u::put32(e + 8, u::crc32(part));
        u::put32(e + 12, 0xffffffffu);
        out.insert(out.end(), part.begin(), part.end());
        offset += uint32_t(part.size());
    }
    return out;
}

bytes make_partition_image()
{
    return fwfmt::partition_image(make_payload(), fwfmt::image_spec_t{.ver_num = u::VERSION_WORD});
}

} // namespace ucode_pack
