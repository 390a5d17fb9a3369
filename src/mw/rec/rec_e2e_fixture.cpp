#include "src/mw/rec/rec_e2e_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "sim/board/board.h"
#include "sim/board/sd_card.h"
#include "sim/soc/sd_slot.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/comsvc/rct/rct.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/storage_start.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/audio/audio_sys.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/dmf/idx_test_area.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_core.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/peripheral/vdec/adv7403.h"
#include "src/peripheral/vout/vout_dev.h"
#include "tests/support/core_log_lines.h"
#include "tests/support/file_bytes.h"

namespace rec_e2e {
namespace {

std::string g_image;
std::vector<hmsg_t> g_events;
const dcf_create_args_t DCF_ARGS{nullptr, u"DCIM", u"MEDIA", u"TAVO"};
constexpr int DRIVE_D = 3;
constexpr mw_cmd_t REC_INDEX_KIND = 0xba00207fu;
constexpr mw_cmd_t REC_SET_VIN_MODE = 0xba00203bu;
constexpr mw_cmd_t REC_VIDEO_MODE = 0xba00200bu;
constexpr uint32_t WAIT_FLAG = 0x80000000u; // VMP_config: the requester waits for the end

void collect(hmsg_t m) { g_events.push_back(m); }

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

// The camera's start-up steps this flow needs, in main_task's order after the DSP interface the
// fixture already booted: drivers on the audio and sensor paths, storage, the audio service, the
// middleware's registration; then what the application sets before its first recording.
void bring_up(const options& opt)
{
    rct_init();
    dma_init();
    gpio_init();
    idc_init();
    ov2710_state_reset();
    // The board's video decoder as drv_init_all registers it: the YUV input and its monitor reach
    // it through the display-device framework only.
    vdec_drv_init();
    storage_start();
    aucodec_register_ops();
    audio_start();
    dly_tsk(3000); // the storage task brings the card up
    // A fresh camera: no current recorder pipeline, no resource held from an earlier run.
    vmp_config_reset();
    mw_resource_forget();
    // Every task names its files in UTF-16, as the camera's start-up leaves them.
    ff_set_all_unicode_mode(FF_MODE_ALWAYS);
    ASSERT_EQ(mw_register_all(), 0);
    g_events.clear();
    mw_set_app_callback(collect);
    mw_set_active_drive(DRIVE_D);
    ASSERT_EQ(VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_ALL, &DCF_ARGS), 0);
    for (uint32_t& b : dmf_vrtype_map)
        b = DMF_BIND_DCF;
    int32_t idx = -1;
    const mw_index_ops_t* store = &idx_temp_ops;
    if (opt.raw_index) {
        // 16 MiB in memory: two shares of 8 MiB (a share holds a recording's index).
        idx_test_area::reset(32 * 1024, 0);
        idx_raw_forget();
        idx_raw_use_dev(&idx_test_area::DEV);
        store = &idx_raw_ops;
    }
    ASSERT_EQ(mw_index_cmd(MW_INDEX_REGISTER, reinterpret_cast<mw_arg_t>(store), reinterpret_cast<mw_arg_t>(&idx)), 0);
    const uint32_t index_rec[2] = {uint32_t(idx), 0};
    ASSERT_EQ(mw_recorder_cmd(REC_INDEX_KIND, mw_arg_t(mw_impl_ids().av_recorder),
                              reinterpret_cast<mw_arg_t>(index_rec)),
              0);
    if (opt.mic_hz > 0)
        sim::harness_board().mic().tone(opt.mic_hz, opt.mic_dbfs);
}

std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

double num(const std::string& s)
{
    try {
        return std::stod(s);
    } catch (...) {
        return 0;
    }
}

// The NAL unit type of the first coded slice in an Annex B stream (5 for an IDR picture): its
// start codes walked; 0 without a slice.
int first_slice_nal_type(const std::string& annexb)
{
    const std::vector<uint8_t> b = test_support::file_bytes<std::vector<uint8_t>>(annexb);
    for (size_t i = 0; i + 3 < b.size(); ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1)
            continue;
        const int type = b[i + 3] & 0x1f;
        if (type == 1 || type == 5)
            return type;
    }
    return 0;
}

// A tab-separated line of jq's @tsv into its fields.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> c;
    std::istringstream in(line);
    for (std::string w; std::getline(in, w, '\t');)
        c.push_back(w);
    return c;
}

// "key_frame,pict_type" of a frame, without the empty fields some ffprobe versions end a row with.
std::string frame_type(std::string row)
{
    while (!row.empty() && row.back() == ',')
        row.pop_back();
    return row;
}

// The file's bytes reduced to a key: a probe is made once for each content a test hands it (the
// same movie copied out again after more recording reads as new content).
struct content_key {
    uint64_t size = 0;
    size_t hash = 0;
    auto operator<=>(const content_key&) const = default;
};

content_key key_of(const std::string& f)
{
    const std::string bytes = test_support::file_bytes<std::string>(f);
    return {bytes.size(), std::hash<std::string>{}(bytes)};
}

file_info read_file_info(const std::string& f);

} // namespace

std::string sh(const std::string& cmd) { return fmt_fixture::sh(cmd); }

void run(const std::string& name, const std::function<void()>& body, const options& opt)
{
    // A run's card stays for the test's checks after it, until the next run or the program's end;
    // a filled card is hundreds of megabytes of real data.
    static const bool cleared_at_exit = std::atexit([] {
        if (!g_image.empty())
            std::remove(g_image.c_str());
    }) == 0;
    (void)cleared_at_exit;
    if (!g_image.empty())
        std::remove(g_image.c_str());
    g_image = fstest::make_fat_image("rec_e2e_" + name, "", opt.card_sectors);
    ASSERT_FALSE(g_image.empty());
    if (opt.filler_bytes) {
        const std::string host = g_image + ".fill";
        sh("head -c " + std::to_string(opt.filler_bytes) + " /dev/zero > " + host);
        const std::string out = fstest::mtools("mcopy", g_image, host + " ::FILL.BIN");
        std::remove(host.c_str());
        ASSERT_TRUE(fstest::ok(out)) << out;
    }
    fstest::insert(g_image);
    iav_fixture::boot_options b;
    b.mode = 0;
    b.harness.board = true;
    iav_fixture::run_booted(
        [&] {
            bring_up(opt);
            if (!::testing::Test::HasFatalFailure())
                body();
            // The driver's state and its registration belong to this machine: a later one in
            // the same program starts without a decoder set up.
            adv7403_state_reset();
            vdec_clear();
            // REC_E2E_LOG=n: the last n console lines of the run, to read what the camera said.
            if (const char* n = std::getenv("REC_E2E_LOG"))
                for (const std::string& l : core_log_tail(std::atoi(n)))
                    std::fprintf(stderr, "%s\n", l.c_str());
        },
        b);
    if (opt.raw_index)
        idx_raw_use_dev(nullptr);
    fstest::eject();
}

std::string card_image() { return g_image; }

sim::sd_card* card() { return dynamic_cast<sim::sd_card*>(sim::sd_sockets()[0].card()); }

std::vector<hmsg_t>& events() { return g_events; }

size_t count(hmsg_t code) { return size_t(std::count(g_events.begin(), g_events.end(), code)); }

bool wait_event(hmsg_t code, uint32_t timeout_ms, size_t already)
{
    const uint32_t end = now_ms() + timeout_ms;
    while (count(code) <= already) {
        if (now_ms() >= end)
            return false;
        dly_tsk(10);
    }
    return true;
}

void configure_movie(uint32_t split_mode, uint32_t length_s)
{
    // Output 1 is the movie (media kind 1): MP4 through the async stream, the stills beside it.
    ASSERT_GE(VMP_rec_set_mux_format(1, 3), 0);
    // The rate control, which also shares the bit-stream memory out: 2 Mbit/s.
    ASSERT_EQ(VMP_rec_set_rate_200c(1, RATE_BPS, 0, 0), 0);
    ASSERT_EQ(VMP_rec_cmd_200f(split_mode), 0);
    ASSERT_EQ(VMP_rec_cmd_201f(3750), 0); // the size limit in MB, as large as a file may be
    // GOP M 1, N 15, an IDR at every GOP, as the car recorder asks.
    VMP_rec_cmd_201e(1, 1, 15, 1);
    ASSERT_EQ(VMP_rec_cmd_2086(length_s), 0);
}

void reattach_card() { EXPECT_EQ(VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_ALL, &DCF_ARGS), 0); }

void remove_file(const char16_t* path) { EXPECT_EQ(ff_remove(path), 0); }

size movie_size()
{
    const rec_movie_info_t& m = rec_av_instances()[0].movie_cfg[0];
    return {int(m.width), int(m.height)};
}

int state() { return mw_recorder_cmd(REC_GET_STATE, mw_arg_t(mw_impl_ids().av_recorder), 0); }

int go(int target)
{
    VMP_config(target, STM_PIPE_AV | WAIT_FLAG);
    return state();
}

bool wait_state(int want, uint32_t timeout_ms)
{
    const uint32_t end = now_ms() + timeout_ms;
    while (state() != want) {
        if (now_ms() >= end)
            return false;
        dly_tsk(10);
    }
    return true;
}

std::vector<std::string> movies(const std::string& image)
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(image))
        if (p.size() > 4 && (p.substr(p.size() - 4) == ".MP4" || p.substr(p.size() - 4) == ".AVI"))
            out.push_back(p.substr(2)); // "::/DCIM/..." -> "/DCIM/..."
    std::sort(out.begin(), out.end());
    return out;
}

std::string host_copy(const std::string& image, const std::string& card_path, const std::string& as)
{
    const std::string host = fmt_fixture::temp_path(as);
    std::remove(host.c_str());
    sh("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + image + " ::" + card_path + " " + host);
    return host;
}

file_info probe(const std::string& f)
{
    static std::map<content_key, file_info> made;
    const content_key k = key_of(f);
    if (k.size == 0)
        return read_file_info(f); // nothing to read, or no file: never kept
    if (const auto it = made.find(k); it != made.end())
        return it->second;
    return made.emplace(k, read_file_info(f)).first->second;
}

namespace {

// Each run of ffprobe or ffmpeg loads a couple of hundred libraries, which costs more than reading
// a short movie: one ffprobe reads the streams, the container and the first packet with its
// picture; one ffmpeg decodes the file and copies its first picture out as an Annex B stream.
file_info read_file_info(const std::string& f)
{
    file_info r;
    // One line per stream: type, codec, size, rate, sample rate, channels, duration; then the
    // file's duration; then the first packet's stream type and the pictures it decoded to.
    const std::string jq_streams =
        " | jq -r '(.streams[] | [.codec_type, .codec_name, (.width // 0), (.height // 0), .r_frame_rate, "
        "(.sample_rate // \"0\"), (.channels // 0), (.duration // \"0\")] | @tsv), "
        "([\"format\", (.format.duration // \"0\")] | @tsv), "
        "(.packets_and_frames[]? | if .type == \"packet\" then [\"packet\", .codec_type] "
        "else [\"frame\", \"\\(.key_frame),\\(.pict_type)\"] end | @tsv)'";
    bool first_packet_video = false;
    std::vector<std::string> first_frames;
    for (const std::string& l : lines(sh("ffprobe -v error -show_streams -show_format -read_intervals %+#1 "
                                         "-show_entries packet=codec_type:frame=key_frame,pict_type -of json " +
                                         f + jq_streams))) {
        const std::vector<std::string> c = fields(l);
        if (c.size() == 2 && c[0] == "format")
            r.duration = num(c[1]);
        if (c.size() == 2 && c[0] == "packet")
            first_packet_video = c[1] == "video";
        if (c.size() == 2 && c[0] == "frame")
            first_frames.push_back(c[1]);
        if (c.size() != 8)
            continue;
        ++r.streams;
        // A data stream (the GPS track) is counted, its fields are no picture's or sound's.
        if (c[0] != "video" && c[0] != "audio")
            continue;
        stream_info& s = c[0] == "video" ? r.video : r.audio;
        s.codec = c[1];
        s.width = int(num(c[2]));
        s.height = int(num(c[3]));
        s.rate = c[4];
        s.sample_rate = int(num(c[5]));
        s.channels = int(num(c[6]));
        s.duration = num(c[7]);
    }
    // The first picture is what the file's first video packet decodes to. When the file does not
    // begin with a video packet, that packet is read on its own.
    if (!first_packet_video)
        first_frames = lines(sh("ffprobe -v error -select_streams v -read_intervals %+#1 "
                                "-show_entries frame=key_frame,pict_type -of csv=p=0 " + f));
    r.first_video_type = first_frames.empty() ? "" : frame_type(first_frames[0]);
    // The decode judges the file as a player takes it (the first picture and sound streams); the
    // copy beside it is the first picture's NAL units behind start codes.
    const std::string annexb = f + ".first.h264";
    std::remove(annexb.c_str());
    r.decode_errors = sh("ffmpeg -v error -xerror -i " + f + " -f null - -map '0:v?' -c copy -bsf:v h264_mp4toannexb "
                         "-frames:v 1 -f h264 " + annexb + " 2>&1");
    r.first_slice_nal = first_slice_nal_type(annexb);
    std::remove(annexb.c_str());
    const fmt_fixture::atom_walk walk = fmt_fixture::walk_atoms(f);
    r.atoms = walk.tree;
    r.atoms_ok = walk.ok;
    const std::string jq_mi =
        " | jq -r '.media.track[] | [.\"@type\", (.Duration // \"0\"), (.Width // \"0\"), (.Height // \"0\"), "
        "(.Format // \"\"), (.SamplingRate // \"0\"), (.FrameRate // \"0\"), (.Channels // \"0\")] | @tsv'";
    for (const std::string& l : lines(sh("mediainfo --Output=JSON " + f + jq_mi))) {
        const std::vector<std::string> c = fields(l);
        if (c.size() != 8)
            continue;
        if (c[0] == "General") {
            r.mi_duration = num(c[1]);
        } else if (c[0] == "Video") {
            r.mi_width = int(num(c[2])), r.mi_height = int(num(c[3]));
            r.mi_video_format = c[4], r.mi_frame_rate = num(c[6]);
        } else if (c[0] == "Audio") {
            r.mi_audio_format = c[4], r.mi_audio_rate = int(num(c[5]));
            r.mi_audio_channels = int(num(c[7]));
        }
    }
    return r;
}

} // namespace

int set_vin_mode(uint16_t mode)
{
    const uint16_t sel[2] = {mode, 0};
    return mw_recorder_cmd(REC_SET_VIN_MODE, mw_arg_t(mw_impl_ids().av_recorder), reinterpret_cast<mw_arg_t>(sel));
}

void set_size()
{
    if (vmp_cur_recorder() < 0) {
        ASSERT_EQ(go(0), 0);
    }
    // The input's video mode first: it sets the rates the sensor gives and the mode's own size,
    // which the picture size then replaces.
    ASSERT_EQ(mw_recorder_cmd(REC_VIDEO_MODE, mw_arg_t(mw_impl_ids().av_recorder), 0), 0);
    const uint32_t rec[5] = {1, WIDTH, HEIGHT, 2, 0};
    ASSERT_EQ(VMP_rec_cmd_200a(rec), 0);
}

std::vector<checked_file> check_card(const std::string& image, const std::string& tag)
{
    std::vector<checked_file> out;
    int n = 0;
    for (const std::string& m : movies(image)) {
        const std::string host =
            host_copy(image, m, tag + std::to_string(n++) + (m.ends_with(".AVI") ? ".avi" : ".mp4"));
        out.push_back({m, probe(host)});
        std::remove(host.c_str());
    }
    return out;
}

namespace {

// ffprobe's rate "30000/1001" as a number.
double rate_of(const std::string& r)
{
    const size_t slash = r.find('/');
    const double den = slash == std::string::npos ? 1 : num(r.substr(slash + 1));
    return den == 0 ? 0 : num(r.substr(0, slash)) / den;
}

} // namespace

void expect_plays(const checked_file& f, int width, int height)
{
    SCOPED_TRACE(f.name);
    const file_info& i = f.info;
    EXPECT_EQ(i.streams, 2);
    EXPECT_EQ(i.video.codec, "h264");
    EXPECT_EQ(i.video.width, width);
    EXPECT_EQ(i.video.height, height);
    EXPECT_EQ(i.audio.codec, "aac");
    EXPECT_EQ(i.audio.sample_rate, 48000);
    EXPECT_EQ(i.audio.channels, 2);
    EXPECT_EQ(i.decode_errors, "");
    EXPECT_EQ(i.first_video_type, "1,I");
    EXPECT_EQ(i.first_slice_nal, 5) << "the first picture is an IDR picture";
    EXPECT_NEAR(i.video.duration, i.audio.duration, 1024.0 / 48000 + 0.001);
    // mediainfo reads the same file.
    EXPECT_EQ(i.mi_video_format, "AVC");
    EXPECT_EQ(i.mi_width, width);
    EXPECT_EQ(i.mi_height, height);
    EXPECT_NEAR(i.mi_frame_rate, rate_of(i.video.rate), 0.001) << i.video.rate;
    EXPECT_EQ(i.mi_audio_format, "AAC");
    EXPECT_EQ(i.mi_audio_rate, 48000);
    EXPECT_EQ(i.mi_audio_channels, 2);
    EXPECT_NEAR(i.mi_duration, i.duration, 0.1);
    // A box a few bytes too large is read past by the players; the walk of the boxes sees it.
    EXPECT_TRUE(i.atoms_ok) << "AtomicParsley -T: " << i.atoms;
}

bool fsck_clean(const std::string& image, std::string* out)
{
    const std::string o = sh("fsck.fat -n " + image + " 2>&1");
    if (out)
        *out = o;
    return fstest::ok(o);
}

} // namespace rec_e2e
