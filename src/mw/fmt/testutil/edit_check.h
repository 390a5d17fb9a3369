// What the editor tests share: a card image copied, an edit run in a fresh camera on it, and the
// card and its movies judged with the PC's tools (mtools, ffmpeg, ffprobe, fsck.fat).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "src/mw/fmt/fmt_edit.h"
#include "src/mw/mw_sys.h"

namespace edit_check {

// The pictures' digests of a movie (ffmpeg's framemd5, edit lists ignored).
std::vector<std::string> md5s(const std::string& host);
// A host copy of a card file, named after the image ("" when the card has no such file).
std::string host_copy(const std::string& image, const std::string& name);
// A copy of a card image under the test folder, named name.img.
std::string copy_image(const std::string& image, const std::string& name);
// The files of the card's root (or of a folder), sorted.
std::vector<std::string> card_names(const std::string& image, const std::string& folder = "");
// The clusters of a card file, in order (mshowfat's runs).
std::vector<uint32_t> chain(const std::string& image, const std::string& name);
uint32_t cluster_bytes(const std::string& image);
// How many of the clusters are not among those of from (media written, not moved; or left behind).
size_t not_in(const std::set<uint32_t>& clusters, const std::set<uint32_t>& from);
std::string fsck(const std::string& image);
bool fsck_clean(const std::string& report);
// Lines of fsck.fat -n a power cut may leave: lost clusters, a stale free count, a chain longer
// than its file.
std::string unexpected_fsck_lines(const std::string& report);

// The editor's process on an edit list, as the movie editor calls it, on a copy of image.
struct edit_run {
    int result = 0;
    uint64_t writes = 0; // block writes the operation made
    std::string image;
    std::string log;
};
// Runs call in a fresh camera on a copy of image named tag (its card cut after cut_writes block
// writes); before runs first.
edit_run run_call(const std::string& image, const std::string& tag, const std::function<int()>& call,
                  int64_t cut_writes = -1, const std::function<void()>& before = {});
// The run's card copy and every host copy made of it removed (the disk is shared).
void discard(const edit_run& r);
// Inside a camera run: the movie editor as the start-up brings it up (registered, its contexts
// made), its events going to events; false when it would not register.
bool start_movie_editor(mw_app_callback_t events);
// The edit list of card-root names with the two marks.
edtmgr_ctx_t edit_list(const std::vector<std::string>& names, uint32_t a, uint32_t b);

// A camera movie for an editor test: recorded by the camera's muxer (its own layout and tables),
// with AAC sound of the given channels.
struct camera_clip {
    const char* file; // at the card's root
    uint16_t width, height;
    uint32_t channels;
    const mw_format_impl_t* muxer;
    uint32_t idx_buf;
};
// Each clip recorded for record_ms in a fresh camera, GOP pictures a group, onto one card image
// (image, a new one when empty); the image's path.
std::string record_clips(const std::vector<camera_clip>& clips, uint32_t gop, uint32_t record_ms, std::string image = "");

// What ffmpeg makes of a movie: its pictures' digests, its streams' durations, and every word
// either tool said about it (nothing, for a sound file).
struct probed {
    std::vector<std::string> md5;
    double v = 0, a = 0;
    std::string errors;
};
probed probe(const std::string& host);

// A movie the recorder split into three segment files (one clip three times, as the media-file
// manager names segments) and edited as one movie on one time line through an editor's table: each
// card file afterwards holds exactly its stretch of segment pictures, and the manager finds the
// movies' segments again; fsck.fat finds the card clean.
struct split_movie {
    std::string image;            // a card with the clip at its root as CLIP.<ext>
    std::string host;             // the clip
    std::vector<std::string> md5; // its pictures
    uint32_t frame = 0;           // ticks of one picture
    std::string ext;              // "MP4", "AVI"
    const mw_format_impl_t* editor = nullptr;
    std::function<void()> before; // the camera's further set-up before each edit
    // Judges one movie against the pictures it must hold.
    std::function<void(const std::string& host, const std::vector<std::string>& want, const std::string& what)> check;
};
void split_movie_edits(const split_movie& m);
// The same for a test's clip (its image, host, md5 fields) and the editor's movie check.
template <typename Clip, typename Check>
void split_movie_edits(const Clip& c, uint32_t frame, const char* ext, const mw_format_impl_t& editor, Check check)
{
    split_movie m;
    m.image = c.image;
    m.host = c.host;
    m.md5 = c.md5;
    m.frame = frame;
    m.ext = ext;
    m.editor = &editor;
    m.check = check;
    split_movie_edits(m);
}

} // namespace edit_check

namespace edit_check {

// Power cuts: an edit cut after a chosen block write, then a fresh camera's first editor
// operation (a merge of the first movie alone, which changes nothing) settles what the cut left.
// The card's movies must then play without a word and hold every source picture exactly once
// (edit undone) or exactly the pictures the edit keeps (edit finished); fsck.fat finds
// at most lost clusters, no working file stays, and a source put back is back byte for byte.
struct cut_case {
    const char* name;
    std::string image;              // the card before the edit
    uint32_t op, mode;
    std::vector<std::string> names; // the edit list: card paths ("DCIM/100MEDIA/TAVO0001.AVI")
    uint32_t a, b;                  // marks, ticks
    int copies;                     // times the clip's pictures are on the card
    // The clip's pictures [from, to) a finished edit keeps (to 0: the clip's end); none: all.
    std::vector<std::pair<uint32_t, uint32_t>> kept = {};
    std::vector<int64_t> at = {};   // cuts beside the seeds' (inside the file system's own steps)
};
struct cut_table {
    const mw_format_impl_t* editor = nullptr;
    std::string ext;              // "MP4", "AVI"
    std::vector<std::string> md5; // the clip's pictures
    std::function<void()> before; // the camera's further set-up before each edit
    // The environment's count of cuts a case (more for a closer look; EDIT_CUT_FIRST_SEED another
    // draw, EDIT_CUT_AT one cut).
    const char* seeds_env;
    int seeds = 2;                // the last write, then seeded ones
    uint64_t rng_seed = 7;
    // An undone edit gives the first source back byte for byte: not even the zeroed rest of the
    // cluster an undone join ends at stays behind it.
    bool exact_undo = false;
    std::vector<cut_case> cases;
};
void cut_edits(const cut_table& t);
// A copy of a card with the clip (host) as the three segment files of one movie in
// DCIM/100MEDIA (SEG_STEMS), the clip at the root removed.
std::string split_card(const std::string& image, const std::string& host, const std::string& ext,
                       const std::string& tag);
// The card path of a split movie's segment file.
std::string split_name(int segment, const std::string& ext);

} // namespace edit_check
