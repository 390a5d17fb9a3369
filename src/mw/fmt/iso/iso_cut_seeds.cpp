// Makes the rebuild fuzz targets' seeds from real recordings cut short: for each ISO muxer a
// camera records a few seconds of low-rate video with AAC sound (and a text track in the MP4 and
// the MOV) onto a card, the card's supply goes in the middle, and the movie and its
// index file left on the card become one seed (iso_cut_input.h's layout).
//   iso_cut_seeds OUT_DIR     (writes OUT_DIR/iso_recover/ and OUT_DIR/msmp4_recover/)
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/board/sd_card.h"
#include "sim/kernel/itron.h"
#include "sim/soc/sd_slot.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/iso/iso_cut_input.h"
#include "src/mw/fmt/iso/msmp4mux.h"
#include "src/mw/fmt/iso/msmp4mux_int.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_sys.h"

namespace {

namespace fx = fmt_fixture;

struct kind {
    const char* target;
    const char* seed;
    uint32_t type;
    const mw_format_impl_t* impl;
    int text_tracks;
    uint32_t cut_ms;
    const char* movie = "TAVO0001.MP4";
    fx::sound audio = fx::sound::aac;
};
// Every movie is recorded as the fuzz targets' card holds it, "TAVO0001.MP4" (the rebuild's
// writer follows the file's brand, not its name). Cuts past the two whole groups a rebuild needs (a second of video), at different points of
// a group.
const kind KINDS[] = {
    {"iso_recover", "cut_mp4", ISOMUX_MP4, &fmt_mp4mux, 1, 4300},
    {"iso_recover", "cut_mov", ISOMUX_MOV, &fmt_movmux, 1, 4700},
    {"iso_recover", "cut_3gp", ISOMUX_3GP, &fmt_3gpmux, 0, 4100},
    {"msmp4_recover", "cut_profile_mp4", ISOMUX_MSMP4, &fmt_msmp4mux, 0, 4500},
    {"avi_recover", "cut_avi", 0, &fmt_avimux, 1, 4300, "TAVO0001.AVI"},
    {"avchd_recover", "cut_mts", 0, &fmt_avchdmux, 0, 4300, "TAVO0001.MTS", fx::sound::ac3},
};

UD now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return systim_to_ms(t);
}

// Records kind k until its cut; false when the recording could not start.
bool record_and_cut(const kind& k)
{
    if (!fx::start_camera())
        return false;
    const mw_stream_ops_t* sops = mwst::ops_of(mw_impl_ids().aio_stream_id);
    if (!sops)
        return false;
    fx::recording_options ro;
    ro.width = 320;
    ro.height = 180;
    ro.bitrate = 96000;
    ro.audio = k.audio;
    // AC-3 (the AVCHD clip's sound) has no 16 kHz rate.
    ro.srate = k.audio == fx::sound::ac3 ? 48000 : 16000;
    ro.channels = k.audio == fx::sound::ac3 ? 2 : 1;
    ro.sound_seconds = 4;
    ro.text_tracks = k.text_tracks;
    fx::recording rec(ro);
    void* idx_buf = nullptr;
    if (mw_mpl_get(1, &idx_buf, nullptr, std::max({ISO_IDX_BUF_SIZE, MSMP4_IDX_BUF_SIZE, AVI_IDX_BUF_SIZE, AVCHD_EP_BUF_BYTES})) != 0)
        return false;
    fmt_movie_t mv{};
    rec.fill(mv);
    const std::u16string path = fx::card_path(k.movie);
    std::copy(path.begin(), path.end(), mv.fname);
    std::copy(path.begin(), path.end(), mv.idx_fname);
    mv.p_source = {sops, mw_stream_ctx_alloc()};
    mv.idx_ops = &idx_temp_ops;
    mv.idx = mw_index_alloc_context();
    mv.idx_buf = reinterpret_cast<uintptr_t>(idx_buf);
    mv.rdbuf_enable = 1;
    mv.cut_enable = 1;
    mv.max_sec = 6;
    mv.limit = 300; // KB: the index file is sized for this much movie, a few seconds
    // The AVCHD muxer sizes its index file by the limit too, and needs more than that.
    if (k.audio == fx::sound::ac3)
        mv.limit = 4000;
    ctx_format_t* ctx = fmt_ctx_get();
    if (!ctx)
        return false;
    ctx->ctx_type = FMT_KIND_MOVIE;
    ctx->rec = &mv;
    const UD start = now_ms();
    rec.start();
    if (k.impl->open(ctx) != 0)
        return false;
    for (;;) {
        const int r = k.impl->process(ctx, 5, 0, 0);
        rec.release_taken(mv);
        if (r < 0 && r != -2)
            return false;
        if (now_ms() - start >= k.cut_ms) {
            dynamic_cast<sim::sd_card*>(sim::sd_sockets()[0].card())->lose_power();
            return true;
        }
        if (r == -2 || r == 0)
            dly_tsk(20);
    }
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: iso_cut_seeds OUT_DIR\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    int made = 0;
    for (const kind& k : KINDS) {
        fx::options o;
        o.card_sectors = 64 * 1024;
        bool cut = false;
        fx::run(std::string("cut_seed_") + k.target, [&] { cut = record_and_cut(k); }, o);
        if (!cut) {
            std::fprintf(stderr, "iso_cut_seeds: %s: the recording did not start\n", k.seed);
            continue;
        }
        const std::string image = fx::card_image();
        const auto seed = iso_cut::join(bytes_of(mwst::card_file(image, "TAVO0001.IDX")), bytes_of(mwst::card_file(image, k.movie)));
        std::filesystem::remove(image);
        std::filesystem::create_directories(out / k.target);
        std::ofstream f(out / k.target / k.seed, std::ios::binary);
        f.write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
        made += f.good() ? 1 : 0;
    }
    std::printf("iso_cut_seeds: %d movies cut short\n", made);
    return made == int(std::size(KINDS)) ? 0 : 1;
}
