// DCF names: the object index, the extension tables, name checks and paths.
#include <initializer_list>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/mw_wstr.h"

namespace {

// Converts between object indexes, which join a directory number and a file number, and file paths
// on the card, and sorts names into types by their extension and pattern. Paths are built from a
// root's path, separator, prefixes and digit widths, and parsing relies on the same widths to find
// the numbers again. The folder's name part comes from the directory table, while naming mode,
// thumbnail text and the largest directory number come from the shared control record. The
// functions change neither the roots nor that record.
constexpr uint32_t POW10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// The text after the first "." of the name (null without one).
const char16_t* after_first_dot(const char16_t* name)
{
    const char16_t* d = wstr_chr(name, u'.');
    return d ? d + 1 : nullptr;
}

// A null on either side counts as unequal, so callers may pass a missing extension straight in.
bool ieq(const char16_t* a, const char16_t* b) { return a && b && wstr_icmp(a, b) == 0; }

const char16_t* last_sep(const char16_t* s)
{
    // A slash counts only when the text has no backslash at all, so a path is expected to use one
    // kind throughout.
    const char16_t* p = wstr_rchr(s, u'\\');
    return p ? p : wstr_rchr(s, u'/');
}

} // namespace

// The table ends at 10 to the 8th; an exponent outside 0 to 8 answers 0, which no valid power can
// be.
uint32_t dcfu_pow10(int n) { return n >= 0 && n <= 8 ? POW10[n] : 0; }

// The extension table: four per root type.
const char16_t* const dcf_ext_table[4][4] = {
    {u".JPG", u".JPG", u".JPG", u".JPG"},
    {u".AAC", u".MP3", u".WAV", u".PCM"},
    {u".MP4", u".AVI", u".TS", u".MOV"},
    {u".MP4", u".MOV", u".MTS", nullptr},
};

int dcfu_get_obj_type(const char16_t* name)
{
    // The comparison takes all the text after the first dot, so "A.B.JPG" is compared as "B.JPG"
    // and has no type. A dot in a folder name has the same effect.
    const char16_t* e = name ? after_first_dot(name) : nullptr;
    if (!e)
        return -1;
    for (const char16_t* x : {u"JPG"})
        if (ieq(e, x))
            return 0;
    for (const char16_t* x : {u"AAC", u"AC3", u"WAV"})
        if (ieq(e, x))
            return 1;
    // The companions "thm" and "ifo" share the type of the video they belong to; dcfu_is_main_file
    // sorts them out again.
    for (const char16_t* x : {u"MP4", u"MOV", u"AVI", u"TS", u"M2TS", u"thm", u"ifo"})
        if (ieq(e, x))
            return 2;
    return -1;
}

int dcfu_get_media_kind(const char16_t* ext, int thm_flag)
{
    if (!ext)
        return 0;
    if (ieq(ext, u".JPG"))
        return 2;
    for (const char16_t* x : {u".AAC", u".AC3", u".MP3", u".WAV", u".PCM"})
        if (ieq(ext, x))
            return 3;
    for (const char16_t* x : {u".MP4", u".AVI", u".TS", u".MOV"})
        if (ieq(ext, x))
            return 1;
    // A thumbnail companion counts as video only when the caller asks for it.
    if (ieq(ext, u".thm"))
        return thm_flag ? 1 : 0;
    return 0;
}

// Media kinds and root types number the same groups differently: kind 1 (video) is row 2 of the
// extension table, kind 2 (JPG) is row 0 and kind 3 (audio) is row 1.
int dcfu_kind_to_root_type(int kind)
{
    switch (kind) {
    case 1: return 2;
    case 2: return 0;
    case 3: return 1;
    default: return -1;
    }
}

int dcfu_get_container_kind(const char16_t* ext)
{
    if (ieq(ext, u".MP4"))
        return 1;
    if (ieq(ext, u".MOV"))
        return 2;
    if (ieq(ext, u".MTS"))
        return 4;
    return 0;
}

int dcfu_ext_root_type(const char16_t* name)
{
    const char16_t* d = name ? wstr_rchr(name, u'.') : nullptr;
    if (!d)
        return -1;
    // The first matching row wins. ".MP4" and ".MOV" stand in rows 2 and 3 and so answer 2; only
    // ".MTS" leads to 3.
    for (int t = 0; t < 4; ++t)
        for (const char16_t* x : dcf_ext_table[t])
            if (x && ieq(d, x))
                return t;
    return -1;
}

dcf_obj_id_t dcfu_fn_to_index(const char16_t* name, int dir_digits, int file_digits)
{
    if (!name || dir_digits < 0 || file_digits < 0) {
        printk("dcfu_fn_to_index input parameter error");
        return 0;
    }
    const int len = wstr_len(name);
    if (len == 0) {
        printk("length of filename invalid");
        return 0;
    }
    // In a small name the number ends at the last underscore, otherwise at the last dot. For
    // "D:\DCIM\100MEDIA\ABCD0012.JPG" with 3 and 4 digits, the file number is read from "0012" and
    // the directory from "100".
    const char16_t* end = dcfu_is_small_name(name) ? wstr_rchr(name, u'_') : wstr_rchr(name, u'.');
    if (!end) {
        printk("dcfu_fn_to_index:: invalid filename");
        return 0;
    }
    // The file number: the F characters just before the end mark.
    if (end - name < file_digits)
        return 0;
    uint32_t file = 0;
    for (const char16_t* p = end - file_digits; p < end; ++p) {
        if (!is_digit(*p))
            return 0;
        file = file * 10 + uint32_t(*p - u'0');
    }
    // File numbers start at 1, so a result of 0 can only mean failure.
    if (file < 1)
        return 0;
    // The directory number: the first D characters after the separator before the last one.
    uint32_t dir = 0;
    const char16_t* last = wstr_rchr(name, u'\\');
    char16_t sep = u'\\';
    if (!last) {
        last = wstr_rchr(name, u'/');
        sep = u'/';
    }
    if (last && dir_digits > 0) {
        const char16_t* before = last;
        while (before > name && *(before - 1) != sep)
            --before;
        // Reaching the start of the text means there is no earlier separator; the directory then
        // stays 0 and the index is still made.
        if (before > name) {
            for (int i = 0; i < dir_digits; ++i) {
                // A folder name shorter than the digit width, or with another character among its
                // digits, makes the whole name invalid.
                if (before + i >= last || !is_digit(before[i]))
                    return 0;
                dir = dir * 10 + uint32_t(before[i] - u'0');
            }
        }
    }
    return dcfu_make_index(dir, file);
}

void dcfu_dir_path(const dcf_root_t* root, uint32_t dir, char16_t* out, int cap)
{
    // An empty result is the only sign of failure, so callers test the first unit.
    out[0] = 0;
    if (wstr_copy_bounded(out, cap, root->path) < 0)
        return;
    // A root without directory digits keeps its files directly in the root path.
    if (root->dir_digits == 0)
        return;
    int n = wstr_len(out);
    // Room for the separator, the digits and the longest name part is checked before anything is
    // appended, because the appends below are not given cap.
    if (n + 1 + root->dir_digits + DCF_NAME_PART >= cap) {
        out[0] = 0;
        return;
    }
    wstr_cat(out, root->sep);
    if (wstr_append_num(out, int(dir), root->dir_digits) < 0) {
        out[0] = 0;
        return;
    }
    // The name part recorded for an existing folder goes before the root's own prefix; otherwise a
    // folder with other letters after its number would not be found.
    const char16_t* part = dcfu_dir_part(dir);
    wstr_cat(out, part && part[0] ? part : root->dir_prefix);
    (void)n;
}

// The object's file pattern: its directory, "?" per prefix character, the number and "*".
bool dcfu_make_obj_pattern(const dcf_root_t* root, dcf_obj_id_t index, char16_t* pattern, char16_t* dir)
{
    dcfu_dir_path(root, dcfu_index_to_dir(index), dir, DCF_PATH_UNITS);
    if (!dir[0])
        return false;
    wstr_cpy(pattern, dir);
    wstr_cat(pattern, root->sep);
    const int pl = wstr_len(root->file_prefix);
    if (wstr_len(pattern) + pl + root->file_digits + 2 >= DCF_PATH_UNITS)
        return false;
    for (int i = 0; i < pl; ++i)
        wstr_cat(pattern, u"?");
    wstr_append_num(pattern, int(dcfu_index_to_file(index)), root->file_digits);
    wstr_cat(pattern, u"*");
    return true;
}

int dcfu_chmod_obj(const dcf_root_t* root, dcf_obj_id_t index, int type, uint8_t keep, uint8_t set)
{
    char16_t pattern[DCF_PATH_UNITS], dir[DCF_PATH_UNITS];
    if (!dcfu_make_obj_pattern(root, index, pattern, dir))
        return -1;
    dcf_dta dta;
    if (!dta.d)
        return -1;
    for (int f = ff_findfirst(pattern, 0x61, dta.d); f >= 0; f = ff_findnext(dta.d)) {
        const char16_t* n = dcf_dta_name(dta.d);
        const uint8_t attr = uint8_t((dta.d->attr & keep) | set);
        // Files already in the wanted state are skipped, which saves a card write. With keep 0xff
        // and set 0x01, attributes 0x20 become 0x21; on a second pass both sides are 0x21. The
        // mask compares only read-only, hidden, system and archive.
        if (dcfu_get_obj_type(n) != type || attr == (dta.d->attr & 0x27))
            continue;
        char16_t full[DCF_PATH_UNITS];
        if (wstr_len(dir) + wstr_len(n) + 2 >= DCF_PATH_UNITS)
            return -1;
        wstr_cpy(full, dir);
        wstr_cat(full, root->sep);
        wstr_cat(full, n);
        // Files changed before a refusal keep their new attributes; nothing is rolled back.
        if (const int r = ff_chmod(full, attr); r < 0) {
            printk("could not change file mode(0x%x):%d", unsigned(index), r);
            return -1;
        }
    }
    return 0;
}

void dcfu_index_to_fn(const dcf_root_t* root, dcf_obj_id_t index, const char16_t* ext, int cap, char16_t* out,
                      char16_t* dir_out)
{
    if (!out) {
        printk("invalid filename buffer for output!!");
        return;
    }
    if (cap <= 0 || !root)
        return;
    // The output stays empty until the last step, so an early return is seen as an empty name. The
    // directory output may be filled by then.
    out[0] = 0;
    char16_t buf[DCF_PATH_UNITS];
    dcfu_dir_path(root, dcfu_index_to_dir(index), buf, DCF_PATH_UNITS);
    if (!buf[0])
        return;
    if (dir_out)
        wstr_cpy(dir_out, buf);
    const dcf_ctrl_t* c = dcf_ctrl();
    wstr_cat(buf, root->sep);
    // Directory prefix goes before date prefix, and both before the root's file prefix. For
    // directory 100 and file 1234 the first form gives "100_1234", the last one the prefix
    // followed by "1234".
    if (c && (c->flags & DCF_CFG_DIR_PREFIX)) {
        if (wstr_append_num(buf, int(dcfu_index_to_dir(index)), root->dir_digits) < 0)
            return;
        wstr_cat(buf, u"_");
    } else if (c && (c->flags & DCF_CFG_DATE_PREFIX) && c->file_pfix_mode >= 1 && c->file_pfix_mode <= 4) {
        if (dcfu_date_prefix(buf, c->file_pfix_mode, dcfu_index_to_dir(index), root->dir_digits) < 0)
            return;
    } else {
        wstr_cat(buf, root->file_prefix);
    }
    if (wstr_append_num(buf, int(dcfu_index_to_file(index)), root->file_digits) < 0)
        return;
    if (wstr_len(buf) + (ext ? wstr_len(ext) : 0) >= DCF_PATH_UNITS)
        return;
    if (ext)
        wstr_cat(buf, ext);
    wstr_copy_bounded(out, cap, buf);
}

int dcfu_check_root_cfg(const dcf_root_cfg_t* cfg)
{
    if (!cfg)
        return -1;
    char narrow[80];
    auto say = [&](const char* fmt, const char16_t* s) {
        narrow[0] = 0;
        // Text too long for the narrow buffer is logged as empty instead of overrunning it.
        if (wstr_len(s) < 79)
            wstr_to_ascii(s, narrow);
        printk(fmt, narrow);
        return -1;
    };
    if (wstr_len(cfg->root_path) > 64)
        return say("The length of the root_path %s is too long", cfg->root_path);
    const int dl = wstr_len(cfg->dir_prefix);
    // In mode 0 the lengths are fixed as DCF names require: 3 digits and 5 characters for a
    // folder, 4 characters and 4 digits for a file. Other modes only have upper limits.
    if ((cfg->mode == 0 && dl != 5) || dl > 8)
        return say("The length of the dir_prefix %s is not right", cfg->dir_prefix);
    const int fl = wstr_len(cfg->file_prefix);
    if ((cfg->mode == 0 && fl != 4) || fl > 16)
        return say("The length of the file_prefix %s is not right", cfg->file_prefix);
    if (wstr_len(cfg->dcim) > 8)
        return say("The length of customer DCIM %s is too long", cfg->dcim);
    return 0;
}

int dcfu_check_index_in(const dcf_root_t* root, dcf_obj_id_t index)
{
    if (!root || index > root->highest_possible || index < DCF_ID_BASE)
        return -1;
    const uint32_t d = dcfu_index_to_dir(index);
    const uint32_t f = dcfu_index_to_file(index);
    const int D = root->dir_digits;
    // Without directory digits the directory must be 0. With 3 digits it must lie between 100 and
    // 999, so a number with a leading zero is refused.
    if (D == 0 ? d != 0 : (d < dcfu_pow10(D - 1) || d > dcfu_pow10(D) - 1))
        return -1;
    if (f < 1 || f > dcfu_pow10(root->file_digits) - 1)
        return -1;
    return 0;
}

int dcfu_check_index(uint32_t type, dcf_obj_id_t index)
{
    return dcfu_check_index_in(dcf_active_root(type), index);
}

int dcfu_parse_dir_name(const dcf_root_t* root, const char16_t* name, int* number)
{
    if (!root || !name)
        return -1;
    const int D = root->dir_digits;
    // Only the length of the text after the digits is compared with the root's prefix, so
    // "100ABCDE" passes for any 5-character prefix. dcfu_check_dir_name adds the exact comparison.
    if (wstr_len(name) != D + wstr_len(root->dir_prefix))
        return -1;
    int n = 0;
    for (int i = 0; i < D; ++i) {
        if (!is_digit(name[i]))
            return -1;
        n = n * 10 + (name[i] - u'0');
    }
    for (const char16_t* p = name + D; *p; ++p)
        if (!is_letter(*p) && !is_digit(*p) && *p != u'_')
            return -1;
    const dcf_ctrl_t* c = dcf_ctrl();
    if (n == 0 || n > (c ? c->max_dir_num : 999))
        return -1;
    if (number)
        *number = n;
    return 0;
}

int dcfu_check_dir_name(const dcf_root_t* root, const char16_t* name)
{
    int n = 0;
    if (dcfu_parse_dir_name(root, name, &n) < 0)
        return -1;
    return wstr_cmp(name + root->dir_digits, root->dir_prefix) == 0 ? 0 : -1;
}

int dcfu_is_small_name(const char16_t* name)
{
    const char16_t* u = name ? wstr_rchr(name, u'_') : nullptr;
    if (!u)
        return 0;
    const dcf_ctrl_t* c = dcf_ctrl();
    const char16_t* thumb = c ? c->thumb_name : u"SMALL";
    const int n = wstr_len(thumb);
    // The dot is read only after the n characters have matched, so the position is still inside
    // the text. For "ABCD0012_SMALL.JPG" and "SMALL", the unit after the match is the dot and the
    // answer is 1.
    return wstr_nicmp(u + 1, thumb, n) == 0 && u[1 + n] == u'.' ? 1 : 0;
}

int dcfu_get_small_suffix(char16_t* out)
{
    const dcf_ctrl_t* c = dcf_ctrl();
    wstr_cpy(out, u"_");
    wstr_cat(out, c ? c->thumb_name : u"SMALL");
    return wstr_len(out);
}

int dcfu_is_seg_name(const dcf_root_t* root, const char16_t* name)
{
    if (!root || !name)
        return 0;
    const char16_t* sep = last_sep(name);
    const char16_t* base = sep ? sep + 1 : name;
    const int pl = wstr_len(root->file_prefix);
    if (pl < 2 || wstr_len(base) < pl)
        return 0;
    // A segment carries its number in the last two prefix characters: with a 4-character prefix
    // "AB010012.MP4" has "01" there and counts as one. A root prefix ending in two digits would
    // make ordinary files match too.
    return is_digit(base[pl - 2]) && is_digit(base[pl - 1]) ? 1 : 0;
}

int dcfu_is_thm(const char16_t* name)
{
    const char16_t* d = name ? wstr_rchr(name, u'.') : nullptr;
    return d && ieq(d, u".THM") ? 1 : 0;
}

int dcfu_is_ifo(const char16_t* name)
{
    const char16_t* d = name ? wstr_rchr(name, u'.') : nullptr;
    return d && ieq(d, u".IFO") ? 1 : 0;
}

int dcfu_is_main_file(const dcf_root_t* root, const char16_t* name)
{
    if (!name || !wstr_chr(name, u'.') || dcfu_get_obj_type(name) < 0)
        return 0;
    // With a null root the segment test answers 0, so segments then pass as main files.
    if (dcfu_is_thm(name) || dcfu_is_ifo(name) || dcfu_is_seg_name(root, name) || dcfu_is_small_name(name))
        return 0;
    return 1;
}

int dcfu_split_path(const char16_t* path, char16_t* dir, char16_t* base)
{
    if (!path)
        return -1;
    const char16_t* sep = last_sep(path);
    if (!sep)
        return -1;
    if (sep - path >= DCF_PATH_UNITS)
        return -3;
    // The search starts at the last separator, so dots in folder names do not matter.
    const char16_t* dot = wstr_chr(sep, u'.');
    if (!dot)
        return -2;
    // The base name is limited to 21 characters, so the caller's buffer needs 22 units; the
    // directory needs up to DCF_PATH_UNITS. "D:\DCIM\A1.JPG" gives "D:\DCIM" and "A1".
    if (dot - sep - 1 > 21)
        return -4;
    if (dir) {
        wstr_ncpy(dir, path, int(sep - path));
        dir[sep - path] = 0;
    }
    if (base) {
        wstr_ncpy(base, sep + 1, int(dot - sep - 1));
        base[dot - sep - 1] = 0;
    }
    return 0;
}

int dcfu_check_dir(const char16_t* path)
{
    // Success also makes path the current directory, which later relative paths will feel.
    if (ff_chdir(path) >= 0)
        return 1;
    ff_stat_t st{};
    if (ff_fstat(path, &st) < 0)
        return 0;
    // The entry exists although it could not be entered: 1 for a directory, -1 for a file in its
    // place.
    return (st.attr & 0x10) ? 1 : -1;
}

int dcfu_make_dirs(const char16_t* path)
{
    if (!path)
        return -1;
    char16_t buf[DCF_PATH_UNITS];
    if (wstr_copy_bounded(buf, DCF_PATH_UNITS, path) < 0)
        return -1;
    const int len = wstr_len(buf);
    // Stays 1 when every folder was there already; otherwise the result of the last ff_mkdir is
    // returned.
    int rval = 1;
    bool first = true;
    for (int i = 0; i <= len; ++i) {
        const bool at_sep = i < len && (buf[i] == u'\\' || buf[i] == u'/');
        // The end of the text closes the last folder, unless a separator has already done so.
        if (!at_sep && !(i == len && len > 0 && buf[len - 1] != u'\\' && buf[len - 1] != u'/'))
            continue;
        // What stands before the first separator is the drive or nothing, so it is not created.
        // "D:\DCIM\100MEDIA" tries "D:\DCIM" and then the whole path, parents first.
        if (first && at_sep) {
            first = false;
            continue;
        }
        const char16_t keep = buf[i];
        // The path is cut here for the check and the creation, and the separator is put back
        // afterwards.
        buf[i] = 0;
        const int r = dcfu_check_dir(buf);
        if (r < 0) {
            printk("Input path exists as a file not a directory");
            return -1;
        }
        if (r == 0) {
            rval = ff_mkdir(buf);
            if (rval < 0)
                return rval;
        }
        buf[i] = keep;
    }
    return rval;
}

// ---- Pieces of a file's path --------------------------------------------------------------------

namespace {

// The directory that holds the file: [*begin, *end) from the separator before the last one (or the
// start of a relative path) to the last one. False when the path has no separator.
bool holding_dir(const char16_t* path, const char16_t** begin, const char16_t** end)
{
    const char16_t* last = last_sep(path);
    if (!last)
        return false;
    const char16_t* b = last;
    // The walk back looks for the same kind of separator as the last one.
    while (b > path && b[-1] != *last)
        --b;
    *begin = b;
    *end = last;
    return true;
}

} // namespace

int dcfu_get_dir_part(const dcf_root_t* root, const char16_t* path, char16_t* out)
{
    if (!root || !path || !out)
        return -1;
    for (int i = 0; i < DCF_NAME_PART; ++i)
        out[i] = 0;
    const char16_t *b = nullptr, *e = nullptr;
    // The digits are only counted here, not checked; "100MEDIA" with 3 digits leaves "MEDIA".
    if (root->dir_digits == 0 || !holding_dir(path, &b, &e) || e - b < root->dir_digits)
        return -1;
    const int n = int(e - b) - root->dir_digits;
    if (n > DCF_NAME_PART - 1)
        return -2;
    wstr_ncpy(out, b + root->dir_digits, n);
    out[n] = 0;
    return 0;
}

int dcfu_get_dir_part_of_index(const dcf_root_t* root, dcf_obj_id_t index, char16_t* out)
{
    if (!root || !out)
        return -1;
    const char16_t* part = dcfu_dir_part(dcfu_index_to_dir(index));
    // A directory without a recorded part gives an empty text and still succeeds.
    return wstr_copy_bounded(out, DCF_NAME_PART, part ? part : u"") < 0 ? -1 : 0;
}

int dcfu_get_dir_num_of_fn(const dcf_root_t* root, const char16_t* path)
{
    const char16_t *b = nullptr, *e = nullptr;
    if (!root || !path || !holding_dir(path, &b, &e) || e - b < root->dir_digits)
        return 0;
    int n = 0;
    for (int i = 0; i < root->dir_digits; ++i) {
        if (!is_digit(b[i]))
            return 0;
        n = n * 10 + (b[i] - u'0');
    }
    return n;
}

int dcfu_set_dir_num_of_fn(const dcf_root_t* root, char16_t* path, int number)
{
    const char16_t *b = nullptr, *e = nullptr;
    if (!root || !path || number < 0 || !holding_dir(path, &b, &e) || e - b < root->dir_digits)
        return -1;
    const int D = root->dir_digits;
    for (int i = 0; i < D; ++i)
        if (!is_digit(b[i]))
            return -1;
    // All checks come before the first write, so a refused path is unchanged. Without directory
    // digits the limit is 0 and only number 0 is accepted.
    if (uint32_t(number) > dcfu_pow10(D) - 1)
        return -1;
    if (dcfu_get_dir_num_of_fn(root, path) == number)
        return 0;
    char16_t* digits = path + (b - path);
    // Digits are written from the right and padded with zeros: 7 in 3 digits becomes "007", so the
    // path keeps its length.
    for (int i = D - 1, v = number; i >= 0; --i, v /= 10)
        digits[i] = char16_t(u'0' + v % 10);
    return 0;
}

int dcfu_get_ext(const char16_t* name, char16_t* out, int cap)
{
    if (!out || cap <= 0)
        return -1;
    out[0] = 0;
    const char16_t* dot = name ? wstr_rchr(name, u'.') : nullptr;
    if (!dot)
        return -1;
    return wstr_copy_bounded(out, cap, dot + 1) < 0 ? -1 : 0;
}

int dcfu_check_ext_letters(const char16_t* text)
{
    if (!text)
        return 0;
    const int n = wstr_len(text);
    if (n < 1 || n > 6)
        return 0;
    // Digits are refused as well, so "MOV" passes but "MP4" does not.
    for (int i = 0; i < n; ++i)
        if (!is_letter(text[i]))
            return 0;
    return 1;
}
