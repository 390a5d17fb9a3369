// What the ISO editor's files share: a parsed source, the cursors of a cut, an output built from
// ranges of sources, the cluster cut, and the header area laid in front of moved data.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "src/mw/fmt/iso/iso_demux.h"
#include "src/mw/fmt/iso/iso_edit.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/mw_stream.h"

namespace isoedit {

inline constexpr int MISC = 2;

// A source file parsed for editing.
struct source_t {
    fmt_isodemux_ctx_t dc{};
    fmt_movie_t mv{};
    uint32_t first_voff = 0; // the first video sample's position
    uint32_t type = 0;       // ISOMUX_MP4, ISOMUX_MOV, ISOMUX_3GP or ISOMUX_MSMP4
    // A profile MP4 stores a group of pictures, and its sound, a chunk: its offsets (big-endian
    // words) and composition offsets ((1, offset) pairs) one entry a sample, as the other movies
    // store them. Empty for those, whose tables are read from the file.
    std::vector<uint8_t> v_off, a_off, ctts;
};
// The most samples of a track a profile MP4 is edited with (over nine hours at 30 pictures a
// second): its tables are held in memory.
inline constexpr uint32_t PROFILE_MAX_SAMPLES = 1u << 20;
// Parses name; nullptr (with the message printed) when it cannot be edited.
std::unique_ptr<source_t> open_source(const char16_t* name, const char* who);

// Where a cut at a key frame falls: the key frame's file position and what lies before it.
struct cursor_t {
    uint32_t pos = 0;
    int32_t vno = 0;  // the frame before the key frame (-1: the key frame is the first)
    int32_t ano = -1; // the last audio sample stored before pos
    int32_t key = 0;  // the key-frame entry before the one found
    int32_t mno[MISC] = {-1, -1};
};
// The key frame at or before time t (ticks from the file's start). -1 on failure.
int target_pos(source_t& s, uint32_t t, cursor_t& c);

// One stretch of a source that goes into an output, and where its media now lie.
struct range_t {
    source_t* src = nullptr;
    uint32_t v0 = 0, v1 = 0, a0 = 0, a1 = 0, k0 = 0, k1 = 0;
    uint32_t m0[MISC] = {}, m1[MISC] = {};
    int64_t delta = 0; // added to every file offset of the range
};
// Entries a merge appends to its first range: n copies of one sample at pos, pos + size, ...
struct pad_t {
    uint32_t n = 0, size = 0, pos = 0;
};
struct plan_t {
    range_t r[2];
    int n = 1;
    pad_t apad;
    pad_t mpad[MISC];
};

// The file stream's operations (the edit's data stream).
const mw_stream_ops_t* data_ops();
// A card file read or written through the data stream, closed when it goes.
class file_t {
  public:
    file_t(const char16_t* name, const char16_t* mode) : ops_(data_ops())
    {
        ctx_ = ops_ ? mw_stream_ctx_alloc() : nullptr;
        ok_ = ctx_ && ops_->open(ctx_, name, mode) >= 0;
    }
    ~file_t() { close(); }
    file_t(const file_t&) = delete;
    file_t& operator=(const file_t&) = delete;
    bool ok() const { return ok_; }
    bool read(uint32_t pos, void* buf, uint32_t n)
    {
        return ok_ && ops_->seek(ctx_, pos, 0) >= 0 && ops_->read(ctx_, int32_t(n), buf) == int32_t(n);
    }
    bool write(uint32_t pos, const void* buf, uint32_t n)
    {
        return ok_ && ops_->seek(ctx_, pos, 0) >= 0 && ops_->write(ctx_, int32_t(n), buf) == int32_t(n);
    }
    fmt_isomux_out_t out() const { return {ops_, ctx_}; }
    const mw_stream_ops_t* ops() const { return ops_; }
    mw_stream_t* ctx() const { return ctx_; }
    int close()
    {
        int r = 0;
        if (ok_)
            r = ops_->close(ctx_);
        ok_ = false;
        if (ctx_)
            mw_stream_ctx_free(ctx_);
        ctx_ = nullptr;
        return r;
    }

  private:
    const mw_stream_ops_t* ops_;
    mw_stream_t* ctx_ = nullptr;
    bool ok_ = false;
};

// The active drive's cluster size, 0 when there is none.
uint32_t cluster_size();
// Size in bytes of a card file, -1 when it is not there.
int64_t file_size(const char16_t* name);
bool file_exists(const char16_t* name);

// Divides src at any byte offset: src keeps [0, offset), dst receives the clusters from the one
// holding offset on, its first (offset mod cluster) bytes being those before offset. Only the
// bytes before offset in that one cluster are copied. 0 or negative.
int cut_file(const char16_t* src, const char16_t* dst, uint32_t offset);

// The output's header area: N clusters inserted in front of its data, the free box and the mdat
// header written. r: where the output's first kept byte lies in its first cluster; skip: bytes
// of it before the first sample (8 when the kept bytes start with the old mdat header).
// mdat_size 0: the rest of the file.
struct area_t {
    uint32_t H = 0, C = 0, P = 0, N = 0, r = 0, skip = 0, data_start = 0;
};
// The area for a moov of H bytes (C 0: no active drive).
area_t plan_area(uint32_t H, uint32_t r, uint32_t skip);
int lay_header_area(const char16_t* out, const area_t& a, uint32_t mdat_size, const char* who);

// The output's record and muxer context from its plan's first source; its moov size. A profile
// MP4's outputs are MP4 files of the recorder's other layout.
struct output_t {
    fmt_movie_t mv{};
    ctx_fmt_isomux_t c{};
    uint32_t type = 0;
};
int make_output(const plan_t& p, const char16_t* name, output_t& o);
uint32_t moov_size(output_t& o);
// Writes the output's tables into its table file and its ftyp and moov into the header area.
int write_output(const plan_t& p, output_t& o, const char* who);

// Entries of a plan.
uint32_t plan_v(const plan_t& p);
uint32_t plan_a(const plan_t& p);
uint32_t plan_k(const plan_t& p);
uint32_t plan_m(const plan_t& p, int i);

// A name printable by printk.
struct ascii_t {
    char s[2 * FMT_NAME_CHARS + 2];
    explicit ascii_t(const char16_t* name);
};

// The journal of a running cluster edit: before each cluster operation its undoing is noted and
// synced; once the outputs are whole, the commit notes the removals and renames that finish the
// edit. A failure undoes what the journal holds; a start finds it and finishes or undoes.
int journal_begin();
// Notes a's size, which undoing the edit gives it back (first, before anything grows it).
int journal_size(const char16_t* a);
// Notes before cut_file(a, b, x); the bytes before x in its cluster go with it.
int journal_cut(const char16_t* a, const char16_t* b, uint32_t x);
// Notes before bytes of clusters are inserted in front of b.
int journal_insert(const char16_t* b, uint32_t bytes);
// Notes before t's clusters are appended to o, whose size rounded up to a cluster is at.
int journal_combine(const char16_t* o, const char16_t* t, uint32_t at);
// Writes 8 bytes at `at` of a (moved data's own bytes), noting the old ones first.
int journal_patch(const char16_t* a, uint32_t at, const uint8_t (&bytes)[8]);
// Notes before a working file is made; it goes whether the edit is undone or finished.
int journal_temp(const char16_t* name);
// The outputs are whole: from here the edit is finished, not undone. The removals given run
// first, then what the movie-level caller staged, in order (a file already gone is skipped).
int journal_commit(const char16_t* remove1, const char16_t* remove2 = nullptr);
void journal_stage_remove(const char16_t* name);
void journal_stage_rename(const char16_t* from, const char16_t* to);
void journal_stage_clear();
// Runs what the journal holds (the undo before a commit, the finish after it), then deletes it.
// 0, or -1 when a step failed (the journal stays for the next start).
int journal_settle();

// Segment files of a movie, at most this many.
inline constexpr int MAX_SEGMENTS = 32;
// The number of segment files a movie has on the card (1 for a single file).
int segment_count(const char16_t* name);

// The movie editor's touch: an empty file under a name whose file moved away, so the media-file
// manager finds one there until it deletes the name.
void touch_dmf_entry(const char16_t* name);
// The manager's deletion of a name; a touched file it could not delete goes anyway.
void dmf_delete(const char16_t* name);

// A new movie's name for the right part of a division: the manager's next name (continuation 1:
// a further segment of the same new movie), or beside the movie with 'R' over its first character.
void new_movie_name(edtmgr_ctx_t* e, const char16_t* name, char16_t* out, uint32_t continuation);

// The cut with its journal note; the messages are the caller's.
int noted_cut(const char16_t* a, const char16_t* b, uint32_t x);

// The movie-level edits of a format (a movie split into segment files laid on one time line, a
// segment boundary taken as the cut where the mark allows, else one segment file cut by the
// format's own file edits; the files renamed after, so that the media-file manager finds each
// movie's segments in order), with what differs from format to format.
struct movie_ops_t {
    const char* format; // in the messages: "edtmgr_<format>_divide()" ...
    // A segment's movie record; -1 (its message printed) when it cannot be edited.
    int (*info)(const char16_t* name, fmt_movie_t& out, const char* who);
    int (*divide)(uint32_t t, const char16_t* src, const char16_t* left, const char16_t* right);
    int (*crop)(uint32_t a, uint32_t b, const char16_t* src, const char16_t* out);
    int (*partial_delete)(uint32_t a, uint32_t b, const char16_t* src, const char16_t* out);
    int (*merge_two)(const char16_t* first, const char16_t* second, int32_t stream_id);
    // The editor state's result names: 0 the left, 1 the right (EDTMGR_NAME_CHARS each).
    char16_t* (*result_name)(int right);
    const char* crop_too_short; // the crop's message for an interval below one period
    // The crop's "Mark_B > last IDR" names the last key frame's offset in its segment (else the
    // high word of the segment's start).
    bool crop_key_offset;
};
int movie_divide(const movie_ops_t& f, edtmgr_ctx_t* e, const char16_t* name, uint32_t mode);
int movie_crop(const movie_ops_t& f, edtmgr_ctx_t* e);
int movie_partial_delete(const movie_ops_t& f, edtmgr_ctx_t* e);

} // namespace isoedit
