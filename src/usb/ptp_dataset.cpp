// PTP datasets: writers over a bounded buffer and the ObjectInfo reader.
#include "src/usb/ptp_dataset.h"

#include <cstring>
#include <type_traits>

namespace {

// Converts between records and the little-endian byte layouts of PTP. Each dataset function puts
// its fields in wire order through a writer, which remembers an overflow, so only the final finish
// call needs checking. In the other direction, the ObjectInfo reader takes fixed fields by offset
// and then walks the strings with one shared cursor. The order of the calls is the format itself:
// moving one shifts everything after it.
constexpr uint16_t OPERATIONS[] = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007,
                                   0x1008, 0x1009, 0x100A, 0x100C, 0x100D, 0x101B};
constexpr uint16_t EVENTS[] = {0x4001, 0x4002, 0x4003, 0x4004, 0x4005, 0x4007, 0x4009};
// The formats of the camera's DPS file types 0x53000000 to 0x531E0000, each once, in order of
// first appearance.
constexpr uint16_t IMAGE_FORMATS[] = {0x3801, 0x3802, 0x3808, 0x3803, 0x3804, 0x3805, 0x3807, 0x3809, 0x380A,
                                      0x380B, 0x380D, 0x380E, 0x380F, 0x3810, 0x3000, 0x3001, 0x3002, 0x3003,
                                      0x3004, 0x3005, 0x3006, 0x3007, 0x3008, 0x3009, 0x300A, 0x300B, 0x300C};
// Stops the build if an entry is added or lost by accident; the count must change together with
// the list.
static_assert(std::size(IMAGE_FORMATS) == 27);

// The record holds spans over the arrays above, which have static storage, so the reference handed
// out by ptp_device_info stays valid.
const ptp_device_info_t DEVICE_INFO{100, 0, 0, "", 0, OPERATIONS, EVENTS, IMAGE_FORMATS,
                                    "Tavrolinx", "PictBridge", "v1.0", "012345678ABCDEF"};

// Writes into a bounded buffer; once past the end every later put is dropped and the writer
// reports the overflow.
class writer {
public:
    // Only a view is kept: the buffer must outlive the writer.
    explicit writer(std::span<uint8_t> out) : out_(out) {}
    void u8(uint8_t v) { put(&v, 1); }
    void u16(uint16_t v)
    {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        put(b, 2);
    }
    void u32(uint32_t v)
    {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void u16_array(std::span<const uint16_t> a)
    {
        // A 32-bit count precedes the values, so the 13 operations take 4 + 26 = 30 bytes and an
        // empty array still takes 4.
        u32(uint32_t(a.size()));
        for (uint16_t v : a)
            u16(v);
    }
    // A string of 255 characters or more does not fit its count: written empty.
    template <typename C>
    void str(const C* s)
    {
        size_t n = 0;
        while (s && s[n])
            n++;
        // The count byte includes the terminator, so 254 characters give 255, the largest that
        // fits. A null pointer also ends here, as a single zero byte.
        if (n == 0 || n >= 255) {
            u8(0);
            return;
        }
        // "v1.0" becomes count 5, four characters and a zero: 1 + 10 = 11 bytes.
        u8(uint8_t(n + 1));
        // The unsigned step prevents sign extension: where char is signed, byte 0xE9 would
        // otherwise become 0xFFE9 instead of 0x00E9.
        for (size_t i = 0; i < n; i++)
            u16(uint16_t(static_cast<std::make_unsigned_t<C>>(s[i])));
        u16(0);
    }
    uint32_t finish(uint32_t* len) const
    {
        // After an overflow the length is 0 even though earlier fields are already in the buffer;
        // its contents must then not be used.
        if (len)
            *len = overflow_ ? 0 : uint32_t(at_);
        return overflow_ ? PTP_ERR_DATASET_SIZE : 0;
    }

private:
    void put(const uint8_t* p, size_t n)
    {
        // The limit is the smaller of the buffer and 2048 bytes: with 4096 given and 2047 used, a
        // 2-byte put overflows.
        const size_t room = out_.size() < PTP_DATASET_MAX ? out_.size() : PTP_DATASET_MAX;
        // The flag has to stick. Without it a shorter field could still fit after a dropped one
        // and land at the wrong place.
        if (overflow_ || at_ + n > room) {
            overflow_ = true;
            return;
        }
        std::memcpy(out_.data() + at_, p, n);
        at_ += n;
    }
    std::span<uint8_t> out_;
    size_t at_ = 0;
    bool overflow_ = false;
};

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The upper half is widened before the shift, which keeps a set top bit out of signed arithmetic.
uint32_t le32(const uint8_t* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }

// One received string at *at: its characters when they lie inside in, else empty. Past the end,
// *at goes to the end so that every later string is empty too.
char16_t* read_string(std::span<const uint8_t> in, size_t* at)
{
    size_t count = 0;
    if (*at < in.size())
        count = in[(*at)++];
    // The count is in 16-bit units with the terminator: 03 41 00 42 00 00 00 has count 3, needs 6
    // bytes after it and yields "AB".
    const bool inside = count != 0 && *at + count * 2 <= in.size();
    // Even an empty string gets its own 2 bytes, so a null return means only that memory ran out.
    auto* s = static_cast<char16_t*>(pd_mem_get(uint32_t(inside ? count * 2 : 2)));
    if (!s)
        return nullptr;
    if (!inside) {
        s[0] = 0;
        *at = count ? in.size() : *at;
        return s;
    }
    for (size_t i = 0; i < count; i++)
        s[i] = char16_t(le16(in.data() + *at + i * 2));
    // The last unit is overwritten with zero, so the string is terminated whatever the sender put
    // there.
    s[count - 1] = 0;
    *at += count * 2;
    return s;
}

} // namespace

void sic_hdr_put(const sic_container_hdr_t& h, uint8_t* out)
{
    // Written byte by byte, so neither the host's byte order nor struct padding reaches the wire.
    // The caller provides 12 bytes at out.
    const uint8_t b[SIC_HDR_BYTES] = {uint8_t(h.length), uint8_t(h.length >> 8), uint8_t(h.length >> 16),
                                      uint8_t(h.length >> 24), uint8_t(h.type), uint8_t(h.type >> 8),
                                      uint8_t(h.code), uint8_t(h.code >> 8), uint8_t(h.transaction),
                                      uint8_t(h.transaction >> 8), uint8_t(h.transaction >> 16),
                                      uint8_t(h.transaction >> 24)};
    std::memcpy(out, b, SIC_HDR_BYTES);
}

sic_container_hdr_t sic_hdr_get(const uint8_t* in)
{
    // There is no length here to check: the caller must have 12 readable bytes at in.
    return {le32(in), le16(in + 4), le16(in + 6), le32(in + 8)};
}

const ptp_device_info_t& ptp_device_info() { return DEVICE_INFO; }

uint32_t ptp_write_device_info(const ptp_device_info_t& d, std::span<uint8_t> out, uint32_t* len)
{
    writer w(out);
    w.u16(d.standard_version);
    w.u32(d.vendor_ext_id);
    w.u16(d.vendor_ext_version);
    w.str(d.vendor_ext_desc);
    w.u16(d.functional_mode);
    w.u16_array(d.operations);
    w.u16_array(d.events);
    // Two empty arrays hold the places of the device properties and capture formats; leaving them
    // out would shift the image formats.
    w.u16_array({});
    w.u16_array({});
    w.u16_array(d.image_formats);
    w.str(d.manufacturer);
    w.str(d.model);
    w.str(d.device_version);
    w.str(d.serial);
    return w.finish(len);
}

uint32_t ptp_write_storage_info(const pd_storage_info_t& s, std::span<uint8_t> out, uint32_t* len)
{
    writer w(out);
    w.u16(s.storage_type);
    w.u16(s.filesystem_type);
    w.u16(s.access);
    // Capacity and free space are 64-bit; with them the fixed part comes to 26 bytes before the
    // two strings.
    w.u64(s.max_capacity);
    w.u64(s.free_bytes);
    w.u32(s.free_images);
    w.str(s.description);
    w.str(s.volume_label);
    return w.finish(len);
}

uint32_t ptp_write_object_info(const pd_objinfo_t& o, std::span<uint8_t> out, uint32_t* len)
{
    writer w(out);
    // The fields up to the sequence number add up to 52 bytes, the same offsets that
    // ptp_parse_object_info reads.
    w.u32(o.storage_id);
    w.u16(o.format);
    w.u16(o.protection);
    w.u32(o.compressed_size);
    w.u16(o.thumb_format);
    w.u32(o.thumb_size);
    w.u32(o.thumb_width);
    w.u32(o.thumb_height);
    w.u32(o.image_width);
    w.u32(o.image_height);
    w.u32(o.bit_depth);
    w.u32(o.parent);
    w.u16(o.assoc_type);
    w.u32(o.assoc_desc);
    w.u32(o.sequence);
    w.str(o.filename);
    w.str(o.capture_date);
    w.str(o.modification_date);
    w.str(o.keywords);
    return w.finish(len);
}

uint32_t ptp_write_u32_array(std::span<const uint32_t> a, std::span<uint8_t> out, uint32_t* len)
{
    // Handle arrays are not datasets of the 2048-byte rule: they take the room given.
    if (out.size() < 4 + a.size() * 4) {
        // The room is checked before the first write, so a refusal leaves the buffer untouched.
        // Three handles need 4 + 12 = 16 bytes.
        if (len)
            *len = 0;
        return PTP_ERR_DATASET_SIZE;
    }
    uint8_t* p = out.data();
    const auto put32 = [&p](uint32_t v) {
        for (int i = 0; i < 4; i++)
            *p++ = uint8_t(v >> (8 * i));
    };
    put32(uint32_t(a.size()));
    for (uint32_t v : a)
        put32(v);
    if (len)
        *len = uint32_t(p - out.data());
    return 0;
}

uint32_t ptp_parse_object_info(std::span<const uint8_t> in, pd_objinfo_t* o)
{
    if (!o)
        return PTP_ERR_PARSE;
    *o = {};
    // The record is already cleared at this point, without releasing strings it may have held, so
    // pass one that owns none. Exactly 52 bytes are accepted and give four empty strings.
    if (in.size() < PTP_OBJINFO_FIXED)
        return PTP_ERR_PARSE;
    const uint8_t* p = in.data();
    o->storage_id = le32(p);
    o->format = le16(p + 4);
    o->protection = le16(p + 6);
    o->compressed_size = le32(p + 8);
    o->thumb_format = le16(p + 12);
    o->thumb_size = le32(p + 14);
    o->thumb_width = le32(p + 18);
    o->thumb_height = le32(p + 22);
    o->image_width = le32(p + 26);
    o->image_height = le32(p + 30);
    o->bit_depth = le32(p + 34);
    o->parent = le32(p + 38);
    o->assoc_type = le16(p + 42);
    o->assoc_desc = le32(p + 44);
    o->sequence = le32(p + 48);
    size_t at = PTP_OBJINFO_FIXED;
    // The strings share one cursor, so they must be read in this order.
    o->filename = read_string(in, &at);
    o->capture_date = read_string(in, &at);
    o->modification_date = read_string(in, &at);
    o->keywords = read_string(in, &at);
    // All four are checked together; if one allocation failed, the others are released and the
    // caller gets no partial record.
    if (!o->filename || !o->capture_date || !o->modification_date || !o->keywords) {
        pd_objinfo_release(o);
        return PTP_ERR_NO_MEMORY;
    }
    return 0;
}
