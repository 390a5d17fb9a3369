// The MPLS writer: a play list serialised from its parsed records is read by libbluray and by the
// camera's own parsers; rewritten from the copy it is the same file but for the metadata's date;
// edge shapes (no marks, no extension data, a lone continuation item, the name block); a rewrite
// that cannot read its source fails and keeps the previous file.
#include <gtest/gtest.h>

#include <libbluray/bluray.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/avchd_mpls.h"
#include "src/mw/dmf/avchd_plist_parse.h"
#include "src/mw/dmf/avchd_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"

namespace {

avchd_pitem_info_t camera_item(uint32_t clip, uint8_t cc)
{
    avchd_pitem_info_t pi{};
    pi.clip = clip;
    std::memcpy(pi.codec, "M2TS", 4);
    pi.cc = cc;
    pi.in_time = 45000 * clip;
    pi.out_time = 45000 * clip + 27027;
    pi.stn.n_video = 1, pi.stn.n_audio = 1;
    pi.stn.video.entry[0] = {1, 0x1011, 0};
    pi.stn.video.attr[0] = {0x1b, 4, 4, 0, 0};
    pi.stn.audio.entry[0] = {1, 0x1100, 0};
    pi.stn.audio.attr[0] = {0x81, 3, 1, 0, 0x656e67};
    return pi;
}

// Play list 0: clips 1 to 3 (the second continues the first), a mark on each, one PLEX block with
// metadata, the three mark extensions and maker data; all from parsed records.
void fill_plist(avchd_plist_tbl_t& t, bool marks, bool ext)
{
    ASSERT_EQ(avchd_new_plist(&t, 0, 0, 4), 0);
    for (uint32_t c = 1; c <= 3; ++c) {
        avchd_pitem_info_t info = camera_item(c, c == 2 ? 6 : 1);
        avchd_pitem_t p{0, 0, 0, 1, info.cc, avchd_pitem_id(0, c), &info};
        ASSERT_EQ(avchd_add_pitem(&t, &p, 4), 0);
    }
    for (uint16_t k = 0; marks && k < 3; ++k) {
        avchd_mark_info_t mi{1, k, 45000u * (k + 1), 0x1011, 0};
        avchd_mark_t m{AVCHD_MARK_BYTES, 0, k, &mi};
        ASSERT_EQ(avchd_add_mark(&t, &m), 0);
    }
    if (!ext)
        return;
    avchd_ext_entry_t e{0x1000, 0x0100, 0, 0};
    ASSERT_EQ(avchd_add_ext_entry(&t.exts[0], &e), 0);
    avchd_ext_block_t& b = t.exts[0].blocks[0];
    avchd_plist_meta_t meta{};
    meta.maker_id = 0x0103, meta.tidx = 0xffff, meta.attr_a = 3, meta.bits4_1 = 15, meta.tail = 0x11223344;
    void* mem = nullptr;
    ASSERT_EQ(mw_mpl_get(1, &mem, nullptr, sizeof meta), 0);
    b.plist_meta = static_cast<avchd_plist_meta_t*>(mem);
    *b.plist_meta = meta;
    for (uint16_t k = 0; marks && k < 3; ++k) {
        avchd_mark_ext_t x{};
        x.ref = k, x.maker_id = 0x0103, x.tidx = uint16_t(k == 1 ? 5 : 0xffff), x.attr_a = 3;
        x.date[0] = 0x20, x.date[1] = 0x26, x.date[2] = 0x12, x.date[3] = 0x17;
        const uint8_t tc[14] = {1, 1, 3, 15, 1, 7, 15, 1, 7, 15, 1, 1, 3, 15};
        std::memcpy(x.tc, tc, 14);
        avchd_ext_mark_t m{AVCHD_MARK_EXT_BYTES, 0, x.tidx, &x};
        ASSERT_EQ(avchd_add_ext_mark(&b, &m), 0);
    }
    uint8_t maker[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    avchd_maker_data_t d{0x0103, 0x0001, 0, sizeof maker, maker};
    ASSERT_EQ(avchd_add_maker_data(&b, &d), 0);
}

std::string card_file(const std::string& image, const std::string& name)
{
    const std::string host = fstest::image_path(name);
    fstest::run("rm -f " + host + " && MTOOLS_SKIP_CHECK=1 mcopy -n -i " + image + " ::" + name + " " + host);
    std::FILE* f = std::fopen(host.c_str(), "rb");
    std::string s;
    if (f) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

} // namespace

using avchd_test::be32_of;
using avchd_test::read_card;

TEST(avchd_mpls, written_read_back_and_rewritten_from_the_copy)
{
    std::string image;
    ASSERT_TRUE(avchd_test::insert_blank("avchd_mpls", image));
    std::vector<int> r;
    sim::run_in_task([&] {
        avchd_test::boot_card();
        avchd_plist_tbl_t t{};
        ASSERT_EQ(avchd_create_plist_tbl(&t), 0);
        fill_plist(t, true, true);
        r.push_back(aplist_write_mpls(&t, u"D:\\00000.MPL"));
        // Every parsed record went out and was released; the positions are the new file's.
        EXPECT_EQ(t.plists[0].pitems[0].info, nullptr);
        EXPECT_EQ(t.plists[0].pitems[0].offset, 58u + 10);
        EXPECT_EQ(t.plists[0].pitems[0].len, 80u);
        EXPECT_EQ(t.exts[0].blocks[0].plist_meta, nullptr);
        // Read back by the camera's parsers at the recorded positions.
        ff_file_t* f = ff_fopen(u"D:\\00000.MPL", u"r");
        ASSERT_NE(f, nullptr);
        for (uint32_t c = 1; c <= 3; ++c) {
            avchd_pitem_info_t pi{};
            ASSERT_EQ(ff_fseek(f, int32_t(t.plists[0].pitems[c - 1].offset), 0), 0);
            ASSERT_EQ(avchd_parse_pitem(&pi, f), 0);
            EXPECT_EQ(pi.clip, c);
            EXPECT_EQ(pi.cc, c == 2 ? 6 : 1);
            EXPECT_EQ(pi.out_time, 45000 * c + 27027);
            EXPECT_EQ(pi.stn.audio.attr[0].audio_lang, 0x656e67u);
            avchd_mark_info_t mi{};
            ASSERT_EQ(ff_fseek(f, int32_t(t.mark_lists[0].marks[c - 1].offset), 0), 0);
            ASSERT_EQ(avchd_parse_mark(&mi, f), 0);
            EXPECT_EQ(mi.pitem_ref, c - 1);
            avchd_mark_ext_t x{};
            ASSERT_EQ(ff_fseek(f, int32_t(t.exts[0].blocks[0].ext_marks[c - 1].offset), 0), 0);
            ASSERT_EQ(avchd_parse_mark_ext(f, &x), 0);
            EXPECT_EQ(x.tidx, c == 2 ? 5 : 0xffff);
            EXPECT_EQ(x.tc[13], 15);
        }
        ff_fclose(f);
        // Rewritten from the copy (nothing parsed any more), twice: the same bytes but for the
        // metadata's date.
        const std::string written = read_card(u"D:\\00000.MPL");
        r.push_back(aplist_write_mpls(&t, u"D:\\00000.MPL"));
        r.push_back(aplist_write_mpls(&t, u"D:\\00001.MPL")); // no source, nothing parsed
        r.push_back(aplist_write_mpls(&t, u"D:\\00000.MPL"));
        std::string again = read_card(u"D:\\00000.MPL");
        ASSERT_EQ(again.size(), written.size());
        const size_t date_at = be32_of(written, 16) + 24 + 40 + 15;
        again.replace(date_at, 7, written.substr(date_at, 7));
        EXPECT_EQ(again, written);
        // A source position past the file: the rewrite fails, the file stays.
        const uint32_t saved = t.plists[0].pitems[2].offset;
        t.plists[0].pitems[2].offset = 100000;
        r.push_back(aplist_write_mpls(&t, u"D:\\00000.MPL"));
        EXPECT_EQ(t.plists[0].pitems[2].offset, 100000u); // the model still names the kept file
        t.plists[0].pitems[2].offset = saved;
        EXPECT_EQ(read_card(u"D:\\00000.MPL").size(), written.size());
        avchd_destroy_plist_tbl(&t);
        // Edge shapes: no marks and no extension data; a lone continuation item; a name block.
        ASSERT_EQ(avchd_create_plist_tbl(&t), 0);
        fill_plist(t, false, false);
        ASSERT_EQ(avchd_del_pitem(&t, avchd_pitem_id(0, 1), 0), 0);
        ASSERT_EQ(avchd_del_pitem(&t, avchd_pitem_id(0, 3), 0), 0);
        t.plists[0].appinfo_flag = 1;
        std::copy_n(u"ABC", 4, t.plists[0].name);
        r.push_back(aplist_write_mpls_named(&t, u"D:\\00002.MPL"));
        avchd_destroy_plist_tbl(&t);
    });
    fstest::eject();
    EXPECT_EQ(r, (std::vector<int>{0, 0, -1, 0, -1, 0}));
    const std::string first = card_file(image, "00000.MPL");
    ASSERT_GT(first.size(), 200u);
    // libbluray reads the file.
    const std::string host = fstest::image_path("00000.MPL");
    struct mpls_pl* pl = bd_read_mpls(host.c_str());
    EXPECT_NE(pl, nullptr);
    if (pl)
        bd_free_mpls(pl);
    // The header's addresses, the PlayList, marks and extension data as laid out.
    EXPECT_EQ(first.substr(0, 8), "MPLS0100");
    EXPECT_EQ(be32_of(first, 8), 58u);
    const uint32_t marks = be32_of(first, 12), ext = be32_of(first, 16);
    EXPECT_EQ(marks, 58u + 4 + 6 + 3 * 82);
    EXPECT_EQ(be32_of(first, marks), 2u + 3 * 14);
    EXPECT_EQ(ext, marks + 4 + 2 + 3 * 14);
    EXPECT_EQ(be32_of(first, ext), uint32_t(first.size()) - ext - 4);
    EXPECT_EQ(first.substr(ext + 24 + 0, 4), "PLEX");
    // The maker-data table: length, data block start, count, one entry, its 10 bytes.
    const uint32_t plex = ext + 24, mt = plex + be32_of(first, plex + 12);
    EXPECT_EQ(be32_of(first, mt), 4u + 4 + 12 + 10);
    EXPECT_EQ(be32_of(first, mt + 4), 24u);
    EXPECT_EQ(uint8_t(first[mt + 11]), 1);
    EXPECT_EQ(be32_of(first, mt + 12 + 4), 24u);
    EXPECT_EQ(be32_of(first, mt + 12 + 8), 10u);
    EXPECT_EQ(uint8_t(first[mt + 24]), 9);
    EXPECT_EQ(size_t(mt + 34), first.size());
    const std::vector<std::string> files = dmfcard::mdir_all(image);
    EXPECT_EQ(std::count(files.begin(), files.end(), "::/00000.MPLtmp"), 0);
    EXPECT_EQ(std::count(files.begin(), files.end(), "::/00001.MPL"), 0);
    // The edge file: one item, cc 1, PlayList length covering it, name block, empty marks and
    // extension data.
    const std::string edge = card_file(image, "00002.MPL");
    EXPECT_EQ(uint8_t(edge[40 + 16]), 0x80);
    EXPECT_EQ(be32_of(edge, 58), 6u + 82);
    EXPECT_EQ(uint8_t(edge[58 + 10 + 12]), 1);
    EXPECT_EQ(edge.substr(58 + 4 + 6 + 82, 4), "TAVO");
    EXPECT_EQ(edge[58 + 4 + 6 + 82 + 4], 'A');
    const uint32_t em = be32_of(edge, 12);
    EXPECT_EQ(em, 58u + 4 + 6 + 82 + 16);
    EXPECT_EQ(be32_of(edge, em), 2u);
    EXPECT_EQ(be32_of(edge, 16), em + 6);
    EXPECT_EQ(be32_of(edge, em + 6), 0u);
    EXPECT_EQ(edge.size(), size_t(em + 6 + 4));
    const std::string edge_host = fstest::image_path("00002.MPL");
    pl = bd_read_mpls(edge_host.c_str());
    EXPECT_NE(pl, nullptr);
    if (pl)
        bd_free_mpls(pl);
    std::remove(host.c_str());
    std::remove(edge_host.c_str());
    std::remove(image.c_str());
}
