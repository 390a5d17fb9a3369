// The play-list model's operations that read the play-list file: a dated mark inserted after
// another (its date that of the scene's mark extension plus the new mark's time), the last
// extension mark loaded, and a mark extension's flag. Each opens the file for reading and closes
// it before it returns; every read is checked.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/avchd_plist.h"
#include "src/mw/dmf/avchd_plist_parse.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/dmf/avchd_util.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

template <typename T> T* take_cleared()
{
    T* p = avchd_take<T>(1);
    if (!p)
        printk("Fail to get mpl, size %x", unsigned(sizeof(T)));
    return p;
}

// The mark extension at the file position, into a block of its own when the mark has none.
int load_ext(ff_file_t* f, avchd_ext_mark_t& m)
{
    avchd_mark_ext_t x{};
    if (ff_fseek(f, int32_t(m.offset), 0) < 0 || avchd_parse_mark_ext(f, &x) < 0)
        return -1;
    if (!m.data && !(m.data = take_cleared<avchd_mark_ext_t>()))
        return -1;
    *m.data = x;
    return 0;
}

int from_bcd(uint8_t b) { return (b >> 4) * 10 + (b & 0xf); }
uint8_t to_bcd(int v) { return uint8_t((v / 10) << 4 | v % 10); }

// 7 BCD bytes (century, year, month 1-12, day, hour, minute, second) and back.
rtc_time_t bcd_to_sec(const uint8_t* d)
{
    rtc_tm_t tm{};
    tm.year = from_bcd(d[0]) * 100 + from_bcd(d[1]);
    tm.mon = from_bcd(d[2]) - 1;
    tm.mday = from_bcd(d[3]);
    tm.hour = from_bcd(d[4]);
    tm.min = from_bcd(d[5]);
    tm.sec = from_bcd(d[6]);
    return rtc_tm_to_sec(&tm);
}

void tm_to_bcd(const rtc_tm_t& tm, uint8_t* d)
{
    d[0] = to_bcd(tm.year / 100);
    d[1] = to_bcd(tm.year % 100);
    d[2] = to_bcd(tm.mon + 1);
    d[3] = to_bcd(tm.mday);
    d[4] = to_bcd(tm.hour);
    d[5] = to_bcd(tm.min);
    d[6] = to_bcd(tm.sec);
}


} // namespace

void avchd_plist_meta_set_now(avchd_plist_meta_t* meta)
{
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    tm_to_bcd(tm, meta->date);
}

int avchd_insert_mark(avchd_plist_tbl_t* t, const char16_t* path, uint32_t clip, int k, const avchd_mark_info_t* in,
                      int block)
{
    if (!t || !in || t->plist_count == 0 || t->cur_plist < 0 || t->cur_plist >= t->plist_count || block < 0 ||
        uint32_t(block) >= avchd_config().max_ext_block)
        return -1;
    avchd_plist_t& pl = t->plists[t->cur_plist];
    avchd_mark_list_t& ml = t->mark_lists[t->cur_plist];
    avchd_ext_block_t& b = t->exts[t->cur_plist].blocks[block];
    if (k < 0 || k >= ml.count || ml.count >= AVCHD_PITEM_CAP || b.ext_mark_count >= AVCHD_PITEM_CAP)
        return -1;
    avchd_rfile_t file(path);
    if (!file.f)
        return -1;
    const int p = avchd_plist_find_clip(&pl, clip);
    if (p < 0)
        return -1;
    int s = p;
    while (s > 0 && pl.pitems[s].cc == AVCHD_CC_CONTINUE)
        --s;
    // The date comes from the scene's mark extension: it must be one the block holds.
    const int e = k - pl.pitems[s].mark_count + 1;
    if (e < 0 || e >= b.ext_mark_count)
        return -1;
    avchd_mark_ext_t dated{};
    if (ff_fseek(file.f, int32_t(b.ext_marks[e].offset), 0) < 0 || avchd_parse_mark_ext(file.f, &dated) < 0)
        return -1;
    const rtc_time_t when = bcd_to_sec(dated.date) + rtc_time_t((uint64_t(in->time_stamp) + 1) / 90000);
    rtc_tm_t tm{};
    rtc_gmtime_r(&when, &tm);
    avchd_mark_info_t* info = take_cleared<avchd_mark_info_t>();
    avchd_mark_ext_t* ext = info ? take_cleared<avchd_mark_ext_t>() : nullptr;
    if (!ext) {
        avchd_give(info);
        return -1;
    }
    info->mark_type = in->mark_type;
    info->pitem_ref = uint16_t(p);
    info->time_stamp = in->time_stamp;
    info->entry_pid = in->entry_pid;
    info->duration = in->duration;
    ext->ref = uint16_t(p);
    VMP_dmf_get_maker_id(VMP_KIND_MOVIE, &ext->maker_id);
    VMP_dmf_get_maker_code(VMP_KIND_MOVIE, &ext->model_code);
    ext->tidx = AVCHD_NO_TIDX;
    tm_to_bcd(tm, ext->date);
    ext->bits4_1 = 15;
    ext->attr_a = 3;
    const uint8_t tc[14] = {1, 1, 3, 15, 1, 7, 15, 1, 7, 15, 1, 1, 3, 15};
    std::memcpy(ext->tc, tc, sizeof tc);
    // Marks after k, and their extension marks, move up by one.
    std::move_backward(ml.marks + k + 1, ml.marks + ml.count, ml.marks + ml.count + 1);
    ml.marks[k + 1] = {AVCHD_MARK_BYTES, 0, uint16_t(p), info};
    ++ml.count;
    ++t->mark_count;
    t->cur_mark = k;
    if (k + 1 <= b.ext_mark_count) {
        std::move_backward(b.ext_marks + k + 1, b.ext_marks + b.ext_mark_count, b.ext_marks + b.ext_mark_count + 1);
        b.ext_marks[k + 1] = {AVCHD_MARK_EXT_BYTES, 0, AVCHD_NO_TIDX, ext};
        ++b.ext_mark_count;
    } else {
        avchd_give(ext);
    }
    ++pl.pitems[p].mark_count;
    return 0;
}

int avchd_load_last_ext_mark(const char16_t* path, avchd_ext_block_t* b, uint16_t key)
{
    if (!b || b->ext_mark_count == 0)
        return -1;
    avchd_rfile_t file(path);
    if (!file.f)
        return -1;
    avchd_ext_mark_t& m = b->ext_marks[b->ext_mark_count - 1];
    if (load_ext(file.f, m) < 0)
        return -1;
    m.tidx = key;
    m.data->tidx = key;
    return 0;
}

int avchd_read_mark_flag(const char16_t* path, avchd_ext_block_t* b, int index, uint8_t* flag)
{
    if (!b || !flag || index < 0 || index >= b->ext_mark_count)
        return -1;
    avchd_rfile_t file(path);
    avchd_mark_ext_t x{};
    if (!file.f || ff_fseek(file.f, int32_t(b->ext_marks[index].offset), 0) < 0 || avchd_parse_mark_ext(file.f, &x) < 0)
        return -1;
    *flag = x.flag;
    return 0;
}
