// Merge of two files and partial deletion of one: the data parts are cut off their headers,
// joined by cluster combination behind one new header area, and the output's tables join the
// parts' tables.
#include <algorithm>
#include <vector>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/audio/audio_silent.h"
#include "src/mw/fmt/iso/iso_edit_int.h"
#include "src/mw/mw_sys.h"

using namespace isoedit;

namespace {

// Returns true when the name is free afterwards, whether it was absent or has been removed. Both
// edits call it before they open the journal, so a leftover that cannot be removed stops them
// while the sources are still whole.
bool clear_spare(const char16_t* name, const char* who)
{
    if (!file_exists(name))
        return true;
    printk("%s exist!", ascii_t(name).s);
    if (ff_remove(name) < 0) {
        printk("ISO_EDIT %s: cannot remove exist file %s", who, ascii_t(name).s);
        return false;
    }
    return true;
}

// Next multiple of C, with exact multiples unchanged: for C = 32768, 100000 gives 131072 and
// 131072 stays. C must not be 0.
uint32_t round_up(uint32_t x, uint32_t C) { return (x + C - 1) / C * C; }

// The second part's data appended to the output behind the first's: o holds the first part (its
// first kept byte at ro in its first cluster, 8 bytes of old mdat header before its first
// sample), t the second (its first sample at rt). Lays the header area; the two deltas out.
int join_parts(plan_t& p, output_t& o, const char16_t* O, const char16_t* T, uint32_t first_a, uint32_t ro,
               uint32_t first_b, uint32_t rt, const char* who)
{
    const uint32_t C = cluster_size();
    const int64_t so = file_size(O), st = file_size(T);
    if (!C || so < 0 || st < 0)
        return -1;
    // Combination joins whole clusters, so T's data start at the next cluster boundary, not at O's
    // last byte. The size has to be taken before the combine, which changes it.
    const uint32_t at = round_up(uint32_t(so), C);
    if (journal_combine(O, T, at) < 0)
        return -1;
    if (ff_combine(O, T) < 0) {
        printk("ISO_EDIT %s: pf_combine %s and %s fail(%d)", who, ascii_t(O).s, ascii_t(T).s, fsrpc_errnum());
        return -1;
    }
    // The header area goes in only after the combine: `at` was measured without it and is noted in
    // the journal that way.
    const uint32_t H = moov_size(o);
    const area_t a = plan_area(H, ro, 8);
    // Counted from the kept byte at ro to the end of T, so the old mdat header, the slack up to
    // the cluster boundary and T's bytes before rt are all inside. With at = 131072, ro = 7232 and
    // st = 50000, D is 173840. The slack does no harm, as samples are reached through table
    // offsets.
    const uint32_t D = at - ro + uint32_t(st);
    if (journal_insert(O, a.N * a.C) < 0 || lay_header_area(O, a, D, who) < 0)
        return -1;
    p.r[0].delta = int64_t(a.data_start) - first_a;
    // data_start is the new place of the first part's first sample, so data_start - 8 - ro is
    // where O's old offset 0 now lies. T's first cluster follows `at` bytes later, and its first
    // sample rt bytes into that.
    const uint32_t second = a.data_start - ro - 8 + at + rt;
    p.r[1].delta = int64_t(second) - first_b;
    return 0;
}

} // namespace

// Cuts the file into header, first part, deleted stretch and second part, then joins the two kept
// parts behind a new header area. Returns 0 when done, -3 when the marks enclose no key-frame
// period, and -1 on other failures.
int iso_partial_delete(uint32_t A, uint32_t B, const char16_t* S, const char16_t* O)
{
    printk("iso_partial_delete: %d %d %s %s", int(A), int(B), ascii_t(S).s, ascii_t(O).s);
    auto src = open_source(S, "ISO_EDIT partial_del()");
    if (!src)
        return -1;
    cursor_t a, b;
    if (target_pos(*src, A, a) < 0 || target_pos(*src, B, b) < 0) {
        printk("ISO_EDIT partial_del(): get target pos fail");
        return -1;
    }
    // Both marks fell back to the same key frame, so there is nothing to delete; no file has been
    // touched yet.
    if (a.vno == b.vno) {
        printk("ISO_EDIT partial_del(): vno_a = vno_b = %d", int(a.vno));
        return -3;
    }
    // The marks may come in either order; from here a is the earlier cut, which the order of the
    // cuts below relies on.
    if (b.vno < a.vno)
        std::swap(a, b);
    source_t& s = *src;
    plan_t p;
    p.n = 2;
    range_t& r0 = p.r[0];
    range_t& r1 = p.r[1];
    r0.src = r1.src = &s;
    // The cursors name the last entry before the cut, hence the + 1 for an exclusive end or a
    // first index. With cuts at frames 30 and 60, vno is 29 and 59: the first range takes frames 0
    // to 29, the second starts at 60. A cut at the very first key frame has vno -1 and leaves the
    // first range without video.
    r0.v1 = uint32_t(a.vno + 1);
    r0.k1 = uint32_t(a.key + 1);
    r1.v0 = uint32_t(b.vno + 1);
    r1.v1 = s.mv.vcfno;
    r1.k0 = uint32_t(b.key + 1);
    r1.k1 = s.dc.stss_cnt;
    if (s.mv.atype) {
        r0.a1 = uint32_t(a.ano + 1);
        r1.a0 = uint32_t(b.ano + 1);
        r1.a1 = s.mv.acfno;
    }
    for (int i = 0; i < s.mv.misc_n && i < MISC; ++i) {
        r0.m1[i] = uint32_t(a.mno[i] + 1);
        r1.m0[i] = uint32_t(b.mno[i] + 1);
        r1.m1[i] = s.mv.misc[i].mcfno;
    }
    char16_t U[FMT_NAME_CHARS], V[FMT_NAME_CHARS];
    iso_edit_name_spare(U, S, u'U');
    iso_edit_name_spare(V, S, u'V');
    if (!clear_spare(U, "partial_del_prepare_fout()") || !clear_spare(V, "partial_del_prepare_fout()"))
        return -1;
    if (file_exists(O)) {
        printk("ISO_EDIT partial_del_prepare_fout(): the temp file(*.edt) exists. deleteeeeeee!!!");
        ff_remove(O);
    }
    output_t o;
    make_output(p, O, o);
    const uint32_t C = cluster_size();
    if (!C || journal_begin() < 0)
        return -1;
    // Keeps the 8 bytes of the old mdat header in front of the first sample, which join_parts
    // counts on when it places both parts.
    const uint32_t head_at = s.first_voff - 8;
    int r = journal_size(S);
    // The cuts run from the back to the front, because each one shortens S to the bytes before its
    // offset and the smaller offsets stay valid. U gets everything from b.pos, V the deleted
    // stretch, O the first part, and S is left with its header.
    if (r >= 0)
        r = noted_cut(S, U, b.pos);
    if (r >= 0)
        r = noted_cut(S, V, a.pos);
    if (r >= 0)
        r = noted_cut(S, O, head_at);
    if (r < 0) {
        printk("ISO_EDIT partial_del_prepare_fout(): pf_divide %s fail(%d)", ascii_t(S).s, fsrpc_errnum());
    } else if ((r = join_parts(p, o, O, U, s.first_voff, head_at % C, b.pos, b.pos % C,
                               "partial_del_prepare_fout()")) < 0) {
        printk("ISO_EDIT partial_del(): partial_del_prepare_fout fail");
    } else if ((r = write_output(p, o, "partial_del_close()")) < 0) {
        printk("ISO_EDIT partial_del(): partial_del_close fail");
    } else if ((r = journal_commit(V, S)) < 0) {
        printk("ISO_EDIT partial_del(): cannot remove garbage file %s", ascii_t(S).s);
    }
    // Runs on success and failure alike: without a commit it undoes the cuts, after one it carries
    // out the removals. An edit that failed still returns -1 when its undo succeeded.
    const int settled = journal_settle();
    return r < 0 ? -1 : settled;
}

namespace {

uint8_t silent_codec(uint32_t atype)
{
    return atype == FMT_ATYPE_IMA_ADPCM ? 0x60 : atype == FMT_ATYPE_PCM ? 0 : 0x20;
}
// Maps a channel count to the layout code of the silent-frame request; counts other than 1, 2 and
// 6 give 0xff and a message.
uint8_t silent_layout(uint32_t channels)
{
    switch (channels) {
    case 1: return 0;
    case 2: return 1;
    case 6: return 2;
    default:
        printk("iso_merge(): audio cannot generate channel %d silent bs.", int(channels));
        return 0xff;
    }
}

// Appends n copies of bytes at pos of f (its end).
bool append_copies(const char16_t* f, uint32_t pos, const uint8_t* bytes, uint32_t size, uint32_t n)
{
    // Opened with r+ because the file's existing media must survive; a w mode would empty it.
    ff_file_t* h = ff_fopen(f, u"r+");
    if (!h)
        return false;
    bool ok = ff_fseek(h, int32_t(pos), 0) >= 0;
    for (uint32_t i = 0; ok && i < n; ++i)
        ok = ff_fwrite(bytes, 1, size, h) == int(size);
    // The close stands first so that it runs even after a failed write, and a failed close also
    // counts as failure.
    return ff_fclose(h) >= 0 && ok;
}

// The silent frame of the first file's audio, held for one merge.
class silent_frame {
  public:
    // A failure leaves size() at 0, which iso_merge takes as no audio padding, not as an error.
    // The data pointer is the loader's buffer, so it must not be used once this object is gone.
    explicit silent_frame(const fmt_movie_t& m)
    {
        audio_silent_req_t req{nullptr, silent_codec(m.atype), silent_layout(m.channels), m.srate};
        if (audio_silent_bs_alloc() < 0)
            return;
        held_ = true;
        const int n = audio_silent_bs_load(&req);
        if (n <= 0 || !req.buffer) {
            printk("iso_merge(): get audio silent bs fail. Type 0x%x, freq %d, channel %d", unsigned(req.codec_type),
                   int(req.sample_rate), int(req.layout));
            return;
        }
        printk("iso_merge(): get audio silent bs success. Type 0x%x, freq %d, channel %d, addr 0x%x, size 0x%x",
               unsigned(req.codec_type), int(req.sample_rate), int(req.layout), unsigned(uintptr_t(req.buffer)),
               unsigned(n));
        data_ = req.buffer;
        size_ = uint32_t(n);
    }
    ~silent_frame()
    {
        if (held_)
            audio_silent_bs_free();
    }
    silent_frame(const silent_frame&) = delete;
    silent_frame& operator=(const silent_frame&) = delete;
    const uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }

  private:
    bool held_ = false;
    const uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
};

} // namespace

// Pads the first file's shorter tracks, cuts both files off their headers and joins their data in
// O. The first file decides which tracks the output has: audio or text tracks found only in the
// second are left out.
int iso_merge(const char16_t* F, const char16_t* G, const char16_t* O)
{
    printk("iso_merge: %s %s %s", ascii_t(F).s, ascii_t(G).s, ascii_t(O).s);
    auto f = open_source(F, "iso_merge()");
    auto g = f ? open_source(G, "iso_merge()") : nullptr;
    if (!f || !g)
        return -1;
    fmt_isoedit_state_t& st = fmt_isoedit_state();
    fmt_movie_t& fm = f->mv;
    plan_t p;
    p.n = 2;
    p.r[0].src = f.get();
    p.r[0].v1 = fm.vcfno;
    p.r[0].a1 = fm.atype ? fm.acfno : 0;
    p.r[0].k1 = f->dc.stss_cnt;
    p.r[1].src = g.get();
    p.r[1].v1 = g->mv.vcfno;
    p.r[1].a1 = fm.atype ? g->mv.acfno : 0;
    p.r[1].k1 = g->dc.stss_cnt;
    for (int i = 0; i < fm.misc_n && i < MISC; ++i) {
        p.r[0].m1[i] = fm.misc[i].mcfno;
        p.r[1].m1[i] = i < g->mv.misc_n ? g->mv.misc[i].mcfno : 0;
    }
    // The first file's audio and text run up to the end of its video, so the second's start in step.
    const uint64_t v_end = fmt_video_frames_to_ticks(&fm, fm.vcfno - 1);
    std::unique_ptr<silent_frame> silent;
    st.pad_on = 0;
    // Padding blocks are laid end to end from the file's old end: audio, then each text track. For
    // a file of 1000000 bytes and two silent frames of 300, the text padding starts at 1000600.
    // The appends below must keep this order, or the positions in the plan no longer match.
    uint32_t pad_end = fm.fsize;
    if (fm.atype && fm.srate && fm.frmsz_a) {
        // Length of one audio frame in 90 kHz ticks: 1024 samples at 48000 Hz make 1920. A gap of
        // 5000 ticks then gives 2 frames; rounding down keeps the padding from running past the
        // video.
        const uint64_t af = 90000ull * fm.frmsz_a / fm.srate;
        const uint64_t a_end = fmt_audio_frames_to_ticks(&fm, fm.acfno - 1);
        const uint64_t n = v_end > a_end && af ? (v_end - a_end) / af : 0;
        if (n > 0) {
            silent = std::make_unique<silent_frame>(fm);
            if (silent->size()) {
                st.pad_on = 1;
                st.pad_addr = silent->data();
                st.pad_size = silent->size();
                p.apad = {uint32_t(n), silent->size(), pad_end};
                pad_end += uint32_t(n) * silent->size();
            }
        }
    }
    for (int i = 0; i < fm.misc_n && i < MISC; ++i) {
        st.misc_pad[i] = 0;
        const fmt_misc_track_t& m = fm.misc[i];
        const uint64_t t_end = uint64_t(m.mcfno ? m.mcfno - 1 : 0) * m.mdelta;
        const uint32_t last = f->dc.misc[i].last_size;
        // The last sample is repeated to fill the gap, so it must exist and be small enough to
        // hold in memory. With mdelta 90000, 8 samples and v_end 900000, t_end is 630000 and 3
        // copies are added.
        if (m.mdelta && m.mcfno && last && last <= 0x10000 && v_end > t_end) {
            p.mpad[i] = {uint32_t((v_end - t_end) / m.mdelta), last, pad_end};
            st.misc_pad[i] = p.mpad[i].n ? 1 : 0;
            pad_end += p.mpad[i].n * last;
        }
    }
    output_t o;
    make_output(p, O, o);
    const uint32_t C = cluster_size();
    // The output's table file must find room on the card.
    const int drive = mw_get_active_drive_idx();
    const int free_kb = drive < 0 ? -1 : mw_get_free_space('A' + drive);
    // Checked before the journal opens, so a full card leaves both sources as they were. No active
    // drive counts as no space.
    if (free_kb < 0 || uint64_t(free_kb) * 1024 < o.c.idx_end) {
        printk("ISO_EDIT merge_close(): idxfile_open fail %u %u", unsigned(free_kb < 0 ? 0 : free_kb) * 1024u,
               unsigned(o.c.idx_end));
        return -7;
    }
    char16_t T[FMT_NAME_CHARS];
    iso_edit_name_spare(T, G, u'U');
    if (!C || !clear_spare(T, "merge_prepare_fout"))
        return -1;
    if (file_exists(O)) {
        printk("ISO_EDIT merge_prepare_fout(): the temp file(*.edt) exists. deleteeeeeee!!!");
        ff_remove(O);
    }
    // The padding goes behind the first file's media, which its moov does not cover; an undone
    // merge gives the file its size back.
    int r = journal_begin() < 0 || journal_size(F) < 0 ? -1 : 0;
    if (r == 0 && p.apad.n && !append_copies(F, p.apad.pos, st.pad_addr, p.apad.size, p.apad.n)) {
        printk("ISO_EDIT merge_prepare_fout: file write %s fail(%d)", ascii_t(F).s, fsrpc_errnum());
        r = -1;
    }
    for (int i = 0; r == 0 && i < fm.misc_n && i < MISC; ++i) {
        if (!p.mpad[i].n)
            continue;
        // The sample has to be read before the cuts, while last_off still points into F;
        // afterwards its media belong to O.
        std::vector<uint8_t> sample(p.mpad[i].size);
        ff_file_t* h = ff_fopen(F, u"r");
        const bool got = h && ff_fseek(h, int32_t(f->dc.misc[i].last_off), 0) >= 0 &&
                         ff_fread(sample.data(), 1, uint32_t(sample.size()), h) == int(sample.size());
        if (h)
            ff_fclose(h);
        if (!got || !append_copies(F, p.mpad[i].pos, sample.data(), p.mpad[i].size, p.mpad[i].n)) {
            printk("ISO_EDIT merge_prepare_fout: file write %s fail(%d)", ascii_t(F).s, fsrpc_errnum());
            r = -1;
        }
    }
    const uint32_t head_at = f->first_voff - 8;
    // F is cut only after the padding is in, so that O receives it with the media. G is cut right
    // at its first sample, without its mdat header, as the joined data need only one.
    if (r == 0 && (noted_cut(F, O, head_at) < 0 || noted_cut(G, T, g->first_voff) < 0)) {
        printk("ISO_EDIT merge_prepare_fout: pf_divide %s fail(%d)", ascii_t(F).s, fsrpc_errnum());
        r = -1;
    }
    if (r == 0 && join_parts(p, o, O, T, f->first_voff, head_at % C, g->first_voff, g->first_voff % C,
                             "merge_prepare_fout") < 0) {
        printk("ISO_EDIT merge(): cannot merge_prepare_fout");
        r = -1;
    }
    if (r == 0 && write_output(p, o, "merge_close()") < 0) {
        printk("ISO_EDIT merge(): cannot merge_close");
        r = -1;
    }
    if (r == 0 && journal_commit(F, G) < 0) {
        printk("ISO_EDIT merge(): cannot remove garbage file %s", ascii_t(F).s);
        r = -1;
    }
    const int settled = journal_settle();
    st.pad_on = 0;
    return r < 0 ? -1 : settled;
}
