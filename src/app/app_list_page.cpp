// The five-line list pages. The two lists differ only in how they are walked: the AUDIO folder's
// list by position, the file manager's by name and index; a small table of operations per list
// keeps the page logic one.
#include "src/app/app_list_page.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "src/app/app_applet.h"
#include "src/app/app_audio_list.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_osd.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_player.h"

namespace {

constexpr uint32_t MEDIA_SOUNDS = 1;
constexpr int32_t APP_SOUND_PLAYER_ID = 24, APP_AUDIO_PLAYER_ID = 26;
constexpr int PLAY_OP_DISPLAY = 0x130;
constexpr uint16_t ATTR_READ_ONLY = 0x01;

list_page_t page{};

// ---- the two lists -----------------------------------------------------------------------------

struct list_ops_t {
    // The walking operations return a negative value on failure. Their name argument must have
    // room for VMP_PATH_UNITS units, and next and prev also move the list's own cursor to the file
    // they return.
    uint32_t (*count)();
    int32_t (*current)(char16_t* name, int32_t* index);
    int32_t (*next)(char16_t* name, int32_t* index);
    int32_t (*prev)(char16_t* name, int32_t* index);
    // Makes line's file (or, for the folder's list, position cur) the current one.
    void (*set_current)(int32_t cur, const char16_t* name, int32_t index);
    // The position of the current file.
    int32_t (*position)();
    uint32_t title;
    int32_t player;
};

int32_t audio_current(char16_t* n, int32_t* i)
{
    *i = int32_t(audio_file_get_index());
    return audio_file_get_current(n);
}
int32_t audio_next(char16_t* n, int32_t* i)
{
    // The step comes first, because the index is read back from the list and has to be that of the
    // file just reached.
    const int32_t r = audio_file_get_next(n);
    *i = int32_t(audio_file_get_index());
    return r;
}
int32_t audio_prev(char16_t* n, int32_t* i)
{
    const int32_t r = audio_file_get_prev(n);
    *i = int32_t(audio_file_get_index());
    return r;
}
// This list is addressed by position alone, so the name and index are ignored; a negative position
// becomes 0.
void audio_set(int32_t cur, const char16_t*, int32_t) { audio_file_set_index(uint32_t(std::max(cur, 0))); }
int32_t audio_position() { return int32_t(audio_file_get_index()); }

// A negative result counts as an empty list; cast directly to unsigned it would become a huge
// count.
uint32_t dcf_count() { return uint32_t(std::max(VMP_dmf_get_file_amount(MEDIA_SOUNDS), 0)); }
int32_t dcf_position_of(char16_t* n)
{
    return std::max(VMP_dmf_get_file_pos(MEDIA_SOUNDS, n), 0);
}
int32_t dcf_current(char16_t* n, int32_t* i)
{
    const int32_t r = VMP_dmf_get_cur_file(MEDIA_SOUNDS, n, VMP_PATH_UNITS) < 0 ? -1 : 0;
    *i = r == 0 ? dcf_position_of(n) : 0;
    return r;
}
int32_t dcf_next(char16_t* n, int32_t* i)
{
    const int32_t r = VMP_dmf_get_next_file(MEDIA_SOUNDS, n, VMP_PATH_UNITS) < 0 ? -1 : 0;
    *i = r == 0 ? dcf_position_of(n) : 0;
    return r;
}
int32_t dcf_prev(char16_t* n, int32_t* i)
{
    const int32_t r = VMP_dmf_get_prev_file(MEDIA_SOUNDS, n, VMP_PATH_UNITS) < 0 ? -1 : 0;
    *i = r == 0 ? dcf_position_of(n) : 0;
    return r;
}
void dcf_set(int32_t, const char16_t* name, int32_t index)
{
    // The copy reads VMP_PATH_UNITS - 1 units whatever the name's length, so name must point to a
    // full-size buffer such as a row of page.name. The zeroed last unit keeps the copy terminated.
    char16_t n[VMP_PATH_UNITS]{};
    std::copy_n(name, VMP_PATH_UNITS - 1, n);
    // The index goes in the upper 16 bits and the media class in the lower ones: index 3 gives
    // 0x00030001.
    VMP_dmf_set_cur_file((uint32_t(std::max(index, 0)) << 16) + MEDIA_SOUNDS, n);
}
int32_t dcf_position()
{
    char16_t n[VMP_PATH_UNITS]{};
    int32_t i = 0;
    return dcf_current(n, &i) == 0 ? i : 0;
}

constexpr list_ops_t AUDIO_OPS{audio_file_count, audio_current, audio_next, audio_prev, audio_set, audio_position,
                               LIST_STR_AUDIO, APP_AUDIO_PLAYER_ID};
constexpr list_ops_t DCF_OPS{dcf_count, dcf_current, dcf_next, dcf_prev, dcf_set, dcf_position, LIST_STR_SOUND,
                             APP_SOUND_PLAYER_ID};

// The list of an applet; the protection page walks the list it was entered from.
const list_ops_t* ops_of(int32_t applet)
{
    // Any previous applet other than APP_SOUND_LIST counts as the audio list.
    if (applet == APP_LIST_PROTECT)
        applet = app_applet_table[APP_LIST_PROTECT]->prev == uint32_t(APP_SOUND_LIST) ? APP_SOUND_LIST : APP_AUDIO_LIST;
    if (applet == APP_AUDIO_LIST)
        return &AUDIO_OPS;
    if (applet == APP_SOUND_LIST)
        return &DCF_OPS;
    return nullptr;
}

const list_ops_t* ops() { return ops_of(app_cur_index); }

void clear_line(int32_t i)
{
    // An empty first unit is the mark of a line without a file; the protection and media info code
    // tests for it.
    page.name[i][0] = 0;
    page.index[i] = 0;
}

bool take(int32_t (*step)(char16_t*, int32_t*), int32_t line)
{
    // A failed step empties the line, so a name from an earlier page cannot stay behind under the
    // new one.
    if (step(page.name[line], &page.index[line]) < 0) {
        clear_line(line);
        return false;
    }
    return true;
}

// Lines from..4 forward from the file before them, the rest cleared.
void fill_forward(const list_ops_t& l, int32_t from)
{
    for (int32_t i = from; i < LIST_LINES; ++i) {
        if (i < page.page_items)
            take(l.next, i);
        else
            clear_line(i);
    }
}

bool read_only_file(const char16_t* name)
{
    if (!name[0])
        return false;
    const loop_rec::wide_names wide;
    ff_stat_t st{};
    // A file whose status cannot be read counts as not read-only.
    return ff_fstat(name, &st) == 0 && (st.attr & ATTR_READ_ONLY);
}

void protect_mark(int32_t i)
{
    const uint32_t obj = LIST_OBJ_PROTECT + uint32_t(i);
    VMP_gfx_set_obj_string(obj, read_only_file(page.name[i]) ? LIST_STR_READ_ONLY + uint32_t(i) : LIST_STR_BLANK);
}

int32_t selected_line() { return page.cur - page.page_first; }

} // namespace

list_page_t& app_list_page() { return page; }

void app_list_compute_page()
{
    // Needs only cur and count, and leaves pages alone. With count 12 and cur 11: page 2,
    // page_first 10, page_items 2, page_last 11. An empty list with cur 0 gives page_items 0 and
    // page_last -1.
    page.page = page.cur / LIST_LINES;
    page.page_first = page.page * LIST_LINES;
    page.page_items = std::clamp(page.count - page.page_first, 0, LIST_LINES);
    page.page_last = page.page_first + page.page_items - 1;
}

int32_t app_list_fill_around_current(int32_t applet)
{
    const list_ops_t* l = ops_of(applet);
    if (!l)
        return 0;
    app_list_compute_page();
    const int32_t at = page.cur % LIST_LINES;
    take(l->current, at);
    for (int32_t i = at - 1; i >= 0; --i)
        take(l->prev, i);
    // The list's cursor is on line 0's file now: forward over the lines after it.
    fill_forward(*l, 1);
    return 0;
}

int32_t app_list_fill_backward()
{
    const list_ops_t* l = ops();
    if (!l)
        return 0;
    const int32_t last = page.page_items - 1;
    if (last >= 0) {
        take(l->current, last);
        for (int32_t i = last - 1; i >= 0; --i)
            take(l->prev, i);
    }
    for (int32_t i = std::max(last + 1, 0); i < LIST_LINES; ++i)
        clear_line(i);
    return 0;
}

int32_t app_list_fill_next_page()
{
    const list_ops_t* l = ops();
    if (!l)
        return 0;
    // From the old page's last file; at the wrap from the last page, from the list's end.
    const int32_t line = std::max(page.page_items - 1, 0);
    l->set_current(page.page_last, page.name[line], page.index[line]);
    app_list_compute_page();
    for (int32_t i = 0; i < LIST_LINES; ++i) {
        if (i < page.page_items)
            take(l->next, i);
        else
            clear_line(i);
    }
    return 0;
}

int32_t app_list_fill_prev_page()
{
    const list_ops_t* l = ops();
    if (!l)
        return 0;
    l->set_current(page.page_first, page.name[0], page.index[0]);
    app_list_compute_page();
    for (int32_t i = LIST_LINES - 1; i >= 0; --i) {
        if (i < page.page_items)
            take(l->prev, i);
        else
            clear_line(i);
    }
    return 0;
}

int32_t app_list_draw_page()
{
    app_list_compute_page();
    if (page.count == 0 || page.page < 0) {
        VMP_gfx_set_obj_string(LIST_OBJ_NOTICE, LIST_STR_NO_FILES);
        VMP_gfx_show_obj(LIST_OBJ_NOTICE);
        return -1;
    }
    page.first_obj = LIST_OBJ_NAME;
    // The name object of the last filled line, which the item moves use as the lower edge: two
    // files give 0x5a.
    page.last_obj = int32_t(LIST_OBJ_NAME) - 1 + page.page_items;
    const int32_t sel = selected_line();
    for (int32_t i = 0; i < LIST_LINES; ++i) {
        const uint32_t n = LIST_OBJ_NAME + uint32_t(i), d = LIST_OBJ_DURATION + uint32_t(i);
        if (i >= page.page_items) {
            // Both colours of the pair are the same, so an empty line shows no text although its
            // objects are shown below.
            VMP_gfx_set_obj_color(n, LIST_COLOUR_EMPTY, LIST_COLOUR_EMPTY);
            VMP_gfx_set_obj_color(d, LIST_COLOUR_EMPTY, LIST_COLOUR_EMPTY);
        } else {
            VMP_gfx_set_obj_color(n, 0, i == sel ? LIST_COLOUR_SELECTED : LIST_COLOUR_PLAIN);
            VMP_gfx_set_obj_color(d, 0, LIST_COLOUR_PLAIN);
        }
        protect_mark(i);
        VMP_gfx_show_obj(LIST_OBJ_PROTECT + uint32_t(i));
        VMP_gfx_show_obj(n);
        VMP_gfx_show_obj(d);
        VMP_gfx_hide_obj(LIST_OBJ_MARK + uint32_t(i));
    }
    app_list_show_marks();
    // Making both equal tells app_list_recolour_selection that nothing is left to repaint after a
    // full draw.
    page.sel_obj = page.prev_sel_obj = int32_t(LIST_OBJ_NAME) + sel;
    app_osd_set_file_counter(LIST_OBJ_COUNTER, uint32_t(page.page + 1), uint32_t(page.pages));
    VMP_gfx_show_obj(LIST_OBJ_COUNTER);
    return 0;
}

int32_t app_list_redraw()
{
    // The name, duration and protection objects start six numbers apart, so the sixth of each
    // group is hidden along with the five lines.
    for (int32_t i = 0; i < LIST_LINES + 1; ++i) {
        VMP_gfx_hide_obj(LIST_OBJ_NAME + uint32_t(i));
        VMP_gfx_hide_obj(LIST_OBJ_DURATION + uint32_t(i));
        VMP_gfx_hide_obj(LIST_OBJ_PROTECT + uint32_t(i));
    }
    // The protection page skips reading media information and goes straight to drawing the lines.
    if (app_cur_index == APP_AUDIO_LIST || app_cur_index == APP_SOUND_LIST) {
        for (int32_t i = 0; i < page.page_items; ++i) {
            fmt_media_info_t info{};
            bool ok = false;
            {
                const loop_rec::wide_names wide;
                ok = page.name[i][0] && VMP_get_media_info(page.name[i], &info) >= 0;
            }
            VMP_gfx_set_obj_color(LIST_OBJ_NAME + uint32_t(i), 0, LIST_COLOUR_PLAIN);
            VMP_gfx_set_obj_color(LIST_OBJ_DURATION + uint32_t(i), 0, LIST_COLOUR_PLAIN);
            app_osd_set_file_name(uint32_t(i), page.name[i]);
            // Whole seconds, rounded down: 59999 ms gives 59. Without media information the
            // duration is passed as 0 with a zero first argument.
            app_osd_set_duration(ok ? 1 : 0, uint32_t(i), ok ? info.sound.duration_ms / 1000 : 0);
        }
    }
    // Comes after the loop because that paints every name plain; the draw then gives the selected
    // line its colour.
    app_list_draw_page();
    sys_status.pending_applet = 0;
    return 0;
}

int32_t app_list_show_marks()
{
    // No selection is kept for the sound lists: the marks stay hidden.
    return 0;
}

int32_t app_list_recolour_selection()
{
    if (page.sel_obj != page.prev_sel_obj) {
        VMP_gfx_set_obj_color(uint32_t(page.prev_sel_obj), 0, LIST_COLOUR_PLAIN);
        VMP_gfx_set_obj_color(uint32_t(page.sel_obj), 0, LIST_COLOUR_SELECTED);
    }
    return 0;
}

int32_t app_list_apply_current()
{
    const list_ops_t* l = ops();
    if (!l || page.count <= 0)
        return 0;
    // The clamp keeps the row inside the arrays even when page.cur and page_first do not belong to
    // the same page.
    const int32_t line = std::clamp(selected_line(), 0, LIST_LINES - 1);
    // Brings the list's cursor back to the selection, since the fill functions leave it on another
    // line's file. The information text below is given only a media class, so the file has to be
    // current by then.
    l->set_current(page.cur, page.name[line], page.index[line]);
    app_osd_set_file_info(MEDIA_SOUNDS);
    VMP_gfx_show_obj(LIST_OBJ_INFO);
    return 0;
}

int32_t app_list_show_title(int32_t applet)
{
    const list_ops_t* l = ops_of(applet);
    VMP_gfx_set_obj_string(LIST_OBJ_TITLE, l && applet != APP_LIST_PROTECT ? l->title : LIST_STR_BLANK);
    VMP_gfx_show_obj(LIST_OBJ_TITLE);
    return 0;
}

int32_t app_list_action_text(uint8_t movie_edit_choice, uint8_t plist_edit_choice)
{
    // "Crop", "Partial delete", "Divide", "Merge", "Multiple selection"; "New playlist", "Add
    // files", "Arrange files".
    constexpr uint32_t MOVIE_EDIT[] = {0x220, 0x221, 0x222, 0x223, 0x213};
    constexpr uint32_t PLIST_EDIT[] = {0x22d, 0x22e, 0x22f};
    constexpr uint8_t NONE = 0xff;
    // The movie choice wins whenever it is not 0xff: 4 gives 0x213 and 5 gives 0, whatever the
    // other byte holds. With 0xff here and 1 in the other, the result is 0x22e.
    if (movie_edit_choice != NONE)
        return movie_edit_choice < std::size(MOVIE_EDIT) ? int32_t(MOVIE_EDIT[movie_edit_choice]) : 0;
    if (plist_edit_choice != NONE)
        return plist_edit_choice < std::size(PLIST_EDIT) ? int32_t(PLIST_EDIT[plist_edit_choice]) : 0;
    return -1;
}

int32_t app_list_show_action_text()
{
    const int32_t text = app_list_action_text(sys_status.movie_edit_choice, sys_status.plist_edit_choice);
    if (text >= 0)
        VMP_gfx_set_obj_string(LIST_OBJ_TITLE, uint32_t(text));
    return 0;
}

int32_t app_list_prev_item()
{
    if (page.count <= 0)
        return 0;
    // The object and the position move together, and the object shows whether the page's edge was
    // crossed. From file 5 on page 1, sel_obj drops to 0x58, below first_obj, and the page ending
    // in file 4 is loaded. With three files on one page, going up from file 0 selects file 2 and
    // object 0x5b.
    page.prev_sel_obj = page.sel_obj;
    --page.sel_obj;
    --page.cur;
    if (page.sel_obj < page.first_obj) {
        if (page.cur < 0)
            page.cur = page.count - 1;
        if (page.pages < 2) {
            page.sel_obj = page.last_obj;
        } else {
            // The fill has to run before the redraw, which recomputes the page bounds that the
            // fill starts from. The redraw also sets sel_obj from page.cur, so no recolouring is
            // needed on this path.
            app_list_fill_prev_page();
            app_list_redraw();
            app_list_apply_current();
            return 0;
        }
    } else if (page.cur < 0) {
        page.cur = page.count - 1;
    }
    app_list_apply_current();
    app_list_recolour_selection();
    return 0;
}

int32_t app_list_next_item()
{
    if (page.count <= 0)
        return 0;
    // Mirrors app_list_prev_item at the lower edge. With 12 files, moving on from file 11 takes
    // cur to 12 and then to 0, and the fill continues from the list's end, so it needs next to
    // wrap to the first file.
    page.prev_sel_obj = page.sel_obj;
    ++page.sel_obj;
    ++page.cur;
    if (page.sel_obj > page.last_obj) {
        if (page.cur > page.count - 1)
            page.cur = 0;
        if (page.pages < 2) {
            page.sel_obj = page.first_obj;
        } else {
            app_list_fill_next_page();
            app_list_redraw();
            app_list_apply_current();
            return 0;
        }
    } else if (page.cur > page.count - 1) {
        page.cur = 0;
    }
    app_list_apply_current();
    app_list_recolour_selection();
    return 0;
}

int32_t app_list_prev_page()
{
    if (page.count <= 0)
        return 0;
    // Moves to the page's first file and then one back, so the selection lands on the previous
    // page's last file: from file 7 to 5 and then 4. On page 0 the step gives -1, which wraps to
    // the list's last file.
    page.cur = page.page_first < 0 ? page.count - 1 : page.page_first;
    page.prev_sel_obj = page.sel_obj;
    page.sel_obj = page.first_obj;
    if (--page.cur < 0)
        page.cur = page.count - 1;
    app_list_fill_prev_page();
    // With a single page the same files are filled in again, so moving the highlight to the last
    // line is enough.
    if (page.pages < 2) {
        page.sel_obj = page.last_obj;
        app_list_recolour_selection();
    } else {
        app_list_redraw();
    }
    app_list_apply_current();
    return 0;
}

int32_t app_list_next_page()
{
    if (page.count <= 0)
        return 0;
    // Moves to the page's last file and then one on, so the selection lands on the next page's
    // first file: from file 7 to 9 and then 10. Past the end of the list it wraps to 0.
    page.cur = page.page_last > page.count - 1 ? 0 : page.page_last;
    page.prev_sel_obj = page.sel_obj;
    page.sel_obj = page.last_obj;
    if (++page.cur > page.count - 1)
        page.cur = 0;
    app_list_fill_next_page();
    if (page.pages < 2) {
        page.sel_obj = page.first_obj;
        app_list_recolour_selection();
    } else {
        app_list_redraw();
    }
    app_list_apply_current();
    return 0;
}

int32_t app_thumb_refresh_page_info()
{
    if (sys_status.card_state < 1 || sys_status.card_busy < 1)
        return -1;
    const list_ops_t* l = ops();
    page.count = l ? int32_t(l->count()) : 0;
    // After files have gone, the audio list's index can lie beyond the end; it is pulled back to
    // the last file before the position is read. Four files and index 6 give 3.
    if (l == &AUDIO_OPS && page.count > 0 && audio_file_get_index() >= uint32_t(page.count))
        audio_file_set_index(uint32_t(page.count - 1));
    if (page.count != page.last_count) {
        page.last_count = page.count;
        page.refill = 1;
    }
    // Rounded up so that a partly filled page counts: 12 files make 3 pages, 10 make 2.
    page.pages = page.count / LIST_LINES + (page.count % LIST_LINES ? 1 : 0);
    app_list_show_title(app_cur_index);
    // Also the way out for an applet without a list: its count is 0, so l is not null wherever it
    // is used below.
    if (page.count < 1) {
        VMP_gfx_hide_all();
        // Hiding everything took the title away too, so it is shown again.
        app_list_show_title(app_cur_index);
        VMP_gfx_set_obj_string(LIST_OBJ_NOTICE, LIST_STR_NO_FILES);
        VMP_gfx_show_obj(LIST_OBJ_NOTICE);
        return -1;
    }
    VMP_gfx_set_obj_string(LIST_OBJ_NOTICE, LIST_STR_BLANK);
    VMP_gfx_hide_obj(LIST_OBJ_NOTICE);
    VMP_play_do_op(PLAY_OP_DISPLAY, 0);
    page.cur = std::clamp(l->position(), 0, page.count - 1);
    app_list_fill_around_current(app_cur_index);
    if (page.refill) {
        page.refill = 0;
        // The list's cursor is on the page's last file after the fill: the page again from it.
        app_list_fill_backward();
    }
    app_list_redraw();
    // The fills have moved the list's cursor through the page; this puts it back on the selected
    // file.
    app_list_apply_current();
    page.sel_obj = page.prev_sel_obj ? page.prev_sel_obj : int32_t(LIST_OBJ_NAME);
    return 0;
}

bool app_list_read_only(int32_t line)
{
    return line >= 0 && line < LIST_LINES && read_only_file(page.name[line]);
}

int32_t app_list_toggle_protect()
{
    const int32_t line = page.cur % LIST_LINES;
    const char16_t* name = page.name[line];
    if (!name[0])
        return 0;
    const loop_rec::wide_names wide;
    ff_stat_t st{};
    if (ff_fstat(name, &st) != 0)
        return 0;
    // Only the read-only bit changes, the others are passed back as read: 0x20 becomes 0x21, and
    // the next call makes it 0x20 again.
    const int r = ff_chmod(name, (st.attr & ATTR_READ_ONLY) ? st.attr & ~ATTR_READ_ONLY : st.attr | ATTR_READ_ONLY);
    // The mark is read back from the file, so after a failed change it still shows the attribute
    // the file really has.
    protect_mark(line);
    return r;
}

int32_t app_list_protect_all(int32_t mode)
{
    // The file system takes the new attribute bits under a mask: only the read-only bit moves,
    // so clearing it cannot set it, and the archive bits stay.
    char16_t folder[VMP_PATH_UNITS]{};
    const std::u16string_view first{page.name[0], std::char_traits<char16_t>::length(page.name[0])};
    const size_t cut = first.rfind(u'\\');
    int r = -1;
    if (cut != std::u16string_view::npos && cut > 0) {
        std::copy_n(first.begin(), cut, folder);
        const loop_rec::wide_names wide;
        uint32_t changed = 0;
        r = ff_chmoddir(folder, u"*", mode == 1 ? ATTR_READ_ONLY : 0, ATTR_READ_ONLY, &changed);
    }
    if (r != 0) {
        printk("ff_chmoddir failed (%d)", -1);
        return -1;
    }
    for (int32_t i = 0; i < LIST_LINES; ++i)
        protect_mark(i);
    return 0;
}

int32_t app_list_check_playable()
{
    const list_ops_t* l = ops();
    if (!l)
        return 0;
    char16_t name[VMP_PATH_UNITS]{};
    int32_t index = 0;
    // The file comes from the list's cursor, not from page.cur, so the selection must have been
    // applied with app_list_apply_current beforehand.
    if (l->current(name, &index) < 0)
        return 0;
    fmt_media_info_t info{};
    bool ok = false;
    {
        const loop_rec::wide_names wide;
        ok = VMP_get_media_info(name, &info) >= 0;
    }
    if (ok && info.kind == FMT_INFO_VIDEO && info.video.cabac == 0 && sys_status.decode_fast_core == 0) {
        printk("Not support CAVLC. Cannot playback it");
        return 0;
    }
    // Only a sound opens the player. Every outcome returns 0, so the caller cannot tell from the
    // result whether the applet was switched.
    if (ok && info.kind == FMT_INFO_SOUND)
        app_cur_applet().switch_fn(l->player);
    return 0;
}
