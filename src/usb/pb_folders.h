// The folders the still-image class offers a PC: every photo of a folder joins the file list the
// PTP responder turns into objects when the class starts, and its folder becomes an association.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Forgets the folders and their files. Returns 0.
int pb_reset_folder_list();
// Offers the folder's files (UTF-16 path without the closing "\"): 0, -1 for a bad path or an
// unreadable folder, -2 when the list is full (the files found so far stay offered).
int pb_add_folder(const char16_t* folder);
// Calls fn with the narrow path of each file of the folder the responder can offer (a known
// type, a path within PB_PATH_MAX), until fn returns non-zero: that value, 0 at the end, -1 for a
// bad path or an unreadable folder.
int pb_each_folder_file(const char16_t* folder, const std::function<int(const std::string& path)>& fn);
// Folders and files offered since the last reset.
uint32_t pb_folder_count();
uint32_t pb_folder_file_count();

// Bounds of the list: a path's length and the files of all folders together.
inline constexpr uint32_t PB_PATH_MAX = 255;
inline constexpr uint32_t PB_FILES_MAX = 4096;
