// Auto white balance: not steering yet (the gains stay where the image pipeline set them).
#include "src/mw/aaa/awb.h"

void awb_init() {}
void awb_control(awb_result_t* result) { result->changed = 0; }
int awb_white_zones(unsigned, unsigned, img_wb_gain_t*) { return 1; }
void awb_face_still(img_wb_gain_t*) {}
void awb_one_push_average(img_wb_gain_t* out) { *out = {1024, 1024, 1024}; }
void awb_print_debug() {}
void awb_reset_state() {}
