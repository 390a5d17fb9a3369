// The applet table: one record per applet with its place in the tree. The modules of the modes
// install their operations into their records at start-up; until a module has done so, its
// record holds the stand-in below and switches to it are refused.
#include <array>

#include "src/app/app_applet.h"
#include "src/app/app_boot_splash.h"
#include "src/app/app_car_rec.h"
#include "src/app/app_dzscan.h"
#include "src/app/app_firmfl.h"
#include "src/app/app_media_player.h"
#include "src/app/app_menu.h"
#include "src/app/app_mode_menu.h"
#include "src/app/app_mvrecover.h"
#include "src/app/app_image_player.h"
#include "src/app/app_jack_sel.h"
#include "src/app/app_photo_cap.h"
#include "src/app/app_poweroff.h"
#include "src/app/app_print.h"
#include "src/app/app_sound_list.h"
#include "src/app/app_sound_player.h"
#include "src/app/app_sound_rec.h"
#include "src/app/app_thumb.h"
#include "src/app/app_plist_pages.h"
#include "src/app/app_edit_merge.h"
#include "src/app/app_edit_player.h"
#include "src/app/app_plist_player.h"
#include "src/app/app_edit_picker.h"
#include "src/app/app_aaa.h"
#include "src/app/app_usb.h"
#include "src/app/app_filmstrip.h"
#include "src/app/app_video_player.h"
#include "src/app/app_video_rec.h"
#include "src/app/app_vio.h"
#include "src/app/app_webcam.h"
#include "src/app/app_yuv_rec.h"
#include "src/comsvc/printk.h"

namespace {

// The constant part of a record. The links, the second flag word and the operations are not here
// because app_applet_table_reset gives them the same starting values for every applet but the
// root.
struct applet_init_t {
    uint32_t id;
    int32_t tier;
    uint32_t flags;
    const char* name;
};

// Marks an applet that takes its parent's screen: switch_to stops the parent when such an applet
// opens and starts the switch target again when closing back to it.
constexpr uint32_t R = APPLET_REPLACES_PARENT;

// The position of a row is the applet's table index, so rows must not be reordered or left out.
// Index and id agree up to 47; there is no id 48, so from there on the id is one higher: index 48
// holds id 49 and index 56 holds id 57. Code that has an id from the mode menu must not use it as
// an index.
constexpr applet_init_t APPLET_INIT[APPLET_COUNT] = {
    {0, 0, APPLET_RUNNING | APPLET_ACTIVE | APPLET_ROOT_INIT, "root"},
    {1, 1, 0, "Boot Splash"},
    {2, 4, R, "VIO"},
    {3, 2, R, "Menu"},
    {4, 3, R, "Menu"}, // copy files to the internal storage
    {5, 3, R, "Menu"},
    {6, 3, R, "Menu"}, // clock setting
    {7, 3, R, "Menu"}, // encoder settings
    {8, 3, R, "Menu"}, // exposure value
    {9, 3, R, "Menu"}, // LCD control
    {10, 2, R, "Format"},
    {11, 2, R, "Menu"}, // default setting
    {12, 1, 0, "PowerOff"},
    {13, 1, 0, "Firmfl"},
    {14, 1, 0, "mvrecover"},
    {15, 1, 0, "Recorder"}, // the car recorder
    {16, 1, 0, "Recorder"},
    {17, 1, 0, "Recorder"},
    {18, 1, 0, "Recorder"},
    {19, 1, 0, "Recorder"},
    {20, 1, 0, "Photo capturer"},
    {21, 1, 0, "Video Player"},
    {22, 1, 0, "Video Player"},
    {23, 1, 0, "Image Player"},
    {24, 1, 0, "Sound Player"},
    {25, 1, 0, "Video Player"},
    {26, 1, 0, "Sound Player"},
    {27, 1, 0, "Thumbnail Movie"},
    {28, 1, 0, "Thumbnail Movie"},
    {29, 1, 0, "Thumbnail Movie"},
    {30, 1, 0, "Thumbnail Movie"},
    {31, 1, 0, "Thumbnail Movie"},
    {32, 1, 0, "Thumbnail Movie"},
    {33, 1, 0, "Thumbnail Movie"},
    {34, 1, 0, "Video Player"},
    {35, 2, R, "Video Player"}, // editor merge progress
    {36, 1, 0, "USB image"},
    {37, 1, 0, "MSC"},
    {38, 1, 0, "USB_SEL"},
    {39, 1, 0, "AAA"},
    {40, 1, 0, "PICTB_PRE"},
    {41, 3, R, "PICTB"},
    {42, 3, R, "PICTB"},
    {43, 2, R, "Video Player"},
    {44, 2, R, "Video Player"},
    {45, 1, 0, "USB"},
    {46, 4, R, "JACK"},
    {47, 1, 0, "DZSCAN"},
    {49, 1, 0, "Mode Menu"},
    {50, 1, 0, "Mode Menu"},
    {51, 1, 0, "Mode Menu"},
    {52, 1, 0, "Mode Menu"},
    {53, 1, 0, "Mode Menu"},
    {54, 1, 0, "Mode Menu"},
    {55, 1, 0, "Mode Menu"},
    {56, 1, 0, "Mode Menu"},
    {57, 1, 0, "Mode Menu"},
};

// The records that change at run time. Other modules reach them through the pointers in
// app_applet_table.
std::array<applet_t, APPLET_COUNT> records{};

int32_t root_on_message(hmsg_t) { return -1; }

// Runs when switch_to closes the chain down to the root and one of the closed applets had replaced
// its parent. Setting the flags again does no harm if the root was never stopped.
int32_t root_start()
{
    records[APP_ROOT].flags |= APPLET_ACTIVE | APPLET_RUNNING;
    return 0;
}

// Leaves ACTIVE and RUNNING set, so the root still counts as running when an applet that replaces
// its parent opens directly on it.
int32_t root_stop() { return 0; }

// The stand-in of an applet whose module is not part of this build yet.
int32_t standin_on_message(hmsg_t) { return -1; }
// Its address is also the mark of an applet without operations: app_applet_available compares the
// start pointer with it. An applet must therefore never install this function as its own start.
int32_t standin_start() { return -1; }
int32_t standin_stop() { return 0; }

} // namespace

// The pointers are fixed, and a reset assigns into the records in place, so a reference to a
// record stays valid across it.
applet_t* const app_applet_table[APPLET_COUNT + 1] = {
#define A(i) &records[i]
    A(0),  A(1),  A(2),  A(3),  A(4),  A(5),  A(6),  A(7),  A(8),  A(9),  A(10), A(11),
    A(12), A(13), A(14), A(15), A(16), A(17), A(18), A(19), A(20), A(21), A(22), A(23),
    A(24), A(25), A(26), A(27), A(28), A(29), A(30), A(31), A(32), A(33), A(34), A(35),
    A(36), A(37), A(38), A(39), A(40), A(41), A(42), A(43), A(44), A(45), A(46), A(47),
    A(48), A(49), A(50), A(51), A(52), A(53), A(54), A(55), A(56), nullptr,
#undef A
};

// A table index, not an id; the two differ for the mode-menu pages.
int32_t app_cur_index = 0;

// Does no range check: app_cur_index has to stay within 0-56, as entry 57 is the null one.
applet_t& app_cur_applet() { return *app_applet_table[app_cur_index]; }

void app_applet_table_reset()
{
    for (uint32_t i = 0; i < APPLET_COUNT; ++i) {
        const applet_init_t& in = APPLET_INIT[i];
        // The root gets real operations here because app_applet_install refuses index 0.
        const bool root = i == APP_ROOT;
        records[i] = applet_t{.id = in.id,
                              .tier = in.tier,
                              .parent = 0,
                              .prev = 0,
                              .child = 0,
                              .flags = in.flags,
                              .flags2 = 0,
                              .on_message = root ? root_on_message : standin_on_message,
                              .switch_fn = app_change_mode,
                              .start = root ? root_start : standin_start,
                              .stop = root ? root_stop : standin_stop,
                              .name = in.name};
    }
    // The applets this build has: their operations replace the stand-ins.
    applet_t& splash = records[APP_BOOT_SPLASH];
    // Written straight into the record, without the null check that app_applet_install makes.
    splash.on_message = boot_splash_on_message;
    splash.start = boot_splash_start;
    splash.stop = boot_splash_stop;
    applet_t& car = records[APP_CAR_RECORDER];
    car.on_message = rec_car_sensor_on_message;
    car.start = rec_car_sensor_start;
    car.stop = rec_car_sensor_stop;
    // Matches the links just cleared: with every child 0 the active chain is empty and only the
    // root can be current.
    app_cur_index = APP_ROOT;
    app_applet_install(APP_POWER_OFF, APP_POWEROFF_OPS);
    app_applet_install(APP_MVRECOVER, APP_MVRECOVER_OPS);
    app_menu_install();
    app_applet_install(APP_FIRMFL, APP_FIRMFL_OPS);
    app_applet_install(APP_PHOTO_CAPTURER, APP_PHOTO_CAP_OPS);
    app_applet_install(APP_SOUND_RECORDER, APP_SOUND_REC_OPS);
    app_applet_install(APP_VIDEO_RECORDER_DSC, APP_VIDEO_REC_OPS);
    app_applet_install(APP_VIDEO_RECORDER_DV, APP_DV_REC_OPS);
    app_applet_install(APP_NO_SENSOR, APP_YUV_REC_OPS);
    app_mode_menu_install();
    app_applet_install(APP_VIO, APP_VIO_OPS);
    app_applet_install(APP_VIDEO_PLAYER, APP_VIDEO_PLAYER_OPS);
    app_applet_install(APP_MEDIA_PLAYER, APP_MEDIA_PLAYER_OPS);
    app_applet_install(APP_THUMBNAILS, APP_THUMB_OPS);
    app_applet_install(APP_EDIT_PICKER, APP_EDIT_PICKER_OPS);
    app_applet_install(APP_THUMB_PLIST_BROWSER, APP_PLIST_BROWSER_OPS);
    app_applet_install(APP_PLIST_NEW, APP_PLIST_NEW_OPS);
    app_applet_install(APP_PLIST_ADD, APP_PLIST_ADD_OPS);
    app_applet_install(APP_PLIST_PLAYER, APP_PLIST_PLAYER_OPS);
    app_applet_install(APP_EDIT_PLAYER, APP_EDIT_PLAYER_OPS);
    app_applet_install(APP_MERGE, APP_EDIT_MERGE_OPS);
    app_applet_install(APP_IMAGE_PLAYER, APP_IMAGE_PLAYER_OPS);
    app_applet_install(APP_ADV_THUMBNAILS, APP_FILMSTRIP_OPS);
    app_applet_install(APP_SOUND_PLAYER, APP_SOUND_PLAYER_OPS);
    app_applet_install(APP_AUDIO_PLAYER, APP_AUDIO_PLAYER_OPS);
    app_applet_install(APP_AUDIO_LIST, APP_AUDIO_LIST_OPS);
    app_applet_install(APP_SOUND_LIST, APP_SOUND_LIST_OPS);
    app_applet_install(APP_LIST_PROTECT, APP_LIST_PROTECT_OPS);
    app_applet_install(APP_JACK, APP_JACK_OPS);
    app_applet_install(APP_DZSCAN, APP_DZSCAN_OPS);
    app_applet_install(APP_USB_SEL, APP_USB_SEL_OPS);
    app_applet_install(APP_MSC, APP_MSC_OPS);
    app_applet_install(APP_USB_IMAGE, APP_USB_IMAGE_OPS);
    app_applet_install(APP_AAA, APP_AAA_OPS);
    app_applet_install(APP_WEBCAM, APP_WEBCAM_OPS);
    app_applet_install(APP_PRINT_VIEW, APP_PRINT_VIEW_OPS);
    app_applet_install(APP_PRINT_JOB, APP_PRINT_JOB_OPS);
    app_applet_install(APP_PRINT_NUMERIC, APP_PRINT_NUMERIC_OPS);
}

int32_t app_applet_install(int32_t index, const applet_ops_t& ops)
{
    if (index <= APP_ROOT || index >= int32_t(APPLET_COUNT) || !ops.on_message || !ops.start || !ops.stop)
        return -1;
    applet_t& a = records[uint32_t(index)];
    a.on_message = ops.on_message;
    a.start = ops.start;
    a.stop = ops.stop;
    return 0;
}

int32_t app_applet_uninstall(int32_t index)
{
    // Goes through the install, so the same index range applies and the root cannot lose its
    // operations.
    return app_applet_install(index, {standin_on_message, standin_start, standin_stop});
}

int32_t app_applet_available(int32_t index)
{
    if (index < 0 || index >= int32_t(APPLET_COUNT))
        return 0;
    // Only the start operation decides. The root passes because it has root_start.
    return records[uint32_t(index)].start != standin_start ? 1 : 0;
}

namespace {
// Fills the table during static initialisation. The order between source files is not fixed there,
// so a static constructor elsewhere must not count on finding the records filled.
struct table_init {
    table_init() { app_applet_table_reset(); }
} table_init_once;
} // namespace
