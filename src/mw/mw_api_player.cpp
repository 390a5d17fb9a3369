// Media API: the player. Every call is a thin layer over the player, format, stream, media-file
// manager, play-list and recorder fronts; the calls run in the application task and take no lock.
#include <algorithm>
#include <cstring>
#include <string>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/dmf/tplist.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_util.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/player/photo_pipe.h"
#include "src/mw/player/photo_view.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/rec/rec_pbcap.h"

using mwapi::arg;
using mwapi::words;

namespace {

constexpr mw_cmd_t PLY_STOP = 0xc0000200u;
constexpr mw_cmd_t PLY_RESULT = 0xc0000201u;
constexpr mw_cmd_t PLY_STATE = 0xc0000208u;
constexpr mw_cmd_t PLY_POOL_GET = 0xc0000007u;
constexpr mw_cmd_t PLY_DEMUX_FMT = 0xc000021bu;
constexpr mw_cmd_t FMT_FILE_TYPE = 0xb3000100u;
constexpr mw_cmd_t FMT_FILL_SEGMENT = 0xb3000101u;
constexpr mw_cmd_t FMT_FILL = 0xb3000102u;
constexpr mw_cmd_t FMT_REC_MOVIE = 0xb3000104u;
constexpr mw_cmd_t FMT_REC_PHOTO = 0xb3000105u;
constexpr mw_cmd_t FMT_REC_SOUND = 0xb3000106u;
constexpr mw_cmd_t FMT_MEDIA_INFO = 0xb3000114u;
constexpr mw_cmd_t FMT_MEDIA_TYPE = 0xb3000115u;
constexpr mw_cmd_t FMT_DEMUXER = 0xb3000117u;
constexpr int POOL_BLOCK_BYTES = 128;
constexpr int THUMB_STATE_READY = 8;
// A recorder that never reports the capture done must not hold the application for ever.
constexpr int CAPTURE_POLLS = 3000;
// Entry numbers of a movie's time table never come near this.
constexpr int GOTO_ENTRIES_MAX = 1 << 20;

struct play_ctx_t {
    uint8_t next_thumb_flag = 0;
    uint16_t thumb_w = 160, thumb_h = 120;
};
play_ctx_t g_play;

const mw_impl_ids_t& ids() { return mw_impl_ids(); }
mw_arg_t id_word(int32_t id) { return mw_arg_t(intptr_t(id)); }
mw_arg_t video() { return id_word(ids().video_player); }
mw_arg_t photo() { return id_word(ids().photo_player); }
mw_arg_t sound() { return id_word(ids().sound_player); }
mw_arg_t thumb() { return id_word(ids().thumb_player); }

int ply(mw_cmd_t code, mw_arg_t pipe, mw_arg_t a) { return mw_player_cmd(code, pipe, a); }
bool active(mw_arg_t pipe) { return ply(PLY_STATE, pipe, 0) != 0; }

bool has_prefix(const char16_t* path, const char16_t* upper, const char16_t* lower)
{
    return wstr_ncmp(path, upper, 5) == 0 || wstr_ncmp(path, lower, 5) == 0;
}
bool usbfs(const char16_t* path) { return has_prefix(path, u"USBFS", u"usbfs"); }

bool is_sound(int t) { return t >= VMP_FT_AAC && t <= VMP_FT_WAV; }
bool is_movie(int t)
{
    return t == VMP_FT_MOV || t == VMP_FT_MP4 || t == VMP_FT_AVI || t == VMP_FT_TS || t == VMP_FT_MTS;
}

// The three stream operations tables, held for the length of one open call.
class stream_tables {
  public:
    stream_tables()
    {
        mw_stream_cmd(MW_STREAM_GET_OPS, id_word(ids().fio_stream_id), arg(&fio));
        mw_stream_cmd(MW_STREAM_GET_OPS, id_word(ids().aio_stream_id), arg(&aio));
        mw_stream_cmd(MW_STREAM_GET_OPS, id_word(ids().usbmjpeg_stream_id), arg(&usb));
    }
    ~stream_tables()
    {
        mw_stream_cmd(MW_STREAM_GIVE_UP, arg(&fio), 0);
        mw_stream_cmd(MW_STREAM_GIVE_UP, arg(&aio), 0);
        mw_stream_cmd(MW_STREAM_GIVE_UP, arg(&usb), 0);
    }
    stream_tables(const stream_tables&) = delete;
    stream_tables& operator=(const stream_tables&) = delete;
    void aio_func(uint32_t code, mw_arg_t a)
    {
        if (aio && aio->func)
            aio->func(code, a);
    }
    const mw_stream_ops_t* fio = nullptr;
    const mw_stream_ops_t* aio = nullptr;
    const mw_stream_ops_t* usb = nullptr;
};

// The format module's cached record of a file (movie, photo or sound), null when it has none.
template <typename R>
R* cached(mw_cmd_t code, const char16_t* path)
{
    R* rec = nullptr;
    if (mw_format_cmd(code, arg(path), arg(&rec)) < 0)
        return nullptr;
    return rec;
}

// The pipe answers the operations table of the registered format that reads the file, as the
// format registry does; none when no format of the pipe takes it.
mw_arg_t demux_format(mw_arg_t pipe, const char16_t* path)
{
    mw_arg_t fmt = 0;
    const words<2> r{arg(path), arg(&fmt)};
    ply(PLY_DEMUX_FMT, pipe, arg(r));
    return fmt;
}

// Where an unfilled record's demux format comes from: the pipe that will play the file, or the
// format registry (false after its message when no format accepts the file).
struct fmt_source_t {
    bool registry;
    // The registry and the pipe both answer an operations table.
    bool find(mw_arg_t pipe, const char16_t* path, mw_arg_t* fmt) const
    {
        if (!registry) {
            *fmt = demux_format(pipe, path);
            if (*fmt == 0) {
                printk("VMP_play_open: Can not find usable format.");
                return false;
            }
            return true;
        }
        if (mw_format_cmd(FMT_DEMUXER, arg(path), arg(fmt)) != 1) {
            printk("VMP_play_open: Can not find usable format.");
            return false;
        }
        return true;
    }
};

void fill(mw_arg_t fmt, void* rec, int32_t stream)
{
    const words<4> r{fmt, arg(rec), id_word(stream), id_word(stream)};
    mw_format_cmd(FMT_FILL, arg(r), 0);
}

// A photo's or a sound's record: read through the format the source names when not parsed yet.
template <typename R>
R* still_ready(mw_cmd_t code, mw_arg_t pipe, const char16_t* path, const fmt_source_t& src, int32_t stream)
{
    R* rec = cached<R>(code, path);
    if (!rec)
        return nullptr;
    if (!rec->parsed) {
        mw_arg_t fmt = 0;
        if (!src.find(pipe, path, &fmt))
            return nullptr;
        fill(fmt, rec, stream);
    }
    return rec->valid ? rec : nullptr;
}

// Makes sure the cached information of the file (and of every split segment of a movie) is read
// and playable; 0 with the rate the thumbnail pipe takes (frames a second times 1000; 0 for a
// photo, whose record keeps none) in *rate, or -1.
int media_ready(int type, const char16_t* path, const fmt_source_t& src, uint32_t* rate = nullptr)
{
    const int32_t fio = ids().fio_stream_id;
    if (rate)
        *rate = 0;
    if (is_sound(type)) {
        const int32_t stream = usbfs(path) ? ids().usbmjpeg_stream_id : fio;
        return still_ready<fmt_sound_t>(FMT_REC_SOUND, sound(), path, src, stream) ? 0 : -1;
    }
    if (type == VMP_FT_JPG)
        return still_ready<fmt_image_t>(FMT_REC_PHOTO, photo(), path, src, fio) ? 0 : -1;
    if (!is_movie(type))
        return -1;
    fmt_movie_t* rec = cached<fmt_movie_t>(FMT_REC_MOVIE, path);
    if (!rec)
        return -1;
    // The first file's demux format, asked for once in this call. The video pipe plays the movie,
    // so it is the pipe that knows the movie formats; the photo pipe reads pictures alone.
    mw_arg_t fmt = 0;
    bool fmt_known = false;
    const auto first_format = [&] {
        if (!fmt_known && !src.find(video(), path, &fmt))
            return false;
        fmt_known = true;
        return true;
    };
    if (!rec->parsed) {
        if (!first_format())
            return -1;
        fill(fmt, rec, fio);
    }
    if (!rec->valid)
        return -1;
    if (rate)
        *rate = rec->vscale ? uint32_t(uint64_t(rec->vrate) * 1000 / rec->vscale) : 0;
    const int n = mwapi::dmf_get_segment_num(VMP_KIND_MOVIE, path);
    for (int k = 1; k < n; ++k) {
        char16_t name[VMP_PATH_UNITS] = {};
        if (mwapi::dmf_get_split_file(VMP_KIND_MOVIE, path, name, VMP_PATH_UNITS, k) < 0)
            return -1;
        name[VMP_PATH_UNITS - 1] = 0;
        fmt_movie_t* seg = cached<fmt_movie_t>(FMT_REC_MOVIE, name);
        if (!seg)
            return -1;
        if (!seg->parsed) {
            fmt_movie_t* first = cached<fmt_movie_t>(FMT_REC_MOVIE, path);
            if (!first || !first_format())
                return -1;
            if (!first->parsed)
                fill(fmt, first, fio);
            const words<3> r{arg(seg), arg(first), id_word(fio)};
            mw_format_cmd(FMT_FILL_SEGMENT, fmt, arg(r));
        }
        if (!seg->valid)
            return -1;
    }
    return 0;
}

// A block of the player's message pool; the request that carries it hands it to the player.
void* pool_block()
{
    void* block = nullptr;
    if (ply(PLY_POOL_GET, POOL_BLOCK_BYTES, arg(&block)) < 0)
        return nullptr;
    return block;
}

// A request record in a block of the message pool: the pipe reads it when the request's turn
// comes, long after this call may have returned, and gives the block back. 0 when the pool is
// empty.
template <size_t N>
mw_arg_t pool_record(const words<N>& r)
{
    static_assert(sizeof r <= POOL_BLOCK_BYTES);
    void* block = pool_block();
    if (block)
        std::memcpy(block, r.data(), sizeof r);
    return arg(block);
}

void stop_if_active(mw_arg_t pipe)
{
    if (active(pipe))
        ply(PLY_STOP, pipe, 0);
}

// The play-list step of an open: the working path becomes the list's first entry.
// A text play list's first entry read from the list's own file, its drive the list's.
int text_plist_first(const char16_t* path, char16_t* work)
{
    tplist_list_t list;
    if (!tplist_read_file(path, list) || list.items.empty() || !path[0] || path[1] != u':')
        return -1;
    const std::u16string name = std::u16string{path[0], u':', u'\\'} + list.items.front().name;
    return wstr_copy_bounded(work, VMP_PATH_UNITS, name.c_str());
}

int plist_first(const char16_t* path, char16_t* work)
{
    if (VMP_plist_open(path) < 0) {
        // No play-list module serves it: a text list is read as it stands.
        if (text_plist_first(path, work) >= 0)
            return 0;
        printk("VMP_play_open: Cannot open plist");
        return -1;
    }
    int32_t entry = 0;
    work[0] = 0;
    if (VMP_plist_get_file(work, VMP_PATH_UNITS, &entry) < 0) {
        printk("VMP_play_open: Cannot get plist 1st file");
        return -1;
    }
    work[VMP_PATH_UNITS - 1] = 0;
    if (VMP_plist_close(path, 1) < 0) {
        printk("VMP_play_open: Cannot close plist");
        return -1;
    }
    return 0;
}

} // namespace

namespace {

// The file type by the name's extension. The format module reads the name from its second
// argument; it goes in both, so the first argument the media API names it by is kept too.
int file_type(const char16_t* path) { return mw_format_cmd(FMT_FILE_TYPE, arg(path), arg(path)); }

// The file a play request names, in work: a play list gives its first entry. Returns the file's
// type, or -1 for no path, the ROM file system, a play list without an entry or a path longer
// than any the player can take.
int play_path(const char16_t* path, char16_t (&work)[VMP_PATH_UNITS])
{
    if (!path)
        return -1;
    if (has_prefix(path, u"ROMFS", u"romfs")) {
        printk("VMP_play_open() cannot support ROMF:\\... now. please change to Z:\\...");
        return -1;
    }
    int type = file_type(path);
    if (type == VMP_FT_PLIST) {
        if (plist_first(path, work) < 0)
            return -1;
        type = file_type(work);
    } else if (wstr_copy_bounded(work, VMP_PATH_UNITS, path) < 0) {
        return -1;
    }
    return type;
}

} // namespace

int VMP_play_open(const char16_t* path, int mode)
{
    stream_tables st;
    st.aio_func(MW_STREAM_FN_WAIT_DONE, 0);
    st.aio_func(MW_STREAM_FN_SET_BUF_SIZE, 0x80000);
    st.aio_func(MW_STREAM_FN_SET_BANKS, 4);
    char16_t work[VMP_PATH_UNITS];
    const int type = play_path(path, work);
    if (type < 0)
        return -1;

    if (media_ready(type, work, fmt_source_t{false}) < 0)
        return -1;
    // The video pipe plays a list's movies one after the other: it takes the list's own name.
    if (is_movie(type) && file_type(path) == VMP_FT_PLIST && wstr_copy_bounded(work, VMP_PATH_UNITS, path) < 0)
        return -1;

    stop_if_active(video());
    stop_if_active(photo());
    stop_if_active(thumb());

    auto* block = static_cast<char16_t*>(pool_block());
    if (!block)
        return -1;
    std::memcpy(block, work, sizeof work);

    const bool usb = usbfs(work);
    const int32_t fio_id = ids().fio_stream_id;
    // The photo, thumbnail and sound pipes take their request records from the pool and give
    // them back; the photo's and the thumbnail's are queued without waiting.
    const auto refused = [&] {
        plyr_mpl_rel(block);
        return -1;
    };
    if (is_sound(type)) {
        const words<3> r{arg(block), arg(usb ? st.usb : st.fio), id_word(usb ? ids().usbmjpeg_stream_id : fio_id)};
        const mw_arg_t rec = pool_record(r);
        if (!rec)
            return refused();
        ply(0xc0010425u, sound(), rec);
        if (mode == 2)
            ply(0xc0010428u, sound(), 0);
        return 0;
    }
    if (ply(PLY_STATE, thumb(), 0) == THUMB_STATE_READY) {
        const mw_stream_ops_t* s = st.fio;
        if (usb && (type == VMP_FT_MOV || type == VMP_FT_MP4 || type == VMP_FT_AVI))
            s = st.usb;
        else if (type == VMP_FT_TS || type == VMP_FT_MTS)
            s = st.aio;
        const words<6> r{mw_arg_t(mode), arg(block), g_play.next_thumb_flag, arg(s), arg(st.fio), id_word(fio_id)};
        const mw_arg_t rec = pool_record(r);
        if (!rec)
            return refused();
        ply(0xc000042du, thumb(), rec);
        g_play.next_thumb_flag = 0;
        return 0;
    }
    if (type == VMP_FT_JPG) {
        const words<4> r{arg(block), mw_arg_t(mode), arg(st.fio), id_word(fio_id)};
        const mw_arg_t rec = pool_record(r);
        if (!rec)
            return refused();
        ply(0xc000042eu, photo(), rec);
        return 0;
    }
    const mw_stream_ops_t* s = (type == VMP_FT_TS || type == VMP_FT_MTS) ? st.aio : usb ? st.usb : st.fio;
    const words<5> r{arg(block), 0, arg(s), arg(st.fio), id_word(fio_id)};
    ply(0xc0010415u, video(), arg(r));
    if (mode == 1)
        ply(0xc003041bu, video(), 0);
    else if (mode == 2)
        ply(0xc0030419u, video(), 256);
    else
        return 0;
    return ply(PLY_RESULT, video(), 0);
}

int VMP_play_open_internal(const char16_t* path, mw_arg_t value, uint8_t kind, mw_arg_t user)
{
    int rval = -1;
    {
        stream_tables st;
        st.aio_func(MW_STREAM_FN_WAIT_DONE, 0);
        st.aio_func(MW_STREAM_FN_SET_BUF_SIZE, 0x80000);
        st.aio_func(MW_STREAM_FN_SET_BANKS, 4);
        rval = [&]() {
            char16_t work[VMP_PATH_UNITS];
            const int type = play_path(path, work);
            if (type < 0)
                return -1;
            if (!is_movie(type) && type != VMP_FT_JPG)
                return -1;
            uint32_t rate = 0;
            if (media_ready(type, work, fmt_source_t{true}, &rate) < 0)
                return -1;
            stop_if_active(thumb());
            if (ply(PLY_STATE, thumb(), 0) == THUMB_STATE_READY) {
                vmp_thumb_open_t r{};
                r.kind = kind;
                r.value = value;
                std::memcpy(r.path, work, sizeof r.path);
                r.next_thumb_flag = g_play.next_thumb_flag;
                r.user = user;
                r.stream = st.fio;
                r.file_stream = st.fio;
                r.stream_id = id_word(ids().fio_stream_id);
                r.rate = rate;
                ply(0xc0000227u, thumb(), arg(&r));
            }
            return 0;
        }();
    }
    // The asynchronous stream is let settle once more after its table is given back.
    const mw_stream_ops_t* aio = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, id_word(ids().aio_stream_id), arg(&aio));
    if (aio && aio->func)
        aio->func(MW_STREAM_FN_WAIT_DONE, 0);
    mw_stream_cmd(MW_STREAM_GIVE_UP, arg(&aio), 0);
    return rval;
}

int VMP_play_mark_next_thumb(int on)
{
    if (on)
        g_play.next_thumb_flag = 1;
    return 0;
}

void VMP_play_set_capture_thumb_size(uint16_t width, uint16_t height)
{
    g_play.thumb_w = width;
    g_play.thumb_h = height;
}

void vmp_play_reset() { g_play = play_ctx_t{}; }

namespace {

struct op_t {
    int operation;
    mw_cmd_t photo;    // sent with 0 when the argument is 0
    mw_cmd_t thumb;    // 304: with 0 when the argument is 0; 320: with the argument
    mw_cmd_t sound;
    mw_cmd_t video;
    bool video_256;    // the video command carries 256 instead of the argument
};
constexpr op_t OPS[] = {
    {301, 0, 0, 0xc0010428u, 0xc0030419u, true},        {303, 0, 0, 0, 0xc003041cu, false},
    {304, 0xc0010433u, 0xc0010435u, 0xc001042bu, 0xc003041du, false},
    {310, 0, 0, 0xc0010429u, 0xc0030419u, false},       {311, 0, 0, 0, 0xc003041au, false},
    {312, 0, 0, 0xc001042au, 0xc003041bu, false},       {320, 0, 0xc0010436u, 0, 0xc003041eu, false},
    {322, 0, 0, 0, 0xc003041fu, false},
};

} // namespace

int VMP_play_do_op(int operation, mw_arg_t argument)
{
    const op_t* op = nullptr;
    for (const op_t& o : OPS) {
        if (o.operation == operation)
            op = &o;
    }
    if (!op)
        return 0; // no pipe has a command for it
    int rval = 0;
    if (op->photo && argument == 0 && active(photo()))
        ply(op->photo, photo(), 0);
    if (op->thumb && active(thumb())) {
        if (operation == 320)
            ply(op->thumb, thumb(), argument);
        else if (argument == 0)
            ply(op->thumb, thumb(), 0);
    }
    if (op->sound && active(sound())) {
        uint32_t word = 0;
        ply(op->sound, sound(), arg(&word));
        rval = int(word);
    }
    if (op->video && active(video())) {
        ply(op->video, video(), op->video_256 ? 256 : argument);
        rval = ply(PLY_RESULT, video(), 0);
    }
    return rval;
}

int VMP_play_stop_send_432(mw_arg_t value)
{
    stop_if_active(photo());
    ply(0xc0000432u, photo(), value);
    return 0;
}
int VMP_play_cmd_20c(mw_arg_t v) { return ply(0xc000020cu, video(), v); }
int VMP_play_cmd_204(mw_arg_t v) { return ply(0xc0000204u, photo(), v); }
int VMP_play_cmd_20b(mw_arg_t v) { return ply(0xc000020bu, sound(), v); }
int VMP_play_cmd_212(mw_arg_t v) { return ply(0xc0000212u, photo(), v); }
int VMP_play_cmd_213_214(mw_arg_t v, int flag) { return ply(flag ? 0xc0000213u : 0xc0000214u, photo(), v); }
int VMP_play_cmd_205()
{
    if (active(sound()))
        return ply(0xc0000205u, sound(), 0);
    if (active(video()))
        return ply(0xc0000205u, video(), 0);
    return 0;
}

namespace {

int both(mw_cmd_t code, mw_arg_t first, mw_arg_t second, mw_arg_t v)
{
    const int a = ply(code, first, v);
    const int b = ply(code, second, v);
    return a < 0 || b < 0 ? -1 : 0;
}

int out_rec(mw_arg_t pipe, const uint8_t* src)
{
    if (!src)
        return -1;
    vmp_out_rec_t r{};
    std::memcpy(r.head, src, sizeof r.head);
    r.two = 2;
    std::memcpy(&r.w2, src + 8, 4);
    std::memcpy(&r.w3, src + 12, 4);
    r.max = 0x7fffffff;
    r.b16 = src[16];
    return ply(0xc0000211u, pipe, arg(&r));
}

} // namespace

static_assert(offsetof(vmp_out_rec_t, w2) == 12 && offsetof(vmp_out_rec_t, b16) == 24 && sizeof(vmp_out_rec_t) == 28);

int VMP_play_cmd_20d(mw_arg_t v) { return both(0xc000020du, photo(), video(), v); }
int VMP_play_cmd_20e(mw_arg_t v) { return both(0xc000020eu, photo(), video(), v); }
int VMP_play_cmd_225(mw_arg_t v) { return both(0xc0000225u, video(), photo(), v); }
int VMP_play_cmd_229(mw_arg_t v) { return both(0xc0000229u, video(), photo(), v); }
int VMP_play_cmd_20f(mw_arg_t v)
{
    if (active(photo()))
        return ply(0xc000020fu, photo(), v);
    if (active(video()))
        return ply(0xc000020fu, video(), v);
    return 0;
}
int VMP_play_cmd_211_sound(const uint8_t* source) { return out_rec(sound(), source); }
int VMP_play_cmd_211_video(const uint8_t* source) { return out_rec(video(), source); }
int VMP_play_cmd_215(int32_t player, mw_arg_t a, const mw_arg_t* nine, mw_arg_t b, mw_arg_t c, mw_arg_t d)
{
    if (!nine)
        return -1;
    words<13> r{};
    r[0] = a;
    for (int i = 0; i < 9; ++i)
        r[size_t(1 + i)] = nine[i];
    r[10] = b;
    r[11] = c;
    r[12] = d;
    return ply(0xc0000215u, id_word(player), arg(r));
}
int VMP_play_cmd_215_video(mw_arg_t a, const mw_arg_t* nine, mw_arg_t b, mw_arg_t c, mw_arg_t d)
{
    return VMP_play_cmd_215(ids().video_player, a, nine, b, c, d);
}
int VMP_play_cmd_215_photo(mw_arg_t a, const mw_arg_t* nine, mw_arg_t b, mw_arg_t c, mw_arg_t d)
{
    return VMP_play_cmd_215(ids().photo_player, a, nine, b, c, d);
}
int VMP_play_cmd_215_thumb(mw_arg_t a, const mw_arg_t* nine, mw_arg_t b, mw_arg_t c, mw_arg_t d)
{
    return VMP_play_cmd_215(ids().thumb_player, a, nine, b, c, d);
}
int VMP_play_cmd_216(mw_arg_t v) { return ply(0xc0000216u, thumb(), v); }
int VMP_play_cmd_218(mw_arg_t v) { return ply(0xc0000218u, thumb(), v); }
int VMP_play_set_8105(mw_arg_t v)
{
    const words<3> r{thumb(), thumb(), v};
    return ply(0xc0000004u, 0xc0008105u, arg(r));
}
int VMP_play_set_8106(mw_arg_t v)
{
    const words<3> r{thumb(), thumb(), v};
    return ply(0xc0000004u, 0xc0008106u, arg(r));
}
int VMP_play_cmd_223(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    ply(0xc0000223u, photo(), uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d);
    return 0;
}
int VMP_play_cmd_224(mw_arg_t x, mw_arg_t y)
{
    const words<2> r{x, y};
    return ply(0xc0000224u, video(), arg(r));
}
int VMP_play_cmd_22a(mw_arg_t x, mw_arg_t y)
{
    const words<2> r{x, y};
    return ply(0xc000022au, video(), arg(r));
}
int VMP_play_cmd_438(mw_arg_t a, mw_arg_t b, mw_arg_t c)
{
    const words<3> r{a, b, c};
    ply(0xc0010438u, video(), arg(r));
    return 0;
}
int VMP_play_pgoto_set_uav_buf(mw_arg_t address, mw_arg_t size, uint8_t flag)
{
    struct {
        mw_arg_t address;
        uint8_t flag;
        mw_arg_t size;
    } r{address, flag, size};
    const int rval = ply(0xc000021cu, photo(), arg(&r));
    if (rval < 0)
        printk("VMP_play_pgoto_set_uav_buf(): function failed.");
    return rval;
}

int VMP_play_set_out_size(int width, int height, mw_arg_t value)
{
    const uint32_t packed = (uint32_t(width + 3) & ~3u) << 16 | (uint32_t(height + 3) & 0xfffcu);
    int rval = 0;
    struct pipe_t {
        mw_arg_t pipe;
        mw_cmd_t resize;
    };
    for (const pipe_t& p : {pipe_t{video(), 0xc0000420u}, pipe_t{photo(), 0xc001042fu}}) {
        if (!active(p.pipe))
            continue;
        // The check's record: the video pipe reads words, the photo pipe its pan request.
        const words<3> r{mw_arg_t(width), mw_arg_t(height), value};
        photo_pan_req_t pan{int32_t(width), int32_t(height), uint32_t(value)};
        rval = ply(0xc0000202u, p.pipe, p.pipe == photo() ? arg(&pan) : arg(r));
        if (rval != 0)
            continue;
        stop_if_active(p.pipe);
        auto* block = static_cast<mw_arg_t*>(pool_block());
        if (!block)
            return -1;
        block[0] = packed;
        block[1] = value;
        ply(p.resize, p.pipe, arg(block));
    }
    return rval;
}

int VMP_play_set_xy(int x, int y)
{
    if (x == -1 && y == -1) {
        ply(0xc0000431u, photo(), 0);
        return 0;
    }
    auto* block = static_cast<mw_arg_t*>(pool_block());
    if (!block)
        return -1;
    block[0] = mw_arg_t(intptr_t(x));
    block[1] = mw_arg_t(intptr_t(y));
    ply(0xc0000430u, photo(), arg(block));
    return 0;
}

int VMP_play_goto_time(uint32_t ms, mw_arg_t value)
{
    const uint64_t limit = uint64_t(ms) * 90;
    int n = 1;
    for (; n < GOTO_ENTRIES_MAX; ++n) {
        uint64_t time = ~uint64_t(0);
        const words<2> r{mw_arg_t(n), arg(&time)};
        ply(0xc0000206u, video(), arg(r));
        if (time == ~uint64_t(0) || time >= limit)
            break;
    }
    const words<2> r{mw_arg_t(n - 1), value};
    ply(0xc0000207u, video(), arg(r));
    return n - 1;
}

int VMP_get_media_type(const char16_t* path) { return mw_format_cmd(FMT_MEDIA_TYPE, arg(path), 0); }

int VMP_get_media_info(const char16_t* path, void* info)
{
    if (!path || !info)
        return -1;
    const int type = VMP_get_media_type(path);
    const uint32_t t = uint32_t(type);
    std::memcpy(info, &t, sizeof t);
    mw_arg_t fmt = 0; // the operations table the search stores
    if (type != 4 && mw_format_cmd(FMT_DEMUXER, arg(path), arg(&fmt)) != 1) {
        printk("VMP_get_media_info(): Can not find usable format.");
        return -1;
    }
    const int32_t stream = usbfs(path) ? ids().usbmjpeg_stream_id : ids().fio_stream_id;
    const words<4> r{fmt, arg(path), arg(info), id_word(stream)};
    return mw_format_cmd(FMT_MEDIA_INFO, arg(r), 0);
}

namespace {

int udta(const char16_t* path, int want_type, mw_arg_t pipe, mw_arg_t item, void* buffer, mw_arg_t size,
         const char* what)
{
    const int type = VMP_get_media_type(path);
    if (type != want_type) {
        printk("VMP_play_get_iso_udta_info(): cannot get type %d %s info", type, what);
        return -1;
    }
    const words<3> inner{item, size, arg(buffer)};
    const words<2> r{arg(path), arg(inner)};
    return ply(0xc000021au, pipe, arg(r));
}

int iso_set(uint32_t param, mw_arg_t value)
{
    const words<3> r{0, param, value};
    return mw_format_cmd(0xb3000004u, id_word(ids().iso_demux_id), arg(r));
}

} // namespace

int VMP_play_get_iso_udta_info(const char16_t* path, mw_arg_t item, void* buffer, mw_arg_t size)
{
    return udta(path, 1, video(), item, buffer, size, "makernote");
}
int VMP_play_get_exif_makernote(const char16_t* path, void* buffer, mw_arg_t size)
{
    return udta(path, 2, photo(), 37500, buffer, size, "makernote");
}
int VMP_play_get_exif_dvcsetdesc(const char16_t* path, void* buffer, mw_arg_t size)
{
    return udta(path, 2, photo(), 41995, buffer, size, "dvcsetdesc");
}
int VMP_play_set_iso_udta_param(const void* descriptor) { return iso_set(0xb3008009u, arg(descriptor)); }
int VMP_play_set_iso_8010(mw_arg_t value) { return iso_set(0xb3008010u, value); }
int VMP_play_set_iso_8014(mw_arg_t value) { return iso_set(0xb3008014u, value); }

int VMP_play_capture_jpeg()
{
    if (ply(0xc0000220u, photo(), 0) == -1)
        return -1;
    // The photo pipe describes the shown picture in a record of its own, larger than the
    // recorder's: it is filled in full and its values copied into the recorder's record.
    photo_capture_rec_t shown{};
    ply(0xc0000222u, photo(), arg(&shown));
    rec_pbcap_params_t cap{};
    cap.cap_w = uint16_t(std::min<uint32_t>(shown.main_w, UINT16_MAX));
    cap.cap_h = uint16_t(std::min<uint32_t>(shown.main_h, UINT16_MAX));
    cap.thm_w = g_play.thumb_w;
    cap.thm_h = g_play.thumb_h;
    cap.fill[0] = shown.fill_y;
    cap.fill[1] = shown.fill_cb;
    cap.fill[2] = shown.fill_cr;
    cap.path = shown.name;
    const mw_arg_t pb = id_word(ids().pbcapture_recorder);
    static constexpr char16_t JPG[] = u"JPG";
    vmp_rec_file_t file{6, uint32_t(ids().exif_mux_id), 0, JPG};
    mw_recorder_cmd(0xba00205fu, pb, 2);
    mw_recorder_cmd(0xba002015u, pb, arg(&file));
    mw_recorder_cmd(0xba00202bu, pb, arg(&cap));
    mw_recorder_cmd(0xba010105u, pb, 0);
    for (int i = 0; i < CAPTURE_POLLS && (mw_recorder_cmd(0xba002003u, pb, 0) & 0xff) != 0; ++i)
        dly_tsk(10);
    ply(0xc0000221u, photo(), 0);
    return 0;
}

bool VMP_play_capture_available() { return ids().pbcapture_recorder >= 0; }

int VMP_play_capture_frame(int target)
{
    bool paused = false;
    for (int i = 0; i < 100 && !paused; ++i) {
        paused = ply(0xc0000203u, video(), 0) != 0;
        if (!paused)
            dly_tsk(10);
    }
    if (!paused) {
        printk("Player is not in video paused state");
        return -1;
    }
    // Without the playback-capture recorder nobody would ever answer the polls below.
    if (!VMP_play_capture_available()) {
        printk("VMP_play_capture_frame(): no playback capture in this build");
        return -1;
    }
    VMP_rec_cmd_2012(90);
    char16_t path[VMP_PATH_UNITS] = {};
    ply(0xc000021fu, video(), arg(path));
    path[VMP_PATH_UNITS - 1] = 0;
    // The format's own media-information record: its video description carries the sizes.
    fmt_media_info_t media{};
    if (VMP_get_media_info(path, &media) < 0)
        return -1;
    const fmt_video_info_t& info = media.video;

    auto cap_w = uint16_t(info.width), cap_h = uint16_t(info.height);
    if (info.width == 720) {
        cap_w = info.aspect == 2 ? 720 : 640;
        cap_h = info.aspect == 2 ? 408 : 480;
    } else if (info.width == 1280) {
        cap_h = 720;
    } else if (info.width == 1440) {
        cap_w = 960;
        cap_h = 540;
    }
    const uint32_t mode = info.mode == 2 ? 1 : 3;

    static constexpr char16_t JPG[] = u"JPG";
    static constexpr char16_t THM[] = u"THM";
    static constexpr char16_t TDT[] = u"TDT";
    const char16_t* ext = JPG;
    int32_t mux = ids().exif_mux_id;
    uint16_t thumb_w = g_play.thumb_w, thumb_h = g_play.thumb_h;
    if (target != 0) {
        const char16_t* dot = wstr_rchr(path, u'.');
        const bool mts = dot && wstr_icmp(dot + 1, u"MTS") == 0;
        ext = mts ? TDT : THM;
        mux = mts ? ids().avchd_thm_mux_id : ids().exif_mux_id;
        mw_recorder_cmd(0xba002040u, id_word(ids().pbcapture_recorder), mw_arg_t(target));
        if (mts) {
            thumb_w = info.aspect == 2 ? 416 : 320;
            thumb_h = 240;
        } else {
            thumb_w = 160;
            thumb_h = 120;
        }
    }
    const uint16_t border = (thumb_w == 160 && thumb_h == 120 && info.aspect == 2) ? 15 : 0;

    rec_pbcap_params_t cap{};
    cap.cap_w = cap_w;
    cap.cap_h = cap_h;
    cap.mode = mode;
    cap.thm_w = thumb_w;
    cap.thm_h = thumb_h;
    cap.border = border;
    cap.fill[0] = 0;
    cap.fill[1] = 128;
    cap.fill[2] = 128;
    cap.target = uint32_t(target);
    cap.path = path;
    cap.frame = uint32_t(ply(0xc000020au, video(), 0));

    dly_tsk(17);
    mw_img_sensor_cmd(0xb6000903u, 0, 0);
    const mw_arg_t pb = id_word(ids().pbcapture_recorder);
    vmp_rec_file_t file{6, uint32_t(mux), 0, ext};
    vmp_rec_stream_t stream{6, uint32_t(ids().fio_stream_id), 0, uint32_t(ids().fio_stream_id)};
    mw_recorder_cmd(0xba00205fu, pb, 1);
    mw_recorder_cmd(0xba002015u, pb, arg(&file));
    mw_recorder_cmd(0xba002020u, pb, arg(&stream));
    mw_recorder_cmd(0xba00202bu, pb, arg(&cap));
    mw_recorder_cmd(0xba010105u, pb, 0);
    for (int i = 0; i < CAPTURE_POLLS && (mw_recorder_cmd(0xba002003u, pb, 0) & 0xff) != 0; ++i)
        dly_tsk(10);
    return 0;
}
