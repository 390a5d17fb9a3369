// The photo kind as a user finds its shots on the card: the photo pipeline taken from idle to
// preview and through its captures (one picture, a counted shot, a burst, other sizes and qualities),
// each picture a JPEG that exiftool validates, with the RTC's time, a thumbnail and a picture
// djpeg decodes at the asked size; a card without room refuses the shot and keeps nothing of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_state.h"
#include "src/mw/rec/rec_stm_util.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/rec/rec_av_pictures.h"
#include "src/mw/rec/rec_av_still.h"
#include "src/mw/rec/rec_photo.h"
#include "src/mw/rec/rec_still.h"
#include "src/mw/rec/rec_photo_test_util.h"
#include "src/peripheral/rtc/rtc.h"

namespace e2e = rec_e2e;
using namespace photo_test;

namespace {

long seconds_of(const std::string& exif_date)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(exif_date.c_str(), "%d:%d:%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6)
        return -1;
    return ((long(d) * 24 + h) * 60 + mi) * 60 + s;
}

long seconds_of(const rtc_tm_t& t) { return ((long(t.mday) * 24 + t.hour) * 60 + t.min) * 60 + t.sec; }

// The screen-nail a JPEG carries: the payloads of its APP2 segments before the picture's tables,
// one JPEG of its own.
std::string screennail_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string nail;
    auto be16 = [&](size_t at) { return uint32_t(uint8_t(f[at])) << 8 | uint8_t(f[at + 1]); };
    size_t at = 2;
    while (at + 4 <= f.size() && uint8_t(f[at]) == 0xff && uint8_t(f[at + 1]) != 0xda) {
        const uint32_t len = be16(at + 2);
        if (uint8_t(f[at + 1]) == 0xe2)
            nail += f.substr(at + 4, len - 2);
        at += 2 + len;
    }
    return nail;
}

struct shot_case {
    const char* name;
    uint32_t width, height;
    uint32_t quality;
    uint32_t count; // pictures per shot
    uint8_t burst;  // the bracketing's shots, one picture each (0: no burst)
};

// The photo sizes and qualities of the menu at their ends, single, counted and a burst (last: the
// bracketing's count stays with the recorder).
constexpr shot_case SHOTS[] = {
    {"single_640x480_q95", 640, 480, 95, 1, 0},
    {"single_320x240_q50", 320, 240, 50, 1, 0},
    {"counted_3_640x480_q80", 640, 480, 80, 3, 0},
    {"burst_5_640x480_q90", 640, 480, 90, 1, 5},
};

// A burst as the photo capturer asks for one: the bracketing's count from the image pipeline's
// option record, and the capture mode's burst bit.
constexpr mw_cmd_t PHOTO_MODE = 0xba002002u;
constexpr uint32_t MODE_BURST = 9;

uint32_t pictures_of(const shot_case& c) { return c.burst ? c.burst : c.count; }

} // namespace

TEST(rec_e2e_photo_kind, shots_read_by_exiftool_and_djpeg)
{
    std::vector<std::pair<long, long>> shot_times; // the RTC at the shot's start and at its end
    std::vector<std::string> nail_sizes; // "W H" of each shot's screen-nail
    e2e::run("photo_kind", [&] {
        const rtc_tm_t start{.sec = 0, .min = 30, .hour = 10, .mday = 5, .mon = 6, .year = 2026, .wday = 0, .yday = 0,
                             .isdst = 0};
        rtc_set_time(&start);
        ASSERT_GE(mw_impl_ids().photo_recorder, 1);
        e2e::set_size();
        ASSERT_TRUE(photo_files());
        ASSERT_EQ(photo_go(REC_REQ_PREVIEW), 0);
        ASSERT_EQ(photo_state(), PREVIEW);
        for (const shot_case& c : SHOTS) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(still_size(c.width, c.height));
            ASSERT_EQ(photo_cmd(PHOTO_COUNT, c.count), 0);
            ASSERT_EQ(photo_cmd(PHOTO_QUALITY, c.quality), 0);
            if (c.burst) {
                const img_aeb_rec_t bracket{c.burst, {}};
                ASSERT_EQ(img_set_rec_opt(reinterpret_cast<const uint8_t*>(&bracket)), 0);
                ASSERT_EQ(photo_cmd(PHOTO_MODE, MODE_BURST), 0);
            }
            rtc_tm_t now{};
            rtc_get_time(&now);
            EXPECT_TRUE(shoot(true, c.burst ? c.burst : 1)) << log_tail();
            rtc_tm_t end{};
            rtc_get_time(&end);
            const rec_still_rec_t& s = *rec_photo_instances()[0].still_cfg;
            EXPECT_GE(s.scr_w, 16) << "every photo has its screen-nail\n" << log_tail();
            EXPECT_EQ(uint32_t(s.scr_w) * c.height / c.width & ~1u, s.scr_h) << "in the picture's shape";
            for (uint32_t i = 0; i < pictures_of(c); ++i) {
                shot_times.emplace_back(seconds_of(now), seconds_of(end));
                nail_sizes.push_back(std::to_string(s.scr_w) + " " + std::to_string(s.scr_h));
            }
        }
        EXPECT_EQ(photo_go(REC_REQ_IDLE), 0);
        EXPECT_EQ(photo_state(), IDLE);
    });
    const std::string image = e2e::card_image();
    const std::vector<std::string> jpg = card_jpegs(image);
    ASSERT_EQ(jpg.size(), shot_times.size()) << "a file for each picture, a burst's each";
    // exiftool once over every picture: its check and its time (one line each), and each
    // thumbnail into a file of its own beside the picture.
    std::vector<std::string> hosts;
    std::string all;
    for (size_t k = 0; k < jpg.size(); ++k) {
        hosts.push_back(e2e::host_copy(image, jpg[k], std::string("photo_kind_") + std::to_string(k) + ".jpg"));
        all += " " + hosts.back();
    }
    std::vector<std::string> exif;
    {
        std::istringstream lines(e2e::sh("exiftool -T -Validate -DateTimeOriginal" + all + " 2>&1"));
        for (std::string line; std::getline(lines, line);)
            exif.push_back(line);
    }
    ASSERT_EQ(exif.size(), hosts.size()) << "exiftool reads every picture";
    e2e::sh("exiftool -q -b -ThumbnailImage -w %d%f.thm.jpg" + all);
    size_t k = 0;
    for (const shot_case& c : SHOTS) {
        for (uint32_t i = 0; i < pictures_of(c); ++i, ++k) {
            SCOPED_TRACE(std::string(c.name) + " " + jpg[k]);
            const std::string& host = hosts[k];
            const size_t tab = exif[k].find('\t');
            ASSERT_NE(tab, std::string::npos) << exif[k];
            EXPECT_EQ(exif[k].substr(0, tab), "OK") << "exiftool -validate";
            const std::string size = std::to_string(c.width) + " " + std::to_string(c.height);
            EXPECT_EQ(e2e::sh("djpeg -pnm " + host + " | head -c 20 | head -n 2 | tail -n 1"), size + "\n");
            const long taken = seconds_of(exif[k].substr(tab + 1));
            EXPECT_GE(taken, shot_times[k].first - 1) << "DateTimeOriginal against the RTC";
            EXPECT_LE(taken, shot_times[k].second + 1) << "DateTimeOriginal against the RTC";
            const std::string thm = host.substr(0, host.size() - 4) + ".thm.jpg";
            EXPECT_EQ(e2e::sh("djpeg -pnm " + thm + " | head -c 20 | head -n 2"), "P6\n160 120\n") << "the thumbnail";
            EXPECT_EQ(e2e::sh("identify -format '%w %h' " + host), size) << "ImageMagick reads the main picture";
            const std::string nail = host + ".nail.jpg";
            {
                std::FILE* out = std::fopen(nail.c_str(), "wb");
                ASSERT_NE(out, nullptr);
                const std::string bytes = screennail_of(host);
                std::fwrite(bytes.data(), 1, bytes.size(), out);
                std::fclose(out);
            }
            EXPECT_EQ(e2e::sh("djpeg -pnm " + nail + " | head -c 20 | head -n 2 | tail -n 1"), nail_sizes[k] + "\n")
                << "the screen-nail decodes at its size";
            std::remove(nail.c_str());
            std::remove(thm.c_str());
            std::remove(host.c_str());
        }
    }
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(image.c_str());
}

// A card without room for the shot: the shot is given up with the storage-full event, the pipe
// goes back to preview, no file is left behind, and once room is made the next shot is written.
TEST(rec_e2e_photo_kind, full_card_refuses_the_shot)
{
    e2e::options opt;
    opt.filler_bytes = 512ull * 1024 * 512 - (1ull << 20);
    e2e::run("photo_kind_full", [&] {
        e2e::set_size();
        ASSERT_TRUE(photo_files());
        ASSERT_TRUE(still_size(640, 480));
        ASSERT_EQ(photo_go(REC_REQ_PREVIEW), 0);
        const size_t full = e2e::count(HMSG_REC_STORAGE_FULL);
        EXPECT_TRUE(shoot()) << log_tail();
        EXPECT_TRUE(e2e::wait_event(HMSG_REC_STORAGE_FULL, 5000, full)) << log_tail();
        EXPECT_TRUE(mw_printed("encoded jpeg size > freespace!", 400));
        e2e::remove_file(u"D:\\FILL.BIN");
        EXPECT_TRUE(shoot());
        EXPECT_EQ(photo_go(REC_REQ_IDLE), 0);
    }, opt);
    const std::string image = e2e::card_image();
    EXPECT_EQ(card_jpegs(image).size(), 1u) << "only the shot after the room was made";
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(image.c_str());
}

namespace {

constexpr mw_cmd_t THM_SIZE_CORE = 0xba002006u, THM_SIZE = 0xba002027u, PP_REGISTER = 0xba002053u,
                   PP_ENABLE = 0xba002054u, ENCODE_SIZES = 0xba002061u;

int pp_noop(rec_av_pp_info_t*) { return 0; }

struct thm_case {
    const char* name;
    mw_cmd_t code;
    uint32_t width, height;
    int result;
    uint16_t want_w, want_h;
};

// The thumbnail size rule: a width that is a multiple of 32 up to 720 is taken; anything else
// gives 160 x 120. Without large thumbnails 0xba002006 always gives 160 x 120.
constexpr thm_case THM[] = {
    {"704x480", THM_SIZE, 704, 480, 0, 704, 480},
    {"640x480", THM_SIZE, 640, 480, 0, 640, 480},
    {"736_too_wide", THM_SIZE, 736, 480, -1, 160, 120},
    {"720_not_a_multiple", THM_SIZE, 720, 480, -1, 160, 120},
    {"100_not_a_multiple", THM_SIZE, 100, 80, -1, 160, 120},
    {"core_switch_off", THM_SIZE_CORE, 640, 480, 0, 160, 120},
};

} // namespace

// The kind's commands and its refusals: the thumbnail size rule, the post-processing table, a
// second instance, the shutter while idle, the encode sizes during a capture; and a shot whose
// last one is still held by the mux manager: refused, back in preview, and the next shot written.
TEST(rec_e2e_photo_kind, commands_refusals_and_a_held_muxer)
{
    e2e::run("photo_kind_cmds", [&] {
        mw_photo_rec_t& p = rec_photo_instances()[0];
        for (const thm_case& c : THM) {
            SCOPED_TRACE(c.name);
            const uint32_t wh[2] = {c.width, c.height};
            EXPECT_EQ(photo_cmd(c.code, reinterpret_cast<mw_arg_t>(wh)), c.result);
            EXPECT_EQ(p.still_cfg->thm_w, c.want_w);
            EXPECT_EQ(p.still_cfg->thm_h, c.want_h);
        }
        for (int i = 0; i < REC_AV_PP_SLOTS; ++i)
            EXPECT_EQ(photo_cmd(PP_REGISTER, reinterpret_cast<mw_arg_t>(&pp_noop)), i);
        EXPECT_EQ(photo_cmd(PP_REGISTER, reinterpret_cast<mw_arg_t>(&pp_noop)), -1);
        EXPECT_TRUE(mw_printed("mw_postproc_register: too many postproc functions.", 5));
        const uint32_t bad_mode[2] = {1, 3}, bad_slot[2] = {4, 1};
        EXPECT_EQ(photo_cmd(PP_ENABLE, reinterpret_cast<mw_arg_t>(bad_mode)), 0);
        EXPECT_EQ(p.pp_mode[1], 0) << "an unknown mode leaves the slot";
        EXPECT_EQ(photo_cmd(PP_ENABLE, reinterpret_cast<mw_arg_t>(bad_slot)), -1);
        EXPECT_EQ(mw_rec_photo_ops.create(9), -1);
        EXPECT_TRUE(mw_printed("TAVO photo_recorder has too many instances", 5));

        // A record lock nobody gives back: the command fails after its wait and the record stays;
        // given back, the next command changes it.
        ASSERT_EQ(photo_cmd(PHOTO_COUNT, 2), 0);
        ASSERT_EQ(recorder_wait_flags(REC_FLG_STILL_CFG, 1000), 0);
        EXPECT_EQ(photo_cmd(PHOTO_COUNT, 5), -1);
        EXPECT_EQ(p.still_cfg->count, 2u) << "a record changed without its lock";
        EXPECT_TRUE(mw_printed("PHOTO: record lock 0x20 not given back: the command is refused", 20));
        recorder_set_flags(REC_FLG_STILL_CFG);
        EXPECT_EQ(photo_cmd(PHOTO_COUNT, 5), 0);
        EXPECT_EQ(p.still_cfg->count, 5u);
        EXPECT_EQ(photo_cmd(PHOTO_COUNT, 1), 0);

        const uint32_t shutter[2] = {1, 0};
        EXPECT_EQ(photo_cmd(SHUTTER, reinterpret_cast<mw_arg_t>(shutter)), 0);
        EXPECT_EQ(p.capturing, 0) << "the shutter while idle starts nothing";

        e2e::set_size();
        ASSERT_TRUE(photo_files());
        ASSERT_TRUE(still_size(640, 480));
        ASSERT_EQ(photo_go(REC_REQ_PREVIEW), 0);
        // A capture under way keeps its encode sizes.
        p.capturing = 1;
        const uint32_t sizes[6] = {3, 0x100000, 0x80000, 0x1000, 4, 5};
        const uint32_t before = p.bits_threshold;
        EXPECT_EQ(photo_cmd(ENCODE_SIZES, reinterpret_cast<mw_arg_t>(sizes)), 0);
        EXPECT_EQ(p.bits_threshold, before);
        p.capturing = 0;

        // The mux manager still holds the last shot: the shutter starts nothing and the pipe
        // goes back to preview; once the shot is given back the next one is written.
        ASSERT_EQ(recorder_wait_flags(REC_FLG_MUX0_IDLE, 1000), 0);
        const size_t previews = e2e::count(HMSG_NEW_MW_STATE_PREVIEW);
        ASSERT_EQ(mw_recorder_cmd(REC_REQ_STILL_CAPTURE | REC_REQ_STILL, photo(), 0), 0);
        ASSERT_TRUE(wait_photo_state(STILL, 2000));
        EXPECT_EQ(mw_recorder_cmd(SHUTTER, 0, reinterpret_cast<mw_arg_t>(shutter)), 0);
        EXPECT_TRUE(e2e::wait_event(HMSG_NEW_MW_STATE_PREVIEW, 15000, previews)) << log_tail();
        EXPECT_TRUE(mw_printed("PHOTO: shot not started: the last shot is still being written", 200));
        EXPECT_EQ(photo_state(), PREVIEW);
        EXPECT_EQ(p.capturing, 0);
        recorder_set_flags(REC_FLG_MUX0_IDLE);
        EXPECT_TRUE(shoot()) << log_tail();
        EXPECT_EQ(photo_go(REC_REQ_IDLE), 0);
    });
    const std::string image = e2e::card_image();
    EXPECT_EQ(card_jpegs(image).size(), 1u);
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(image.c_str());
}

// A card pulled while a shot is written: the pipe comes back to preview, the card passes fsck.fat
// once it is back, and the next shot is written whole.
TEST(rec_e2e_photo_kind, a_card_pulled_during_a_shot_and_the_next_shot)
{
    e2e::run("photo_kind_pull", [&] {
        e2e::set_size();
        ASSERT_TRUE(photo_files());
        ASSERT_TRUE(still_size(640, 480));
        ASSERT_EQ(photo_go(REC_REQ_PREVIEW), 0);
        const size_t previews = e2e::count(HMSG_NEW_MW_STATE_PREVIEW);
        ASSERT_EQ(mw_recorder_cmd(REC_REQ_STILL_CAPTURE | REC_REQ_STILL, photo(), 0), 0);
        ASSERT_TRUE(wait_photo_state(STILL, 2000));
        const uint32_t shutter[2] = {1, 0};
        mw_recorder_cmd(SHUTTER, 0, reinterpret_cast<mw_arg_t>(shutter));
        fstest::eject();
        EXPECT_TRUE(e2e::wait_event(HMSG_NEW_MW_STATE_PREVIEW, 15000, previews)) << log_tail();
        EXPECT_TRUE(wait_photo_state(PREVIEW, 5000)) << log_tail();
        fstest::insert(e2e::card_image());
        dly_tsk(3000);
        e2e::reattach_card();
        EXPECT_TRUE(shoot()) << log_tail();
        EXPECT_EQ(photo_go(REC_REQ_IDLE), 0);
    });
    const std::string image = e2e::card_image();
    const std::vector<std::string> jpg = card_jpegs(image);
    ASSERT_FALSE(jpg.empty());
    const std::string host = e2e::host_copy(image, jpg.back(), "photo_after_pull.jpg");
    EXPECT_EQ(e2e::sh("exiftool -validate -warning -a " + host + " 2>&1"), "Validate                        : OK\n");
    std::remove(host.c_str());
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(image.c_str());
}

namespace {

constexpr mw_cmd_t RAW_PICTURE = 0xba00201cu, RAW_PICTURE_END = 0xba00201du;

rec_av_rawpic_req_t g_raw{};
int g_raw_result = -2;

void raw_picture_task(VP_INT)
{
    g_raw_result = photo_cmd(RAW_PICTURE, reinterpret_cast<mw_arg_t>(&g_raw));
    ext_tsk();
}

// The raw picture asked for from another task (the command waits for the mux manager); the
// shutter given once the pipe is in its capture state, unless `shutter` is false.
int ask_raw_picture(bool shutter)
{
    g_raw = rec_av_rawpic_req_t{};
    g_raw.flags = REC_REQ_STILL; // captured without the 3A lock
    g_raw_result = -2;
    const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = raw_picture_task, .itskpri = 20, .stksz = 8192,
                   .stk = nullptr};
    if (acre_tsk(&t) <= 0 || !wait_photo_state(STILL, 2000))
        return -3;
    if (shutter) {
        const uint32_t words[2] = {1, 0};
        mw_recorder_cmd(SHUTTER, 0, reinterpret_cast<mw_arg_t>(words));
    }
    for (int i = 0; i < 1000 && g_raw_result == -2; ++i)
        dly_tsk(10);
    return g_raw_result;
}

} // namespace

// A raw picture: its buffers handed over, no file written, the borrowed settings back after its
// end; one whose capture never reaches the mux manager fails after the bound instead of holding
// its caller, and the pipe still comes back to preview once the picture is given back.
TEST(rec_e2e_photo_kind, raw_pictures_handed_over_and_bounded)
{
    e2e::run("photo_kind_raw", [&] {
        e2e::set_size();
        ASSERT_TRUE(photo_files());
        ASSERT_TRUE(still_size(640, 480));
        mw_photo_rec_t& p = rec_photo_instances()[0];
        ASSERT_EQ(photo_cmd(PHOTO_COUNT, 2), 0);
        const uint32_t format = p.capture_file.format_id;
        const uint8_t kind = p.still_cfg->kind;
        ASSERT_NE(kind, REC_STILL_TYPE_RAW);
        ASSERT_EQ(photo_go(REC_REQ_PREVIEW), 0);

        EXPECT_EQ(ask_raw_picture(true), 0) << log_tail();
        EXPECT_NE(g_raw.raw_addr, 0u);
        EXPECT_NE(g_raw.y_addr, 0u);
        EXPECT_EQ(p.still_cfg->count, 1u) << "one picture while lent";
        EXPECT_EQ(p.still_cfg->kind, REC_STILL_TYPE_RAW) << "the DSP's raw output, not its coded picture";
        EXPECT_NE(img_state().capture_flags & rec_stm::SENSOR_STILL_VIDEO_EXPOSURE, 0)
            << "asked of the video path (bit 0 clear): exposed as the live picture";
        EXPECT_EQ(photo_cmd(RAW_PICTURE_END, 0), 0);
        EXPECT_TRUE(wait_photo_state(PREVIEW, 15000)) << log_tail();
        EXPECT_EQ(p.still_cfg->count, 2u);
        EXPECT_EQ(p.capture_file.format_id, format);
        EXPECT_EQ(p.still_cfg->kind, kind);

        // No shutter: the capture never reaches the mux manager.
        EXPECT_EQ(ask_raw_picture(false), -1);
        EXPECT_TRUE(mw_printed("raw picture, muxer not ready", 100));
        const uint32_t words[2] = {1, 0};
        mw_recorder_cmd(SHUTTER, 0, reinterpret_cast<mw_arg_t>(words));
        dly_tsk(1000);
        EXPECT_EQ(photo_cmd(RAW_PICTURE_END, 0), 0);
        EXPECT_TRUE(wait_photo_state(PREVIEW, 15000)) << log_tail();
        EXPECT_EQ(p.still_cfg->count, 2u);
        EXPECT_TRUE(shoot()) << log_tail();
        EXPECT_EQ(photo_go(REC_REQ_IDLE), 0);
    });
    const std::string image = e2e::card_image();
    EXPECT_EQ(card_jpegs(image).size(), 2u) << "only the plain shot of two pictures";
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(image.c_str());
}

namespace {

// The photo capturer's largest size and finest quality, and the thumbnail size it configures:
// its preview size for 16:9.
constexpr uint32_t BUSY_W = 2560, BUSY_H = 1440, BUSY_QUALITY = 95, BUSY_BURST = 3;
constexpr uint32_t APP_THM_W = 320, APP_THM_H = 192;

} // namespace

// The road at the largest size and finest quality, single and as a bracketed burst, with the
// thumbnail size the photo capturer configures: each file's thumbnail is whole, 160 x 120 as the
// file describes it, and IFD1 gives its real length (a thumbnail coded at the configured size
// overran the place the file keeps for it and left zeros there).
TEST(rec_e2e_photo_kind, the_road_at_the_largest_size_keeps_whole_thumbnails)
{
    e2e::run("photo_kind_road", [&] {
        e2e::set_size();
        ASSERT_TRUE(photo_files());
        ASSERT_TRUE(still_size(BUSY_W, BUSY_H));
        const uint32_t thm[2] = {APP_THM_W, APP_THM_H};
        ASSERT_EQ(photo_cmd(THM_SIZE, reinterpret_cast<mw_arg_t>(thm)), 0);
        ASSERT_EQ(photo_cmd(PHOTO_COUNT, 1), 0);
        ASSERT_EQ(photo_cmd(PHOTO_QUALITY, BUSY_QUALITY), 0);
        ASSERT_EQ(photo_go(REC_REQ_PREVIEW), 0);
        EXPECT_TRUE(shoot()) << log_tail();
        const img_aeb_rec_t bracket{BUSY_BURST, {}};
        ASSERT_EQ(img_set_rec_opt(reinterpret_cast<const uint8_t*>(&bracket)), 0);
        ASSERT_EQ(photo_cmd(PHOTO_MODE, MODE_BURST), 0);
        EXPECT_TRUE(shoot(true, BUSY_BURST)) << log_tail();
        EXPECT_EQ(photo_go(REC_REQ_IDLE), 0);
        EXPECT_FALSE(mw_printed("does not fit its place", 400));
    });
    const std::string image = e2e::card_image();
    const std::vector<std::string> jpg = card_jpegs(image);
    ASSERT_EQ(jpg.size(), 1 + BUSY_BURST);
    for (size_t k = 0; k < jpg.size(); ++k) {
        SCOPED_TRACE(jpg[k]);
        const std::string host = e2e::host_copy(image, jpg[k], "photo_kind_road_" + std::to_string(k) + ".jpg");
        const std::string thm = host + ".thm.jpg";
        EXPECT_EQ(e2e::sh("exiftool -validate -warning -a " + host + " 2>&1"), "Validate                        : OK\n");
        e2e::sh("exiftool -b -ThumbnailImage " + host + " > " + thm);
        EXPECT_EQ(e2e::sh("identify -format '%w %h' " + thm + " 2>&1"), "160 120");
        EXPECT_EQ(e2e::sh("djpeg -pnm " + thm + " | head -c 20 | head -n 2"), "P6\n160 120\n");
        EXPECT_EQ(e2e::sh("exiftool -s3 -ThumbnailLength " + host), e2e::sh("stat -c %s " + thm));
        // The 16:9 picture is letterboxed in the 4:3 thumbnail, not stretched: black rows above and
        // below, the road between them as wide as the picture is (a stretched one filled all 120
        // rows).
        const auto band_mean = [&](int rows, int y) {
            return std::stod(e2e::sh("convert " + thm + " -crop 160x" + std::to_string(rows) + "+0+" + std::to_string(y) +
                                     " +repage -colorspace gray -format '%[fx:mean]' info:"));
        };
        EXPECT_LT(band_mean(8, 0), 0.05);
        EXPECT_LT(band_mean(8, 112), 0.05);
        EXPECT_GT(band_mean(60, 30), 0.1);
        std::istringstream shown(e2e::sh("convert " + thm + " -fuzz 10% -trim -format '%w %h' info:"));
        int shown_w = 0, shown_h = 0;
        shown >> shown_w >> shown_h;
        EXPECT_EQ(shown_w, 160);
        ASSERT_GT(shown_h, 0);
        EXPECT_NEAR(double(shown_w) / shown_h, 16.0 / 9.0, 0.12) << shown_w << "x" << shown_h;
        EXPECT_EQ(e2e::sh("djpeg -pnm " + host + " | head -c 20 | head -n 2 | tail -n 1"),
                  std::to_string(BUSY_W) + " " + std::to_string(BUSY_H) + "\n");
        std::remove(thm.c_str());
        std::remove(host.c_str());
    }
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(image.c_str());
}
