// The webcam's descriptor sets, byte for byte as they go on the wire, and the total-length walk.
#include "src/usb/uavc_desc.h"

#include "src/comsvc/printk.h"

// Little-endian fields inside the byte tables.
#define W16(x) uint8_t((x) & 0xff), uint8_t(((x) >> 8) & 0xff)
// Low half first: W32(333333) is 0x00051615 and becomes 0x15, 0x16, 0x05, 0x00. It fills four
// table elements, which the descriptor's length byte must count.
#define W32(x) W16((x) & 0xffff), W16(((x) >> 16) & 0xffff)

namespace {

// Stores four descriptor sets and recomputes length totals inside the UVC and UAC configurations.
// Each set is a null-terminated array of pointers to its device, high-speed, full-speed, qualifier
// and string descriptors, and the accessors hand that array to the class code. The tables are
// writable because uvc_fix_config_lengths and uac_fix_config_lengths patch them in place, which
// has to happen before the host reads them. Both go through walk(), which steps from one length
// byte to the next, so the totals are only as good as those bytes.
constexpr uint8_t DT_CS_INTERFACE = 0x24;

// ---- strings shared by the sets (the class start rebuilds 1-3 from the device information) ----
uint8_t g_lang[4] = {4, 3, W16(0x0409)};
// A string descriptor holds its own length, type 3 and two bytes per character: four characters
// give 2 + 4 * 2 = 10. The array size and the first byte must change together with the text.
uint8_t g_tavo[10] = {10, 3, 'T', 0, 'A', 0, 'V', 0, 'O', 0};
uint8_t g_serial[26] = {26, 3, '1', 0, '2', 0, '3', 0, '4', 0, '5', 0, '6', 0, '7', 0, '8', 0, '9', 0, 'A', 0, 'B', 0, 'C', 0};
uint8_t g_video_name[34] = {34, 3, 'T', 0, 'a', 0, 'v', 0, 'o', 0, ' ', 0, 'V', 0, 'i', 0, 'd', 0, 'e', 0, 'o', 0,
                            ' ', 0, 'c', 0, 'l', 0, 'a', 0, 's', 0, 's', 0};
uint8_t g_audio_name[34] = {34, 3, 'T', 0, 'a', 0, 'v', 0, 'o', 0, ' ', 0, 'A', 0, 'u', 0, 'd', 0, 'i', 0, 'o', 0,
                            ' ', 0, 'c', 0, 'l', 0, 'a', 0, 's', 0, 's', 0};

// ---- default set: a vendor-class video function over bulk ----
uint8_t g_def_dev[18] = {18, 1, W16(0x0200), 0xff, 0xff, 0xff, 64, W16(0x7a31), W16(0x0003), W16(0), 1, 2, 3, 1};
// The qualifier describes the device at its other speed, so it repeats the class bytes, packet
// size and configuration count of the device descriptor but has no vendor or product ID.
uint8_t g_def_qual[10] = {10, 6, W16(0x0200), 0xff, 0xff, 0xff, 64, 1, 0};
// No length walk runs over this table, so its totals are kept by hand. 171 is the whole array, 50
// is the control part (13 + 17 + 9 + 11) and 63 the streaming part (14 + 11 + 38).
uint8_t g_def_hs[171] = {
    9, 2, W16(171), 2, 1, 0, 0xc0, 2,
    8, 0x0b, 0, 2, 0xff, 0x03, 0, 2,
    9, 4, 0, 0, 0, 0xff, 0x01, 0, 2,
    13, DT_CS_INTERFACE, 0x01, W16(0x0100), W16(50), W32(6000000), 1, 1,
    17, DT_CS_INTERFACE, 0x02, 1, W16(0x0201), 0, 0, W16(0), W16(0), W16(0), 2, W16(0),
    9, DT_CS_INTERFACE, 0x03, 3, W16(0x0101), 0, 5, 0,
    11, DT_CS_INTERFACE, 0x05, 5, 1, W16(0), 2, W16(0x001f), 0,
    9, 4, 1, 0, 0, 0xff, 0x02, 0, 0,
    14, DT_CS_INTERFACE, 0x01, 1, W16(63), 0x81, 0, 3, 0, 0, 0, 1, 0,
    11, DT_CS_INTERFACE, 0x06, 1, 1, 0x01, 1, 0, 0, 0, 0,
    38, DT_CS_INTERFACE, 0x07, 1, 0, W16(640), W16(480), W32(912384), W32(2097152), W32(2097152), W32(333333), 0,
    W32(333333), W32(333333), W32(0),
    9, 4, 1, 1, 2, 0xff, 0x02, 0, 0,
    7, 5, 0x81, 2, W16(512), 0,
    7, 5, 0x01, 2, W16(512), 0,
};
// The bulk endpoints take 64-byte packets here, the full-speed limit, against 512 in the
// high-speed table. The total of 169 must equal the array size.
uint8_t g_def_fs[169] = {
    9, 2, W16(169), 2, 1, 0, 0xc0, 2,
    8, 0x0b, 0, 2, 0xff, 0x03, 0, 2,
    9, 4, 0, 0, 0, 0xff, 0x01, 0, 2,
    13, DT_CS_INTERFACE, 0x01, W16(0x0110), W16(66), W32(6000000), 1, 1,
    17, DT_CS_INTERFACE, 0x02, 1, W16(0x0201), 0, 0, W16(0), W16(0), W16(0), 2, W16(0),
    9, DT_CS_INTERFACE, 0x03, 3, W16(0x0101), 0, 5, 0,
    7, DT_CS_INTERFACE, 0x04, 4, 1, 1, 0,
    11, DT_CS_INTERFACE, 0x05, 5, 4, W16(0), 2, W16(0x0001), 0,
    9, 4, 1, 0, 2, 0xff, 0x02, 0, 0,
    7, 5, 0x01, 2, W16(64), 0,
    7, 5, 0x81, 2, W16(64), 0,
    14, DT_CS_INTERFACE, 0x01, 1, W16(29), 0x82, 0, 3, 0, 0, 0, 1, 0,
    11, DT_CS_INTERFACE, 0x06, 1, 1, 0x01, 1, 0, 0, 0, 0,
    38, DT_CS_INTERFACE, 0x07, 1, 0, W16(176), W16(144), W32(912384), W32(912384), W32(38016), W32(666666), 0,
    W32(666666), W32(666666), W32(0),
};
// The string entries follow their descriptor indices: language at 0, then 1, 2 and 3 as the device
// descriptor names them for manufacturer, product and serial. Reordering them would give the host
// the wrong text.
const uint8_t* g_default_set[] = {g_def_dev, g_def_hs, g_def_fs, g_def_qual, g_lang, g_tavo, g_video_name, g_serial, nullptr};

// ---- proprietary set: two vendor interfaces with one bulk IN each ----
uint8_t g_prop_dev[18] = {18, 1, W16(0x0200), 0, 0, 0, 64, W16(0x7a31), W16(0x0008), W16(0), 1, 2, 0, 1};
uint8_t g_prop_qual[10] = {10, 6, W16(0x0200), 0, 0, 0, 64, 1, 0};
// 41 is 9 + 2 * (9 + 7): the configuration, then an interface and an endpoint descriptor twice.
// The total is stored by hand. The power byte counts units of 2 mA, so 250 means 500 mA.
uint8_t g_prop_hs[41] = {
    9, 2, W16(41), 2, 1, 0, 0xc0, 250,
    9, 4, 0, 0, 1, 0xff, 0xff, 0xff, 0,
    7, 5, 0x81, 2, W16(512), 0,
    9, 4, 1, 0, 1, 0xff, 0xff, 0xff, 0,
    7, 5, 0x82, 2, W16(512), 0,
};
uint8_t g_prop_fs[41] = {
    9, 2, W16(41), 2, 1, 0, 0xc0, 250,
    9, 4, 0, 0, 1, 0xff, 0xff, 0, 0,
    7, 5, 0x81, 2, W16(64), 0,
    9, 4, 1, 0, 1, 0xff, 0xff, 0, 0,
    7, 5, 0x82, 2, W16(64), 0,
};
// The set carries a serial string, but the stored device descriptor has 0 as its serial index and
// so does not refer to it.
const uint8_t* g_prop_set[] = {g_prop_dev, g_prop_hs, g_prop_fs, g_prop_qual, g_lang, g_tavo, g_video_name, g_serial, nullptr};

// ---- USB Video Class 1.0 ----
#define UVC_FRAME(index, w, h, br_min, br_max, buf)                                                                  \
    50, DT_CS_INTERFACE, 0x07, index, 0, W16(w), W16(h), W32(br_min), W32(br_max), W32(buf), W32(666666), 6,        \
        W32(333333), W32(400000), W32(500000), W32(666666), W32(1000000), W32(2000000)
// Differs from UVC_FRAME in the subtype, 0x05 against 0x07. The length is 26 fixed bytes plus six
// 4-byte intervals, 50 in all, so another interval changes the count, the length and the table
// size. Intervals are in 100 ns units: 333333 is 30 frames a second, 666666 the default 15 and
// 2000000 is 5. The bit rates follow from that: 320 * 240 * 16 bits * 5 is 6144000, and at 30 it
// is 36864000.
#define UVC_FRAME_UNCOMPRESSED(index, w, h, br_min, br_max, buf)                                                     \
    50, DT_CS_INTERFACE, 0x05, index, 0, W16(w), W16(h), W32(br_min), W32(br_max), W32(buf), W32(666666), 6,        \
        W32(333333), W32(400000), W32(500000), W32(666666), W32(1000000), W32(2000000)
// The video-control interface: header, output terminal 3 <- extension unit 10 <- processing unit 5
// <- camera terminal 1, then the status interrupt endpoint.
#define UVC_CONTROL(stored_total)                                                                                    \
    8, 0x0b, 0, 2, 0x0e, 0x03, 0, 0,                                                                                 \
    9, 4, 0, 0, 1, 0x0e, 0x01, 0, 2,                                                                                 \
    13, DT_CS_INTERFACE, 0x01, W16(0x0100), W16(stored_total), W32(48000000), 1, 1,                                  \
    9, DT_CS_INTERFACE, 0x03, 3, W16(0x0101), 0, 10, 0,                                                              \
    27, DT_CS_INTERFACE, 0x06, 10, 73, 230, 7, 227, 24, 70, 255, 163, 130, 252, 45, 139, 95, 33, 103, 115, 10, 1, 5, \
        2, W16(0x03ff), 0,                                                                                           \
    18, DT_CS_INTERFACE, 0x02, 1, W16(0x0201), 0, 0, W16(0), W16(0), W16(0), 3, 0, 0, 0,                             \
    11, DT_CS_INTERFACE, 0x05, 5, 1, W16(0), 2, W16(0x001f), 0,                                                      \
    7, 5, 0x89, 3, W16(16), 6,                                                                                       \
    5, 0x25, 0x03, W16(16)
// The 2 after the format index is the number of frame descriptors that follow, and their indices
// run from 1. Adding a size means raising it.
#define UVC_MJPEG                                                                                                    \
    11, DT_CS_INTERFACE, 0x06, 1, 2, 0x01, 1, 0, 0, 0, 0,                                                            \
    UVC_FRAME(1, 320, 240, 6144000, 36864000, 153600),                                                               \
    UVC_FRAME(2, 640, 480, 24576000, 147456000, 614400)
// Alternate setting 1 carries the isochronous endpoint 0x83, while setting 0 in the tables has
// none. This is why uavc_set_interface takes a nonzero setting as the start of streaming.
#define UVC_STREAM_ALT1                                                                                              \
    9, 4, 1, 1, 1, 0x0e, 0x02, 0, 0,                                                                                 \
    7, 5, 0x83, 0x05, W16(512), 1

// Class bytes 0xef, 0x02, 0x01 tell the host that interface association descriptors group the
// interfaces; each UVC configuration has one, the 8-byte entry of type 0x0b.
uint8_t g_uvc_dev[18] = {18, 1, W16(0x0200), 0xef, 0x02, 0x01, 64, W16(0x7a31), W16(0x0011), W16(0x0200), 1, 2, 0, 1};
uint8_t g_uvc_qual[10] = {10, 6, W16(0x0200), 0xef, 0x02, 0x01, 64, 1, 0};
// The configuration total is stored as 0 and filled in by uvc_fix_config_lengths, which also
// replaces the 78 and 125 in the class headers. The streaming header is 13 bytes plus one per
// format, so two formats make 15.
uint8_t g_uvc_hs[UVC_HS_CONFIG_LEN] = {
    9, 2, W16(0), 2, 1, 0, 0x80, 50,
    UVC_CONTROL(78),
    9, 4, 1, 0, 0, 0x0e, 0x02, 0, 0,
    15, DT_CS_INTERFACE, 0x01, 2, W16(125), 0x83, 0, 3, 0, 0, 0, 1, 0x04, 0x04,
    UVC_MJPEG,
    27, DT_CS_INTERFACE, 0x04, 2, 1, 'Y', 'U', 'Y', '2', 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38,
    0x9b, 0x71, 16, 1, 0, 0, 0, 0,
    UVC_FRAME_UNCOMPRESSED(1, 320, 240, 6144000, 36864000, 153600),
    UVC_STREAM_ALT1,
};
// Offers MJPEG only, so the streaming header is 14 bytes and its total is 14 + 11 + 50 + 50 = 125.
uint8_t g_uvc_fs[UVC_FS_CONFIG_LEN] = {
    9, 2, W16(0), 2, 1, 0, 0x80, 250,
    UVC_CONTROL(77),
    9, 4, 1, 0, 0, 0x0e, 0x02, 0, 0,
    14, DT_CS_INTERFACE, 0x01, 1, W16(125), 0x83, 0, 3, 0, 0, 0, 1, 0x04,
    UVC_MJPEG,
    UVC_STREAM_ALT1,
};
const uint8_t* g_uvc_set[] = {g_uvc_dev, g_uvc_hs, g_uvc_fs, g_uvc_qual, g_lang, g_tavo, g_video_name, g_serial, nullptr};

// ---- USB Audio Class 1.0: a mono 16-bit 48 kHz microphone ----
#define UAC_BODY                                                                                                     \
    8, 0x0b, 0, 2, 0x01, 0x02, 0, 0,                                                                                 \
    9, 4, 0, 0, 0, 0x01, 0x01, 0, 0,                                                                                 \
    9, DT_CS_INTERFACE, 0x01, W16(0x0100), W16(38), 1, 1,                                                            \
    12, DT_CS_INTERFACE, 0x02, 1, W16(0x0201), 0, 1, W16(0), 0, 0,                                                   \
    8, DT_CS_INTERFACE, 0x06, 9, 1, 1, 0x03, 0,                                                                      \
    9, DT_CS_INTERFACE, 0x03, 3, W16(0x0101), 0, 9, 0,                                                               \
    9, 4, 1, 0, 0, 0x01, 0x02, 0, 0,                                                                                 \
    9, 4, 1, 1, 1, 0x01, 0x02, 0, 0,                                                                                 \
    7, DT_CS_INTERFACE, 0x01, 3, 1, W16(0x0001),                                                                     \
    11, DT_CS_INTERFACE, 0x02, 1, 1, 2, 16, 1, 0x80, 0xbb, 0x00,                                                     \
    9, 5, 0x83, 0x05, W16(512), 4, 0, 0,                                                                             \
    7, 0x25, 0x01, 0, 0, W16(0)

uint8_t g_uac_dev[18] = {18, 1, W16(0x0200), 0xef, 0x02, 0x01, 64, W16(0x7a31), W16(0x0013), W16(0x0200), 1, 2, 0, 1};
uint8_t g_uac_qual[10] = {10, 6, W16(0x0200), 0xef, 0x02, 0x01, 64, 1, 0};
// The audio-control total of 38 (9 + 12 + 8 + 9) inside UAC_BODY is not recomputed and must be
// kept by hand.
uint8_t g_uac_hs[UAC_CONFIG_LEN] = {9, 2, W16(116), 2, 1, 0, 0x80, 250, UAC_BODY};
// uac_fix_config_lengths replaces the stored total with the walked size, 9 + 107 = 116, the same
// as at high speed.
uint8_t g_uac_fs[UAC_CONFIG_LEN] = {9, 2, W16(108), 2, 1, 0, 0x80, 250, UAC_BODY};
const uint8_t* g_uac_set[] = {g_uac_dev, g_uac_hs, g_uac_fs, g_uac_qual, g_lang, g_tavo, g_audio_name, g_serial, nullptr};

// ---- the total-length walk ----
struct cs_pair {
    uint8_t type, subtype;
};
// Class-specific descriptors counted in the video-control and the video-streaming totals.
constexpr cs_pair VC_LIST[] = {{0x24, 0x03}, {0x24, 0x06}, {0x24, 0x02}, {0x24, 0x05}};
// Subtypes 0x05 and 0x06 are in both lists: a processing or extension unit under video control, a
// frame or format under video streaming. The pair alone cannot tell them apart, so the caller must
// know which total it is counting.
constexpr cs_pair VS_LIST[] = {{0x24, 0x06}, {0x24, 0x07}, {0x24, 0x04}, {0x24, 0x05}};

template <size_t N>
bool listed(const cs_pair (&list)[N], uint8_t type, uint8_t subtype)
{
    for (const cs_pair& p : list)
        if (p.type == type && p.subtype == subtype)
            return true;
    return false;
}

// Stores the low byte first and keeps 16 bits, the width of the total-length fields: 344 becomes
// 0x58, 0x01.
void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Steps over the descriptors; fn(pos) sees each one that lies wholly inside the table. Returns the
// walked size, or -1 (after the message) at a zero length.
template <typename F>
int walk(const uint8_t* t, uint32_t size, F fn)
{
    uint32_t pos = 0;
    while (pos < size) {
        const uint32_t len = t[pos];
        // A zero length would keep pos where it is and loop forever. Zeros at the end of an array
        // declared longer than its initialisers show up here.
        if (len == 0) {
            printk("[Error] descriptor size should not be zero.");
            printk("[Error]     @ position %d.", int(pos));
            return -1;
        }
        // A descriptor that runs past the end is not shown to fn, but pos still moves on. With
        // size 20 and a 14-byte entry at 9 the walk returns 23, which the callers see as a
        // mismatch.
        if (pos + len <= size)
            fn(pos, len);
        pos += len;
    }
    return int(pos);
}

// Returns -1 so that a caller can log and fail in one statement.
int report_mismatch(uint32_t size, int walked)
{
    printk("[Error] descriptor size mismatch.");
    printk("[Error]    real size is %d, but calculated size is %d.", int(size), walked);
    return -1;
}

} // namespace

const uint8_t** uavc_default_set() { return g_default_set; }
const uint8_t** uavc_proprietary_set() { return g_prop_set; }
const uint8_t** uavc_uvc_set() { return g_uvc_set; }
const uint8_t** uavc_uac_set() { return g_uac_set; }

// 0 selects the high-speed table and any other value the full-speed one. The span refers to the
// live table, so writes through it change what the set points to.
std::span<uint8_t> uvc_config_table(int which)
{
    return which == 0 ? std::span<uint8_t>(g_uvc_hs) : std::span<uint8_t>(g_uvc_fs);
}
std::span<uint8_t> uac_config_table(int which)
{
    return which == 0 ? std::span<uint8_t>(g_uac_hs) : std::span<uint8_t>(g_uac_fs);
}

// Sums during the walk and writes only after the size check, so a table that fails keeps its old
// bytes. For the high-speed table the sums are 344 for the configuration, 78 for video control and
// 203 for video streaming.
int uvc_fix_one_config(uint8_t* t, uint32_t size)
{
    // The interface descriptor in force (its subclass: 1 video control, 2 video streaming) tells
    // which header a class-specific header descriptor is, whatever its length.
    enum { NONE, CONTROL, STREAMING } iface = NONE, counting = NONE;
    // -1 means no header found yet; the first header of each kind is the one that gets patched.
    int vc_hdr = -1, vs_hdr = -1;
    uint32_t cfg_sum = 0, vc_sum = 0, vs_sum = 0;
    const int walked = walk(t, size, [&](uint32_t pos, uint32_t len) {
        cfg_sum += len;
        // Too short to have a subtype byte, though its length is already in the configuration
        // total.
        if (len < 3)
            return;
        const uint8_t type = t[pos + 1], subtype = t[pos + 2];
        // Bytes 5 and 6 of an interface descriptor are its class and subclass. A class other than
        // 0x0e clears iface, so a header under it is not taken for a video one.
        if (type == 4 && len >= 9) {
            iface = t[pos + 5] != 0x0e ? NONE : t[pos + 6] == 1 ? CONTROL : t[pos + 6] == 2 ? STREAMING : NONE;
            return;
        }
        if (type == DT_CS_INTERFACE && subtype == 0x01 && len >= 13) {
            // A control header counts only before any streaming header, because counting moves one
            // way, from control to streaming.
            if (iface == CONTROL && vc_hdr < 0 && vs_hdr < 0) {
                vc_hdr = int(pos);
                vc_sum = len;
                counting = CONTROL;
                return;
            }
            if (iface == STREAMING && vs_hdr < 0) {
                vs_hdr = int(pos);
                vs_sum = len;
                counting = STREAMING;
                return;
            }
        }
        // counting stays in force across later interface and endpoint descriptors, but the lists
        // leave those out. The status endpoint's 7 and 5 bytes therefore add nothing to 13 + 9 +
        // 27 + 18 + 11 = 78.
        if (counting == CONTROL && listed(VC_LIST, type, subtype))
            vc_sum += len;
        else if (counting == STREAMING && listed(VS_LIST, type, subtype))
            vs_sum += len;
    });
    if (walked < 0)
        return -1;
    if (uint32_t(walked) != size)
        return report_mismatch(size, walked);
    put16(t + 2, cfg_sum);
    // The total sits at offset 5 here, after the two-byte class version. The streaming header has
    // a one-byte format count in that place, so its total is at offset 4.
    if (vc_hdr >= 0)
        put16(t + vc_hdr + 5, vc_sum);
    if (vs_hdr >= 0)
        put16(t + vs_hdr + 4, vs_sum);
    return 0;
}

// Patches only the configuration total at offset 2, so the table must begin with its configuration
// descriptor. Nothing is written when the walk fails or its size differs.
int uac_fix_one_config(uint8_t* t, uint32_t size)
{
    uint32_t sum = 0;
    const int walked = walk(t, size, [&](uint32_t, uint32_t len) { sum += len; });
    if (walked < 0)
        return -1;
    if (uint32_t(walked) != size)
        return report_mismatch(size, walked);
    put16(t + 2, sum);
    return 0;
}

// Handles both speeds, since the set holds both tables. The sums come from the length bytes and
// not from the stored totals, so selecting the mode again gives the same result.
void uvc_fix_config_lengths()
{
    uvc_fix_one_config(g_uvc_hs, sizeof g_uvc_hs);
    uvc_fix_one_config(g_uvc_fs, sizeof g_uvc_fs);
}

void uac_fix_config_lengths()
{
    uac_fix_one_config(g_uac_hs, sizeof g_uac_hs);
    uac_fix_one_config(g_uac_fs, sizeof g_uac_fs);
}
