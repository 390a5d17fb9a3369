// The peripheral unit tests of the "t" list and their registration by the driver start-up.
#pragma once

#include "src/comsvc/shell/tavsh.h"

struct gps_list_node_t;

int test_adc(tavsh_ctx_t* ctx, int argc, char** argv);
int test_gpio(tavsh_ctx_t* ctx, int argc, char** argv);
int test_pwm(tavsh_ctx_t* ctx, int argc, char** argv);
int test_stepper_motor(tavsh_ctx_t* ctx, int argc, char** argv);
int test_idc(tavsh_ctx_t* ctx, int argc, char** argv);
int test_gps(tavsh_ctx_t* ctx, int argc, char** argv);

// Logs "gps name:", "gps type:" and "period:" for every entry of a GPS driver list.
void gps_print_list(const gps_list_node_t* list);

// Registers adc, gpio, pwm, stepper_motor, idc and gps (the last step of the driver start-up).
void peri_test_cmds_init();
