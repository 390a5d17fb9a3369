// Removing the recording date stamp: every blend target the stamp registered gets an empty layer
// list, the stamp forgets what it drew, and the movie and photo variants also give the blending
// areas' memory back, so that the next set-up starts from nothing.
#include <array>

#include "src/app/app_option.h"
#include "src/app/app_stamp.h"
#include "src/mw/mw_api_gfx.h"
#include "src/ui/gfx_blend.h"

namespace {

// Nine areas of no size: every area's buffers go back to the blending memory. The stamp
// configures its own areas again at its next set-up.
using area_record_t = std::array<gb_config_t, GB_AREAS>;
constexpr area_record_t MOVIE_AREAS{};
constexpr area_record_t PHOTO_AREAS{};

void free_areas(const area_record_t& record)
{
    VMP_gfx_free_blend_buf(mw_arg_t(record.size()), reinterpret_cast<mw_arg_t>(record.data()));
}

} // namespace

int32_t app_stamp_clear() { return stamp_remove_layers(); }

int32_t app_stamp_clear_photo()
{
    app_stamp_clear();
    free_areas(PHOTO_AREAS);
    return 0;
}

int32_t app_stamp_clear_movie()
{
    app_stamp_clear();
    free_areas(MOVIE_AREAS);
    return 0;
}
