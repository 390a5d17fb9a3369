// The thumbnail views: counting a tab, the page arithmetic, the names of a page around the
// highlighted file, the page's thumbnails, the drawing of the frames and the cursor moves.
// The file manager's current file of a tab's list is always its highlighted file.
#include <algorithm>
#include <span>

#include "src/app/app_audio_list.h"
#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_edit_select.h"
#include "src/app/app_osd.h"
#include "src/app/app_osd_geometry.h"
#include "src/app/app_play_common.h"
#include "src/app/app_status.h"
#include "src/app/app_thumb.h"

#include "src/app/app_loop_internal.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"

namespace {

constexpr uint32_t MEDIA_PHOTOS = 0, MEDIA_MOVIES = 2;
constexpr uint32_t OBJ_COUNTER = 83, OBJ_TITLE = 85, OBJ_INFO = 86, OBJ_WARNING = 61;
constexpr uint32_t OBJ_FRAME = OSD_OBJ_THUMB_FRAME;
// Frame outlines (palette indexes): plain grey, highlighted orange in the grid, yellow while the
// tab row has the focus; the inside stays clear over the thumbnail.
constexpr uint32_t COLOUR_PLAIN = 8, COLOUR_GRID = 10, COLOUR_TABS = 6, COLOUR_BACK = 0;
constexpr uint32_t TAB_TITLE[THUMB_TABS] = {439, 440, 441, 442, 439, 443};
constexpr uint8_t DCF_READY = 2;
constexpr int PLAY_OP_SEEK = 320;
constexpr mw_arg_t FIRST_PICTURE_MS = 1;

thumb_view_t views[THUMB_TABS]{};
int32_t cur_tab = THUMB_TAB_VIDEO;

bool card_ready() { return sys_status.card_state > 0 && sys_status.storage_state >= DCF_READY; }

// The lists a tab browses; the multi-file tab shows photos and movies as two lists one after the
// other (movies first).
// A play-list entry's record: the name out, its room, the entry's number out.
int32_t plist_entry(int (*call)(mw_arg_t, mw_arg_t, mw_arg_t), char16_t* name)
{
    const loop_rec::wide_names wide;
    int32_t number = 0;
    return call(reinterpret_cast<mw_arg_t>(name), mw_arg_t(VMP_PATH_UNITS), reinterpret_cast<mw_arg_t>(&number)) < 0 ? -1
                                                                                                                       : 0;
}

int32_t plist_name(int (*call)(mw_arg_t), char16_t* name)
{
    const loop_rec::wide_names wide;
    return call(reinterpret_cast<mw_arg_t>(name)) < 0 ? -1 : 0;
}

int32_t list_count(uint32_t media)
{
    if (media == THUMB_MEDIA_AUDIO)
        return int32_t(audio_file_count());
    if (media == THUMB_MEDIA_PLISTS || media == THUMB_MEDIA_PLIST_ENTRIES) {
        const loop_rec::wide_names wide;
        return media == THUMB_MEDIA_PLISTS ? VMP_plist_cmd_24() : VMP_plist_cmd_2e();
    }
    return std::max(VMP_dmf_get_file_amount(media), 0);
}

void step(uint32_t media, bool forward, char16_t* name) { thumb_list_step(media, forward, name); }

// Where the frames stand: around the six windows of the page, the 3 x 2 grid of the 960 x 480
// picture, on the OSD of 720 x 480 that stands centred on it (the side columns' outer edges fall
// outside it).
void place_frames()
{
    constexpr int32_t W = 960 / THUMB_COLUMNS, H = 480 / 2, MARGIN = 4, OSD_W = 720, OSD_LEFT = (960 - OSD_W) / 2;
    for (int32_t i = 0; i < THUMB_PER_PAGE; ++i) {
        const int32_t left = std::max((i % THUMB_COLUMNS) * W + MARGIN - OSD_LEFT, 0);
        const int32_t right = std::min((i % THUMB_COLUMNS + 1) * W - MARGIN - OSD_LEFT, OSD_W);
        const int32_t y = (i / THUMB_COLUMNS) * H + MARGIN, w = right - left, h = H - 2 * MARGIN;
        osd_place(OBJ_FRAME + uint32_t(i), {left, left, left}, {y, y, y});
        osd_size(OBJ_FRAME + uint32_t(i), {w, w, w}, {h, h, h});
    }
}

void colour_frame(int32_t slot, uint32_t colour)
{
    VMP_gfx_set_obj_color(OBJ_FRAME + uint32_t(slot), colour, COLOUR_BACK);
}

} // namespace

int32_t thumb_list_cur_file(uint32_t media, char16_t* name)
{
    if (media == THUMB_MEDIA_AUDIO)
        return audio_file_get_current(name);
    if (media == THUMB_MEDIA_PLISTS)
        return plist_name(VMP_plist_cmd_12, name);
    if (media == THUMB_MEDIA_PLIST_ENTRIES)
        return plist_entry(VMP_plist_cmd_1c, name);
    return VMP_dmf_get_cur_file(media, name, VMP_PATH_UNITS) < 0 ? -1 : 0;
}

namespace {

// The mixed list's step passes over what is neither movie nor photo, once round the list at most.
int32_t skip_others(uint32_t media, bool forward, char16_t* name)
{
    if (media != APP_MEDIA_MIXED)
        return 0;
    const int32_t n = std::max(VMP_dmf_get_file_amount(media), 0);
    for (int32_t i = 0; i < n && !app_play_movie_or_photo(name); ++i) {
        const int r = forward ? VMP_dmf_get_next_file(media, name, VMP_PATH_UNITS)
                              : VMP_dmf_get_prev_file(media, name, VMP_PATH_UNITS);
        if (r < 0)
            return -1;
    }
    return app_play_movie_or_photo(name) ? 0 : -1;
}

} // namespace

int32_t thumb_list_step(uint32_t media, bool forward, char16_t* name)
{
    if (media == THUMB_MEDIA_AUDIO)
        return forward ? audio_file_get_next(name) : audio_file_get_prev(name);
    if (media == THUMB_MEDIA_PLISTS)
        return plist_name(forward ? VMP_plist_cmd_16 : VMP_plist_cmd_17, name);
    if (media == THUMB_MEDIA_PLIST_ENTRIES)
        return plist_entry(forward ? VMP_plist_cmd_1e : VMP_plist_cmd_1f, name);
    const int r = forward ? VMP_dmf_get_next_file(media, name, VMP_PATH_UNITS)
                          : VMP_dmf_get_prev_file(media, name, VMP_PATH_UNITS);
    return r < 0 ? -1 : skip_others(media, forward, name);
}

int32_t thumb_list_last_file(uint32_t media, char16_t* name)
{
    if (media == THUMB_MEDIA_AUDIO) {
        const uint32_t n = audio_file_count();
        audio_file_set_index(n ? n - 1 : 0);
        return audio_file_get_current(name);
    }
    if (media == THUMB_MEDIA_PLISTS)
        return plist_name(VMP_plist_cmd_15, name);
    if (media == THUMB_MEDIA_PLIST_ENTRIES)
        return plist_entry(VMP_plist_cmd_1b, name);
    return VMP_dmf_get_last_file(media, name, VMP_PATH_UNITS) < 0 ? -1 : skip_others(media, false, name);
}

int32_t thumb_plist_first_movie(const char16_t* list, char16_t* movie)
{
    const loop_rec::wide_names wide;
    movie[0] = 0;
    if (!list || !list[0] || VMP_plist_open(list) < 0)
        return -1;
    int32_t number = 0;
    const int r = VMP_plist_get_file(movie, VMP_PATH_UNITS, &number);
    VMP_plist_close(list, 0);
    return r < 0 ? -1 : 0;
}

void thumb_title_open_list(const char16_t* list)
{
    // "Playlist " and the list's number: the four characters before its ".".
    char16_t text[16] = u"Playlist ";
    const char16_t* dot = nullptr;
    for (const char16_t* p = list; p && *p; ++p)
        if (*p == u'.')
            dot = p;
    size_t n = 9;
    if (dot && dot - list >= 4)
        for (const char16_t* p = dot - 4; p < dot; ++p)
            text[n++] = *p;
    text[n] = 0;
    VMP_gfx_set_string_text(0, THUMB_STR_OPEN_LIST, reinterpret_cast<mw_arg_t>(text));
}

bool thumb_showable(const char16_t* name, bool& movie)
{
    const loop_rec::wide_names wide;
    fmt_media_info_t info{};
    movie = false;
    if (VMP_get_media_info(name, &info) < 0)
        return false;
    movie = info.kind == FMT_INFO_VIDEO;
    if (movie)
        return app_check_decode_capability(info.video.cabac, info.video.width, uint32_t(info.video.frame_rate)) == 0;
    return info.kind == FMT_INFO_IMAGE;
}

int32_t thumb_decode(std::span<const char16_t* const> names, std::span<const int32_t> at_ms)
{
    constexpr size_t MOST = 8;
    int32_t n = 0;
    bool ok[MOST]{}, movie[MOST]{};
    names = names.first(std::min(names.size(), MOST));
    for (size_t i = 0; i < names.size(); ++i)
        n += (ok[i] = names[i] && names[i][0] && thumb_showable(names[i], movie[i])) ? 1 : 0;
    // A movie's tile is its first picture (the clips carry no picture of their own); the time
    // goes with the next item only.
    const loop_rec::wide_names wide;
    for (size_t i = 0; i < names.size(); ++i) {
        if (!ok[i])
            continue;
        if (movie[i])
            VMP_play_do_op(PLAY_OP_SEEK, i < at_ms.size() ? mw_arg_t(std::max(at_ms[i], 0)) : FIRST_PICTURE_MS);
        VMP_play_open(names[i], n);
    }
    return n;
}

namespace {

void load_thumbnails(thumb_view_t& v)
{
    const char16_t* names[THUMB_PER_PAGE]{};
    // A play list's tile is its first movie's.
    char16_t first[THUMB_PER_PAGE][VMP_PATH_UNITS]{};
    for (int32_t i = 0; i < v.page.count; ++i)
        names[i] = v.media != THUMB_MEDIA_PLISTS                       ? v.name[i]
                   : thumb_plist_first_movie(v.name[i], first[i]) == 0 ? first[i]
                                                                       : nullptr;
    thumb_decode(std::span<const char16_t* const>(names, size_t(v.page.count)));
}

} // namespace

thumb_page_t thumb_page_of(int32_t total, int32_t index)
{
    if (total <= 0)
        return {0, 0, 0, -1, 0};
    index = std::clamp(index, 0, total - 1);
    thumb_page_t p{};
    p.pages = (total + THUMB_PER_PAGE - 1) / THUMB_PER_PAGE;
    p.page = index / THUMB_PER_PAGE;
    p.first = p.page * THUMB_PER_PAGE;
    p.count = std::min(total - p.first, THUMB_PER_PAGE);
    p.last = p.first + p.count - 1;
    return p;
}

thumb_view_t& thumb_view(int32_t tab) { return views[std::clamp(tab, 0, THUMB_TABS - 1)]; }
int32_t thumb_cur_tab() { return cur_tab; }
void thumb_set_cur_tab(int32_t tab) { cur_tab = std::clamp(tab, 0, THUMB_TABS - 1); }

int32_t thumb_count_tab(int32_t tab)
{
    thumb_view_t& v = thumb_view(tab);
    if (!card_ready())
        return -1;
    switch (tab) {
    case THUMB_TAB_PHOTO: v.media = MEDIA_PHOTOS; break;
    case THUMB_TAB_VIDEO: v.media = MEDIA_MOVIES; break;
    case THUMB_TAB_AUDIO: v.media = THUMB_MEDIA_AUDIO; break;
    case THUMB_TAB_MULTI: v.media = APP_MEDIA_MIXED; break;
    case THUMB_TAB_PLAYLIST: v.media = THUMB_MEDIA_PLISTS; break;
    default: v.media = THUMB_MEDIA_PLIST_ENTRIES; break;
    }
    v.total = tab == THUMB_TAB_MULTI ? list_count(MEDIA_PHOTOS) + list_count(MEDIA_MOVIES) : list_count(v.media);
    const bool answered = v.total >= 0; // the play-list module may have no list for the tabs
    if (tab == THUMB_TAB_PLAYLIST && v.total > 0) {
        // The index is built again from the card before it is shown.
        const loop_rec::wide_names wide;
        VMP_plist_cmd_11();
        v.total = list_count(v.media);
    }
    // The Audio and Playlist tabs are offered when they hold something: a card of recordings
    // alone keeps its tab row as it was. The open play list's tab is its browser's.
    v.present = (tab != THUMB_TAB_AUDIO && tab != THUMB_TAB_PLAYLIST) || v.total > 0;
    if (tab == THUMB_TAB_OPEN_LIST)
        v.present = answered && app_cur_index == APP_THUMB_PLIST_BROWSER;
    v.total = std::max(v.total, 0);
    if (tab == THUMB_TAB_AUDIO && v.total > 0 && audio_file_get_index() >= uint32_t(v.total))
        audio_file_set_index(uint32_t(v.total - 1));
    if (v.total != v.last_total)
        v.changed = 1;
    v.last_total = v.total;
    v.page = thumb_page_of(v.total, v.index);
    return 0;
}

void thumb_choose_tabs()
{
    for (int32_t t = 0; t < THUMB_TABS; ++t)
        thumb_count_tab(t);
    // The play-list browser offers its tab alone.
    if (app_cur_index == APP_THUMB_PLIST_BROWSER)
        for (int32_t t = 0; t < THUMB_TABS; ++t)
            views[t].present = views[t].present && t == THUMB_TAB_OPEN_LIST;
}

int32_t thumb_load_tab(int32_t tab)
{
    thumb_view_t& v = thumb_view(tab);
    VMP_gfx_set_obj_string(OBJ_TITLE, tab == THUMB_TAB_OPEN_LIST ? THUMB_STR_OPEN_LIST : TAB_TITLE[tab]);
    VMP_gfx_show_obj(OBJ_TITLE);
    if (thumb_count_tab(tab) < 0 || v.total == 0) {
        v.page = thumb_page_of(0, 0);
        return -1;
    }
    // A new count starts on the newest file; otherwise the highlight stays where it was.
    if (v.changed) {
        v.changed = 0;
        v.index = v.total - 1;
        thumb_list_last_file(v.media, v.name[0]);
    }
    v.index = std::clamp(v.index, 0, v.total - 1);
    v.page = thumb_page_of(v.total, v.index);
    // The names: back from the current file to the page's first, forward over the page, back to
    // the current file.
    char16_t name[VMP_PATH_UNITS]{};
    thumb_list_cur_file(v.media, name);
    const int32_t at = v.index - v.page.first;
    for (int32_t i = 0; i < at; ++i)
        step(v.media, false, name);
    for (int32_t i = 0; i < THUMB_PER_PAGE; ++i) {
        if (i < v.page.count) {
            thumb_list_cur_file(v.media, v.name[i]);
            if (i + 1 < v.page.count)
                step(v.media, true, name);
        } else {
            v.name[i][0] = 0;
        }
    }
    for (int32_t i = v.page.count - 1; i > at; --i)
        step(v.media, false, name);
    load_thumbnails(v);
    return 0;
}

int32_t thumb_redraw()
{
    thumb_view_t& v = thumb_view(cur_tab);
    app_osd_hide_thumb_frames();
    if (sys_status.card_state <= 0) {
        app_osd_show_msg_box(2);
        return -1;
    }
    if (v.total <= 0) {
        VMP_gfx_set_obj_string(OBJ_WARNING, THUMB_STR_NO_FILES);
        VMP_gfx_show_obj(OBJ_WARNING);
        VMP_gfx_hide_obj(OBJ_COUNTER);
        VMP_gfx_hide_obj(OBJ_INFO);
        v.tab_focus = 1;
        return -1;
    }
    VMP_gfx_hide_obj(OBJ_WARNING);
    place_frames();
    for (int32_t i = 0; i < v.page.count; ++i) {
        colour_frame(i, COLOUR_PLAIN);
        VMP_gfx_show_obj(OBJ_FRAME + uint32_t(i));
    }
    colour_frame(v.index - v.page.first, v.tab_focus ? COLOUR_TABS : COLOUR_GRID);
    // The editing picker's picks carry their mark wherever their page is shown.
    edit_select_t& picks = app_edit_select();
    for (int32_t i = 0; i < THUMB_PER_PAGE; ++i) {
        picks.marked[i] = i < v.page.count && picks.count > 0 && app_edit_select_find(v.name[i]) >= 0;
        if (picks.marked[i])
            VMP_gfx_show_obj(OSD_OBJ_THUMB_MARK + uint32_t(i));
    }
    app_osd_set_file_counter(OBJ_COUNTER, uint32_t(v.page.page + 1), uint32_t(v.page.pages));
    VMP_gfx_show_obj(OBJ_COUNTER);
    app_osd_set_file_info(v.media);
    VMP_gfx_show_obj(OBJ_INFO);
    VMP_gfx_setup_osd();
    return 0;
}

namespace {

// One step of the highlight by delta files (wrapping); a new page reloads its thumbnails.
void move_by(int32_t delta)
{
    thumb_view_t& v = thumb_view(cur_tab);
    if (v.total <= 0 || sys_status.storage_state < DCF_READY)
        return;
    const int32_t old_page = v.page.page;
    char16_t name[VMP_PATH_UNITS]{};
    const bool forward = delta > 0;
    for (int32_t i = 0; i < std::abs(delta); ++i)
        step(v.media, forward, name);
    v.index = ((v.index + delta) % v.total + v.total) % v.total;
    v.page = thumb_page_of(v.total, v.index);
    if (v.page.page != old_page)
        thumb_load_tab(cur_tab);
    thumb_redraw();
}

void change_tab(bool forward)
{
    for (int32_t i = 1; i <= THUMB_TABS; ++i) {
        const int32_t t = ((cur_tab + (forward ? i : -i)) % THUMB_TABS + THUMB_TABS) % THUMB_TABS;
        if (thumb_view(t).present) {
            app_osd_hide_thumb_frames();
            thumb_view(t).tab_focus = 1;
            cur_tab = t;
            sys_status.thumb_tab = uint16_t(t);
            thumb_load_tab(t);
            thumb_redraw();
            return;
        }
    }
}

} // namespace

void thumb_move_up()
{
    thumb_view_t& v = thumb_view(cur_tab);
    if (v.tab_focus)
        return;
    if (v.index - v.page.first < THUMB_COLUMNS) {
        // The top row: the focus goes up to the tabs.
        v.tab_focus = 1;
        thumb_redraw();
        return;
    }
    move_by(-THUMB_COLUMNS);
}

void thumb_move_down()
{
    thumb_view_t& v = thumb_view(cur_tab);
    if (v.page.pages <= 0)
        return;
    if (v.tab_focus) {
        v.tab_focus = 0;
        thumb_redraw();
        return;
    }
    // Below the page's last frame the highlight stops on it.
    move_by(std::min(THUMB_COLUMNS, v.page.last - v.index));
}

void thumb_move_left()
{
    if (thumb_view(cur_tab).tab_focus)
        change_tab(true);
    else
        move_by(-1);
}

void thumb_move_right()
{
    if (thumb_view(cur_tab).tab_focus)
        change_tab(false);
    else
        move_by(1);
}
