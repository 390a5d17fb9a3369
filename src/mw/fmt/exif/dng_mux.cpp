// The DNG muxer. The three IFDs are built in one 1024-byte block and their out-of-line values in
// another, then the file is the two blocks, the preview JPEG from the encoder's ring and the raw
// picture read linearly from where the DSP left it.
#include "src/mw/fmt/exif/dng_mux.h"

#include <array>
#include <cstring>
#include <utility>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/exif/exif_tiff.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"

namespace {

// Writes a raw capture as a DNG file, or passes the encoder's next picture through unchanged. Init
// creates a mutex and a small pool of instances; open claims one with its two blocks, selects
// little-endian output and takes the date text; process then writes, and close gives the blocks
// back. For a DNG, ifd_writer fills both blocks through two cursors, one for the entries and one
// for the values they point at. File offsets are compile-time constants apart from the raw
// picture's, which depends on the preview's length, so the order and number of entries must match
// the header's layout constants.
constexpr uint32_t END_OF_STREAM = 0xffffff;
constexpr uint32_t TYPE_THUMBNAIL = 6;
constexpr uint32_t MAX_INSTANCES = 2;
constexpr uint16_t PHOTOMETRIC_CFA = 32803;

// The put helpers write at pos and move it on; start and end, one past the last byte, bound the
// block.
struct dng_cursor {
    uint8_t* pos;
    uint8_t* start;
    uint8_t* end;
};

struct dngmux_inst_t {
    uint16_t index;
    uint16_t in_use;
    // head and info are the addresses to write through, while the raw pointers are what mw_mpl_rel
    // must get back. The two kinds are kept apart for that reason.
    uint8_t* head;      // the header block
    uint8_t* info;      // the data block
    void* head_raw;     // the pool blocks to give back
    void* info_raw;
    dng_cursor ifd;
    dng_cursor data;
};

struct dngmux_module_t {
    uint8_t inited;
    uint8_t max_instances;
    int16_t mutex;
    dngmux_inst_t* pool;
};
dngmux_module_t g_mod{0, MAX_INSTANCES, 0, nullptr};

// Holds the module mutex for a scope, so each early return in open unlocks it. A copy would unlock
// twice, hence the deleted copies. The mutex id is valid only once init has succeeded, so callers
// test inited first.
class module_lock {
  public:
    module_lock() { loc_mtx(ID(g_mod.mutex)); }
    ~module_lock() { unl_mtx(ID(g_mod.mutex)); }
    module_lock(const module_lock&) = delete;
    module_lock& operator=(const module_lock&) = delete;
};

// ---- the IFDs ----

constexpr char MAKE[24] = "Tavrolinx              ";
constexpr char MODEL[24] = "Tavrolinx QX-7         ";
// The entries give a count of 24, which covers the padding spaces and the closing zero byte.
static_assert(sizeof MAKE == 24 && sizeof MODEL == 24);

// Signed and unsigned fractions as the file keeps them.
struct fraction {
    int32_t num;
    uint32_t den;
};
constexpr std::array<fraction, 9> COLOR_MATRIX_1 = {{{3887, 10000}, {3249, 10000}, {-1448, 10000}, {-5560, 10000},
                                                     {12381, 10000}, {3613, 10000}, {-1325, 10000}, {1992, 10000},
                                                     {8841, 10000}}};
constexpr std::array<fraction, 9> COLOR_MATRIX_2 = {{{4374, 10000}, {3631, 10000}, {-1743, 10000}, {-7520, 10000},
                                                     {15212, 10000}, {2472, 10000}, {-2892, 10000}, {3632, 10000},
                                                     {8161, 10000}}};
constexpr std::array<fraction, 9> IDENTITY = {{{10000, 10000}, {0, 1}, {0, 1}, {0, 1}, {10000, 10000}, {0, 1},
                                               {0, 1}, {0, 1}, {10000, 10000}}};
constexpr std::array<fraction, 3> ANALOG_BALANCE = {{{1, 1}, {1, 1}, {1, 1}}};
// The neutral colour relative to green: 0.641604 red and 0.778116 blue correspond to gains of
// about 1.56 and 1.29. These are constants, so the tag does not follow the scene's white balance.
constexpr std::array<fraction, 3> AS_SHOT_NEUTRAL = {{{641604, 1000000}, {1000000, 1000000}, {778116, 1000000}}};
// The range is 24 to 70 mm; 0/0 in the last two places is the DNG way of saying that the f-number
// is unknown.
constexpr std::array<fraction, 4> LENS_INFO = {{{24, 1}, {70, 1}, {0, 0}, {0, 0}}};

// Appends to the instance's two cursors, so the order of calls is the order in the file. TIFF
// wants the tags of an IFD in ascending order, and nothing here sorts them.
class ifd_writer {
  public:
    explicit ifd_writer(dngmux_inst_t& in) : in_(in) {}

    void entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
    {
        fmt_tiff_put_entry(&in_.ifd.pos, in_.ifd.start, in_.ifd.end, tag, type, count, value);
    }
    // Two 16-bit values fill the entry's four-byte value field exactly, so nothing goes to the
    // data block.
    void shorts(uint16_t tag, uint16_t a, uint16_t b)
    {
        fmt_tiff_put_entry_shorts(&in_.ifd.pos, in_.ifd.start, in_.ifd.end, tag, TIFF_SHORT, 2, a, b);
    }
    // An out-of-line value: the entry points at the data area, the bytes go there.
    uint32_t data_offset() const { return DNG_HEADER_BYTES + uint32_t(in_.data.pos - in_.data.start); }
    void ascii(uint16_t tag, const char* text, uint32_t count)
    {
        // The entry must come before the bytes, because data_offset reads the cursor that writing
        // them moves. In IFD0 the three bit depths take 6 bytes at 1024, so MAKE lands at 1030 and
        // MODEL at 1054.
        entry(tag, TIFF_ASCII, count, data_offset());
        memput_bytes(&in_.data.pos, in_.data.start, in_.data.end, count, text);
    }
    template <size_t N> void fractions(uint16_t tag, uint16_t type, const std::array<fraction, N>& v)
    {
        entry(tag, type, N, data_offset());
        for (const fraction& f : v) {
            // A negative numerator goes out in two's complement: -1448 is written as 0xFFFFFA58.
            tiff_rw_ops.put32(&in_.data.pos, in_.data.start, in_.data.end, uint32_t(f.num));
            tiff_rw_ops.put32(&in_.data.pos, in_.data.start, in_.data.end, f.den);
        }
    }
    void fraction1(uint16_t tag, uint16_t type, fraction f) { fractions(tag, type, std::array<fraction, 1>{f}); }
    void longs(uint16_t tag, std::initializer_list<uint32_t> v)
    {
        entry(tag, TIFF_LONG, uint32_t(v.size()), data_offset());
        for (uint32_t x : v)
            tiff_rw_ops.put32(&in_.data.pos, in_.data.start, in_.data.end, x);
    }
    // For lists of three or more: three shorts need 6 bytes and cannot fit in the entry. TIFF
    // expects one or two to be stored inline, which is what shorts() does for a pair.
    void short_list(uint16_t tag, std::initializer_list<uint16_t> v)
    {
        entry(tag, TIFF_SHORT, uint32_t(v.size()), data_offset());
        for (uint16_t x : v)
            tiff_rw_ops.put16(&in_.data.pos, in_.data.start, in_.data.end, x);
    }
    void count(uint16_t n) { tiff_rw_ops.put16(&in_.ifd.pos, in_.ifd.start, in_.ifd.end, n); }
    void next(uint32_t at) { tiff_rw_ops.put32(&in_.ifd.pos, in_.ifd.start, in_.ifd.end, at); }

  private:
    dngmux_inst_t& in_;
};

void fmt_dngmux_put_ifd0(ifd_writer& w, const fmt_image_t& im, uint32_t preview_room)
{
    // The count must equal the number of entries below. Thirty-four make the IFD 2 + 34 * 12 + 4 =
    // 414 bytes, which puts the Exif IFD at 8 + 414 = 422; a new tag needs the constant raised
    // with it. Its out-of-line values must also fit in the 1024-byte data block, where all the
    // IFDs together now use 542 bytes plus the date text.
    w.count(DNG_IFD0_ENTRIES);
    w.entry(0x00FE, TIFF_LONG, 1, 1);
    w.entry(0x0100, TIFF_LONG, 1, 160);
    w.entry(0x0101, TIFF_LONG, 1, 120);
    w.short_list(0x0102, {8, 8, 8});
    w.entry(0x0103, TIFF_SHORT, 1, 7);
    w.entry(0x0106, TIFF_SHORT, 1, 6);
    w.ascii(0x010F, MAKE, 24);
    w.ascii(0x0110, MODEL, 24);
    w.entry(0x0111, TIFF_LONG, 1, DNG_PREVIEW_AT);
    w.entry(0x0112, TIFF_SHORT, 1, 1);
    w.entry(0x0115, TIFF_SHORT, 1, 3);
    w.entry(0x0116, TIFF_SHORT, 1, 120);
    // The strip length is the padded room and not the JPEG's own length, matching the number of
    // bytes write_dng streams.
    w.entry(0x0117, TIFF_LONG, 1, preview_room);
    w.entry(0x011C, TIFF_SHORT, 1, 1);
    w.ascii(0x0132, im.date_text, EXIF_DATE_TEXT_SIZE);
    // The links to the raw and Exif IFDs are constants and hold only while write_dng builds the
    // IFDs in its present order.
    w.entry(0x014A, TIFF_LONG, 1, DNG_RAW_IFD_AT);
    w.entry(0x8769, TIFF_LONG, 1, DNG_EXIF_IFD_AT);
    w.entry(0xC612, TIFF_BYTE, 4, 0x01010000u);
    w.entry(0xC613, TIFF_BYTE, 4, 0x01000000u);
    w.ascii(0xC614, MODEL, 24);
    w.fractions(0xC621, TIFF_SRATIONAL, COLOR_MATRIX_1);
    w.fractions(0xC622, TIFF_SRATIONAL, COLOR_MATRIX_2);
    w.fractions(0xC623, TIFF_SRATIONAL, IDENTITY);
    w.fractions(0xC624, TIFF_SRATIONAL, IDENTITY);
    w.fractions(0xC627, TIFF_RATIONAL, ANALOG_BALANCE);
    w.fractions(0xC628, TIFF_RATIONAL, AS_SHOT_NEUTRAL);
    w.fraction1(0xC62A, TIFF_SRATIONAL, {0, 1});
    w.fraction1(0xC62B, TIFF_RATIONAL, {100, 100});
    w.fraction1(0xC62C, TIFF_RATIONAL, {100, 100});
    w.fraction1(0xC62E, TIFF_RATIONAL, {100, 100});
    w.fractions(0xC630, TIFF_RATIONAL, LENS_INFO);
    w.fraction1(0xC633, TIFF_RATIONAL, {1, 1});
    // Light source 17 is standard light A and 21 is D65; they say which light each of the two
    // colour matrices belongs to.
    w.entry(0xC65A, TIFF_SHORT, 1, 17);
    w.entry(0xC65B, TIFF_SHORT, 1, 21);
    w.next(0);
}

void fmt_dngmux_put_exif_ifd(ifd_writer& w)
{
    // The single entry is built into DNG_RAW_IFD_AT as 2 + 12 + 4 = 18 bytes, so a second one
    // would move the raw IFD away from 440.
    w.count(1);
    w.entry(0x9000, TIFF_UNDEFINED, 4, 0x30323230u); // "0220"
    w.next(0);
}

// The raw sub-IFD. Its strip holds width x height samples of 2 bytes, which is what is written.
void fmt_dngmux_put_raw_ifd(ifd_writer& w, const fmt_image_t& im, uint32_t preview_room)
{
    const uint32_t width = im.width, height = im.height;
    w.count(DNG_RAW_IFD_ENTRIES);
    w.entry(0x00FE, TIFF_LONG, 1, 0);
    w.entry(0x0100, TIFF_LONG, 1, width);
    w.entry(0x0101, TIFF_LONG, 1, height);
    w.entry(0x0102, TIFF_SHORT, 1, 16);
    w.entry(0x0103, TIFF_SHORT, 1, 1);
    w.entry(0x0106, TIFF_SHORT, 1, PHOTOMETRIC_CFA);
    // The raw strip follows the padded preview. A preview of 5000 bytes has a room of 5024, so the
    // raw data starts at 2048 + 5024 = 7072.
    w.entry(0x0111, TIFF_LONG, 1, DNG_PREVIEW_AT + preview_room);
    w.entry(0x0115, TIFF_SHORT, 1, 1);
    w.entry(0x0116, TIFF_LONG, 1, height);
    w.entry(0x0117, TIFF_LONG, 1, width * height * 2);
    w.entry(0x011C, TIFF_SHORT, 1, 1);
    w.shorts(0x828D, 2, 2);
    w.entry(0x828E, TIFF_BYTE, 4, 0x01000201u);
    w.entry(0xC616, TIFF_BYTE, 3, 0x00010200u);
    w.entry(0xC617, TIFF_SHORT, 1, 1);
    w.shorts(0xC619, 1, 1);
    w.fraction1(0xC61A, TIFF_RATIONAL, {0, 256});
    w.entry(0xC61D, TIFF_SHORT, 1, 3500);
    w.fractions(0xC61E, TIFF_RATIONAL, std::array<fraction, 2>{{{1, 1}, {1, 1}}});
    w.shorts(0xC61F, 0, 0);
    w.shorts(0xC620, uint16_t(width), uint16_t(height));
    w.entry(0xC62D, TIFF_LONG, 1, 0);
    w.fraction1(0xC632, TIFF_RATIONAL, {75, 100});
    w.fraction1(0xC65C, TIFF_RATIONAL, {1, 1});
    // The active area runs top, left, bottom, right, so height comes before width here, unlike the
    // crop size above.
    w.longs(0xC68D, {0, 0, height, width});
    w.next(0);
}

// ---- the slots ----

int dngmux_init()
{
    if (g_mod.inited) {
        printk("TAVO Dngmux was inited before");
        return -1;
    }
    const T_CMTX cmtx{.mtxatr = TA_TFIFO, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("TAVO Dngmux can't create mutex");
        return -1;
    }
    void* block = nullptr;
    const uint32_t size = uint32_t(sizeof(dngmux_inst_t)) * g_mod.max_instances;
    if (mw_mpl_get(1, &block, nullptr, size) != 0) {
        // The mutex is deleted so that a failed init leaves nothing behind and can be tried again.
        del_mtx(mtx);
        printk("FMT_DNG: allocate context fail");
        return -1;
    }
    g_mod.pool = static_cast<dngmux_inst_t*>(block);
    for (uint32_t i = 0; i < g_mod.max_instances; ++i)
        g_mod.pool[i] = dngmux_inst_t{};
    g_mod.mutex = int16_t(mtx);
    // Set last, once the pool and the mutex are in place, because open, close and set/get test
    // this flag before they take the lock.
    g_mod.inited = 1;
    return 0;
}

// Serves both set and get. No parameter is supported, so the answer is -1 whatever the arguments.
int dngmux_param(ctx_format_t* ctx, uint32_t, mw_arg_t)
{
    if (ctx && g_mod.inited)
        module_lock lock;
    return -1;
}

// Null raw pointers are skipped, so this also undoes a half-finished open. Clearing the record
// frees the slot even if a release failed, which is only logged. Callers hold the module lock.
void give_back(dngmux_inst_t& in)
{
    if (in.head_raw && mw_mpl_rel(1, in.head_raw) != 0)
        printk("fmt_dngmux_close() release head mem fail %x", unsigned(reinterpret_cast<uintptr_t>(in.head_raw)));
    if (in.info_raw && mw_mpl_rel(1, in.info_raw) != 0)
        printk("fmt_dngmux_close() release info mem fail %x", unsigned(reinterpret_cast<uintptr_t>(in.info_raw)));
    in = dngmux_inst_t{};
}

int dngmux_open(ctx_format_t* ctx)
{
    if (!ctx || !ctx->rec || ctx->ctx_type != FMT_KIND_IMAGE || !g_mod.inited)
        return -1;
    auto& im = *static_cast<fmt_image_t*>(ctx->rec);
    module_lock lock;
    dngmux_inst_t* in = nullptr;
    for (uint32_t i = 0; i < g_mod.max_instances && !in; ++i)
        if (!g_mod.pool[i].in_use)
            in = &g_mod.pool[i];
    if (!in) {
        printk("TAVO dngmux has too many instances");
        return -1;
    }
    *in = dngmux_inst_t{};
    in->index = uint16_t(in - g_mod.pool);
    void* head = nullptr;
    void* info = nullptr;
    // If the header block fails, the data block is not tried, and its raw pointer is still null
    // from the clearing above, so give_back passes over it.
    if (mw_mpl_get(1, &head, &in->head_raw, DNG_HEADER_BYTES) != 0 ||
        mw_mpl_get(1, &info, &in->info_raw, DNG_DATA_BYTES) != 0) {
        printk("fmt_dngmux_open allocate mem fail");
        give_back(*in);
        return -1;
    }
    in->in_use = 1;
    in->head = static_cast<uint8_t*>(head);
    in->info = static_cast<uint8_t*>(info);
    // Only the first 746 header bytes get written and the data block is not filled either, yet
    // both go out whole; clearing them makes the rest zeros.
    std::memset(in->head, 0, DNG_HEADER_BYTES);
    std::memset(in->info, 0, DNG_DATA_BYTES);
    in->ifd = {in->head, in->head, in->head + DNG_HEADER_BYTES};
    in->data = {in->info, in->info, in->info + DNG_DATA_BYTES};
    // These writers are shared state and must be little-endian to agree with the "II" mark that
    // write_dng puts at the start of the file.
    tiff_rw_ops.put16 = memput_le16;
    tiff_rw_ops.put32 = memput_le32;
    // The date is fixed when the file is opened, not when the picture is written.
    fmt_exif_date_text(im.date_text);
    ctx->inst = in;
    return 0;
}

int dngmux_close(ctx_format_t* ctx)
{
    if (!ctx || !ctx->inst || !g_mod.inited)
        return -1;
    module_lock lock;
    give_back(*static_cast<dngmux_inst_t*>(ctx->inst));
    ctx->inst = nullptr;
    return 0;
}

// A picture of the encoder's object, unchanged.
int write_next_picture(fmt_image_t& im)
{
    // Returns 1 at the end of the stream, leaving that descriptor in place, and -1 when no frame
    // is waiting. A frame whose write failed is removed all the same, so the next call goes on to
    // the following one.
    const bits_info_t* d = iavobj_peek_next_frame(int(im.iavobj), 1);
    const uint32_t len = d ? bits_info_len(*d) : 0;
    if (len == 0)
        return -1;
    if (len == END_OF_STREAM)
        return 1;
    int r = 0;
    if (fmt_write_stream(im.stream.ops, im.stream.ctx, len, d->start_addr, im.bits_start, im.bits_end) != 0) {
        printk("fmt_dngmux_process(): fmt_write_stream() fail.");
        im.error = 1;
        r = -1;
    }
    iavobj_remove_next_frame(int(im.iavobj));
    return r;
}

int write_dng(fmt_image_t& im, dngmux_inst_t& in)
{
    const int obj = int(im.iavobj);
    const uint32_t raw = iav_get_raw_pic_addr();
    const bits_info_t* first = iavobj_peek_next_frame(obj, 1);
    const bits_info_t* second = iavobj_peek_next_frame(obj, 2);
    // Both frames are checked before anything is written or removed, so a call made too early
    // answers -1 and can be repeated without loss.
    for (const bits_info_t* d : {first, second}) {
        const uint32_t len = d ? bits_info_len(*d) : 0;
        if (len == 0)
            return -1;
        if (len == END_OF_STREAM)
            return 1;
    }
    // The two pictures may come in either order. If the low three bits of the first do not mark a
    // thumbnail, the second is taken without looking at its type.
    const bits_info_t& preview = (first->len_type & 7) == TYPE_THUMBNAIL ? *first : *second;
    const uint32_t room = dng_preview_room(bits_info_len(preview));

    // Rewinding lets one open instance build a fresh set of IFDs for a second picture.
    in.ifd.pos = in.ifd.start;
    in.data.pos = in.data.start;
    memput_bytes(&in.ifd.pos, in.ifd.start, in.ifd.end, 2, "II");
    tiff_rw_ops.put16(&in.ifd.pos, in.ifd.start, in.ifd.end, 42);
    tiff_rw_ops.put32(&in.ifd.pos, in.ifd.start, in.ifd.end, DNG_IFD0_AT);
    ifd_writer w(in);
    // This order places the IFDs at 8, 422 and 440, the offsets the header mark and IFD0 point to.
    fmt_dngmux_put_ifd0(w, im, room);
    fmt_dngmux_put_exif_ifd(w);
    fmt_dngmux_put_raw_ifd(w, im, room);

    const mw_stream_ops_t* o = im.stream.ops;
    mw_stream_t* c = im.stream.ctx;
    bool ok = true;
    const std::pair<const uint8_t*, uint32_t> blocks[] = {{in.head, DNG_HEADER_BYTES}, {in.info, DNG_DATA_BYTES}};
    for (const auto& [block, size] : blocks) {
        // A short write counts as a failure, but the remaining parts are still attempted and the
        // result is reported at the end.
        if (o->write(c, int32_t(size), block) != int32_t(size)) {
            printk("fmt_dngmux_process(): p_sink->write() fail.");
            ok = false;
        }
    }
    // The whole room is sent, up to 31 bytes more than the JPEG, so that the raw strip starts
    // where its entry says.
    bool streamed = fmt_write_stream(o, c, room, preview.start_addr, im.bits_start, im.bits_end) == 0;
    // The raw picture is read only where it lies whole inside DRAM.
    const uint64_t raw_bytes = uint64_t(im.width) * im.height * 2;
    // The size is computed in 64 bits and capped at 0x7fffffff, so the cast to int32_t below
    // cannot turn negative. An empty picture fails this test too.
    const bool inside = raw_bytes > 0 && raw_bytes <= 0x7fffffffu && dram_contains(raw, size_t(raw_bytes));
    // streamed stands last so that the raw picture is still written after a failed preview.
    streamed = inside && o->write(c, int32_t(raw_bytes), dram_virt(raw)) == int32_t(raw_bytes) && streamed;
    if (!streamed)
        printk("fmt_dngmux_process(): fmt_write_stream() fail.");
    // Both frames are used up even after a failed write, so the next call starts on a new pair.
    iavobj_remove_next_frame(obj);
    iavobj_remove_next_frame(obj);
    if (ok && streamed)
        return 0;
    im.error = 1;
    return -1;
}

int dngmux_process(ctx_format_t* ctx, uint32_t mode, mw_arg_t, mw_arg_t)
{
    if (!ctx || !ctx->rec || !ctx->inst)
        return -1;
    auto& im = *static_cast<fmt_image_t*>(ctx->rec);
    // The first two modes behave alike and send the next frame whatever its type. They make no use
    // of the instance's blocks, though an open instance is required for them as well.
    switch (mode) {
    case DNGMUX_PICTURE:
    case DNGMUX_THUMBNAIL: return write_next_picture(im);
    case DNGMUX_DNG: return write_dng(im, *static_cast<dngmux_inst_t*>(ctx->inst));
    default: return -1;
    }
}

int dngmux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: {
        // The argument is a wide file name; one without an extension is refused before the prefix
        // comparison with "DNG".
        const char16_t* ext = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
        if (!ext)
            return -1;
        return VMP_system_cmd(MW_SYS_WSTR_PREFIX, reinterpret_cast<mw_arg_t>(ext), reinterpret_cast<mw_arg_t>(u"DNG")) == 0
                   ? 0
                   : -1;
    }
    case FMT_FUNC_CAPS: return FMT_CAP_MUXER;
    case FMT_FUNC_HEADER_BYTES: return 1024;
    default: return fmt_func_unknown("DNGMUX", "fmt_dngmux_func", cmd);
    }
}

} // namespace

// Resets the record without giving back the pool or deleting the mutex, so init can run again as
// if for the first time.
void fmt_dngmux_forget() { g_mod = dngmux_module_t{0, MAX_INSTANCES, 0, nullptr}; }

const mw_format_impl_t fmt_dngmux = {
    .init = dngmux_init,
    .set = dngmux_param,
    .get = dngmux_param,
    .open = dngmux_open,
    .close = dngmux_close,
    .process = dngmux_process,
    .func = dngmux_func,
};
