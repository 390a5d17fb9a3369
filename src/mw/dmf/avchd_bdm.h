// INDEX.BDM ("INDX0100": AppInfo, Indexes, the "IDEX" extension blocks) and MOVIEOBJ.BDM
// ("MOBJ0100") written from a drive context's tables. Every write is checked: INDEX.BDM is
// rewritten in place and answers -1 when any part fails; MOVIEOBJ.BDM goes through "tmp" and the
// previous file stays until the new one is complete.
#pragma once

#include "src/mw/dmf/avchd_db.h"
#include "src/mw/dmf/avchd_writer.h"

int avchd_write_index_file(avchd_ctx_t* c);
int avchd_write_mobj_file(avchd_ctx_t* c);
// The parts, at the writer's position.
void avchd_write_idx_ext(avchd_ctx_t* c, avchd_writer_t& w);
void avchd_write_idx_info(avchd_writer_t& w, avchd_idx_block_t* b);
void avchd_write_idx_titles(avchd_writer_t& w, avchd_idx_block_t* b);
// Nothing for a block without maker data: the part's start, or 0.
uint32_t avchd_write_idx_maker_data(avchd_writer_t& w, avchd_idx_block_t* b);
void avchd_write_mobjs(avchd_mobj_tbl_t* m, avchd_writer_t& w);
