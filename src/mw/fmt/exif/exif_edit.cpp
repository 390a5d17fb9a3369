// The EXIF editor's slots and its two operations. Each takes the stream operations of the edit's
// stream implementation for its own duration, and works on the media-information cache's image
// record of the file, parsing it first when nobody has.
#include "src/mw/fmt/exif/exif_edit.h"

#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/fmt/exif/exif_demux.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"

namespace {

// Overwrites a few bytes of a JPEG file at offsets that a parse left in its cache record. Callers
// come in through the fmt_exifedit table, whose process slot picks the operation by code. An
// operation builds an edit_file, checks the recorded offset against the file's size, seeks and
// writes; the destructor cleans up on whichever path it returns. Both operations share
// exifedit_state, so one has to end before the next begins.
struct exifedit_state_t {
    uint8_t maker_data[EXIFEDIT_MAKER_DATA];
    // Set by edit_file's constructor and null again after its destructor; seek, write and close
    // all go through it.
    const mw_stream_ops_t* ops;
};
exifedit_state_t exifedit_state{};

// For log lines: keeps the low byte of each character, so only Latin-1 names come out readable.
// The buffer is static and the next call overwrites it; null gives an empty string.
const char* narrow(const char16_t* w)
{
    static char out[FMT_NAME_CHARS + 1];
    int i = 0;
    for (; w && i < FMT_NAME_CHARS && w[i]; ++i)
        out[i] = char(w[i]);
    out[i] = 0;
    return out;
}

// The operation's stream operations, the file's cache record with a stream context of its own,
// the file opened "r+" and parsed; all given back by the destructor.
class edit_file {
  public:
    // Each early return leaves opened_ false, and the destructor undoes just the steps that were
    // reached.
    explicit edit_file(const edtmgr_ctx_t* e)
    {
        if (mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(e->stream_id)),
                          reinterpret_cast<mw_arg_t>(&exifedit_state.ops)) < 0)
            exifedit_state.ops = nullptr;
        mw_format_cmd(FMT_GEN_CACHE_IMAGE, reinterpret_cast<mw_arg_t>(e->names[0]), reinterpret_cast<mw_arg_t>(&rec_));
        if (!exifedit_state.ops || !rec_)
            return;
        ctx_ = mw_stream_ctx_alloc();
        if (!ctx_)
            return;
        rec_->stream = {exifedit_state.ops, ctx_};
        opened_ = exifedit_state.ops->open(ctx_, rec_->file_name, u"r+") >= 0;
        // An earlier parse is reused. The outcome is not judged here: the operations test
        // rec->valid before they trust an offset.
        if (opened_ && rec_->parsed == 0)
            fmt_exifdemux_parse(rec_, exifedit_state.ops, ctx_);
    }
    ~edit_file()
    {
        // Closing needs both the operations and the context, so those are given back after it.
        if (opened_)
            exifedit_state.ops->close(ctx_);
        if (ctx_)
            mw_stream_ctx_free(ctx_);
        // The record outlives this object in the cache and must not keep a pointer to the freed
        // context.
        if (rec_)
            rec_->stream = {};
        mw_stream_cmd(MW_STREAM_GIVE_UP, reinterpret_cast<mw_arg_t>(&exifedit_state.ops), 0);
        exifedit_state.ops = nullptr;
    }
    // A copy would close the file and free the context a second time.
    edit_file(const edit_file&) = delete;
    edit_file& operator=(const edit_file&) = delete;

    bool opened() const { return opened_; }
    fmt_image_t* rec() const { return rec_; }
    const char* name() const { return rec_ ? narrow(rec_->file_name) : ""; }
    bool seek(uint32_t pos) const { return exifedit_state.ops->seek(ctx_, pos, 0) >= 0; }
    // A short write counts as a failure.
    bool write(const void* p, uint32_t n) const { return exifedit_state.ops->write(ctx_, int32_t(n), p) == int32_t(n); }

  private:
    fmt_image_t* rec_ = nullptr;
    mw_stream_t* ctx_ = nullptr;
    bool opened_ = false;
};

int exifedit_nop() { return 0; }
int exifedit_set(ctx_format_t*, uint32_t, mw_arg_t) { return 0; }
int exifedit_get(ctx_format_t*, uint32_t, mw_arg_t) { return 0; }
int exifedit_ctx(ctx_format_t*) { return 0; }

// edit carries a pointer to the movie editor's context; arg is a string pointer for maker data and
// a plain number for the orientation. A null edit gives -1, an unknown code is logged and gives 0.
int exifedit_process(ctx_format_t*, uint32_t op, mw_arg_t edit, mw_arg_t arg)
{
    auto* e = reinterpret_cast<edtmgr_ctx_t*>(edit);
    switch (op) {
    case FMT_EDIT_MAKER_DATA: return e ? edtmgr_exif_add_maker_data(e, reinterpret_cast<const char*>(arg)) : -1;
    case FMT_EDIT_ORIENTATION: return e ? edtmgr_exif_set_orientation(e, uint32_t(arg)) : -1;
    default: printk("fmt_exifedit_process: unknown function"); return 0;
    }
}

int exifedit_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: {
        const char16_t* ext = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
        if (!ext)
            return -1;
        // The comparison returns 0 on a match. JPEG needs its own entry because it does not begin
        // with JPG.
        for (const char16_t* want : {u"THM", u"JPG", u"JPEG"})
            if (VMP_system_cmd(MW_SYS_WSTR_PREFIX, reinterpret_cast<mw_arg_t>(ext), reinterpret_cast<mw_arg_t>(want)) == 0)
                return 0;
        return -1;
    }
    case FMT_FUNC_CAPS: return FMT_CAP_EDITOR;
    default: printk("fmt_exifedit_func() no such command 0x%x", cmd); return -1;
    }
}

} // namespace

// Returns 0 on every path, so the result does not tell whether bytes were written.
int edtmgr_exif_add_maker_data(edtmgr_ctx_t* e, const char* data)
{
    uint8_t* buf = exifedit_state.maker_data;
    // Pads a short string: 15 characters are followed by spaces in bytes 15 to 254 and the zero at
    // 255.
    std::memset(buf, ' ', EXIFEDIT_MAKER_DATA);
    buf[EXIFEDIT_MAKER_DATA - 1] = 0;
    std::size_t len = data ? std::strlen(data) : 0;
    if (len > EXIFEDIT_MAKER_DATA) {
        printk("edtmgr_exif_add_maker_data(): Maker data string too long, cropping to %d", EXIFEDIT_MAKER_DATA);
        len = EXIFEDIT_MAKER_DATA;
    }
    if (len)
        std::memcpy(buf, data, len);

    edit_file f(e);
    if (!f.opened()) {
        printk("fmt_exif_update_mknote(): File %s open fail", f.name());
        return 0;
    }
    // The sum below is taken in 64 bits: in 32 bits, 0xfffffff0 + 0x20 would wrap to 0x10 and seem
    // to lie inside the file.
    const fmt_image_t* rec = f.rec();
    // Only over a MakerNote a sound parse found wholly inside the file, and no more than the buffer.
    if (rec->valid && rec->mknote_count != 0 && uint64_t(rec->mknote_pos) + rec->mknote_count <= rec->file_size) {
        // A 308-byte note gets 256 bytes and keeps its last 52; a 100-byte note gets the buffer's
        // first 100, without the closing zero.
        const uint32_t n = rec->mknote_count < EXIFEDIT_MAKER_DATA ? rec->mknote_count : EXIFEDIT_MAKER_DATA;
        if (f.seek(rec->mknote_pos))
            f.write(buf, n);
    }
    e->n_entries = 0;
    return 0;
}

// Returns 0 only once both bytes are written, otherwise -1.
int edtmgr_exif_set_orientation(edtmgr_ctx_t* e, uint32_t value)
{
    edit_file f(e);
    if (!f.opened()) {
        printk("edtmgr_exif_set_orientation(): File %s open fail", f.name());
        return -1;
    }
    fmt_image_t* rec = f.rec();
    // The value's two bytes inside the file, of a file the parse accepted.
    if (!rec->valid || rec->orientation_pos == 0 || uint64_t(rec->orientation_pos) + 2 > rec->file_size) {
        printk("edtmgr_exif_set_orientation(): the orientation_offset is incorrect.");
        return -1;
    }
    if (!f.seek(rec->orientation_pos)) {
        printk("edtmgr_exif_set_orientation(): File %s seek fail", f.name());
        return -1;
    }
    // The value follows the file's own byte order: 6 becomes 06 00 when tiff_order is 1, else 00
    // 06.
    const uint8_t v[2] = {rec->tiff_order == 1 ? uint8_t(value) : uint8_t(value >> 8),
                          rec->tiff_order == 1 ? uint8_t(value >> 8) : uint8_t(value)};
    if (!f.write(v, 2))
        return -1;
    // Updated only after the write succeeded. The record stays marked as parsed, so later users
    // would not read the new value from the file.
    rec->orientation = uint8_t(value);
    return 0;
}

// No slot reads its context argument, so process may be called with a null one and without open.
const mw_format_impl_t fmt_exifedit = {
    .init = exifedit_nop,
    .set = exifedit_set,
    .get = exifedit_get,
    .open = exifedit_ctx,
    .close = exifedit_ctx,
    .process = exifedit_process,
    .func = exifedit_func,
};
