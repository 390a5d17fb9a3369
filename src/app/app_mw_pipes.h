// The recorder pipelines the application's middleware calls address, as the middleware's set-up
// left them (these calls only read them).
#pragma once

#include <cstdint>

#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_cmd.h"

namespace app_mw {

mw_arg_t pipe_of(int32_t id);
mw_arg_t movie();
mw_arg_t photo();
mw_arg_t pccam();
// The pipeline VMP_config made current (0xffffffff before the first).
mw_arg_t current();
// Every active pipeline.
constexpr mw_arg_t all_pipes() { return 0; }
int32_t rec(mw_cmd_t code, mw_arg_t pipe, mw_arg_t value);
// A core parameter (core set command 0xba000005).
int32_t core_set(uint32_t param, mw_arg_t value);

} // namespace app_mw
