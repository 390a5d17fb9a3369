// The movie editor's merge of two 1080p30 camera clips of two minutes each (pre-coded H.264 and
// 48 kHz stereo AAC, recorded by the MP4 muxer onto a simulated card): both clips put in the ISO
// edit list, then the merge command sent and its event awaited, in CPU time. In the same run ffmpeg
// joins the same two files (`-f concat -c copy`). One BENCH line; the merged movie must hold every
// picture of both clips (ffprobe's packet count, as ffmpeg's join) for it to hold.
// ENV: EDIT_MERGE_BENCH_SECONDS, each clip's length (a multiple of 10).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/kernel/itron.h"
#include "src/app/app_mw_edit.h"
#include "src/mw/bench/bench_streams.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/testutil/edit_check.h"
#include "src/mw/player/edt_mgr.h"

namespace fx = fmt_fixture;
using namespace bench_streams;

namespace {

constexpr double TARGET = 1.0;
constexpr uint32_t FPS = 30, GOP = 30, CHUNK_SECONDS = 10;
constexpr uint32_t VIDEO_LEAD = 60, PROCESS_COUNT = 20;
constexpr uint32_t BRATE = 8000000;

hmsg_t g_event = 0;
void on_event(hmsg_t e) { g_event = e; }

struct merge_result {
    double cpu = 0;
    hmsg_t event = 0;
};

// Both clips in the edit list and the merge sent; the clock stops at the editor's event.
merge_result merge(const char* first, const char* second)
{
    merge_result res;
    if (!fx::start_camera() || !edit_check::start_movie_editor(on_event))
        return res;
    for (const char* f : {first, second}) {
        if (app_editor_setup_edit(APP_EDIT_ISO, fx::card_path(f).c_str()) != 0)
            return res;
    }
    g_event = 0;
    const double t0 = cpu_now();
    if (app_editor_merge(APP_EDIT_ISO) != 0)
        return res;
    // An hour of simulated time at most: the card's writes take simulated time.
    for (int ms = 0; ms < 3600000 && g_event == 0; ms += 10)
        dly_tsk(10);
    res.cpu = cpu_now() - t0;
    res.event = g_event;
    return res;
}

// ffprobe's count of a movie's video packets (0 when it cannot read it).
uint32_t pictures(const std::string& movie)
{
    const std::string out = fx::sh("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                   "stream=nb_read_packets -of csv=p=0 " + movie);
    return uint32_t(std::strtoul(out.c_str(), nullptr, 10));
}

} // namespace

int main()
{
    const uint32_t seconds = bench_seconds("EDIT_MERGE_BENCH_SECONDS", CHUNK_SECONDS, 120);
    const std::string dir = "/tmp/edit_merge_bench_" + std::to_string(getpid());
    const streams st = make_streams(dir, seconds, CHUNK_SECONDS, FPS, GOP, "8M");
    if (!st.ok) {
        std::printf("edit_merge_bench: could not make the streams\n");
        std::system(("rm -rf " + dir).c_str());
        return 1;
    }
    const char* names[2] = {"CLIPA.MP4", "CLIPB.MP4"};
    bool recorded = true;
    fx::options o;
    o.card_sectors = 2u << 20; // 1 GiB, FAT32
    fx::run("edit_merge_bench_rec", [&] {
        for (const char* n : names) {
            const movie_plan plan{&fmt_mp4mux, n, ISO_IDX_BUF_SIZE, seconds, FPS, GOP, VIDEO_LEAD, PROCESS_COUNT,
                                  BRATE + 128000};
            recorded = recorded && record_movie(plan, st.chunk, st.aac, "").ok;
        }
    }, o);
    const std::string card = fx::card_image();
    // ffmpeg's join of the same two files, as a PC reads them off the card.
    const std::string a = dir + "/a.mp4", b = dir + "/b.mp4", list = dir + "/list.txt", joined = dir + "/joined.mp4";
    bool ff_ok = recorded && fx::sh("mcopy -o -n -i " + card + " ::" + names[0] + " " + a).empty() &&
                 fx::sh("mcopy -o -n -i " + card + " ::" + names[1] + " " + b).empty();
    std::ofstream(list) << "file '" << a << "'\nfile '" << b << "'\n";
    const uint32_t want = ff_ok ? pictures(a) + pictures(b) : 0;
    const double c0 = children_cpu();
    ff_ok = ff_ok &&
            std::system(("ffmpeg -nostdin -v error -y -f concat -safe 0 -i " + list + " -c copy " + joined).c_str()) == 0;
    const double ff = children_cpu() - c0;
    const uint32_t ff_pictures = ff_ok ? pictures(joined) : 0;
    std::system(("rm -f " + a + " " + b + " " + joined).c_str());

    merge_result m;
    if (recorded) {
        fx::options po;
        po.image = card;
        fx::run("edit_merge_bench", [&] { m = merge(names[0], names[1]); }, po);
    }
    const std::string merged = dir + "/merged.mp4";
    const bool got = m.event == HMSG_EDTMGR_DONE && fx::sh("mcopy -o -n -i " + card + " ::" + names[0] + " " + merged).empty();
    const uint32_t ours = got ? pictures(merged) : 0;
    std::remove(card.c_str());
    // Each clip ends at its last GOP's first picture (the muxer's cut back to a whole GOP at close).
    const bool ok = got && ff_ok && want > 2 * (seconds - 1) * FPS && ours == want && ff_pictures == want;
    if (!ok)
        std::printf("edit_merge_bench: recorded %d, editor event %x, pictures %u, merged %u, ffmpeg %u\n",
                    int(recorded), unsigned(m.event), unsigned(want), unsigned(ours), unsigned(ff_pictures));
    line("edit_merge", "-f concat -c copy", m.cpu, ff, ok, TARGET);
    std::printf("edit_merge_bench: two clips of %u s merged into %u pictures\n", unsigned(seconds), unsigned(ours));
    std::system(("rm -rf " + dir).c_str());
    return ok ? 0 : 1;
}
