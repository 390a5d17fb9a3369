// Finishing an AVI file whose data are on the card, as close does and as the rebuild after a
// power cut does: the header, the standard indexes and the private record placed as the file's
// mode wants them.
#pragma once

#include <cstdint>

#include "src/mw/fmt/avi/avi_layout.h"

struct avi_finish_t {
    uint32_t cs = 0;        // the drive's cluster size
    uint32_t inserted = 0;  // header-area bytes an earlier run already inserted in front of the data
    uint32_t slack = 0;     // bytes from end_pos to a cluster's end, covered by a JUNK (the rebuild)
    uint32_t data_end = 0;  // with a tail cut: the old end of the data (0: nothing was cut)
    // Bytes in front of the first chunk that are no chunk (an edit's output keeps the bytes that
    // shared the first cluster with its data): a JUNK head at the area's end swallows them.
    uint32_t lead = 0;
    const char* who = "";   // the caller's name for the messages
    // Entries on file per stream (video, audio, data tracks) beyond the counts kept: their chunks
    // stay in the movi list, renamed JUNK, so that a player reading the chunks in order meets
    // only what the indexes list.
    uint32_t v_on_file = 0, a_on_file = 0;
    uint32_t m_on_file[AVI_MISC_MAX] = {};
};

// Header at close. The sink is closed; mv->end_pos is the end of the kept data in the file as it
// stands. The header area goes in front of the data as whole clusters (noted in the index file's
// context image first, so that a run cut after the insertion does not insert again), then the
// header, the standard indexes, the extension's sizes and the JUNKs over cut frames and slack.
int fmt_avimux_finish_at_close(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const avi_finish_t& f);
// The header area that finish_at_close lays in front of the data, in bytes (whole clusters); 0 when
// it does not fit a 4 GB file.
uint32_t fmt_avimux_close_area(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const avi_finish_t& f);

// Header at open. The sink is open; mv->end_pos is the end of the kept data. The standard indexes
// and the private record follow the data (the record's JUNK also covers what lies between them and
// gap_end, at most to the end of their last cluster when f.cs is set), then the header's room at
// offset 0 becomes the header.
int fmt_avimux_finish_at_open(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const avi_finish_t& f, uint32_t gap_end);

// Where the header area's insertion stands: the index file's context image patched with the
// clusters to be inserted in all and those already there, and synced. An index file without an
// image (nothing rebuildable yet) is left as it is.
int fmt_avimux_note_insertion(fmt_movie_t* mv, uint32_t clusters, uint32_t before);

// Before close marks cut frames as JUNK: the index file's image capped to the counts close keeps,
// so that a rebuild after a cut in the close keeps no frame the JUNK swallows.
int fmt_avimux_note_counts(fmt_movie_t* mv, const ctx_fmt_avimux_t* c);
