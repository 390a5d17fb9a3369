// Division and crop of one file: the media move to the outputs by cluster cuts, each output gets a
// header area in front and its own tables and moov; the source keeps only its header and goes.
#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/fmt/iso/iso_edit_int.h"
#include "src/mw/mw_wstr.h"

namespace isoedit {

ascii_t::ascii_t(const char16_t* name)
{
    int i = 0;
    for (; name && name[i] && i < int(sizeof s) - 1; ++i)
        s[i] = name[i] < 0x80 ? char(name[i]) : '?';
    s[i] = 0;
}

int noted_cut(const char16_t* a, const char16_t* b, uint32_t x)
{
    if (journal_cut(a, b, x) < 0)
        return -1;
    return cut_file(a, b, x);
}

namespace {

// An output name left by an earlier edit goes first.
void clear_output(const char16_t* name, const char* who)
{
    if (file_exists(name)) {
        printk("ISO_EDIT %s: the temp file(*.edt) exists. deleteeeeeee!!!", who);
        ff_remove(name);
    }
}

// The cursor's counts of a file's head [0, c) and tail [c, end). In MOV, MP4 and 3GP the audio
// sample stored last before the key frame belongs to neither.
range_t head_of(source_t& s, const cursor_t& c, bool keep_last_audio)
{
    range_t r;
    r.src = &s;
    r.v1 = uint32_t(c.vno + 1);
    r.a1 = s.mv.atype ? uint32_t(std::max(c.ano + (keep_last_audio ? 1 : 0), 0)) : 0;
    r.k1 = uint32_t(c.key + 1);
    for (int i = 0; i < s.mv.misc_n && i < MISC; ++i)
        r.m1[i] = uint32_t(c.mno[i] + 1);
    return r;
}
range_t tail_of(source_t& s, const cursor_t& c)
{
    range_t r;
    r.src = &s;
    r.v0 = uint32_t(c.vno + 1);
    r.v1 = s.mv.vcfno;
    r.a0 = s.mv.atype ? uint32_t(c.ano + 1) : 0;
    r.a1 = s.mv.atype ? s.mv.acfno : 0;
    r.k0 = uint32_t(c.key + 1);
    r.k1 = s.dc.stss_cnt;
    for (int i = 0; i < s.mv.misc_n && i < MISC; ++i) {
        r.m0[i] = uint32_t(c.mno[i] + 1);
        r.m1[i] = s.mv.misc[i].mcfno;
    }
    return r;
}

// Lays the header area of an output cut at offset and writes its tables and moov.
int finish_output(plan_t& p, const char16_t* name, uint32_t offset, const char* who)
{
    output_t o;
    make_output(p, name, o);
    const uint32_t H = moov_size(o);
    area_t a = plan_area(H, offset % cluster_size(), 0);
    if (!a.C || journal_insert(name, a.N * a.C) < 0 || lay_header_area(name, a, 0, who) < 0)
        return -1;
    p.r[0].delta = int64_t(a.data_start) - offset;
    return write_output(p, o, who);
}

} // namespace

} // namespace isoedit

using namespace isoedit;

int iso_divide(uint32_t t, const char16_t* S, const char16_t* L, const char16_t* R)
{
    printk("iso_divide: %d %s %s %s", int(t), ascii_t(S).s, ascii_t(L).s, ascii_t(R).s);
    auto src = open_source(S, "ISO_EDIT divide()");
    if (!src)
        return -1;
    cursor_t c;
    if (target_pos(*src, t, c) < 0) {
        printk("ISO_EDIT divide(): get target pos fail");
        return -1;
    }
    // A key frame with one frame or none before it leaves nothing worth a left part.
    if (c.vno <= 0)
        return -3;
    plan_t left, right;
    left.r[0] = head_of(*src, c, false);
    right.r[0] = tail_of(*src, c);
    clear_output(R, "divide_prepare_fout()");
    clear_output(L, "divide_prepare_fout()");
    if (journal_begin() < 0)
        return -1;
    int r = journal_size(S);
    if (r >= 0)
        r = noted_cut(S, R, c.pos);
    if (r < 0) {
        printk("ISO_EDIT divide_prepare_fout(): pf_divide %s fail(%d)", ascii_t(S).s, fsrpc_errnum());
    } else if ((r = noted_cut(S, L, src->first_voff)) < 0) {
        printk("ISO_EDIT divide_prepare_fout(): pf_divide %s fail(%d)", ascii_t(S).s, fsrpc_errnum());
    } else if ((r = finish_output(right, R, c.pos, "divide_prepare_fout()")) < 0) {
        printk("ISO_EDIT divide(): divide close %s fail", ascii_t(R).s);
    } else if ((r = finish_output(left, L, src->first_voff, "divide_prepare_fout()")) < 0) {
        printk("ISO_EDIT divide(): divide close %s fail", ascii_t(L).s);
    } else if ((r = journal_commit(S)) < 0) {
        printk("ISO_EDIT divide(): cannot remove garbage file %s", ascii_t(S).s);
    }
    const int settled = journal_settle();
    return r < 0 ? -1 : settled;
}

int iso_crop(uint32_t A, uint32_t B, const char16_t* S, const char16_t* O)
{
    printk("iso_crop: %d %d %s %s", int(A), int(B), ascii_t(S).s, ascii_t(O).s);
    auto src = open_source(S, "ISO_EDIT crop()");
    if (!src)
        return -1;
    cursor_t a, b;
    if (target_pos(*src, A, a) < 0 || target_pos(*src, B, b) < 0) {
        printk("ISO_EDIT crop(): get target pos fail");
        return -1;
    }
    if (a.vno == b.vno) {
        printk("ISO_EDIT crop(): vno_a = vno_b = %d", int(a.vno));
        return -3;
    }
    if (b.vno < a.vno)
        std::swap(a, b);
    plan_t p;
    range_t& r0 = p.r[0];
    r0 = tail_of(*src, a);
    const range_t end = head_of(*src, b, true);
    r0.v1 = end.v1;
    r0.a1 = std::max(end.a1, r0.a0);
    r0.k1 = end.k1;
    for (int i = 0; i < MISC; ++i)
        r0.m1[i] = std::max(end.m1[i], r0.m0[i]);
    char16_t T[FMT_NAME_CHARS];
    iso_edit_name_spare(T, S, u'U');
    if (file_exists(T)) {
        printk("%s exist!", ascii_t(T).s);
        if (ff_remove(T) < 0) {
            printk("ISO_EDIT crop_prepare_fout(): cannot remove exist file %s", ascii_t(T).s);
            return -1;
        }
    }
    clear_output(O, "crop_prepare_fout()");
    if (journal_begin() < 0)
        return -1;
    int r = journal_size(S);
    if (r >= 0)
        r = noted_cut(S, T, b.pos);
    if (r >= 0)
        r = noted_cut(S, O, a.pos);
    if (r < 0) {
        printk("ISO_EDIT crop_prepare_fout(): pf_divide %s fail(%d)", ascii_t(S).s, fsrpc_errnum());
    } else if ((r = finish_output(p, O, a.pos, "crop_prepare_fout()")) < 0) {
        printk("ISO_EDIT crop(): divide close fail");
    } else if ((r = journal_commit(T, S)) < 0) {
        printk("ISO_EDIT crop_prepare_fout(): cannot remove garbage file %s", ascii_t(S).s);
    }
    const int settled = journal_settle();
    return r < 0 ? -1 : settled;
}
