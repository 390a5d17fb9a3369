// The digital-zoom scan applet (applet 47): an unattended factory test. Each start into it runs
// the next entry of the scan file on the card through the image manager's zoom scan, writes the
// entry's result and the next index back, and resets the camera, which comes back into this
// applet for the entry after, until none is left.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

// The scan file of a first run and of a continuation (UTF-16 names on the card).
inline constexpr char16_t DZSCAN_FILE[] = u"D:\\dzscan.bin";
inline constexpr char16_t DZSCAN_CONT_FILE[] = u"D:\\dzscanc.bin";
// The preference's mode byte that brings every start back into the scan.
inline constexpr uint8_t DZSCAN_PREF_MODE = 5;
inline constexpr uint32_t DZSCAN_OBJ = 56;

// What one scan did: an entry ran (the reset follows), or there was nothing to run.
enum class dzscan_result { stepped, finished, no_file, refused };

// One scan as a start into the applet runs it, without its waits' purpose changing: the file
// read, one entry run, the file rewritten. The reset is the caller's (dzscan_on_message resets).
dzscan_result dzscan_scan();
// The reset at the end of a step; a test puts its own in.
void dzscan_set_reset(void (*reset)());

int32_t dzscan_on_message(hmsg_t msg);
int32_t dzscan_start();
int32_t dzscan_stop();
inline constexpr applet_ops_t APP_DZSCAN_OPS{dzscan_on_message, dzscan_start, dzscan_stop};
