// Anti-flicker detection: nothing detected yet.
#include "src/mw/aaa/flicker_detect.h"

void flicker_detect_get_status(flicker_status_t* out) { *out = {}; }
uint8_t flicker_detect_result() { return 0; }
void flicker_detect_reset() {}
int flicker_detect_run(int, int) { return 0; }
void flicker_detect_enable(int) {}
uint8_t ae_flicker_step(uint8_t) { return 20; }
