// The repair of an AVCHD clip a power loss cut off. While recording, the AVCHD muxer keeps in the
// clip's temporary index file the movie record's image, the instance's image (with the EP map's
// counts and the packet count of the last moment everything before it was on the card) and the EP
// entries. The repair trusts that saved state, not the clip's contents: it cuts the clip back to
// the last point the state knows and the file still holds, ends the stream with the end-of-stream
// packet, pads it to an aligned unit of 32 source packets and writes its clip information from
// the saved EP map.
#pragma once

#include <cstdint>
#include <span>

#include "src/fio/ff.h"
#include "src/mw/fmt/fmt_edit.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/ts/tsmux.h"

inline constexpr uint32_t AVCHD_UNIT_PACKETS = 32;
inline constexpr uint32_t AVCHD_SOURCE_PACKET = 192;

// Where a repair cuts: the source packets kept, and the fine and coarse EP entries that stay.
struct avchd_repair_plan_t {
    uint32_t keep = 0;
    uint32_t fine = 0;
    uint32_t coarse = 0;
};

// The cut for a clip of `real` source packets whose saved EP map holds these coarse (8 bytes each)
// and fine (4 bytes each) entries, big-endian as the clip information file holds them; sync is
// the saved packet count (everything before its last packet, the first of an IDR picture, was on
// the card then; 0: none). The whole saved map is kept when the file holds the sync point; else
// the map is cut back to the last entry whose I picture starts inside the file. Entries are
// trusted only as far as they are consistent (coarse entries pointing at their first fine entry,
// packet numbers rising). -1 when no I picture would be kept.
int avchd_recover_plan(std::span<const uint8_t> coarse, std::span<const uint8_t> fine, uint32_t sync, uint32_t real,
                       avchd_repair_plan_t& out);

// The continuity counter of the last packet of pid before packet `count` of the open clip, and
// the arrival time stamp of packet count - 1. -1 when no such packet is found (a missing sync byte
// ends the walk: "Not SYNC byte! in get_last_continuous_count").
int get_last_continuous_count(ff_file_t* clip, uint32_t pid, uint32_t count, uint32_t& last_atc);

// The repair on the saved instance image and movie record (mv: idx_ops and idx on the open
// temporary index store, p_source.ops the file stream). 0 when the clip is repaired and its store
// closed (the index file removed); -1, with nothing on the card changed, when the saved state is
// unusable or keeps no picture; -1 when a write fails midway (the store stays for another try,
// which reaches the same result).
int fmt_avchd_recover(const uint8_t (&ctx_image)[TSMUX_IMAGE_SIZE], fmt_movie_t* mv);

// The editor's repair operation (0x15) on the edit list's first clip: both pool blocks taken and
// given back, the store found by the clip's name, fmt_avchd_recover run, then the clip added to the
// current play list. The repair's result, or -1 when the play list refused the clip.
int avchd_recover(edtmgr_ctx_t* e);
