// The movie-level edits: a movie the recorder split into segment files is laid on one time line,
// the marks are checked against its key frames, a segment boundary serves as the cut where it
// can, else one segment file is cut; the files are then renamed so that the media-file manager
// finds the movie's segments in order again.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/fmt/iso/iso_edit_int.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

using namespace isoedit;

namespace isoedit {

// Opening with "w" makes an empty file, so the file_exists test comes first: without it a clip
// still present would be truncated. A negative segment number is taken as the manager not knowing
// the name, and nothing is created.
void touch_dmf_entry(const char16_t* name)
{
    // Only a manager that keeps the name needs a file under it.
    if (file_exists(name) || dmf_get_segment_num(2, name) < 0)
        return;
    printk("edtmgr_touch_dmf_entry(): touch %s", ascii_t(name).s);
    if (ff_file_t* f = ff_fopen(name, u"w"))
        ff_fclose(f);
}

void dmf_delete(const char16_t* name)
{
    char16_t n[FMT_NAME_CHARS];
    if (wstr_copy_bounded(n, FMT_NAME_CHARS, name) < 0)
        return;
    // The manager gets a local copy of the name. If an empty file is left under it afterwards,
    // such as one made by touch_dmf_entry, it is removed here; a file that still has bytes stays.
    VMP_dmf_del_file(2, n);
    if (file_size(n) == 0)
        ff_remove(n);
}

// Returns at least 1, since a negative answer from the manager is clamped up. Segment 0 is taken
// as present without a look. Example: the manager counts 4 and segment 2 is missing or empty, so
// the result is 2 and segment 3 is not considered.
int segment_count(const char16_t* name)
{
    int n = std::clamp(dmf_get_segment_num(2, name), 1, MAX_SEGMENTS);
    // The manager may still count segments an edit removed (their names touched, deleted in its
    // own time): the movie's segments are the files that are there.
    for (int k = 1; k < n; ++k) {
        char16_t seg[FMT_NAME_CHARS] = {};
        if (dmf_get_split_file(2, name, seg, FMT_NAME_CHARS, k) < 0 || file_size(seg) <= 0)
            return k;
    }
    return n;
}

} // namespace isoedit

namespace {

constexpr uint32_t DMF_MOVIES = 2;

// One segment file on the movie's time line. start is in 90 kHz ticks from the movie's beginning;
// P1 is a count of frames from the segment's own start to the first key frame a cut may use.
struct seg_t {
    char16_t name[FMT_NAME_CHARS] = {};
    fmt_movie_t mv{};
    uint64_t start = 0;
    uint32_t P1 = 0;
};

// The movie's time line: its segments with their start times, the frame duration and period.
struct line_t {
    std::vector<seg_t> seg;
    double d = 0;
    uint32_t P = 0;
    // F, L and E give a segment's first usable key frame, last key frame and end in movie ticks.
    // The caller passes the frame duration dd because movie_divide works with whole ticks while
    // the other edits keep the fraction. Example: start 900000, P1 15 and dd 3003 put F at 945045.
    uint64_t F(int k, double dd) const { return seg[k].start + uint64_t(dd * seg[k].P1); }
    uint64_t L(int k, double dd) const { return seg[k].start + uint64_t(dd * seg[k].mv.last_idr); }
    uint64_t E(int k, double dd) const { return seg[k].start + uint64_t(dd * (seg[k].mv.vcfno - 1)); }
    int n() const { return int(seg.size()); }
    // The segment whose frames hold t; -1 when none does.
    int find(uint64_t t, double dd) const
    {
        for (int k = 0; k < n(); ++k) {
            // The end is exclusive, so a mark exactly on E does not belong to the segment, and a
            // time at or past the last segment's end gives -1.
            if (seg[k].start <= t && t < E(k, dd))
                return k;
        }
        return -1;
    }
};

// An operation's name in the messages: "edtmgr_<format>_<what>".
struct who_t {
    char s[48];
    who_t(const movie_ops_t& f, const char* what) { std::snprintf(s, sizeof s, "edtmgr_%s_%s", f.format, what); }
};

// The common start of the three edits: space, list, segments. 0, or the edit's result.
int start(const movie_ops_t& f, edtmgr_ctx_t* e, const char16_t* name, const who_t& who, const char* verb,
          line_t& line)
{
    const int kb = fmt_edit_free_kb();
    if (kb < FMT_EDIT_SPACE_KB) {
        printk("%s(): Not enough space. Required: %d free: %d KB", who.s, FMT_EDIT_SPACE_KB, kb);
        return -2;
    }
    if (e->n_entries == 0) {
        printk("%s(): Edit list empty", who.s);
        return -1;
    }
    if (e->n_entries > 1)
        printk("%s(): Warning! Edit list entry = %d, only 1st entry will be %s!", who.s, int(e->n_entries), verb);
    const int n = segment_count(name);
    line.seg.resize(size_t(n));
    for (int k = 0; k < n; ++k) {
        seg_t& s = line.seg[size_t(k)];
        if (k == 0)
            wstr_copy_bounded(s.name, FMT_NAME_CHARS, name);
        else if (dmf_get_split_file(DMF_MOVIES, name, s.name, FMT_NAME_CHARS, k) < 0)
            return -1;
        if (f.info(s.name, s.mv, who.s) < 0)
            return -1;
    }
    const fmt_movie_t& m0 = line.seg[0].mv;
    // vrate is the divisor of the frame duration below, and a zero vscale would make all frames
    // last no time.
    if (!m0.vrate || !m0.vscale)
        return -1;
    // Ticks per frame: a vrate of 30000 with a vscale of 1001 gives 3003, while 24000 with 1001
    // gives 3753.75. Duration and key period come from the first segment and are applied to all
    // the others.
    line.d = m0.vscale * 1.0 * 90000.0 / m0.vrate;
    // Frames from one key frame to the next; an idr_interval of 0 counts as 1, so that the period
    // does not become zero.
    line.P = uint32_t(m0.N) * std::max<uint32_t>(m0.idr_interval, 1);
    uint64_t v_end = 0;
    for (int k = 0; k < n; ++k) {
        seg_t& s = line.seg[size_t(k)];
        const fmt_movie_t& m = s.mv;
        if (m.atype && m.atype != 0x11 && m.atype != 1 && m.atype != 0xff && m.atype != 0x2000)
            printk("edt_dcf_%s(): Warning! Unknown audio type 0x%x", verb, unsigned(m.atype));
        // Segments are laid end to end: each starts where the frame count of the one before it,
        // less one, runs out. This must go in segment order.
        s.start = k == 0 ? 0 : v_end;
        // With gop_phase set the first usable key frame comes earlier: a period of 15 and M of 3
        // give 13. The comparison keeps the unsigned subtraction from wrapping when M is larger
        // than the period allows.
        s.P1 = m.gop_phase && line.P + 1 >= m.M ? line.P - m.M + 1 : line.P;
        v_end = s.start + fmt_video_frames_to_ticks(&m, m.vcfno - 1);
    }
    return 0;
}

// A null side is stored as an empty name. Both names are rewritten each time, so a caller chaining
// two edits has to copy what it needs from the first.
void set_names(const movie_ops_t& f, const char16_t* left, const char16_t* right)
{
    wstr_copy_bounded(f.result_name(0), EDTMGR_NAME_CHARS, left ? left : u"");
    wstr_copy_bounded(f.result_name(1), EDTMGR_NAME_CHARS, right ? right : u"");
}

} // namespace

// A new movie's name from the manager, or (no manager) the right part's own name beside the
// movie: the source name with 'R' over its first character.
void isoedit::new_movie_name(edtmgr_ctx_t*, const char16_t* name, char16_t* out, uint32_t continuation)
{
    const char16_t* ext = fmt_get_extension(name);
    // The manager's answer is used if it is not empty and differs from the source, since a part
    // renamed to the source's own name would collide with it.
    if (dmf_create_file(DMF_MOVIES, ext ? ext : u"MP4", out, FMT_NAME_CHARS, continuation) >= 0 && out[0] &&
        wstr_cmp(out, name) != 0)
        return;
    iso_edit_name_spare(out, name, u'R');
    const char16_t* dot = wstr_rchr(out, u'.');
    // The limit of 4 is three extension characters and the terminator.
    if (ext && dot)
        wstr_copy_bounded(const_cast<char16_t*>(dot) + 1, 4, ext);
}

namespace {

// Moves segment files k0.. to the names of segments k0 - by ..; the names left behind are touched
// and the first of them deleted through the manager.
void shift_down(const who_t& who, line_t& line, int first, int by)
{
    const int n = line.n();
    // Ascending order matters, as each move frees the name a later one takes. The caller must have
    // freed the first targets. Example: 5 segments with first 2 and by 2 move 2 to 0, 3 to 1 and 4
    // to 2, leaving names 3 and 4 behind.
    for (int k = first; k < n; ++k) {
        printk("%s(): Rename %s to %s", who.s, ascii_t(line.seg[k].name).s, ascii_t(line.seg[k - by].name).s);
        ff_move(line.seg[k].name, line.seg[k - by].name);
    }
    for (int k = n - by; k < n; ++k)
        touch_dmf_entry(line.seg[k].name);
    // Comes after the touching, so dmf_delete can clear away the empty file. The test also keeps a
    // shift of 0 from indexing past the last segment.
    if (n - by < n)
        dmf_delete(line.seg[n - by].name);
}

// Segments b.. become a new movie.
void split_off(const who_t& who, edtmgr_ctx_t* e, line_t& line, int b, char16_t* right)
{
    for (int k = b; k < line.n(); ++k) {
        char16_t x[FMT_NAME_CHARS];
        // Continuation 0 asks for the name that begins the new movie, 1 for those of the segments
        // that follow; the first is handed back through right.
        new_movie_name(e, line.seg[0].name, x, k == b ? 0 : 1);
        if (k == b)
            wstr_cpy(right, x);
        printk("%s(): Rename %s to %s", who.s, ascii_t(line.seg[k].name).s, ascii_t(x).s);
        ff_move(line.seg[k].name, x);
        touch_dmf_entry(line.seg[k].name);
    }
}

} // namespace

// Cuts the movie at mark_a, in ticks from its start. A mark in the stretch before a segment's
// first key frame or after its last moves to the nearby segment boundary and files are just
// renamed or deleted; any other mark has f.divide cut one file. A mark outside the movie's usable
// key frames gives -3.
int isoedit::movie_divide(const movie_ops_t& f, edtmgr_ctx_t* e, const char16_t* name, uint32_t mode)
{
    const who_t who(f, "divide");
    line_t line;
    if (const int r = start(f, e, name, who, "divided", line); r != 0)
        return r;
    const int n = line.n();
    printk("%s(): segments = %d", who.s, n);
    const uint32_t t = e->mark_a;
    // The fraction of a tick is dropped, so 3753.75 becomes 3753 for all comparisons in this
    // function.
    const auto d = double(uint32_t(line.d));
    if (t < uint64_t(d * line.seg[0].P1)) {
        printk("%s(): Mark_A < 1st IDR %d %d", who.s, int(t), int(d * line.seg[0].P1));
        return -3;
    }
    const int i = line.find(t, d);
    if (t > line.L(n - 1, d) || t > line.E(n - 1, d) || i < 0) {
        printk("%s(): Mark_A > last IDR %d %d", who.s, int(t), int(line.L(n - 1, d)));
        return -3;
    }
    printk("%s(): found seg=%d %d mark_a=%d %d", who.s, i, int(line.seg[i].start), int(t), int(t));
    // The first segment to the right of the cut, or -1 when a file must be cut. The checks above
    // keep it from 1 to n - 1: a mark before segment 0's first key frame or after the last
    // segment's last one has already been refused.
    int b = -1;
    if (t < line.F(i, d)) {
        printk("%s(): Mark_A < 1st IDR of seg %d, %d %d", who.s, i, int(t), int(d * line.seg[i].P1));
        b = i;
    } else if (t > line.L(i, d)) {
        printk("%s(): Mark_A > last IDR of seg %d, %d %d", who.s, i, int(t), int(line.L(i, d)));
        b = i + 1;
    }
    char16_t right[FMT_NAME_CHARS] = {};
    if (b >= 0) {
        // The cut falls on a segment boundary: no file is cut.
        if (mode == EDT_DIVIDE_KEEP_BOTH) {
            split_off(who, e, line, b, right);
            dmf_delete(line.seg[b].name);
            set_names(f, name, right);
        } else if (mode == EDT_DIVIDE_DELETE_LEFT) {
            printk("%s(): delete left", who.s);
            for (int k = 0; k < b; ++k)
                ff_remove(line.seg[k].name);
            // The files before the boundary are gone, so their names are free and the remaining
            // movie takes over the original name.
            shift_down(who, line, b, b);
            set_names(f, u"", name);
        } else {
            dmf_delete(line.seg[b].name);
            set_names(f, name, u"");
        }
        return 0;
    }
    const char16_t* S = line.seg[i].name;
    char16_t A[FMT_NAME_CHARS], B[FMT_NAME_CHARS];
    iso_edit_name_tag(A, S, u"edtA");
    iso_edit_name_tag(B, S, u"edtB");
    // The renames that finish the cut go with its journal, so a power loss cannot leave the parts
    // under their temporary names.
    journal_stage_clear();
    // The journal carries out staged steps in the order given, removals before the rename here.
    // With the cut in segment 2, segments 0 and 1 and part A go, then B takes segment 0's name.
    if (mode == EDT_DIVIDE_DELETE_LEFT) {
        for (int k = 0; k < i; ++k)
            journal_stage_remove(line.seg[k].name);
        journal_stage_remove(A);
        journal_stage_rename(B, line.seg[0].name);
    } else {
        journal_stage_rename(A, S);
        if (mode == EDT_DIVIDE_DELETE_RIGHT) {
            journal_stage_remove(B);
        } else {
            new_movie_name(e, line.seg[0].name, right, 0);
            journal_stage_rename(B, right);
        }
    }
    // The mark is turned from movie time into time within the segment file.
    const int r = f.divide(uint32_t(t - line.seg[i].start), S, A, B);
    // Steps left staged after a failure would otherwise be picked up by the next edit's
    // journal_commit.
    journal_stage_clear();
    if (r != 0)
        return r;
    if (mode == EDT_DIVIDE_DELETE_LEFT) {
        // B now holds segment 0's name, so the segments after the cut follow from name 1 on. With
        // the cut in segment 0 they already have the right names.
        if (i > 0)
            shift_down(who, line, i + 1, i);
        set_names(f, u"", name);
    } else if (mode == EDT_DIVIDE_DELETE_RIGHT) {
        if (i + 1 < n) {
            printk("VMP_dmf_del_file %s", ascii_t(line.seg[i + 1].name).s);
            dmf_delete(line.seg[i + 1].name);
        }
        set_names(f, name, u"");
    } else {
        // The right part took its name when the renames were staged; the later segments join it as
        // continuations.
        for (int k = i + 1; k < n; ++k) {
            char16_t x[FMT_NAME_CHARS];
            new_movie_name(e, line.seg[0].name, x, 1);
            printk("Rename %s to %s", ascii_t(line.seg[k].name).s, ascii_t(x).s);
            ff_move(line.seg[k].name, x);
            touch_dmf_entry(line.seg[k].name);
        }
        if (i + 1 < n)
            dmf_delete(line.seg[i + 1].name);
        set_names(f, name, right);
    }
    return 0;
}

// Keeps what lies between the marks. If one mark is outside the usable key frames, a single
// movie_divide does the work; marks in one segment go to f.crop; marks in different segments take
// two divides. The marks in e may be swapped or overwritten.
int isoedit::movie_crop(const movie_ops_t& f, edtmgr_ctx_t* e)
{
    const who_t who(f, "crop");
    line_t line;
    if (const int r = start(f, e, e->names[0], who, "cropped", line); r != 0)
        return r;
    if (e->mark_a > e->mark_b)
        std::swap(e->mark_a, e->mark_b);
    const uint32_t A = e->mark_a, B = e->mark_b;
    if (A == B) {
        printk("%s(): crop Mark_A = Mark_B! Crop what?", who.s);
        return -3;
    }
    const double d = line.d;
    const int n = line.n();
    // The interval must span at least one key period: 15 frames of 3003 ticks need 45045 ticks.
    if (B - A < line.P * d) {
        printk("%s(): %s", who.s, f.crop_too_short);
        return -3;
    }
    if (A < d * line.seg[0].P1) {
        printk("%s(): crop Mark_A < 1st IDR", who.s);
        if (B > line.L(n - 1, d)) {
            printk(" && Mark_B > last IDR");
            return -3;
        }
        // movie_divide cuts at mark_a, so the right mark has to be moved there.
        e->mark_a = B;
        return movie_divide(f, e, e->names[0], EDT_DIVIDE_DELETE_RIGHT);
    }
    if (B > line.L(n - 1, d) || B > line.E(n - 1, d)) {
        const uint64_t s = line.seg[n - 1].start;
        printk("%s(): Mark_B > last IDR %d %d %d", who.s, int(B), int(s),
               f.crop_key_offset ? int(line.L(n - 1, d) - s) : int(s >> 32));
        return movie_divide(f, e, e->names[0], EDT_DIVIDE_DELETE_LEFT);
    }
    const int i = line.find(A, d), j = line.find(B, d);
    if (i < 0 || j < 0)
        return -3;
    printk("%s(): crop %d %d mark_a=%d %d", who.s, i, int(line.seg[i].start), int(A), int(A));
    printk("%s(): crop %d %d mark_b=%d %d", who.s, j, int(line.seg[j].start), int(B), int(B));
    if (i == j) {
        const char16_t* S = line.seg[i].name;
        char16_t T[FMT_NAME_CHARS];
        iso_edit_name_tag(T, S, u"edtA");
        journal_stage_clear();
        printk("%s(): Rename %s to %s", who.s, ascii_t(T).s, ascii_t(S).s);
        journal_stage_rename(T, S);
        const int r = f.crop(uint32_t(A - line.seg[i].start), uint32_t(B - line.seg[i].start), S, T);
        journal_stage_clear();
        if (r == 0 && n > 1) {
            // The other segments leave the movie.
            for (int k = 0; k < n; ++k) {
                // The others are removed before S is moved, because the kept segment has to take
                // segment 0's name and so the movie's.
                if (k != i)
                    ff_remove(line.seg[k].name);
            }
            if (i != 0)
                ff_move(S, line.seg[0].name);
            for (int k = 1; k < n; ++k)
                touch_dmf_entry(line.seg[k].name);
            dmf_delete(line.seg[1].name);
        }
        return r;
    }
    // When the segments are neighbours, both cuts would move to the boundary between them and
    // nothing would be kept.
    if (B < line.F(j, d) && A > line.L(i, d)) {
        printk("%s(): Mark_B < 1st IDR of seg %d, %d %d", who.s, j, int(B), int(d * line.seg[j].P1));
        printk("%s(): Mark_A > last IDR of seg %d, %d %d", who.s, i, int(A), int(line.L(i, d)));
        printk("%s(): Interval too small", who.s);
        return -3;
    }
    // The first divide drops everything before A, so the remaining movie starts there and the
    // second mark becomes B - A: marks 900000 and 1500000 give a second cut at 600000. mark_a must
    // hold A until the first divide has run.
    e->mark_b = B - A;
    movie_divide(f, e, e->names[0], EDT_DIVIDE_DELETE_LEFT);
    e->mark_a = B - A;
    char16_t right[FMT_NAME_CHARS];
    wstr_cpy(right, f.result_name(1));
    return movie_divide(f, e, right, EDT_DIVIDE_DELETE_RIGHT);
}

// The reverse of movie_crop: what lies between the marks goes. A mark outside the usable key
// frames again leaves a single divide, with the opposite side deleted.
int isoedit::movie_partial_delete(const movie_ops_t& f, edtmgr_ctx_t* e)
{
    const who_t who(f, "partial_delete");
    line_t line;
    if (const int r = start(f, e, e->names[0], who, "partial deleted", line); r != 0)
        return r;
    if (e->mark_a > e->mark_b)
        std::swap(e->mark_a, e->mark_b);
    const uint32_t A = e->mark_a, B = e->mark_b;
    if (A == B) {
        printk("%s(): Mark_A = Mark_B! partial delete what?", who.s);
        return -3;
    }
    const double d = line.d;
    const int n = line.n();
    if (B - A < line.P * d) {
        printk("%s():  Interval too low", who.s);
        return -3;
    }
    if (A < d * line.seg[0].P1) {
        printk("%s():  Mark_A < 1st IDR", who.s);
        if (B > line.L(n - 1, d)) {
            printk(" && Mark_B > last IDR");
            return -3;
        }
        e->mark_a = B;
        return movie_divide(f, e, e->names[0], EDT_DIVIDE_DELETE_LEFT);
    }
    if (B > line.L(n - 1, d) || B > line.E(n - 1, d))
        return movie_divide(f, e, e->names[0], EDT_DIVIDE_DELETE_RIGHT);
    const int i = line.find(A, d), j = line.find(B, d);
    if (i < 0 || j < 0)
        return -3;
    printk("%s(): %d %d mark_a=%d %d", who.s, i, int(line.seg[i].start), int(A), int(A));
    printk("%s(): %d %d mark_b=%d %d", who.s, j, int(line.seg[j].start), int(B), int(B));
    if (i == j) {
        const char16_t* S = line.seg[i].name;
        char16_t T[FMT_NAME_CHARS];
        iso_edit_name_tag(T, S, u"edtA");
        printk("Rename %s to %s", ascii_t(T).s, ascii_t(S).s);
        journal_stage_clear();
        journal_stage_rename(T, S);
        // Just this segment file is replaced under its own name, so the other segments need no
        // renaming.
        const int r = f.partial_delete(uint32_t(A - line.seg[i].start), uint32_t(B - line.seg[i].start), S, T);
        journal_stage_clear();
        return r;
    }
    if (B < line.F(j, d)) {
        printk("%s(): Mark_B < 1st IDR of seg %d, %d %d", who.s, j, int(B), int(d * line.seg[j].P1));
        if (A > line.L(i, d)) {
            printk("%s(): Mark_A > last IDR of seg %d, %d %d", who.s, i, int(A), int(line.L(i, d)));
            // Between neighbouring segments both cuts would meet at the same boundary, so the
            // movie stays as it is and the call reports success, where movie_crop returns -3.
            return 0;
        }
    }
    e->mark_b = B - A;
    movie_divide(f, e, e->names[0], EDT_DIVIDE_KEEP_BOTH);
    char16_t L[FMT_NAME_CHARS], R[FMT_NAME_CHARS];
    // Both names are copied because the next divide stores an empty left name. Its right name is R
    // again, now without the part up to B, and that is what gets joined behind L.
    wstr_cpy(L, f.result_name(0));
    wstr_cpy(R, f.result_name(1));
    e->mark_a = B - A;
    movie_divide(f, e, R, EDT_DIVIDE_DELETE_LEFT);
    return f.merge_two(L, f.result_name(1), e->stream_id);
}

namespace {

int iso_info(const char16_t* name, fmt_movie_t& out, const char* who)
{
    auto s = open_source(name, who);
    if (!s)
        return -1;
    out = s->mv;
    return 0;
}

// The names live in the shared edit state, so they stay readable after an edit until something
// rewrites them.
char16_t* iso_result_name(int right)
{
    fmt_isoedit_state_t& st = fmt_isoedit_state();
    return right ? st.right_name : st.left_name;
}

// Binds the movie-level edits to the single-file ISO operations; another format would supply its
// own table. crop_key_offset affects just a number in a log message.
constexpr movie_ops_t ISO_MOVIES = {
    .format = "iso",
    .info = iso_info,
    .divide = iso_divide,
    .crop = iso_crop,
    .partial_delete = iso_partial_delete,
    .merge_two = edtmgr_iso_merge_two_files,
    .result_name = iso_result_name,
    .crop_too_short = "crop Interval too low",
    .crop_key_offset = false,
};

} // namespace

int edtmgr_iso_divide(edtmgr_ctx_t* e, const char16_t* name, uint32_t mode)
{
    return movie_divide(ISO_MOVIES, e, name, mode);
}
int edtmgr_iso_crop(edtmgr_ctx_t* e) { return movie_crop(ISO_MOVIES, e); }
int edtmgr_iso_partial_delete(edtmgr_ctx_t* e) { return movie_partial_delete(ISO_MOVIES, e); }
