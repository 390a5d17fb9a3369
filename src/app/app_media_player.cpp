// The media player's messages, start and stop. The hosted player keeps its own list, dialogs,
// timers and pipe; this applet chooses which one runs, keeps the mixed list's current file in
// step with it and takes the keys that belong to the mixed list.
#include "src/app/app_media_player.h"

#include <algorithm>
#include <string>

#include "src/app/app_filmstrip.h"
#include "src/app/app_image_player.h"
#include "src/app/app_osd.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_video_player.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "sim/kernel/itron.h"

namespace {

constexpr uint32_t ROOT_PHOTOS = 0, ROOT_MOVIES = 2, ROOT_MIXED = APP_MEDIA_MIXED;
constexpr uint32_t STR_READ_ONLY = 450;

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_RECORD = 0xfffe000cu, KEY_CONFIRM = 0xfffe0011u, KEY_DELETE = 0xfffe0026u;
constexpr hmsg_t KEY_PAUSE_OR_BACK = 0xfffe0015u, KEY_LEAVE = 0xfffe003au;
constexpr hmsg_t REL_UP = 0xfffea000u, REL_DOWN = 0xfffea001u, REL_PREV = 0xfffea002u, REL_NEXT = 0xfffea003u;
constexpr hmsg_t MSG_IGNORED_A = 0xfffe000du, MSG_IGNORED_B = 0x4004000bu;
constexpr hmsg_t MSG_START = 7;

// The hosted players by kind: their table index and operations.
struct host_t {
    int32_t index;
    applet_ops_t ops;
    uint32_t deleting_bit;
};
constexpr host_t HOSTS[] = {
    {APP_VIDEO_PLAYER, APP_VIDEO_PLAYER_OPS, VPLAY2_DELETING},
    {APP_IMAGE_PLAYER, APP_IMAGE_PLAYER_OPS, IPLAY2_DELETING},
};

media_kind_t kind{};
media_player_ctx_t ctx{};

const app_dialog_item_t OK{DLG_STR_OK, media_player_notice_ok};
app_dialog_t notice{1, STR_READ_ONLY, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &OK}};

applet_t& self() { return *app_applet_table[APP_MEDIA_PLAYER]; }
bool running() { return self().flags & APPLET_RUNNING; }
bool shown(int32_t k) { return k == APP_PLAY_KIND_MOVIE || k == APP_PLAY_KIND_PHOTO; }
const host_t& host_of(int32_t k) { return HOSTS[k == APP_PLAY_KIND_MOVIE ? 0 : 1]; }
applet_t& hosted(int32_t k) { return *app_applet_table[host_of(k).index]; }


void leave()
{
    self().flags &= ~APPLET_BUSY;
    app_play_leave(self(), APP_MEDIA_PLAYER);
}

// The hosted player's own current file (what it shows now).
const char16_t* hosted_name(int32_t k)
{
    return k == APP_PLAY_KIND_MOVIE ? video_player_ctx().cur_name : image_player_ctx().cur_name;
}

// The hosted player started on this screen: it returns where the media player returns, and its
// start configures its pipe and posts the start message, which arrives here and is handed on.
void attach(int32_t k)
{
    applet_t& h = hosted(k);
    h.prev = self().prev;
    h.parent = self().parent;
    h.child = 0;
    app_play_make_own_current(k, ctx.cur_name);
    host_of(k).ops.start();
    kind.cur = k;
}

// The hosted player torn down fully (it leaves the chain).
void detach()
{
    if (!shown(kind.cur))
        return;
    applet_t& h = hosted(kind.cur);
    h.flags &= ~APPLET_RUNNING;
    host_of(kind.cur).ops.stop();
    h.flags &= ~(APPLET_ACTIVE | APPLET_BUSY);
    kind.cur = APP_PLAY_KIND_NONE;
}

// The mixed list's current file read, stepping backward over what is neither movie nor photo.
int32_t read_current()
{
    const int n = std::max(VMP_dmf_get_file_amount(ROOT_MIXED), 0);
    VMP_dmf_get_cur_file(ROOT_MIXED, ctx.cur_name, VMP_PATH_UNITS);
    for (int i = 0; i < n; ++i) {
        const int32_t k = app_play_kind_of(ctx.cur_name);
        if (shown(k)) {
            ctx.cur_index = uint32_t(std::max(VMP_dmf_get_cur_id(ROOT_MIXED), 0));
            return k;
        }
        VMP_dmf_get_prev_file(ROOT_MIXED, ctx.cur_name, VMP_PATH_UNITS);
    }
    return APP_PLAY_KIND_NONE;
}

// The hosted player moved on by itself (end of a movie, a delete): the mixed list follows it.
void follow_hosted()
{
    if (!shown(kind.cur) || !running())
        return;
    const char16_t* name = hosted_name(kind.cur);
    if (!name[0] || app_play_same_name(name, ctx.cur_name))
        return;
    std::copy_n(name, VMP_PATH_UNITS, ctx.cur_name);
    char16_t packed[VMP_PATH_UNITS];
    std::copy_n(name, VMP_PATH_UNITS, packed);
    VMP_dmf_set_cur_file(ROOT_MIXED, packed);
}

// Opens ctx.cur_name of kind k in the player already running for that kind.
void reopen_same_kind(int32_t k)
{
    app_play_make_own_current(k, ctx.cur_name);
    if (k == APP_PLAY_KIND_MOVIE) {
        std::copy_n(ctx.cur_name, VMP_PATH_UNITS, video_player_ctx().cur_name);
        hosted(k).flags &= ~APPLET_BUSY;
        VMP_play_do_op(PLAY_OP_STOP, 1);
        video_player_open_file(2);
    } else {
        image_player_open_file(0);
    }
}

media_route_state_t route_state()
{
    media_route_state_t s{};
    s.playing = sys_status.play_state == 0;
    s.normal_speed = sys_status.play_speed == PLAY_SPEED_NORMAL;
    if (kind.cur == APP_PLAY_KIND_MOVIE) {
        s.pan = hosted(kind.cur).flags2 & VPLAY2_PAN;
    } else if (kind.cur == APP_PLAY_KIND_PHOTO) {
        const uint32_t f2 = hosted(kind.cur).flags2;
        s.zoomed = f2 & IPLAY2_ZOOMED;
        s.slide_show = f2 & IPLAY2_SHOW;
        s.decoding = f2 & IPLAY2_DECODING;
    }
    return s;
}

void delete_key(hmsg_t msg)
{
    applet_t& a = self();
    if (filmstrip_is_emergency(ctx.cur_name)) {
        // An emergency clip is kept: a movie is paused under the notice as under a question.
        if (kind.cur == APP_PLAY_KIND_MOVIE && sys_status.play_state == 0 && VMP_play_do_op(PLAY_OP_PAUSE, 0) >= 0) {
            sys_status.play_state = 1;
            video_player_speed_icon();
            hosted(kind.cur).flags &= ~APPLET_BUSY;
        }
        if (!(a.flags & APP_DIALOG_OPEN))
            app_play_dialog_open(a, notice, MPLAY2_NOTICE, MPLAY2_NOTICE);
        return;
    }
    host_of(kind.cur).ops.on_message(msg);
}

void start_message()
{
    applet_t& a = self();
    if (running())
        return;
    a.flags |= APPLET_RUNNING;
    if (!shown(kind.cur)) {
        printk("No valid files.");
        a.flags &= ~APPLET_RUNNING;
        leave();
        return;
    }
    host_of(kind.cur).ops.on_message(MSG_START);
}

// Hands a message to the hosted player and follows where it went.
int32_t hand_on(hmsg_t msg)
{
    const int32_t r = host_of(kind.cur).ops.on_message(msg);
    if (app_cur_index == APP_MEDIA_PLAYER)
        follow_hosted();
    return r;
}

} // namespace

media_kind_t& media_player_kind() { return kind; }
media_player_ctx_t& media_player_ctx() { return ctx; }
app_dialog_t& media_player_notice_dialog() { return notice; }

hmsg_t media_player_remap(hmsg_t msg)
{
    switch (msg) {
    case KEY_UP: return KEY_PREV;
    case KEY_DOWN: return KEY_NEXT;
    case KEY_RECORD: return KEY_CONFIRM;
    case REL_UP: return REL_PREV;
    case REL_DOWN: return REL_NEXT;
    default: return msg;
    }
}

media_route media_player_route(int32_t k, hmsg_t msg, const media_route_state_t& s)
{
    if (msg == MSG_IGNORED_A || msg == MSG_IGNORED_B)
        return media_route::ignore;
    if (msg == KEY_LEAVE)
        return media_route::leave;
    if (msg == KEY_DELETE)
        return media_route::delete_key;
    const bool prev_next = msg == KEY_PREV || msg == KEY_NEXT;
    const media_route step = msg == KEY_PREV ? media_route::step_prev : media_route::step_next;
    if (k == APP_PLAY_KIND_MOVIE) {
        if (msg == KEY_CONFIRM)
            return !s.pan && s.playing && s.normal_speed ? media_route::post_pause : media_route::forward;
        if (msg == KEY_PAUSE_OR_BACK)
            return media_route::as_pause;
        if (prev_next)
            return !s.pan && !s.playing ? step : media_route::forward;
        return media_route::forward;
    }
    if (k == APP_PLAY_KIND_PHOTO) {
        if (msg == KEY_PAUSE_OR_BACK)
            return media_route::as_pause;
        if (prev_next) {
            if (s.slide_show)
                return media_route::ignore;
            if (s.zoomed)
                return media_route::forward;
            return s.decoding ? media_route::ignore : step;
        }
        return media_route::forward;
    }
    return media_route::ignore;
}

int32_t media_player_step(bool forward)
{
    const int n = std::max(VMP_dmf_get_file_amount(ROOT_MIXED), 0);
    char16_t name[VMP_PATH_UNITS]{};
    std::copy_n(ctx.cur_name, VMP_PATH_UNITS, name);
    int32_t k = APP_PLAY_KIND_NONE;
    for (int i = 0; i < n && !shown(k); ++i) {
        if (forward)
            VMP_dmf_get_next_file(ROOT_MIXED, name, VMP_PATH_UNITS);
        else
            VMP_dmf_get_prev_file(ROOT_MIXED, name, VMP_PATH_UNITS);
        k = app_play_kind_of(name);
    }
    if (!shown(k))
        return -1;
    if (app_play_same_name(name, ctx.start_name) && ctx.total == 1)
        return 0;
    kind.next = k;
    std::copy_n(name, VMP_PATH_UNITS, ctx.cur_name);
    ctx.cur_index = uint32_t(std::max(VMP_dmf_get_cur_id(ROOT_MIXED), 0));
    printk("Start playing %s", app_play_ascii(ctx.cur_name).c_str());
    if (kind.next != kind.cur) {
        // Another kind: the other player takes the screen and its pipe.
        if (kind.cur == APP_PLAY_KIND_PHOTO)
            media_player_osd(4);
        detach();
        VMP_gfx_hide_all();
        VMP_gfx_setup_osd();
        kind.prev = kind.next;
        attach(kind.next);
        kind.cur = kind.prev;
        return 0;
    }
    kind.prev = kind.next;
    reopen_same_kind(kind.next);
    kind.cur = kind.prev;
    return 0;
}

int32_t media_player_notice_ok()
{
    app_play_dialog_close(self(), MPLAY2_NOTICE);
    if (kind.cur == APP_PLAY_KIND_MOVIE && sys_status.play_state != 1 && sys_status.play_state != 2)
        video_player_resume();
    return 0;
}

int32_t media_player_start()
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        sys_status.player_active = 1;
        kind = media_kind_t{};
        ctx.total = 0;
        kind.next = read_current();
        std::copy_n(ctx.cur_name, VMP_PATH_UNITS, ctx.start_name);
        ctx.total = std::max(VMP_dmf_get_file_amount(ROOT_PHOTOS), 0) + std::max(VMP_dmf_get_file_amount(ROOT_MOVIES), 0);
        sys_status.play_dir = 0;
        if (shown(kind.next)) {
            attach(kind.next);
        } else {
            // Nothing to show: the start message still comes and takes the applet back.
            hmsg_snd(MSG_START);
        }
        return 0;
    }
    if (shown(kind.cur)) {
        // Back from the menu: the hosted player brings its picture back (a photo with the
        // transition command and this applet's photo rows; a movie with its layer, its zoom
        // undone when the output changed meanwhile, and the time and movie rows, the factor
        // among them).
        hosted(kind.cur).child = 0;
        host_of(kind.cur).ops.start();
    }
    return 0;
}

int32_t media_player_stop()
{
    applet_t& a = self();
    if (shown(kind.cur)) {
        if (running()) {
            host_of(kind.cur).ops.stop();
        } else {
            if (kind.cur == APP_PLAY_KIND_PHOTO)
                media_player_osd(4);
            detach();
        }
    }
    if (!running()) {
        sys_status.player_active = 0;
        app_play_dialog_close(a, MPLAY2_NOTICE);
        app_osd_hide_dialog();
        kind = media_kind_t{};
    }
    return 0;
}

int32_t media_player_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (app_play_refused(a, "Video Player"))
        return -1;
    if ((a.flags & APP_DIALOG_OPEN) && (a.flags2 & MPLAY2_NOTICE))
        return app_dialog_on_message(notice, msg) == 0 ? 0 : 0;
    if (msg == MSG_START) {
        start_message();
        return 0;
    }
    if (!shown(kind.cur)) {
        dly_tsk(0);
        return 0;
    }
    // The hosted player's own dialogs and deletes keep every message until they end.
    const applet_t& h = hosted(kind.cur);
    if ((h.flags & APP_DIALOG_OPEN) || (h.flags2 & host_of(kind.cur).deleting_bit))
        return hand_on(msg);
    msg = media_player_remap(msg);
    switch (media_player_route(kind.cur, msg, route_state())) {
    case media_route::ignore: dly_tsk(0); return 0;
    case media_route::forward: return hand_on(msg);
    case media_route::as_pause: return hand_on(KEY_UP);
    case media_route::post_pause: hmsg_snd(KEY_PAUSE_OR_BACK); return 0;
    case media_route::step_prev: media_player_step(false); return 0;
    case media_route::step_next: media_player_step(true); return 0;
    case media_route::leave: leave(); return 0;
    case media_route::delete_key: delete_key(msg); return 0;
    }
    return 0;
}
