// Parsers of the records of an AVCHD play-list file: each reads one record from the current
// position of an open file into its in-memory record. A short read answers -1 and leaves the
// record untouched, so nothing is ever taken from a stale buffer.
#pragma once

#include <cstdint>

#include "src/fio/ff.h"
#include "src/mw/dmf/avchd_plist_rec.h"

// The big-endian value of 1 to 4 bytes; 0 (with a message) for another width.
uint32_t avchdu_bl_convert(const uint8_t* p, int width);

int avchdu_parse_stream_entry(avchdu_stream_entry_t* e, ff_file_t* f);
int avchdu_parse_stream_attr(avchdu_stream_attr_t* a, ff_file_t* f);
// The table of a PlayItem; the file is left at its end as its length gives it.
int avchd_parse_stn(avchd_stn_t* stn, ff_file_t* f);
int avchd_parse_pitem(avchd_pitem_info_t* pi, ff_file_t* f);
int avchd_parse_subitem(avchd_subitem_info_t* si, ff_file_t* f);
int avchd_parse_mark(avchd_mark_info_t* m, ff_file_t* f);
int avchd_parse_mark_ext(ff_file_t* f, avchd_mark_ext_t* x);
int avchd_parse_appinfo(avchd_plist_t* pl, ff_file_t* f);
int avchd_parse_plist_hdr(ff_file_t* f, uint32_t* pitems, uint32_t* subpaths);
// Positioned at a PlayItem's stream number table: the first stream's video format, -1 when the
// table cannot be read.
int avchd_peek_video_format(ff_file_t* f);
// The model's summary of the PlayItem at the file position; -1 on a short read.
int avchd_read_pitem_summary(ff_file_t* f, avchd_pitem_t* pi, uint32_t plist, uint8_t* video_format);
int avchd_read_mark_summary(ff_file_t* f, avchd_mark_t* m);

// Exactly n bytes at the file position: 0, or -1 on a short read.
int avchd_read_exact(ff_file_t* f, void* buf, uint32_t n);
// The file position (-1 on failure) and a move to pos from the start (false on failure).
int64_t avchd_tell(ff_file_t* f);
bool avchd_seek(ff_file_t* f, uint32_t pos);

// While it lives, the reads, positions and moves above of an open file are served from a copy of
// its first size bytes, taken in one read: a play list of 999 items is otherwise thousands of
// file-system calls. Without memory for the copy, or with every slot taken, they go to the file.
// The file position is not kept in step: the file is only read through these while it lives.
class avchd_file_view_t {
public:
    avchd_file_view_t(ff_file_t* f, uint32_t size);
    ~avchd_file_view_t();
    avchd_file_view_t(const avchd_file_view_t&) = delete;
    avchd_file_view_t& operator=(const avchd_file_view_t&) = delete;

private:
    int slot_ = -1;
};
