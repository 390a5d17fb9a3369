// The date lists beyond the DCF's hooks (dcf.h): the merge sort, the walk over every date and the
// record-level changes of a date's file.
#pragma once

#include <cstdint>

#include "src/fio/ff.h"
#include "src/mw/dmf/dcf.h"

// One run of the merge: its smallest index not yet merged (-1 when exhausted) and that index's
// byte offset in the run file.
struct dsort_run_t {
    int32_t head;
    int32_t offset;
};

int dsort_write_pair(dcf_root_group_t* g, uint16_t date, dcf_obj_id_t index);
void dsort_sort_indices(int32_t* a, int first, int last);
int get_min_date_list(const dsort_run_t* runs, int n, int32_t* second);
int fillup_buffer(dcf_root_group_t* g, int32_t date, int32_t* buf, int32_t* count, int cont);
int sort_in_file(dcf_root_group_t* g, int32_t date, uint32_t bytes, int runs_max, int32_t* buf);

// Records of a date (its file's size / 4); -1 when the file cannot be read or is no date list.
int dsort_count_of_date(dcf_root_group_t* g, int32_t date);

// The walk over every date's records in date order; each answers an object index and moves the
// cursor (date and position), or -1 with the cursor where it was. Next after the last record of
// the last date gives the first of the first; previous before the first gives the last of the last.
int64_t get_first_file_date_seg(dcf_root_group_t* g);
int64_t get_last_file_date_seg(dcf_root_group_t* g);
int64_t dsort_get_next_file(dcf_root_group_t* g);
int64_t get_prev_file_date_seg(dcf_root_group_t* g);
// The cursor's record counted over all dates from 0; -1 when there is none.
int64_t dsort_get_file_ordinal(dcf_root_group_t* g);
// 1 when index is the first record of the first date (the last of the last), else 0; that date
// becomes current at position 0.
int dsort_is_first_file(dcf_root_group_t* g, dcf_obj_id_t index);
int dsort_is_last_file(dcf_root_group_t* g, dcf_obj_id_t index);

// One record appended to a date's file, the table untouched; 0 or -1.
int dsort_append_record(dcf_root_group_t* g, int32_t date, dcf_obj_id_t index);
// The first count records of the open date file, but record except, copied into a new file name;
// count - 1, or -1 (no new file left) when the file cannot be written or holds fewer records.
int dsort_copy_except(dcf_root_group_t* g, ff_file_t* from, const char16_t* name, int32_t count, int32_t except);
