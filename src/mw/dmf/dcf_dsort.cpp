// Date-sorted file lists: per drive, one hidden cache folder on the card ("MISC\D\") with a file
// of ascending object indexes for every date, and the table of dates with a cursor in the group
// record. A scan's (date, index) pairs are sorted into those files by an external merge sort whose
// buffer is one cluster, so a card of any size sorts in the same small memory.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/le_bytes.h"
#include "src/fio/scardmgr.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_dsort.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/dmf/dmf_lists_util.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_wstr.h"

namespace {

// Either bit makes usable() false, which turns the date functions off for the group until the next
// init_date_sort_file.
constexpr uint32_t ST_WP = 0x10000, ST_FAIL = 0x20000;
// The pair file is read a sector at a time: one pass per date and buffer-full makes the call count
// what the sort costs.
constexpr uint32_t REC = 4, PAIR = 8, CHUNK_PAIRS = 64;
// Stands for the next head when one run alone is left in a merge. It has to be greater than every
// object index, or the end of that run would not be copied in one go.
constexpr uint32_t SENTINEL = 0x47ce2710u;
constexpr uint32_t ATTR_HIDDEN = 0x02, ATTR_DIR = 0x10;

dcf_date_sort_t& S(dcf_root_group_t* g) { return g->dsort; }

bool usable(dcf_root_group_t* g) { return g && S(g).status == 0; }

std::u16string cache(dcf_root_group_t* g) { return S(g).cache_path; }

// The name is the date's number in decimal. 5 March 2024 is 44 * 512 + 3 * 32 + 5 = 22629, so its
// list is 22629.DBX and the temporary copy 22629_t.DBX.
std::u16string date_file(dcf_root_group_t* g, int32_t date, const char16_t* tail = u".DBX")
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", int(date));
    std::u16string s = cache(g);
    for (const char* p = buf; *p; ++p)
        s += char16_t(*p);
    return s + tail;
}

std::u16string run_file(dcf_root_group_t* g, int32_t date, int run)
{
    char buf[16];
    // Four digits keep the length of the name fixed: run 12 of date 22629 is 22629_0012.DBX.
    std::snprintf(buf, sizeof buf, "_%04d.DBX", run % 10000);
    std::u16string tail;
    for (const char* p = buf; *p; ++p)
        tail += char16_t(*p);
    return date_file(g, date, tail.c_str());
}

// The pairs held back written to the pair file; false when the write fell short.
bool flush_pairs(dcf_root_group_t* g)
{
    dcf_date_sort_t& s = S(g);
    const uint32_t n = s.pair_used;
    // Cleared before the write, so pairs that could not be written are dropped and not written a
    // second time later.
    s.pair_used = 0;
    return n == 0 || (s.file && ff_fwrite(s.pair_buf, 1, n, s.file) == int(n));
}

// Pairs still held in memory go out before the file closes. With the pointer cleared, the next
// dsort_write_pair starts a new pair file.
void close_file(dcf_root_group_t* g)
{
    flush_pairs(g);
    if (S(g).file) {
        ff_fclose(S(g).file);
        S(g).file = nullptr;
    }
}

// No card holds more objects than folders 100 to 999 of 9999 files each: a date file longer than
// that, or not a whole number of records, was not written by this module.
constexpr uint32_t MAX_RECORDS = 900u * 9999u;

// An object index as the scan makes them: folder 100 to 999, file 1 to 9999.
bool is_object(uint32_t v)
{
    const uint32_t dir = dcfu_index_to_dir(v), file = dcfu_index_to_file(v);
    // Building the index again from its folder and file numbers also catches bits that belong to
    // neither.
    return v == dcfu_make_index(dir, file) && dir >= uint32_t(DCF_DIR_MIN) && dir <= 999 && file >= 1 && file <= 9999;
}

void damaged(int32_t date) { printk("date file %d.DBX is damaged", int(date)); }

// Every record of a date file, ascending object indexes; false (the file left as it is) when it
// cannot be read or holds anything else.
bool read_all(dcf_root_group_t* g, int32_t date, std::vector<uint32_t>& out)
{
    out.clear();
    // The count comes from the file's size and is at most MAX_RECORDS, which bounds the memory
    // reserved below.
    const int32_t n = dsort_count_of_date(g, date);
    if (n < 0)
        return false;
    ff_file_t* f = ff_fopen(date_file(g, date).c_str(), u"r");
    if (!f) {
        printk("could not open date file");
        return false;
    }
    out.reserve(size_t(n));
    uint8_t buf[512];
    bool ok = true;
    for (int got; ok && int32_t(out.size()) < n && (got = ff_fread(buf, 1, sizeof buf, f)) > 0;) {
        for (int i = 0; ok && i + int(REC) <= got && int32_t(out.size()) < n; i += int(REC)) {
            const uint32_t v = get_le32(buf + i);
            // Each record must be greater than the one before, so a duplicate counts as damage
            // too. The callers depend on this order for their binary searches.
            ok = is_object(v) && (out.empty() || v > out.back());
            out.push_back(v);
        }
    }
    ff_fclose(f);
    // A file that gave fewer records than its size promised is rejected as well, and out is
    // emptied so that no partial list gets used.
    if (ok && int32_t(out.size()) == n)
        return true;
    damaged(date);
    out.clear();
    return false;
}

// Record n of table date at; -1 when there is none.
int64_t record_of(dcf_root_group_t* g, int at, int32_t n)
{
    const dcf_date_sort_t& s = S(g);
    // The limit on n also keeps the byte offset within 32 bits: 8999100 records of 4 bytes are
    // 35996400.
    if (at < 0 || at >= s.count || n < 0 || uint32_t(n) >= MAX_RECORDS)
        return -1;
    ff_file_t* f = ff_fopen(date_file(g, s.dates[at]).c_str(), u"r");
    if (!f) {
        printk("could not open date file");
        return -1;
    }
    uint8_t b[4];
    int64_t v = -1;
    if (ff_fseek(f, int32_t(uint32_t(n) * REC), 0) < 0)
        printk("get_curr_file_date_seg::Cannot seek file");
    else if (ff_fread(b, 1, 4, f) == 4)
        v = get_le32(b);
    ff_fclose(f);
    if (v >= 0 && !is_object(uint32_t(v))) {
        damaged(s.dates[at]);
        return -1;
    }
    return v;
}

// Record number n of the current date; -1 when there is none.
int64_t record_at(dcf_root_group_t* g, int32_t n) { return record_of(g, S(g).current, n); }

// Writes the whole list in one call, as little-endian records. An empty list still creates the
// file.
bool write_all(const std::u16string& path, const std::vector<uint32_t>& recs, const char16_t* mode = u"w")
{
    ff_file_t* f = ff_fopen(path.c_str(), mode);
    if (!f) {
        printk("could not open date file");
        return false;
    }
    std::vector<uint8_t> bytes(recs.size() * REC);
    for (size_t i = 0; i < recs.size(); ++i)
        put_le32(bytes.data() + i * REC, recs[i]);
    const bool ok = bytes.empty() || ff_fwrite(bytes.data(), 1, uint32_t(bytes.size()), f) == int(bytes.size());
    ff_fclose(f);
    return ok;
}

// The table index of a date, or where it would go (as -2 - place) when absent.
int find_date(const dcf_date_sort_t& s, int32_t date)
{
    const int32_t* end = s.dates + s.count;
    const int32_t* p = std::lower_bound(s.dates, end, date);
    // The code for an absent date is negative even for place 0, which gives -2. In a table of 10,
    // 20 and 30 the date 25 belongs at place 2 and gives -4; -2 - (-4) is 2 again.
    return p != end && *p == date ? int(p - s.dates) : -2 - int(p - s.dates);
}

// Inserts a date at its ascending place; its table index, or -1 when the table is full.
int insert_date(dcf_root_group_t* g, int32_t date)
{
    dcf_date_sort_t& s = S(g);
    const int at = find_date(s, date);
    if (at >= 0)
        return at;
    if (s.count >= DCF_DATES) {
        printk("date_table full");
        return -1;
    }
    const int place = -2 - at;
    // The copy runs from the end so that no date is overwritten before it is moved. The test for a
    // full table leaves room for the one extra entry.
    std::copy_backward(s.dates + place, s.dates + s.count, s.dates + s.count + 1);
    s.dates[place] = date;
    ++s.count;
    // The cursor stays on its date when that date moves up. With 10 and 20 and the cursor on 20
    // (index 1), inserting 15 at place 1 moves the cursor to 2. The first date of an empty table
    // leaves it at 0.
    if (s.current >= place && s.count > 1)
        ++s.current;
    return place;
}

void drop_date(dcf_root_group_t* g, int at)
{
    dcf_date_sort_t& s = S(g);
    std::copy(s.dates + at + 1, s.dates + s.count, s.dates + at);
    // The freed place gets -1, the value that init_date_sort_file fills the table with.
    s.dates[--s.count] = -1;
    // The index is kept, so the cursor now names the date after the dropped one, or the new last
    // date when the last was dropped. An empty table leaves it at 0.
    if (s.current >= s.count)
        s.current = std::max(0, s.count - 1);
    s.position = 0;
}

void make_current(dcf_root_group_t* g, int at)
{
    // An open pair file is written out and closed when the cursor goes to another date.
    if (S(g).current != at)
        close_file(g);
    S(g).current = at;
}

int32_t fat_date(mw_arg_t y, mw_arg_t m, mw_arg_t d)
{
    // The date layout of FAT: years since 1980 from bit 9, the month in four bits, the day in
    // five. A later day is always a larger number, so the ascending table is in order of time.
    return int32_t((uint32_t(y) - 1980) << 9 | (uint32_t(m) & 0xf) << 5 | (uint32_t(d) & 0x1f));
}

// The three arguments are addresses of 32-bit results, and a zero means that the caller does not
// want that part. 22629 comes apart as 44 + 1980, 3 and 5.
void put_ymd(int32_t date, mw_arg_t y, mw_arg_t m, mw_arg_t d)
{
    if (y)
        *reinterpret_cast<int32_t*>(y) = (date >> 9) + 1980;
    if (m)
        *reinterpret_cast<int32_t*>(m) = (date >> 5) & 0xf;
    if (d)
        *reinterpret_cast<int32_t*>(d) = date & 0x1f;
}

// Moves to table index at (position 0) and answers its record count.
int land(dcf_root_group_t* g, int at, mw_arg_t y = 0, mw_arg_t m = 0, mw_arg_t d = 0)
{
    // Callers may pass an index just outside the table, or the negative code of find_date; both
    // end here with the cursor where it was.
    if (!usable(g) || at < 0 || at >= S(g).count)
        return -1;
    make_current(g, at);
    S(g).position = 0;
    put_ymd(S(g).dates[at], y, m, d);
    return dsort_count_of_date(g, S(g).dates[at]);
}

// The date whose file holds index, and the record number there; false when none does.
bool locate(dcf_root_group_t* g, dcf_obj_id_t index, int& at, int& pos)
{
    std::vector<uint32_t> recs;
    // An index says nothing of its date, so the date files are read one after another until one
    // holds it. The cost grows with the number of dates.
    for (int i = 0; i < S(g).count; ++i) {
        // A list that cannot be read does not stop the search; an object that stands only in that
        // list is reported as not found.
        if (!read_all(g, S(g).dates[i], recs))
            continue;
        const auto it = std::lower_bound(recs.begin(), recs.end(), uint32_t(index));
        if (it != recs.end() && *it == index) {
            at = i;
            pos = int(it - recs.begin());
            return true;
        }
    }
    return false;
}

} // namespace

// The number of records follows from the size of the file, so nothing is read. An empty file gives
// 0; a missing one, a size that is no multiple of four or one above the limit gives -1.
int dsort_count_of_date(dcf_root_group_t* g, int32_t date)
{
    if (!usable(g))
        return -1;
    ff_stat_t st{};
    if (ff_fstat(date_file(g, date).c_str(), &st) < 0) {
        printk("Cannot access the file");
        return -1;
    }
    if (st.size % REC != 0 || st.size / REC > MAX_RECORDS) {
        damaged(date);
        return -1;
    }
    return int32_t(st.size / REC);
}

// ---- start ------------------------------------------------------------------------------------

int init_date_sort_file(dcf_root_group_t* g, uint16_t drive_letter)
{
    if (!g)
        return -1;
    dcf_date_sort_t& s = S(g);
    // Comes before the reset, while the status and path of the last use still belong to the open
    // file.
    close_file(g);
    s.current = s.count = s.position = 0;
    s.status = 0;
    std::memset(s.dates, 0xff, sizeof s.dates);
    if (!(dcf_ctrl()->flags & DCF_CFG_DATE_SORT))
        return 0;
    // The card that holds the cache: the given drive, else the group's own.
    const char16_t card = drive_letter ? char16_t(drive_letter) : g->drive[0];
    // Slots are counted from the drive letter in either case: A or a is 0, C or c is 2.
    const int slot = card >= u'a' ? card - u'a' : card - u'A';
    scardmgr_status_t st{};
    if (slot < 0 || slot >= 26 || scardmgr_get_status(slot, &st) < 0) {
        printk("init_date_sort_file: cannot get card(%d) status...", slot);
        s.status |= ST_FAIL;
        return -1;
    }
    if (!st.present) {
        printk("init_date_sort_file: no card in slot(%d)", slot);
        s.status |= ST_FAIL;
        return -1;
    }
    if (st.write_protect) {
        printk("init_date_sort_file: slot(%d) is Write protected", slot);
        s.status |= ST_WP;
        return -1;
    }
    // A medium that holds no FAT volume (a PC's exFAT card, an unreadable sector 0) is never
    // formatted or written here: the application's card check asks the user first.
    if (!dcf_fat_partition(st.media_type)) {
        printk("init_date_sort_file: slot(%d) has no known file system", slot);
        s.status |= ST_FAIL;
        return -1;
    }
    const char16_t up = char16_t(card >= u'a' ? card - 0x20 : card);
    // The folder is named after the group's own drive even when the cache lies on another card. A
    // group on D with its cache on C uses C:\MISC\D\, so groups that share a card do not mix their
    // lists.
    const char16_t own = g->drive[0] >= u'a' ? char16_t(g->drive[0] - 0x20) : g->drive[0];
    const std::u16string misc = std::u16string{up, u':', u'\\'} + u"MISC";
    const std::u16string dir = misc + u"\\" + own;
    wstr_copy_bounded(s.cache_path, int(std::size(s.cache_path)), (dir + u"\\").c_str());
    ff_stat_t fs{};
    // A plain file of that name would make the folder impossible to create, and it is not removed.
    if (ff_fstat(dir.c_str(), &fs) >= 0 && !(fs.attr & ATTR_DIR)) {
        printk("Date sort init: A File with the cache directory name exists!!");
        s.status |= ST_FAIL;
        return -1;
    }
    // Changing into the folder is the test for its existence. When it fails, MISC is made first
    // where needed, because the inner folder can just be created inside it.
    if (ff_chdir(dir.c_str()) < 0) {
        if (ff_chdir(misc.c_str()) < 0)
            ff_mkdir(misc.c_str());
        if (ff_mkdir(dir.c_str()) < 0) {
            s.status |= ST_FAIL;
            return -1;
        }
        ff_chdmod(dir.c_str(), ATTR_HIDDEN);
    }
    // Nothing in the cache outlives a start: the lists are rebuilt by the next scan.
    const std::u16string pattern = cache(g) + u"*.DBX";
    // The names are collected before anything is removed, so the removals do not disturb the
    // running search.
    std::vector<std::u16string> old;
    FF_DTA dta{};
    for (int r = ff_findfirst(pattern.c_str(), 0x27, &dta); r >= 0; r = ff_findnext(&dta))
        old.push_back(cache(g) + reinterpret_cast<const char16_t*>(dta.name));
    for (const std::u16string& f : old)
        ff_remove(f.c_str());
    return 0;
}

// ---- the scan's pairs and the merge sort ------------------------------------------------------

int dsort_write_pair(dcf_root_group_t* g, uint16_t date, dcf_obj_id_t index)
{
    dcf_date_sort_t& s = S(g);
    // The pair file is made with the first pair of a scan. It is opened for reading as well,
    // because dsort_sort_all reads it back through the same handle.
    if (!s.file) {
        s.file = ff_fopen((cache(g) + u"rtmp.DBX").c_str(), u"w+");
        if (!s.file) {
            printk("could not open date file");
            return -1;
        }
    }
    // The buffer goes out when another pair would not fit, so a pair is never split between two
    // writes.
    if (s.pair_used + PAIR > sizeof s.pair_buf && !flush_pairs(g))
        return -1;
    // Eight bytes to a pair: the date, then the index. fillup_buffer, count_pairs and
    // sort_dates_together read the same layout.
    put_le32(s.pair_buf + s.pair_used, date);
    put_le32(s.pair_buf + s.pair_used + 4, index);
    s.pair_used += PAIR;
    return 0;
}

int dsort_add_pair(dcf_root_group_t* g, dcf_obj_id_t index, uint16_t fdate)
{
    // The date goes into the table before its pair is written, because the sort makes files just
    // for dates of the table. When the table is full the object is refused.
    if (!usable(g) || insert_date(g, int32_t(fdate)) < 0)
        return -1;
    return dsort_write_pair(g, fdate, index);
}

// Sorts a[first] to a[last], both included, in place and without further memory. An empty stretch,
// with last below first, is left alone.
void dsort_sort_indices(int32_t* a, int first, int last)
{
    if (last > first)
        std::make_heap(a + first, a + last + 1), std::sort_heap(a + first, a + last + 1);
}

// Picks the run with the smallest head and gives in second the smallest head among the others. A
// negative head marks a used-up run. Heads 7, 3 and 5 give run 1 and a second of 5.
int get_min_date_list(const dsort_run_t* runs, int n, int32_t* second)
{
    if (n <= 0) {
        printk("Error in get_min_date_list");
        return -1;
    }
    int best = -1;
    // Keeps this value when no other run has records left.
    int32_t second_min = int32_t(SENTINEL);
    for (int i = 0; i < n; ++i) {
        if (runs[i].head < 0)
            continue;
        if (best < 0 || runs[i].head < runs[best].head) {
            // The run that was smallest so far becomes a candidate for second place: when 3
            // replaces 7, second_min becomes 7, until the 5 lowers it.
            if (best >= 0)
                second_min = std::min(second_min, runs[best].head);
            best = i;
        } else {
            second_min = std::min(second_min, runs[i].head);
        }
    }
    if (best < 0) {
        printk("Error in get_min_date_list");
        return -1;
    }
    if (second)
        *second = second_min;
    return best;
}

// Collects the indexes of one date. On entry *count is the room in buf, on return the number
// stored. Gives 1 when pairs of the date remain, 0 at the end of the file and -1 on an error. With
// cont set it goes on where the last call stopped.
int fillup_buffer(dcf_root_group_t* g, int32_t date, int32_t* buf, int32_t* count, int cont)
{
    ff_file_t* f = S(g).file;
    const int32_t cap = *count;
    *count = 0;
    if (!cont && ff_fseek(f, 0, 0) < 0) {
        printk("fillup_buffer: ff_fseek Fail %d", -1);
        return -1;
    }
    uint8_t chunk[CHUNK_PAIRS * PAIR];
    // The file offset of the current chunk, kept up to date so that the place of a single pair can
    // be worked out when the buffer fills.
    int64_t at = cont ? ff_ftell(f) : 0;
    for (;; at += int64_t(sizeof chunk)) {
        const int n = ff_fread(chunk, 1, sizeof chunk, f);
        if (n < 0) {
            printk("fillup_buffer: fread error %d", n);
            return -1;
        }
        const int pairs = n / int(PAIR);
        for (int i = 0; i < pairs; ++i) {
            if (int32_t(get_le32(chunk + i * PAIR)) != date)
                continue;
            // Tested when a further pair turns up, not when the last place is filled, so a date
            // with exactly cap pairs still gives 0 and needs no merge.
            if (*count == cap) {
                // Full: the next call resumes at this pair.
                if (ff_fseek(f, int32_t(at + i * int64_t(PAIR)), 0) < 0) {
                    printk("fillup_buffer: ff_fseek Fail %d", -1);
                    return -1;
                }
                return 1;
            }
            buf[(*count)++] = int32_t(get_le32(chunk + i * PAIR + 4));
        }
        // A short read marks the end of the file. Until then full chunks are read, which keeps the
        // offset in step.
        if (n < int(sizeof chunk))
            return 0;
    }
}

namespace {

bool write_run(const std::u16string& path, const int32_t* buf, int32_t n)
{
    std::vector<uint32_t> v(buf, buf + n);
    return write_all(path, v, u"w+");
}

} // namespace

// Sorts the pairs of one date into its file. What fits the buffer is sorted and written directly;
// otherwise sorted runs are written to files of their own and merged. buf holds bytes bytes, and
// runs_max must cover the number of buffer fills the date needs.
int sort_in_file(dcf_root_group_t* g, int32_t date, uint32_t bytes, int runs_max, int32_t* buf)
{
    if (!S(g).file) {
        printk("sort_in_file: Invalid Temp file");
        return -1;
    }
    const int32_t cap = int32_t(bytes / REC);
    int32_t n = cap;
    int more = fillup_buffer(g, date, buf, &n, 0);
    if (more < 0) {
        printk("fail to do fillup_buffer");
        return -1;
    }
    if (more == 0) {
        dsort_sort_indices(buf, 0, n - 1);
        if (!write_run(date_file(g, date), buf, n)) {
            printk("sort_in_file: Could not open file(%d)..%d", 2316, -1);
            return -1;
        }
        return 0;
    }
    dmf_pool_block table(uint32_t(sizeof(dsort_run_t)) * uint32_t(runs_max));
    if (!table.data())
        return -1;
    auto* runs = reinterpret_cast<dsort_run_t*>(table.data());
    // All bits set make every head -1, the mark of a run without records.
    std::memset(runs, 0xff, table.size());
    int nruns = 0;
    for (;;) {
        // dsort_sort_all works out the limit from all pairs of the file, so one date alone does
        // not need more runs.
        if (nruns >= runs_max) {
            printk("sort_in_file: Could not open file(%d)..%d", 2382, -1);
            return -1;
        }
        dsort_sort_indices(buf, 0, n - 1);
        if (n > 0) {
            if (!write_run(run_file(g, date, nruns), buf, n)) {
                printk("sort_in_file: Could not open file(%d)..%d", 2382, -1);
                return -1;
            }
            // A run is described by its smallest unmerged index and the byte offset of that
            // record. The rest stays on the card.
            runs[nruns] = {buf[0], 0};
            ++nruns;
        }
        if (more == 0)
            break;
        n = cap;
        more = fillup_buffer(g, date, buf, &n, 1);
        if (more < 0) {
            printk("fail to do fillup_buffer");
            return -1;
        }
    }
    ff_file_t* out = ff_fopen(date_file(g, date).c_str(), u"w");
    if (!out) {
        printk("sort_in_file: Could not open file(%d)..%d", 2402, -1);
        return -1;
    }
    // The buffer collects the output between writes.
    int32_t used = 0;
    // With the runs on the card, the sort buffer is free to collect the output. Records are put in
    // as little-endian bytes, so the buffer can be written as it is.
    auto emit = [&](int32_t v) {
        if (used == cap) {
            ff_fwrite(buf, 1, uint32_t(used) * REC, out);
            used = 0;
        }
        uint8_t b[4];
        put_le32(b, uint32_t(v));
        std::memcpy(&buf[used++], b, 4);
    };
    int rval = 0;
    for (;;) {
        int32_t second = 0;
        bool any = false;
        // The merge ends when no run has a head left. Testing this first keeps get_min_date_list
        // from reporting an error at the normal end.
        for (int i = 0; i < nruns; ++i)
            any = any || runs[i].head >= 0;
        if (!any)
            break;
        const int r = get_min_date_list(runs, nruns, &second);
        if (r < 0) {
            printk("sort_in_file: get_min_date_list returns fail");
            rval = -1;
            break;
        }
        // The smallest head is output, and then everything after it in the same run that is below
        // second. Runs 1 2 6 and 4 5 give 1 2, then 4 5, then 6, so a run file is opened once per
        // stretch and not once per record.
        emit(runs[r].head);
        const std::u16string path = run_file(g, date, r);
        // One run file is open at a time, however many runs there are.
        ff_file_t* f = ff_fopen(path.c_str(), u"r");
        if (!f) {
            printk("sort_in_file: Could not open file(%d)..%d", 2429, -1);
            rval = -1;
            break;
        }
        // The head itself has been output, so reading starts at the record after it.
        int32_t off = runs[r].offset + int32_t(REC);
        int32_t head = -1;
        if (ff_fseek(f, off, 0) >= 0) {
            uint8_t b[512];
            bool done = false;
            for (int got; !done && (got = ff_fread(b, 1, sizeof b, f)) > 0;) {
                for (int i = 0; i + 4 <= got; i += 4, off += 4) {
                    const int32_t v = int32_t(get_le32(b + i));
                    // The first record that is not below second becomes the new head, and off is
                    // its offset. In the run 1 2 6 with a second of 4, reading stops at 6 with off
                    // at 8.
                    if (v >= second) {
                        head = v;
                        done = true;
                        break;
                    }
                    emit(v);
                }
            }
        }
        ff_fclose(f);
        runs[r] = {head, head < 0 ? -1 : off};
    }
    // The last, partly filled buffer is still to be written.
    if (used)
        ff_fwrite(buf, 1, uint32_t(used) * REC, out);
    ff_fclose(out);
    for (int i = 0; i < nruns; ++i)
        ff_remove(run_file(g, date, i).c_str());
    return rval;
}

namespace {

// The pairs of every date of the table, counted in one pass over the pair file.
int count_pairs(dcf_root_group_t* g, int32_t* counts, std::span<uint8_t> chunk)
{
    dcf_date_sort_t& s = S(g);
    std::fill(counts, counts + DCF_DATES, 0);
    if (ff_fseek(s.file, 0, 0) < 0) {
        printk("fillup_buffer: ff_fseek Fail %d", -1);
        return -1;
    }
    for (int n; (n = ff_fread(chunk.data(), 1, uint32_t(chunk.size()), s.file)) > 0;) {
        // Bytes at the end that do not make a whole pair are ignored.
        for (int i = 0; i + int(PAIR) <= n; i += int(PAIR)) {
            // A date that is not in the table has no list to go to, so its pairs are not counted.
            const int at = find_date(s, int32_t(get_le32(&chunk[size_t(i)])));
            if (at >= 0)
                ++counts[at];
        }
        if (n < int(chunk.size()))
            break;
    }
    return 0;
}

// Dates first..end-1 of the table, whose pairs fit the buffer together: one pass puts each
// date's indexes into its own stretch of the buffer, which is sorted into the date's file.
int sort_dates_together(dcf_root_group_t* g, int first, int end, const int32_t* counts, int32_t* fill,
                        int32_t* limit, int32_t* buf, std::span<uint8_t> chunk)
{
    dcf_date_sort_t& s = S(g);
    // Running sums give each date its stretch of the buffer. Counts of 3, 2 and 4 give starts 0, 3
    // and 5 and limits 3, 5 and 9; fill then moves up as indexes arrive.
    for (int d = first, at = 0; d < end; ++d) {
        fill[d] = at;
        at += counts[d];
        limit[d] = at;
    }
    if (ff_fseek(s.file, 0, 0) < 0) {
        printk("fillup_buffer: ff_fseek Fail %d", -1);
        return -1;
    }
    for (int n; (n = ff_fread(chunk.data(), 1, uint32_t(chunk.size()), s.file)) > 0;) {
        for (int i = 0; i + int(PAIR) <= n; i += int(PAIR)) {
            const int d = find_date(s, int32_t(get_le32(&chunk[size_t(i)])));
            // The counts bound every stretch, whatever the file holds.
            if (d >= first && d < end && fill[d] < limit[d])
                buf[fill[d]++] = int32_t(get_le32(&chunk[size_t(i) + 4]));
        }
        if (n < int(chunk.size()))
            break;
    }
    int rval = 0;
    for (int d = first; d < end; ++d) {
        // The start is found again from the limit, as fill has moved. The number to write is what
        // really arrived, which can be less than the count.
        const int32_t from = limit[d] - counts[d], n = fill[d] - from;
        dsort_sort_indices(buf, from, from + n - 1);
        // A failed write is remembered, and the remaining dates of the group still get their
        // files.
        if (!write_run(date_file(g, s.dates[d]), buf + from, n)) {
            printk("sort_in_file: Could not open file(%d)..%d", 2316, -1);
            rval = -1;
        }
    }
    return rval;
}

} // namespace

// Turns the pair file of a scan into one sorted file per date and puts the cursor on the first
// date. It needs the open pair file, so at least one pair must have been written since the last
// sort.
int dsort_sort_all(dcf_root_group_t* g)
{
    if (!g || !S(g).file || S(g).status)
        return -1;
    ff_devinf_t dev{};
    const char16_t letter = cache(g)[0];
    if (ff_getdev(int(letter), &dev) < 0) {
        printk("sort_in_file: Cannot get device info");
        return -1;
    }
    const uint32_t cluster = dev.bps * dev.spc;
    if (cluster < REC)
        return -1;
    dmf_pool_block buf(cluster);
    if (!buf.data())
        return -1;
    // Pairs still in memory have to be in the file before its length is taken and before any pass
    // reads it.
    if (!flush_pairs(g))
        return -1;
    ff_fseek(S(g).file, 0, 2);
    const int64_t pairs = ff_ftell(S(g).file) / int64_t(PAIR);
    const int32_t cap = int32_t(cluster / REC);
    // Enough runs even if all pairs belonged to one date. A cluster of 32768 bytes holds 8192
    // indexes, so 20000 pairs need at most 20000 / 8192 + 1 = 3 runs.
    const int runs = int(pairs / int64_t(cap)) + 1;
    auto* ibuf = reinterpret_cast<int32_t*>(buf.data());
    int rval = 0;
    // Every pass over the pair file costs as much as the file: dates that fit the buffer together
    // are collected in one pass, each into its own stretch of the buffer; a date larger than the
    // buffer is sorted by runs on its own.
    // The pair file is read a cluster at a time (a read is a request to the file system's task):
    // a second cluster, besides the per-date counts.
    dmf_pool_block counts_block(uint32_t(sizeof(int32_t)) * DCF_DATES * 3);
    dmf_pool_block read_block(cluster);
    // The block holds three arrays of DCF_DATES entries: the counts, then the fill places and the
    // limits that sort_dates_together works with.
    auto* counts = reinterpret_cast<int32_t*>(counts_block.data());
    // Cut down to whole pairs, so a pair never spans two reads. A block that could not be
    // allocated gives an empty span, which the next test catches.
    const std::span<uint8_t> chunk(read_block.data(), read_block.data() ? (cluster / PAIR) * PAIR : 0);
    if (!counts || chunk.empty() || count_pairs(g, counts, chunk) < 0)
        rval = -1;
    for (int i = 0; rval == 0 && i < S(g).count;) {
        if (counts[i] > cap) {
            std::memset(buf.data(), 0, buf.size());
            if (sort_in_file(g, S(g).dates[i], cluster, runs, ibuf) < 0)
                rval = -1;
            ++i;
            continue;
        }
        int end = i;
        // Takes neighbouring dates while their sum fits. With room for 10, counts of 4, 5, 3 and
        // 12 give a pass for 4 and 5, one for 3 alone, and a run sort for 12. The first date fits
        // by itself, so each round moves on.
        for (int32_t sum = 0; end < S(g).count && counts[end] <= cap && sum + counts[end] <= cap; ++end)
            sum += counts[end];
        if (sort_dates_together(g, i, end, counts, counts + DCF_DATES, counts + 2 * DCF_DATES, ibuf, chunk) < 0)
            rval = -1;
        i = end;
    }
    S(g).current = 0;
    S(g).position = 0;
    close_file(g);
    // The pair file goes whatever the result was; sorting again takes a new scan.
    ff_remove((cache(g) + u"rtmp.DBX").c_str());
    return rval;
}

// ---- changes ------------------------------------------------------------------------------------

int dsort_add_file_ymd(dcf_root_group_t* g, dcf_obj_id_t index, int year, int month, int day)
{
    if (!usable(g))
        return -1;
    const int32_t date = fat_date(mw_arg_t(year), mw_arg_t(month), mw_arg_t(day));
    // Asked before the insertion, which makes the date present in either case. A date that was
    // absent has no file yet, so its list starts empty instead of being read.
    const int known = find_date(S(g), date);
    const int at = insert_date(g, date);
    if (at < 0)
        return -1;
    make_current(g, at);
    std::vector<uint32_t> recs;
    if (known >= 0 && !read_all(g, date, recs))
        return -1;
    const auto it = std::lower_bound(recs.begin(), recs.end(), uint32_t(index));
    // An object already listed is a success and nothing is written.
    if (it != recs.end() && *it == index)
        return 0;
    if (it == recs.end()) {
        // The usual case, a new object above every other: one record appended.
        if (known >= 0)
            return dsort_append_record(g, date, index);
        const std::vector<uint32_t> one{uint32_t(index)};
        return write_all(date_file(g, date), one) ? 0 : -1;
    }
    // An index below an existing one has to go into its place. The new list is written under
    // another name and then replaces the old, so the old file is whole until the copy is complete.
    recs.insert(it, uint32_t(index));
    const std::u16string tmp = date_file(g, date, u"_t.DBX");
    if (!write_all(tmp, recs) || dmf_replace_file(tmp.c_str(), date_file(g, date).c_str()) < 0) {
        printk("could not seek to this pos");
        return -1;
    }
    return 0;
}

// Removes one object from the list that holds it. Gives the number of records left, 0 when that
// was the last one and the date went too, and -1 on failure.
int delete_from_data_seg(dcf_root_group_t* g, dcf_obj_id_t index)
{
    if (!usable(g))
        return -1;
    int at = 0, pos = 0;
    if (!locate(g, index, at, pos)) {
        printk("date file not exists");
        return -1;
    }
    make_current(g, at);
    const int32_t date = S(g).dates[at];
    const int32_t n = dsort_count_of_date(g, date);
    ff_file_t* f = n > 0 ? ff_fopen(date_file(g, date).c_str(), u"r") : nullptr;
    if (!f) {
        printk("could not open date file");
        return -1;
    }
    const std::u16string tmp = date_file(g, date, u"_t.DBX");
    const int left = dsort_copy_except(g, f, tmp.c_str(), n, pos);
    // Closed before the file is removed or replaced below.
    ff_fclose(f);
    if (left < 0)
        return -1;
    // A date without records is not kept: its file, the empty copy and its place in the table all
    // go.
    if (left == 0) {
        ff_remove(tmp.c_str());
        ff_remove(date_file(g, date).c_str());
        drop_date(g, at);
        return 0;
    }
    if (dmf_replace_file(tmp.c_str(), date_file(g, date).c_str()) < 0) {
        printk("delete_from_data_seg:: cannot rename file(%d)", -1);
        return -1;
    }
    // The position is a byte offset, so with 3 records left it can be 8 at most. An earlier
    // position stays as it is, even if the records behind it moved down by one.
    S(g).position = std::min(S(g).position, int32_t(uint32_t(left - 1) * REC));
    return left;
}

// Adds a record at the end without comparing it with the last one. The caller has to make sure
// that the index is above every other, or read_all will reject the file as damaged.
int dsort_append_record(dcf_root_group_t* g, int32_t date, dcf_obj_id_t index)
{
    if (!usable(g) || !is_object(index))
        return -1;
    // Opened and closed for each record: a date file held open would refuse the readers of the
    // same date, and would lose its last records when the card goes.
    ff_file_t* f = ff_fopen(date_file(g, date).c_str(), u"a");
    if (!f) {
        printk("could not open date file");
        return -1;
    }
    uint8_t b[REC];
    put_le32(b, index);
    const bool ok = ff_fwrite(b, 1, REC, f) == int(REC);
    // The close comes first in the test, so the file is closed even after a failed write, and a
    // failed close counts as a failure too.
    return ff_fclose(f) == 0 && ok ? 0 : -1;
}

// Copies count records to a new file, leaving out number except, and gives count - 1. The source
// stays open for the caller to close.
int dsort_copy_except(dcf_root_group_t* g, ff_file_t* from, const char16_t* name, int32_t count, int32_t except)
{
    if (!usable(g) || !from || !name || count <= 0 || uint32_t(count) > MAX_RECORDS || except < 0 || except >= count)
        return -1;
    if (ff_fseek(from, 0, 0) < 0) {
        printk("get_curr_file_date_seg::Cannot seek file");
        return -1;
    }
    ff_file_t* to = ff_fopen(name, u"w");
    if (!to) {
        printk("could not open date file");
        return -1;
    }
    // A length of 0 succeeds without a write, which happens when the dropped record is the first
    // or last of its block.
    const auto put = [to](const uint8_t* p, int len) { return len == 0 || ff_fwrite(p, 1, uint32_t(len), to) == len; };
    uint8_t buf[512];
    bool ok = true;
    for (int32_t done = 0; ok && done < count;) {
        const int32_t n = std::min(count - done, int32_t(sizeof buf / REC));
        const int bytes = int(uint32_t(n) * REC);
        ok = ff_fread(buf, 1, uint32_t(bytes), from) == bytes;
        if (!ok)
            break;
        // The block with the dropped record is written in two parts around it. For record 130 in a
        // full block that starts at 128, cut is 8, and the parts are 8 and 500 bytes.
        if (except >= done && except < done + n) {
            const int cut = int(uint32_t(except - done) * REC);
            ok = put(buf, cut) && put(buf + cut + REC, bytes - cut - int(REC));
        } else {
            ok = put(buf, bytes);
        }
        done += n;
    }
    // Closing comes first so that it happens after an error as well.
    ok = ff_fclose(to) == 0 && ok;
    if (!ok) {
        // A short file is no list: it goes, the date's own file stays as it was.
        printk("could not copy date file");
        ff_remove(name);
        return -1;
    }
    return count - 1;
}

// Deletes the objects of one date, given as its FAT number, and then the date itself. Objects that
// must stay are written back as the new list; that also gives 0, so a success does not mean the
// date is gone.
int delete_files_in_one_date_seg_fdate(dcf_root_group_t* g, dcf_root_t* root, mw_arg_t a)
{
    if (!usable(g) || !root)
        return -1;
    if (dmf_card_wp(int(g->drive[0])) != 0) {
        printk("The Card's Write protect is on");
        return -1;
    }
    const int32_t date = int32_t(a);
    const int at = find_date(S(g), date);
    if (at < 0) {
        printk("Could not find the file in table");
        return -1;
    }
    make_current(g, at);
    std::vector<uint32_t> recs;
    if (!read_all(g, date, recs))
        return -1;
    dcf_wide_names wide;
    // Protected objects and files the card would not give up stay listed for the date.
    std::vector<uint32_t> kept;
    for (const uint32_t index : recs) {
        char16_t pattern[DCF_PATH_UNITS], dir[DCF_PATH_UNITS];
        // An object for which no search pattern can be made stays in the list, since its files
        // cannot be found.
        if (!dcfu_make_obj_pattern(root, index, pattern, dir)) {
            kept.push_back(index);
            continue;
        }
        struct file_t {
            std::u16string path;
            uint64_t size;
        };
        // The files are collected first and removed after the search is closed, so the removals do
        // not disturb it.
        std::vector<file_t> files;
        bool locked = false;
        {
            dcf_dta dta;
            if (!dta.d)
                return -1;
            for (int f = ff_findfirst(pattern, 0x61, dta.d); f >= 0; f = ff_findnext(dta.d)) {
                // The first file found stands for the object: if it is read-only, none of the
                // object's files is touched.
                if (files.empty() && (dta.d->attr & 0x01)) {
                    locked = true;
                    break;
                }
                files.push_back({std::u16string(dir) + root->sep + dcf_dta_name(dta.d), dta.d->size});
            }
        }
        if (locked) {
            kept.push_back(index);
            continue;
        }
        bool stuck = false;
        for (const file_t& f : files) {
            const int type = dcfu_get_obj_type(f.path.c_str());
            dcf_root_t* own = type >= 0 && g->root[type] ? g->root[type] : root;
            dcf_del_file_at_real_root(own, f.path.c_str(), index, f.size);
            // The removal stands before stuck in the test, so the other files are still tried
            // after one has failed.
            stuck = ff_remove(f.path.c_str()) < 0 || stuck;
        }
        if (stuck)
            kept.push_back(index);
        const uint32_t d = dcfu_index_to_dir(index);
        // A folder whose last file was just deleted goes as well, under the same setting that
        // allows the asynchronous removal. Without a count table there is no telling that it is
        // empty, and it stays.
        if ((dcf_ctrl()->flags & DCF_CFG_ASYNC_DIR) && d >= uint32_t(DCF_DIR_MIN) && d <= 999 && root->dir_counts &&
            root->dir_counts[d - DCF_DIR_MIN] == 0) {
            // The bookkeeping may have asked the asynchronous remover for it already.
            ff_rmdir(dir);
            if (dcfu_check_dir(dir) == 0)
                VMP_dmf_del_dir(root->root_type, dir);
        }
    }
    const std::u16string file = date_file(g, date);
    // The records kept were taken in list order, so they are still ascending and can be written
    // without sorting.
    if (!kept.empty()) {
        const std::u16string tmp = date_file(g, date, u"_t.DBX");
        if (!write_all(tmp, kept)) {
            printk("delete_files_in_one_date_seg_fdate: could not open temp file");
            return -1;
        }
        if (dmf_replace_file(tmp.c_str(), file.c_str()) < 0)
            return -1;
        S(g).position = 0;
        return 0;
    }
    ff_remove(file.c_str());
    drop_date(g, at);
    return 0;
}

int dsort_delete_ymd(dcf_root_group_t* g, dcf_root_t* root, int year, int month, int day)
{
    return delete_files_in_one_date_seg_fdate(g, root, mw_arg_t(fat_date(mw_arg_t(year), mw_arg_t(month), mw_arg_t(day))));
}

// Prints the dates with their records, then tries the moves within the current date. Those moves
// are real: afterwards the cursor stands on the first record of the current date, wherever it was
// before.
void dsort_dump()
{
    dcf_root_group_t* g = dcf_active_group();
    if (!usable(g))
        return;
    std::vector<uint32_t> recs;
    for (int i = 0; i < S(g).count; ++i) {
        const int32_t date = S(g).dates[i];
        printk("Date: %d-%d-%d", int(date >> 9) + 1980, int((date >> 5) & 0xf), int(date & 0x1f));
        if (read_all(g, date, recs))
            for (const uint32_t r : recs)
                printk("\t%d", int(r));
    }
    if (S(g).count <= 0)
        return;
    const auto show = [&](const char* what, int64_t v) {
        printk("%s: %d (date %d, pos %d)", what, int(v), int(S(g).current), int(S(g).position));
    };
    show("cur", get_curr_file_date_seg(g));
    show("next", dsort_get_next_in_seg(g));
    show("prev", dsort_get_prev_in_seg(g));
    show("last", dsort_get_last_in_seg(g));
    show("first", dsort_get_first_in_seg(g));
}

// ---- dates --------------------------------------------------------------------------------------

int dsort_set_ymd(dcf_root_group_t* g, mw_arg_t y, mw_arg_t m, mw_arg_t d)
{
    // An absent date gives a negative code from find_date, which land refuses, so the cursor stays
    // where it was.
    return usable(g) ? land(g, find_date(S(g), fat_date(y, m, d))) : -1;
}

// Reports the current date and its record count without moving the cursor.
int dsort_get_cur_ymd(dcf_root_group_t* g, mw_arg_t y, mw_arg_t m, mw_arg_t d)
{
    if (!usable(g) || S(g).count <= 0)
        return -1;
    put_ymd(S(g).dates[S(g).current], y, m, d);
    return dsort_count_of_date(g, S(g).dates[S(g).current]);
}

int dsort_next_ymd(dcf_root_group_t* g, mw_arg_t y, mw_arg_t m, mw_arg_t d)
{
    // There is no wrap between dates here: after the last date the result is -1 and the cursor
    // stays. dsort_prev_ymd does the same before the first.
    return usable(g) ? land(g, S(g).current + 1, y, m, d) : -1;
}

int dsort_prev_ymd(dcf_root_group_t* g, mw_arg_t y, mw_arg_t m, mw_arg_t d)
{
    return usable(g) ? land(g, S(g).current - 1, y, m, d) : -1;
}

int dsort_first_ymd(dcf_root_group_t* g, mw_arg_t y, mw_arg_t m, mw_arg_t d) { return land(g, 0, y, m, d); }

int dsort_last_ymd(dcf_root_group_t* g, mw_arg_t y, mw_arg_t m, mw_arg_t d)
{
    // The group is tested here because its count is read before land gets to test it.
    return g ? land(g, S(g).count - 1, y, m, d) : -1;
}

int dsort_find_ymd(dcf_root_group_t* g, mw_arg_t y, mw_arg_t m, mw_arg_t d)
{
    if (!usable(g))
        return -1;
    const int at = find_date(S(g), fat_date(y, m, d));
    // The code for the insertion place is of no use to callers, so each absent date becomes -1.
    return at >= 0 ? at : -1;
}

int dsort_cur_seg_index(dcf_root_group_t* g, mw_arg_t, mw_arg_t, mw_arg_t)
{
    return usable(g) ? S(g).current : -1;
}

// ---- files in date order -----------------------------------------------------------------------

int dsort_set_cur_file(dcf_root_group_t* g, dcf_obj_id_t index)
{
    int at = 0, pos = 0;
    if (!usable(g) || !locate(g, index, at, pos)) {
        printk("Could not find the file in table");
        return -1;
    }
    make_current(g, at);
    // The position is kept in bytes: the third record, number 2, is at 8. Readers divide by REC to
    // get the number back.
    S(g).position = int32_t(uint32_t(pos) * REC);
    return 0;
}

int64_t get_curr_file_date_seg(dcf_root_group_t* g)
{
    return usable(g) ? record_at(g, S(g).position / int32_t(REC)) : -1;
}

namespace {

// Record n of table date at, which becomes the cursor; -1, the cursor where it was, when there is
// no such record.
int64_t move_to(dcf_root_group_t* g, int at, int32_t n)
{
    const int64_t v = record_of(g, at, n);
    if (v < 0)
        return -1;
    make_current(g, at);
    S(g).position = n * int32_t(REC);
    return v;
}

// Record n of the current date (wrapping within it), which becomes the position.
int64_t move_in_seg(dcf_root_group_t* g, int32_t n)
{
    if (!usable(g) || S(g).count <= 0)
        return -1;
    const int32_t total = dsort_count_of_date(g, S(g).dates[S(g).current]);
    if (total <= 0)
        return -1;
    // The remainder of a negative number is negative in C++, hence the second step. Of 5 records,
    // -1 gives (-1 + 5) % 5 = 4, the last, and 5 gives 0, the first.
    return move_to(g, S(g).current, ((n % total) + total) % total);
}

// Whether the table holds a date to walk; empty is said when it holds none.
bool dated(dcf_root_group_t* g, const char* empty)
{
    if (!usable(g))
        return false;
    if (S(g).count <= 0)
        printk("%s", empty);
    return S(g).count > 0;
}

// Records of table date at; -1 when there are none or they cannot be counted.
int32_t filled(dcf_root_group_t* g, int at, const char* empty)
{
    const int32_t n = dsort_count_of_date(g, S(g).dates[at]);
    if (n == 0)
        printk("%s", empty);
    return n > 0 ? n : -1;
}

} // namespace

int64_t dsort_get_next_in_seg(dcf_root_group_t* g) { return move_in_seg(g, S(g).position / int32_t(REC) + 1); }
int64_t dsort_get_prev_in_seg(dcf_root_group_t* g) { return move_in_seg(g, S(g).position / int32_t(REC) - 1); }
int64_t dsort_get_first_in_seg(dcf_root_group_t* g) { return move_in_seg(g, 0); }
// Record -1 wraps to the last one, so the count need not be known here.
int64_t dsort_get_last_in_seg(dcf_root_group_t* g) { return move_in_seg(g, -1); }

int dsort_is_first_in_seg(dcf_root_group_t* g, dcf_obj_id_t index)
{
    return usable(g) && S(g).count > 0 && record_at(g, 0) == int64_t(index) ? 1 : 0;
}

int dsort_is_last_in_seg(dcf_root_group_t* g, dcf_obj_id_t index)
{
    if (!usable(g) || S(g).count <= 0)
        return 0;
    const int32_t n = dsort_count_of_date(g, S(g).dates[S(g).current]);
    return n > 0 && record_at(g, n - 1) == int64_t(index) ? 1 : 0;
}

// Gives the record number of index within the current date, and -1 when it belongs to another
// date. The cursor does not move.
int get_file_pos_date_seg(dcf_root_group_t* g, dcf_obj_id_t index)
{
    std::vector<uint32_t> recs;
    if (!usable(g) || S(g).count <= 0 || !read_all(g, S(g).dates[S(g).current], recs))
        return -1;
    const auto it = std::lower_bound(recs.begin(), recs.end(), uint32_t(index));
    return it != recs.end() && *it == index ? int(it - recs.begin()) : -1;
}

// ---- the walk over every date ------------------------------------------------------------------

int64_t get_first_file_date_seg(dcf_root_group_t* g)
{
    if (!dated(g, "get_first_file_date_seg::fail to get_first_date_seg"))
        return -1;
    return move_to(g, 0, 0);
}

int64_t get_last_file_date_seg(dcf_root_group_t* g)
{
    if (!dated(g, "get_last_file_date_seg::fail to get_last_date_seg"))
        return -1;
    const int at = S(g).count - 1;
    // The last date's count is needed to find its last record; an empty or unreadable list gives
    // -1 and leaves the cursor alone.
    const int32_t n = filled(g, at, "get_last_file_date_seg::fseek error");
    return n < 0 ? -1 : move_to(g, at, n - 1);
}

int64_t dsort_get_next_file(dcf_root_group_t* g)
{
    if (!usable(g) || S(g).count <= 0)
        return -1;
    const int at = S(g).current;
    const int32_t n = dsort_count_of_date(g, S(g).dates[at]);
    if (n < 0)
        return -1;
    const int32_t next = S(g).position / int32_t(REC) + 1;
    // After the last record of a date the first of the next; after the last date the first.
    return next < n ? move_to(g, at, next) : move_to(g, (at + 1) % S(g).count, 0);
}

int64_t get_prev_file_date_seg(dcf_root_group_t* g)
{
    if (!dated(g, "get_prev_file_date_seg::fail to get_last_date_seg"))
        return -1;
    const int32_t here = S(g).position / int32_t(REC);
    if (here > 0) {
        // A position past the end (records deleted meanwhile) steps to the date's last record.
        const int32_t n = dsort_count_of_date(g, S(g).dates[S(g).current]);
        // With 5 records, a position of 2 steps to 1. With the list shrunk to 3 records, a
        // position of 5 steps to 2, the last one left.
        return n < 0 ? -1 : move_to(g, S(g).current, std::min(here, n) - 1);
    }
    // Adding the count before taking the remainder keeps the value from going negative: from date
    // 0 of 4 the step leads to date 3.
    const int at = (S(g).current + S(g).count - 1) % S(g).count;
    const int32_t n = filled(g, at, "fseek error");
    return n < 0 ? -1 : move_to(g, at, n - 1);
}

// The place of the cursor among the files of all dates, counted from 0. With 3 and 5 records in
// the earlier dates and a position of 8 it is 3 + 5 + 2 = 10. One uncountable earlier date makes
// it -1.
int64_t dsort_get_file_ordinal(dcf_root_group_t* g)
{
    if (!usable(g) || S(g).count <= 0)
        return -1;
    int64_t before = 0;
    for (int i = 0; i < S(g).current; ++i) {
        const int32_t n = dsort_count_of_date(g, S(g).dates[i]);
        if (n < 0)
            return -1;
        before += n;
    }
    return before + S(g).position / int32_t(REC);
}

int dsort_is_first_file(dcf_root_group_t* g, dcf_obj_id_t index)
{
    if (!usable(g) || S(g).count <= 0)
        return 0;
    // The question moves the cursor to the first record of the first date, whatever the answer is.
    // Callers that need their place have to set it again.
    make_current(g, 0);
    S(g).position = 0;
    return record_of(g, 0, 0) == int64_t(index) ? 1 : 0;
}

int dsort_is_last_file(dcf_root_group_t* g, dcf_obj_id_t index)
{
    if (!usable(g) || S(g).count <= 0)
        return 0;
    const int at = S(g).count - 1;
    make_current(g, at);
    // The cursor is left on the first record of the last date, not on the last record that is
    // compared below.
    S(g).position = 0;
    const int32_t n = dsort_count_of_date(g, S(g).dates[at]);
    return n > 0 && record_of(g, at, n - 1) == int64_t(index) ? 1 : 0;
}
