// The still-image applet (36): the PC browses the camera's photo folders over the still-image
// class while the camera stays off the card; the pulled cable brings the preview back.
#include <algorithm>
#include <string>
#include <vector>

#include "src/app/app_card.h"
#include "src/app/app_msg.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_usb.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_player.h"
#include "src/usb/msc.h"
#include "src/usb/pb_folders.h"

namespace {

constexpr hmsg_t HMSG_USB_RESET = 0x00030002u;
constexpr uint32_t KIND_MOVIES_AND_PHOTOS = 3;
constexpr uint8_t ATTR_DIR = 0x10;
constexpr int FIND_ALL = 0x7f;
constexpr size_t DCF_DIR_NAME = 8; // "100ABCDE"
// The slots whose card messages this applet takes while the PC holds the class.
constexpr uint32_t CARD_SLOTS[] = {0, 2, 3, 4, 8, 11};

applet_t& self() { return *app_applet_table[APP_USB_IMAGE]; }

bool is_dcf_dir(std::u16string_view n)
{
    if (n.size() != DCF_DIR_NAME || n[0] < u'1' || n[0] > u'9')
        return false;
    return std::all_of(n.begin(), n.begin() + 3, [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// The DCF folders of the active card, in number order.
std::vector<std::u16string> dcf_folders()
{
    std::vector<std::u16string> out;
    uint32_t drive = 0;
    app_get_active_slot(&drive);
    if (drive == 0)
        return out;
    const std::u16string root = std::u16string(1, char16_t(u'A' + (drive - 1))) + u":\\DCIM";
    const std::u16string pattern = root + u"\\*";
    const ff_wide_names wide;
    FF_DTA dta{};
    for (int r = ff_findfirst(pattern.c_str(), FIND_ALL, &dta); r >= 0; r = ff_findnext(&dta)) {
        if (!(dta.attr & ATTR_DIR))
            continue;
        const auto* lname = reinterpret_cast<const char16_t*>(dta.lname);
        const std::u16string_view name(lname[0] ? lname : reinterpret_cast<const char16_t*>(dta.name));
        if (is_dcf_dir(name))
            out.push_back(root + u"\\" + std::u16string(name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The folder of the current photo or movie: its path up to the last "\"; empty when there is none.
std::u16string current_folder()
{
    char16_t name[VMP_PATH_UNITS]{};
    if (VMP_dmf_get_cur_file(KIND_MOVIES_AND_PHOTOS, name, VMP_PATH_UNITS) < 0)
        return {};
    name[VMP_PATH_UNITS - 1] = 0;
    const std::u16string path(name);
    const size_t cut = path.rfind(u'\\');
    return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

// The folders the host is offered now (the responder lists their files as the class starts).
std::vector<std::u16string> g_offered;

std::vector<std::u16string> folders_to_offer()
{
    const std::vector<std::u16string> all = dcf_folders();
    if (sys_status.pref->usb_all_folders)
        return all;
    // Without a current file (nothing browsed yet) the newest folder stands for it.
    std::u16string cur = current_folder();
    if (cur.empty() && !all.empty())
        cur = all.back();
    return cur.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{cur};
}

void offer_folders()
{
    pb_reset_folder_list();
    g_offered = folders_to_offer();
    for (const std::u16string& f : g_offered)
        if (pb_add_folder(f.c_str()) == -2)
            break;
}

// A card that comes while the class runs (a camera started with its cable in meets the SD card
// after its internal drive): the host is offered its folders, through a new start of the class,
// as the responder takes its objects then.
void card_came(uint32_t slot)
{
    app_card_insert(slot);
    if (folders_to_offer() == g_offered)
        return;
    offer_folders();
    app_usb_restart_class(mw_usb_start_image_class);
}

bool card_slot(uint32_t slot)
{
    return std::find(std::begin(CARD_SLOTS), std::end(CARD_SLOTS), slot) != std::end(CARD_SLOTS);
}

void cable_removed()
{
    applet_t& a = self();
    sys_status.card_state = 0;
    app_usb_cable_note(a);
    // A mode asked for while the PC held the camera is taken now.
    app_switch_pending_mode();
    if (sys_status.pending_applet != 0 || app_cur_index != APP_USB_IMAGE)
        return;
    // The car camera goes back to its own recorder, whatever powered it.
    a.switch_fn(app_usb_return_applet(false));
}

} // namespace

int32_t usb_image_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("USB image handles message for other application!");
        return -1;
    }
    const uint32_t slot = (msg >> 8) & 0xff;
    if ((msg & 0xffff00ffu) == (HMSG_CARD_FAMILY | HMSG_CARD_INSERTED) && card_slot(slot)) {
        if (a.flags & APPLET_RUNNING)
            card_came(slot);
        else
            app_card_insert(slot);
        return 0;
    }
    if ((msg & 0xffff00ffu) == (HMSG_CARD_FAMILY | HMSG_CARD_REMOVED) && card_slot(slot) && slot != 0) {
        app_card_removed(slot);
        return 0;
    }
    if (app_usb_common_message(a, msg))
        return 0;
    if (msg == HMSG_USB_DETECT_REMOVE)
        cable_removed();
    else if (msg == HMSG_USB_RESET)
        app_usb_restart_class(mw_usb_start_image_class);
    return 0;
}

int32_t usb_image_start()
{
    applet_t& a = self();
    a.flags |= APPLET_ROOT_INIT | APPLET_ACTIVE;
    app_usb_screen_enter(USB_OBJ_CONNECTING);
    offer_folders();
    app_usb_restart_class(mw_usb_start_image_class);
    sys_status.usb_active_flag = USB_CLASS_RUNNING_STATE;
    a.flags |= APPLET_RUNNING;
    return 0;
}

int32_t usb_image_stop()
{
    // Stopped under a page that takes the screen for a while, the applet still runs: the PC keeps
    // the class and its folders.
    const bool running = (self().flags & APPLET_RUNNING) != 0;
    app_usb_screen_leave();
    if (running)
        return 0;
    pb_reset_folder_list();
    g_offered.clear();
    app_usb_release_class();
    sys_status.usb_active_flag = USB_CLASS_NONE;
    // The card comes back to the camera as if it had just been put in.
    uint32_t drive = 0;
    app_get_active_slot(&drive);
    if (drive != 0)
        app_card_probe_slot(drive - 1);
    return 0;
}
