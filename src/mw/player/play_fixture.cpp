/*
 * Boots a simulated camera around a test body and records what the player produces. run builds a
 * FAT image holding the requested files, inserts it and boots; bring_up then hooks two collectors,
 * one for application messages and one for decoded pictures. The body drives the player and reads
 * both lists, sleeping in wait_event until a message arrives. hash_pictures turns the kept planes
 * into MD5s that compare with framemd5 of a host file. The lists are shared by the whole process
 * and emptied by the next bring_up, so a test can still examine them after run returns.
 */
#include "src/mw/player/play_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <sstream>

#include "sim/board/nand_chip.h"
#include "sim/dsp/dsp_decode.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/kernel/harness.h"
#include "sim/machine/clock.h"
#include "sim/soc/hdmi.h"
#include "sim/soc/nand_bus.h"
#include "sim/soc/soc.h"
#include "sim/kernel/itron.h"
#include "src/comsvc/rct/rct.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/nftl/nftl.h"
#include "src/fio/nftl_api.h"
#include "src/fio/storage_start.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/audio/audio_sys.h"
#include "src/mw/fmt/iso/iso_demux.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_sys.h"
#include "src/mw/player/play_camera.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/hdmi/hdmi.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/ui/display.h"
#include "tests/support/core_log_lines.h"

namespace play_e2e {
namespace {

std::vector<hmsg_t> g_events;
std::vector<picture> g_pictures;
std::string g_card;
constexpr int DRIVE_D = 3;

// Set with every message posted: wait_event sleeps on it rather than looking every few
// milliseconds (a minute's play would wake the waiting task thousands of times for nothing).
ID g_posted = 0;

// The message is stored before the flag is set, so a task woken by the flag finds it in the list.
// Posts can come from outside a task, where only the iset_flg form of the call may be used.
void collect(hmsg_t m)
{
    g_events.push_back(m);
    if (g_posted > 0)
        sns_ctx() ? iset_flg(g_posted, 1) : set_flg(g_posted, 1);
}

// The planes as ffmpeg's rawvideo yuv420p lays them out: Y, U, V.
std::string planes_of(const sim::dsp_picture& p)
{
    std::string bytes;
    bytes.reserve(p.y.size() + p.u.size() + p.v.size());
    bytes.append(p.y.begin(), p.y.end());
    bytes.append(p.u.begin(), p.u.end());
    bytes.append(p.v.begin(), p.v.end());
    return bytes;
}

// The uint64_t start value makes accumulate add in 64 bits; a plain 0 would add in int, which a
// large picture can overflow. An empty plane gives 0.0 instead of a division by zero.
double luma_mean_of(const sim::dsp_picture& p)
{
    return p.y.empty() ? 0.0 : double(std::accumulate(p.y.begin(), p.y.end(), uint64_t(0))) / double(p.y.size());
}

// The lists are emptied and the flag made before the callback and the tap go in, so nothing posted
// through them is lost or mixed with the last run's. A failed ASSERT leaves only this function,
// which is why run checks for it before calling the body.
void bring_up(const options& opt)
{
    ASSERT_TRUE(play_camera::start());
    g_events.clear();
    g_pictures.clear();
    const T_CFLG flag{TA_TFIFO, 0};
    g_posted = acre_flg(&flag);
    ASSERT_GT(g_posted, 0);
    mw_set_app_callback(collect);
    mw_set_active_drive(DRIVE_D);
    // The two switches are captured by value. Size and time are recorded even when the planes are
    // not kept.
    sim::harness_dsp().set_decode_tap([keep = opt.keep_planes, means = opt.luma_means](const sim::decoded_picture& p) {
        g_pictures.push_back({keep ? planes_of(p.planes()) : std::string(), p.w, p.h,
                              uint32_t(sim::clock_now() / sim::MS), "", means ? luma_mean_of(p.planes()) : 0.0});
    });
}

} // namespace

std::string sh(const std::string& cmd) { return fmt_fixture::sh(cmd); }

// Each char is widened by itself, which suits ASCII names only. Slashes are not converted: a
// card_file named DCIM/A.MP4 must be given here with a backslash.
std::u16string card_path(const std::string& name)
{
    std::u16string p = u"D:\\";
    for (char c : name)
        p += char16_t(c);
    return p;
}

// The folder is made on the first call only; later calls return the same path.
std::string host_dir()
{
    static const std::string d = [] {
        const std::string p = fmt_fixture::temp_path("play_e2e");
        sh("mkdir -p " + p);
        return p;
    }();
    return d;
}

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

void run(const std::string& name, const std::function<void()>& body, const options& opt)
{
    const std::string image = fstest::make_fat_image("play_e2e_" + name, "", opt.card_sectors);
    ASSERT_FALSE(image.empty());
    g_card = image;
    std::vector<std::string> made;
    for (const card_file& f : opt.files) {
        // Folders first (DCIM/100MEDIA/...), each once.
        for (size_t at = f.name.find('/'); at != std::string::npos; at = f.name.find('/', at + 1)) {
            // DCIM/100MEDIA/A.MP4 gives DCIM, then DCIM/100MEDIA, so a parent exists before its
            // child. made spans all the files, so a second movie in the same folder does not run
            // mmd again.
            const std::string dir = f.name.substr(0, at);
            if (std::find(made.begin(), made.end(), dir) != made.end())
                continue;
            made.push_back(dir);
            const std::string out = fstest::mtools("mmd", image, "::" + dir);
            ASSERT_TRUE(fstest::ok(out)) << out;
        }
        const std::string out = fstest::mtools("mcopy", image, f.host + " ::" + f.name);
        ASSERT_TRUE(fstest::ok(out)) << out;
    }
    fstest::insert(image);
    iav_fixture::boot_options b;
    b.mode = 1;
    b.harness.board = true;
    const std::string nand = host_dir() + "/" + name + "_nand.img";
    iav_fixture::run_booted(
        [&] {
            // The chip goes into its socket before bring_up, because storage comes up there.
            if (opt.nand) {
                sim::nand_chip_config c;
                c.image = nand;
                std::string error;
                auto chip = sim::nand_chip::open(c, error);
                ASSERT_TRUE(chip) << error;
                sim::nand_board_socket().insert(std::move(chip));
                nftl_forget(nftl_part(NAND_PART_STG));
                nftl_forget(nftl_part(NAND_PART_STG2));
            }
            bring_up(opt);
            if (!::testing::Test::HasFatalFailure())
                body();
            // Both hooks are let go while the kernel still runs. With g_posted at 0, collect
            // touches no flag.
            sim::harness_dsp().set_decode_tap(nullptr);
            g_posted = 0; // the flag ends with this run's kernel
            if (opt.nand) {
                // The partitions that came up are closed while their chip is still in the socket.
                for (int p : {NAND_PART_STG, NAND_PART_STG2})
                    if (nftl_api_is_init(p))
                        nftl_api_deinit(p);
                sim::nand_board_socket().remove();
            }
            // PLAY_E2E_LOG=n: the last n console lines of the run.
            if (const char* n = std::getenv("PLAY_E2E_LOG"))
                for (const std::string& l : core_log_tail(std::atoi(n)))
                    std::fprintf(stderr, "%s\n", l.c_str());
        },
        b);
    fstest::eject();
    // Removing the image lets the next run of this name start from a blank chip. Without opt.nand
    // there is none, and the failed remove is harmless.
    std::remove(nand.c_str());
}

void hdmi_on()
{
    constexpr uint32_t MODE_720P60 = 1;
    vout_init();
    ASSERT_EQ(hdmi_drv_init(), 0);
    sim::harness_soc().hdmi().plug(sim::HDMI_BUILTIN_EDID);
    dly_tsk(1200); // the hot-plug monitor sees the sink
    ASSERT_EQ(mw_display_cmd(DISP_START, 0, 0), 0);
    uint32_t status = 0;
    ASSERT_GE(disp_hdmi_check(&status), 0);
    ASSERT_EQ(disp_config_device(DISP_DEV_HDMI, MODE_720P60, 2, 0), 0);
    ASSERT_EQ(disp_enable_layer(DISP_LAYER_VIDEO), 0);
}

std::vector<hmsg_t>& events() { return g_events; }
const std::string& card_image() { return g_card; }
size_t count(hmsg_t code) { return size_t(std::count(g_events.begin(), g_events.end(), code)); }

// Counting covers the whole run, so for a repeated message take count(code) before the action and
// pass it as already: with 1 seen before, the wait ends at the second. A message posted between
// that count and this call is not missed.
bool wait_event(hmsg_t code, uint32_t timeout_ms, size_t already)
{
    // start also anchors the rounding at the end: a message seen 37 ms in leaves a remainder of 7,
    // and 3 ms more bring the return to 40 ms.
    const uint32_t start = now_ms(), end = start + timeout_ms;
    for (;;) {
        // Cleared before the look: a message posted after it ends the wait below at once.
        if (g_posted > 0)
            clr_flg(g_posted, 0);
        // The look comes before the deadline check, so a message already there counts even when
        // the time is up.
        if (count(code) > already)
            break;
        const uint32_t now = now_ms();
        if (now >= end)
            return false;
        FLGPTN got = 0;
        // Without a flag, or when the wait times out or fails, this falls back to a 10 ms delay
        // and another look.
        if (g_posted <= 0 || twai_flg(g_posted, 1, TWF_ORW, &got, TMO(end - now)) != E_OK)
            dly_tsk(10);
    }
    // The wait ends on a 10 ms step from its start, as a look every 10 ms would: what the test
    // checks next (a message that follows within the step) finds the camera as it always did.
    if (const uint32_t into = (now_ms() - start) % 10)
        dly_tsk(10 - into);
    return true;
}

std::vector<picture>& pictures() { return g_pictures; }

// Needs planes kept by options::keep_planes, and pictures all of the first one's size, since the
// raw file is cut into frames by that size alone. Hashes are matched to pictures by position.
void hash_pictures()
{
    if (g_pictures.empty())
        return;
    const std::string raw = host_dir() + "/decoded.yuv";
    {
        std::FILE* f = std::fopen(raw.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (const picture& p : g_pictures)
            std::fwrite(p.planes.data(), 1, p.planes.size(), f);
        std::fclose(f);
    }
    const picture& first = g_pictures.front();
    const std::vector<std::string> md5 = framemd5_of("-f rawvideo -pix_fmt yuv420p -s " + std::to_string(first.w) + "x" +
                                                     std::to_string(first.h) + " -i " + raw);
    for (size_t i = 0; i < g_pictures.size() && i < md5.size(); ++i) {
        g_pictures[i].md5 = md5[i];
        g_pictures[i].planes.clear();
    }
    std::remove(raw.c_str()); // hundreds of megabytes after a long run
}

std::vector<std::string> framemd5(const std::string& host) { return framemd5_of("-i " + host + " -map 0:v"); }

std::vector<std::string> framemd5_of(const std::string& input)
{
    std::vector<std::string> out;
    std::istringstream in(sh("ffmpeg -v error " + input + " -pix_fmt yuv420p -f framemd5 -"));
    for (std::string l; std::getline(in, l);) {
        if (l.empty() || l[0] == '#')
            continue;
        // The hash is the last comma-separated field of a framemd5 line, padded with spaces that
        // are stripped below.
        const size_t comma = l.rfind(',');
        if (comma == std::string::npos)
            continue;
        std::string h = l.substr(comma + 1);
        h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
        out.push_back(h);
    }
    return out;
}

// Any output from ffmpeg fails the test, but the path is returned regardless. The container
// follows from the extension in name.
std::string make_clip(const std::string& name, int w, int h, int fps, double seconds, int gop, bool audio,
                      int audio_rate, const std::string& vf)
{
    const std::string host = host_dir() + "/" + name;
    std::ostringstream cmd;
    cmd << "ffmpeg -v error -y -f lavfi -i testsrc=size=" << w << "x" << h << ":rate=" << fps;
    if (audio)
        cmd << " -f lavfi -i sine=frequency=1000:sample_rate=" << audio_rate;
    // Equal maximum and minimum key intervals with scene-cut detection off put a key frame exactly
    // every gop frames: 0, 15, 30 for a gop of 15. set_gop_entry relies on that regularity.
    // setsar=1 comes last in the filter chain, so the samples end up square whatever vf does.
    cmd << " -t " << seconds << " -vf " << (vf.empty() ? "" : vf + ",") << "setsar=1 -c:v libx264 -bf 0 -g " << gop
        << " -keyint_min " << gop
        << " -sc_threshold 0 -pix_fmt yuv420p";
    if (audio)
        cmd << " -c:a aac -b:a 64k";
    cmd << " " << host;
    EXPECT_EQ(sh(cmd.str()), "");
    return host;
}

// Call it before opening the clip. The first packet's duration stands for every frame, so the rate
// must be constant: a time base of 1/15360 and a duration of 512 mean 15360 / 512 = 30 frames a
// second.
void set_gop_entry(const std::string& host, int gop)
{
    // The clip's own timing as ffprobe reads it: the time base and the first sample's duration.
    const std::string tb =
        sh("ffprobe -v error -select_streams v -show_entries stream=time_base -of csv=p=0 " + host);
    const std::string d =
        sh("ffprobe -v error -select_streams v -show_entries packet=duration -of csv=p=0 " + host + " | head -1");
    const uint32_t delta = uint32_t(std::stoul(d));
    const uint32_t scale = uint32_t(std::stoul(tb.substr(tb.find('/') + 1)));
    const fmt_isodemux_gop_arg_t a{0xffff, 0xffff, delta, scale, 1, uint16_t(gop), 0, 1};
    ASSERT_EQ(VMP_play_set_iso_udta_param(&a), 0);
}

} // namespace play_e2e
