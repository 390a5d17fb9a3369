// The media player's OSD: the hosted video player's rows for a movie, with the mixed list's file
// information, the status line and the emergency mark on top; the photo rows for a photo.
#include <cstdint>

#include "src/app/app_filmstrip.h"
#include "src/app/app_image_player.h"
#include "src/app/app_media_player.h"
#include "src/app/app_osd.h"
#include "src/app/app_play_common.h"
#include "src/app/app_video_player.h"
#include "src/mw/mw_api_gfx.h"

namespace {

constexpr uint32_t OBJ_STATUS = 4, OBJ_PICTURE = 37, OBJ_INFO = 63, OBJ_RES = 32, OBJ_EXTRA = 35;
constexpr uint32_t BMP_PHOTO = 87;
// The photo rows mode 4 takes down.
constexpr uint32_t PHOTO_OBJECTS[] = {OBJ_PICTURE, OSD_OBJ_ZOOM_RATIO, OBJ_INFO, OBJ_RES, OBJ_EXTRA, OBJ_STATUS};

void hide_mark()
{
    VMP_gfx_hide_obj(MPLAY_OBJ_MARK);
    VMP_gfx_hide_obj(MPLAY_OBJ_MARK_BACK);
}

// The mark follows the movie the hosted player shows (the video list's current file).
void movie_mark()
{
    if (!filmstrip_is_emergency(video_player_ctx().cur_name)) {
        hide_mark();
        return;
    }
    VMP_gfx_set_obj_bitmap(MPLAY_OBJ_MARK, MPLAY_BMP_EMERGENCY);
    VMP_gfx_show_obj(MPLAY_OBJ_MARK_BACK);
    VMP_gfx_show_obj(MPLAY_OBJ_MARK);
}

} // namespace

int32_t media_player_osd(int32_t mode)
{
    switch (mode) {
    case 0:
    case 2:
        video_player_draw_osd(mode);
        VMP_gfx_hide_obj(OBJ_STATUS);
        hide_mark();
        return 0;
    case 1:
        video_player_draw_osd(1);
        app_osd_set_file_path_source(app_play_cur_path);
        app_osd_set_file_info(APP_MEDIA_MIXED);
        app_osd_show_movie_icons(OBJ_STATUS);
        movie_mark();
        return 0;
    case 3:
        VMP_gfx_set_obj_bitmap(OBJ_PICTURE, BMP_PHOTO);
        VMP_gfx_show_obj(OBJ_PICTURE);
        app_osd_set_zoom_ratio(uint32_t(image_player_ctx().zoom));
        VMP_gfx_show_obj(OSD_OBJ_ZOOM_RATIO);
        app_osd_set_file_path_source(app_play_cur_path);
        app_osd_set_file_info(APP_MEDIA_MIXED);
        VMP_gfx_show_obj(OBJ_INFO);
        app_osd_show_photo_icons(OBJ_STATUS);
        hide_mark();
        return 0;
    case 4:
        for (uint32_t o : PHOTO_OBJECTS)
            VMP_gfx_hide_obj(o);
        return 0;
    case 5: return video_player_draw_osd(3);
    default: return 0;
    }
}
