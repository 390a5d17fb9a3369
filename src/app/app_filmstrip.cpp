// The filmstrip browser's storage choice, its window of five files, the movie preview, opening
// and deleting. Every key waits while the browser is busy (thumbnails decoding, a delete running)
// or not running; until the storage is chosen in this run every key goes to the selector.
#include "src/app/app_filmstrip.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_media_player.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd.h"
#include "src/app/app_osd_geometry.h"
#include "src/app/app_play_common.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_thumb.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/player/plyr_core.h"
#include "src/ui/display.h"
#include "sim/kernel/itron.h"

namespace {

// flags2: the dialogs, a delete running, the strip drawn, the preview off.
constexpr uint32_t FS2_FAILED = 0x1, FS2_DELETE_ALL_Q = 0x2, FS2_DELETE_Q = 0x4, FS2_DELETING = 0x8;
constexpr uint32_t FS2_DRAWN = 0x10, FS2_PREVIEW_OFF = 0x20;
constexpr uint32_t DIALOG_BITS = FS2_FAILED | FS2_DELETE_ALL_Q | FS2_DELETE_Q;
constexpr uint32_t FLAG_DELETE_BUSY = 0x80;
constexpr uint32_t SLOT_PREVIEW = 1, SLOT_DOTS = 3;
constexpr int32_t BLINK_TICKS = 5;
constexpr int PLAY_STOP = 304;
constexpr int32_t PREVIEW_START_MS = 100, PREVIEW_STEP_MS = 1000;

constexpr hmsg_t KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u, KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr hmsg_t KEY_DELETE = 0xfffe0026u, KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u;
constexpr hmsg_t MSG_MULTI_READY = 8, MSG_USB = 0x00030001u;
constexpr hmsg_t MSG_CARD_IN = 0x00010301u, MSG_CARD_OUT = 0x00010302u;
constexpr hmsg_t MSG_CARD_PULLED = 0xf0010001u, MSG_CARD_RESET = 0xf0020004u;
constexpr hmsg_t MSG_REFRESHING = 0x4006000du, MSG_REFRESHED = 0x4006000eu;
constexpr uint8_t DCF_REFRESHING = 1, DCF_READY = 2;

// The selector's texts and the information objects.
constexpr uint32_t STR_STORAGE_OPTION = 1071, STR_CARD = 1072, STR_NAND = 1073;
constexpr uint32_t OBJ_KIND = 116, OBJ_PREVIEW = 117, OBJ_EMERGENCY = 114, OBJ_POSITION = 84;
constexpr uint32_t INFO_OBJECTS[] = {112, 113, 114, 116, 88, 84, 117};
constexpr uint32_t BMP_MOVIE = 233, BMP_PHOTO = 87, BMP_BLANK = 138, BMP_PREVIEW_ON = 177, BMP_PREVIEW_OFF = 176;
constexpr uint32_t BMP_EMERGENCY = 132;
constexpr int SELECTOR_GFX = 25;

// The strip's geometry on the thumbnail grid: x, y, half width and half height of slots 0, 1 and
// 2 (the current file), then the margin of the current file's frame. The right two slots are the
// left two mirrored; the sizes are doubled. On the 960 x 240 panel: 148 x 40 side windows, the
// middle 320 x 80, 8 pixels apart, so a 16:9 picture fills the middle one.
constexpr std::array<int32_t, 13> THUMB_GEOMETRY = {
    42, 1250, 386, 417, 855, 1250, 386, 417, 1666, 834, 834, 834, 21,
};
constexpr uint32_t OBJ_FRAME = 112, COLOUR_FRAME = 10, COLOUR_CLEAR = 0;
// The OSD (720 x 480) stands centred on the 960 x 480 picture the frame is placed on.
constexpr int32_t PICTURE_W = 960, PICTURE_H = 480, OSD_LEFT = (PICTURE_W - 720) / 2;

uint8_t choice = FILMSTRIP_CARD;
int32_t chosen = 0;
int32_t total = 0, pos = -1;
bool open_pending = false;
// The slots whose windows the display holds now (bit per slot); -1 while it holds its own grid.
int32_t cells_set = -1;
// The player opened from the strip returns to it: the storage stays chosen.
bool in_player = false;
char16_t slots[FILMSTRIP_SLOTS][VMP_PATH_UNITS]{};
int32_t preview_ms[FILMSTRIP_SLOTS]{};

int32_t delete_all_yes();
int32_t delete_yes();
int32_t delete_all();
int32_t delete_no();
int32_t failed_ok();
const app_dialog_item_t ALL{THUMB_STR_ALL, delete_all};
const app_dialog_item_t YES{DLG_STR_YES, delete_yes};
const app_dialog_item_t NO{DLG_STR_NO, delete_no};
const app_dialog_item_t ALL_YES{DLG_STR_YES, delete_all_yes};
const app_dialog_item_t OK{DLG_STR_OK, failed_ok};
app_dialog_t question{3, THUMB_STR_DELETE_Q, 3, 2, 2, {&ALL, &YES, &NO}};
app_dialog_t all_question{2, THUMB_STR_DELETE_ALL_Q, 2, 2, 2, {&ALL_YES, &app_dialog_blank_item, &NO}};
app_dialog_t notice{1, THUMB_STR_DELETE_FAILED, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &OK}};
const app_dialog_item_t CARD_ITEM{STR_CARD, nullptr};
const app_dialog_item_t NAND_ITEM{STR_NAND, nullptr};
app_dialog_t selector{2, STR_STORAGE_OPTION, 2, 0, 0, {&CARD_ITEM, &app_dialog_blank_item, &NAND_ITEM}};
app_progress_t progress{447, DLG_DOTS, 0, 4, 0, &app_dialog_blank_item};

applet_t& self() { return *app_applet_table[APP_ADV_THUMBNAILS]; }
bool running() { return self().flags & APPLET_RUNNING; }
bool busy() { return self().flags & APPLET_BUSY; }
bool card_ready() { return sys_status.card_state > 0 && sys_status.storage_state >= DCF_READY; }
char16_t* current() { return slots[FILMSTRIP_MIDDLE]; }

void dots_tick(int32_t event)
{
    if (event != TIMER_UNREGISTER)
        app_osd_step_progress_dots(progress);
}

void place_frame()
{
    const disp_win_t f = filmstrip_frame();
    const int32_t x = int32_t(f.x) * PICTURE_W / APP_THUMB_GRID - OSD_LEFT, y = int32_t(f.y) * PICTURE_H / APP_THUMB_GRID;
    const int32_t w = int32_t(f.w) * PICTURE_W / APP_THUMB_GRID, h = int32_t(f.h) * PICTURE_H / APP_THUMB_GRID;
    osd_place(OBJ_FRAME, {x, x, x}, {y, y, y});
    osd_size(OBJ_FRAME, {w, w, w}, {h, h, h});
    VMP_gfx_set_obj_color(OBJ_FRAME, COLOUR_FRAME, COLOUR_CLEAR);
}

void show_info(bool on)
{
    if (on)
        place_frame();
    for (uint32_t obj : INFO_OBJECTS) {
        if (on)
            VMP_gfx_show_obj(obj);
        else
            VMP_gfx_hide_obj(obj);
    }
}

// The current file's kind; the length of a movie.
int32_t current_kind(int32_t* duration_ms = nullptr)
{
    if (!current()[0])
        return FILMSTRIP_OTHER;
    const loop_rec::wide_names wide;
    fmt_media_info_t info{};
    if (VMP_get_media_info(current(), &info) < 0)
        return FILMSTRIP_OTHER;
    if (info.kind == FMT_INFO_IMAGE)
        return FILMSTRIP_PHOTO;
    if (info.kind != FMT_INFO_VIDEO ||
        app_check_decode_capability(info.video.cabac, info.video.width, uint32_t(info.video.frame_rate)) != 0)
        return FILMSTRIP_OTHER;
    if (duration_ms)
        *duration_ms = int32_t(std::min<uint64_t>(info.video.duration, INT32_MAX));
    return FILMSTRIP_MOVIE;
}

// The file information names the strip's current file.
int32_t current_path(uint32_t, char16_t* out, size_t room)
{
    if (!current()[0] || room == 0)
        return -1;
    const size_t n = std::min(std::char_traits<char16_t>::length(current()), room - 1);
    std::char_traits<char16_t>::copy(out, current(), n);
    out[n] = 0;
    return 0;
}

void refresh_info()
{
    if (pos < 0)
        return;
    app_osd_set_file_path_source(current_path);
    app_osd_set_file_info(FILMSTRIP_MEDIA);
    app_osd_set_file_path_source(nullptr);
    app_osd_set_file_counter(OBJ_POSITION, uint32_t(pos + 1), uint32_t(total));
    const filmstrip_icons_t icons = filmstrip_icons(current_kind(), (self().flags2 & FS2_PREVIEW_OFF) != 0, current());
    VMP_gfx_set_obj_bitmap(OBJ_KIND, icons.kind);
    VMP_gfx_set_obj_bitmap(OBJ_PREVIEW, icons.preview);
    VMP_gfx_set_obj_bitmap(OBJ_EMERGENCY, icons.emergency);
    printk("Filmstrip: file %d of %d", int(pos + 1), int(total));
}

void preview_tick(int32_t event);
void preview_stop() { app_timer_unregister(SLOT_PREVIEW, preview_tick); }

// The window's thumbnails sent to the decoder, each slot into its own window of the strip (the
// display's windows follow the slots holding a file it can show); how many were sent.
int32_t send_window()
{
    const std::array<disp_win_t, FILMSTRIP_SLOTS> all = filmstrip_cells();
    const char16_t* names[FILMSTRIP_SLOTS]{};
    int32_t at[FILMSTRIP_SLOTS]{};
    disp_win_t cells[FILMSTRIP_SLOTS]{};
    size_t n = 0;
    int32_t mask = 0;
    for (int32_t i = 0; i < FILMSTRIP_SLOTS; ++i) {
        bool movie = false;
        if (!slots[i][0] || !thumb_showable(slots[i], movie))
            continue;
        names[n] = slots[i];
        at[n] = preview_ms[i];
        cells[n] = all[size_t(i)];
        mask |= 1 << i;
        ++n;
    }
    if (n > 0 && mask != cells_set) {
        // The page shown goes first: the display would have it drawn again into the new windows.
        VMP_play_do_op(PLAY_STOP, 0);
        if (app_set_thumb_windows(std::span<const disp_win_t>(cells, n)) == 0)
            cells_set = mask;
    }
    return thumb_decode(std::span<const char16_t* const>(names, n), std::span<const int32_t>(at, n));
}

// The display's own grid back for the other screens.
void release_cells()
{
    if (cells_set < 0)
        return;
    app_set_thumb_windows({});
    cells_set = -1;
}

// A movie in the middle slot shows one picture a second, round and round; the strip is decoded
// again with it, as a page of the decoder replaces the whole picture.
void preview_tick(int32_t event)
{
    if (event == TIMER_UNREGISTER)
        return;
    int32_t duration = 0;
    if (!app_can_switch_now() || current_kind(&duration) != FILMSTRIP_MOVIE) {
        preview_stop();
        return;
    }
    int32_t& at = preview_ms[FILMSTRIP_MIDDLE];
    at = at + PREVIEW_STEP_MS > duration ? PREVIEW_START_MS : at + PREVIEW_STEP_MS;
    send_window();
}

void preview_start()
{
    if (current_kind() == FILMSTRIP_MOVIE && !(self().flags2 & FS2_PREVIEW_OFF))
        app_timer_register(SLOT_PREVIEW, preview_tick);
}

void drawn();

// The window's thumbnails decoded; the information follows when they are drawn (at once when
// the decoder can show none of them).
void decode_window()
{
    self().flags2 &= ~FS2_DRAWN;
    if (send_window() > 0)
        self().flags |= APPLET_BUSY;
    else
        drawn();
}

// The names of the window around pos, walked from the list's current file.
void fill_window()
{
    const std::array<int32_t, FILMSTRIP_SLOTS> w = filmstrip_window(total, pos);
    char16_t name[VMP_PATH_UNITS]{};
    VMP_dmf_get_cur_file(FILMSTRIP_MEDIA, name, VMP_PATH_UNITS);
    int32_t at = pos;
    auto walk_to = [&](int32_t index) {
        for (; at < index; ++at)
            VMP_dmf_get_next_file(FILMSTRIP_MEDIA, name, VMP_PATH_UNITS);
        for (; at > index; --at)
            VMP_dmf_get_prev_file(FILMSTRIP_MEDIA, name, VMP_PATH_UNITS);
    };
    for (int32_t i = 0; i < FILMSTRIP_SLOTS; ++i) {
        slots[i][0] = 0;
        preview_ms[i] = PREVIEW_START_MS;
        if (w[size_t(i)] < 0)
            continue;
        walk_to(w[size_t(i)]);
        VMP_dmf_get_cur_file(FILMSTRIP_MEDIA, slots[i], VMP_PATH_UNITS);
    }
    walk_to(pos); // the list's current file is the middle one again
}

// Counts the files and loads the window: 0, or -1 with none (the player stopped, the information
// hidden).
int32_t load()
{
    const int32_t count = std::max(VMP_dmf_get_file_amount(FILMSTRIP_MEDIA), 0);
    if (count == 0) {
        printk("No file(s) in current media root!");
        total = 0;
        pos = -1;
        self().flags &= ~APPLET_BUSY;
        VMP_play_do_op(PLAY_STOP, 0);
        show_info(false);
        return -1;
    }
    // A new count starts on the newest file.
    if (count != total || pos < 0) {
        char16_t name[VMP_PATH_UNITS]{};
        VMP_dmf_get_last_file(FILMSTRIP_MEDIA, name, VMP_PATH_UNITS);
        pos = count - 1;
    }
    total = count;
    pos = std::clamp(pos, 0, total - 1);
    fill_window();
    decode_window();
    return 0;
}

void step(bool forward)
{
    if (!running() || busy() || !card_ready() || pos < 0)
        return;
    if (forward ? pos >= total - 1 : pos <= 0)
        return;
    preview_stop();
    char16_t name[VMP_PATH_UNITS]{};
    if (forward)
        VMP_dmf_get_next_file(FILMSTRIP_MEDIA, name, VMP_PATH_UNITS);
    else
        VMP_dmf_get_prev_file(FILMSTRIP_MEDIA, name, VMP_PATH_UNITS);
    pos += forward ? 1 : -1;
    fill_window();
    decode_window();
}

// The selector: the shared dialog's two choices, the cursor on the chosen one (the keys here are
// the filmstrip's own, so the choices run nothing).
void show_selector()
{
    VMP_gfx_cmd_1a(SELECTOR_GFX);
    selector.cursor = selector.selected = choice == FILMSTRIP_CARD ? 0 : 2;
    app_osd_show_select_dialog(selector);
    printk("Storage option: %s", choice == FILMSTRIP_CARD ? "Card" : "Nand");
}

void hide_selector()
{
    VMP_gfx_cmd_1a(0);
    app_osd_hide_dialog();
}

bool card_present()
{
    uint8_t *presence = nullptr, *changed = nullptr;
    uint32_t number = 0;
    return app_get_slot_status(3, &presence, &changed, &number) == 0 && presence && (*presence & 1);
}

void select_message(hmsg_t msg)
{
    printk("___________select msg = 0x%x", unsigned(msg));
    switch (msg) {
    case KEY_PREV:
    case KEY_NEXT:
        app_play_beep(2);
        choice = card_present() ? uint8_t(choice ^ 1) : FILMSTRIP_CARD;
        show_selector();
        return;
    case KEY_CONFIRM:
        if (choice == FILMSTRIP_CARD) {
            hmsg_snd(MSG_CARD_IN);
            dly_tsk(500);
            uint32_t drive = 0;
            if (app_get_active_slot(&drive) <= 0)
                return; // no drive to browse: the selector stays
        } else {
            hmsg_snd(MSG_CARD_OUT);
        }
        hide_selector();
        chosen = 1;
        hmsg_snd(MSG_MULTI_READY);
        preview_stop();
        return;
    default: return;
    }
}

void show_dialog(app_dialog_t& d, uint32_t bit) { app_play_dialog_open(self(), d, bit, DIALOG_BITS); }
void close_dialog() { app_play_dialog_close(self(), DIALOG_BITS); }

int32_t dialog_message(hmsg_t msg)
{
    const uint32_t f2 = self().flags2;
    if (f2 & FS2_FAILED)
        return app_dialog_on_message(notice, msg);
    if (f2 & FS2_DELETE_ALL_Q)
        return app_dialog_on_message(all_question, msg);
    if (f2 & FS2_DELETE_Q)
        return app_dialog_on_message(question, msg);
    return -1;
}

void start_delete(int32_t n)
{
    applet_t& a = self();
    a.flags |= APPLET_BUSY | FLAG_DELETE_BUSY | APP_DIALOG_OPEN;
    a.flags2 |= FS2_DELETING;
    VMP_play_do_op(PLAY_STOP, 0);
    app_osd_set_delete_progress(1, uint32_t(std::max(n, 1)));
    app_osd_show_progress_dialog(progress);
    app_timer_register(SLOT_DOTS, dots_tick);
}

void reload()
{
    if (load() < 0)
        return;
}

void delete_done(bool ok)
{
    applet_t& a = self();
    a.flags &= ~(APPLET_BUSY | FLAG_DELETE_BUSY | APP_DIALOG_OPEN);
    a.flags2 &= ~FS2_DELETING;
    app_timer_unregister(SLOT_DOTS, dots_tick);
    app_osd_hide_progress_dialog(progress);
    app_switch_pending_mode();
    if (!ok) {
        show_dialog(notice, FS2_FAILED);
        return;
    }
    total = 0; // a new count: the newest file again
    reload();
}

int32_t delete_yes()
{
    close_dialog();
    if (filmstrip_is_emergency(current())) {
        notice.title = THUMB_STR_READ_ONLY;
        show_dialog(notice, FS2_FAILED);
        return 0;
    }
    if (app_play_read_only(FILMSTRIP_MEDIA, current())) {
        notice.title = THUMB_STR_READ_ONLY;
        show_dialog(notice, FS2_FAILED);
        return 0;
    }
    start_delete(1);
    const int r = VMP_dmf_del_file(FILMSTRIP_MEDIA, current());
    hmsg_snd(r >= 0 ? MW_EVT_ASYNC_DONE : MW_EVT_ASYNC_FAILED);
    return 0;
}

int32_t delete_all()
{
    close_dialog();
    show_dialog(all_question, FS2_DELETE_ALL_Q);
    return 0;
}

int32_t delete_all_yes()
{
    close_dialog();
    start_delete(total);
    const bool ok = app_play_delete_all(FILMSTRIP_MEDIA, total);
    hmsg_snd(ok ? MW_EVT_ASYNC_DONE : MW_EVT_ASYNC_FAILED);
    return 0;
}

int32_t delete_no()
{
    close_dialog();
    preview_start();
    return 0;
}

int32_t failed_ok()
{
    close_dialog();
    notice.title = THUMB_STR_DELETE_FAILED;
    total = 0;
    reload();
    return 0;
}

void delete_key()
{
    preview_stop();
    if (!running() || busy() || pos < 0)
        return;
    if (sys_status.card_changed) {
        app_play_blink(THUMB_STR_CARD_PROTECTED, BLINK_TICKS);
        return;
    }
    if (!(self().flags & APP_DIALOG_OPEN))
        show_dialog(question, FS2_DELETE_Q);
}

// A movie the decoder takes or a photo opens in the media player on the strip's list; anything
// else goes to the player of its own kind.
int32_t filmstrip_open_in_media_player(const char16_t* name)
{
    if (!app_applet_available(APP_MEDIA_PLAYER) || app_play_kind_of(name) == APP_PLAY_KIND_NONE)
        return thumb_open_file(name);
    char16_t cur[VMP_PATH_UNITS]{};
    std::char_traits<char16_t>::copy(cur, name, std::min<size_t>(std::char_traits<char16_t>::length(name), VMP_PATH_UNITS - 1));
    VMP_dmf_set_cur_file(FILMSTRIP_MEDIA, cur);
    sys_status.play_media_kind = app_play_kind_of(name) == APP_PLAY_KIND_MOVIE ? 3 : 2;
    return app_cur_applet().switch_fn(APP_MEDIA_PLAYER);
}

void open_current()
{
    preview_stop();
    if (busy()) {
        open_pending = true;
        return;
    }
    open_pending = false;
    if (pos >= 0) {
        in_player = true;
        if (filmstrip_open_in_media_player(current()) < 0)
            in_player = false;
    }
}

void drawn()
{
    applet_t& a = self();
    a.flags &= ~APPLET_BUSY;
    app_switch_pending_mode();
    if (open_pending) {
        open_current();
        return;
    }
    // Only the first page message after a load; the preview's pictures bring more.
    if (pos < 0 || !card_ready() || (a.flags & APP_DIALOG_OPEN) || (a.flags2 & FS2_DRAWN))
        return;
    a.flags2 |= FS2_DRAWN;
    refresh_info();
    show_info(true);
    preview_start();
}

void multi_ready()
{
    applet_t& a = self();
    a.flags |= APPLET_RUNNING;
    if (sys_status.pending_applet == APP_ADV_THUMBNAILS)
        sys_status.pending_applet = 0;
    disp_set_osd_mode(0);
    if (chosen && card_ready())
        reload();
}

// The card gone or reset under the browser: dialogs, a delete and the preview end, the strip goes.
void card_reset()
{
    applet_t& a = self();
    a.flags &= ~(APP_DIALOG_OPEN | APPLET_BUSY | FLAG_DELETE_BUSY);
    a.flags2 &= ~(DIALOG_BITS | FS2_DELETING | FS2_DRAWN);
    app_osd_hide_dialog();
    app_timer_unregister(SLOT_DOTS, dots_tick);
    app_osd_hide_progress_dialog(progress);
    app_osd_hide_blink_icon();
    app_play_blink_stop();
    preview_stop();
    VMP_play_do_op(PLAY_STOP, 0);
    show_info(false);
    open_pending = false;
    total = 0;
    pos = -1;
}

hmsg_t remap(hmsg_t msg)
{
    switch (msg) {
    case HMSG_USER_RECORD_BUTTON: return KEY_CONFIRM;
    case KEY_UP: return KEY_NEXT;
    case KEY_DOWN: return KEY_PREV;
    case 0xfffea000u: return 0xfffea003u;
    case 0xfffea001u: return 0xfffea002u;
    default: return msg;
    }
}

} // namespace

std::array<int32_t, FILMSTRIP_SLOTS> filmstrip_window(int32_t total_files, int32_t at)
{
    std::array<int32_t, FILMSTRIP_SLOTS> w{};
    for (int32_t i = 0; i < FILMSTRIP_SLOTS; ++i) {
        const int32_t index = at + i - FILMSTRIP_MIDDLE;
        w[size_t(i)] = total_files > 0 && at >= 0 && at < total_files && index >= 0 && index < total_files ? index : -1;
    }
    return w;
}

filmstrip_icons_t filmstrip_icons(int32_t kind, bool preview_off, const char16_t* name)
{
    const bool movie = kind == FILMSTRIP_MOVIE;
    return {movie ? BMP_MOVIE : kind == FILMSTRIP_PHOTO ? BMP_PHOTO : BMP_BLANK,
            !movie ? BMP_BLANK : preview_off ? BMP_PREVIEW_OFF : BMP_PREVIEW_ON,
            filmstrip_is_emergency(name) ? BMP_EMERGENCY : BMP_BLANK};
}

bool filmstrip_is_emergency(const char16_t* name)
{
    return name && std::u16string_view(name).find(u"EMG_") != std::u16string_view::npos;
}

std::array<disp_win_t, FILMSTRIP_SLOTS> filmstrip_cells()
{
    const auto& g = THUMB_GEOMETRY;
    std::array<disp_win_t, FILMSTRIP_SLOTS> w{};
    for (int32_t i = 0; i < FILMSTRIP_SLOTS; ++i) {
        const int32_t k = i <= FILMSTRIP_MIDDLE ? i : FILMSTRIP_SLOTS - 1 - i;
        const int32_t width = 2 * g[size_t(4 * k + 2)], height = 2 * g[size_t(4 * k + 3)];
        const int32_t x = i <= FILMSTRIP_MIDDLE ? g[size_t(4 * k)] : APP_THUMB_GRID - g[size_t(4 * k)] - width;
        w[size_t(i)] = {uint16_t(x), uint16_t(g[size_t(4 * k + 1)]), uint16_t(width), uint16_t(height)};
    }
    return w;
}

disp_win_t filmstrip_frame()
{
    const disp_win_t m = filmstrip_cells()[FILMSTRIP_MIDDLE];
    const uint16_t margin = uint16_t(THUMB_GEOMETRY[12]);
    return {uint16_t(m.x - margin), uint16_t(m.y - margin), uint16_t(m.w + 2 * margin), uint16_t(m.h + 2 * margin)};
}

uint8_t filmstrip_storage_choice() { return choice; }
int32_t filmstrip_storage_chosen() { return chosen; }
int32_t filmstrip_pos() { return pos; }
int32_t filmstrip_total() { return total; }

int32_t thumb_adv_start()
{
    applet_t& a = self();
    printk("_______________________thumb_adv_start");
    in_player = false;
    if (!(a.flags & APPLET_ROOT_INIT)) {
        a.flags |= APPLET_ROOT_INIT;
        choice = FILMSTRIP_CARD;
        sys_status.thumb_tab = THUMB_TAB_MULTI;
    }
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        app_remove_osd_windows();
        VMP_config(STM_THUMB, 0);
        hmsg_snd(MSG_MULTI_READY);
    } else if (running() && chosen) {
        VMP_config(STM_THUMB, 0);
        if (card_ready())
            reload();
        else if (sys_status.card_state <= 0) {
            app_osd_hide_msg_box();
            VMP_play_do_op(PLAY_STOP, 0);
        }
    }
    if (!chosen)
        show_selector();
    return 0;
}

int32_t thumb_adv_stop()
{
    applet_t& a = self();
    VMP_gfx_cmd_1a(0);
    VMP_gfx_hide_all();
    app_osd_hide_blink_icon();
    preview_stop();
    app_play_blink_stop();
    release_cells();
    if (!(a.flags & APPLET_RUNNING)) {
        a.flags &= ~(APP_DIALOG_OPEN | APPLET_BUSY);
        a.flags2 &= ~(DIALOG_BITS | FS2_PREVIEW_OFF);
        if (!in_player)
            chosen = 0;
        app_osd_hide_dialog();
        VMP_play_do_op(PLAY_STOP, 0);
    }
    VMP_gfx_setup_osd();
    return 0;
}

int32_t thumb_adv_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (app_play_refused(a, "Thumbnail Movie"))
        return -1;
    msg = remap(msg);
    if (!chosen && (msg & HMSG_KEY_FAMILY) == HMSG_KEY_FAMILY) {
        select_message(msg);
        return 0;
    }
    if ((a.flags & APP_DIALOG_OPEN) && !(a.flags2 & FS2_DELETING) && dialog_message(msg) == 0)
        return 0;
    switch (msg) {
    case MSG_MULTI_READY: multi_ready(); return 0;
    case KEY_NEXT: step(true); return 0;
    case KEY_PREV: step(false); return 0;
    case KEY_CONFIRM:
        if (running() && pos >= 0)
            open_current();
        return 0;
    case KEY_MENU:
        app_play_beep_wait(2);
        preview_stop();
        if (running() && !open_pending)
            a.switch_fn(APP_MENU);
        return 0;
    case KEY_DELETE: delete_key(); return 0;
    case HMSG_PLYR_THUMB_PAGE:
    case HMSG_PLYR_THUMB_PAGE_SUBST:
        if (!(a.flags2 & FS2_DELETING))
            drawn();
        return 0;
    case MW_EVT_ASYNC_DONE:
    case MW_EVT_ASYNC_FAILED:
        if (a.flags2 & FS2_DELETING)
            delete_done(msg == MW_EVT_ASYNC_DONE);
        return 0;
    case MSG_REFRESHING:
        sys_status.storage_state = DCF_REFRESHING;
        a.flags |= APPLET_BUSY;
        return 0;
    case MSG_REFRESHED:
        sys_status.storage_state = DCF_READY;
        a.flags &= ~APPLET_BUSY;
        app_switch_pending_mode();
        if (running() && chosen && a.child == 0) {
            total = 0;
            reload();
        }
        return 0;
    case MSG_USB:
        if (running())
            app_play_usb_switch(a);
        return 0;
    case MSG_CARD_PULLED:
    case MSG_CARD_RESET: card_reset(); return 0;
    default:
        app_play_jack_message(msg, running());
        return 0;
    }
}
