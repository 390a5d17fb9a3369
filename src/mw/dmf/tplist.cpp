// Text play lists: the set of lists on the active card, the open list and its current item and
// mark, and the command table of the play-list front. A list is read whole and checked before it
// is used; every change is written to a work file that is synced and then takes the list's name.
#include "src/mw/dmf/tplist.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "src/comsvc/printk.h"
#include "src/fio/ff_names.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/dmf_lists_util.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

// A list file larger than this is not one this system wrote: it is refused, never read whole.
constexpr uint32_t MAX_FILE_BYTES = 1u << 20;
// Only files of this type get further parts and an opening mark in tplist_add_file; other types
// are stored as one part without marks.
constexpr uint32_t VIDEO = 2;
constexpr uint32_t ATTR_RO = 0x01, ATTR_ARCHIVE = 0x20;

// The module's whole state: naming settings, the numbers of the lists on the card, and the open
// list with its position. Stepping through the set does not open anything, so the current list and
// the open list can be different ones.
struct tplist_state_t {
    int32_t digits = 4;
    // A position in set, not a list number: with 3, 7 and 9 in the set, cur 1 means list 7.
    int32_t cur = 0;
    int32_t count = 0;
    // Only the first count entries are valid, in ascending order and each at least 1. highest()
    // reads the last of them, and new lists are appended as highest() + 1, which keeps the order.
    std::array<int32_t, TPLIST_MAX_LISTS> set{};
    // The values get_list_info found for the last file it was asked about. Part names are built
    // with the first one, so get_list_info has to run for a file before its part names are made.
    int32_t naming[3] = {4, 3, 4};
    uint32_t configured = 0;
    bool open = false;
    // Meaningful only while open is true; close_open leaves the old number standing.
    int32_t open_number = 0;
    tplist_list_t list;
    int32_t cur_item = 0;
    // Counts marks through the whole list, not within cur_item: with items of 2 and 3 marks, mark
    // 3 is the second mark of item 1.
    int32_t cur_mark = 0;
    std::u16string folder = u"MISC", ext = u"pls", prefix = u"pPist";
};

tplist_state_t g;

// Command arguments arrive as integers that carry pointers, some of them to records of further
// arguments. These casts check nothing; a zero comes out as a null pointer that the receiving
// function has to test.
const char16_t* W(mw_arg_t a) { return reinterpret_cast<const char16_t*>(a); }
char16_t* WO(mw_arg_t a) { return reinterpret_cast<char16_t*>(a); }
const mw_arg_t* R(mw_arg_t a) { return reinterpret_cast<const mw_arg_t*>(a); }

void out_name(char16_t* out, const std::u16string& s)
{
    // A null buffer is passed over, so the name is optional to the caller. Any other buffer needs
    // room for TPLIST_NAME_UNITS units, the bound given to the copy.
    if (out)
        wstr_copy_bounded(out, TPLIST_NAME_UNITS, s.c_str());
}

std::u16string drive_prefix()
{
    const int slot = dmf_active_slot();
    // Slot 0 gives drive A and slot 1 drive B. The empty string is how callers such as
    // list_to_filename learn that no slot is active.
    return slot < 0 ? std::u16string() : std::u16string{char16_t(u'A' + slot), u':', u'\\'};
}

// 1 (with the message) when the card of the name's drive is write-protected, -1 when its status
// cannot be read.
int tplist_is_card_WP(char16_t letter)
{
    const int r = dmf_card_wp(int(letter));
    if (r < 0)
        printk("tplist_is_card_WP: scardmgr_get_status Fail...");
    else if (r == 1)
        printk("The Card's Write protect is on");
    return r;
}

int wp_active()
{
    // Callers go on only when this is 0, so a missing slot or an unreadable status blocks a change
    // just as write protection does.
    const std::u16string d = drive_prefix();
    return d.empty() ? -1 : tplist_is_card_WP(d[0]);
}

// With the default settings, list 12 on slot 0 becomes A:\MISC\pPist0012.pls. The result is
// written only on success.
bool list_to_filename(int32_t number, std::u16string& out)
{
    if (number < 0) {
        printk("list_to_filename: Error list index(%d)", int(number));
        return false;
    }
    const std::u16string d = drive_prefix();
    if (d.empty()) {
        printk("list_to_filename: fail to MW_GET_ACTIVE_SLOT");
        return false;
    }
    std::u16string num;
    // Digits come off the low end and go in front, which also makes the leading zeros. The loop
    // runs exactly g.digits times, so a number must fit that many digits to keep its value.
    for (int i = 0, v = number; i < g.digits; ++i, v /= 10)
        num.insert(num.begin(), char16_t(u'0' + v % 10));
    out = d + g.folder + u"\\" + g.prefix + num + u"." + g.ext;
    return true;
}

// The list number of a name: the configured digits before the last '.'; 0 when it is none.
int32_t tplist_fn_to_id(const char16_t* name)
{
    if (!name)
        return 0;
    const char16_t* dot = wstr_rchr(name, u'.');
    // Without the length test the scan below would start before the beginning of a short name.
    if (!dot || dot - name < g.digits)
        return 0;
    int32_t v = 0;
    for (const char16_t* p = dot - g.digits; p < dot; ++p) {
        if (*p < u'0' || *p > u'9')
            return 0;
        v = v * 10 + (*p - u'0');
    }
    // Number 0 shares its answer with a name that is no list. The set holds no 0, so looking such
    // a name up with set_pos fails without a further test.
    return v < 1 ? 0 : v;
}

// The position is good only until the set changes, because drop_from_set moves the later entries
// down.
int set_pos(int32_t number)
{
    for (int i = 0; i < g.count; ++i) {
        if (g.set[size_t(i)] == number)
            return i;
    }
    return -1;
}

int32_t highest() { return g.count ? g.set[size_t(g.count - 1)] : 0; }

// ---- files -------------------------------------------------------------------------------------

bool read_text(const std::u16string& path, std::u16string& text)
{
    ff_stat_t st{};
    // The size is tested before the buffer is allocated. An odd size cannot be whole UTF-16 units.
    if (ff_fstat(path.c_str(), &st) < 0 || st.size > MAX_FILE_BYTES || st.size % 2)
        return false;
    ff_file_t* f = ff_fopen(path.c_str(), u"r");
    if (!f)
        return false;
    std::vector<uint8_t> bytes(size_t(st.size));
    // An empty file skips the read and yields empty text; whether that makes a list is left to
    // tplist_parse.
    const int n = bytes.empty() ? 0 : ff_fread(bytes.data(), 1, uint32_t(bytes.size()), f);
    ff_fclose(f);
    if (n != int(bytes.size()))
        return false;
    text.resize(bytes.size() / 2);
    // Units are stored low byte first and put together by hand, so the processor's byte order
    // plays no part: the bytes 41 00 (hex) give the letter A.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = char16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return true;
}

bool write_text(const std::u16string& path, const std::u16string& text)
{
    ff_file_t* f = ff_fopen(path.c_str(), u"w+");
    if (!f)
        return false;
    std::vector<uint8_t> bytes(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = uint8_t(text[i]);
        bytes[2 * i + 1] = uint8_t(text[i] >> 8);
    }
    // Both the full length and the sync count, because save puts this file in place of the good
    // list right afterwards. The file is closed either way; removing a failed one is left to the
    // caller.
    const bool ok = ff_fwrite(bytes.data(), 1, uint32_t(bytes.size()), f) == int(bytes.size()) && ff_fsync(f) >= 0;
    ff_fclose(f);
    return ok;
}

} // namespace

bool tplist_read_file(const char16_t* path, tplist_list_t& list)
{
    std::u16string text;
    const char* why = "";
    return path && read_text(path, text) && tplist_parse(text, list, &why);
}

namespace {

// Reads from the card and leaves g alone, so it also serves commands on lists that are not open.
bool load(int32_t number, tplist_list_t& list)
{
    std::u16string path, text;
    if (!list_to_filename(number, path))
        return false;
    if (!read_text(path, text)) {
        printk("tplist: could not read playlist file...(%d)", int(number));
        return false;
    }
    const char* why = "";
    if (!tplist_parse(text, list, &why)) {
        printk("tplist: invalid playlist file %d: %s", int(number), why);
        return false;
    }
    return true;
}

// The list's new content through its work file (list name + suffix): synced, then it takes the
// list's name. A failure before the rename leaves the list as it was.
bool save(int32_t number, const tplist_list_t& list, const char16_t* suffix)
{
    std::u16string path;
    if (!list_to_filename(number, path))
        return false;
    const std::u16string work = path + suffix;
    if (!write_text(work, tplist_format(list))) {
        // A half-written work file must not stay behind, where a later scan could come across it.
        ff_remove(work.c_str());
        return false;
    }
    return dmf_replace_file(work.c_str(), path.c_str()) == 0;
}

// The open list's change: saved, then kept as the open list.
int commit(tplist_list_t&& list, const char16_t* suffix)
{
    // Memory follows only after the card has taken the change, so a failure leaves the open list
    // as it was. This is why callers edit a copy and hand it over instead of changing g.list.
    if (!save(g.open_number, list, suffix))
        return -1;
    g.list = std::move(list);
    return 0;
}

// ---- naming values and media ------------------------------------------------------------------

int dmf_id(uint32_t type)
{
    const std::u16string d = drive_prefix();
    if (d.empty())
        return -1;
    // The command takes the drive without its backslash, so the prefix is not passed on as it is.
    const char16_t drive[3] = {d[0], u':', 0};
    return mw_dmf_cmd(0xbc000004u, reinterpret_cast<mw_arg_t>(drive), type);
}

// The media type of a file and its root's naming values (file digits, directory digits, prefix
// length); -1 when the extension is none of the recorded kinds.
int get_list_info(const char16_t* name)
{
    const int type = tplist_media_type(name);
    if (type < 0)
        return -1;
    // Failing to get naming values is no error: without an id the defaults 4, 3 and 4 are stored,
    // and only an unknown extension makes the result -1.
    const int id = dmf_id(uint32_t(type));
    int32_t v[3] = {4, 3, 4};
    if (id >= 0) {
        const mw_arg_t rec[4] = {mw_arg_t(type), reinterpret_cast<mw_arg_t>(&v[0]), reinterpret_cast<mw_arg_t>(&v[1]),
                                 reinterpret_cast<mw_arg_t>(&v[2])};
        // All three values are set again, so nothing a failed command may have written is kept.
        if (mw_dmf_cmd(0xbc000067u, mw_arg_t(id), reinterpret_cast<mw_arg_t>(rec)) < 0)
            v[0] = 4, v[1] = 3, v[2] = 4;
    }
    std::copy(v, v + 3, g.naming);
    return type;
}

int segment_count(const char16_t* name)
{
    const int id = dmf_id(VIDEO);
    if (id < 0)
        return 1;
    const mw_arg_t rec[2] = {VIDEO, reinterpret_cast<mw_arg_t>(name)};
    const int n = mw_dmf_cmd(0xbc00002bu, mw_arg_t(id), reinterpret_cast<mw_arg_t>(rec));
    // A failed or zero count becomes 1, as the file itself is a part. The upper bound limits how
    // many parts tplist_add_file will look for.
    return n < 1 ? 1 : std::min(n, TPLIST_MAX_PARTS);
}

std::u16string full_name(const tplist_item_t& it) { return drive_prefix() + it.name; }

std::u16string part_file(const tplist_item_t& it, int k)
{
    // Part 0 is the item's own file. The names of later parts are derived from it and depend on
    // g.naming being set for this file.
    return k == 0 ? full_name(it) : tplist_part_name(full_name(it), k, g.naming[0]);
}

// An item is present when its kind is known and every part is on the card at its size.
bool present(const tplist_item_t& it)
{
    const std::u16string name = full_name(it);
    // Besides refusing unknown kinds, this call sets g.naming for the part names built below.
    // Without it they would use the digits of whatever file was asked about last.
    if (get_list_info(name.c_str()) < 0)
        return false;
    for (size_t k = 0; k < it.parts.size(); ++k) {
        ff_stat_t st{};
        // The size is compared too, so another file of a different length under the same name does
        // not pass for the listed one.
        if (ff_fstat(part_file(it, int(k)).c_str(), &st) < 0 || st.size != it.parts[k].size)
            return false;
    }
    return true;
}

// The list's video parameters against the file's: 0 match (or taken over), 1 no information,
// 2 another size, 3 another rate or parameter.
int tplist_resolution_check(tplist_list_t& list, const char16_t* name)
{
    printk("tplist_resolution_check");
    fmt_media_info_t info{};
    if (VMP_get_media_info(name, &info) < 0)
        return 1;
    // For anything but a movie the values stay zero. Such a file therefore passes against a list
    // without parameters, and gets 2 from a list that already has them.
    const bool movie = info.kind == 1;
    const uint32_t w = movie ? info.video.width : 0, h = movie ? info.video.height : 0;
    const double fr = movie ? info.video.frame_rate : 0.0;
    const uint16_t p16 = movie ? info.video.mode : 0;
    const uint32_t p32 = movie ? info.video.gop : 0;
    // A single missing value makes the whole set count as not given yet, and a movie then fills in
    // all five. Only the list object passed in changes; tplist_add_file hands over a copy, so the
    // values last only if its save succeeds.
    if (!list.width || !list.height || list.frame_rate == 0.0 || !list.vparam32) {
        if (movie) {
            list.width = w;
            list.height = h;
            list.frame_rate = fr;
            list.vparam16 = p16;
            list.vparam32 = p32;
        }
        return 0;
    }
    if (list.width != w || list.height != h)
        return 2;
    // The rate is compared exactly, with no tolerance for nearly equal rates.
    if (list.frame_rate != fr || list.vparam16 != p16 || list.vparam32 != p32)
        return 3;
    return 0;
}

// ---- marks in list order ----------------------------------------------------------------------

int total_marks(const tplist_list_t& l)
{
    int n = 0;
    for (const tplist_item_t& it : l.items)
        n += int(it.marks.size());
    return n;
}

// Item and index within it of global mark n; false when there is none.
bool mark_at(const tplist_list_t& l, int n, int& item, int& idx)
{
    // Each item's marks are subtracted until n falls inside one. With items of 2, 0 and 3 marks, n
    // = 3 becomes 1 after the first item, passes the empty one and ends at item 2, index 1.
    for (size_t i = 0; i < l.items.size(); ++i) {
        const int m = int(l.items[i].marks.size());
        if (n < m) {
            item = int(i);
            idx = n;
            // A negative n stops at the first item and is refused here.
            return n >= 0;
        }
        n -= m;
    }
    return false;
}

int first_mark_of(const tplist_list_t& l, int item)
{
    // For an item without marks the sum is the number of the next mark further on, or the total
    // when none follows.
    int n = 0;
    for (int i = 0; i < item; ++i)
        n += int(l.items[size_t(i)].marks.size());
    return n;
}

// The name and number of global mark n, which becomes current with its item.
int give_mark(int n, mw_arg_t rec, const char* who)
{
    const mw_arg_t* r = R(rec);
    // Word 0 receives the file name and word 2 the mark number; word 1 is not read.
    if (!r || !r[0] || !r[2]) {
        printk("%s: invalid input parameter...", who);
        return -1;
    }
    if (!g.open || g.list.items.empty())
        return -1;
    const int total = total_marks(g.list);
    if (total == 0) {
        printk("No valid Mark exists");
        return -1;
    }
    // Wraps at both ends, so callers can pass -1 for the last mark or step past either end: with 5
    // marks, -1 gives 4 and 5 gives 0. The total is added because % keeps the sign of a negative
    // n.
    n = ((n % total) + total) % total;
    int item = 0, idx = 0;
    mark_at(g.list, n, item, idx);
    g.cur_mark = n;
    g.cur_item = item;
    const tplist_item_t& it = g.list.items[size_t(item)];
    const uint16_t part = it.marks[size_t(idx)].part;
    // A later part's name needs the digits of this file's own root, which g.naming may not hold at
    // this point. Part 0 uses the stored name and can do without.
    if (part > 0)
        get_list_info(full_name(it).c_str());
    out_name(WO(r[0]), part_file(it, part));
    *reinterpret_cast<int32_t*>(r[2]) = n;
    return 0;
}

int tplist_set_cur_mark(int n)
{
    if (n < 0 || !g.open)
        return -1;
    const int total = total_marks(g.list);
    if (total == 0) {
        printk("No valid Mark exists");
        return -1;
    }
    // Unlike give_mark this does not wrap: a number out of range is refused and the position
    // stays.
    if (n >= total) {
        printk("invalid m_pos(%d), the valid amount is %d", n, total);
        return -1;
    }
    int item = 0, idx = 0;
    mark_at(g.list, n, item, idx);
    g.cur_mark = n;
    g.cur_item = item;
    return 0;
}

// The item of the list whose name is the file's (without its drive, any letter case).
int find_item(const tplist_list_t& l, const char16_t* name)
{
    // The three units of drive, colon and backslash are skipped below, so a shorter name would be
    // read past its end.
    if (!name || wstr_len(name) < 3)
        return -1;
    for (size_t i = 0; i < l.items.size(); ++i) {
        if (wstr_icmp(l.items[i].name.c_str(), name + 3) == 0)
            return int(i);
    }
    return -1;
}

bool writable_open(const char16_t* name)
{
    if (!g.open || g.list.items.empty())
        return false;
    const std::u16string d = drive_prefix();
    // The name only supplies the drive letter to test; a null or empty one falls back to the
    // active card. An active slot is needed in both cases.
    return !d.empty() && tplist_is_card_WP(name && name[0] ? name[0] : d[0]) == 0;
}

int tplist_remove_item(int pos)
{
    // pos must be a valid item, as the erase does not check it.
    tplist_list_t l = g.list;
    l.items.erase(l.items.begin() + pos);
    if (commit(std::move(l), u"_rf") < 0)
        return -1;
    const int n = int(g.list.items.size());
    // The current item moves down when one before it goes, or when it was the last and goes
    // itself. With items 0 to 3 and item 3 current, removing 1 or 3 gives 2. If a current item
    // further up goes, the one that followed it becomes current.
    if (g.cur_item > pos || g.cur_item >= n)
        g.cur_item = std::max(0, g.cur_item - 1);
    // The mark always returns to the first one of the current item, since the old number may now
    // belong elsewhere. With no items left it is 0.
    g.cur_mark = n ? first_mark_of(g.list, g.cur_item) : 0;
    return 0;
}

int tplist_remove_mark(const char16_t* name, int n)
{
    if (!g.open) {
        printk("tplist_remove_mark: No playlist opened!");
        return -1;
    }
    const int total = total_marks(g.list);
    if (g.list.items.empty())
        return -1;
    if (n < 0 || n >= total) {
        printk("tplist_remove_mark: fail to remove %d from %d", n, total);
        return -1;
    }
    if (!writable_open(name))
        return -1;
    int item = 0, idx = 0;
    mark_at(g.list, n, item, idx);
    // An item without marks has nothing left to play from: it goes with its last mark.
    if (g.list.items[size_t(item)].marks.size() == 1)
        return tplist_remove_item(item);
    tplist_list_t l = g.list;
    l.items[size_t(item)].marks.erase(l.items[size_t(item)].marks.begin() + idx);
    if (commit(std::move(l), u"_rm") < 0)
        return -1;
    g.cur_item = item;
    // Only removing the list's last mark makes n too large. The item kept at least one mark, so
    // the bound cannot fall below 0.
    g.cur_mark = std::min(n, total_marks(g.list) - 1);
    return 0;
}

// Adds a mark directly behind mark n in the same item. The new time, rec[1], must lie after mark
// n, before the item's next mark and inside one of its parts. Between marks at 100 and 500, a time
// of 300 is accepted, while 100 and 500 are refused as existing.
int tplist_set_mark(const char16_t* name, int n, const mw_arg_t* rec)
{
    if (!g.open) {
        printk("tplist_set_mark[%d]: no playlist is opened...", n);
        return -1;
    }
    if (!writable_open(name) || !rec)
        return -1;
    const int total = total_marks(g.list);
    if (n < 0 || n >= total) {
        printk("tplist_set_mark: Error mark_pos=%d, total=%d", n, total);
        return -1;
    }
    const int file_item = find_item(g.list, name);
    int item = 0, idx = 0;
    mark_at(g.list, n, item, idx);
    if (file_item < 0 || file_item != item) {
        printk("tplist_set_mark: Cannot find this file in current playlist!!");
        return -1;
    }
    const uint32_t t = uint32_t(rec[1]);
    const tplist_item_t& it = g.list.items[size_t(item)];
    const tplist_mark_t& m = it.marks[size_t(idx)];
    if (t == m.time) {
        printk("tplist_set_mark: MARK-IN Time already exist...(%d)", 1);
        return -1;
    }
    if (t < m.time) {
        printk("tplist_set_mark: Wrong MARK-IN Time...(%d)", 2);
        return -1;
    }
    if (size_t(idx) + 1 < it.marks.size() && t >= it.marks[size_t(idx) + 1].time) {
        printk(t == it.marks[size_t(idx) + 1].time ? "tplist_set_mark: MARK-IN Time already exist...(%d)"
                                                    : "tplist_set_mark: Wrong MARK-IN Time...(%d)",
               3);
        return -1;
    }
    // The search begins at mark n's part and does not look at earlier ones. Both ends of a part's
    // range belong to it.
    size_t part = m.part;
    while (part < it.parts.size() && !(t >= it.parts[part].first && t <= it.parts[part].last))
        ++part;
    if (part >= it.parts.size()) {
        printk("tplist_set_mark: Wrong MARK-IN Time...(%d)", 4);
        return -1;
    }
    tplist_list_t l = g.list;
    auto& marks = l.items[size_t(item)].marks;
    // Inserting right behind idx keeps the item's marks in ascending time, which the comparisons
    // above count on at the next call.
    marks.insert(marks.begin() + idx + 1, tplist_mark_t{uint16_t(part), t, 0});
    // The references it and m point into g.list, which a successful commit replaces, so they must
    // not be used after this line.
    if (commit(std::move(l), u"_sm") < 0)
        return -1;
    g.cur_item = item;
    g.cur_mark = n + 1;
    return 0;
}

// ---- items -------------------------------------------------------------------------------------

int tplist_add_file(const mw_arg_t* rec)
{
    if (!rec)
        return -1;
    const char16_t* list_name = W(rec[0]);
    const char16_t* name = W(rec[2]);
    ff_stat_t st{};
    // A usable name has at least one character behind its drive prefix and fits a name buffer. The
    // write-protect test goes by the drive of the file being added.
    if (!list_name || !name || wstr_len(name) < 4 || wstr_len(name) >= TPLIST_NAME_UNITS ||
        tplist_is_card_WP(name[0]) != 0 || ff_fstat(name, &st) < 0)
        return -1;
    // The record names the list as well, and it has to be the open one; nothing is opened on the
    // caller's behalf.
    if (!g.open || tplist_fn_to_id(list_name) != g.open_number)
        return -1;
    tplist_list_t l = g.list;
    if (tplist_resolution_check(l, name) != 0)
        return -1;
    // Has to come before the part loop, because it sets the digits that tplist_part_name is given
    // there.
    const int type = get_list_info(name);
    tplist_item_t it;
    it.kind = 1;
    // The drive is left out, so the list stays valid when the card moves to another slot;
    // full_name puts the active drive back.
    it.name = name + 3;
    if (type == int(VIDEO)) {
        const int parts = segment_count(name);
        it.parts.push_back({uint32_t(st.size), 0, 0xffffffffu});
        uint32_t v = 0xffffffffu;
        for (int k = 1; k < parts; ++k, --v) {
            ff_stat_t ps{};
            // A part that cannot be found ends the chain. The file is still added, with the parts
            // found so far.
            if (ff_fstat(tplist_part_name(name, k, g.naming[0]).c_str(), &ps) < 0) {
                printk("tplist_write_pi_item: fseek fail(%d) error=%d", k, -1);
                break;
            }
            it.parts.push_back({uint32_t(ps.size), v, v - 1});
        }
        it.marks.push_back({0, 0, 0});
    } else {
        it.parts.push_back({uint32_t(st.size), 0, 0});
    }
    l.items.push_back(std::move(it));
    // The new item goes to the end, so cur_item and cur_mark still name the same places.
    return commit(std::move(l), u"_");
}

// Takes item p out and puts it back so that it ends up at position t: in A B C D, p = 3 and t = 1
// give A D B C. Forward means towards the start; the flag only selects the checks, messages and
// work-file suffix.
int tplist_shift(int p, int t, bool forward)
{
    const char* who = forward ? "tplist_shift_file_forward" : "tplist_shift_file_backward";
    if (!g.open) {
        printk("%s: No playlist opened!", who);
        return -1;
    }
    const int n = int(g.list.items.size());
    if (n == 0)
        return -1;
    if (p < 0 || p >= n) {
        printk("%s: Error pos=%d, total=%d", who, p, n);
        return -1;
    }
    // This comes before the test of t so that a step by one from the first item, which arrives
    // with t = -1, gets the message about the end of the list.
    if (forward && p == 0) {
        printk("tplist_shift_file_forward: reach the 1st element");
        return -1;
    }
    if (!forward && p == n - 1) {
        printk("tplist_shift_file_forward: reach the last element");
        return -1;
    }
    if (t < 0 || t >= n) {
        printk("%s: Error tpos=%d, total=%d", who, t, n);
        return -1;
    }
    if (wp_active() != 0)
        return -1;
    tplist_list_t l = g.list;
    tplist_item_t it = std::move(l.items[size_t(p)]);
    l.items.erase(l.items.begin() + p);
    // After the erase the copy has n - 1 items, and t is at most n - 1, so the largest t is a
    // valid insertion at the end.
    l.items.insert(l.items.begin() + t, std::move(it));
    if (commit(std::move(l), forward ? u"_ff" : u"_fb") < 0)
        return -1;
    g.cur_item = std::min(g.cur_item, n - 1);
    // The current position keeps its number rather than following the moved item, and the mark
    // starts again at the first one of whatever item is there now.
    g.cur_mark = first_mark_of(g.list, g.cur_item);
    return 0;
}

// ---- lists -------------------------------------------------------------------------------------

void close_open()
{
    // Nothing is written here: edits reach the card when they are committed, so dropping the copy
    // loses none.
    g.open = false;
    g.list = tplist_list_t{};
    g.cur_item = g.cur_mark = 0;
}

// A directory entry's name: the long one when it has one.
std::u16string entry_name(const FF_DTA& dta)
{
    const auto* l = reinterpret_cast<const char16_t*>(dta.lname);
    const auto* s = reinterpret_cast<const char16_t*>(dta.name);
    return l[0] ? std::u16string(l) : std::u16string(s);
}

// A list's file name in the folder ("pPist0001.pls"), with the work-file suffix after it.
int32_t list_number_of(const std::u16string& file, std::u16string* suffix)
{
    const size_t plen = g.prefix.size(), d = size_t(g.digits);
    // With the default names the shortest match has 5 + 4 + 1 + 3 = 13 characters. This also
    // guards the indexing that follows.
    if (file.size() < plen + d + 1 + g.ext.size())
        return 0;
    if (wstr_nicmp(file.c_str(), g.prefix.c_str(), int(plen)) != 0 || file[plen + d] != u'.' ||
        wstr_nicmp(file.c_str() + plen + d + 1, g.ext.c_str(), int(g.ext.size())) != 0)
        return 0;
    // For pPist0001.pls_rf the rest is _rf. A caller that passes suffix receives it; with null
    // only names without anything behind the extension count.
    const std::u16string rest = file.substr(plen + d + 1 + g.ext.size());
    if (suffix)
        *suffix = rest;
    else if (!rest.empty())
        return 0;
    // The name is cut right behind the dot after the number, so a further dot in the suffix cannot
    // mislead tplist_fn_to_id, which looks for the last one.
    return tplist_fn_to_id(file.substr(0, plen + d + 1).c_str());
}

int tplist_scan()
{
    if (!g.configured)
        return 0;
    // The old set and open list may belong to another card, so they go first, and a scan that
    // fails leaves no lists rather than stale ones.
    g.cur = 0;
    g.count = 0;
    close_open();
    const std::u16string d = drive_prefix();
    if (d.empty())
        return -1;
    const std::u16string folder = d + g.folder;
    // A missing folder is created so that a later tplist_create has a place to write. The set is
    // then empty and the answer is 0.
    if (ff_chdir(folder.c_str()) < 0) {
        ff_mkdir(folder.c_str());
        return 0;
    }
    // Work files first: one whose list is missing is a finished rewrite whose rename was cut.
    FF_DTA dta{};
    const std::u16string all = folder + u"\\*";
    std::vector<std::u16string> works;
    // Names are collected first and repaired afterwards, so no file is renamed or removed while
    // the directory search is still running.
    for (int r = ff_findfirst(all.c_str(), 0x3f, &dta); r >= 0; r = ff_findnext(&dta)) {
        std::u16string suffix;
        const std::u16string n = entry_name(dta);
        if (list_number_of(n, &suffix) > 0 && suffix.size() > 1 && suffix[0] == u'_')
            works.push_back(n);
    }
    for (const std::u16string& w : works) {
        const std::u16string work = folder + u"\\" + w;
        // The cut at the last underscore turns ...\pPist0001.pls_rf into ...\pPist0001.pls, so a
        // work-file suffix must not contain a second underscore.
        const std::u16string list = work.substr(0, work.rfind(u'_'));
        dmf_repair_file(work.c_str(), list.c_str());
    }
    // The directory is searched again because the repairs may have brought lists back.
    for (int r = ff_findfirst(all.c_str(), 0x3f, &dta); r >= 0; r = ff_findnext(&dta)) {
        const int32_t n = list_number_of(entry_name(dta), nullptr);
        if (n <= 0 || dta.size == 0 || (dta.attr & 0x10))
            continue;
        if (g.count >= TPLIST_MAX_LISTS) {
            printk("Reach Max plist amount limit!");
            // Lists beyond the limit are left out in the order the directory gives them, not by
            // number. Their files stay on the card.
            continue;
        }
        g.set[size_t(g.count++)] = n;
    }
    // Directory order need not be number order, but highest() and the appending of new numbers
    // need an ascending set.
    std::sort(g.set.begin(), g.set.begin() + g.count);
    // New numbers follow the highest one and gaps are not filled, so a single list numbered
    // TPLIST_MAX_LISTS is enough for the set to count as full.
    if (highest() >= TPLIST_MAX_LISTS)
        mw_post_event(TPLIST_EVT_FULL);
    // The highest-numbered list becomes current. An empty set answers 0 as well, so the result
    // alone does not tell whether there is a list.
    g.cur = g.count ? g.count - 1 : 0;
    return g.cur;
}

int name_at(int pos, char16_t* out)
{
    if (pos < 0 || pos >= g.count)
        return -1;
    std::u16string s;
    if (!list_to_filename(g.set[size_t(pos)], s))
        return -1;
    out_name(out, s);
    return 0;
}

int tplist_create(char16_t* out)
{
    if (dmf_active_slot() < 0) {
        printk("tplist_remove_empty: fail to MW_GET_ACTIVE_SLOT");
        return -1;
    }
    if (wp_active() != 0)
        return -1;
    // The test of count keeps the append below inside the array; the test of the highest number
    // keeps the next one within the limit.
    if (g.count >= TPLIST_MAX_LISTS || highest() >= TPLIST_MAX_LISTS) {
        mw_post_event(TPLIST_EVT_FULL);
        return -1;
    }
    const int32_t number = highest() + 1;
    std::u16string path;
    if (!list_to_filename(number, path))
        return -1;
    // Closed before anything is written, so a failed creation also leaves no list open. On success
    // the new list becomes current but is not opened.
    close_open();
    rtc_tm_t tm{};
    VMP_system_cmd(MW_SYS_GET_TIME, reinterpret_cast<mw_arg_t>(&tm), 0);
    char date[16];
    // The remainders bound each field's width, so the ten characters and the terminator fit the
    // buffer. Months count from 0, hence the + 1: 2 prints as 03.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", int(tm.year) % 10000, int(tm.mon + 1) % 100,
                  int(tm.mday) % 100);
    tplist_list_t l;
    for (const char* p = date; *p; ++p)
        l.title += char16_t(*p);
    // Written directly under its own name, since a new list has no earlier content to preserve; a
    // failed file is removed.
    if (!write_text(path, tplist_format(l))) {
        ff_remove(path.c_str());
        if (out)
            out[0] = 0;
        return -1;
    }
    g.set[size_t(g.count++)] = number;
    g.cur = g.count - 1;
    out_name(out, path);
    return 0;
}

// Takes the list at pos out of the set; the position keeps naming the same list when it can, else
// the one before.
void drop_from_set(int pos)
{
    std::copy(g.set.begin() + pos + 1, g.set.begin() + g.count, g.set.begin() + pos);
    --g.count;
    // With 3, 7 and 9 in the set and cur 2, dropping position 0 leaves 7 and 9 with cur 1, which
    // is still list 9.
    if (pos < g.cur || g.cur >= g.count)
        g.cur = std::max(0, g.cur - 1);
}

int tplist_remove(const char16_t* name)
{
    if (!name || g.count == 0 || tplist_is_card_WP(name[0]) != 0)
        return -1;
    const int32_t number = tplist_fn_to_id(name);
    const int pos = set_pos(number);
    if (pos < 0) {
        printk("tplist_remove: could not find playlist file..(%d)", int(number));
        return -1;
    }
    // An open list is closed before its file goes, otherwise a later edit would write the file
    // again.
    if (g.open && g.open_number == number)
        close_open();
    drop_from_set(pos);
    std::u16string path;
    if (list_to_filename(number, path))
        mw_async_op_request(MW_AOP_REMOVE, reinterpret_cast<mw_arg_t>(path.c_str()), 1);
    return 0;
}

int tplist_open(const char16_t* name)
{
    if (!name || dmf_active_slot() < 0)
        return -1;
    // Closing first means that every failure below leaves no list open.
    close_open();
    const int32_t number = tplist_fn_to_id(name);
    const int pos = set_pos(number);
    if (pos < 0) {
        printk("tplist_open: This playlist doesn't exist");
        return -1;
    }
    // Set before the file is read, so a list that turns out to be unreadable is still the current
    // one.
    g.cur = pos;
    tplist_list_t l;
    if (!load(number, l)) {
        printk("tplist_open: Could not open playlist file...(1)");
        return -1;
    }
    // Clean-up: items whose files left the card go (a protected card keeps the list as it is).
    tplist_list_t kept = l;
    kept.items.clear();
    for (const tplist_item_t& it : l.items) {
        if (present(it))
            kept.items.push_back(it);
    }
    if (kept.items.size() != l.items.size()) {
        // When the shortened list cannot be saved, the complete one is opened with its missing
        // items, so memory and file still agree.
        if (wp_active() != 0 || !save(number, kept, u"_rf"))
            printk("tplist_open: tplist_flush_list fail");
        else
            l = std::move(kept);
    }
    g.list = std::move(l);
    g.open = true;
    g.open_number = number;
    g.cur_item = 0;
    g.cur_mark = 0;
    return 0;
}

int tplist_set_title(const char16_t* name, const char16_t* title)
{
    if (!name || !title || tplist_is_card_WP(name[0]) != 0)
        return -1;
    const int32_t number = tplist_fn_to_id(name);
    tplist_list_t l;
    // The list is read from the card even when it is open. Further down only the title is copied
    // into the open list, whose items and position stay as they are.
    if (set_pos(number) < 0 || !load(number, l)) {
        printk("tplist_set_title: Fail to ff_fopen...(1)");
        return -1;
    }
    // Cut to TPLIST_TITLE_MAX units without any notice to the caller.
    l.title.assign(title, size_t(std::min(wstr_len(title), TPLIST_TITLE_MAX)));
    // A '|' or a line end in the title would end the field early.
    for (char16_t& c : l.title) {
        if (c == u'|' || c == u'\r' || c == u'\n')
            c = u'_';
    }
    if (!save(number, l, u"_t"))
        return -1;
    if (g.open && g.open_number == number)
        g.list.title = l.title;
    return 0;
}

int tplist_get_title(const mw_arg_t* rec)
{
    if (!rec || !rec[0] || !rec[1])
        return -1;
    tplist_list_t l;
    if (!load(tplist_fn_to_id(W(rec[0])), l)) {
        printk("tplist_get_title: invalid playlist");
        return -1;
    }
    // The caller's buffer needs room for TPLIST_TITLE_MAX + 2 units, not for a file name's length.
    wstr_copy_bounded(WO(rec[1]), TPLIST_TITLE_MAX + 2, l.title.c_str());
    return 0;
}

int tplist_pre_get_first_file(const mw_arg_t* rec)
{
    if (!rec || !rec[0] || !rec[1])
        return -1;
    // Cleared before the checks that can still fail, so a caller that ignores the result finds an
    // empty name. The list is read without being opened.
    WO(rec[1])[0] = 0;
    tplist_list_t l;
    if (dmf_active_slot() < 0 || !load(tplist_fn_to_id(W(rec[0])), l) || l.items.empty())
        return -1;
    out_name(WO(rec[1]), full_name(l.items[0]));
    return 0;
}

int is_end_file(const char16_t* name, bool last)
{
    if (!name || !g.open || g.list.items.empty())
        return 0;
    const tplist_item_t& it = last ? g.list.items.back() : g.list.items.front();
    // Drive letters are not compared, so the same path on another drive also matches.
    return wstr_len(name) >= 3 && wstr_icmp(it.name.c_str(), name + 3) == 0 ? 1 : 0;
}

int tplist_get_mark_vpts(const mw_arg_t* rec)
{
    if (!rec || !rec[0] || !rec[3] || !g.open || g.list.items.empty())
        return -1;
    auto* out = reinterpret_cast<uint32_t*>(rec[3]);
    const int type = get_list_info(W(rec[0]));
    if (type != int(VIDEO)) {
        *out = 0;
        // A known file that is not video answers 1 with time 0; an unknown kind answers -1.
        return type < 0 ? -1 : 1;
    }
    const int item = find_item(g.list, W(rec[0]));
    if (item < 0) {
        printk("tplist_get_mark_vpts: fail to get filename");
        return -1;
    }
    // rec[1] is an offset from the item's start, counted on through its parts. With parts 1000 to
    // 4000 and 500 to 2500, offset 3500 uses up 3000 in the first and gives 500 + 500 = 1000 in
    // the second. The 64-bit type keeps the sum with p.first from wrapping.
    uint64_t t = uint32_t(rec[1]);
    for (const tplist_part_t& p : g.list.items[size_t(item)].parts) {
        if (t + p.first < p.last) {
            *out = uint32_t(t + p.first);
            return 0;
        }
        t -= std::min<uint64_t>(t, p.last - p.first);
    }
    return -1;
}

int tplist_get_config(const mw_arg_t* rec)
{
    if (!rec)
        return -1;
    // Each word is a separate output and a null one is skipped. Name buffers need
    // TPLIST_NAME_UNITS units.
    if (rec[0])
        wstr_copy_bounded(WO(rec[0]), TPLIST_NAME_UNITS, g.folder.c_str());
    if (rec[1])
        wstr_copy_bounded(WO(rec[1]), TPLIST_NAME_UNITS, g.prefix.c_str());
    if (rec[2])
        wstr_copy_bounded(WO(rec[2]), TPLIST_NAME_UNITS, g.ext.c_str());
    if (rec[3])
        *reinterpret_cast<int32_t*>(rec[3]) = g.digits;
    return 0;
}

int tplist_configure(const mw_arg_t* rec)
{
    if (!rec || !rec[0] || !rec[1] || !rec[2]) {
        printk("invalid parameters for Text playlist configuration");
        return -1;
    }
    // The names go into file names: short, and no separators of their own.
    auto fits = [](const char16_t* s) {
        const int n = wstr_len(s);
        return n > 0 && n <= 16 && !wstr_chr(s, u'.') && !wstr_chr(s, u'|') && !wstr_chr(s, u':');
    };
    const int digits = int(rec[3]);
    // Everything is tested before g changes, so a refused call keeps the former settings. Eight
    // digits reach at most 99999999, which fits the 32-bit list number.
    if (!fits(W(rec[0])) || !fits(W(rec[1])) || !fits(W(rec[2])) || digits < 3 || digits > 8) {
        printk("invalid parameters for Text playlist configuration");
        return -1;
    }
    // The set and the open list are not touched, yet paths are built with the new values from here
    // on, so a scan has to follow to bring the set in line with the folder.
    g.folder = W(rec[0]);
    g.prefix = W(rec[1]);
    g.ext = W(rec[2]);
    g.digits = digits;
    g.configured = 1;
    return 0;
}

// Lists none of whose items is on the card any more (and lists without items) leave the set and
// the card. A list that cannot be read stops the walk and stays: nothing is deleted on a guess.
int tplist_remove_empty()
{
    if (dmf_active_slot() < 0) {
        printk("tplist_remove_empty: fail to MW_GET_ACTIVE_SLOT");
        return -1;
    }
    if (wp_active() != 0)
        return -1;
    // Remembered for reopening at the end, as this walk may delete the file behind the open list.
    const bool reopen = g.open;
    const int32_t was_open = g.open_number;
    close_open();
    int rval = 0;
    for (int i = 0; i < g.count;) {
        const int32_t number = g.set[size_t(i)];
        tplist_list_t l;
        if (!load(number, l)) {
            printk("tplist_remove_empty: fail to tplist_check_list_status");
            rval = -1;
            break;
        }
        // One item still on the card is enough to keep a list. An empty list has none and so goes
        // too.
        if (std::any_of(l.items.begin(), l.items.end(), present)) {
            ++i;
            continue;
        }
        std::u16string path;
        if (!list_to_filename(number, path) || ff_remove(path.c_str()) < 0) {
            rval = -1;
            break;
        }
        // The index stays, because the next list has moved down into this position.
        drop_from_set(i);
    }
    // A list that was removed in the walk simply stays closed; that is not an error.
    if (reopen && set_pos(was_open) >= 0) {
        std::u16string path;
        const int keep = g.cur;
        if (!list_to_filename(was_open, path) || tplist_open(path.c_str()) < 0)
            rval = -1;
        // tplist_open made the reopened list current, so the position left by the walk is put
        // back.
        g.cur = keep;
    }
    return rval;
}

// The file's modification stamp as year, month, day, hour, minute and second; the status call's
// result.
int tplist_get_file_date(const char16_t* name, uint32_t* out)
{
    if (!name || !out)
        return -1;
    ff_stat_t st{};
    const int r = ff_fstat(name, &st);
    if (r < 0)
        return r;
    const uint16_t d = st.pf.fstautc, t = st.pf.fstut;
    // FAT packs the date as 7 bits of years since 1980, 4 of month and 5 of day: 0x5acf is 2025,
    // 6, 15. The time has 5 bits of hour, 6 of minute and 5 of two-second steps: 0x6daf is 13, 45,
    // 30.
    out[0] = 1980u + (d >> 9);
    out[1] = (d >> 5) & 0xfu;
    out[2] = d & 0x1fu;
    out[3] = t >> 11;
    out[4] = (t >> 5) & 0x3fu;
    out[5] = (t & 0x1fu) * 2u;
    return r;
}

// The file number a name of the list's files has (the naming digits before its last '.'), and
// the part number in the two characters before it (0 when they are not digits); -1 when the
// number is not one.
int file_number_of(const std::u16string& name, int digits, int* part)
{
    const size_t dot = name.rfind(u'.');
    *part = 0;
    if (dot == std::u16string::npos || digits < 1 || dot < size_t(digits))
        return -1;
    int v = 0;
    for (size_t i = dot - size_t(digits); i < dot; ++i) {
        if (name[i] < u'0' || name[i] > u'9')
            return -1;
        v = v * 10 + (name[i] - u'0');
    }
    // With 4 digits, AB030012.mov gives file number 12 from 0012 and part 3 from the 03 before it.
    const size_t at = dot - size_t(digits);
    if (at >= 2 && name[at - 2] >= u'0' && name[at - 2] <= u'9' && name[at - 1] >= u'0' && name[at - 1] <= u'9')
        *part = (name[at - 2] - u'0') * 10 + (name[at - 1] - u'0');
    return v < 1 ? -1 : v;
}

} // namespace

int tplist_get_file_amount()
{
    if (dmf_active_slot() < 0)
        return -1;
    if (!g.open) {
        printk("tplist_get_file_amount: No play list opened");
        return -1;
    }
    return int(g.list.items.size());
}

int tplist_get_file_duration(const char16_t* name, uint32_t* first, uint32_t* last)
{
    if (!name || !first || !last)
        return -1;
    *first = *last = 0;
    // Photos and sounds last no time; lists and unknown files have none to give.
    switch (VMP_get_media_type(name)) {
    case 0: case 4: return 1;
    case 2: case 3: return 0;
    default: break;
    }
    // The open list, or the current one read for this call.
    tplist_list_t read;
    const tplist_list_t* list = &g.list;
    if (!g.open) {
        // With no list open, the current one is read into a local copy. It is neither opened nor
        // cleared of missing items.
        if (dmf_active_slot() < 0 || g.count == 0 || !load(g.set[size_t(g.cur)], read))
            return -1;
        list = &read;
    }
    // Also sets g.naming[0], which the file number and the part names below depend on.
    if (get_list_info(name) < 0) {
        printk("tplist_get_file_duration: get_list_info fail");
        return -1;
    }
    const std::u16string given = wstr_len(name) > 3 ? std::u16string(name + 3) : std::u16string();
    int part = 0;
    if (file_number_of(given, g.naming[0], &part) < 1) {
        printk("tplist_get_file_duration: not a valid filename");
        return -1;
    }
    for (const tplist_item_t& it : list->items) {
        // An item stores only its first file's name, so for a later part the name to compare is
        // built from it.
        const std::u16string n = part ? tplist_part_name(it.name, part, g.naming[0]) : it.name;
        if (wstr_icmp(n.c_str(), given.c_str()) != 0)
            continue;
        if (size_t(part) >= it.parts.size()) {
            printk("tplist_get_file_duration: Wrong Part number");
            return -1;
        }
        *first = it.parts[size_t(part)].first;
        *last = it.parts[size_t(part)].last;
        return 0;
    }
    return -1;
}

namespace {

// Restores the default names and allows tplist_scan to run. The set is left alone, so lists appear
// only after a scan.
int tplist_init()
{
    g.digits = 4;
    g.folder = u"MISC";
    g.prefix = u"pPist";
    g.ext = u"pls";
    g.configured = 1;
    return 0;
}

int tplist_nothing(mw_arg_t) { return 0; }
int tplist_nothing2(mw_arg_t, mw_arg_t) { return 0; }

// The lists' paths are UTF-16 whatever the calling task's own mode: the root's scan comes from
// the card's insertion, whose task names files in 8 bits.
int tplist_func(mw_cmd_t cmd, mw_arg_t a, mw_arg_t b)
{
    // Stays in force until the function returns and so covers the file calls of every command
    // below.
    const ff_wide_names wide;
    switch (cmd) {
    case 0xbd000010u:
        return tplist_configure(R(a));
    case 0xbd000011u:
        return tplist_scan();
    case 0xbd000012u:
        return g.count ? name_at(g.cur, WO(a)) : -1;
    case 0xbd000013u: {
        const int pos = set_pos(tplist_fn_to_id(W(a)));
        if (pos < 0)
            return -1;
        g.cur = pos;
        return 0;
    }
    case 0xbd000014u:
        g.cur = 0;
        return name_at(g.cur, WO(a));
    case 0xbd000015u:
        g.cur = std::max(0, g.count - 1);
        return name_at(g.cur, WO(a));
    case 0xbd000016u:
        if (!g.count)
            return -1;
        // Stepping wraps from the last list to the first, and the command below wraps the other
        // way. With a null argument the position moves without a name being returned.
        g.cur = g.cur + 1 >= g.count ? 0 : g.cur + 1;
        return a ? name_at(g.cur, WO(a)) : 0;
    case 0xbd000017u:
        if (!g.count)
            return -1;
        g.cur = g.cur <= 0 ? g.count - 1 : g.cur - 1;
        return a ? name_at(g.cur, WO(a)) : 0;
    case 0xbd000018u:
        return set_pos(tplist_fn_to_id(W(a)));
    case 0xbd000019u:
        return tplist_pre_get_first_file(R(a));
    case 0xbd00001au:
        return give_mark(0, a, "tplist_get_first_mark");
    case 0xbd00001bu:
        return give_mark(-1, a, "tplist_get_last_mark");
    case 0xbd00001cu:
        return give_mark(g.cur_mark, a, "tplist_get_cur_mark");
    case 0xbd00001du:
        return tplist_set_cur_mark(int(int32_t(a)));
    case 0xbd00001eu:
        return give_mark(g.cur_mark + 1, a, "tplist_get_next_mark");
    case 0xbd00001fu:
        return give_mark(g.cur_mark - 1, a, "tplist_get_prev_mark");
    case 0xbd000020u:
        return is_end_file(W(a), false);
    case 0xbd000021u:
        return is_end_file(W(a), true);
    case 0xbd000022u:
        return tplist_create(WO(a));
    case 0xbd000023u:
        return tplist_remove(W(a));
    case 0xbd000024u:
        return g.count;
    case 0xbd000025u:
        return tplist_remove_empty();
    case 0xbd000026u: {
        if (!a || !b || wp_active() != 0 || g.count >= TPLIST_MAX_LISTS || highest() >= TPLIST_MAX_LISTS)
            return -1;
        const int32_t number = highest() + 1;
        std::u16string path;
        // The copied file is not parsed here; a bad one is refused when load reads it. The copy
        // joins the set under the next number, but the current position does not move.
        if (!list_to_filename(number, path) || ff_copy(W(a), path.c_str()) < 0) {
            WO(b)[0] = 0;
            return -1;
        }
        g.set[size_t(g.count++)] = number;
        out_name(WO(b), path);
        return 0;
    }
    case 0xbd000027u:
        return tplist_open(W(a));
    case 0xbd000028u:
        close_open();
        return 0;
    case 0xbd000029u: {
        ff_stat_t st{};
        if (!a || !b || ff_fstat(W(a), &st) < 0)
            return -1;
        *reinterpret_cast<uint32_t*>(b) = st.attr & ATTR_RO ? 1 : 0;
        return 0;
    }
    case 0xbd00002au:
        return a && ff_chmod(W(a), b ? ATTR_RO : ATTR_ARCHIVE) >= 0 ? 0 : -1;
    case 0xbd00002bu:
        return tplist_set_title(W(a), W(b));
    case 0xbd00002cu:
        return tplist_get_title(R(a));
    case 0xbd00002du:
        return tplist_get_file_date(W(a), reinterpret_cast<uint32_t*>(b));
    case 0xbd00002eu:
        return g.open ? total_marks(g.list) : -1;
    case 0xbd000030u:
        return tplist_add_file(R(a));
    case 0xbd000031u:
        return tplist_remove_mark(W(a), int(int32_t(b)));
    case 0xbd000033u:
        // A step by one is a move to the neighbouring position; tplist_shift refuses it at the
        // ends of the list.
        return tplist_shift(int(int32_t(b)), int(int32_t(b)) - 1, true);
    case 0xbd000034u:
        return tplist_shift(int(int32_t(b)), int(int32_t(b)) + 1, false);
    case 0xbd000035u: {
        const mw_arg_t* r = R(a);
        if (!r)
            return -1;
        const int from = int(int32_t(r[1])), to = int(int32_t(r[2]));
        // Moving an item onto itself succeeds without writing to the card or checking the
        // position. Otherwise the direction follows from which position is larger.
        return from == to ? 0 : tplist_shift(from, to, from > to);
    }
    case 0xbd000038u:
        return tplist_get_config(R(a));
    case 0xbd000039u: {
        const mw_arg_t* r = R(a);
        // The third word points to a further record, whose word 1 holds the new mark's time.
        return r ? tplist_set_mark(W(r[0]), int(int32_t(r[1])), R(r[2])) : -1;
    }
    case 0xbd00003au:
        return tplist_get_mark_vpts(R(a));
    default:
        return -1;
    }
}

} // namespace

const mw_playlist_ops_t tplist_ops = {
    .head = {.init = tplist_init, .func = tplist_func},
    .op1 = tplist_nothing,
    .op2 = tplist_nothing,
    .op3 = tplist_nothing2,
    .op4 = tplist_nothing2,
};
