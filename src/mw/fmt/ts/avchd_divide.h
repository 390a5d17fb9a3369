// The AVCHD clip division's planning: where a clip is cut (the entry point at or before the
// marked time, read from its clip information file), the names of its two parts, the video
// format code their file-manager entries carry, and the head of program tables the second part
// gets in front of its first I picture when the file system splits the file at a cluster.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// One entry point of a clip: its I picture's first source packet and its 90 kHz PTS.
struct avchd_ep_point_t {
    uint32_t spn;
    uint64_t pts;
};

// What the division reads from a clip information file: the STC sequences' presentation spans
// (45 kHz) and the first stream's entry points in order.
struct avchd_cpi_view_t {
    struct stc_t {
        uint32_t start45, end45;
    };
    std::vector<stc_t> stc;
    std::vector<avchd_ep_point_t> ep;
    uint32_t coarse_n = 0;
};

// The clip information file's sequences and EP map. Every offset and count is checked against
// the file; -1 for a file that is not one or is damaged.
int avchd_cpi_read(std::span<const uint8_t> cpi, avchd_cpi_view_t& out);

// The clip information file of the clip at path (beside it or in CLIPINF) read whole (at most
// 1 MB) into cpi and its view; false when it cannot be read or avchd_cpi_read refuses it.
bool avchd_cpi_load(const char16_t* path, std::vector<uint8_t>& cpi, avchd_cpi_view_t& v);

// Where the clip is cut: the index among the entry points, its source packet and PTS.
struct avchd_cut_t {
    uint32_t fine_index = 0;
    uint32_t spn = 0;
    uint64_t pts = 0;
};
// The last entry point not later than mark (90 kHz on the clip's play timeline, the STC
// sequences laid end to end). -1 for a clip without entry points; -3 when the mark lies before
// the second entry point (part A would be empty) or the cut leaves no packet for part B.
int avchd_divide_find_cut(const avchd_cpi_view_t& v, uint32_t mark, uint32_t packets, avchd_cut_t& cut);

// The head of part B: the file system divides at the start of the cluster that holds the cut,
// so part B starts r bytes before the cut; k clusters are inserted in front so that the t bytes
// before the cut are whole source packets, at least 4 of them (PAT, PMT, SIT and PCR).
struct avchd_head_plan_t {
    uint32_t r = 0, k = 0, t = 0, packets = 0;
};
// False for a cluster size that is not a non-zero multiple of 64.
bool avchd_divide_head_plan(uint32_t cut_spn, uint32_t cluster, avchd_head_plan_t& out);

// The part's name: the character before the extension's dot replaced by part ('A' or 'B').
// False for a name without an extension or with nothing before its dot.
bool avchd_part_name(const char16_t* name, char16_t part, char16_t* out, uint32_t chars);

// What the file manager and the play list learn of a division: part A's presentation span (45 kHz)
// and the clip's video format code (as its clip information's program names it).
struct avchd_divided_t {
    uint32_t in45 = 0, out45 = 0, format = 0;
};

// The division of the clip at path (its clip information file beside it or in CLIPINF) at
// mark: the clip becomes part A (up to the entry point), which keeps the clip's names, and part B
// (from it, behind a head of program tables), named with 'B' before the dot; each padded to whole
// aligned units with its own clip information file. Only the tail of A's last cluster (less than one
// cluster) and the head are written; the rest moves with the file system's cluster operations.
// 0; -3 for a mark outside the clip's entry points or a cut inside its first cluster; -1 for a
// clip or clip information the division cannot read or a file-system failure (the clip is left
// whole when the split itself fails).
int avchd_divide_clip(const char16_t* path, uint32_t mark, avchd_divided_t* divided = nullptr);

// The video format code of a clip's file-manager entry (height, scan mode 1 frames, 2 fields).
uint32_t avchd_video_format_code(uint32_t height, uint32_t scan);
