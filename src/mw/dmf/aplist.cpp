// The AVCHD play-list module. Its commands come from the application's task one at a time; the
// database's operations take the drive context's lock where they need it.
#include "src/mw/dmf/aplist.h"

#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/avchd_alloc.h"
#include "src/mw/dmf/avchd_db_ops.h"
#include "src/mw/dmf/avchd_plist_parse.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"

namespace {

constexpr int PSORT_MAX = 10;
constexpr int PATH_CAP = AVCHD_PATH_CAP;
constexpr uint8_t UO_MASK[8] = {0x00, 0x10, 0, 0, 0, 0, 0, 0};
constexpr uint16_t VIDEO_PID = 0x1011, AUDIO_PID = 0x1100;
constexpr uint32_t LANG_ENG = 'e' << 16 | 'n' << 8 | 'g';

struct aplist_t {
    uint8_t kind = 2;
    int32_t cur = 0;
    char16_t dir[32] = u"PRIVATE\\AVCHD\\BDMV\\PLAYLIST";
    char16_t ext[4] = u"MPL";
    int32_t count = 0;
    uint32_t psort[PSORT_MAX] = {};
};

aplist_t& g()
{
    static aplist_t s;
    return s;
}

const mw_arg_t* words(mw_arg_t a) { return reinterpret_cast<const mw_arg_t*>(a); }
template <typename T> T* ptr(mw_arg_t w) { return reinterpret_cast<T*>(w); }

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool drive_active() { return mw_get_active_drive_idx() >= 0 && avchd_active_ctx(); }

int position_of(int num)
{
    for (int i = 0; i < g().count; ++i)
        if (int(g().psort[i]) == num)
            return i;
    return -1;
}

// The path of the number at psort position i into out.
int path_at(int i, char16_t* out)
{
    if (!out || i < 0 || i >= g().count)
        return -1;
    return avchd_get_path(AVCHD_PATH_MPL, g().psort[i], out, PATH_CAP);
}

int refresh()
{
    aplist_t& s = g();
    s.cur = 0;
    if (!drive_active())
        return -1;
    // The working list as the sort takes it: the count, then the numbers.
    uint32_t found[1 + PSORT_MAX] = {};
    int n = 0;
    for (int v = avchd_db_vplist_first(); v >= 0; v = avchd_db_vplist_next()) {
        if (n >= PSORT_MAX)
            return -1; // the list stays as it was
        found[1 + n++] = uint32_t(v);
    }
    found[0] = uint32_t(n);
    aplist_heap_sort(found, 0, n - 1);
    std::copy_n(found + 1, PSORT_MAX, s.psort);
    s.count = n;
    return 0;
}

int create_plist(char16_t* out)
{
    aplist_t& s = g();
    if (!drive_active() || !out)
        return -1;
    const int num = avchd_db_new_plist_num();
    // The list is bounded: a full one makes no more play lists.
    if (num < 0 || s.count >= PSORT_MAX)
        return -1;
    s.psort[s.count] = uint32_t(num);
    s.cur = s.count++;
    return path_at(s.cur, out) < 0 ? -1 : num;
}

int delete_plist(const char16_t* path)
{
    aplist_t& s = g();
    const int num = avchd_num_from_path(path);
    if (!drive_active() || num < 0)
        return -1;
    avchd_db_free_plist_num(uint32_t(num));
    const int i = position_of(num);
    if (i < 0)
        return -1;
    mw_async_op_request(MW_AOP_REMOVE, reinterpret_cast<mw_arg_t>(path), 0);
    std::copy(s.psort + i + 1, s.psort + s.count, s.psort + i);
    s.psort[--s.count] = 0;
    s.cur = s.count == 0 ? 0 : std::min(i, s.count - 1);
    return 0;
}

// The stream path of the first clip of the play-list file that exists on the drive: 0, or -1 when
// none does or the file cannot be read.
int find_clip(const char16_t* plist, char16_t* out, int cap)
{
    ff_file_t* f = plist && out ? ff_fopen(plist, u"r") : nullptr;
    if (!f)
        return -1;
    uint8_t head[12], pl[10];
    bool ok = avchd_read_exact(f, head, sizeof head) == 0 && ff_fseek(f, int32_t(be32(head + 8)), 0) >= 0 &&
              avchd_read_exact(f, pl, sizeof pl) == 0;
    const uint32_t count = ok ? uint32_t(pl[6]) << 8 | pl[7] : 0;
    uint32_t at = be32(head + 8) + sizeof pl;
    int r = -1;
    for (uint32_t i = 0; ok && r < 0 && i < count; ++i) {
        uint8_t item[7];
        ok = ff_fseek(f, int32_t(at), 0) >= 0 && avchd_read_exact(f, item, sizeof item) == 0;
        int clip = 0;
        for (int k = 2; ok && k < 7; ++k) {
            ok = item[k] >= '0' && item[k] <= '9';
            clip = clip * 10 + (item[k] - '0');
        }
        ff_stat_t st{};
        if (ok && avchd_get_path(AVCHD_PATH_MTS, uint32_t(clip), out, cap) == 0 && ff_fstat(out, &st) >= 0)
            r = 0;
        at += 2u + (uint32_t(item[0]) << 8 | item[1]);
    }
    ff_fclose(f);
    if (r < 0 && cap > 0)
        out[0] = 0;
    return r;
}

// The play lists without a clip on the drive leave the list; their files' deletion is asked for.
int remove_empty()
{
    aplist_t& s = g();
    if (!drive_active())
        return -1;
    int kept = 0;
    for (int i = 0; i < s.count; ++i) {
        char16_t path[PATH_CAP], clip[PATH_CAP];
        if (path_at(i, path) < 0)
            continue;
        if (find_clip(path, clip, PATH_CAP) < 0)
            mw_async_op_request(MW_AOP_REMOVE, reinterpret_cast<mw_arg_t>(path), 0);
        else
            s.psort[kept++] = s.psort[i];
    }
    std::fill(s.psort + kept, s.psort + PSORT_MAX, 0u);
    s.count = kept;
    s.cur = std::max(kept - 1, 0);
    return 0;
}

int file_attr(const char16_t* path, int* flag)
{
    ff_stat_t st{};
    if (!path || !flag || ff_fstat(path, &st) < 0)
        return -1;
    *flag = st.attr & 0x01 ? 1 : 0;
    return 0;
}

int file_date(const char16_t* path, int32_t* out)
{
    ff_stat_t st{};
    if (!path || !out)
        return -1;
    const int r = ff_fstat(path, &st);
    if (r < 0)
        return r;
    const uint16_t d = st.pf.fstautc, t = st.pf.fstut;
    const int32_t v[6] = {1980 + (d >> 9), (d >> 5) & 0xf, d & 0x1f, t >> 11, (t >> 5) & 0x3f, (t & 0x1f) * 2};
    std::copy_n(v, 6, out);
    return r;
}

// The parsed play item of a recorded clip.
avchd_pitem_info_t pitem_of(uint32_t clip, uint8_t cc, const aplist_clip_info_t& ci)
{
    avchd_pitem_info_t pi{};
    pi.clip = clip;
    std::memcpy(pi.codec, "M2TS", 4);
    pi.cc = cc;
    pi.in_time = ci.in_time;
    pi.out_time = ci.out_time;
    std::memcpy(pi.uo_mask, UO_MASK, sizeof UO_MASK);
    pi.stn.n_video = 1;
    pi.stn.video.entry[0] = {1, VIDEO_PID, 0};
    pi.stn.video.attr[0] = {0x1b, ci.video_format, ci.frame_rate, 0, 0};
    if (ci.audio_type == 0x80 || ci.audio_type == 0x81) {
        pi.stn.n_audio = 1;
        pi.stn.audio.entry[0] = {1, AUDIO_PID, 0};
        pi.stn.audio.attr[0] = {ci.audio_type, ci.audio_layout, ci.audio_rate, 0, LANG_ENG};
    }
    return pi;
}

// The camera's identity and the fields every new metadata record and mark extension carry (byte
// 14 of the metadata, byte 10 of the mark extension 0x1e; no thumbnail yet).
template <typename T> void stamp(T& r)
{
    const avchd_t& a = avchd_config();
    r.maker_id = a.maker_id;
    r.model_code = a.model_code;
    r.tidx = AVCHD_NO_TIDX;
    r.bits4_1 = 15;
    r.attr_a = 3;
}

// Adds a recorded clip to the database's play list of the path and writes the play list.
int add_clip(const char16_t* plist, const char16_t* clip_path, int new_scene, uint8_t cc)
{
    const int num = avchd_num_from_path(plist), clip = avchd_num_from_path(clip_path);
    char16_t cpi[PATH_CAP];
    aplist_clip_info_t ci{};
    if (!drive_active() || num < 0 || clip < 0 || avchd_get_path(AVCHD_PATH_CPI, uint32_t(clip), cpi, PATH_CAP) < 0 ||
        aplist_read_clip_info(cpi, &ci) < 0 || avchd_db_plist_select(plist) < 0)
        return -1;
    avchd_pitem_info_t pi = pitem_of(uint32_t(clip), cc, ci);
    const avchd_pitem_t item{0, 0, 0, 1, cc, avchd_pitem_id(uint32_t(num), uint32_t(clip)), &pi};
    if (avchd_db_add_pitem(&item, ci.video_format) < 0)
        return -1;
    avchd_plist_meta_t meta{};
    stamp(meta);
    if (avchd_plist_pitem_count(plist, 2) == 1) {
        const avchd_ext_entry_t e{0x1000, 0x0100, 0, 0};
        if (avchd_db_add_ext_entry(plist, &e) < 0 || avchd_db_set_plist_info(plist, &meta, 0) < 0)
            return -1;
    }
    if (new_scene) {
        const int index = avchd_db_find_clip(clip_path);
        avchd_mark_info_t mi{1, uint16_t(index), ci.in_time, 0xffff, 0};
        const avchd_mark_t m{AVCHD_MARK_BYTES, 0, uint16_t(index), &mi};
        avchd_mark_ext_t x{};
        stamp(x);
        avchd_plist_meta_set_now(&meta);
        std::memcpy(x.date, meta.date, sizeof x.date);
        const uint8_t tc_all[14] = {1, 1, 3, 15, 1, 7, 15, 1, 7, 15, 1, 1, 3, 15}; // bytes 60-63 all ones
        std::memcpy(x.tc, tc_all, sizeof x.tc);
        const avchd_ext_mark_t xm{AVCHD_MARK_EXT_BYTES, 0, AVCHD_NO_TIDX, &x};
        if (index < 0 || avchd_db_add_mark(&m, uint32_t(num)) < 0 || avchd_db_add_ext_mark(plist, &xm, 0) < 0)
            return -1;
    }
    return avchd_write_plist_file(plist, 0);
}

// The mark walks: {out clip path, capacity, out index}; the clip is the one that starts the mark's
// scene (the current mark: its own play item's).
int mark_clip(mw_cmd_t code, const mw_arg_t* w)
{
    if (!w)
        return -1;
    auto* clip = ptr<char16_t>(w[0]);
    const int cap = int(w[1]) > 0 ? int(w[1]) : PATH_CAP;
    auto* index = ptr<int>(w[2]);
    int r = -1;
    switch (code) {
    case 0xbd00001au: r = avchd_db_mark_walk_clip(AVCHD_MARK_FIRST, clip, cap, index); break;
    case 0xbd00001bu: r = avchd_db_mark_walk_clip(AVCHD_MARK_LAST, clip, cap, index); break;
    case 0xbd00001eu: r = avchd_db_mark_walk_clip(AVCHD_MARK_NEXT, clip, cap, index); break;
    case 0xbd00001fu: r = avchd_db_mark_walk_clip(AVCHD_MARK_PREV, clip, cap, index); break;
    default: r = avchd_db_cur_mark_clip(clip, cap, index); break;
    }
    return r < 0 ? -1 : 0;
}

// 0 when the first (last) play item of the current play list is the clip of the path.
int is_edge_clip(const char16_t* clip, bool last)
{
    const aplist_t& s = g();
    const int num = avchd_num_from_path(clip);
    if (num < 0 || s.cur < 0 || s.cur >= s.count)
        return -1;
    const int64_t id = avchd_db_edge_pitem_id(last);
    return id >= 0 && uint32_t(id) == avchd_pitem_id(s.psort[s.cur], uint32_t(num)) ? 0 : -1;
}

// A recorded clip's scene joins the current (virtual) play list.
int add_file(const char16_t* clip)
{
    char16_t plist[PATH_CAP];
    if (!drive_active() || avchd_db_cur_plist_path(plist, PATH_CAP) < 0)
        return -1;
    if (uint32_t(avchd_plist_mark_count(plist)) >= avchd_config().max_pitem_per_plist) {
        printk("Error:file amount exceeds limit");
        return -3;
    }
    switch (avchd_db_vplist_add_scene(clip)) {
    case 0: return 0;
    case -3: printk("Error:file amount exceeds limit"); return -1;
    case -2: printk("ERROR: Resolution dismatch in aplist_add_file"); return -1;
    default: printk("ERROR: aplist_add_file"); return -1;
    }
}

int insert_mark(const char16_t* clip, int index, const avchd_mark_info_t* mark, int block)
{
    char16_t plist[PATH_CAP];
    if (!drive_active() || avchd_db_cur_plist_path(plist, PATH_CAP) < 0)
        return -1;
    return avchd_db_insert_mark(plist, clip, index, mark, block);
}

int mark_time(char16_t* clip, uint32_t offset, uint32_t* time, int cap)
{
    char16_t plist[PATH_CAP];
    if (!drive_active() || avchd_db_cur_plist_path(plist, PATH_CAP) < 0)
        return -1;
    return avchd_db_clip_at_time(plist, clip, offset, time, cap);
}

} // namespace

int aplist_read_clip_info(const char16_t* cpi, aplist_clip_info_t* out)
{
    ff_file_t* f = cpi && out ? ff_fopen(cpi, u"r") : nullptr;
    if (!f)
        return -1;
    *out = {};
    uint8_t head[24], seq[26], prog[14];
    bool ok = avchd_read_exact(f, head, sizeof head) == 0 && std::memcmp(head, "HDMV", 4) == 0 &&
              ff_fseek(f, int32_t(be32(head + 8)), 0) >= 0 && avchd_read_exact(f, seq, sizeof seq) == 0 &&
              seq[5] >= 1 && seq[10] >= 1 && ff_fseek(f, int32_t(be32(head + 12)), 0) >= 0 &&
              avchd_read_exact(f, prog, sizeof prog) == 0 && prog[5] >= 1;
    if (ok) {
        out->in_time = be32(seq + 18);
        out->out_time = be32(seq + 22);
        ok = out->out_time > out->in_time;
    }
    // Each stream: its PID, then its coding information by its own length.
    bool video = false;
    for (int s = 0; ok && s < prog[12]; ++s) {
        uint8_t info[3 + 255] = {};
        if (avchd_read_exact(f, info, 3) < 0 || avchd_read_exact(f, info + 3, info[2]) < 0 || info[2] < 2) {
            ok = false;
            break;
        }
        const uint8_t type = info[3], b = info[4];
        if (type == 0x1b && !video) {
            video = true;
            out->video_format = b >> 4, out->frame_rate = b & 0xf;
        } else if ((type == 0x80 || type == 0x81) && out->audio_type == 0) {
            out->audio_type = type, out->audio_layout = b >> 4, out->audio_rate = b & 0xf;
        }
    }
    ff_fclose(f);
    return ok && video ? 0 : -1;
}

int aplist_init()
{
    g() = aplist_t{};
    return 0;
}

void aplist_reset() { g() = aplist_t{}; }

namespace {

int aplist_cmd(mw_cmd_t code, mw_arg_t a, mw_arg_t b)
{
    aplist_t& s = g();
    const mw_arg_t* w = words(a);
    auto* out = ptr<char16_t>(a);
    const auto* path = ptr<const char16_t>(a);
    switch (code) {
    case 0xbd000010u: {
        if (!w)
            return -1;
        if (const auto* dir = ptr<const char16_t>(w[0]); dir && wstr_copy_bounded(s.dir, 32, dir) < 0)
            return -1;
        if (const auto* ext = ptr<const char16_t>(w[2]); ext && wstr_copy_bounded(s.ext, 4, ext) < 0)
            return -1;
        return 0;
    }
    case 0xbd000011u: return refresh();
    case 0xbd000012u: return s.cur < s.count ? path_at(s.cur, out) : -1;
    case 0xbd000013u:
    case 0xbd000018u: {
        const int i = position_of(avchd_num_from_path(path));
        if (i >= 0 && code == 0xbd000013u)
            s.cur = i;
        return code == 0xbd000013u && i >= 0 ? 0 : i;
    }
    case 0xbd000014u:
        if (s.count == 0)
            return -1;
        s.cur = 0;
        return path_at(0, out);
    case 0xbd000015u:
        if (s.count == 0)
            return -1;
        s.cur = s.count - 1;
        return path_at(s.cur, out);
    case 0xbd000016u:
    case 0xbd000017u:
        if (s.count == 0)
            return -1;
        s.cur = code == 0xbd000016u ? (s.cur + 1) % s.count : (s.cur + s.count - 1) % s.count;
        return path_at(s.cur, out) < 0 ? -1 : 0;
    case 0xbd000019u:
        // {play list, out clip path, capacity}
        return w ? find_clip(ptr<const char16_t>(w[0]), ptr<char16_t>(w[1]), int(w[2])) : -1;
    case 0xbd000025u: return remove_empty();
    case 0xbd000022u: return create_plist(out);
    case 0xbd000023u: return delete_plist(path);
    case 0xbd000024u: return s.count;
    case 0xbd000026u:
    case 0xbd00002bu:
    case 0xbd00002cu:
    case 0xbd000031u:
    case 0xbd000033u:
    case 0xbd000034u:
    case 0xbd000035u:
    case 0xbd000036u: return 0;
    case 0xbd000027u: {
        // The database holds every play list of the drive loaded: a listed one is ready.
        const int i = position_of(avchd_num_from_path(path));
        if (i < 0)
            return -1;
        s.cur = i;
        return avchd_db_plist_select(path);
    }
    case 0xbd000028u:
        if (b != 0)
            return 0;
        if (s.cur < s.count)
            avchd_db_use_plist_num(s.psort[s.cur]);
        return avchd_write_plist_file(path, 1);
    case 0xbd000029u: return file_attr(path, ptr<int>(b));
    case 0xbd00002au: return path && ff_chmod(path, b ? 0x01 : 0x20) >= 0 ? 0 : -1;
    case 0xbd00002du: return file_date(path, ptr<int32_t>(b));
    case 0xbd00002eu: {
        char16_t cur[PATH_CAP];
        return avchd_db_cur_plist_path(cur, PATH_CAP) < 0 ? -1 : avchd_plist_mark_count(cur);
    }
    case 0xbd00002fu:
        // {play list, recorded clip, new scene, connection condition, value}
        return w ? add_clip(ptr<const char16_t>(w[0]), ptr<const char16_t>(w[1]), int(w[2]), uint8_t(w[3])) : -1;
    case 0xbd000037u: return avchd_db_cur_plist_path(out, int(b) > 0 ? int(b) : PATH_CAP);
    case 0xbd00001au:
    case 0xbd00001bu:
    case 0xbd00001eu:
    case 0xbd00001fu:
    case 0xbd00001cu: return mark_clip(code, w);
    case 0xbd00001du: return avchd_db_mark_select(int(a));
    case 0xbd000020u:
    case 0xbd000021u: return is_edge_clip(path, code == 0xbd000021u);
    case 0xbd000030u:
        // {clip, unused, two values}
        return w ? add_file(ptr<const char16_t>(w[0])) : -1;
    case 0xbd000039u:
        // {clip, mark index, mark, extension block}
        return w ? insert_mark(ptr<const char16_t>(w[0]), int(w[1]), ptr<const avchd_mark_info_t>(w[2]), int(w[3])) : -1;
    case 0xbd00003au:
        // {clip in and out, offset, unused, out time, capacity of the clip path}
        return w ? mark_time(ptr<char16_t>(w[0]), uint32_t(w[1]), ptr<uint32_t>(w[3]), int(w[4])) : -1;
    case 0xbd00003bu: {
        // A recorded thumbnail: {play list, number, JPEG size, two values}; its number is its key,
        // and the play list's last mark takes it.
        if (!w)
            return -1;
        const auto* plist = ptr<const char16_t>(w[0]);
        const avchd_tidx_ent_t e{uint16_t(w[1]), uint16_t(w[1]), uint32_t(w[2]), uint16_t(w[3]), uint16_t(w[4])};
        if (avchd_db_tidx_add(&e) < 0)
            return -1;
        avchd_db_load_last_ext_mark(plist, e.key, int(b));
        return avchd_write_plist_file(plist, 0);
    }
    default: return -1;
    }
}

} // namespace

// The play lists' paths are UTF-16 whatever the calling task's own mode.
int aplist_func(mw_cmd_t code, mw_arg_t a, mw_arg_t b)
{
    dcf_wide_names wide;
    return aplist_cmd(code, a, b);
}

const mw_playlist_ops_t aplist_ops = {
    .head = {.init = aplist_init, .func = aplist_func},
    .op1 = [](mw_arg_t) { return 0; },
    .op2 = [](mw_arg_t) { return 0; },
    .op3 = [](mw_arg_t, mw_arg_t) { return 0; },
    .op4 = [](mw_arg_t, mw_arg_t) { return 0; },
};
