/*
 * Keeps one shared, uncopied pointer, so the caller's link must outlive its use.
 */
#include "src/mw/image/img_aaa_link.h"

namespace {
const img_aaa_link_t* g_link = nullptr;
} // namespace

void img_set_aaa_link(const img_aaa_link_t* link) { g_link = link; }

const img_aaa_link_t* img_aaa_link() { return g_link; }
