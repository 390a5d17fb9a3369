// Still pictures from the live picture as a user finds them on the card: the image pipeline asks
// the movie kind for the picture once the sensor is in its still mode, the DSP codes it, and the
// photo context of the mux manager writes it through the muxer of the photo's file record, the
// EXIF muxer: each photo passes exiftool's validation and carries its thumbnail. A raw capture
// (shutter type 0x82) writes no file: its pictures stay in the capture object for the
// application, and a post-processed still is coded again after its callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/dsp/dsp_fifo.h"
#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/fmt/exif/exif_mux.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/image/img_state.h"
#include "src/mw/rec/rec_av_pictures.h"
#include "src/mw/rec/rec_stm_util.h"
#include "src/mw/rec/rec_av_still.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/rec/rec_still_blend.h"

namespace e2e = rec_e2e;

namespace {

constexpr int IDLE = 0, PREVIEW = 1, RECORD = 5, STILL = 4;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr mw_cmd_t ENCODER_CONFIG = 0xba00200au;
constexpr mw_cmd_t REC_STILL_START = 0xba00202cu;
constexpr mw_cmd_t REC_RAW_PICTURE = 0xba00201cu, REC_RAW_PICTURE_END = 0xba00201du;
constexpr mw_cmd_t REC_RAW_MODE = 0xba00205eu;
constexpr mw_cmd_t REC_PP_REGISTER = 0xba002053u;
constexpr mw_cmd_t REC_PP_ENABLE = 0xba002054u;
constexpr mw_cmd_t REC_GBLEND_ON = 0xba002058u, REC_GBLEND = 0xba002059u;

mw_arg_t pipe() { return mw_arg_t(mw_impl_ids().av_recorder); }

int movie_cmd(mw_cmd_t code, mw_arg_t value) { return mw_recorder_cmd(code, pipe(), value); }

// Post-processing callbacks that keep what they were given. The raw one paints the raw picture
// black; the YUV one notes how bright the coded picture it was given is, then paints it white. So
// the card shows which coding the photo came from, and the YUV step shows whether its picture is
// the raw picture coded again.
struct pp_call {
    char kind; // 'r' raw, 'y' YUV
    uint32_t raw_count, raw_addr;
    uint32_t dsp_place;   // where the DSP told its raw picture lies
    uint32_t next_raw;    // the capture object's next raw frame at the call
    rec_av_pp_pic_t main, preview;
    double main_mean;
};
std::vector<pp_call> g_pp_calls;
constexpr uint8_t BLACK = 16, WHITE = 235;

void paint(uint32_t y, uint32_t pitch, uint32_t w, uint32_t h, uint32_t uv, uint8_t luma)
{
    for (uint32_t r = 0; r < h; ++r)
        if (uint8_t* p = sim::dsp_dram((y & 0x0fffffffu) + r * pitch, w))
            std::fill(p, p + w, luma);
    for (uint32_t r = 0; r < h / 2; ++r)
        if (uint8_t* p = sim::dsp_dram((uv & 0x0fffffffu) + r * pitch, w))
            std::fill(p, p + w, uint8_t(128));
}

double luma_mean(const rec_av_pp_pic_t& p)
{
    double sum = 0;
    for (uint32_t r = 0; r < p.height; ++r) {
        const uint8_t* row = sim::dsp_dram((p.y_addr & 0x0fffffffu) + r * p.pitch, p.width);
        if (!row)
            return -1;
        for (uint32_t x = 0; x < p.width; ++x)
            sum += row[x];
    }
    return p.width && p.height ? sum / (double(p.width) * p.height) : -1;
}

int pp_raw(rec_av_pp_info_t* info)
{
    const uint32_t raw = info->raw_count ? info->raw_addr[0] : 0;
    uint32_t place = 0, pitch = 0, w = 0, h = 0;
    iav_get_raw_pic_info(&place, &pitch, &w, &h);
    g_pp_calls.push_back({'r', info->raw_count, raw, place, rec_av_next_raw_frame(int(rec_av_instances()[0].still_cfg->jpeg_obj), 1), {}, {}, -1});
    paint(raw, info->raw_pitch, info->raw_w ? info->raw_w : info->raw_pitch, info->raw_h,
          raw + info->raw_pitch * info->raw_h, BLACK);
    return 0;
}

int pp_yuv(rec_av_pp_info_t* info)
{
    g_pp_calls.push_back({'y', info->raw_count, 0, 0, 0, info->main, info->screennail, luma_mean(info->main)});
    paint(info->main.y_addr, info->main.pitch, info->main.width, info->main.height, info->main.uv_addr, WHITE);
    return 0;
}

// ---- the EXIF muxer in its slot, or the slot left empty to see a capture fail cleanly ------------

void photo_muxer(bool present)
{
    mw_registry().format[mw_impl_ids().exif_mux_id] = present ? &fmt_exifmux : nullptr;
}

// The exposure tags of every photo as exiftool prints them: the lens's fixed aperture (also its
// widest), the exposure index of the ISO speed, no digital zoom, and the standard's values for a
// one-chip camera that took the picture itself.
const std::pair<const char*, const char*> PHOTO_TAGS[] = {
    {"FNumber", "3.6"},
    {"ApertureValue", "3.6"},
    {"MaxApertureValue", "3.6"},
    {"FocalLength", "5.0 mm"},
    {"ISO", "100"},
    {"ExposureIndex", "100"},
    {"DigitalZoomRatio", "1"},
    {"SensingMethod", "One-chip color area"},
    {"FileSource", "Digital Camera"},
    {"SceneType", "Directly photographed"},
    {"ColorSpace", "sRGB"},
};

// What one run of exiftool says of every photo, for the files in its order: their validation (with
// every warning) and the tags asked, "Name: value" a line. exiftool costs a fifth of a second to
// start, more than reading a photo, so one run reads them all.
std::vector<std::string> photo_tag_blocks(const std::vector<std::string>& files)
{
    std::string cmd = "exiftool -s -s -validate -warning -a";
    for (const auto& t : PHOTO_TAGS)
        cmd += std::string(" -") + t.first;
    cmd += " -Make -Model -ExifImageWidth";
    for (const std::string& f : files)
        cmd += " " + f;
    const std::string out = e2e::sh(cmd + " 2>&1");
    // More than one file: each file's lines after its "======== name" line, a count at the end.
    std::vector<std::string> blocks;
    std::string* block = files.size() == 1 ? &blocks.emplace_back() : nullptr;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (files.size() > 1 && line.rfind("======== ", 0) == 0)
            block = &blocks.emplace_back();
        else if (files.size() > 1 && line.find(" image files read") != std::string::npos)
            continue;
        else if (block)
            *block += line + "\n";
    }
    return blocks;
}

std::string photo_tags_expected()
{
    std::string want = "Validate: OK\n";
    for (const auto& t : PHOTO_TAGS)
        want += std::string(t.first) + ": " + t.second + "\n";
    return want + "Make: Tavrolinx\nModel: Tavrolinx QX-7\nExifImageWidth: 640\n";
}

// The still size of the photos (the encoder configuration's type 2).
void still_size(uint32_t w, uint32_t h)
{
    struct {
        uint32_t type, width, height, aspect;
        uint8_t b16, stream;
    } c{2, w, h, 1, 0, 0};
    ASSERT_EQ(movie_cmd(ENCODER_CONFIG, reinterpret_cast<mw_arg_t>(&c)), 0);
}

// A still taken from preview: the request; once the pipeline is in its capture state the
// shutter, as the image pipeline gives it when the sensor has settled (with no sensor mode
// selected here the image manager confirms the still mode at once, the way it does for the
// video-decoder input, and leaves the shutter to the application); then the pipeline back in
// preview and the photo's context done (written or dropped).
// A raw capture (type 0x82) writes no file: its end is the pipeline back in preview.
bool take_still(uint32_t type = 1, bool writes = true)
{
    const size_t previews = e2e::count(HMSG_NEW_MW_STATE_PREVIEW);
    const size_t idle = e2e::count(HMSG_REC_PICTURE_MUX_IDLE);
    if (mw_recorder_cmd(REC_REQ_STILL_CAPTURE | REC_REQ_STILL, pipe(), 0) != 0 || !e2e::wait_state(STILL, 2000))
        return false;
    const uint32_t shutter[2] = {type, 0};
    mw_recorder_cmd(REC_STILL_START, 0, reinterpret_cast<mw_arg_t>(shutter));
    return e2e::wait_event(HMSG_NEW_MW_STATE_PREVIEW, 10000, previews) &&
           (!writes || e2e::wait_event(HMSG_REC_PICTURE_MUX_IDLE, 10000, idle)) && e2e::state() == PREVIEW;
}

// The pipeline's state and the newest log lines, for a shot that did not end.
std::string log_tail()
{
    std::string tail = "state " + std::to_string(e2e::state()) + "\n";
    for (const std::string& l : core_log_tail(40))
        tail += l + "\n";
    return tail;
}

constexpr uint32_t RAW_OUTPUT = 0x82;
constexpr mw_cmd_t REC_CAPTURE_MODE = 0xba002002u;
constexpr uint32_t BURST_KIND = 0xa0;
// Free IAV memory: every capture object given back brings it to where it was.
int iav_free() { return VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0); }

std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

std::vector<std::string> card_files(const std::string& image, const std::string& ext)
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(image))
        if (p.size() > ext.size() && p.substr(p.size() - ext.size()) == ext)
            out.push_back(p.substr(2));
    return out;
}

// ---- a raw picture asked for from another task (the call waits for the mux manager) ------------

rec_av_rawpic_req_t g_raw{};
int g_raw_result = -2;

void raw_picture_task(VP_INT)
{
    g_raw_result = movie_cmd(REC_RAW_PICTURE, reinterpret_cast<mw_arg_t>(&g_raw));
    ext_tsk();
}

// The raw picture: asked for, the shutter given once the pipeline is in its capture state, the
// caller's answer awaited, then the picture's end. The pipeline goes back to preview silently.
bool take_raw_picture()
{
    g_raw = rec_av_rawpic_req_t{};
    g_raw_result = -2;
    const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = raw_picture_task, .itskpri = 20, .stksz = 8192,
                   .stk = nullptr};
    if (acre_tsk(&t) <= 0 || !e2e::wait_state(STILL, 2000))
        return false;
    const uint32_t shutter[2] = {1, 0};
    mw_recorder_cmd(REC_STILL_START, 0, reinterpret_cast<mw_arg_t>(shutter));
    for (int i = 0; i < 1000 && g_raw_result == -2; ++i)
        dly_tsk(10);
    const bool back = e2e::wait_state(PREVIEW, 10000);
    movie_cmd(REC_RAW_PICTURE_END, 0);
    return g_raw_result == 0 && back;
}

// A checkered stamp in a pool block (4:2:0, chroma interleaved after the luma) and the same
// pattern as a picture file, to find it in a photo with ImageMagick's compare.
struct stamp_t {
    uint16_t w = 96, h = 64, x = 128, y = 96;
    uint32_t y_addr = 0;
    std::vector<uint8_t> planar; // Y, U, V planes

    void paint()
    {
        void* block = nullptr;
        const uint32_t size = uint32_t(w) * h * 3 / 2;
        ASSERT_EQ(mw_mpl_get(1, &block, nullptr, size), 0);
        y_addr = dram_phys(block);
        auto* py = static_cast<uint8_t*>(block);
        uint8_t* puv = py + size_t(w) * h;
        planar.assign(size, 0);
        const size_t cw = w / 2u, csz = cw * (h / 2u);
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c) {
                const bool on = ((c / 16) + (r / 16)) % 2;
                py[r * w + c] = planar[r * w + c] = on ? 220 : 30;
                if (r % 2 == 0 && c % 2 == 0) {
                    const uint8_t u = on ? 60 : 160, v = on ? 200 : 70;
                    puv[(r / 2) * w + c] = planar[size_t(w) * h + (r / 2) * cw + c / 2] = u;
                    puv[(r / 2) * w + c + 1] = planar[size_t(w) * h + csz + (r / 2) * cw + c / 2] = v;
                }
            }
    }
    rec_blend_layer_t layer() const
    {
        return {0, x, y, w, w, h, y_addr, y_addr + uint32_t(w) * h, 0};
    }
    // The normalised RMSE between the photo's crop at (cx, cy) and the stamp.
    double rmse(const std::string& photo, int cx, int cy) const
    {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        const std::string yuv = photo + ".stamp.yuv", want = photo + ".stamp.png";
        std::ofstream(yuv, std::ios::binary).write(reinterpret_cast<const char*>(planar.data()), std::streamsize(planar.size()));
        EXPECT_EQ(e2e::sh("ffmpeg -v error -f rawvideo -pix_fmt yuvj420p -s " + size + " -i " + yuv + " -y " + want), "");
        const std::string out = e2e::sh("compare -metric RMSE '" + photo + "[" + size + "+" + std::to_string(cx) + "+" +
                                        std::to_string(cy) + "]' " + want + " null: 2>&1");
        const size_t open = out.find('(');
        return open == std::string::npos ? 1.0 : std::atof(out.c_str() + open + 1);
    }
};
stamp_t stamp;

enum class shot { jpeg, large_thumbnail, no_muxer, card_full, while_recording, raw_picture, no_size, post_processed, blended, raw_output, raw_output_kept };

struct photo_case {
    const char* name;
    shot what;
    size_t files;             // JPEG files the shot leaves
    hmsg_t event;             // the event that tells the application (0: none)
    uint64_t filler_bytes = 0;
    uint8_t raw_mode = 0;     // post-processing mode of a post-processed shot
    const char* calls = "";   // the callbacks it calls, in order ('r' raw, 'y' YUV)
    uint8_t photo_luma = 0;   // the photo's painted shade (0: not painted)
    uint32_t shutter = 1;     // the shutter's type (0x82: raw output)
    uint32_t capture_mode = 1;
    int shots = 1;            // post-processed shots one after the other
};

// The card of 256 MB less what a picture needs beside the filler: the mux manager keeps 1 MB.
constexpr uint64_t CARD_BYTES = 512ull * 1024 * 512;
constexpr uint64_t FULL_FILLER = CARD_BYTES - (1ull << 20);

} // namespace

// Each kind of shot from preview, then three plain stills: every one ends in preview, the card's
// JPEG files are the pictures at the still size, and the card is clean.
TEST(rec_e2e_photo, shots_from_preview_and_their_failures)
{
    const photo_case CASES[] = {
        {"jpeg", shot::jpeg, 1, 0},
        {"blended", shot::blended, 1, 0},
        {"large_thumbnail", shot::large_thumbnail, 2, 0},
        {"no_muxer", shot::no_muxer, 0, HMSG_REC_STORAGE_IO_ERROR},
        {"card_full", shot::card_full, 0, HMSG_REC_STORAGE_FULL, FULL_FILLER},
        {"while_recording", shot::while_recording, 0, 0},
        {"raw_picture", shot::raw_picture, 0, 0},
        {"no_size", shot::no_size, 0, 0},
        {"post_processed_raw", shot::post_processed, 1, 0, 0, 1, "r", BLACK},
        {"post_processed_yuv", shot::post_processed, 1, 0, 0, 2, "y", WHITE},
        {"post_processed_raw_then_yuv_3", shot::post_processed, 1, 0, 0, 3, "ry", WHITE},
        {"post_processed_raw_then_yuv_4", shot::post_processed, 1, 0, 0, 4, "ry", WHITE},
        {"post_processed_unknown_mode", shot::post_processed, 0, 0, 0, 5, "", 0},
        // Two bursts: each capture's list starts empty, so each lists its own first raw frame.
        {"post_processed_raw_burst", shot::post_processed, 2, 0, 0, 1, "rr", BLACK, RAW_OUTPUT, BURST_KIND, 2},
        {"raw_output", shot::raw_output, 0, 0},
        {"raw_output_kept", shot::raw_output_kept, 1, 0},
    };
    constexpr uint32_t W = 640, H = 480;
    constexpr int MORE = 3;
    // Every photo the cases left, copied off its card; read once all cases ran.
    struct photo {
        const photo_case* c;
        size_t i;
        std::string card_name, host;
    };
    std::vector<photo> photos;
    for (const photo_case& c : CASES) {
        SCOPED_TRACE(c.name);
        e2e::options opt;
        opt.filler_bytes = c.filler_bytes;
        e2e::size movie;
        e2e::run(std::string("photo_") + c.name, [&] {
            ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
            e2e::set_size();
            e2e::configure_movie(SPLIT_RESTART, 30);
            still_size(W, H);
            photo_muxer(c.what != shot::no_muxer);
            switch (c.what) {
            case shot::jpeg:
            case shot::card_full:
                EXPECT_TRUE(take_still());
                break;
            case shot::no_muxer:
                EXPECT_TRUE(take_still());
                photo_muxer(true);
                break;
            case shot::large_thumbnail: {
                // The core's set answers -1 whatever it stores.
                mw_recorder_cmd(MW_REC_CORE_SET, REC_PARAM_LARGE_THM, 1);
                ASSERT_EQ(mw_rec_core().large_thm, 1u);
                const size_t idle = e2e::count(HMSG_REC_PICTURE_MUX_IDLE);
                EXPECT_TRUE(take_still());
                EXPECT_TRUE(e2e::wait_event(HMSG_REC_PICTURE_MUX_IDLE, 10000, idle + 1)) << "the second picture";
                mw_recorder_cmd(MW_REC_CORE_SET, REC_PARAM_LARGE_THM, 0);
                break;
            }
            case shot::while_recording:
                ASSERT_EQ(e2e::go(RECORD), RECORD);
                movie = e2e::movie_size();
                EXPECT_NE(mw_recorder_cmd(REC_REQ_STILL_CAPTURE | REC_REQ_STILL | REC_REQ_WAIT, pipe(), 0), 0);
                EXPECT_EQ(e2e::state(), RECORD) << "the recording goes on";
                dly_tsk(2000);
                EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
                break;
            case shot::blended: {
                // A stamp for the stills, handed over while no capture runs: it goes to the DSP
                // with the next capture and is mixed into the picture.
                ASSERT_EQ(movie_cmd(REC_GBLEND_ON, 1), 0);
                stamp.paint();
                const rec_blend_layer_t layer = stamp.layer();
                const rec_blend_header_t h{REC_BLEND_STILL_MAIN, 1, {&layer, nullptr, nullptr}};
                ASSERT_EQ(movie_cmd(REC_GBLEND, reinterpret_cast<mw_arg_t>(&h)), 0);
                EXPECT_TRUE(take_still());
                break;
            }
            case shot::post_processed: {
                // Coded again after the callbacks of its mode: each called once, raw before
                // YUV; the YUV step given the coded picture at the still size (in modes 3 and 4
                // the raw picture the raw callback painted, coded again) and the preview; the
                // photo on the card coded from what the last callback left. A mode no step
                // codes again is refused and the pipeline goes back to preview.
                g_pp_calls.clear();
                const int raw_slot = movie_cmd(REC_PP_REGISTER, reinterpret_cast<mw_arg_t>(&pp_raw));
                const int yuv_slot = movie_cmd(REC_PP_REGISTER, reinterpret_cast<mw_arg_t>(&pp_yuv));
                ASSERT_GE(raw_slot, 0);
                ASSERT_GE(yuv_slot, 0);
                const uint32_t raw_on[2] = {uint32_t(raw_slot), 2}, yuv_on[2] = {uint32_t(yuv_slot), 1};
                ASSERT_EQ(movie_cmd(REC_PP_ENABLE, reinterpret_cast<mw_arg_t>(raw_on)), 0);
                ASSERT_EQ(movie_cmd(REC_PP_ENABLE, reinterpret_cast<mw_arg_t>(yuv_on)), 0);
                ASSERT_EQ(movie_cmd(REC_RAW_MODE, c.raw_mode), 0);
                ASSERT_EQ(movie_cmd(REC_CAPTURE_MODE, c.capture_mode), 0);
                if (c.files == 0) {
                    const size_t previews = e2e::count(HMSG_NEW_MW_STATE_PREVIEW);
                    ASSERT_EQ(mw_recorder_cmd(REC_REQ_STILL_CAPTURE | REC_REQ_STILL, pipe(), 0), 0);
                    ASSERT_TRUE(e2e::wait_state(STILL, 2000));
                    const uint32_t shutter[2] = {1, 0};
                    EXPECT_EQ(mw_recorder_cmd(REC_STILL_START, pipe(), reinterpret_cast<mw_arg_t>(shutter)), -1);
                    EXPECT_TRUE(e2e::wait_event(HMSG_NEW_MW_STATE_PREVIEW, 5000, previews));
                    EXPECT_TRUE(mw_printed("still capture not started: post-processed stills are not available", 200));
                } else {
                    for (int k = 0; k < c.shots; ++k)
                        EXPECT_TRUE(take_still(c.shutter)) << log_tail();
                }
                std::string order;
                for (const pp_call& k : g_pp_calls)
                    order += k.kind;
                EXPECT_EQ(order, c.calls);
                for (const pp_call& k : g_pp_calls) {
                    if (k.kind == 'r') {
                        EXPECT_EQ(k.raw_count, 1u);
                        EXPECT_NE(k.raw_addr, 0u);
                        EXPECT_NE(k.raw_addr, 0xdeadbeefu);
                        if (c.capture_mode == BURST_KIND) {
                            // The burst's picture is the raw frame in the capture object.
                            EXPECT_EQ(k.raw_addr, k.next_raw);
                            EXPECT_NE(k.raw_addr, k.dsp_place);
                        } else {
                            EXPECT_EQ(k.raw_addr, k.dsp_place);
                        }
                        continue;
                    }
                    EXPECT_EQ(k.main.width, W);
                    EXPECT_EQ(k.main.height, H);
                    EXPECT_GE(k.main.pitch, W);
                    EXPECT_GE(k.main.uv_addr, k.main.y_addr + k.main.pitch * H);
                    EXPECT_NE(k.preview.y_addr, 0u);
                    EXPECT_GT(k.preview.uv_addr, k.preview.y_addr);
                    EXPECT_GT(k.preview.width, 0u);
                    EXPECT_GT(k.preview.height, 0u);
                    if (c.raw_mode >= 3)
                        EXPECT_LT(k.main_mean, BLACK + 8) << "the YUV picture is the painted raw picture";
                    else
                        EXPECT_GT(k.main_mean, BLACK + 8) << "the YUV picture is the capture's";
                }
                ASSERT_EQ(movie_cmd(REC_RAW_MODE, 0), 0);
                ASSERT_EQ(movie_cmd(REC_CAPTURE_MODE, 1), 0);
                break;
            }
            case shot::raw_output:
            case shot::raw_output_kept: {
                // A raw capture: no file; the pipeline back in preview; the picture as exposed,
                // one raw frame at the still size in the capture object, its place handed to
                // the core. Its end gives the object back; a capture nobody ended gives it back
                // at the next capture, so the IAV memory comes back either way.
                const int free_before = iav_free();
                EXPECT_TRUE(take_still(RAW_OUTPUT, false)) << log_tail();
                const int obj = int(rec_av_instances()[0].still_cfg->jpeg_obj);
                const uint32_t frame = rec_av_next_raw_frame(obj, 1);
                EXPECT_NE(frame, 0xdeadbeefu);
                ASSERT_NE(iavobj_peek_next_frame(obj, 1), nullptr);
                EXPECT_EQ(bits_info_len(*iavobj_peek_next_frame(obj, 1)), W * H * 3 / 2);
                EXPECT_EQ(rec_av_next_raw_frame(obj, 2), 0xdeadbeefu) << "one picture";
                EXPECT_NE(mw_rec_core().raw_addr, 0u);
                EXPECT_TRUE(mw_printed("MMGR_RAWADDR=", 2000));
                if (c.what == shot::raw_output) {
                    ASSERT_EQ(movie_cmd(REC_RAW_PICTURE_END, 0), 0);
                    EXPECT_EQ(iav_free(), free_before);
                } else {
                    EXPECT_TRUE(take_still()) << log_tail();
                    EXPECT_EQ(iav_free(), free_before);
                }
                break;
            }
            case shot::no_size: {
                // Neither a still size nor one of the input's: the shutter is refused and the
                // pipeline goes back to the live picture rather than wait for pictures.
                still_size(0, 0);
                const size_t previews = e2e::count(HMSG_NEW_MW_STATE_PREVIEW);
                ASSERT_EQ(mw_recorder_cmd(REC_REQ_STILL_CAPTURE | REC_REQ_STILL, pipe(), 0), 0);
                ASSERT_TRUE(e2e::wait_state(STILL, 2000));
                const uint32_t shutter[2] = {1, 0};
                EXPECT_EQ(mw_recorder_cmd(REC_STILL_START, pipe(), reinterpret_cast<mw_arg_t>(shutter)), -1);
                EXPECT_TRUE(e2e::wait_event(HMSG_NEW_MW_STATE_PREVIEW, 5000, previews));
                EXPECT_TRUE(mw_printed("still capture not started: no picture size", 200));
                still_size(W, H);
                break;
            }
            case shot::raw_picture:
                EXPECT_TRUE(take_raw_picture());
                EXPECT_NE(img_state().capture_flags & rec_stm::SENSOR_STILL_VIDEO_EXPOSURE, 0)
                    << "asked of the video path (bit 0 clear): exposed as the live picture";
                EXPECT_NE(g_raw.raw_addr, 0u);
                EXPECT_NE(g_raw.y_addr, 0u);
                EXPECT_GT(g_raw.uv_addr, g_raw.y_addr);
                break;
            }
            if (c.event) {
                EXPECT_TRUE(e2e::wait_event(c.event, 5000)) << std::hex << c.event;
            }
            EXPECT_EQ(e2e::state(), PREVIEW);
            if (c.what == shot::card_full)
                e2e::remove_file(u"D:\\FILL.BIN");
            const size_t calls = g_pp_calls.size();
            for (int k = 0; k < MORE; ++k) {
                SCOPED_TRACE(k);
                EXPECT_TRUE(take_still());
            }
            EXPECT_EQ(g_pp_calls.size(), calls) << "plain stills call no post-processing";
            EXPECT_EQ(e2e::go(IDLE), IDLE);
        }, opt);
        const std::string image = e2e::card_image();
        const std::vector<std::string> jpg = card_files(image, ".JPG");
        EXPECT_EQ(jpg.size(), c.files + MORE);
        for (size_t i = 0; i < jpg.size(); ++i)
            photos.push_back({&c, i, jpg[i], e2e::host_copy(image, jpg[i], std::string("photo_") + c.name + std::to_string(i) + ".jpg")});
        if (c.what == shot::while_recording) {
            const std::vector<e2e::checked_file> movies = e2e::check_card(image, "photo_rec");
            ASSERT_EQ(movies.size(), 1u);
            e2e::expect_plays(movies[0], movie.width, movie.height);
        }
        if (c.what == shot::blended && !jpg.empty()) {
            // The stamp at its place in the picture on the card; one cell off, it is not there.
            const std::string host = e2e::host_copy(image, jpg[0], "photo_blended.jpg");
            EXPECT_LT(stamp.rmse(host, stamp.x, stamp.y), 0.06);
            EXPECT_GT(stamp.rmse(host, stamp.x + 16, stamp.y), 0.1);
        }
        std::string fsck;
        EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
        // Eight cards of 256 MB a run: each goes once it is checked, unless it showed a fault.
        if (!::testing::Test::HasFailure())
            std::remove(image.c_str());
    }
    // Each photo is a JPEG at the still size that passes exiftool's validation and carries the
    // camera's tags, and its thumbnail decodes: 160 x 120 for a plain still; a post-processed
    // picture and the large-thumbnail shot's second picture carry the thumbnail their coding gave.
    // One run of identify and two of exiftool read them all.
    std::string files;
    std::vector<std::string> hosts;
    for (const photo& p : photos)
        files += " " + p.host, hosts.push_back(p.host);
    ASSERT_FALSE(photos.empty());
    const std::string thumb_dir = fmt_fixture::temp_path("photo_thumbs");
    std::filesystem::remove_all(thumb_dir);
    std::filesystem::create_directories(thumb_dir);
    e2e::sh("exiftool -q -b -ThumbnailImage -w " + thumb_dir + "/%f.jpg" + files + " 2>&1");
    const std::vector<std::string> kinds = text_lines(e2e::sh("identify -format '%m %w %h\\n'" + files + " 2>&1"));
    const std::vector<std::string> tags = photo_tag_blocks(hosts);
    EXPECT_EQ(kinds.size(), photos.size());
    EXPECT_EQ(tags.size(), photos.size());
    for (size_t k = 0; k < photos.size(); ++k) {
        const photo& p = photos[k];
        const photo_case& c = *p.c;
        SCOPED_TRACE(std::string(c.name) + " " + p.card_name);
        EXPECT_EQ(k < kinds.size() ? kinds[k] : "", "JPEG 640 480");
        EXPECT_EQ(k < tags.size() ? tags[k] : "", photo_tags_expected());
        const std::string thumb = e2e::sh("djpeg -pnm " + thumb_dir + "/" + std::filesystem::path(p.host).stem().string() +
                                          ".jpg | head -c 15");
        const bool plain = !(c.what == shot::post_processed && p.i < size_t(c.shots)) &&
                           !(c.what == shot::large_thumbnail && p.i == 1);
        if (plain)
            EXPECT_EQ(thumb, "P6\n160 120\n255\n");
        else
            EXPECT_EQ(thumb.substr(0, 3), "P6\n");
        if (c.photo_luma && p.i < size_t(c.shots)) {
            // Coded from the picture the last callback painted, where the DSP's own JPEG is
            // the scene.
            // A file identify cannot read gives -1 (its message is no number).
            const std::string said = e2e::sh("identify -format '%[fx:mean]' " + p.host);
            const double mean = !said.empty() && std::isdigit(static_cast<unsigned char>(said[0])) ? std::atof(said.c_str()) : -1;
            EXPECT_GE(mean, 0) << said;
            if (c.photo_luma == BLACK)
                EXPECT_LT(mean, 0.1);
            else
                EXPECT_GT(mean, 0.9);
            EXPECT_EQ(e2e::sh("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 " + p.host),
                      "mjpeg,640,480\n");
        }
    }
    if (!::testing::Test::HasFailure())
        std::filesystem::remove_all(thumb_dir);
}
