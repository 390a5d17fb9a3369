// The image tuning shell command, the "img" node of the unit-test command tree: it switches the 3A
// algorithms, reads and sets the sensor's gain, shutter, iris and frame rate, drives the lens,
// captures raw pictures and shows the image pipeline's filters. One handler an option, reached
// through a static option table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct tavsh_ctx_t;

using t_img_handler_t = int (*)(tavsh_ctx_t* ctx, int argc, char** argv);

// One row of the option table; the closing row has no word and no handler.
struct t_img_option_t {
    const char* option;
    t_img_handler_t handler;
};

inline constexpr size_t T_IMG_OPTIONS = 34;
// The 34 options in table order and the closing row.
std::span<const t_img_option_t, T_IMG_OPTIONS + 1> t_img_options();

// The node's handler: argv[0] the node name, argv[1] the option, argv[2] onwards its words. The
// general usage and -1 without an option or for an unknown one; 0 for every option found, whatever
// its handler answered.
int t_img(tavsh_ctx_t* ctx, int argc, char** argv);

// 1 when text is a number word: one leading '-' skipped, then nothing or decimal digits only.
int t_img_is_number(const char* text);

// The image library's version entry: writes the hash, date and epoch, returns the epoch.
int img_lib_version(uint32_t* hash, uint32_t* date, uint32_t* epoch);

// The key file of the AF and lens calibration options (D:\cat.txt): its first line is the word
// "key", a name and a value separated by blanks; the name must be the key-th of "novalid",
// "shmsg", "check". The value, or 0 when the text, the line or the key does not match.
inline constexpr const char* IMG_KEY_FILE = "D:\\cat.txt";
inline constexpr size_t IMG_KEY_LINE_MAX = 128; // what is read of the file: the first line fits
int img_key_value(std::span<const uint8_t> text, int key);
// The same read from the card file (0 when it cannot be read).
int img_key_file_value(const char* path, int key);
