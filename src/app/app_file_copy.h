// Copying recordings between the internal drive ("A:") and the card ("D:"): the current file of
// one drive copied to the other under the name after the destination's last file, and whole DCIM
// folders copied into new folders after the destination's last one. The copies run through the
// file system in the caller's task; paths are UTF-16.
#pragma once

#include <cstdint>
#include <span>

inline constexpr int APP_COPY_PATH_UNITS = 64;

// The name a copy takes after the destination's last file (its 13-character car-recorder name,
// the file number at characters 10-13 and the extension from character 14 after the last "\",
// the folder number at characters 8-10 of the path): file number + 1, or, after number 9999,
// number 0001 in the next folder (new_folder set). The destination keeps the date-time part of
// its last file and takes the source's extension.
enum class app_copy_name_result {
    ok,
    max_folder, // file 9999 in folder 999: no room
    bad_name,   // the last file or the source is not of the 13-character form
};
struct app_copy_name_t {
    char16_t path[APP_COPY_PATH_UNITS];
    int32_t folder_number;
    int32_t file_number;
    bool new_folder;
    int32_t folder_end; // where the folder's name ends in path (the new folder is path[0, end))
};
app_copy_name_result app_copy_next_name(const char16_t* last, const char16_t* source, app_copy_name_t& out);

// The single-file copies: the card's current file to the internal drive, and back. 0 when the
// copy is on the destination; -1 with "Fail to copy file" or the step's text otherwise, and no
// partial copy left behind.
int32_t app_copy_file_to_nand();
int32_t dcim_need_new_folder();
// A copy cut short by a power cut leaves its working file in the destination drive's root: the
// drive's mount takes it (and its clusters) away.
void app_copy_sweep(char drive);
// Every file of a source folder into a new folder after the destination drive's last one.
int32_t dcim_copy_dir_files(uint32_t media_kind, const char16_t* source_folder);
// Every DCIM folder of A: to D:, and of D: to A:.
int32_t dcim_copy_dirs_a();
int32_t dcim_copy_dirs_d();
