// The applet tree: every screen and operating mode is an applet, a static record with a message
// handler and start/stop operations, placed in the tree by its tier (0 root, 1 top-level modes, 2
// menus and progress pages, 3 menu pages, 4 overlays). One applet is current; the chain from the
// root through the child links is the active chain. Mode changes go through app_change_mode.
#pragma once

#include <cstdint>

#include "src/comsvc/app_msg.h"

// Applet flags.
inline constexpr uint32_t APPLET_BUSY = 0x1;
inline constexpr uint32_t APPLET_ROOT_INIT = 0x2;
inline constexpr uint32_t APPLET_ACTIVE = 0x4;
inline constexpr uint32_t APPLET_REPLACES_PARENT = 0x8;
inline constexpr uint32_t APPLET_BUSY80 = 0x80;
inline constexpr uint32_t APPLET_RUNNING = 0x100;

inline constexpr uint32_t APPLET_COUNT = 57;
// The message that asks the current applet to give way to sys_status.pending_applet.
inline constexpr hmsg_t HMSG_APP_DEFERRED_SWITCH = 0xf0020001u;

// Table indexes the framework names.
inline constexpr int32_t APP_ROOT = 0;
inline constexpr int32_t APP_BOOT_SPLASH = 1;
inline constexpr int32_t APP_MENU = 3;
inline constexpr int32_t APP_FORMAT = 10;
inline constexpr int32_t APP_POWER_OFF = 12;
inline constexpr int32_t APP_FIRMFL = 13;
inline constexpr int32_t APP_MVRECOVER = 14;
inline constexpr int32_t APP_CAR_RECORDER = 15;
inline constexpr int32_t APP_VIDEO_RECORDER_DSC = 16;
inline constexpr int32_t APP_VIDEO_RECORDER_DV = 17;
inline constexpr int32_t APP_NO_SENSOR = 18;
inline constexpr int32_t APP_PHOTO_CAPTURER = 20;
inline constexpr int32_t APP_MEDIA_PLAYER = 21;
inline constexpr int32_t APP_THUMBNAILS = 27;
inline constexpr int32_t APP_ADV_THUMBNAILS = 33;
inline constexpr int32_t APP_USB_IMAGE = 36;
inline constexpr int32_t APP_MSC = 37;
inline constexpr int32_t APP_USB_SEL = 38;
inline constexpr int32_t APP_AAA = 39;
inline constexpr int32_t APP_WEBCAM = 45;
inline constexpr int32_t APP_DZSCAN = 47;
inline constexpr int32_t APP_MODE_MENU_FIRST = 48; // id 49

struct applet_t {
    uint32_t id;
    int32_t tier;
    uint32_t parent; // table index of the applet this one was opened from
    uint32_t prev;   // table index of the sibling this one replaced
    uint32_t child;  // table index of the applet opened on top of this one (0 none)
    uint32_t flags;
    uint32_t flags2; // the applet's own
    int32_t (*on_message)(hmsg_t msg);
    int32_t (*switch_fn)(int32_t index);
    int32_t (*start)();
    int32_t (*stop)();
    const char* name; // the name its handler prints
};

// The operations an applet's module installs into its table record at start-up.
struct applet_ops_t {
    int32_t (*on_message)(hmsg_t msg);
    int32_t (*start)();
    int32_t (*stop)();
};

// The table: APPLET_COUNT records indexed 0-56, then a null entry.
extern applet_t* const app_applet_table[APPLET_COUNT + 1];
extern int32_t app_cur_index;

// The current applet.
applet_t& app_cur_applet();
// Puts the records back to their initial links and flags and the stand-in operations; the root
// is current again.
void app_applet_table_reset();
// Installs an applet's operations into its record (index 1-56). -1 for another index.
int32_t app_applet_install(int32_t index, const applet_ops_t& ops);
// Puts the stand-in back into a record (index 1-56), as a build without that applet has it. -1 for
// another index.
int32_t app_applet_uninstall(int32_t index);
// 1 when the applet at index has its operations (the root always has); switches to the others
// are refused.
int32_t app_applet_available(int32_t index);

uint32_t app_find_busy80();
uint32_t app_find_busy();
int32_t app_can_switch_now();
int32_t switch_to(int32_t index);
// The status record's return word: the applet the mode-menu pages 52 and 53, the play-list pages
// and the merge give the camera back to. Its ids below the mode menu are also table indexes;
// the word holds nothing else. app_return_applet answers `none` while it names no applet;
// app_set_return_applet keeps a mode-menu page or the root out of it (-1 when refused).
int32_t app_return_applet(int32_t none);
int32_t app_set_return_applet(uint32_t index);
// The applet at the modes' tier of the current chain (the current one, or the one it was opened
// over), the root when there is none.
uint32_t app_mode_level_applet();
int32_t app_change_mode(int32_t index);
