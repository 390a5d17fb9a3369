// The sound-file demuxers on 20 minutes of each format (AAC, AC-3, MP3, WAV): parsed and fed to a
// decoder object that a null decoder empties, beside `ffmpeg -i F -c copy -f null -` on the same
// files in the same run, both in CPU time. Prints one BENCH line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "src/iav/iav_obj.h"
#include "src/mw/fmt/sound/fmt_sound_files.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "tests/support/bench_cpu.h"

namespace {

constexpr double TARGET = 1.5;

// A host file read as a middleware stream, so that the demuxer's own work is what is timed.
struct host_file {
    FILE* f = nullptr;
    int64_t length = 0;
    mw_stream_t ctx{0x01000001u, this};
    static host_file& of(mw_stream_t* c) { return *static_cast<host_file*>(c->inst); }
    static int open(mw_stream_t*, const void*, const void*) { return 0; }
    static int close(mw_stream_t*) { return 0; }
    static int32_t read(mw_stream_t* c, int32_t n, void* d) { return int32_t(std::fread(d, 1, size_t(n), of(c).f)); }
    static int seek(mw_stream_t* c, int64_t off, int32_t w) { return fseeko(of(c).f, off, w == 0 ? SEEK_SET : w == 1 ? SEEK_CUR : SEEK_END); }
    static int64_t pos(mw_stream_t* c) { return ftello(of(c).f); }
    static int64_t len(mw_stream_t* c) { return of(c).length; }
    static int eos(mw_stream_t* c) { return pos(c) >= of(c).length; }
};
const mw_stream_ops_t HOST_OPS = {nullptr,          nullptr,         nullptr,         host_file::open,
                                  host_file::close, host_file::read, nullptr,         host_file::seek,
                                  host_file::eos,   host_file::pos,  host_file::len,  nullptr};

} // namespace

int main()
{
    const std::string dir = "/tmp/fmt_audio_bench_" + std::to_string(getpid());
    // The coded formats are streams of frames: one minute coded, then joined twenty times, reads
    // as twenty minutes and costs a minute of encoding.
    const std::string sine = "ffmpeg -v error -y -f lavfi -i sine=f=440:d=";
    struct file_t {
        std::string name;
        const mw_format_impl_t* fmt;
        std::string make;
        bool joined;
    } files[] = {
        {"a.aac", &fmt_aacdemux, sine + "60:r=48000 -ac 2 -c:a aac -b:a 128k -f adts ", true},
        {"a.ac3", &fmt_ac3demux, sine + "60:r=48000 -ac 2 -c:a ac3 -b:a 192k -f ac3 ", true},
        {"a.mp3", &fmt_mp3demux, sine + "60:r=44100 -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 -f mp3 ", true},
        {"a.wav", &fmt_wavdemux, sine + "1200:r=16000 -ac 1 -c:a pcm_s16le ", false},
    };
    if (std::system(("mkdir -p " + dir).c_str()) != 0)
        return 1;
    for (const file_t& f : files) {
        const std::string path = dir + "/" + f.name;
        if (std::system((f.make + (f.joined ? path + ".min" : path)).c_str()) != 0)
            return 1;
        if (f.joined) {
            std::string cat = "cat";
            for (int i = 0; i < 20; ++i)
                cat += " " + path + ".min";
            if (std::system((cat + " > " + path + " && rm " + path + ".min").c_str()) != 0)
                return 1;
        }
    }

    double ours = 0;
    bool ok = true;
    fmt_fixture::run("audio_bench", [&] {
        const int obj = fmt_fixture::decoder_object(IAVOBJ_AUD_DEC, 256 * 1024, 32);
        for (const file_t& f : files) {
            host_file hf;
            hf.f = std::fopen((dir + "/" + f.name).c_str(), "rb");
            if (!hf.f) {
                ok = false;
                return;
            }
            fseeko(hf.f, 0, SEEK_END);
            hf.length = ftello(hf.f);
            fseeko(hf.f, 0, SEEK_SET);
            fmt_sound_t s{};
            s.p_source = {&HOST_OPS, &hf.ctx};
            fmt_fixture::attach_audio(s, obj);
            ctx_format_t* ctx = fmt_ctx_get();
            ctx->ctx_type = s.kind;
            ctx->rec = &s;
            const double t0 = cpu_now();
            uint64_t fed = 0;
            if (f.fmt->open(ctx) == 0) {
                while (f.fmt->process(ctx, FMT_OP_FORWARD, 16, 0) == 0 && s.valid) {
                    // The null decoder: every descriptor taken back at once.
                    while (const bits_info_t* d = iavobj_get_desc_rp(obj)) {
                        fed += bits_info_len(*d);
                        iavobj_update_desc_rp(obj);
                    }
                    if (s.apts == MAX_TIMESTAMP)
                        break;
                }
                f.fmt->close(ctx);
            }
            ours += cpu_now() - t0;
            ok = ok && s.valid && fed + s.data_pos == uint64_t(hf.length);
            fmt_ctx_release(ctx);
            std::fclose(hf.f);
        }
    });

    const double c0 = children_cpu();
    for (const file_t& f : files)
        ok = ok && std::system(("ffmpeg -v error -i " + dir + "/" + f.name + " -c copy -f null -").c_str()) == 0;
    const double theirs = children_cpu() - c0;
    std::system(("rm -rf " + dir).c_str());
    const double ratio = theirs > 0 ? ours / theirs : 0;
    std::printf("BENCH fmt_audio_demux: %.3f s vs ffmpeg -c copy %.3f s = ratio %.2f, target <= %.1f: %s\n", ours,
                theirs, ratio, TARGET, ok && ratio <= TARGET ? "held" : "missed");
    return ok ? 0 : 1;
}
