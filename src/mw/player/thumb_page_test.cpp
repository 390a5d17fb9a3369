// A thumbnail page of the card as the list applets will ask for it, through the media API on a
// camera with a card, the DSP in decode mode and the LCD on: photos whose EXIF thumbnails differ
// from their main pictures, one tile a file in the OSD windows of the LCD's layout, each tile
// against its file's own thumbnail scaled by ImageMagick; a movie's tile against ffmpeg's picture
// at the item's time; a page with a file that cannot be read
// ends with its event and the next page shows; without an output in use a page ends undecoded.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "sim/kernel/itron.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_stream.h"
#include "src/mw/player/play_camera.h"
#include "src/mw/player/play_fixture.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/player/thumb_pipe.h"
#include "src/ui/display.h"

namespace thumb_page_test {

using namespace play_e2e;

std::u16string card_path(const std::string& name)
{
    std::u16string p = u"D:\\";
    for (char c : name)
        p += char16_t(c);
    return p;
}

// A 640 x 480 photo of one pattern carrying a thumbnail of another, by ImageMagick and exiftool;
// the thumbnail's host path in thumb.
std::string photo_with_thumb(int i, std::string& thumb)
{
    static const char* const main_pattern[] = {"gradient:red-blue", "gradient:green-yellow", "plasma:fractal"};
    static const char* const thumb_pattern[] = {"pattern:checkerboard -fill orange -opaque black",
                                                "gradient:cyan-magenta", "pattern:hexagons -fill navy -opaque black"};
    const std::string dir = host_dir();
    const std::string pic = dir + "/thumb_page_" + std::to_string(i) + ".jpg";
    thumb = dir + "/thumb_page_" + std::to_string(i) + "_thm.jpg";
    EXPECT_EQ(sh("convert -seed 7 -size 640x480 " + std::string(main_pattern[i]) +
                 " -sampling-factor 2x2 -quality 90 " + pic + " 2>&1"), "");
    // The second thumbnail is larger than its tile: the DSP scales it down.
    const std::string thumb_size = i == 1 ? "320x240" : "160x120";
    EXPECT_EQ(sh("convert -size " + thumb_size + " " + std::string(thumb_pattern[i]) + " -type TrueColor -sampling-factor 2x2 -quality 95 " +
                 thumb + " 2>&1"), "");
    EXPECT_EQ(sh("exiftool -q -overwrite_original '-ThumbnailImage<=" + thumb + "' " + pic + " 2>&1"), "");
    return pic;
}

// ImageMagick's normalised RMSE of a tile of the page (the last decoded picture) against the
// thumbnail scaled to the tile's size.
double tile_rmse(const picture& page, const thumb_cell_t& cell, const std::string& thumb, int i)
{
    const std::string raw = host_dir() + "/tile_" + std::to_string(i) + ".yuv";
    const std::string png = host_dir() + "/tile_" + std::to_string(i) + ".png";
    {
        std::ofstream out(raw, std::ios::binary);
        const size_t ysize = size_t(page.w) * size_t(page.h), csize = ysize / 4;
        for (int r = 0; r < cell.h; ++r)
            out.write(&page.planes[size_t(cell.y + r) * size_t(page.w) + size_t(cell.x)], cell.w);
        for (size_t plane = 0; plane < 2; ++plane)
            for (int r = 0; r < cell.h / 2; ++r)
                out.write(&page.planes[ysize + plane * csize + size_t(cell.y / 2 + r) * size_t(page.w / 2) +
                                       size_t(cell.x / 2)],
                          cell.w / 2);
    }
    const std::string size = std::to_string(cell.w) + "x" + std::to_string(cell.h);
    EXPECT_EQ(sh("ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + size + " -i " + raw + " " + png), "");
    // compare prints "absolute (normalised)" and answers 1 when the pictures differ at all.
    const std::string out =
        sh("compare -metric RMSE " + png + " \\( " + thumb + " -resize " + size + "! \\) null: 2>&1; true");
    const size_t open = out.find('(');
    return open == std::string::npos ? 1.0 : std::stod(out.substr(open + 1));
}

int32_t thumb() { return mw_impl_ids().thumb_player; }

std::string write_noise()
{
    const std::string host = host_dir() + "/thumb_page_noise.jpg";
    std::string noise(6000, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 2654435761u) >> 13);
    std::ofstream(host, std::ios::binary) << noise;
    return host;
}

// A page item sent straight to the pipe, past the media API's check of the file, as the media API
// sends it: the request and the name in blocks of the player's pool.
void send_item(const std::string& name, int count)
{
    void* block = nullptr;
    void* request = nullptr;
    ASSERT_EQ(mw_player_cmd(PLYR_CMD_MPL, 128, reinterpret_cast<mw_arg_t>(&block)), 0);
    ASSERT_EQ(mw_player_cmd(PLYR_CMD_MPL, 128, reinterpret_cast<mw_arg_t>(&request)), 0);
    const std::u16string path = card_path(name);
    std::copy(path.c_str(), path.c_str() + path.size() + 1, static_cast<char16_t*>(block));
    const mw_stream_ops_t* ops = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_impl_ids().fio_stream_id)), reinterpret_cast<mw_arg_t>(&ops));
    *static_cast<thumb_page_req_t*>(request) = {mw_arg_t(count), static_cast<char16_t*>(block), 0, ops, ops,
                                                mw_arg_t(mw_impl_ids().fio_stream_id)};
    mw_player_cmd(THUMB_CTRL_ADD_ITEM, mw_arg_t(thumb()), reinterpret_cast<mw_arg_t>(request));
}

// One page: each file sent as the media API sends a page item, then the page's event.
bool show_page(const std::vector<std::string>& files, hmsg_t event)
{
    const size_t before = count(event);
    for (const std::string& f : files)
        EXPECT_EQ(VMP_play_open(card_path(f).c_str(), int(files.size())), 0) << f;
    return wait_event(event, 10000, before);
}

TEST(thumb_page, every_tile_shows_its_files_thumbnail_in_its_window)
{
    std::string thumbs[3];
    options o;
    for (int i = 0; i < 3; ++i)
        o.files.push_back({"P" + std::to_string(i) + ".JPG", photo_with_thumb(i, thumbs[i])});
    o.files.push_back({"BAD.JPG", write_noise()});
    // A movie as make_clip makes them, of a smooth picture that turns: a tile keeps its colours
    // in 4:2:0 at its small size, and every picture differs from the next.
    const std::string clip = host_dir() + "/thumb_page.mp4";
    ASSERT_EQ(sh("ffmpeg -v error -y -f lavfi -i gradients=size=640x480:rate=30:speed=0.2:seed=3 -f lavfi -i "
                 "sine=frequency=1000:sample_rate=48000 -t 1 -vf setsar=1 -c:v libx264 -bf 0 -g 15 -keyint_min 15 "
                 "-sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k " + clip),
              "");
    o.files.push_back({"M.MP4", clip});
    // The camera's own movies are CAVLC, whose demuxer leaves the buffer's write position where
    // it was: a photo read after such a movie on one page must not land on its picture.
    const std::string cavlc = host_dir() + "/thumb_page_cavlc.mp4";
    ASSERT_EQ(sh("ffmpeg -v error -y -f lavfi -i gradients=size=640x480:rate=30:speed=0.2:seed=5 -t 1 -vf setsar=1 "
                 "-c:v libx264 -profile:v baseline -bf 0 -g 15 -keyint_min 15 -sc_threshold 0 -pix_fmt yuv420p " +
                 cavlc),
              "");
    o.files.push_back({"MC.MP4", cavlc});
    run("thumb_page", [&] {
        ASSERT_TRUE(play_camera::lcd_on());
        ASSERT_EQ(VMP_config(STM_THUMB, PLYR_TRANSIT_WAIT), 0);
        ASSERT_EQ(mw_player_cmd(PLYR_FN_STATE, mw_arg_t(thumb()), 0), int(THUMB_PIPE_PAGE));

        // The items gathered show nothing until the last has come.
        const size_t decoded = pictures().size();
        ASSERT_EQ(VMP_play_open(card_path("P0.JPG").c_str(), 3), 0);
        ASSERT_EQ(VMP_play_open(card_path("P1.JPG").c_str(), 3), 0);
        dly_tsk(500);
        EXPECT_EQ(pictures().size(), decoded);
        EXPECT_EQ(count(HMSG_PLYR_THUMB_PAGE), 0u);
        ASSERT_EQ(VMP_play_open(card_path("P2.JPG").c_str(), 3), 0);
        ASSERT_TRUE(wait_event(HMSG_PLYR_THUMB_PAGE, 10000));
        ASSERT_EQ(pictures().size(), decoded + 1) << "one page picture";
        const picture page = pictures().back();

        disp_vout_dev_t dev{};
        ASSERT_EQ(mw_display_cmd(DISP_GET_DEVICE, 0, reinterpret_cast<mw_arg_t>(&dev)), 0);
        EXPECT_EQ(page.w, dev.width);
        EXPECT_EQ(page.h, dev.height);
        const thumb_ctrl_t& c = plyr_thumb_ctx(0)->c;
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const thumb_cell_t& cell = c.cell[i];
            const disp_win_t& win = dev.osd_win[i];
            // Inside its window, centred, the thumbnail's 4:3 kept.
            EXPECT_GE(cell.x, win.x);
            EXPECT_GE(cell.y, win.y);
            EXPECT_LE(cell.x + cell.w, win.x + win.w);
            EXPECT_LE(cell.y + cell.h, win.y + win.h);
            EXPECT_LE(std::abs((cell.x - win.x) - (win.x + win.w - cell.x - cell.w)), 16);
            EXPECT_EQ(cell.pic_w, i == 1 ? 320 : 160);
            EXPECT_EQ(cell.pic_h, i == 1 ? 240 : 120);
            const double rmse = tile_rmse(page, cell, thumbs[i], i);
            EXPECT_LT(rmse, 0.03) << "tile " << i;
        }

        // A page with a file nothing reads ends with the page-failed event; the next page shows.
        const size_t failed = count(HMSG_PLYR_THUMB_PAGE_SUBST);
        send_item("P2.JPG", 2);
        send_item("BAD.JPG", 2);
        EXPECT_TRUE(wait_event(HMSG_PLYR_THUMB_PAGE_SUBST, 10000, failed));
        EXPECT_TRUE(show_page({"P1.JPG", "P0.JPG"}, HMSG_PLYR_THUMB_PAGE));
        EXPECT_LT(tile_rmse(pictures().back(), c.cell[1], thumbs[0], 9), 0.03);

        // A movie's tile: the key picture at the item's time (half a second: the second GOP's
        // first picture), against ffmpeg's decode of that picture.
        set_gop_entry(clip, 15);
        VMP_play_do_op(320, 500);
        EXPECT_TRUE(show_page({"M.MP4"}, HMSG_PLYR_THUMB_PAGE));
        EXPECT_EQ(c.cell[0].pic_w, 640);
        EXPECT_EQ(c.cell[0].pic_h, 480);
        const std::string key = host_dir() + "/thumb_page_key.png";
        EXPECT_EQ(sh("ffmpeg -v error -y -i " + clip + " -vf 'select=eq(n\\,15)' -frames:v 1 " + key), "");
        EXPECT_LT(tile_rmse(pictures().back(), c.cell[0], key, 10), 0.03);

        // A CAVLC movie, then a photo: both tiles.
        set_gop_entry(cavlc, 15);
        VMP_play_do_op(320, 500);
        const size_t before_mixed = count(HMSG_PLYR_THUMB_PAGE);
        ASSERT_EQ(VMP_play_open(card_path("MC.MP4").c_str(), 2), 0);
        ASSERT_EQ(VMP_play_open(card_path("P0.JPG").c_str(), 2), 0);
        EXPECT_TRUE(wait_event(HMSG_PLYR_THUMB_PAGE, 10000, before_mixed));
        // The DSP reads a scene's bytes when its frame comes, whenever the next item was read.
        EXPECT_GE(c.cell[1].data, c.cell[0].data + c.cell[0].size) << "the photo read over the movie's picture";
        const std::string cavlc_key = host_dir() + "/thumb_page_cavlc_key.png";
        EXPECT_EQ(sh("ffmpeg -v error -y -i " + cavlc + " -vf 'select=eq(n\\,15)' -frames:v 1 " + cavlc_key), "");
        EXPECT_LT(tile_rmse(pictures().back(), c.cell[0], cavlc_key, 11), 0.03) << "the movie's tile";
        EXPECT_LT(tile_rmse(pictures().back(), c.cell[1], thumbs[0], 12), 0.03) << "the photo's tile";

        // A page of more items than the layout's six windows: six cells, the page still ends.
        const size_t pages = pictures().size();
        EXPECT_TRUE(show_page(std::vector<std::string>(7, "P0.JPG"), HMSG_PLYR_THUMB_PAGE));
        EXPECT_EQ(pictures().size(), pages + 1);
        EXPECT_GT(c.cell[5].w, 0);
        EXPECT_EQ(c.cell[6].w, 0);

        // With no output in use a page ends at once, nothing decoded.
        ASSERT_EQ(disp_disable_layer(DISP_LAYER_VIDEO), 0);
        const size_t shown = pictures().size();
        EXPECT_TRUE(show_page({"P0.JPG"}, HMSG_PLYR_THUMB_PAGE));
        EXPECT_EQ(pictures().size(), shown);
    }, o);
}

} // namespace thumb_page_test
