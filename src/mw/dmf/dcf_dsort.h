// The date lists' merge sort, for the tests and the bench beside the DCF's hooks (dcf.h).
#pragma once

#include <cstdint>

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
