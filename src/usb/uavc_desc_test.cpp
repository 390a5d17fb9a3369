// The webcam's descriptor sets held against the USB Video Class 1.0 and USB Audio Class 1.0
// rules by a parser of our own, and the total-length walk on good and broken tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/usb/uavc.h"
#include "src/usb/uavc_desc.h"
#include "src/usb/usb_class.h"
#include "src/usb/vendor_class_desc.h"
#include "tests/support/core_log_lines.h"

namespace {

// Joins two bytes low byte first, the order USB uses on the wire: 0x58 0x01 gives 0x158, which is
// 344. Reading single bytes also works at odd offsets, where many descriptor fields stand.
uint32_t le16(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// A view into the caller's table, not a copy, so the table has to outlive it. split hands out
// views of at least two bytes, so type() can be read on each of them, while sub() needs a third
// byte.
struct desc {
    const uint8_t* p;
    uint32_t len;
    uint8_t type() const { return p[1]; }
    uint8_t sub() const { return p[2]; }
    // The length is tested first, so a two-byte descriptor at the end of a table is not read past
    // its last byte.
    bool cs(uint8_t subtype) const { return len >= 3 && p[1] == 0x24 && p[2] == subtype; }
};

// Splits a configuration into its descriptors; a failure names the first broken one.
std::vector<desc> split(std::span<const uint8_t> t)
{
    std::vector<desc> out;
    for (uint32_t pos = 0; pos < t.size();) {
        const uint32_t len = t[pos];
        EXPECT_GE(len, 2u) << "descriptor at " << pos;
        EXPECT_LE(pos + len, t.size()) << "descriptor at " << pos << " overruns";
        // EXPECT only records the failure and goes on, so the walk has to stop by itself: a zero
        // length would loop forever, and an overrunning one would hand out a view past the table.
        if (len < 2 || pos + len > t.size())
            break;
        out.push_back({t.data() + pos, len});
        pos += len;
    }
    return out;
}

// Rules common to every configuration: the total, the interface count, the endpoints each
// interface announces, and interface association ranges.
void check_chapter9(std::span<const uint8_t> t, const std::string& name)
{
    SCOPED_TRACE(name);
    const std::vector<desc> d = split(t);
    // ASSERT returns from this function, which keeps the reads of d[0] below from touching an
    // empty list.
    ASSERT_FALSE(d.empty());
    ASSERT_EQ(d[0].type(), 2);
    ASSERT_EQ(d[0].len, 9u);
    EXPECT_EQ(le16(d[0].p + 2), t.size()) << "wTotalLength";
    uint32_t max_iface = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        if (d[i].type() == 4) {
            ASSERT_EQ(d[i].len, 9u);
            // Interface numbers start at 0 and alternate settings repeat them, so the count is the
            // highest number plus one: interfaces 0, 1 and 1 again as alternate 1 make 2.
            max_iface = std::max<uint32_t>(max_iface, d[i].p[2] + 1);
            uint32_t eps = 0;
            // Each alternate setting has its own interface descriptor, so the count stops at the
            // next one and covers a single setting.
            for (size_t j = i + 1; j < d.size() && d[j].type() != 4; ++j)
                eps += d[j].type() == 5;
            EXPECT_EQ(d[i].p[4], eps) << "bNumEndpoints of interface " << int(d[i].p[2]) << " alt " << int(d[i].p[3]);
        }
        if (d[i].type() == 5) {
            // 7 bytes is the standard endpoint descriptor; the audio class adds two bytes to it,
            // which makes 9.
            EXPECT_TRUE(d[i].len == 7 || d[i].len == 9) << "endpoint length";
        }
        // An interface association: it has to start at interface 0 and span two interfaces, the
        // control and the streaming one.
        if (d[i].type() == 0x0b) {
            ASSERT_EQ(d[i].len, 8u);
            EXPECT_EQ(d[i].p[2], 0);
            EXPECT_EQ(d[i].p[3], 2);
        }
    }
    EXPECT_EQ(d[0].p[4], max_iface) << "bNumInterfaces";
}

// The class-specific descriptors of the interface that starts at descriptor i (up to the next
// interface descriptor).
std::vector<desc> class_part(const std::vector<desc>& d, size_t i)
{
    std::vector<desc> out;
    // Type 0x24 is a class-specific interface descriptor. Class-specific endpoint descriptors have
    // type 0x25 and are left out, as the header totals don't count them.
    for (size_t j = i + 1; j < d.size() && d[j].type() != 4; ++j)
        if (d[j].type() == 0x24)
            out.push_back(d[j]);
    return out;
}

// Adds up the lengths, the header's own included, because a class-specific wTotalLength counts the
// header too.
uint32_t sum(const std::vector<desc>& v)
{
    uint32_t s = 0;
    for (const desc& x : v)
        s += x.len;
    return s;
}

size_t find_iface(const std::vector<desc>& d, uint8_t cls, uint8_t sub, uint8_t alt)
{
    for (size_t i = 0; i < d.size(); ++i)
        if (d[i].type() == 4 && d[i].p[5] == cls && d[i].p[6] == sub && d[i].p[3] == alt)
            return i;
    // A miss is recorded as a failure, and index 0 (the configuration descriptor) lets the caller
    // carry on with a valid index for a non-empty list.
    ADD_FAILURE() << "no interface " << int(cls) << "/" << int(sub) << " alt " << int(alt);
    return 0;
}

struct frame_t {
    char format; // 'M' MJPEG, 'Y' YUY2
    uint32_t w, h;
    bool operator==(const frame_t&) const = default;
};

// USB Video Class 1.0: header totals, unit and terminal lengths, the chain of entity IDs, formats
// and their frames. Returns the frames offered.
std::vector<frame_t> check_uvc(std::span<const uint8_t> t)
{
    const std::vector<desc> d = split(t);
    std::vector<frame_t> frames;
    const std::vector<desc> vc = class_part(d, find_iface(d, 0x0e, 1, 0));
    // The header is 12 bytes plus one for each streaming interface it lists, so 13 for a single
    // one. The emptiness test comes first and guards the reads of vc[0].
    EXPECT_TRUE(!vc.empty() && vc[0].cs(0x01) && vc[0].len == 12u + vc[0].p[11]) << "video control header";
    if (vc.empty())
        return frames;
    EXPECT_EQ(le16(vc[0].p + 3), 0x0100u);
    EXPECT_EQ(le16(vc[0].p + 5), sum(vc)) << "video control wTotalLength";
    // All entity IDs are gathered before any source is checked, so a unit may name an entity that
    // stands later in the table. The header is skipped because its byte 3 belongs to the version,
    // not to an ID.
    std::vector<uint8_t> ids;
    for (const desc& x : vc)
        if (!x.cs(0x01))
            ids.push_back(x.p[3]);
    auto known = [&](uint8_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    for (const desc& x : vc) {
        if (x.cs(0x02)) { // camera terminal: 15 + bControlSize
            EXPECT_EQ(x.len, 15u + x.p[14]);
        }
        if (x.cs(0x03)) {
            EXPECT_EQ(x.len, 9u);
            EXPECT_TRUE(known(x.p[7])) << "output terminal source";
        }
        if (x.cs(0x05)) { { // processing unit (1.0): 9 + bControlSize
            EXPECT_EQ(x.len, 9u + x.p[7]);
        }
            EXPECT_TRUE(known(x.p[4])) << "processing unit source";
        }
        // The control size stands after the variable list of source pins, hence the index 22 +
        // pins. One pin and one control byte give 24 + 1 + 1 = 26.
        if (x.cs(0x06)) { // extension unit: 24 + pins + bControlSize
            const uint32_t pins = x.p[21];
            EXPECT_EQ(x.len, 24u + pins + x.p[22 + pins]);
            for (uint32_t k = 0; k < pins; ++k)
                EXPECT_TRUE(known(x.p[22 + k])) << "extension unit source";
        }
    }
    // The class-specific streaming descriptors stand under alternate setting 0; the endpoint is
    // looked up under alternate setting 1 further down.
    const size_t vs_i = find_iface(d, 0x0e, 2, 0);
    const std::vector<desc> vs = class_part(d, vs_i);
    EXPECT_TRUE(!vs.empty() && vs[0].cs(0x01)) << "input header";
    if (vs.empty())
        return frames;
    const uint32_t formats = vs[0].p[3], ctl_size = vs[0].p[12];
    // The header ends in one control field for each format: two formats with one-byte fields make
    // 13 + 2 = 15.
    EXPECT_EQ(vs[0].len, 13u + formats * ctl_size);
    EXPECT_EQ(le16(vs[0].p + 4), sum(vs)) << "video streaming wTotalLength";
    // The streaming endpoint named in the header is the one of the alternate setting.
    const size_t alt1 = find_iface(d, 0x0e, 2, 1);
    // The endpoint has to follow its interface descriptor directly, since it is read by position.
    EXPECT_EQ(d[alt1 + 1].type(), 5);
    EXPECT_EQ(d[alt1 + 1].p[2], vs[0].p[6]) << "bEndpointAddress";
    EXPECT_EQ(d[alt1 + 1].p[3] & 3, 1) << "isochronous";
    uint32_t seen_formats = 0;
    for (size_t i = 1; i < vs.size(); ++i) {
        const desc& f = vs[i];
        // Frames already handled by the inner loop come round again here and are passed over, as
        // their subtypes 0x05 and 0x07 match neither format.
        if (!f.cs(0x06) && !f.cs(0x04))
            continue;
        ++seen_formats;
        // Format indexes start at 1 and run on across both kinds, in table order.
        EXPECT_EQ(f.p[3], seen_formats) << "bFormatIndex";
        EXPECT_EQ(f.len, f.cs(0x06) ? 11u : 27u);
        const uint8_t frame_sub = f.cs(0x06) ? 0x07 : 0x05;
        uint32_t n = 0;
        // Only frames standing directly behind their format count. The first other descriptor ends
        // the run, so a misplaced frame shows up as a wrong bNumFrameDescriptors.
        for (size_t j = i + 1; j < vs.size() && vs[j].cs(frame_sub); ++j) {
            const desc& fr = vs[j];
            ++n;
            EXPECT_EQ(fr.p[3], n) << "bFrameIndex";
            const uint32_t intervals = fr.p[25];
            // An interval count of 0 means a continuous range, stored as minimum, maximum and
            // step. That takes three 4-byte values, so the frame is 26 + 12 = 38 bytes long.
            EXPECT_EQ(fr.len, 26u + 4 * (intervals ? intervals : 3));
            const uint32_t w = le16(fr.p + 5), h = le16(fr.p + 7), bpp = f.cs(0x06) ? 0 : f.p[21];
            EXPECT_LE(le32(fr.p + 9), le32(fr.p + 13)) << "bit rates";
            // MJPEG frames have bpp 0 here and skip this check. At 16 bits per pixel a 320x240
            // frame needs 320 * 240 * 16 / 8 = 153600 bytes.
            if (bpp) { // an uncompressed frame fills exactly its buffer
                EXPECT_EQ(le32(fr.p + 17), w * h * bpp / 8);
            }
            bool has_default = false;
            for (uint32_t k = 0; k < intervals; ++k)
                has_default |= le32(fr.p + 26 + 4 * k) == le32(fr.p + 21);
            EXPECT_TRUE(intervals == 0 || has_default) << "dwDefaultFrameInterval is one of the intervals";
            frames.push_back({f.cs(0x06) ? 'M' : 'Y', w, h});
        }
        EXPECT_EQ(f.p[4], n) << "bNumFrameDescriptors";
        // The default frame index is 1-based and sits at byte 6 of an MJPEG format but at byte 22
        // of an uncompressed one.
        EXPECT_TRUE(f.p[f.cs(0x06) ? 6 : 22] >= 1 && f.p[f.cs(0x06) ? 6 : 22] <= n) << "bDefaultFrameIndex";
    }
    EXPECT_EQ(seen_formats, formats) << "bNumFormats";
    return frames;
}

// Runs body in a task with a fresh log.
void with_log(const std::function<void()>& body)
{
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        comsvc_init();
        body();
    });
}

TEST(uavc_desc, uvc_tables_follow_the_video_class_rules)
{
    with_log([] {
        // Has to run before the checks, which compare the totals that this walk writes into the
        // shared tables.
        uvc_fix_config_lengths();
        const std::vector<frame_t> hs = check_uvc(uvc_config_table(0));
        const std::vector<frame_t> fs = check_uvc(uvc_config_table(1));
        check_chapter9(uvc_config_table(0), "uvc high speed");
        check_chapter9(uvc_config_table(1), "uvc full speed");
        EXPECT_EQ(hs, (std::vector<frame_t>{{'M', 320, 240}, {'M', 640, 480}, {'Y', 320, 240}}));
        EXPECT_EQ(fs, (std::vector<frame_t>{{'M', 320, 240}, {'M', 640, 480}}));
        // The totals as the walk writes them: 78 for the control part, 203 and 125 for streaming.
        EXPECT_EQ(le16(uvc_config_table(0).data() + 2), 344u);
        EXPECT_EQ(le16(uvc_config_table(1).data() + 2), 266u);
        // The control header stands behind the configuration (9), the interface association (8)
        // and the control interface (9), at offset 26; its total is 5 bytes further in.
        EXPECT_EQ(le16(uvc_config_table(0).data() + 9 + 8 + 9 + 5), 78u);
        // Fixing twice changes nothing.
        const std::vector<uint8_t> once(uvc_config_table(0).begin(), uvc_config_table(0).end());
        uvc_fix_config_lengths();
        EXPECT_TRUE(std::equal(once.begin(), once.end(), uvc_config_table(0).begin()));
        const uint8_t** set = uavc_uvc_set();
        // Class 0xef, subclass 2, protocol 1 tells the host that the device groups its interfaces
        // with interface association descriptors.
        EXPECT_EQ(set[0][4], 0xef);
        EXPECT_EQ(set[0][5], 0x02);
        EXPECT_EQ(set[0][6], 0x01);
        EXPECT_EQ(le16(set[0] + 10), 0x0011u);
        EXPECT_EQ(set[1], uvc_config_table(0).data());
        // Slot 8 is the null that ends the list, after the device, two configurations, the
        // qualifier and four strings.
        EXPECT_EQ(set[8], nullptr);
    });
}

TEST(uavc_desc, uac_tables_follow_the_audio_class_rules)
{
    with_log([] {
        uac_fix_config_lengths();
        for (int which : {0, 1}) {
            SCOPED_TRACE(which);
            const std::span<uint8_t> t = uac_config_table(which);
            check_chapter9(t, "uac");
            const std::vector<desc> d = split(t);
            const std::vector<desc> ac = class_part(d, find_iface(d, 1, 1, 0));
            ASSERT_FALSE(ac.empty());
            EXPECT_TRUE(ac[0].cs(0x01));
            EXPECT_EQ(le16(ac[0].p + 5), sum(ac)) << "audio control wTotalLength";
            // The audio control header is 8 bytes plus one for each streaming interface it lists.
            EXPECT_EQ(ac[0].len, 8u + ac[0].p[7]);
            EXPECT_EQ(ac[0].p[8], 1) << "baInterfaceNr";
            for (const desc& x : ac) {
                if (x.cs(0x02)) {
                    EXPECT_EQ(x.p[7], 1) << "one channel";
                }
                if (x.cs(0x06)) { { // feature unit: master controls mute and volume only
                    EXPECT_EQ(x.p[5], 1);
                }
                    // Bit 0 is mute and bit 1 is volume, so 0x03 offers just these two on the
                    // master channel.
                    EXPECT_EQ(x.p[6], 0x03);
                    EXPECT_EQ((x.len - 7) % x.p[5], 0u);
                }
            }
            // Alternate setting 1 holds exactly two class-specific descriptors: the general one
            // with the format tag, then the format itself.
            const std::vector<desc> as = class_part(d, find_iface(d, 1, 2, 1));
            ASSERT_EQ(as.size(), 2u);
            EXPECT_EQ(le16(as[0].p + 5), 0x0001u) << "PCM";
            // The format is one channel, 2 bytes per sample, 16 bits used and a single sampling
            // rate.
            EXPECT_EQ(as[1].p[4], 1);
            EXPECT_EQ(as[1].p[5], 2);
            EXPECT_EQ(as[1].p[6], 16);
            EXPECT_EQ(as[1].p[7], 1);
            // The rate is a 24-bit number, low byte first: 0x80 0xbb 0x00 gives 48000.
            EXPECT_EQ(as[1].p[8] | as[1].p[9] << 8 | as[1].p[10] << 16, 48000);
        }
    });
}

TEST(uavc_desc, other_sets_add_up)
{
    struct Case {
        const char* name;
        const uint8_t** set;
        // The sets hand out bare pointers without lengths, so the expected configuration sizes are
        // given here and bound the spans checked below.
        uint32_t hs, fs;
    };
    for (const Case& c : {Case{"default", uavc_default_set(), 171, 169}, Case{"proprietary", uavc_proprietary_set(), 41, 41},
                          Case{"simple", simple_class_set(), SIMPLE_CONFIG_LEN, SIMPLE_CONFIG_LEN},
                          Case{"pc camera", simple_class_pccam_set(), SIMPLE_CONFIG_LEN, SIMPLE_CONFIG_LEN},
                          Case{"isochronous", iso_class_set(), ISO_CONFIG_LEN, ISO_CONFIG_LEN}}) {
        SCOPED_TRACE(c.name);
        check_chapter9({c.set[1], c.hs}, "high speed");
        check_chapter9({c.set[2], c.fs}, "full speed");
        // A device descriptor is 18 bytes and a device qualifier 10, so these two lengths show
        // that slots 0 and 3 hold what they should.
        EXPECT_EQ(c.set[0][0], 18);
        EXPECT_EQ(c.set[3][0], 10);
        EXPECT_EQ(c.set[8], nullptr);
    }
}

// The endpoints of a configuration as {address, attributes, max packet, interval}, in order.
std::vector<std::array<uint32_t, 4>> endpoints(std::span<const uint8_t> t)
{
    std::vector<std::array<uint32_t, 4>> out;
    for (const desc& d : split(t))
        if (d.type() == 5)
            out.push_back({d.p[2], d.p[3], le16(d.p + 4), d.p[6]});
    return out;
}

TEST(uavc_desc, vendor_test_class_sets)
{
    using eps = std::vector<std::array<uint32_t, 4>>;
    const uint8_t** simple = simple_class_set();
    EXPECT_EQ(le16(simple[0] + 10), 0x0001u);
    // Attributes 2 is bulk and 3 is interrupt; bit 7 of the address marks the direction to the
    // host. Bulk packets are 512 bytes at high speed and at most 64 at full speed, which is where
    // the two lists differ.
    EXPECT_EQ(endpoints({simple[1], SIMPLE_CONFIG_LEN}), (eps{{0x01, 2, 512, 0}, {0x81, 2, 512, 0}, {0x02, 3, 64, 16}, {0x82, 3, 64, 16}}));
    EXPECT_EQ(endpoints({simple[2], SIMPLE_CONFIG_LEN}), (eps{{0x01, 2, 64, 0}, {0x81, 2, 64, 0}, {0x02, 3, 64, 16}, {0x82, 3, 64, 16}}));
    const uint8_t** iso = iso_class_set();
    EXPECT_EQ(le16(iso[0] + 10), 0x0005u);
    for (int which : {1, 2}) {
        // Attributes 1 is isochronous. Both speeds carry the same six endpoints, an out and in
        // pair for each packet size of 512, 256 and 128.
        EXPECT_EQ(endpoints({iso[which], ISO_CONFIG_LEN}),
                  (eps{{0x03, 1, 512, 1}, {0x83, 1, 512, 1}, {0x03, 1, 256, 1}, {0x83, 1, 256, 1}, {0x03, 1, 128, 1}, {0x83, 1, 128, 1}}));
    }
    std::vector<uint8_t> alts;
    for (const desc& d : split({iso[1], ISO_CONFIG_LEN}))
        if (d.type() == 4)
            alts.push_back(d.p[3]);
    // The three alternate settings match the three endpoint pairs above.
    EXPECT_EQ(alts, (std::vector<uint8_t>{0, 1, 2}));
    for (const uint8_t** set : {simple, iso}) {
        EXPECT_EQ(set[5][0], 10);
        EXPECT_EQ(set[7][0], 26);
    }
    // A string descriptor is a 2-byte header plus two bytes per UTF-16 character, so these 17
    // characters make 36.
    EXPECT_EQ(simple[6][0], 2 + 2 * std::strlen("Tavo Simple Class"));
    EXPECT_EQ(iso[6][0], 2 + 2 * std::strlen("Tavo ISO Class"));
}

// The PC camera personality presents the simple class's tables under its own numbers and strings,
// and leaves the simple class's set as it was.
TEST(uavc_desc, pc_camera_rewrites_only_its_own_list)
{
    with_log([] {
        const uint8_t** simple = simple_class_set();
        // The bytes are copied because a rewrite in place would leave the pointers equal;
        // comparing pointers alone would miss it.
        const std::vector<uint8_t> dev_before(simple[0], simple[0] + 18);
        const std::vector<uint8_t> hs_before(simple[1], simple[1] + SIMPLE_CONFIG_LEN);
        const std::vector<uint8_t> fs_before(simple[2], simple[2] + SIMPLE_CONFIG_LEN);
        const uint8_t* product_before = simple[6];
        uavc_class_reset();
        uavc_select_pccam();
        ASSERT_EQ(uavc_current_set(), simple_class_pccam_set());
        ASSERT_EQ(usbclass_apply_device_info(7, uavc_current_set()), 0);
        const uint8_t** pc = uavc_current_set();
        // The first 9 bytes are the configuration descriptor, where the personality has values of
        // its own; from byte 9 on both tables must agree.
        EXPECT_TRUE(std::equal(pc[1] + 9, pc[1] + SIMPLE_CONFIG_LEN, simple[1] + 9)) << "the simple class's interface";
        // The power field counts in units of 2 mA, so 50 means 100 mA.
        EXPECT_EQ(pc[1][8], 50) << "100 mA";
        EXPECT_EQ(pc[1][7], 0x80) << "bus powered";
        std::string product;
        // Starts behind the 2-byte header and takes the low byte of each UTF-16 character, which
        // is enough for ASCII text.
        for (uint32_t i = 2; i + 1 < pc[6][0]; i += 2)
            product += char(pc[6][i]);
        EXPECT_EQ(product, "IP Camera");
        EXPECT_EQ(uavc_get_teardown_flag(), 1);
        EXPECT_EQ(uavc_is_uvc_mode() | uavc_is_uac_mode(), 0);
        EXPECT_EQ(std::vector<uint8_t>(simple[0], simple[0] + 18), dev_before);
        EXPECT_EQ(std::vector<uint8_t>(simple[1], simple[1] + SIMPLE_CONFIG_LEN), hs_before);
        EXPECT_EQ(std::vector<uint8_t>(simple[2], simple[2] + SIMPLE_CONFIG_LEN), fs_before);
        EXPECT_EQ(simple[6], product_before);
        // Puts the class state back, so the selected personality doesn't carry over into later
        // tests.
        uavc_class_reset();
    });
}

// A copy of a table with a change, walked by the production code.
struct broken_case {
    const char* name;
    bool video;
    uint32_t pos; // byte changed (from the end when end is set)
    bool end;
    uint8_t value;
    int result;
    // The exact log lines expected after the case's marker; empty when the walk succeeds.
    std::vector<std::string> lines;
};

TEST(uavc_desc, broken_tables_are_reported_and_left_alone)
{
    // The last descriptor of both tables is 7 bytes long. Setting its length to 9 moves the video
    // sum from 344 to 346, and 8 moves the audio sum from 116 to 117. The intact case writes 9
    // over the configuration's own length of 9 and so changes nothing.
    const broken_case cases[] = {
        {"last descriptor 2 bytes too long", true, 7, true, 9, -1,
         {"[Error] descriptor size mismatch.", "[Error]    real size is 344, but calculated size is 346."}},
        {"zero length", true, 9, false, 0, -1, {"[Error] descriptor size should not be zero.", "[Error]     @ position 9."}},
        {"audio overrun", false, 7, true, 8, -1,
         {"[Error] descriptor size mismatch.", "[Error]    real size is 116, but calculated size is 117."}},
        {"audio zero", false, 0, false, 0, -1, {"[Error] descriptor size should not be zero.", "[Error]     @ position 0."}},
        {"audio intact", false, 0, false, 9, 0, {}},
    };
    with_log([&] {
        uvc_fix_config_lengths();
        for (const broken_case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::span<uint8_t> src = c.video ? uvc_config_table(0) : uac_config_table(1);
            // Works on a copy, so the shared tables stay whole for the next case and for other
            // tests.
            std::vector<uint8_t> t(src.begin(), src.end());
            t[2] = t[3] = 0xee; // a stale total the walk must leave in place on failure
            // With end set, pos counts back from the size: 344 - 7 = 337 is the length byte of the
            // last descriptor.
            t[c.end ? t.size() - c.pos : c.pos] = c.value;
            // Taken after both changes, so the comparison below also proves that the stale total
            // was left in place.
            const std::vector<uint8_t> before = t;
            // Marks where this case's output starts, so lines logged by earlier cases are not
            // compared.
            printk("-- case --");
            const int r = c.video ? uvc_fix_one_config(t.data(), uint32_t(t.size()))
                                  : uac_fix_one_config(t.data(), uint32_t(t.size()));
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(core_log_after("-- case --"), c.lines);
            if (r < 0) {
                EXPECT_EQ(t, before);
            } else {
                EXPECT_EQ(le16(t.data() + 2), t.size());
            }
        }
    });
}

// Which header a class-specific descriptor counts toward depends on where it stands: an extension
// unit (0x24/0x06) in the control interface, an MJPEG format (same pair) in the streaming one.
TEST(uavc_desc, pairs_count_toward_the_header_they_follow)
{
    std::vector<uint8_t> t = {
        9, 2, 0, 0, 2, 1, 0, 0x80, 50,
        9, 4, 0, 0, 0, 0x0e, 0x01, 0, 0,
        13, 0x24, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 1, 1,
        5, 0x24, 0x06, 10, 0,           // counts toward control
        4, 0x24, 0x04, 0,               // not in the control list
        9, 4, 1, 0, 0, 0x0e, 0x02, 0, 0,
        14, 0x24, 0x01, 1, 0, 0, 0x83, 0, 3, 0, 0, 0, 1, 0,
        6, 0x24, 0x06, 1, 1, 0,         // counts toward streaming
        6, 0x24, 0x03, 0, 0, 0,         // not in the streaming list
    };
    // A failed ASSERT returns only from the inner lambda; the checks below still run.
    with_log([&] { ASSERT_EQ(uvc_fix_one_config(t.data(), uint32_t(t.size())), 0); });
    EXPECT_EQ(le16(t.data() + 2), t.size());
    // The control header stands at 9 + 9 = 18. Its total is its own 13 bytes plus the 5-byte
    // extension unit, 18 in all, without the 4-byte descriptor that follows.
    EXPECT_EQ(le16(t.data() + 18 + 5), 13u + 5);
    // The streaming header stands at 18 + 13 + 5 + 4 + 9 = 49 and keeps its total at byte 4, not
    // 5. The total is 14 + 6 = 20.
    EXPECT_EQ(le16(t.data() + 18 + 13 + 5 + 4 + 9 + 4), 14u + 6);
}

} // namespace
