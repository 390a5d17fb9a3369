// The print page: hands the chosen action's job to the PictBridge service, then follows the
// printer's device and job status until the job ends, fails or is cancelled.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "src/app/app_menu.h"
#include "src/app/app_menu_rows.h"
#include "src/app/app_msg.h"
#include "src/app/app_print.h"
#include "src/app/app_play_common.h"
#include "src/app/app_print_caps.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff_names.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_player.h"
#include "src/usb/dps_engine.h"
#include "src/usb/dps_record.h"
#include "src/usb/pb_client.h"
#include "src/usb/pb_folders.h"
#include "src/usb/pd_object.h"
#include "src/usb/pd_service.h"
#include "src/usb/pd_storage.h"
#include "sim/kernel/itron.h"

namespace {

constexpr uint32_t ROOT_PHOTOS = 0;
constexpr hmsg_t KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u, KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
// White with a black outline, as the layout gives the status lines.
constexpr uint32_t TEXT_COLOUR[2] = {2, 1};
constexpr uint32_t OBJ_PRINT_ICON = 193, OBJ_PRINT = 345, OBJ_CANCEL_ICON = 346, OBJ_CANCEL = 347;
constexpr int32_t SLOT_NOW = 3, SLOT_INDEX = 4, SLOT_ALL = 5;
constexpr uint32_t TITLE_OF_SLOT[3] = {926, 927, 928};
constexpr int FINISHED_MS = 2000;

int32_t g_slot = SLOT_NOW;
char16_t g_path[VMP_PATH_UNITS]{};
char g_date[64]{};
char16_t g_file_name[VMP_PATH_UNITS]{};

applet_t& self() { return *app_applet_table[APP_PRINT_JOB]; }
uint32_t& flags2() { return self().flags2; }

void show(uint32_t obj, uint32_t str)
{
    VMP_gfx_set_obj_string(obj, str);
    VMP_gfx_show_obj(obj);
}

void show_error(uint32_t title, uint32_t line)
{
    show(PJOB_OBJ_TITLE, title);
    show(PJOB_OBJ_LINE, line);
    flags2() |= PJOB2_ERROR;
}

// A file the printer can take: one of the types 0, 1 or 3 among those it offers.
bool printable_type()
{
    for (uint32_t t : print_caps_list(PRINT_LIST_FILE_TYPE))
        if (t == 0 || t == 1 || t == 3)
            return true;
    return false;
}

// The narrow form of a DMF path; false for a character the DPS paths cannot carry.
bool narrow(const char16_t* in, char* out, size_t size)
{
    size_t i = 0;
    for (; in[i] && i + 1 < size; ++i) {
        if (in[i] >= 0x80)
            return false;
        out[i] = char(in[i]);
    }
    out[i] = 0;
    return in[i] == 0;
}

print_job_t job_from_settings(uint32_t copies)
{
    const print_settings_t& s = print_settings();
    print_job_t j{};
    j.path = g_path;
    j.one = 1;
    j.copies = copies;
    j.paper_size = s.paper_size;
    j.paper_type = s.paper_type;
    j.quality = s.quality;
    j.optimize = s.optimize;
    j.date = g_date;
    j.file_name = g_file_name;
    return j;
}

// The photo's information, read by the file manager's UTF-16 path.
bool media_info(const char16_t* path, fmt_media_info_t& info)
{
    const ff_wide_names wide;
    return VMP_get_media_info(path, &info) >= 0 && info.kind == FMT_INFO_IMAGE;
}

// The current photo into the job's path, the texts cleared; false (the file error shown) without
// one or when the printer takes none of the photo file types.
bool take_current_photo()
{
    g_date[0] = 0;
    g_file_name[0] = 0;
    if (VMP_dmf_get_cur_file(ROOT_PHOTOS, g_path, VMP_PATH_UNITS) < 0 || !g_path[0] || !printable_type()) {
        show_error(PJOB_STR_FILE_RELATED, PJOB_STR_FILE_UNAVAILABLE);
        return false;
    }
    g_path[VMP_PATH_UNITS - 1] = 0;
    return true;
}

void print_now()
{
    const print_settings_t& s = print_settings();
    if (!take_current_photo())
        return;
    fmt_media_info_t info{};
    if (s.date_print == 2 && media_info(g_path, info)) {
        print_date_from_media(info.image.date_text, sizeof info.image.date_text, g_date, sizeof g_date);
        printk("print date %s", g_date);
    }
    if (s.file_name_print == 2) {
        const char16_t* name = g_path;
        for (const char16_t* p = g_path; *p; ++p)
            if (*p == u'\\')
                name = p + 1;
        std::memcpy(g_file_name, name, (std::char_traits<char16_t>::length(name) + 1) * sizeof(char16_t));
        printk("print file: %s", app_play_ascii(g_file_name).c_str());
    }
    print_job_t j = job_from_settings(s.copies);
    j.crop_x = s.crop_x;
    j.crop_y = s.crop_y;
    j.crop_w = s.crop_w;
    j.crop_h = s.crop_h;
    j.layout_given = s.layout == 255 ? 0 : 1;
    j.layout = s.layout == 255 ? 1 : s.layout;
    if (pb_start_print(j) < 0)
        show_error(PJOB_STR_HW_RELATED, PJOB_STR_SERVICE_UNAVAILABLE);
}

// The folder of the current photo, for an index sheet or for printing all of its photos.
void print_folder(bool index)
{
    const print_settings_t& s = print_settings();
    if (!take_current_photo())
        return;
    char16_t* last = nullptr;
    for (char16_t* p = g_path; *p; ++p)
        if (*p == u'\\')
            last = p;
    if (last)
        *last = 0;
    printk("print file: %s", app_play_ascii(g_path).c_str());
    print_job_t j = job_from_settings(0);
    // The chosen layout goes with every photo of the folder; none offered leaves the printer's.
    j.layout_given = !index && s.layout != 255 ? 1 : 0;
    j.layout = index ? 0 : s.layout == 255 ? 1 : s.layout;
    if ((index ? pb_start_index_print(j) : pb_start_print_all(j)) < 0)
        show_error(PJOB_STR_HW_RELATED, PJOB_STR_SERVICE_UNAVAILABLE);
}

// The page over the menu: the chosen item's icon and title over the frame, its five rows empty
// and light, and "Cancel" on the bar under them ("Print" joins it when the printer waits).
void show_page()
{
    if (const menu_item_t* item = menu_cursor_item())
        menu_rows_open(*item);
    for (uint32_t bg = ROWS_OBJ_BG; bg < ROWS_OBJ_BG + ROWS_COUNT; ++bg) {
        VMP_gfx_set_obj_color(bg, MENU_BG_NORMAL[0], MENU_BG_NORMAL[1]);
        VMP_gfx_show_obj(bg);
    }
    for (uint32_t o : {ROWS_OBJ_BAR, OBJ_CANCEL_ICON, OBJ_CANCEL})
        VMP_gfx_show_obj(o);
    // The status lines lie on the light rows: drawn in the rows' text colours there.
    for (uint32_t o : {PJOB_OBJ_TITLE, PJOB_OBJ_LINE})
        VMP_gfx_set_obj_color(o, MENU_TEXT_NORMAL[0], MENU_TEXT_NORMAL[1]);
}

// The printer's pages done of the job's total on the status line.
void show_job_progress()
{
    print_job_status_t st{};
    if (pb_get_job_status(&st) != 0)
        return;
    printk("Printing status:  (%d/%d) %d", int(st.done), int(st.total), int(st.images));
    char text[24];
    std::snprintf(text, sizeof text, "%d / %d", int(st.done), int(st.total));
    char16_t wide[24] = {};
    for (size_t i = 0; text[i] && i + 1 < std::size(wide); ++i)
        wide[i] = char16_t(text[i]);
    VMP_gfx_set_string_text(0, PJOB_STR_PROGRESS, reinterpret_cast<mw_arg_t>(wide));
    show(PJOB_OBJ_LINE, PJOB_STR_PROGRESS);
    VMP_gfx_setup_osd();
}

void show_device_status()
{
    print_status_t st{};
    const int r = pb_get_device_status(&st);
    printk("Printer status: %d", int(st.service_status));
    flags2() = 0;
    show(PJOB_OBJ_LINE, PJOB_STR_BLANK);
    bool offer_print = r < 0;
    if (r == 0 && st.service_status == 0) {
        flags2() = PJOB2_PRINTING;
        show(PJOB_OBJ_TITLE, TITLE_OF_SLOT[g_slot - SLOT_NOW]);
    } else if (r == 0 && st.service_status == 1) {
        flags2() = PJOB2_IDLE;
        show(PJOB_OBJ_TITLE, PJOB_STR_IDLE);
    } else if (r == 0 && st.service_status == 2) {
        flags2() = PJOB2_PAUSED;
        if (st.error_status != 0) {
            show(PJOB_OBJ_TITLE, print_error_text_id(st));
            show(PJOB_OBJ_LINE, PJOB_STR_SELECT);
            VMP_gfx_setup_osd();
            flags2() |= PJOB2_ERROR;
            offer_print = true;
        }
    }
    if (offer_print) {
        flags2() |= PJOB2_ERROR;
        VMP_gfx_show_obj(OBJ_PRINT_ICON);
        VMP_gfx_show_obj(OBJ_PRINT);
    } else {
        VMP_gfx_hide_obj(OBJ_PRINT_ICON);
        VMP_gfx_hide_obj(OBJ_PRINT);
    }
}

// A copy of a text in the record's own memory; null when short.
char* part_text(const char* text)
{
    const size_t n = std::strlen(text) + 1;
    char* p = static_cast<char*>(dps_part_new(n));
    if (p)
        std::memcpy(p, text, n);
    return p;
}

} // namespace

void print_date_from_media(const char* in, size_t in_size, char* out, size_t out_size)
{
    if (!out || out_size == 0)
        return;
    size_t n = 0;
    for (size_t i = 0; in && i < in_size && in[i] && in[i] != ' ' && n + 1 < out_size; ++i)
        out[n++] = in[i] == ':' ? '/' : in[i];
    out[n] = 0;
}

namespace {

// The printer's layout code of a layout setting: n up is n, Index (251) and Borderless (252) the
// codes 254 and 255 their list entries came from.
uint32_t layout_code(uint32_t setting)
{
    return setting == PRINT_LAYOUT_INDEX ? 0xfe : setting == PRINT_LAYOUT_BORDERLESS ? 0xff : setting & 0xff;
}

// The job's settings as the service's job configuration; an index print always asks for the
// index layout. False when the printer does not offer the index layout asked for.
bool set_job_config(const print_job_t& job, bool index)
{
    PD_SetSetting_Quality(0x50000000u | (job.quality & 0xff) << 16);
    PD_SetSetting_PaperSize(pb_paper_size_value(job.paper_size) ? pb_paper_size_value(job.paper_size) : 0x51000000u);
    PD_SetSetting_PaperType(0x52000000u | (job.paper_type & 0xff) << 16);
    const uint32_t layout = index ? 0xfe : job.layout_given ? layout_code(job.layout) : 0;
    const bool layout_taken = PD_SetSetting_Layout(0x57000000u | layout << 16) == 0;
    PD_SetSetting_ImageOptimize(0x56000000u | (job.optimize & 0xff) << 16);
    return layout_taken || !index;
}

// A start-job record with room for n pictures; null when short.
dps_start_job_t* new_start_job(uint32_t n)
{
    auto* rec = static_cast<dps_start_job_t*>(dps_record_new(DPS_START_JOB));
    if (!rec)
        return nullptr;
    rec->info_count = n;
    rec->infos = static_cast<dps_print_info_t*>(dps_part_new(sizeof(dps_print_info_t) * n));
    if (!rec->infos) {
        dps_record_release(rec);
        return nullptr;
    }
    return rec;
}

// Hands the record to the service's task, which owns it from then on.
int32_t post_start_job(dps_start_job_t* rec)
{
    pd_job_settings(rec->job);
    if (UIW_PostRequest(DPS_UI_START_JOB, rec) != 0) {
        dps_record_release(rec);
        return -1;
    }
    return 0;
}

// Every photo of the job's folder on one job: an index sheet of them, or each printed.
int32_t start_folder_job(const print_job_t& job, bool index)
{
    char16_t folder[VMP_PATH_UNITS];
    size_t n = 0;
    for (; job.path && job.path[n] && n + 1 < std::size(folder); ++n)
        folder[n] = job.path[n];
    folder[n] = 0;
    if (!job.path || job.path[n] || n == 0)
        return -1;
    std::vector<uint32_t> handles;
    const int r = pb_each_folder_file(folder, [&](const std::string& path) {
        if (pd_file_type_of(path.c_str()) != PD_TYPE_JPEG)
            return 0;
        uint32_t handle = 0;
        if (pd_object_add_file(path.c_str(), PD_TYPE_JPEG, nullptr, &handle) != 0)
            return -2;
        handles.push_back(handle);
        return handles.size() < PRINT_FOLDER_JOB_MAX ? 0 : 1;
    });
    // Without the index layout the printer would print each photo on a sheet of its own.
    if (r < 0 || handles.empty() || !set_job_config(job, index))
        return -1;
    dps_start_job_t* rec = new_start_job(uint32_t(handles.size()));
    if (!rec)
        return -1;
    for (size_t i = 0; i < handles.size(); ++i)
        rec->infos[i].file_id = handles[i];
    return post_start_job(rec);
}

} // namespace

int32_t pb_start_print(const print_job_t& job)
{
    char path[VMP_PATH_UNITS + 1];
    if (!job.path || !narrow(job.path, path, sizeof path))
        return -1;
    uint32_t handle = 0;
    if (pd_object_add_file(path, PD_TYPE_JPEG, nullptr, &handle) != 0)
        return -1;
    set_job_config(job, false);
    dps_start_job_t* rec = new_start_job(1);
    if (!rec)
        return -1;
    rec->infos[0].file_id = handle;
    rec->infos[0].copies = uint16_t(job.copies);
    if (job.date && job.date[0]) {
        rec->infos[0].date = part_text(job.date);
        PD_SetSetting_DatePrint(DPS_DATE_ON);
    }
    char name[VMP_PATH_UNITS + 1];
    if (job.file_name && job.file_name[0] && narrow(job.file_name, name, sizeof name)) {
        rec->infos[0].file_name = part_text(name);
        PD_SetSetting_FileNamePrint(DPS_FILE_NAME_ON);
    }
    return post_start_job(rec);
}

int32_t pb_start_index_print(const print_job_t& job) { return start_folder_job(job, true); }
int32_t pb_start_print_all(const print_job_t& job) { return start_folder_job(job, false); }
int32_t pb_continue_job() { return UIW_PostRequest(DPS_UI_CONTINUE_JOB, nullptr) == 0 ? 0 : -1; }
int32_t pb_abort_job(uint32_t style)
{
    auto* rec = static_cast<dps_abort_job_t*>(dps_record_new(DPS_ABORT_JOB));
    if (!rec)
        return -1;
    rec->abort_style = style;
    if (UIW_PostRequest(DPS_UI_ABORT_JOB, rec) != 0) {
        dps_record_release(rec);
        return -1;
    }
    return 0;
}

int32_t print_job_on_message(hmsg_t msg)
{
    applet_t& a = self();
    switch (msg) {
    case PB_MSG_DEVICE_STATUS: show_device_status(); return 0;
    case PB_MSG_JOB_STATUS: show_job_progress(); return 0;
    case PB_MSG_PRINT_END:
        show(PJOB_OBJ_LINE, PJOB_STR_FINISHED);
        VMP_gfx_setup_osd();
        dly_tsk(FINISHED_MS);
        a.switch_fn(APP_PRINT_VIEW);
        return 0;
    case PB_MSG_RESET_DONE: flags2() = 0; return 0;
    case PB_MSG_DISCONNECTED:
    case HMSG_USB_DETECT_REMOVE:
        // The printer is gone mid-job: the viewer leaves print mode.
        a.switch_fn(APP_PRINT_VIEW);
        return app_applet_table[APP_PRINT_VIEW]->on_message(msg);
    case KEY_CONFIRM:
        if (flags2() & PJOB2_PAUSED)
            pb_continue_job();
        return 0;
    case KEY_MENU:
        if (flags2() & PJOB2_ERROR) {
            flags2() &= ~PJOB2_ERROR;
            a.switch_fn(APP_PRINT_VIEW);
        } else if (flags2() & (PJOB2_PRINTING | PJOB2_PAUSED)) {
            pb_abort_job(0);
            a.switch_fn(APP_MENU);
        }
        return 0;
    case HMSG_APP_DEFERRED_SWITCH: {
        applet_t& viewer = *app_applet_table[APP_PRINT_VIEW];
        viewer.flags &= ~(APPLET_BUSY | APPLET_BUSY80);
        const int32_t to = sys_status.pending_applet;
        sys_status.pending_applet = 0;
        a.switch_fn(to);
        return 0;
    }
    case KEY_PREV:
    case KEY_NEXT:
    default: return 0;
    }
}

int32_t print_job_start()
{
    applet_t& a = self();
    a.flags |= APPLET_ROOT_INIT;
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        g_slot = menu_cur_page().cur_item;
        if (g_slot < SLOT_NOW || g_slot > SLOT_ALL)
            g_slot = SLOT_NOW;
    }
    show_page();
    a.flags |= APPLET_RUNNING;
    flags2() &= ~PJOB2_ERROR;
    show(PJOB_OBJ_TITLE, TITLE_OF_SLOT[g_slot - SLOT_NOW]);
    show(PJOB_OBJ_LINE, PJOB_STR_BLANK);
    if (g_slot == SLOT_NOW)
        print_now();
    else
        print_folder(g_slot == SLOT_INDEX);
    return 0;
}

int32_t print_job_stop()
{
    VMP_gfx_hide_all();
    // The viewer shows its connection line on the photo, in the screens' white.
    for (uint32_t o : {PJOB_OBJ_TITLE, PJOB_OBJ_LINE})
        VMP_gfx_set_obj_color(o, TEXT_COLOUR[0], TEXT_COLOUR[1]);
    flags2() = 0;
    return 0;
}
