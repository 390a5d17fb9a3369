// The index, movie-object and thumbnail-index tables: their limits and cursors, and the readers
// on files laid out as the database writes them, then cut short at every few bytes and with
// sizes raised past their sections (-1, nothing read out of range).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/avchd_tables.h"
#include "src/mw/dmf/avchd_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"

namespace {

// Builds INDEX.BDM, MOVIEOBJ.BDM and THUMB.TID images byte by byte and checks what the tables and
// readers make of them. The builders append big-endian fields through this struct, pad with at,
// and use put to fill in bytes that must already be there, at most 4 at a time; u writes zeros
// above the low four bytes. put_file writes a whole image or its first n bytes to the card. One
// test works the table calls in memory, the other reads whole, cut and altered files, releasing
// tables between readings.
struct file_bytes {
    std::vector<uint8_t> b;
    void at(size_t pos) { b.resize(std::max(b.size(), pos)); }
    void u(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; --i)
            b.push_back(i < 4 ? uint8_t(v >> (8 * i)) : 0);
    }
    void put(size_t pos, uint32_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            b[pos + size_t(i)] = uint8_t(v >> (8 * (n - 1 - i)));
    }
    void text(const char* s, size_t n) { b.insert(b.end(), s, s + n); }
};

// INDEX.BDM: five titles (refs 1..5), one extension block with a first-playback name, two titles
// and 4 bytes of maker data.
std::vector<uint8_t> index_file()
{
    file_bytes f;
    f.text("INDX0100", 8);
    f.u(40, 4);  // Indexes
    f.u(0, 4);   // extension, filled below
    f.at(40);
    f.at(40 + 30);
    // Both refs sit 6 bytes into 12-byte records at 40 + 4 and 40 + 16, the same shape as the
    // titles that start at 40 + 30.
    f.put(40 + 10, 0x11, 2);
    f.put(40 + 22, 0x22, 2);
    f.put(40 + 28, 5, 2);
    for (uint32_t t = 1; t <= 5; ++t) {
        f.u(0, 6);
        f.u(t, 2);
        f.u(0, 4);
    }
    // 70 bytes so far and 5 * 12 for the titles put the extension at 130, known only now.
    const uint32_t e = uint32_t(f.b.size());
    f.put(12, e, 4);
    f.u(1000, 4); // length
    f.u(24, 4);
    f.u(1, 4);    // one entry
    f.u(0x1000, 2);
    f.u(0x0100, 2);
    f.u(24, 4);   // block at e + 24
    f.u(500, 4);
    const size_t blk = f.b.size();
    f.at(blk + 40 + 314);
    // Offsets count from blk: 40 bytes of header and 314 of body put the name tables at 354, and
    // the 64 bytes kept for them put the maker data at 418.
    f.put(blk + 8, 40 + 314, 4);       // name tables
    f.put(blk + 12, 40 + 314 + 64, 4); // maker data
    f.put(blk + 40 + 4, 0x0103, 2);
    f.put(blk + 40 + 41, 0x05, 1);
    f.put(blk + 40 + 42, 7, 2);
    f.put(blk + 40 + 45, 0x20, 1);
    f.put(blk + 40 + 53, 0x90, 1);
    f.put(blk + 40 + 55, 'N', 1);
    // The name takes 255 bytes from 55, so the tail follows at 310 and ends the body at 314.
    f.put(blk + 40 + 310, 0xabcdef01, 4);
    f.u(0, 4);
    // One 6-byte first-playback name, no menu names, then two 10-byte titles: 44 of the 64 bytes.
    f.u(0, 4), f.u(1, 2);
    f.text("00000\0", 6);
    f.u(0, 4), f.u(0, 2);
    f.u(2, 2);
    f.text("00000", 5), f.u(1, 1), f.u(0, 2), f.u(0x0a, 2);
    f.text("00001", 5), f.u(2, 1), f.u(0, 2), f.u(0x0b, 2);
    f.at(blk + 40 + 314 + 64);
    // The length leaves out its own 4 bytes: the table has 28, so 24 is written. The data offset,
    // also 24, counts from the table's start.
    f.u(12 + 12 + 4 - 4, 4); // maker table length
    f.u(24, 4);
    f.u(1, 4);
    f.u(0x0103, 2), f.u(0x0001, 2), f.u(24, 4), f.u(4, 4);
    f.u(0xdeadbeef, 4);
    return f.b;
}

// Objects begin at byte 50 and take 4 bytes plus 12 for every command: 16 with one command, 28
// with two.
std::vector<uint8_t> mobj_file(uint32_t objects, uint32_t cmds)
{
    file_bytes f;
    f.text("MOBJ0100", 8);
    f.at(40);
    f.u(0, 8), f.u(objects, 2);
    for (uint32_t i = 0; i < objects; ++i) {
        f.u(0x8000, 2), f.u(cmds, 2);
        for (uint32_t c = 0; c < cmds; ++c)
            f.u(0x50400001, 4), f.u(0, 4), f.u(i, 4);
    }
    return f.b;
}

// len is only written and does not shape the layout, so the image has 96 bytes whatever it is: 72
// before the entries, then two of 12.
std::vector<uint8_t> tid_file(uint32_t len)
{
    file_bytes f;
    f.text("TIDX0100", 8);
    f.at(40);
    f.u(len, 4);
    f.u(0, 4), f.u(2, 2), f.u(5, 2), f.u(16, 2);
    f.at(f.b.size() + 18);
    f.u(3, 2), f.u(0, 2), f.u(0, 8);
    f.u(4, 2), f.u(1, 2), f.u(0, 8);
    return f.b;
}

// n must not pass b.size(). ASSERT returns from this helper alone, so after a failed write the
// calling test goes on.
void put_file(const char16_t* path, const std::vector<uint8_t>& b, size_t n)
{
    ff_file_t* f = ff_fopen(path, u"w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ff_fwrite(b.data(), 1, uint32_t(n), f), int(n));
    ff_fclose(f);
}

} // namespace

TEST(avchd_tables, limits_cursors_and_lookups)
{
    sim::run_in_task([] {
        comsvc_init();
        // Compared with the free space after the destroy, to show that the pool got everything
        // back.
        const int free_before = mw_mpl_chk(1);
        avchd_tables_t t{};
        ASSERT_EQ(avchd_create_tables(&t), 0);
        // Movie objects: 20 commands taken, 21 refused.
        std::vector<uint8_t> cmds(21 * 12, 0x5a);
        // The buffer holds 21 commands so that the refused call below still has a full source. The
        // limit of 20 lies under AVCHD_MOBJ_CMD_CAP, which only sizes the arrays.
        avchd_mobj_ele_t e{cmds.data(), 40, 0, 20};
        ASSERT_EQ(add_avchd_mobj_ele(&t.mobj, &e), 0);
        EXPECT_EQ(t.mobj.elems[0].last, 19u);
        EXPECT_NE(t.mobj.elems[0].cmds, cmds.data());
        e.ncmd = 21;
        EXPECT_EQ(add_avchd_mobj_ele(&t.mobj, &e), -1);
        EXPECT_EQ(avchd_mobj_ncmd(&t.mobj, 0), 20);
        EXPECT_EQ(avchd_mobj_ncmd(&t.mobj, 1), 0);
        // Titles: four kept, cursor rules on removal.
        for (uint32_t r = 1; r <= 5; ++r)
            EXPECT_EQ(avchd_title_push(&t.titles, r), r <= 4 ? 0 : -1);
        ASSERT_EQ(avchd_title_del(&t.titles, 3), 0);
        // Three titles remain, at 0 to 2, and the cursor stands on the last of them.
        EXPECT_EQ(t.titles.cur, 2u);
        EXPECT_EQ(avchd_title_first(&t.titles), 1);
        EXPECT_EQ(avchd_title_next(&t.titles), 2);
        EXPECT_EQ(avchd_title_del(&t.titles, -1), -1);
        // Thumbnail index: the only entry removed by key, a missing key -1.
        const avchd_tidx_ent_t te{9, 0, 1, 2, 3};
        ASSERT_EQ(avchd_tidx_add(&t.tidx, &te), 0);
        uint32_t v32 = 0;
        // The lookup goes by number 0, not by key 9, and accepts null for outputs not wanted.
        EXPECT_EQ(avchd_tidx_find(&t.tidx, 0, &v32, nullptr, nullptr), 0);
        EXPECT_EQ(v32, 1u);
        EXPECT_EQ(avchd_del_tidx_ent(&t.tidx, 8), -1);
        EXPECT_EQ(avchd_del_tidx_ent(&t.tidx, 9), 0);
        EXPECT_EQ(t.tidx.count, 0);
        // The table is empty again, yet the next number is 1, not 0.
        EXPECT_EQ(avchd_tidx_next_num(&t.tidx), 1);
        // Index block names and titles.
        avchd_ext_entry_t en{0x1000, 0x0100, 0, 0};
        ASSERT_EQ(avchd_idx_add_entry(&t.idx, &en), 0);
        EXPECT_EQ(avchd_idx_add_entry(&t.idx, &en), -1);
        ASSERT_EQ(avchd_idx_block_init(&t.idx, 0x0103, 2), 0);
        EXPECT_EQ(t.idx.blocks[0].kind_a, 1);
        EXPECT_EQ(t.idx.blocks[0].tidx, AVCHD_NO_TIDX);
        avchd_idx_titles_t& nt = t.idx.blocks[0].titles;
        EXPECT_EQ(avchd_idx_add_fp(&nt, "00012"), 0);
        // The digits are read as decimal, and the deletion below goes by this number, not by
        // position.
        EXPECT_EQ(nt.fp[0].num, 12u);
        avchd_idx_title_t tt{3, "00003", 1, 0x77};
        ASSERT_EQ(avchd_idx_add_title(&nt, &tt), 0);
        EXPECT_EQ(avchd_idx_find_title(&nt, 3), 0x77);
        EXPECT_EQ(avchd_idx_del_title(&nt, 4), -1);
        EXPECT_EQ(avchd_idx_del_title(&nt, 3), 0);
        EXPECT_EQ(avchd_idx_del_fp(&nt, 12), 0);
        EXPECT_EQ(avchd_wstr_casecmp(u"abc", u"ABC"), 0);
        EXPECT_EQ(avchd_wstr_casecmp(u"abc", u"ABCD"), -1);
        EXPECT_EQ(avchd_wstr_casecmp(u"abd", u"ABC"), 1);
        EXPECT_EQ(avchd_drive_index(u"D:\\X"), 3);
        avchd_destroy_tables(&t);
        EXPECT_EQ(mw_mpl_chk(1), free_before);
    });
}

TEST(avchd_tables, readers_take_the_files_and_refuse_them_cut_short)
{
    std::string image;
    ASSERT_TRUE(avchd_test::insert_blank("avchd_tables", image));
    sim::run_in_task([] {
        avchd_test::boot_card();
        avchd_tables_t t{};
        ASSERT_EQ(avchd_create_tables(&t), 0);
        const std::vector<uint8_t> idx = index_file();
        put_file(u"D:\\INDEX.BDM", idx, idx.size());
        ASSERT_EQ(avchd_read_index_file(u"D:\\INDEX.BDM", &t), 0);
        // The file lists five titles. The fifth finds no room but the reading still answers 0,
        // while one movie object too many below answers -1.
        EXPECT_EQ(t.titles.count, 4);
        EXPECT_EQ(t.titles.titles[3], 4u);
        EXPECT_EQ(t.titles.first_play, 0x11u);
        EXPECT_EQ(t.titles.top_menu, 0x22u);
        ASSERT_EQ(t.idx.count, 1);
        const avchd_idx_block_t& b = t.idx.blocks[0];
        EXPECT_EQ(b.maker_id, 0x0103);
        EXPECT_EQ(b.kind_b, 1);
        EXPECT_EQ(b.flag, 1);
        EXPECT_EQ(b.tidx, 7);
        EXPECT_EQ(b.date[0], 0x20);
        EXPECT_EQ(b.attr_a, 0x90);
        EXPECT_EQ(b.name[0], 'N');
        EXPECT_EQ(b.tail, 0xabcdef01u);
        EXPECT_EQ(b.titles.fp_count, 1);
        EXPECT_EQ(b.titles.movie_count, 2);
        EXPECT_EQ(b.titles.movie[1].kind, 2);
        EXPECT_EQ(b.titles.movie[1].value, 0x0b);
        ASSERT_EQ(b.maker_count, 1);
        ASSERT_NE(b.makers[0].data, nullptr);
        EXPECT_EQ(b.makers[0].data[0], 0xde);
        EXPECT_EQ(b.makers[0].data[3], 0xef);
        // Cut short anywhere: -1, and the next reading starts from empty tables.
        for (size_t n = 0; n < idx.size(); n += 7) {
            put_file(u"D:\\CUT.BDM", idx, n);
            // The reading before may have left four titles and one index entry, which is all the
            // tables take; a new block would find no room.
            ASSERT_EQ(avchd_release_title_list(&t.titles), 0);
            ASSERT_EQ(avchd_release_idx_tbl(&t.idx), 0);
            EXPECT_EQ(avchd_read_index_file(u"D:\\CUT.BDM", &t), -1) << n;
        }
        // Maker data whose length runs past its table.
        std::vector<uint8_t> big = idx;
        // The last 4 bytes are the data, so size - 5 is the low byte of the big-endian length
        // before them.
        big[big.size() - 5] = 0x40; // 64 bytes where the table holds 4; the file goes on
        // With 100 bytes more in the file, a short read cannot be what causes the -1.
        big.resize(big.size() + 100);
        put_file(u"D:\\BIG.BDM", big, big.size());
        avchd_release_idx_tbl(&t.idx);
        EXPECT_EQ(avchd_read_index_file(u"D:\\BIG.BDM", &t), -1);
        EXPECT_EQ(avchd_read_index_file(u"D:\\NONE.BDM", &t), -1);
        // Movie objects: ten kept of eleven; the file cut inside the last commands: -1.
        const std::vector<uint8_t> mo = mobj_file(11, 1);
        put_file(u"D:\\MOVIEOBJ.BDM", mo, mo.size());
        EXPECT_EQ(avchd_read_mobj_file(u"D:\\MOVIEOBJ.BDM", &t), -1);
        EXPECT_EQ(t.mobj.count, 10u);
        EXPECT_EQ(t.mobj.elems[9].offset, 50u + 9 * 16);
        ASSERT_EQ(avchd_release_mobj_tbl(&t.mobj), 0);
        const std::vector<uint8_t> mo3 = mobj_file(3, 2);
        put_file(u"D:\\MOVIEOBJ.BDM", mo3, mo3.size());
        EXPECT_EQ(avchd_read_mobj_file(u"D:\\MOVIEOBJ.BDM", &t), 0);
        EXPECT_EQ(t.mobj.count, 3u);
        ASSERT_EQ(avchd_release_mobj_tbl(&t.mobj), 0);
        // The image is 50 + 3 * 28 = 134 bytes, so 131 ends inside the last 12-byte command.
        put_file(u"D:\\MOVIEOBJ.BDM", mo3, mo3.size() - 3);
        EXPECT_EQ(avchd_read_mobj_file(u"D:\\MOVIEOBJ.BDM", &t), -1);
        ASSERT_EQ(avchd_release_mobj_tbl(&t.mobj), 0);
        // Thumbnail index: keys and numbers; a length of 0 leaves the table empty.
        const std::vector<uint8_t> tid = tid_file(40);
        put_file(u"D:\\THUMB.TID", tid, tid.size());
        ASSERT_EQ(avchd_read_tidx_file(u"D:\\THUMB.TID", &t), 0);
        ASSERT_EQ(t.tidx.count, 2);
        EXPECT_EQ(t.tidx.ents[1].key, 4);
        EXPECT_EQ(t.tidx.ents[1].num, 1);
        EXPECT_EQ(t.tidx.next_num, 5);
        ASSERT_EQ(avchd_release_tidx_tbl(&t.tidx), 0);
        // The changed length word leaves the size at 96, so tid.size() fits this image too.
        put_file(u"D:\\THUMB.TID", tid_file(0), tid.size());
        ASSERT_EQ(avchd_read_tidx_file(u"D:\\THUMB.TID", &t), 0);
        EXPECT_EQ(t.tidx.count, 0);
        put_file(u"D:\\THUMB.TID", tid, tid.size() - 1);
        EXPECT_EQ(avchd_read_tidx_file(u"D:\\THUMB.TID", &t), -1);
        avchd_destroy_tables(&t);
    });
    // A failed ASSERT in the lambda leaves only the lambda, so the card is still ejected before
    // its image is deleted.
    fstest::eject();
    std::remove(image.c_str());
}
