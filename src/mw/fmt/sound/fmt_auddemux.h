// The sound-file demuxers' parse steps and the sync search the AC-3 and MP3 parses share.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/sound/fmt_sound_files.h"

// Each fills the sound record from the file and answers 0 when it takes the file, -1 when not.
int fmt_aacdemux_parse(fmt_sound_t* s);
int fmt_ac3demux_parse(fmt_sound_t* s);
int fmt_mp3demux_parse(fmt_sound_t* s);
int fmt_wavdemux_parse(fmt_sound_t* s);

// The file read in 1 KB pieces into a pool block and scanned through a memory source.
inline constexpr uint32_t FMT_SCAN_PIECE = 1024;
inline constexpr int64_t FMT_SCAN_BUDGET = 10240;
struct fmt_scan_t {
    fmt_sound_t* s = nullptr;
    const char* who = nullptr; // "ac3demux"
    uint8_t* buf = nullptr;
    int64_t buf_pos = 0; // file position of buf[0]
    uint32_t len = 0;    // bytes held
    uintptr_t cur = 0;
    memstream_t m{};
    int64_t search_start = 0;
    bool found = false;
};
enum fmt_scan_result : int { FMT_SCAN_OK = 0, FMT_SCAN_END = 1, FMT_SCAN_REFUSED = -1, FMT_SCAN_FAILED = -2 };
// Takes the block (its messages when the pool has none); false when there is none.
bool fmt_scan_begin(fmt_scan_t& sc, fmt_sound_t* s, const char* who);
void fmt_scan_end(fmt_scan_t& sc);
int64_t fmt_scan_pos(const fmt_scan_t& sc);
// The next reads come from the file position pos.
void fmt_scan_goto(fmt_scan_t& sc, int64_t pos);
// Makes need bytes readable at the position, reloading the piece there when fewer are held.
// Before a frame is found, a position past the search budget ends the search.
int fmt_chk_data_in_mem(fmt_scan_t& sc, uint32_t need);
