// The four sound-file demuxers share one design: the parse step reads the header (and, for AC-3
// and MP3, the first frame headers) into the sound record; playback copies the file unchanged in
// blocks from the first audio byte into the audio decoder, which finds the frames itself. Only the
// parse step and a few texts differ, so one set of slots serves all four, each with its record.
#include "src/mw/fmt/sound/fmt_auddemux.h"

#include "src/comsvc/printk.h"
#include "src/mw/audio/audio_dec_info.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/mw_services.h"

#include <cstdio>

namespace {

// What tells one demuxer from the next; the functions below take it by reference and keep no state
// of their own per format.
struct demux_desc_t {
    fmt_snd_id module;
    const char* name;     // "aacdemux"
    const char* tag;      // "AACDEMUX"
    const char16_t* ext;  // u"AAC"
    // Must set atype when it answers 0, since demux_parse asks for the block size by it.
    int (*parse)(fmt_sound_t* s);
    bool clear_data_pos;  // open starts data_pos at 0
    bool open_msg_number; // the open failure names the result, not the file
};

// The position in this array is the K of slots<K>, so a reordering here must be matched in the
// four tables at the end of the slots.
constexpr demux_desc_t DESCS[] = {
    {FMT_SND_AACDEMUX, "aacdemux", "AACDEMUX", u"AAC", fmt_aacdemux_parse, true, false},
    {FMT_SND_AC3DEMUX, "ac3demux", "AC3DEMUX", u"AC3", fmt_ac3demux_parse, true, true},
    {FMT_SND_MP3DEMUX, "mp3demux", "MP3DEMUX", u"MP3", fmt_mp3demux_parse, false, false},
    {FMT_SND_WAVDEMUX, "wavdemux", "WAVDEMUX", u"WAV", fmt_wavdemux_parse, false, false},
};

// Null both for a null context and for one without a record, so callers need only one test.
fmt_sound_t* sound_of(ctx_format_t* ctx) { return ctx ? static_cast<fmt_sound_t*>(ctx->rec) : nullptr; }

// One buffer for each call of narrow: a result lasts until the next call and serves for messages
// only.
char narrow_name[FMT_NAME_CHARS + 1];
// Keeps the low byte of each character, so names outside Latin-1 print garbled; a null name gives
// an empty text, and a name without a terminator stops at FMT_NAME_CHARS.
const char* narrow(const char16_t* w)
{
    int i = 0;
    for (; w && w[i] && i < FMT_NAME_CHARS; ++i)
        narrow_name[i] = char(w[i]);
    narrow_name[i] = 0;
    return narrow_name;
}

// The three texts are built up front because fmt_snd_init takes them ready made and prints at most
// one.
int demux_init(const demux_desc_t& d)
{
    char inited[64], mutex[64], alloc[64];
    std::snprintf(inited, sizeof inited, "TAVO %s fmt was inited before", d.name);
    std::snprintf(mutex, sizeof mutex, "TAVO %s fmt can't create mutex", d.name);
    std::snprintf(alloc, sizeof alloc, "FMT: allocate %s fmt contex fail", d.name);
    return fmt_snd_init(fmt_snd_module(d.module), inited, mutex, alloc);
}

// Set and get have no parameters to serve: with a context they pass once through the module's
// mutex, and the answer is -1 either way.
int demux_param(const demux_desc_t& d, ctx_format_t* ctx)
{
    if (ctx)
        fmt_snd_lock lock(fmt_snd_module(d.module));
    return -1;
}

// Takes an instance first and opens the stream second, so a full module leaves the stream
// untouched. The header is not read here: the first demux_process does that, and even an
// unsuitable file opens with 0.
int demux_open(const demux_desc_t& d, ctx_format_t* ctx)
{
    fmt_sound_t* s = sound_of(ctx);
    if (!s)
        return -1;
    fmt_snd_module_t& m = fmt_snd_module(d.module);
    char full[64];
    std::snprintf(full, sizeof full, "TAVO %s fmt has too many instances", d.name);
    // Before init the record has no instance array, so fmt_snd_take must not be reached.
    const int i = m.inited ? fmt_snd_take(m, full) : -1;
    if (i < 0)
        return -1;
    ctx->inst = &m.inst[i];
    // Playback starts over from block 0; clearing apts also removes the MAX_TIMESTAMP end mark of
    // an earlier run, which would stop all feeding.
    s->ano = 0;
    s->apts = 0;
    // The AAC parse does not set data_pos, so this zero is what makes its feed start at byte 0,
    // header included.
    if (d.clear_data_pos)
        s->data_pos = 0;
    const int r = s->p_source.ops->open(s->p_source.ctx, s->fname, u"r");
    if (r < 0) {
        if (d.open_msg_number)
            printk("fmt_%s_open(): p_source->open(%d) fail.", d.name, r);
        else
            printk("fmt_%s_open(): p_source->open(%s) fail.", d.name, narrow(s->fname));
        // fmt_snd_take has dropped its lock by now and fmt_snd_release takes none, so the lock is
        // taken here again. Without the release a failed open would use up the module's single
        // instance.
        fmt_snd_lock lock(m);
        fmt_snd_release(m, static_cast<fmt_snd_inst_t*>(ctx->inst));
        ctx->inst = nullptr;
        return -1;
    }
    return 0;
}

// A stream that fails to close turns the answer into -1, but the instance is given back all the
// same, so the next open can have it.
int demux_close(const demux_desc_t& d, ctx_format_t* ctx)
{
    fmt_sound_t* s = sound_of(ctx);
    if (!s)
        return -1;
    fmt_snd_module_t& m = fmt_snd_module(d.module);
    fmt_snd_lock lock(m);
    int r = 0;
    if (s->p_source.ops->close(s->p_source.ctx) < 0) {
        printk("fmt_%s_close(): p_source->close() fail.", d.name);
        r = -1;
    }
    fmt_snd_release(m, static_cast<fmt_snd_inst_t*>(ctx->inst));
    ctx->inst = nullptr;
    return r;
}

// The parse and what every parse ends with: a refused file of a stream that reports an error is
// parsed anew next time.
int demux_parse(const demux_desc_t& d, fmt_sound_t* s)
{
    const fmt_stream_ref_t& src = s->p_source;
    // Read before the parse because the parses work out the play time from fsize.
    s->fsize = uint32_t(src.ops->get_length(src.ctx));
    s->valid = 0;
    const int r = d.parse(s);
    // Set for refused files too, so that later process calls do not read the same header again.
    s->parsed = 1;
    if (r == 0) {
        s->valid = 1;
        // Depends on the atype the parse has just set, and is therefore left alone for a refused
        // file.
        s->blksz = audio_dec_frame_samples(s->atype, 1);
    }
    if (!s->valid && src.ops->func &&
        src.ops->func(MW_STREAM_FN_GET_ERROR, reinterpret_cast<mw_arg_t>(src.ctx)) != 0)
        s->parsed = 0;
    return r == 0 ? 0 : -1;
}

// Parses on the first call, then feeds by mode. The answer is the parse result on the call that
// parses and 0 on later ones, so a refusal is reported once and afterwards shows only in s->valid.
int demux_process(const demux_desc_t& d, ctx_format_t* ctx, uint32_t mode, mw_arg_t a, mw_arg_t b)
{
    fmt_sound_t* s = sound_of(ctx);
    if (!s)
        return -1;
    { fmt_snd_lock lock(fmt_snd_module(d.module)); }
    int r = 0;
    if (!s->parsed)
        r = demux_parse(d, s);
    if (!s->valid)
        return r;
    const fmt_stream_ref_t& src = s->p_source;
    // The number of blocks to feed, used by the forward and step-back modes.
    const auto n = uint32_t(a);
    switch (mode) {
    case FMT_OP_FORWARD:
        // MAX_TIMESTAMP in apts marks a file already fed to its end; every mode leaves such a file
        // alone.
        if (s->apts != MAX_TIMESTAMP)
            fmt_auddemux_forward(s, src.ops, src.ctx, n);
        break;
    case FMT_OP_FEED_EOS:
        if (s->apts != MAX_TIMESTAMP)
            fmt_auddemux_last_block(s, src.ops, src.ctx);
        break;
    case FMT_OP_AUDIO_STEP_BACK:
        if (s->apts != MAX_TIMESTAMP) {
            const auto k = uint32_t(b);
            // Clamped at the first block. With 10 blocks fed and k = 3, ano becomes 7 and the
            // stream goes to data_pos + 7 x blksz, from where n blocks are fed again.
            s->ano = s->ano > k ? s->ano - k : 0;
            // Blocks count from the first audio byte, as the feeding reads them.
            if (src.ops->seek(src.ctx, int64_t(s->data_pos) + int64_t(s->blksz) * s->ano, 0) < 0)
                s->err = 1;
            fmt_auddemux_forward(s, src.ops, src.ctx, n);
        }
        break;
    default: break;
    }
    return r;
}

int demux_func(const demux_desc_t& d, uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    // For this command the argument is a pointer to the file name in UTF-16; 0 means accepted and
    // -1 not.
    case FMT_FUNC_ACCEPTS: return fmt_snd_ext_is(reinterpret_cast<const char16_t*>(arg), d.ext);
    case FMT_FUNC_CAPS: return FMT_CAP_DEMUXER;
    default: {
        char func[32];
        std::snprintf(func, sizeof func, "fmt_%s_func", d.name);
        return fmt_func_unknown(d.tag, func, cmd);
    }
    }
}

// One table per demuxer: each slot passes its record.
template <int K>
struct slots {
    // The slots are plain function pointers with no room for a record, so the template index binds
    // each set to its row of DESCS.
    static int init() { return demux_init(DESCS[K]); }
    static int set(ctx_format_t* c, uint32_t, mw_arg_t) { return demux_param(DESCS[K], c); }
    static int get(ctx_format_t* c, uint32_t, mw_arg_t) { return demux_param(DESCS[K], c); }
    static int open(ctx_format_t* c) { return demux_open(DESCS[K], c); }
    static int close(ctx_format_t* c) { return demux_close(DESCS[K], c); }
    static int process(ctx_format_t* c, uint32_t m, mw_arg_t a, mw_arg_t b) { return demux_process(DESCS[K], c, m, a, b); }
    static int func(uint32_t cmd, mw_arg_t arg) { return demux_func(DESCS[K], cmd, arg); }
    static constexpr mw_format_impl_t table = {
        .init = init, .set = set, .get = get, .open = open, .close = close, .process = process, .func = func,
    };
};

} // namespace

// The extern declarations in fmt_sound_files.h matter here: without them a const object at
// namespace scope would have internal linkage and the other files could not link to it.
const mw_format_impl_t fmt_aacdemux = slots<0>::table;
const mw_format_impl_t fmt_ac3demux = slots<1>::table;
const mw_format_impl_t fmt_mp3demux = slots<2>::table;
const mw_format_impl_t fmt_wavdemux = slots<3>::table;

// ---- the sync search of the AC-3 and MP3 parses

bool fmt_scan_begin(fmt_scan_t& sc, fmt_sound_t* s, const char* who)
{
    // Starts from a cleared state, so found, search_start and the held length never carry over
    // from an earlier scan.
    sc = fmt_scan_t{};
    sc.s = s;
    sc.who = who;
    void* block = nullptr;
    if (mw_mpl_get(1, &block, nullptr, FMT_SCAN_PIECE) != 0) {
        printk("fmt_%s_get_mpl() cannot get mpl", who);
        printk("fmt_%s_parse: cannot get mpl", who);
        return false;
    }
    sc.buf = static_cast<uint8_t*>(block);
    sc.cur = reinterpret_cast<uintptr_t>(sc.buf);
    // The memory source reads and advances sc.cur through this pointer, so sc must not be copied
    // or moved between begin and end. It starts with nothing held, which makes the first check
    // load a piece.
    sc.m = memstream_t{&sc.cur, sc.cur, sc.cur, nullptr, 0, 0, nullptr, nullptr};
    return true;
}

// Clears buf after the release, so a second call does nothing.
void fmt_scan_end(fmt_scan_t& sc)
{
    if (sc.buf && mw_mpl_rel(1, sc.buf) != 0)
        printk("fmt_%s_parse: Cannot release mpl", sc.who);
    sc.buf = nullptr;
}

// File position of the next byte to be read: with buf_pos 1024 and the cursor 10 bytes into the
// block it is 1034.
int64_t fmt_scan_pos(const fmt_scan_t& sc)
{
    return sc.buf_pos + int64_t(sc.cur - reinterpret_cast<uintptr_t>(sc.buf));
}

// Does no input itself. A target inside the held piece, its end included, only moves the cursor;
// any other target empties the piece, and the next fmt_chk_data_in_mem loads from there. A jump
// over a large tag therefore costs no reads.
void fmt_scan_goto(fmt_scan_t& sc, int64_t pos)
{
    const auto base = reinterpret_cast<uintptr_t>(sc.buf);
    if (pos >= sc.buf_pos && pos <= sc.buf_pos + int64_t(sc.len)) {
        sc.cur = base + uintptr_t(pos - sc.buf_pos);
        return;
    }
    sc.buf_pos = pos;
    sc.len = 0;
    sc.cur = base;
    sc.m.high = base;
}

// need must not exceed FMT_SCAN_PIECE, since one block is all that can be held. END means that the
// file has fewer bytes left than asked for.
int fmt_chk_data_in_mem(fmt_scan_t& sc, uint32_t need)
{
    const auto base = reinterpret_cast<uintptr_t>(sc.buf);
    if (sc.cur + need <= base + sc.len)
        return FMT_SCAN_OK;
    // Taken before buf_pos changes, as the position is the sum of buf_pos and the cursor.
    const int64_t pos = fmt_scan_pos(sc);
    // Tested only when a reload is due, so the limit works in steps: in a file of zeros read from
    // 0, the reload at 10240 still passes and the one at 11264 is refused.
    if (!sc.found && pos - sc.search_start > FMT_SCAN_BUDGET) {
        printk("fmt_chk_data_in_mem: Cannot found sync word after parsing 0x%x data", unsigned(pos - sc.search_start));
        printk("%s: Cannot found sync word after parsing 0x%x data", sc.who, unsigned(pos - sc.search_start));
        return FMT_SCAN_REFUSED;
    }
    const fmt_stream_ref_t& src = sc.s->p_source;
    // Loads from the current position and not from the end of the old piece, so unread tail bytes
    // are read again and the needed bytes lie together in the block.
    if (src.ops->seek(src.ctx, pos, 0) < 0) {
        printk("fmt_chk_data_in_mem(): p_source->seek fail");
        sc.s->err = 1;
        return FMT_SCAN_FAILED;
    }
    const int32_t r = src.ops->read(src.ctx, int32_t(FMT_SCAN_PIECE), sc.buf);
    if (r < 0) {
        printk("fmt_chk_data_in_mem(): p_source->read fail");
        sc.s->err = 1;
        return FMT_SCAN_FAILED;
    }
    // The file position, the length, the upper bound and the cursor must change together;
    // otherwise fmt_scan_pos and the reads would disagree.
    sc.buf_pos = pos;
    sc.len = uint32_t(r);
    sc.m.high = base + sc.len;
    if (memstream_seek(&sc.m, 0, 0) != 0) {
        printk("fmt_chk_data_in_mem(): p_mem->seek fail");
        sc.s->err = 1;
        return FMT_SCAN_FAILED;
    }
    return sc.len >= need ? FMT_SCAN_OK : FMT_SCAN_END;
}
