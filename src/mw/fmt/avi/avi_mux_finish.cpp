// Finishing an AVI file: the part of close that the rebuild after a power cut repeats.
#include "src/mw/fmt/avi/avi_mux_finish.h"

#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"

namespace {

// Lays out a finished AVI around chunk data already on the card, in one of two ways. At close,
// whole clusters are inserted in front of the data and filled with header, indexes and an optional
// JUNK head; at open, the indexes go behind the data and the reserved header is updated
// afterwards. Both paths size and place the indexes first, write them, then turn dropped chunks
// into JUNK and flush. They share mv->end_pos, mv->ix_size and the positions in c, which the steps
// change as they go, so their order matters.
const mw_index_ops_t* idx_ops(const fmt_movie_t* mv) { return static_cast<const mw_index_ops_t*>(mv->idx_ops); }
ctx_index_t* idx_ctx(const fmt_movie_t* mv) { return static_cast<ctx_index_t*>(mv->idx); }
fmt_avimux_out_t sink(const fmt_movie_t* mv) { return {mv->p_source.ops, mv->p_source.ctx}; }
uint32_t n_streams(const fmt_movie_t* mv) { return (mv->vtype ? 1 : 0) + (mv->atype ? 1 : 0); }

void put_le32(uint8_t* p, uint32_t v)
{
    for (int j = 0; j < 4; ++j)
        p[j] = uint8_t(v >> (8 * j));
}

// A JUNK chunk of `total` bytes (head included) at the sink's position.
int put_junk(const fmt_movie_t* mv, uint32_t total)
{
    // A chunk head alone takes 8 bytes, so a smaller total cannot be expressed; exactly 8 gives a
    // JUNK with an empty body.
    if (total < 8)
        return -1;
    uint8_t head[8];
    put_le32(head, avi_cc("JUNK"));
    put_le32(head + 4, total - 8);
    const fmt_avimux_out_t o = sink(mv);
    if (o.ops->write(o.ctx, 8, head) != 8)
        return -1;
    static constexpr uint8_t Z[512] = {};
    for (uint32_t left = total - 8; left > 0;) {
        const uint32_t n = std::min<uint32_t>(left, sizeof Z);
        if (o.ops->write(o.ctx, int32_t(n), Z) != int32_t(n))
            return -1;
        left -= n;
    }
    return 0;
}

int seek(const fmt_movie_t* mv, uint64_t at) { return mv->p_source.ops->seek(mv->p_source.ctx, int64_t(at), 0) < 0 ? -1 : 0; }

// The ix chunks of every stream at the sink's position.
int put_indexes(fmt_movie_t* mv, ctx_fmt_avimux_t* c)
{
    const fmt_avimux_out_t out = sink(mv);
    printk("Putting ODML_ix chunk");
    // junk_over_cut later takes last_end as the end of the last indexed chunk, so this pass has to
    // run before it.
    c->last_end = 0;
    // Video, audio, data tracks: the same order as in place_ix, because the chunks are written one
    // after another with no seek while their positions were computed beforehand.
    int w = mv->vtype ? fmt_avimux_put_video_ix_a(mv, c, out) : 0;
    if (w >= 0 && mv->atype)
        w = fmt_avimux_put_audio_ix(mv, c, out);
    for (uint32_t i = 0; w >= 0 && i < mv->misc_n; ++i)
        w = fmt_avimux_put_misc_ix(mv, c, out, n_streams(mv), i);
    return w;
}

// Must add up the same streams and sizes as place_ix, or the room reserved and the positions
// handed out drift apart.
uint32_t ix_total(const fmt_movie_t* mv)
{
    uint32_t n = (mv->vtype ? fmt_avimux_ix_size(mv->vcfno) : 0) + (mv->atype ? fmt_avimux_ix_size(mv->acfno) : 0);
    for (uint32_t i = 0; i < mv->misc_n; ++i)
        n += fmt_avimux_ix_size(mv->misc[i].mcfno);
    return n;
}

void place_ix(fmt_movie_t* mv, ctx_fmt_avimux_t* c, uint32_t at)
{
    c->ix_pos_v = at;
    // Without video this equals ix_pos_v, as an absent stream takes no room. With at = 8192 and a
    // video index of 2432 bytes, audio starts at 10624.
    c->ix_pos_a = at + (mv->vtype ? fmt_avimux_ix_size(mv->vcfno) : 0);
    at = c->ix_pos_a + (mv->atype ? fmt_avimux_ix_size(mv->acfno) : 0);
    for (uint32_t i = 0; i < mv->misc_n; ++i) {
        c->ix_pos_m[i] = at;
        at += fmt_avimux_ix_size(mv->misc[i].mcfno);
    }
}

// The cut frames' chunks, behind the last indexed one, become one JUNK up to data_end.
int junk_over_cut(fmt_movie_t* mv, const ctx_fmt_avimux_t* c, uint64_t data_end)
{
    // Chunk offsets count from the movi code, 4 bytes before movi_start. With movi_start 32000 and
    // last_end 1004 the JUNK starts at 33000; for a data_end of 40000 its size field is 6992.
    const uint64_t at = uint64_t(c->movi_start) - 4 + c->last_end;
    // No room for a chunk head means nothing is left to cover, which counts as success.
    if (at + 8 > data_end)
        return 0;
    uint8_t head[8];
    put_le32(head, avi_cc("JUNK"));
    put_le32(head + 4, uint32_t(data_end - at - 8));
    const fmt_avimux_out_t o = sink(mv);
    return seek(mv, at) < 0 || o.ops->write(o.ctx, 8, head) != 8 ? -1 : 0;
}

// The chunks of entries [from, to) of a region renamed JUNK (their size fields stay: each still
// spans its own data and fill).
int junk_dropped(fmt_movie_t* mv, const ctx_fmt_avimux_t* c, uint32_t region, uint32_t from, uint32_t to,
                 uint64_t data_end)
{
    // With the header at close the indexes sit between the movi code and the data, so the recorded
    // offsets are short by ix_size; at open the indexes follow the data and nothing is added.
    const uint32_t add = c->hdr_at_close ? mv->ix_size : 0;
    for (uint32_t i = from; i < to; ++i) {
        uint8_t e[8];
        if (idx_ops(mv)->read(idx_ctx(mv), region + 8 * i, 8, e) < 0)
            return -1;
        const uint64_t off = uint64_t(e[0] | e[1] << 8 | e[2] << 16) | uint64_t(e[3]) << 24;
        // An entry points at the chunk's data; its head is 8 bytes earlier. With movi_start 1000,
        // off 12 and add 0, the head is at 1000, the first possible chunk.
        const uint64_t head = uint64_t(c->movi_start) - 4 + off + add - 8;
        // An offset below 12 would land before the first chunk, and a head beyond data_end is not
        // part of the data; such entries are skipped without failing the finish.
        if (off + add < 12 || head + 8 > data_end)
            continue;
        uint8_t id[4];
        put_le32(id, avi_cc("JUNK"));
        const fmt_avimux_out_t o = sink(mv);
        if (seek(mv, head) < 0 || o.ops->write(o.ctx, 4, id) != 4)
            return -1;
    }
    return 0;
}

int junk_all_dropped(fmt_movie_t* mv, const ctx_fmt_avimux_t* c, const avi_finish_t& f, uint64_t data_end)
{
    // Entries from the kept count up to the count on file are the dropped ones. A count on file of
    // 0 gives an empty range, so callers that drop nothing can leave the defaults.
    int w = mv->vtype ? junk_dropped(mv, c, c->vid_start, mv->vcfno, f.v_on_file, data_end) : 0;
    if (w >= 0 && mv->atype)
        w = junk_dropped(mv, c, c->aud_start, mv->acfno, f.a_on_file, data_end);
    for (uint32_t i = 0; w >= 0 && i < mv->misc_n; ++i)
        w = junk_dropped(mv, c, c->misc_start[i], mv->misc[i].mcfno, f.m_on_file[i], data_end);
    return w;
}

int sync_movie(const fmt_movie_t* mv)
{
    const mw_stream_ops_t* o = mv->p_source.ops;
    // A stream without func has no flush to offer, which counts as success.
    if (!o->func)
        return 0;
    return o->func(MW_STREAM_FN_FLUSH, reinterpret_cast<mw_arg_t>(mv->p_source.ctx)) < 0 ? -1 : 0;
}

} // namespace

namespace {

// The index file's context image changed by edit and synced; none there: nothing to change.
template <class F>
int patch_image(fmt_movie_t* mv, F edit)
{
    uint8_t image[AVI_IDX_CTX_SIZE];
    ctx_fmt_avimux_t noted{};
    // A failed read and an image that does not decode are treated alike: success with nothing
    // written.
    if (idx_ops(mv)->read(idx_ctx(mv), AVI_IDX_CTX_AT, sizeof image, image) < 0 ||
        fmt_avimux_ctx_image_get(image, noted) < 0)
        return 0;
    edit(noted);
    fmt_avimux_ctx_image_put(noted, image);
    const mw_index_ops_t* io = idx_ops(mv);
    // The sync belongs to the result, since callers go on to change the movie file relying on the
    // note being stored.
    if (io->write(idx_ctx(mv), AVI_IDX_CTX_AT, sizeof image, image) < 0 || (io->sync && io->sync(idx_ctx(mv)) < 0))
        return -1;
    return 0;
}

} // namespace

int fmt_avimux_note_insertion(fmt_movie_t* mv, uint32_t clusters, uint32_t before)
{
    return patch_image(mv, [&](ctx_fmt_avimux_t& n) {
        n.ins_clusters = clusters;
        n.ins_before = before;
    });
}

int fmt_avimux_note_counts(fmt_movie_t* mv, const ctx_fmt_avimux_t* c)
{
    return patch_image(mv, [&](ctx_fmt_avimux_t& n) {
        // Only ever lowers the image's position: an image taken earlier may count fewer entries
        // than close keeps, and raising it would claim entries it did not cover. With vid_start
        // 0x1000 and 100 frames the cap is 0x1320.
        n.vid_cur = std::min(n.vid_cur, c->vid_start + 8 * mv->vcfno);
        n.aud_cur = std::min(n.aud_cur, c->aud_start + 8 * mv->acfno);
        for (uint32_t i = 0; i < mv->misc_n && i < AVI_MISC_MAX; ++i)
            n.misc_cur[i] = std::min(n.misc_cur[i], c->misc_start[i] + 8 * mv->misc[i].mcfno);
    });
}

// Besides returning the size, this sets mv->ix_size and c->priv_len, which finish_at_close relies
// on afterwards.
uint32_t fmt_avimux_close_area(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const avi_finish_t& f)
{
    const uint32_t h_base = uint32_t(fmt_avimux_init_header(mv, sink(mv), n_streams(mv), c->info_size));
    mv->ix_size = ix_total(mv);
    c->priv_len = c->priv_idx ? fmt_avimux_priv_size(mv->vcfno, c->kcfno) : 0;
    const uint32_t h = h_base + c->priv_len;
    const uint32_t cs = f.cs;
    // Guards the modulo below; finish_at_close then stops before touching the file.
    if (!cs)
        return 0;
    uint64_t t = uint64_t(c->thm_size) + mv->ix_size + h + 9 + (f.lead ? 8 : 0);
    t += t % cs ? cs - t % cs : 0;
    // An earlier run may have inserted more than is needed now; the area never shrinks, and the
    // surplus ends up in c->junk.
    t = std::max<uint64_t>(t, f.inserted);
    // Summed in 64 bits, as file positions are kept in 32. end_pos may already include f.inserted,
    // so the test errs towards refusing.
    if (t + mv->end_pos + f.lead > 0xffffffffull)
        return 0;
    return uint32_t(t);
}

int fmt_avimux_finish_at_close(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const avi_finish_t& f)
{
    const uint32_t h_base = uint32_t(fmt_avimux_init_header(mv, sink(mv), n_streams(mv), c->info_size));
    ff_stat_t st{};
    if (ff_fstat(mv->fname, &st) < 0) {
        printk("AVIMUX: File didn't exist. Card removed.");
        return -1;
    }
    const uint32_t cs = f.cs;
    const uint32_t T = fmt_avimux_close_area(mv, c, f);
    if (T == 0) {
        printk("%s: the header area does not fit a 4 GB file", f.who);
        return -1;
    }
    const uint32_t lead_head = f.lead ? 8 : 0;
    // Whatever the header, indexes and lead head leave free. By the sum in close_area this is at
    // least thm_size + priv_len + 9.
    c->junk = T - lead_head - mv->ix_size - h_base;
    // A repeated run whose area is already complete skips the insertion. Otherwise T is a whole
    // number of clusters: 65536 with 32768-byte clusters and nothing inserted is noted as 2 and 0.
    if (T > f.inserted) {
        if (fmt_avimux_note_insertion(mv, T / cs, f.inserted / cs) < 0) {
            printk("%s: Detect index write error", f.who);
            return -1;
        }
        if (const int got = ff_cinsert(mv->fname, 0, T - f.inserted); got != 0) {
            const int drive = mw_get_active_drive_idx();
            printk("ERROR cluster=%d er=%d free=%d %d", int((T - f.inserted) / cs), got,
                   drive < 0 ? 0 : mw_get_free_space('A' + drive), int(fsrpc_errnum()));
            return -1;
        }
    }
    const mw_stream_ops_t* so = mv->p_source.ops;
    // r+ keeps the existing data. The sink stays open on return, after a later failure too.
    if (so->open(mv->p_source.ctx, mv->fname, u"r+") < 0) {
        printk("%s: Cannot open file %s.", f.who, "movie");
        return -1;
    }
    const uint32_t moved = T - f.inserted;
    // From here on positions refer to the file after the insertion; the index and JUNK steps below
    // depend on that.
    c->movi_start = T - lead_head - mv->ix_size;
    place_ix(mv, c, c->movi_start);
    mv->end_pos += moved + f.slack;
    const bool ext = c->ext_start != 0;
    if (ext) {
        // These grow by the full T even after a partial insertion, so they have to come in counted
        // without any header area, unlike end_pos, which grows by moved.
        c->ext_start += T;
        c->riff1_size += T;
        c->movi1_size += mv->ix_size;
    }
    const fmt_avimux_out_t out = sink(mv);
    int w = fmt_avimux_update_header(mv, c, out, ext);
    // put_indexes writes at the current position without seeking, so a header of another length
    // would shift the indexes away from the places computed above.
    if (w >= 0 && so->get_pos(out.ctx) != int64_t(c->movi_start)) {
        printk("%s: header of %lld bytes, %u expected", f.who, (long long)so->get_pos(out.ctx), unsigned(c->movi_start));
        w = -1;
    }
    if (w >= 0)
        w = put_indexes(mv, c);
    // The sink now stands 8 bytes before T. With T = 32768 and lead = 100 the head is at 32760 and
    // its body ends at 32868, where the first chunk begins.
    if (w >= 0 && f.lead) {
        uint8_t head[8];
        put_le32(head, avi_cc("JUNK"));
        put_le32(head + 4, f.lead);
        w = so->write(out.ctx, 8, head) == 8 ? 0 : -1;
    }
    if (w >= 0 && ext)
        w = fmt_avimux_update_ext(out, c->ext_start, mv->end_pos - c->ext_start);
    if (w >= 0)
        w = junk_all_dropped(mv, c, f, mv->end_pos - f.slack);
    // f.data_end was measured before the insertion, hence the shift.
    if (w >= 0 && f.data_end)
        w = junk_over_cut(mv, c, uint64_t(f.data_end) + moved);
    // The rest of the last cluster, so that the RIFF ends where the file does.
    if (w >= 0 && f.slack)
        w = seek(mv, mv->end_pos - f.slack) < 0 ? -1 : put_junk(mv, f.slack);
    if (w >= 0)
        w = sync_movie(mv);
    return w;
}

int fmt_avimux_finish_at_open(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const avi_finish_t& f, uint32_t gap_end)
{
    mv->ix_size = ix_total(mv);
    const uint32_t data_end = mv->end_pos;
    place_ix(mv, c, data_end);
    const uint64_t after_ix = uint64_t(data_end) + mv->ix_size;
    c->priv_len = c->priv_idx ? fmt_avimux_priv_size(mv->vcfno, c->kcfno) : 0;
    const uint64_t after_priv = after_ix + (c->priv_idx ? 8 + c->priv_len : 0);
    // The rebuild's JUNK runs to the end of the cluster the indexes end in (or the file's end,
    // when that comes first); the clusters after it go.
    uint64_t until = gap_end;
    // With after_priv at 100100 and 32768-byte clusters the limit is 131072; a gap_end of 120000
    // comes first and leaves a gap of 19900. With cs at 0 only gap_end counts.
    if (f.cs)
        until = std::min<uint64_t>(until, (after_priv + f.cs - 1) / f.cs * f.cs);
    uint64_t gap = until > after_priv ? until - after_priv : 0;
    gap += gap & 1;
    // A JUNK of its own needs 8 bytes for its head, so a gap of 2 grows to 8 and may pass gap_end.
    // With a private record the gap merely extends that JUNK's body.
    if (!c->priv_idx && gap && gap < 8)
        gap = 8;
    if (after_priv + gap > 0xffffffffull) {
        printk("%s: the indexes do not fit a 4 GB file", f.who);
        return -1;
    }
    const fmt_avimux_out_t out = sink(mv);
    int w = seek(mv, data_end);
    if (w >= 0)
        w = put_indexes(mv, c);
    if (w >= 0 && c->priv_idx) {
        uint8_t head[8];
        put_le32(head, avi_cc("JUNK"));
        // One JUNK spans the record and the gap, so the zero fill below must write exactly gap
        // bytes after the record.
        put_le32(head + 4, uint32_t(c->priv_len + gap));
        w = out.ops->write(out.ctx, 8, head) == 8 ? fmt_avimux_priv_data(mv, c, out) : -1;
        static constexpr uint8_t Z[512] = {};
        for (uint64_t left = gap; w >= 0 && left > 0;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(left, sizeof Z));
            w = out.ops->write(out.ctx, int32_t(n), Z) == int32_t(n) ? 0 : -1;
            left -= n;
        }
    } else if (w >= 0 && gap) {
        w = put_junk(mv, uint32_t(gap));
    }
    mv->end_pos = uint32_t(after_priv + gap);
    // The header is updated only once the indexes and their JUNK are written, with end_pos already
    // at the file's new end.
    if (w >= 0)
        w = fmt_avimux_update_header(mv, c, out, c->ext_start != 0);
    // Takes the end of the data saved at the start, since end_pos now also covers the indexes and
    // the gap.
    if (w >= 0)
        w = junk_all_dropped(mv, c, f, data_end);
    if (w >= 0 && f.data_end)
        w = junk_over_cut(mv, c, f.data_end);
    if (w >= 0)
        w = sync_movie(mv);
    return w;
}
