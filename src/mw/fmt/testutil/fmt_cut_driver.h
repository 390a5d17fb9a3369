// The muxers' power-cut driver, for their rebuild tests: a camera records in short files through
// a muxer, the card's supply goes at a plan's moment (during the recording, during the close of a
// file, or during the index file's preallocation); a fresh camera on the card rebuilds what it
// finds (a cut may hit that rebuild too, and a further camera finishes it); the card is then judged
// as a user's PC would: fsck.fat finds at most lost clusters, the movies play without a word, they
// hold at least all but one IDR period and a second of what was recorded before the cut, their
// pictures are exactly the first pictures the encoder coded, and files closed before the cut are as
// they were. What differs from muxer to muxer comes in a cut_muxer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"

namespace fmt_fixture {

enum class cut_at { recording, close, prealloc };

struct cut_plan {
    uint64_t seed = 0;
    uint32_t t_ms = 0;          // the cut (or, for a close, the end of the recording), from 2 s before the start
    cut_at where = cut_at::recording;
    int64_t writes = 0;         // block writes that still reach the card, for close and prealloc
    int64_t rebuild_writes = -1; // a cut of the rebuild after that many block writes; -1 none
    uint32_t split_sec = 3;
    uint16_t M = 1, N = 15;
    uint32_t idr_interval = 1;
};

struct cut_recorded {
    std::vector<std::string> files;  // in recording order
    std::vector<std::string> closed; // closed before any cut was armed
    std::vector<std::vector<uint8_t>> coded;
    double idr_seconds = 0;
    uint32_t start_ms = 0; // the recording's start
    uint32_t cut_ms = 0;   // the moment the card stopped taking writes
};

// What a PC found on the card.
struct cut_judged {
    std::vector<std::string> pictures; // the movies' pictures, decoded, in file order
    double seconds = 0;
    std::string created; // what the first movie's check noted (its creation time)
};

struct cut_muxer {
    const mw_format_impl_t* impl = nullptr;
    uint32_t card_sectors = 128 * 1024;
    uint32_t idx_buf_size = 0;   // the index buffer the muxer is lent
    uint32_t movie_at = 0;       // the movie record's image in the index store
    std::string (*name)(int n) = nullptr; // the n-th file of a recording
    // In the camera before the recording: the muxer's settings, the recording's options.
    std::function<void(recording_options&)> setup;
    // Each file's record before its open (may be empty).
    std::function<void(fmt_movie_t&)> file;
    // A card cut at the preallocation takes no more writes: the recording stops at the plan's
    // moment all the same (else it runs until the muxer fails).
    bool stop_after_prealloc_cut = false;
    // The rebuild of one movie (its record read back, on the open store; p_source's ops set):
    // 0 rebuilt; index_closed when the rebuild closed the store itself.
    std::function<int(ctx_index_t& store, fmt_movie_t& mv, bool& index_closed)> rebuild;
    // One movie on the PC (a host copy): played, walked, its seconds; pictures' digests into md5.
    std::function<double(const std::string& host, const std::string& md5, cut_judged& j)> check;
    const char* movie_names; // fsck's lines naming the movies (a regex)
    bool passthrough = false; // the coded stream decoded picture for picture
};

// The recording up to the cut; the card is fx::card_image().
cut_recorded record_cut(const cut_plan& p, const cut_muxer& m, const std::string& name);
// What a fresh camera does with each movie an index file was left for: the movie's record read
// back, the rebuild run, a movie that cannot be rebuilt discarded with its index (discard). The
// block writes it made; each movie's result into results (when given).
uint64_t rebuild_cut(const cut_recorded& r, const cut_muxer& m, const std::string& image, int64_t cut_writes,
                     std::vector<int>* results = nullptr, bool discard = true);
// fsck.fat's report judged, every movie checked; its pictures and seconds.
cut_judged judge_cut(const std::string& image, const cut_recorded& r, const cut_muxer& m, const std::string& name);
// The coded stream's pictures, decoded.
std::vector<std::string> coded_pictures(const cut_recorded& r, const cut_muxer& m, const std::string& name);
// The framemd5 lines' digests.
std::vector<std::string> md5_lines(const std::string& framemd5);
bool prefix_of(const std::vector<std::string>& got, const std::vector<std::string>& want);
// Lines of fsck.fat -n that a power cut may leave: lost clusters, a stale free count, a file
// whose chain runs past its size (named by names).
std::string cut_fsck_lines(const std::string& report, const char* names);
// The whole plan: recorded, cut, rebuilt (twice when the rebuild is cut), judged. file_slack_s:
// seconds the muxer may lose in each file closed and in the last, beyond the IDR period and a
// second.
void run_cut_plan(const cut_plan& p, const cut_muxer& m, const std::string& what, double file_slack_s = 0);
// A copy of a card image beside it.
std::string image_copy(const std::string& image, const std::string& suffix);

} // namespace fmt_fixture
