// Drive letters and path routines for the 8-bit and 16-bit (UTF-16) file-name forms of the FAT
// layer, and the text replacement the file layer turns DOS wildcards into regular expressions with.
#pragma once

#include <cstdint>

// 'a'/'A' is drive 0 ... 'z'/'Z' drive 25.
int drive_letter_to_id(int letter);
char drive_id_to_letter(int id);

// Index of the first '*', -1 when there is none, 0 for a null string.
int path_wildcard_pos(const char* str);
int path_wildcard_pos_w(const char16_t* wstr);
// Index just after the last backslash; 0 when there is none or the string is null or empty.
int path_name_pos(const char* str);
int path_name_pos_w(const char16_t* wstr);
// 1 unless the string is non-empty and its second character is ':'.
int path_has_no_drive(const char* str);
int path_has_no_drive_w(const char16_t* wstr);

// Replaces every occurrence of pattern in text by replacement, in place. 1 when something was
// replaced, else 0. The result must fit the 256-byte work buffer and limit bytes of text (with
// its terminator); when it would not, text is left as it was and the answer is 0.
int string_replace_all(char* text, uint32_t limit, const char* pattern, const char* replacement);
