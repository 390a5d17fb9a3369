// Auto exposure: not steering yet (the image pipeline holds its fixed working point).
#include "src/mw/aaa/ae.h"

namespace {
ae_config_t g_cfg;
ae_status_t g_status;
} // namespace

ae_config_t& ae_cfg() { return g_cfg; }
ae_status_t& ae_status() { return g_status; }
void ae_init() {}
void ae_control(ae_result_t* result) { result->changed = 0; }
void ae_set_test_mode(uint8_t, uint16_t) {}
void ae_set_dark_threshold(int16_t value) { g_cfg.dark_threshold = value; }
void ae_get_test_value(uint16_t* value, uint16_t* threshold) { *value = 0, *threshold = 0; }
void ae_dark_limit_access(int set, uint8_t* flag)
{
    if (set == 0)
        *flag = g_cfg.dark_limit_disable;
    else
        g_cfg.dark_limit_disable = *flag != 0;
}
void ae_reset_state() { g_cfg = {}, g_status = {}; }
