// The thumbnail demux on a card: a photo's thumbnail goes into the thumbnail buffer; a broken
// picture, a movie the demuxer refuses and a file no registered format takes fail; every request
// completes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "sim/soc/regs.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/player/plyr_api.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/player/plyr_register.h"
#include "src/mw/player/thumb_demux.h"
#include "tests/support/file_bytes.h"

namespace thumb_demux_test {

mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

std::string tool_output(const std::string& cmd, const std::string& file)
{
    EXPECT_EQ(std::system((cmd + " 2>&1").c_str()), 0) << cmd;
    return test_support::file_bytes<std::string>(file);
}

mw_arg_t two_words(mw_arg_t a, mw_arg_t b)
{
    auto* block = static_cast<mw_arg_t*>(mw_plyr_mpl_hdlr(2 * sizeof(mw_arg_t)));
    block[0] = a;
    block[1] = b;
    return A(block);
}

struct rig {
    plyr_formats_t formats{};
    thumb_demux_t d{};
    const mw_stream_ops_t* ops = nullptr;
    rig()
    {
        plyr_formats_add(formats, mw_impl_ids().exif_demux_id);
        plyr_formats_add(formats, mw_impl_ids().iso_demux_id);
        plyr_formats_take(formats);
        mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_impl_ids().fio_stream_id)), A(&ops));
        d.formats = formats.ops;
        d.format_count = formats.count;
        d.bobj = iavobj_create(1 << 20, 1024);
        d.stream = ops;
        EXPECT_EQ(plyr_thumb_demux_init(d), 0);
    }
    ~rig()
    {
        plyr_formats_give_back(formats);
        iavobj_delete(d.bobj);
    }
    // A request as the demux task runs it; the completion bit must be set by it.
    int run(mw_cmd_t cmd, mw_arg_t arg)
    {
        iavobj_flush_buffer(d.bobj);
        EXPECT_EQ(plyr_thumb_demux_handler(d, cmd, arg), 0);
        EXPECT_NE(plyr_flg_now() & PLYR_FLG_DEMUX_DONE, 0u) << std::hex << cmd;
        plyr_wait_flg(PLYR_FLG_DEMUX_DONE);
        return d.last;
    }
    uint8_t first_byte() const { return *static_cast<const uint8_t*>(dram_virt(iavobj_get_bits_start(d.bobj))); }
};

TEST(thumb_demux, a_photo_thumbnail_and_failures_that_still_complete)
{
    const std::string dir = ::testing::TempDir();
    fmt_fixture::options opt;
    opt.boot_dsp = true;
    opt.card_sectors = 128 * 1024;
    opt.files = {
        {"PIC.JPG", tool_output("convert -size 320x240 gradient:red-blue -sampling-factor 2x2 -quality 85 " + dir + "/t.jpg", dir + "/t.jpg")},
        {"BAD.JPG", std::string(3000, '\x5a')},
        {"CLIP.MP4", tool_output("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=30:duration=2 -c:v libx264 "
                                 "-profile:v baseline -g 15 -pix_fmt yuv420p " + dir + "/t.mp4", dir + "/t.mp4")},
        {"SONG.MP3", std::string(3000, '\x5a')},
    };
    fmt_fixture::run("thumb_demux", [] {
        ASSERT_EQ(plyr_register_all(), 0);
        rig r;
        const std::u16string pic = fmt_fixture::card_path("PIC.JPG");
        EXPECT_EQ(r.run(THUMB_DMX_PHOTO, two_words(A(pic.c_str()), 0)), 0);
        fmt_image_t* rec = nullptr;
        mw_format_cmd(FMT_GEN_CACHE_IMAGE, A(pic.c_str()), A(&rec));
        ASSERT_NE(rec, nullptr);
        EXPECT_GT(rec->thm_size, 100u); // a picture without its own thumbnail gives the main one
        EXPECT_EQ(rec->error, 0u);
        EXPECT_EQ(r.first_byte(), 0xff);

        const std::u16string bad = fmt_fixture::card_path("BAD.JPG");
        EXPECT_EQ(r.run(THUMB_DMX_PHOTO, two_words(A(bad.c_str()), 0)), -1);
        const std::u16string song = fmt_fixture::card_path("SONG.MP3");
        EXPECT_EQ(r.run(THUMB_DMX_PHOTO, two_words(A(song.c_str()), 0)), -1);
        EXPECT_TRUE(mw_printed("plyr_thumb_demux_handler: Can not get registered format"));
        EXPECT_EQ(r.run(THUMB_DMX_MOVIE, A(song.c_str())), -1);

        // A target time, then a movie the ISO demuxer refuses (a PC tool's clip without the
        // camera's GOP structure): the request fails, marks the record and still completes.
        r.run(THUMB_DMX_TARGET, two_words(90000, 0));
        EXPECT_EQ(r.d.target_lo, 90000u);
        EXPECT_EQ(r.d.target_hi, 0u);
        const std::u16string clip = fmt_fixture::card_path("CLIP.MP4");
        EXPECT_EQ(r.run(THUMB_DMX_MOVIE, A(clip.c_str())), -1);
        EXPECT_EQ(r.d.segments, 1u);
        fmt_movie_t* movie = nullptr;
        mw_format_cmd(FMT_GEN_CACHE_MOVIE, A(clip.c_str()), A(&movie));
        ASSERT_NE(movie, nullptr);
        EXPECT_EQ(movie->err, 1u);

        r.d.gen = 7;
        r.run(THUMB_DMX_SYNC, 0);
        EXPECT_EQ(r.d.sync_gen, 7u);
    }, opt);
}

} // namespace thumb_demux_test
