// The full-screen pictures of the resource drive (the start-up and power-off pictures, the mode
// menu's pages), shown through the photo player.
#pragma once

#include <cstdint>
#include <string>

// The start-up and power-off pictures, in the root of the resource drive.
inline constexpr const char* BOOT_SPLASH_PICTURE = "pelvar_on.jpg";
inline constexpr const char* POWER_OFF_PICTURE = "pelvar_off.jpg";

// The resource drive's letter ('Z' when the card manager does not know its slot).
char app_resource_letter();

// Opens a picture by its UTF-16 name for display: the player's answer (-1 when no player takes
// it). The player reads the picture's header in the calling task, so the name is taken as UTF-16
// whatever the task's own name mode.
int32_t app_open_picture(const char16_t* path);

// The picture `file` of the resource drive's root on the screen for three seconds: the photo pipe
// set up, the picture faded in, `half_way` called after the first half second (the back light),
// then the player stopped and the transition reset. False, with nothing changed, when the drive
// has no such picture or the player does not take it.
bool app_show_resource_picture(const char* file, void (*half_way)());
