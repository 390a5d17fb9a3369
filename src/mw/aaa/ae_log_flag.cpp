// The AE log switch of the tuning command ("t img -iq ae video").
#include "src/mw/aaa/ae.h"

namespace {
bool g_ae_log;
} // namespace

void ae_toggle_log() { g_ae_log = !g_ae_log; }
