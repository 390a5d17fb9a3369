// Each page is its own applet: moving to a neighbour is a switch between siblings, so a page's
// start shows its picture and its stop lets it go.
#include "src/app/app_mode_menu.h"

#include <utility>

#include "sim/kernel/itron.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_special_jack.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"

namespace {

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_LEFT = 0xfffe0002u, KEY_RIGHT = 0xfffe0003u;
constexpr hmsg_t KEY_OK = 0xfffe0011u, KEY_IGNORED = 0xfffe000fu;
constexpr uint32_t FLAGS2_PICTURE = 0x4;
constexpr uint8_t SENSOR_MODE_FIRST = 1, SENSOR_MODE_LAST = 19;

// Per page (in page order): the applet OK enters (0: the status record's return applet), and
// whether it records (the sensor must be there for it).
struct page_t {
    int32_t target;
    bool records;
};
// Pages 3 and 4 (ids 52 and 53) have target 0, so their destination is looked up when OK is
// pressed.
constexpr page_t PAGES[MODE_MENU_PAGES] = {
    {16, true}, {20, false}, {19, true}, {0, false}, {0, false}, {29, false}, {28, false}, {18, false}, {3, false},
};

applet_t& page_applet(int32_t page) { return *app_applet_table[APP_MODE_MENU_FIRST + page]; }

// Grid moves by the page's place k = id - 49: right, left, down, up.
constexpr uint32_t STEP[4] = {1, 8, 3, 6};

// A recording page does nothing while the sensor mode is outside 1 to 19; this check comes before
// the target's, so that refusal leaves no log line.
void enter_mode(int32_t page)
{
    const uint32_t id = MODE_MENU_FIRST_ID + uint32_t(page);
    const int32_t target = mode_menu_target(id);
    if (PAGES[page].records) {
        if (sys_status.sensor_mode < SENSOR_MODE_FIRST || sys_status.sensor_mode > SENSOR_MODE_LAST)
            return;
        if (app_pref_live()->flicker == 0)
            VMP_simg_cmd_887(1);
    }
    if (target < 0) {
        printk("Mode Menu: no applet to return to");
        return;
    }
    page_applet(page).switch_fn(target);
}

// The operations table's callbacks carry no page number, so each page gets its own instance with
// the number fixed as P.
template <int32_t P>
int32_t on_message_of(hmsg_t m)
{
    return mode_menu_on_message(P, m);
}
template <int32_t P>
int32_t start_of()
{
    return mode_menu_start(P);
}
template <int32_t P>
int32_t stop_of()
{
    return mode_menu_stop(P);
}
// The sequence 0 to 8 expands to one entry per page, so an entry's position equals its page
// number.
template <int32_t... P>
constexpr std::array<applet_ops_t, sizeof...(P)> ops_of(std::integer_sequence<int32_t, P...>)
{
    return {applet_ops_t{on_message_of<P>, start_of<P>, stop_of<P>}...};
}

} // namespace

const std::array<applet_ops_t, MODE_MENU_PAGES> APP_MODE_MENU_OPS =
    ops_of(std::make_integer_sequence<int32_t, MODE_MENU_PAGES>{});

int32_t mode_menu_index(uint32_t id) { return APP_MODE_MENU_FIRST + int32_t(id - MODE_MENU_FIRST_ID); }

// The id must be at least 49, as the subtraction is unsigned. Id 57 going right has k = 8, and 9
// modulo 9 leads back to 49.
uint32_t mode_menu_neighbour(uint32_t id, int direction)
{
    const uint32_t k = id - MODE_MENU_FIRST_ID;
    return MODE_MENU_FIRST_ID + (k + STEP[direction & 3]) % uint32_t(MODE_MENU_PAGES);
}

// The id indexes the page table unchecked, so it must lie in 49 to 57.
int32_t mode_menu_target(uint32_t id)
{
    const page_t& p = PAGES[id - MODE_MENU_FIRST_ID];
    if (p.target != 0)
        return p.target;
    return app_return_applet(-1);
}

int32_t mode_menu_open()
{
    // The return applet is recorded before the switch, because the pages with target 0 read it
    // later.
    app_set_return_applet(app_mode_level_applet());
    return app_cur_applet().switch_fn(APP_MODE_MENU_FIRST);
}

// The start message requests the picture and marks the page busy; the shown message ends that, and
// until then arrow keys and OK are dropped, not queued. Jack messages are offered first, even
// while busy.
int32_t mode_menu_on_message(int32_t page, hmsg_t msg)
{
    applet_t& a = page_applet(page);
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("Mode Menu handles message for other application!");
        return -1;
    }
    if (app_special_jack_message(a, msg))
        return 0;
    const uint32_t id = MODE_MENU_FIRST_ID + uint32_t(page);
    const bool busy = (a.flags & APPLET_BUSY) != 0;
    switch (msg) {
    case HMSG_MODE_MENU_START:
        // The running flag keeps a repeated start message from opening the picture again.
        if (!(a.flags & APPLET_RUNNING)) {
            // Busy is set before the picture is requested, so the failure branch below can clear
            // it and no later step sets it again.
            a.flags |= APPLET_RUNNING | APPLET_BUSY;
            // A picture that does not open never answers: the page takes keys at once.
            if (app_show_mode_menu_jpeg(uint32_t(page)) < 0) {
                printk("Mode Menu: picture %d cannot be shown", int(page));
                a.flags &= ~APPLET_BUSY;
            }
        }
        return 0;
    case HMSG_MODE_MENU_SHOWN: a.flags &= ~APPLET_BUSY; return 0;
    case KEY_RIGHT:
    case KEY_LEFT:
    case KEY_DOWN:
    case KEY_UP: {
        if (busy)
            return 0;
        // These numbers are positions in STEP, so their order must match that table.
        const int direction = msg == KEY_RIGHT ? 0 : msg == KEY_LEFT ? 1 : msg == KEY_DOWN ? 2 : 3;
        a.switch_fn(mode_menu_index(mode_menu_neighbour(id, direction)));
        return 0;
    }
    case KEY_OK:
        if (!busy)
            enter_mode(page);
        return 0;
    case KEY_IGNORED: return 0;
    default: dly_tsk(0); return 0;
    }
}

// Prepares the screen and flags but leaves the picture to the message handler, which rejects
// messages unless the active flag is set; hence the flag goes up before the message is sent.
int32_t mode_menu_start(int32_t page)
{
    applet_t& a = page_applet(page);
    if (sys_status.playback_picture == 1)
        VMP_play_cmd_20d(0);
    a.flags |= APPLET_ROOT_INIT;
    // Hiding the objects and configuring playback happen only if the page is not yet active, so
    // starting an active page again skips both.
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        VMP_gfx_hide_all();
        VMP_config(STM_PLAY, STM_PHOTO_PLYR);
    }
    a.flags2 |= FLAGS2_PICTURE;
    // The page's first message: it shows the picture once the page is current.
    hmsg_snd(HMSG_MODE_MENU_START);
    return 0;
}

// Undoes the picture flag set by start and, when the playback picture status is 1, sends the same
// player command as start does.
int32_t mode_menu_stop(int32_t page)
{
    applet_t& a = page_applet(page);
    if (sys_status.playback_picture == 1)
        VMP_play_cmd_20d(0);
    a.flags2 &= ~FLAGS2_PICTURE;
    return 0;
}

// Page p goes to index 48 + p, the same sum page_applet uses to find it.
void app_mode_menu_install()
{
    for (int32_t p = 0; p < MODE_MENU_PAGES; ++p)
        app_applet_install(APP_MODE_MENU_FIRST + p, APP_MODE_MENU_OPS[size_t(p)]);
}
