// The lyrics of a sound track: a text file beside the track (its name ending in "lrc") whose
// lines carry time tags "[mm:ss.xx]". The parser records each well-formed tag's time and where its
// line starts; the player shows the line of the last tag at or before the play position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct lrc_tag_t {
    int32_t time_ms;
    int32_t offset; // where the line's text starts in the file
};

// The tag table's capacity: a file with more tags keeps its first ones.
inline constexpr size_t LRC_MAX_TAGS = 1024;
// The longest line shown, in UTF-16 units.
inline constexpr size_t LRC_LINE_UNITS = 127;

// The tags of text into tags, in file order: their count (at most tags.size()). A tag counts
// only as exactly two digits of minutes, ":", two of seconds, "." and two of hundredths.
size_t lrc_parse(std::span<const uint8_t> text, std::span<lrc_tag_t> tags);
// The index of the line to show at position_ms: the last tag at or before it (tags in file
// order, a later tag with an earlier time ending the search), or -1 before the first.
int32_t lrc_line_at(std::span<const lrc_tag_t> tags, int32_t position_ms);
// A line's text as shown: from offset to the next "[", word tags "<...>" and control characters
// left out, each byte one UTF-16 unit, at most LRC_LINE_UNITS.
std::u16string lrc_line_text(std::span<const uint8_t> text, int32_t offset);
