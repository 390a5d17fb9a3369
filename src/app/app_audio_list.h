// The audio file list: the sound files of the current drive's AUDIO folder, in the folder's order,
// with a current position. The sound player of that folder and the browsers' "Audio" tab walk it.
// Every call searches the folder afresh, so files put on or taken off the card show at once.
#pragma once

#include <cstdint>

// The longest name the list takes: "D:\AUDIO\" and the name fill a path of 64 units.
inline constexpr uint32_t AUDIO_NAME_MAX = 54;

void audio_file_set_index(uint32_t n);
uint32_t audio_file_get_index();
// The number of entries (0 when the folder cannot be searched); kept as the list's count.
uint32_t audio_file_count();
// The entry at the position as a full path (64 units): 0, or -1 when there is none.
int32_t audio_file_get_current(char16_t* path);
// One step forward (backward), wrapping at the ends, then as audio_file_get_current.
int32_t audio_file_get_next(char16_t* path);
int32_t audio_file_get_prev(char16_t* path);
// The n-th entry, the position unchanged.
int32_t audio_file_get_by_index(char16_t* path, uint32_t n);
// mode: 1 for a read-only file, else 0. 0, or -1 when the file cannot be read.
int32_t audio_file_get_mode(const char16_t* path, uint32_t* mode);
// Deletes a file of the list: 0, or -1 for a read-only file, a path outside the folder or a
// failed delete (nothing changed then). The count drops; a position now past the end steps back.
int32_t audio_file_delete(const char16_t* path);
