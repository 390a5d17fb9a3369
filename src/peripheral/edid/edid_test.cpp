// The EDID reader and parser against blobs of real kinds of sink written by the test's own
// generator: each valid blob is first checked with edid-decode, then read block by block through
// an E-DDC view of it and parsed; the record's video codes, timings and audio flags must match
// edid-decode's reading. Malformed blobs must be refused without anything read past their blocks.
#include "src/peripheral/edid/edid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/edid/edid_gen.h"
#include "tests/support/core_log_lines.h"

namespace edid_test {

using namespace edid_gen;

std::vector<uint8_t> g_blob;

// The sink's EDID memory as E-DDC shows it: segment s holds bytes 256 s to 256 s + 255; bytes the
// sink does not have read as 0xff.
int blob_reader(uint8_t segment, uint8_t offset, uint8_t* buf)
{
    uint8_t sum = 0;
    for (unsigned i = 0; i < 128; ++i) {
        const size_t at = size_t(segment) * 256 + offset + i;
        buf[i] = at < g_blob.size() ? g_blob[at] : 0xff;
        sum = uint8_t(sum + buf[i]);
    }
    return sum;
}

std::string run_tool(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

struct decoded {
    bool pass = false;
    std::vector<unsigned> vics;  // the video data blocks' codes, in order
    unsigned dtds = 0;
    bool basic_audio = false;
    bool lpcm = false;
};

decoded edid_decode(const std::vector<uint8_t>& blob, const std::string& name)
{
    const std::string path = write_file(blob, name);
    const std::string out = run_tool("edid-decode --check " + path + " 2>&1");
    decoded d;
    d.pass = out.find("EDID conformity: PASS") != std::string::npos;
    static const std::regex vic_line(R"(^    VIC +([0-9]+):)");
    static const std::regex dtd_line(R"(^    DTD +[0-9]+: )");
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        std::smatch m;
        if (std::regex_search(line, m, vic_line))
            d.vics.push_back(unsigned(std::stoul(m[1])));
        if (std::regex_search(line, dtd_line))
            ++d.dtds;
        if (line == "  Basic audio support")
            d.basic_audio = true;
        if (line == "    Linear PCM:")
            d.lpcm = true;
        start = end + 1;
    }
    return d;
}

// A fresh record after a read and a parse, as the HDMI check does it.
hdmi_sink_t read_and_parse(const std::vector<uint8_t>& blob, int* read_rc = nullptr)
{
    g_blob = blob;
    hdmi_sink_t sink{};
    sink.edid_status = EDID_OK;
    const int rc = hdmi_read_eedid(&sink, blob_reader);
    if (read_rc)
        *read_rc = rc;
    if (rc == 0)
        hdmi_parse_edid(&sink);
    return sink;
}

template <typename F>
void in_task(F body)
{
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        body();
    });
}

cea_ext tv_extension()
{
    cea_ext c;
    c.vics = {0x10, 4, 5, 31, 19, 20, 2, 3, 17, 18, 32, 33, 34};
    c.audio = {{1, 2, 0x07, 0x07}, {2, 6, 0x07, 80}};
    c.speakers = 0x0b;
    // Max TMDS 150 MHz, HDMI video present, 3D present, one 2D_VIC_order entry: VIC index 0 in
    // side-by-side (half) with horizontal sub-sampling.
    c.vsdb_tail = {0x00, 0x1e, 0x20, 0x80, 0x02, 0x08, 0x10};
    c.dtds = {DTD_720P60, DTD_1080I60};
    return c;
}

struct sink_case {
    const char* name;
    sink edid;
    uint8_t status;
    uint8_t kind;
    bool checked_by_tool; // a sink edid-decode accepts as conforming
};

std::vector<sink_case> sink_cases()
{
    std::vector<sink_case> cases;
    {
        sink s;
        s.name = "LIVINGROOM TV";
        s.dtds = {DTD_1080P60};
        s.ext = {tv_extension()};
        cases.push_back({"hdmi_tv", s, EDID_OK, SINK_HDMI, true});
    }
    {
        sink s;
        s.name = "PROJECTOR";
        s.dtds = {DTD_720P60};
        cea_ext c;
        c.flags = 0x40;
        c.vics = {4, 2, 3, 17, 19, 1};
        c.audio = {{1, 2, 0x07, 0x01}};
        c.phys_addr = 0x2100;
        s.ext = {c};
        cases.push_back({"hdmi_projector", s, EDID_OK, SINK_HDMI, true});
    }
    {
        sink s;
        s.name = "OFFICE LCD";
        s.dtds = {DTD_1280X1024};
        cases.push_back({"dvi_monitor", s, EDID_NO_EXTENSION, 0, true});
    }
    {
        sink s;
        s.name = "DVI TV";
        s.dtds = {DTD_720P60};
        cea_ext c;
        c.vics = {4, 2};
        c.vsdb = false;
        s.ext = {c};
        cases.push_back({"cea_without_hdmi", s, EDID_NO_HDMI, 0, true});
    }
    {
        sink s;
        s.name = "AV RECEIVER";
        s.dtds = {DTD_1080P60};
        cea_ext c = tv_extension();
        cea_ext c2;
        c2.vics = {21, 22};
        c2.vsdb = false;
        c2.vcdb = false;
        s.ext = {c, c2};
        s.block_map = true;
        cases.push_back({"block_map_receiver", s, EDID_OK, SINK_HDMI, false});
    }
    {
        sink s;
        s.version = 1;
        s.revision = 2;
        s.name = "OLD CRT";
        s.dtds = {DTD_1280X1024};
        cases.push_back({"edid_1_2_monitor", s, EDID_OLD_VERSION, 0, false});
    }
    return cases;
}

TEST(edid, real_kinds_of_sink_parse_as_edid_decode_reads_them)
{
    in_task([] {
        for (const sink_case& c : sink_cases()) {
            SCOPED_TRACE(c.name);
            const auto blob = build(c.edid);
            const decoded d = edid_decode(blob, std::string(c.name) + ".bin");
            if (c.checked_by_tool) {
                EXPECT_TRUE(d.pass) << "edid-decode does not accept the blob";
            }
            const hdmi_sink_t s = read_and_parse(blob);
            EXPECT_EQ(s.edid_status, c.status);
            EXPECT_EQ(s.sink_kind, c.kind);
            if (c.status == EDID_OLD_VERSION)
                continue;
            // The video codes of the first video data block, in the record's VIC list.
            std::vector<unsigned> listed;
            for (const auto& v : s.vics)
                if (v.vic != 0)
                    listed.push_back(v.vic & 0x7f);
            std::vector<unsigned> expected(d.vics.begin(), d.vics.begin() + std::min<size_t>(d.vics.size(), SINK_VICS));
            if (c.status == EDID_OK && c.edid.ext.size() < 2) {
                EXPECT_EQ(listed, expected);
            }
            // Every code edid-decode lists has a timing entry, and so has every detailed timing.
            std::set<unsigned> timed;
            unsigned detailed = 0;
            for (const auto& t : s.timings) {
                if (t.h_active == 0)
                    continue;
                timed.insert(t.vic);
                detailed += t.pclk != 0;
            }
            for (unsigned v : d.vics)
                EXPECT_TRUE(timed.count(v)) << "VIC " << v;
            EXPECT_EQ(detailed, d.dtds);
            EXPECT_EQ(s.audio_caps != 0, d.basic_audio);
            EXPECT_EQ(s.color_caps & 1, 1);
        }
    });
}

TEST(edid, hdmi_tv_record_fields)
{
    in_task([] {
        sink tv;
        tv.name = "LIVINGROOM TV";
        tv.dtds = {DTD_1080P60};
        tv.ext = {tv_extension()};
        const hdmi_sink_t s = read_and_parse(build(tv));
        ASSERT_EQ(s.edid_status, EDID_OK);
        EXPECT_EQ(s.ext_single, 1);
        EXPECT_EQ(s.cea_ref, offsetof(hdmi_sink_t, ext1));
        EXPECT_EQ(hdmi_sink_phys_addr(&s), 0x1000);
        EXPECT_EQ(s.color_caps, 0x07);
        EXPECT_EQ(s.audio_caps, 0x0du);
        EXPECT_EQ(s.vsdb_ext[1], 0x1e);
        EXPECT_EQ(s.hdmi_video, 0x80);
        EXPECT_EQ(s.vics[0].vic, 16);
        EXPECT_EQ(s.vics[0].struct_3d, 1u << 8);
        EXPECT_EQ(s.vics[0].detail_3d, 0x0f);
        // Base detailed timing 1080p, then the 13 codes, then the extension's two timings; 480i
        // is added after them (the TV lists none), 576i not (its last code is a 30 Hz one).
        EXPECT_EQ(s.timings[0].vic, 16);
        EXPECT_EQ(s.timings[0].pclk, 14850);
        EXPECT_EQ(s.timings[14].vic, 4);
        EXPECT_EQ(s.timings[15].vic, 5);
        EXPECT_EQ(s.timings[15].interlaced, 1);
        EXPECT_EQ(s.timings[16].vic, 6);
        EXPECT_EQ(s.timings[17].h_active, 0);
        const auto log = core_log_tail(200);
        EXPECT_NE(std::find(log.begin(), log.end(), "LIVINGROOM TV"), log.end());
        EXPECT_NE(std::find(log.begin(), log.end(), "EDID version 1.3"), log.end());
    });
}

TEST(edid, missing_interlaced_formats_are_added)
{
    in_task([] {
        struct tc {
            std::vector<uint8_t> vics;
            std::vector<uint8_t> added; // codes of the entries after the listed ones
        } cases[] = {
            {{4, 16}, {6}},
            {{4, 16, 17}, {6, 21}},
            {{6, 17}, {21}},
            {{7, 22, 19}, {}},
        };
        for (const tc& c : cases) {
            sink s;
            s.name = "TV";
            cea_ext e;
            e.vics = c.vics;
            s.ext = {e};
            const hdmi_sink_t r = read_and_parse(build(s));
            ASSERT_EQ(r.edid_status, EDID_OK);
            std::vector<uint8_t> after;
            for (size_t i = c.vics.size(); i < SINK_TIMINGS && r.timings[i].h_active; ++i)
                after.push_back(r.timings[i].vic);
            EXPECT_EQ(after, c.added) << "first VIC " << int(c.vics[0]);
        }
    });
}

TEST(edid, detailed_timings_match_the_table)
{
    struct tc {
        dtd t;
        uint8_t vic;
    } cases[] = {
        {DTD_1080P60, 16}, {DTD_1080P59, 16}, {DTD_720P60, 4}, {DTD_1080I60, 5}, {DTD_1280X1024, 1},
    };
    for (const tc& c : cases) {
        sink s;
        s.dtds = {c.t};
        auto blob = build(s);
        hdmi_sink_t r{};
        hdmi_sink_add_dtd(&blob[54], &r);
        EXPECT_EQ(r.timings[0].vic, c.vic) << c.t.pclk_khz << " kHz " << c.t.h_active;
    }
    hdmi_cea_timing_t row{};
    EXPECT_EQ(hdmi_get_cea_timing(83, &row), -1);
    EXPECT_EQ(hdmi_get_cea_timing(82, &row), 0);
    EXPECT_EQ(row.code, 0);
    ASSERT_EQ(hdmi_get_cea_timing(11, &row), 0);
    EXPECT_EQ(row.code, 16);
    EXPECT_EQ(row.pclk, 14835);
}

TEST(edid, find_timing_sets_status_33_when_absent)
{
    hdmi_sink_t s{};
    hdmi_sink_add_vic(&s, 4);
    hdmi_sink_add_vic(&s, 16);
    EXPECT_EQ(hdmi_sink_find_timing(&s, 1920, 1080, 88, 0), 1);
    EXPECT_EQ(s.edid_status, EDID_OK);
    EXPECT_EQ(hdmi_sink_find_timing(&s, 1920, 1080, 528, 0), -1);
    EXPECT_EQ(s.edid_status, EDID_NO_TIMING);
}

TEST(edid, timing_and_vic_lists_stay_within_the_record)
{
    in_task([] {
        // 31 codes in one video data block: 16 fit the VIC list, 32 timing entries in all.
        sink s;
        s.dtds = {DTD_1080P60, DTD_720P60};
        cea_ext e;
        for (uint8_t v = 1; v <= 31; ++v)
            e.vics.push_back(v);
        e.vsdb = false;
        e.vcdb = false;
        e.flags = 0x70;
        e.dtds = {DTD_1080I60, DTD_1080P59};
        s.ext = {e};
        const hdmi_sink_t r = read_and_parse(build(s));
        EXPECT_EQ(r.vics[15].vic, 16);
        EXPECT_EQ(r.color_caps, 0x07);
        for (const auto& t : r.timings)
            EXPECT_NE(t.h_active, 0);
        EXPECT_EQ(r.timings[31].vic, 30);
    });
}

TEST(edid, a_long_3d_list_does_not_overflow_the_2d_vic_order_entries)
{
    in_task([] {
        sink s;
        s.name = "3D TV";
        cea_ext e;
        e.vics = {16, 4, 5};
        e.vcdb = false;
        // HDMI video present; 3D present; 3D_LEN 20: 20 one-byte 2D_VIC_order entries (top and
        // bottom, structure 6) for VIC indices 0-2 over and over, where the record has room for 10.
        e.vsdb_tail = {0x00, 0x1e, 0x20, 0x80, 20};
        for (int i = 0; i < 20; ++i)
            e.vsdb_tail.push_back(uint8_t((i % 3) << 4 | 6));
        s.ext = {e};
        const hdmi_sink_t r = read_and_parse(build(s));
        EXPECT_EQ(r.edid_status, EDID_OK);
        EXPECT_EQ(r.color_caps, 0x07) << "fields after the 2D_VIC_order entries were overwritten";
        EXPECT_EQ(r.audio_caps, 0x0du);
        EXPECT_EQ(r.vics[0].vic, 16);
        EXPECT_EQ(r.vics[0].struct_3d, 1u << 6);
        EXPECT_EQ(r.vics[2].struct_3d, 1u << 6);
        EXPECT_EQ(r.vics[3].struct_3d, 0u);
    });
}

std::vector<uint8_t> tv_blob()
{
    sink tv;
    tv.name = "TV";
    tv.dtds = {DTD_1080P60};
    tv.ext = {tv_extension()};
    return build(tv);
}

TEST(edid, malformed_blobs_are_refused)
{
    in_task([] {
        struct tc {
            const char* name;
            std::vector<uint8_t> blob;
            int read_rc;
            uint8_t status;
        };
        std::vector<tc> cases;
        {
            auto b = tv_blob();
            b[60] ^= 1;
            cases.push_back({"bad base checksum", b, -1, EDID_CHECKSUM});
        }
        {
            auto b = tv_blob();
            b[200] ^= 1;
            cases.push_back({"bad extension checksum", b, -1, EDID_CHECKSUM});
        }
        {
            auto b = tv_blob();
            b.resize(128 + 64);
            cases.push_back({"truncated extension", b, -1, EDID_CHECKSUM});
        }
        {
            auto b = tv_blob();
            b[0] = 0x01;
            fix_checksum(b, 0);
            cases.push_back({"bad header", b, 0, EDID_BAD_HEADER});
        }
        {
            // The video data block claims 31 codes where the data-block area ends after 13.
            auto b = tv_blob();
            b[128 + 4] = 0x5f;
            fix_checksum(b, 1);
            cases.push_back({"video block past the area", b, 0, EDID_BAD_DATA_BLOCK});
        }
        {
            // The detailed-timing offset points past the checksum byte.
            auto b = tv_blob();
            b[128 + 2] = 0xc0;
            fix_checksum(b, 1);
            cases.push_back({"timing offset past the block", b, 0, EDID_BAD_DATA_BLOCK});
        }
        {
            auto b = tv_blob();
            b[128 + 2] = 2;
            fix_checksum(b, 1);
            cases.push_back({"timing offset inside the header", b, 0, EDID_BAD_DATA_BLOCK});
        }
        {
            auto b = tv_blob();
            b[126] = 2; // a second extension where there is none, and no block map
            fix_checksum(b, 0);
            cases.push_back({"missing second extension", b, -1, EDID_CHECKSUM});
        }
        for (const tc& c : cases) {
            SCOPED_TRACE(c.name);
            int rc = 0;
            const hdmi_sink_t s = read_and_parse(c.blob, &rc);
            EXPECT_EQ(rc, c.read_rc);
            EXPECT_EQ(s.edid_status, c.status);
            EXPECT_NE(s.sink_kind, SINK_HDMI);
        }
    });
}

TEST(edid, reads_stop_at_the_end_of_their_block)
{
    in_task([] {
        // A detailed timing that would run past the checksum byte is not taken: one at offset
        // 112 would end at byte 129.
        sink s;
        s.name = "TV";
        cea_ext e;
        e.vics = {4};
        e.vcdb = false;
        s.ext = {e};
        auto b = build(s);
        sink with_dtd;
        with_dtd.dtds = {DTD_1080P60};
        const auto ref = build(with_dtd);
        // The data-block area now runs up to 112, padded with empty blocks (tag 0, length 0).
        b[128 + 2] = 112;
        std::copy(ref.begin() + 54, ref.begin() + 54 + 15, b.begin() + 128 + 112);
        fix_checksum(b, 1);
        hdmi_sink_t r = read_and_parse(b);
        EXPECT_EQ(r.edid_status, EDID_OK);
        for (const auto& t : r.timings)
            EXPECT_EQ(t.pclk, 0) << "a timing crossing the checksum byte was taken";

        // A vendor-specific block of length 8 flags HDMI video fields it does not carry: the
        // bytes after it (the next data block) must not be taken as those fields.
        sink s2;
        s2.name = "TV";
        cea_ext e2;
        e2.vcdb = false;
        e2.vsdb_tail = {0x00, 0x1e, 0x20};
        e2.vics = {};
        e2.raw_blocks = {uint8_t(2 << 5 | 2), 0xe0, 0x1f};
        s2.ext = {e2};
        r = read_and_parse(build(s2));
        EXPECT_EQ(r.edid_status, EDID_OK);
        EXPECT_EQ(r.hdmi_video, 0);
        EXPECT_EQ(r.hdmi_len, 0);
        EXPECT_EQ(r.vics[0].vic, 0xe0);
    });
}

TEST(edid, vsdb_of_length_5)
{
    in_task([] {
        sink s;
        s.name = "TV";
        cea_ext e;
        e.vics = {4};
        e.phys_addr = 0x1200;
        s.ext = {e};
        const hdmi_sink_t r = read_and_parse(build(s));
        EXPECT_EQ(r.edid_status, EDID_OK);
        EXPECT_EQ(r.sink_kind, SINK_HDMI);
        EXPECT_EQ(hdmi_sink_phys_addr(&r), 0x1200);
        const auto log = core_log_tail(40);
        EXPECT_NE(std::find(log.begin(), log.end(), "No extension fields in VSDB"), log.end());
    });
}

TEST(edid, infoframe_checksums)
{
    struct tc {
        uint16_t type, version, length;
        std::vector<uint16_t> data;
        uint16_t checksum;
    } cases[] = {
        {0x84, 1, 10, {1}, 0x70},
        {0x82, 2, 13, {0x11, 0x98, 0, 16}, 0x100 - ((0x82 + 2 + 13 + 0x11 + 0x98 + 16) & 0xff)},
        {0x83, 1, 25, {}, 0x100 - 0x83 - 1 - 25},
        {0x81, 1, 5, {0x03, 0x0c, 0x00, 0x00, 0xff}, 0x100 - ((0x81 + 1 + 5 + 3 + 12 + 0xff) & 0xff)},
    };
    for (const tc& c : cases) {
        hdmi_infoframe_t f{};
        f.type = c.type;
        f.version = c.version;
        f.length = c.length;
        std::copy(c.data.begin(), c.data.end(), f.data);
        if (c.type == 0x81)
            f.data[4] = 0x1ff; // only the low byte counts
        hdmi_infoframe_checksum(&f);
        EXPECT_EQ(f.checksum, c.checksum) << std::hex << c.type;
        unsigned sum = f.type + f.version + f.length + f.checksum;
        for (unsigned i = 0; i < f.length; ++i)
            sum += f.data[i] & 0xff;
        EXPECT_EQ(sum & 0xff, 0u);
    }
}

} // namespace edid_test
