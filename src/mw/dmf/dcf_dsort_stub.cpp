// Date-sorted lists while the date-list module is not built in: the list cannot be opened, so
// drive initialisation switches date sorting off, and every date operation refuses.
#include "src/mw/dmf/dcf.h"

// Gives the date-list calls a body that returns -1 at once, reads none of its arguments and keeps
// no state. The calls may therefore come in any order and with any group, null included.
int init_date_sort_file(dcf_root_group_t*, uint16_t) { return -1; }
int dsort_add_pair(dcf_root_group_t*, dcf_obj_id_t, uint16_t) { return -1; }
int dsort_sort_all(dcf_root_group_t*) { return -1; }
int dsort_add_file_ymd(dcf_root_group_t*, dcf_obj_id_t, int, int, int) { return -1; }
int delete_from_data_seg(dcf_root_group_t*, dcf_obj_id_t) { return -1; }
int dsort_set_ymd(dcf_root_group_t*, mw_arg_t, mw_arg_t, mw_arg_t) { return -1; }
// Whatever the three arguments refer to stays as the caller left it, so the result has to be
// tested before a year, month or day is used.
int dsort_get_cur_ymd(dcf_root_group_t*, mw_arg_t, mw_arg_t, mw_arg_t) { return -1; }
int dsort_next_ymd(dcf_root_group_t*, mw_arg_t, mw_arg_t, mw_arg_t) { return -1; }
int dsort_prev_ymd(dcf_root_group_t*, mw_arg_t, mw_arg_t, mw_arg_t) { return -1; }
int dsort_first_ymd(dcf_root_group_t*, mw_arg_t, mw_arg_t, mw_arg_t) { return -1; }
int dsort_last_ymd(dcf_root_group_t*, mw_arg_t, mw_arg_t, mw_arg_t) { return -1; }
int dsort_find_ymd(dcf_root_group_t*, mw_arg_t, mw_arg_t, mw_arg_t) { return -1; }
int dsort_cur_seg_index(dcf_root_group_t*, mw_arg_t, mw_arg_t, mw_arg_t) { return -1; }
int dsort_set_cur_file(dcf_root_group_t*, dcf_obj_id_t) { return -1; }
// The 64-bit result leaves room for -1 beside an object index; narrowing it before the test would
// lose that difference.
int64_t get_curr_file_date_seg(dcf_root_group_t*) { return -1; }
int64_t dsort_get_next_in_seg(dcf_root_group_t*) { return -1; }
int64_t dsort_get_prev_in_seg(dcf_root_group_t*) { return -1; }
int64_t dsort_get_first_in_seg(dcf_root_group_t*) { return -1; }
int64_t dsort_get_last_in_seg(dcf_root_group_t*) { return -1; }
// The -1 is non-zero, so a caller has to compare with 1 instead of testing for plain truth.
int dsort_is_first_in_seg(dcf_root_group_t*, dcf_obj_id_t) { return -1; }
int dsort_is_last_in_seg(dcf_root_group_t*, dcf_obj_id_t) { return -1; }
int get_file_pos_date_seg(dcf_root_group_t*, dcf_obj_id_t) { return -1; }
int delete_files_in_one_date_seg_fdate(dcf_root_group_t*, dcf_root_t*, mw_arg_t) { return -1; }
