// The AVCHD thumbnails on a scanned AVCHD drive: each recorded JPEG grows THUMB.TDT by one 16000-byte
// block (exiftool opens the JPEG cut from it), is registered under the database's next thumbnail
// number and comes back byte for byte through the thumbnail demuxer at a 32-byte boundary of the
// decoder's ring; a JPEG larger than a block and a write that fails are refused, with nothing
// written or registered; the extension claims and the instance limit.
#include "src/mw/fmt/ts/avchd_thm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/fio/ff.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/aplist.h"
#include "src/mw/dmf/aplist_test_util.h"
#include "src/mw/dmf/avchd_alloc.h"
#include "src/mw/dmf/avchd_db.h"
#include "src/mw/dmf/avchd_scan.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_front.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_mux_thm.h"
#include "src/mw/rec/rec_pbcap.h"
#include "src/mw/mw_sys.h"

namespace fx = fmt_fixture;

namespace {

mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// Inside run(): the AVCHD database as the movie files' manager of drive D, scanned, with the AVCHD
// play lists registered and a current play list (a clip's allocation makes one, as a recording's
// does). False when any step fails.
bool avchd_drive()
{
    dmf_front_reset();
    avchd_db_reset();
    aplist_reset();
    static mw_dmf_reg_t word{AVCHD_DMF_ID};
    static dcf_root_cfg_t cfg{};
    std::copy_n(u"TAVOX", 6, cfg.file_prefix);
    const mw_dmf_inst_t inst{u'D', 2, AVCHD_DMF_ID, &cfg};
    char16_t clip[AVCHD_PATH_CAP] = {};
    return mw_dmf_cmd(MW_DMF_REGISTER, A(&avchd_dmf_ops), A(&word)) >= 0 && dmf_inst_create(&inst, nullptr) == 0 &&
           avchd_search_files(3) == 0 && mw_playlist_cmd(MW_PLAYLIST_REGISTER, A(&aplist_ops.head), 0) >= 0 &&
           avchd_create_file(clip, AVCHD_PATH_CAP, nullptr, 4u << 16) >= 0;
}

// A JPEG of ffmpeg's test picture at about the given size (quality chosen by q).
std::vector<uint8_t> jpeg_of(int w, int h, int q)
{
    const std::string f = fx::temp_path("thm_" + std::to_string(w) + "_" + std::to_string(q) + ".jpg");
    fx::sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
           " -frames:v 1 -q:v " + std::to_string(q) + " " + f);
    const std::string b = fx::read_file(f);
    std::remove(f.c_str());
    return {b.begin(), b.end()};
}

// The test's card image removed however the test ends.
struct card_gone {
    ~card_gone() { std::remove(fx::card_image().c_str()); }
};

struct stored {
    int key = -2;
    uint32_t error = 0;
    uint64_t tdt_size = 0;
    uint16_t tidx_count = 0;
};

} // namespace

TEST(avchd_thm, thumbnails_are_16000_byte_blocks_registered_and_read_back)
{
    const std::vector<uint8_t> small = jpeg_of(320, 240, 8), big = jpeg_of(640, 480, 2);
    ASSERT_GT(small.size(), 1000u);
    ASSERT_LT(small.size(), AVCHD_THM_BLOCK);
    ASSERT_GT(big.size(), AVCHD_THM_BLOCK);
    struct thm_case {
        const char* name;
        const std::vector<uint8_t>* jpeg;
        const char16_t* mode; // the data file's stream as the recorder opened it
        int key;              // -1: refused
    };
    const thm_case cases[] = {
        {"a small picture", &small, u"r+", 0},
        {"a picture larger than a block", &big, u"r+", -1},
        // The database hands out every other number (its index's add counts one more).
        {"a second picture", &small, u"r+", 2},
        {"a data file that takes no writes", &small, u"r", -1},
    };
    std::vector<stored> got(std::size(cases));
    std::vector<uint8_t> read_back[2];
    uint32_t wp_mod32[2] = {1, 1};
    int demux_third = 0, demux_oversized = 0;
    std::u16string tdt;
    fx::options o;
    o.card_sectors = 64 * 1024;
    const card_gone gone;
    fx::run("avchd_thm", [&] {
        ASSERT_TRUE(fx::start_camera());
        ASSERT_TRUE(avchd_drive());
        char16_t path[AVCHD_PATH_CAP] = {};
        ASSERT_EQ(avchd_get_path(AVCHD_PATH_TDT, 0, path, AVCHD_PATH_CAP), 0);
        tdt = path;
        const int enc = fx::encoder_object(IAVOBJ_PIC_ENC, 256 << 10, 16);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const thm_case& c = cases[i];
            SCOPED_TRACE(c.name);
            fx::put_frames(enc, {{{0xff, 0xd8, 0xff, 0xd9}, 0, 0}, {*c.jpeg, 0, 0}});
            {
                fx::stream out(tdt, c.mode);
                ASSERT_TRUE(out.ok());
                avchd_thm_rec_t rec{out.ref(), enc, 240, 55, 0};
                got[i].key = fx::run_format(&fmt_avchdthmmux, &rec, 0, 0, 0);
                got[i].error = rec.error;
            }
            // The picture pair's first frame, the screen picture, goes as the recorder takes it.
            iavobj_remove_next_frame(enc);
            ff_stat_t st{};
            ASSERT_EQ(ff_fstat(tdt.c_str(), &st), 0);
            got[i].tdt_size = st.size;
            got[i].tidx_count = avchd_active_ctx()->tables.tidx.count;
        }
        // Both stored pictures back through the demuxer, each at a 32-byte boundary of the ring.
        const int dec = fx::decoder_object(IAVOBJ_PIC_DEC, 256 << 10, 16);
        // Thumbnail n through the demuxer's open, process and close on a fresh image record.
        const auto demux = [&](uint32_t n, fmt_image_t& img) {
            std::copy(tdt.begin(), tdt.end(), img.file_name);
            img.stream = {mwst::ops_of(mw_impl_ids().fio_stream_id), mw_stream_ctx_alloc()};
            img.iavobj = uint32_t(dec);
            img.bits_start = iavobj_get_bits_start(dec);
            img.bits_end = iavobj_get_bits_limit(dec) + 1;
            img.tdt_index = n;
            ctx_format_t* ctx = fmt_ctx_get();
            ctx->ctx_type = FMT_KIND_IMAGE;
            ctx->rec = &img;
            EXPECT_EQ(fmt_avchdthmdemux.open(ctx), 0);
            const int r = fmt_avchdthmdemux.process(ctx, 0, 0, 0);
            EXPECT_EQ(fmt_avchdthmdemux.close(ctx), 0);
            fmt_ctx_release(ctx);
            mw_stream_ctx_free(img.stream.ctx);
            return r;
        };
        const uint32_t numbers[3] = {0, 2, 1}; // the two stored, and one never registered
        for (uint32_t k = 0; k < 3; ++k) {
            // An odd byte first, so that the picture's start must be padded.
            iavobj_update_bits_wp(dec, 1);
            const uint32_t wp0 = iavobj_get_bits_wp(dec);
            fmt_image_t img{};
            const int r = demux(numbers[k], img);
            if (k < 2) {
                EXPECT_EQ(r, int(small.size()));
                const uint32_t at = (wp0 + 31) & ~31u;
                wp_mod32[k] = (at - img.bits_start) % 32;
                read_back[k] = fx::ring_bytes(dec, at, uint32_t(small.size()));
                EXPECT_EQ(img.tdt_info[0], small.size());
                EXPECT_EQ(img.tdt_info[1], 240u);
                EXPECT_EQ(img.tdt_info[2], 55u);
            } else {
                demux_third = r;
                EXPECT_EQ(img.error, 1u);
            }
        }
        // An index entry whose size lies beyond a block reads nothing.
        avchd_active_ctx()->tables.tidx.ents[0].val32 = AVCHD_THM_BLOCK + 1;
        const uint32_t wp_before = iavobj_get_bits_wp(dec);
        fmt_image_t img{};
        demux_oversized = demux(0, img);
        EXPECT_EQ(img.error, 1u);
        EXPECT_EQ(iavobj_get_bits_wp(dec), (wp_before + 31) & ~31u);
    }, o);
    // The data file grows by a block for a stored picture only; a refused one leaves file and index.
    const uint64_t sizes[] = {16000, 16000, 48000, 48000};
    const uint16_t counts[] = {1, 1, 2, 2};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(got[i].key, cases[i].key);
        EXPECT_EQ(got[i].error, cases[i].key < 0 ? 1u : 0u);
        EXPECT_EQ(got[i].tdt_size, sizes[i]);
        EXPECT_EQ(got[i].tidx_count, counts[i]);
    }
    std::string on_card; // the card path as mtools names it
    for (char16_t ch : tdt.substr(3))
        on_card += ch == u'\\' ? '/' : char(ch);
    const std::string host_tdt = fx::temp_path("THUMB.TDT");
    fx::sh("rm -f " + host_tdt + " && mcopy -n -i " + fx::card_image() + " ::" + on_card + " " + host_tdt);
    const std::string file = fx::read_file(host_tdt);
    std::remove(host_tdt.c_str());
    ASSERT_EQ(file.size(), 48000u);
    EXPECT_EQ(file.substr(AVCHD_THM_BLOCK, AVCHD_THM_BLOCK), std::string(AVCHD_THM_BLOCK, '\0'));
    for (int n = 0; n < 2; ++n) {
        const std::string block = file.substr(size_t(2 * n) * AVCHD_THM_BLOCK, AVCHD_THM_BLOCK);
        EXPECT_EQ(block.substr(0, small.size()), std::string(small.begin(), small.end()));
        EXPECT_EQ(block.substr(small.size()), std::string(AVCHD_THM_BLOCK - small.size(), '\0'));
        const std::string host = fx::temp_path("thm_block" + std::to_string(n) + ".jpg");
        fx::sh("rm -f " + host);
        {
            FILE* f = std::fopen(host.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(block.data(), 1, block.size(), f);
            std::fclose(f);
        }
        EXPECT_EQ(fx::sh("exiftool -q -q -ImageSize -s3 " + host + " 2>&1"), "320x240\n");
        std::remove(host.c_str());
        EXPECT_EQ(read_back[n], small) << "thumbnail " << n << " read back";
        EXPECT_EQ(wp_mod32[n], 0u);
    }
    EXPECT_EQ(demux_third, -1);
    EXPECT_EQ(demux_oversized, -1);
}

TEST(avchd_thm, the_formats_claim_tdt_names_and_hold_two_instances)
{
    const card_gone gone;
    fx::run("avchd_thm_func", [] {
        for (const mw_format_impl_t* f : {&fmt_avchdthmmux, &fmt_avchdthmdemux}) {
            EXPECT_EQ(f->func(FMT_FUNC_ACCEPTS, A(u"d:\\AVCHD\\AVCHDTN\\THUMB.TDT")), 0);
            EXPECT_EQ(f->func(FMT_FUNC_ACCEPTS, A(u"thumb.tdt")), 0);
            EXPECT_EQ(f->func(FMT_FUNC_ACCEPTS, A(u"THUMB.TID")), -1);
            EXPECT_EQ(f->func(FMT_FUNC_ACCEPTS, A(u"THUMB")), -1);
            EXPECT_EQ(f->func(0xb3000199u, 0), -1);
        }
        EXPECT_EQ(fmt_avchdthmmux.func(FMT_FUNC_CAPS, 0), 1);
        EXPECT_EQ(fmt_avchdthmdemux.func(FMT_FUNC_CAPS, 0), 2);
        avchd_thm_rec_t rec{};
        ctx_format_t a{}, b{}, c{};
        a.rec = b.rec = c.rec = &rec;
        EXPECT_EQ(fmt_avchdthmmux.open(&a), 0);
        EXPECT_EQ(fmt_avchdthmmux.open(&b), 0);
        EXPECT_EQ(fmt_avchdthmmux.open(&c), -1);
        EXPECT_EQ(fmt_avchdthmmux.close(&a), 0);
        EXPECT_EQ(fmt_avchdthmmux.open(&c), 0);
        fmt_avchdthmmux.close(&b);
        fmt_avchdthmmux.close(&c);
        EXPECT_EQ(fmt_avchdthmmux.init(), -1); // up since the registration
    });
}

// The thumbnail of a movie on an AVCHD drive, as the recorder's stop makes it and as a capture of
// the clip's paused frame makes it (the playback-capture mux, extension "TDT"): the thumbnail JPEG
// (the picture pair's second frame) reaches the AVCHD thumbnail muxer, which stores it as a
// 16000-byte block of THUMB.TDT and registers it with the play list, whose last mark names it; the
// shot ends with its bitstream object given back, the clip information untouched, and the picture
// opens as a JPEG.
TEST(avchd_thm, a_movies_thumbnail_goes_to_the_thumbnail_data_file_from_the_recorder_and_from_a_capture)
{
    const std::vector<uint8_t> thumb = jpeg_of(320, 240, 8);
    ASSERT_LT(thumb.size(), AVCHD_THM_BLOCK);
    constexpr uint32_t TYPE_THUMB = 6;
    struct thm_case {
        const char* name;
        const char16_t* ext;
        bool capture; // through the playback-capture mux
    };
    for (const thm_case& tc : {thm_case{"recording", u"THM", false}, thm_case{"capture", u"TDT", true}}) {
        SCOPED_TRACE(tc.name);
        int written = 9, named = -1;
        uint16_t tidx_count = 0, val_a = 0, val_b = 0;
        uint32_t size = 0;
        std::u16string tdt;
        std::string mpl, cpi_before, cpi_after;
        uint32_t last_mark = 0;
        bool object_gone = false;
        fx::options o;
        o.card_sectors = 64 * 1024;
        const card_gone gone;
        fx::run(std::string("avchd_thm_") + tc.name, [&] {
            ASSERT_TRUE(fx::start_camera());
            ASSERT_TRUE(avchd_drive());
            ASSERT_EQ(dmf_vrtype_map[DMF_VR_MOVIE], DMF_BIND_AVCHD);
            mw_set_active_drive(3);
            // The movie the thumbnail belongs to: clip 0, a scene of the current play list.
            char16_t plist[AVCHD_PATH_CAP] = {};
            ASSERT_EQ(aplist_func(0xbd000037u, A(plist), AVCHD_PATH_CAP), 0);
            const std::u16string cpi = aplist_helpers::path_of(AVCHD_PATH_CPI, 0);
            ASSERT_TRUE(avchd_test::write_card(cpi, aplist_helpers::clip_info(45000, 90000)));
            cpi_before = avchd_test::read_card(cpi);
            ASSERT_EQ(aplist_helpers::add(plist, 0, 1, 1), 0);
            char16_t path[AVCHD_PATH_CAP] = {};
            ASSERT_EQ(avchd_get_path(AVCHD_PATH_TDT, 0, path, AVCHD_PATH_CAP), 0);
            tdt = path;
            // The mux manager's slots, as the recorder's start makes them.
            ASSERT_EQ(mw_mmgr_init(), 0);
            mw_mmgr_pool_t* pool = mmgr_pool_create(0, 0);
            ASSERT_NE(pool, nullptr);
            pool->rec.thm_plist_a = 240, pool->rec.thm_plist_b = 55;
            mw_mmgr_inst_t* in = mw_mmgr_get_image_context(pool);
            ASSERT_NE(in, nullptr);
            auto& c = *static_cast<mmgr_image_ctx_t*>(in->ctx);
            const std::u16string clip = aplist_helpers::path_of(AVCHD_PATH_MTS, 0);
            std::copy(clip.begin(), clip.end(), c.name);
            std::copy_n(tc.ext, 4, c.ext);
            c.stream_impl = mw_impl_ids().fio_stream_id;
            c.expected = 1;
            const int bits = fx::encoder_object(IAVOBJ_PIC_ENC, 256 << 10, 16);
            c.bits = bits;
            c.bits_start = iavobj_get_bits_start(c.bits);
            c.bits_end = iavobj_get_bits_limit(c.bits) + 1;
            fx::put_frames(c.bits, {{{0xff, 0xd8, 0xff, 0xd9}, 0, 0}, {thumb, 0, TYPE_THUMB}});
            fx::put_end(c.bits);
            if (tc.capture) {
                in->state = MMGR_ST_ARMED;
                mw_mmgr_slot_t slot{};
                slot.inst = in;
                written = recmux_capvpic_func(MMGR_MSG_VIDEO_READY, MMGR_DRAIN, &slot);
            } else {
                written = mmgr_write_rec_thm(in, 0);
            }
            object_gone = iavobj_get(bits) == nullptr;
            mmgr_pool_delete(pool);
            avchd_ctx_t* ctx = avchd_active_ctx();
            tidx_count = ctx->tables.tidx.count;
            named = avchd_tidx_find(&ctx->tables.tidx, 0, &size, &val_a, &val_b);
            const avchd_ext_block_t& b = ctx->plist_tbl.exts[0].blocks[0];
            ASSERT_GT(b.ext_mark_count, 0);
            last_mark = b.ext_marks[b.ext_mark_count - 1].offset;
            mpl = avchd_test::read_card(plist);
            cpi_after = avchd_test::read_card(cpi);
            // The database's tables live in this machine's memory: gone with it.
            avchd_db_reset();
            aplist_reset();
        }, o);
        EXPECT_EQ(written, MMGR_OK);
        EXPECT_TRUE(object_gone);
        EXPECT_EQ(tidx_count, 1u);
        EXPECT_GE(named, 0);
        EXPECT_EQ(size, thumb.size());
        EXPECT_EQ(val_a, 240u);
        EXPECT_EQ(val_b, 55u);
        EXPECT_EQ(cpi_after, cpi_before);
        ASSERT_GT(mpl.size(), last_mark + 10);
        EXPECT_EQ(uint8_t(mpl[last_mark + 8]) << 8 | uint8_t(mpl[last_mark + 9]), 0);
        std::string on_card;
        for (char16_t ch : tdt.substr(3))
            on_card += ch == u'\\' ? '/' : char(ch);
        const std::string host = fx::temp_path("rec_thm.jpg");
        fx::sh("rm -f " + host + " && mcopy -n -i " + fx::card_image() + " ::" + on_card + " " + host);
        const std::string file = fx::read_file(host);
        EXPECT_EQ(file.size(), AVCHD_THM_BLOCK);
        if (file.size() == AVCHD_THM_BLOCK) {
            EXPECT_EQ(file.substr(0, thumb.size()), std::string(thumb.begin(), thumb.end()));
            EXPECT_EQ(file.substr(thumb.size()), std::string(AVCHD_THM_BLOCK - thumb.size(), '\0'));
            EXPECT_EQ(fx::sh("exiftool -q -q -ImageSize -s3 " + host + " 2>&1"), "320x240\n");
        }
        std::remove(host.c_str());
    }
}
