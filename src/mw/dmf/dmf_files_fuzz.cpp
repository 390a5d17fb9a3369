// The media-management files a card brings from a PC or a print kiosk, read by the modules that
// own them on a card the camera formatted and filled with a DCF tree: the auto-print file
// "MISC\AUTPRINT.MRK" loaded by the print orders (every line, its quantities, types and quoted
// photo paths) and written back, a leftover index file checked as at start-up for an unfinished
// movie, and a date's list in the hidden date-list folder walked, searched and rewritten beside
// the date the scan listed.
//
// Input: one byte choosing the file (its value modulo 3: 0 the auto-print file, 1 an index file,
// 2 a date list), then the file.
#include <string>
#include <vector>

#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_dsort.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dpof.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "tests/support/fuzz_card.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

const dcf_create_args_t kDcfArgs{nullptr, u"DCIM", u"MEDIA", u"TAVO"};
mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

bool put_file(const char16_t* path, const uint8_t* data, std::size_t size)
{
    ff_file_t* f = ff_fopen(path, u"w");
    if (!f)
        return false;
    const bool ok = size == 0 || ff_fwrite(data, 1, uint32_t(size), f) == int(size);
    return ff_fclose(f) == 0 && ok;
}

// A blank card formatted by the camera with three photos in DCIM\100MEDIA, the DCF up on it and
// the print orders started: once for the whole run.
bool start_card()
{
    fuzz_support::insert_card({});  // blank: nothing to mount until it is formatted
    if (ff_format('d', "") != 0)
        return false;
    ff_set_all_unicode_mode(1);
    ff_mkdir(u"d:\\DCIM");
    ff_mkdir(u"d:\\DCIM\\100MEDIA");
    ff_mkdir(u"d:\\MISC");
    const std::vector<uint8_t> photo(2048, 0xd8);
    for (const char16_t* name : {u"d:\\DCIM\\100MEDIA\\TAVO0001.JPG", u"d:\\DCIM\\100MEDIA\\TAVO0002.JPG",
                                 u"d:\\DCIM\\100MEDIA\\TAVO0003.JPG"})
        if (!put_file(name, photo.data(), photo.size()))
            return false;
    mw_registry_clear();
    mw_sys_reset();
    if (mw_async_op_init() != 0)
        return false;
    dmf_front_reset();
    dcf_reset();
    for (mw_dmf_reg_t& w : dcf_id_word) {
        w.id = MW_DMF_ID_NONE;
        if (mw_dmf_cmd(MW_DMF_REGISTER, A(&dcf_dmf_ops), A(&w)) != 0)
            return false;
    }
    mw_set_active_drive(3);
    const mw_dmf_inst_t inst{u'D', DMF_VR_PHOTO, 0, &kDcfArgs};
    uint32_t index = 0;
    dcf_config_t cfg{};
    if (mw_dmf_cmd(DMF_CMD_CREATE_INST, A(&inst), A(&index)) != 0 || dcf_func(DCF_GET_CONFIG, A(&cfg)) != 0)
        return false;
    cfg.flags |= DCF_CFG_DATE_SORT;
    if (dcf_func(DCF_SET_CONFIG, A(&cfg)) != 0 || mw_dmf_cmd(DCF_INIT_DRIVE_WAIT, 0, A(u"D:")) != 0)
        return false;
    dpof_forget();
    const uint32_t on = 1;
    return mw_dpof_cmd(MW_DPOF_REGISTER, A(&dpof_ops), 0) == 0 && mw_dpof_cmd(DPOF_START, A(&on), 0) == 0;
}

// The list of 2014-08-22 (a date beside the one the scan found) replaced by the input, then walked
// across both dates, searched and rewritten as the camera's date browsing does.
void walk_date_list(const uint8_t* data, std::size_t size)
{
    dcf_root_group_t* g = dcf_active_group();
    const dcf_obj_id_t photo = dcfu_make_index(100, 1);
    // The date goes back in the table each time: a delete below may have taken it out.
    if (!g || (dsort_add_file_ymd(g, photo, 2014, 8, 22) < 0 && dsort_find_ymd(g, 2014, 8, 22) < 0))
        return;
    const int32_t date = (2014 - 1980) << 9 | 8 << 5 | 22;
    const std::u16string dir(g->dsort.cache_path);
    const std::u16string list = dir + u"17686.DBX", copy = dir + u"COPY.DBX";
    static_assert(((2014 - 1980) << 9 | 8 << 5 | 22) == 17686);
    if (!put_file(list.c_str(), data, size))
        return;
    dsort_count_of_date(g, date);
    dsort_set_ymd(g, 2014, 8, 22);
    get_curr_file_date_seg(g);
    for (int i = 0; i < 4; ++i)
        dsort_get_next_file(g), dsort_get_file_ordinal(g);
    for (int i = 0; i < 4; ++i)
        get_prev_file_date_seg(g), dsort_get_next_in_seg(g);
    get_first_file_date_seg(g);
    get_last_file_date_seg(g);
    dsort_is_first_file(g, photo);
    dsort_is_last_file(g, photo);
    dsort_set_ymd(g, 2014, 8, 22);
    get_file_pos_date_seg(g, photo);
    dsort_set_cur_file(g, photo);
    if (ff_file_t* f = ff_fopen(list.c_str(), u"r")) {
        dsort_copy_except(g, f, copy.c_str(), int32_t(size / 4), 0);
        ff_fclose(f);
        ff_remove(copy.c_str());
    }
    dsort_append_record(g, date, dcfu_make_index(100, 3));
    dsort_add_file_ymd(g, dcfu_make_index(100, 2), 2014, 8, 22);
    delete_from_data_seg(g, photo);
}

}  // namespace

DASHCAM_FUZZ_TARGET(dmf_files)
{
    if (size < 1)
        return 0;
    fuzz_support::in_task([&] {
        static const bool up = start_card();
        if (!up)
            __builtin_trap();  // the harness itself failed: no input can be judged
        if (data[0] % 3 == 0) {
            if (!put_file(u"d:\\MISC\\AUTPRINT.MRK", data + 1, size - 1))
                return;
            mw_dpof_cmd(DPOF_LOAD, A(u"D:"), 0);
            mw_dpof_cmd(DPOF_GET_TOTAL, 0, 0);
            mw_dpof_cmd(DPOF_GET_QTY, A(u"D:\\DCIM\\100MEDIA\\TAVO0002.JPG"), 0);
            mw_dpof_cmd(DPOF_CLEAR_ALL, 0, 0);
        } else if (data[0] % 3 == 1) {
            if (!put_file(u"d:\\MISC\\LEFTOVER.TMP", data + 1, size - 1))
                return;
            idx_temp_check_file(u"d:\\MISC\\LEFTOVER.TMP", 3);
            ff_remove(u"d:\\MISC\\LEFTOVER.TMP");
        } else {
            walk_date_list(data + 1, size - 1);
        }
    });
    return 0;
}
