// Start-up registration of the player.
#include "src/mw/player/plyr_register.h"

#include <span>

#include "src/comsvc/printk.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/player/plyr_api.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/player/photo_pipe.h"
#include "src/mw/player/plyr_video.h"
#include "src/mw/player/sound_pipe.h"
#include "src/mw/player/thumb_pipe.h"

namespace {


// Which demuxer ids a pipe may read, by field of the media API's id record.
using id_field_t = int32_t mw_impl_ids_t::*;

// One row per pipe kind, walked from top to bottom by plyr_register_all. The member pointer player
// names the field of the id record that receives the created player's id, and buf is passed by
// address to PLYR_FN_DSP_BUF.
struct kind_entry_t {
    const mw_plyr_kind_ops_t* ops;
    void (*reset)();
    int32_t mw_impl_ids_t::*player;
    plyr_dsp_buf_t buf;
    const char* buf_refused;
    std::span<const id_field_t> formats;
};

// The order counts: formats are added one by one from the left, so ISO comes first in the video
// pipe's list whenever its demuxer has an id.
constexpr id_field_t VIDEO_FORMATS[] = {&mw_impl_ids_t::iso_demux_id, &mw_impl_ids_t::ts_demux_id,
                                        &mw_impl_ids_t::avchd_demux_id, &mw_impl_ids_t::avi_demux_id};

constexpr id_field_t PHOTO_FORMATS_REGISTERED[] = {&mw_impl_ids_t::exif_demux_id};
constexpr id_field_t SOUND_FORMATS_REGISTERED[] = {&mw_impl_ids_t::aac_demux_id, &mw_impl_ids_t::ac3_demux_id,
                                                   &mw_impl_ids_t::mp3_demux_id, &mw_impl_ids_t::wav_demux_id};
constexpr id_field_t THUMB_FORMATS_REGISTERED[] = {&mw_impl_ids_t::ts_demux_id,         &mw_impl_ids_t::iso_demux_id,
                                                   &mw_impl_ids_t::avchd_demux_id,      &mw_impl_ids_t::avchd_thm_demux_id,
                                                   &mw_impl_ids_t::avi_demux_id,        &mw_impl_ids_t::exif_demux_id};

// In this order the kinds' pipe types and the players' ids come out equal.
const kind_entry_t KINDS[] = {
    {&plyr_video_kind, plyr_video_reset, &mw_impl_ids_t::video_player, {-1, {1, 1, 1, 1}, 0},
     "Set iavbuf param to video player fail. Use default settings", VIDEO_FORMATS},
    {&plyr_photo_kind, plyr_photo_reset, &mw_impl_ids_t::photo_player, {-1, {1, 0, 0, 0}, 0x80000},
     "Set iavbuf param to photo player fail. Use default settings", PHOTO_FORMATS_REGISTERED},
    {&plyr_sound_kind, plyr_sound_reset, &mw_impl_ids_t::sound_player, {-1, {0, 0, 0, 0}, 0},
     "Set iavbuf param to sound player fail. Use default settings", SOUND_FORMATS_REGISTERED},
    {&plyr_thumb_kind, plyr_thumb_reset, &mw_impl_ids_t::thumb_player, {-1, {1, 0, 0, 0}, 0x80000},
     "Set iavbuf param to thumb player fail. Use default settings", THUMB_FORMATS_REGISTERED},
};

} // namespace

int plyr_register_all()
{
    // The forget must come before kept is read, because kept is judged from what it leaves in the
    // record's initialized field.
    mw_player_forget();
    plyr_api_reset();
    // A second start-up in one power cycle keeps the running core, its kinds and their players.
    const bool kept = mw_player_record().initialized != 0;
    // On a kept core the players go on using their kinds' state, so only a fresh core resets it.
    if (!kept) {
        for (const kind_entry_t& k : KINDS)
            k.reset();
    }
    // A refusal ends start-up only on a fresh core; a running one is already registered and goes
    // on to the id record.
    if (mw_player_cmd(MW_PLAYER_REGISTER, reinterpret_cast<mw_arg_t>(&mw_player_ops.head), 0) < 0 && !kept)
        return -1;
    mw_impl_ids_t& ids = mw_impl_ids();
    int32_t id = 0;
    // On a kept core nothing is created, so the ids are taken from the row number: video 0, photo
    // 1, sound 2, thumb 3. This holds only while the rows keep the order in which the players were
    // first created.
    for (const kind_entry_t& k : KINDS) {
        int32_t player = id++;
        if (!kept) {
            int32_t type = -1;
            mw_player_cmd(PLYR_CMD_REGISTER_KIND, reinterpret_cast<mw_arg_t>(k.ops), reinterpret_cast<mw_arg_t>(&type));
            player = -1;
            // The range check catches a type still at -1 and the 4 that a fifth kind is given. A
            // kind that fails here is skipped with its id field untouched, and the next rows still
            // get their turn.
            if (type < 0 || type >= PLYR_MAX ||
                mw_player_cmd(PLYR_CMD_CREATE, mw_arg_t(type), reinterpret_cast<mw_arg_t>(&player)) < 0)
                continue;
        }
        ids.*k.player = player;
        if (kept)
            continue;
        // A refused buffer setting is only reported; the player stays and still gets its formats.
        if (mw_player_cmd(PLYR_FN_DSP_BUF, mw_arg_t(player), reinterpret_cast<mw_arg_t>(&k.buf)) < 0)
            printk("%s", k.buf_refused);
        for (id_field_t f : k.formats) {
            // A negative id means there is no such demuxer to add, so the demuxers must have their
            // ids before this loop runs.
            if (ids.*f >= 0)
                mw_player_cmd(PLYR_FN_ADD_FORMAT, mw_arg_t(player), mw_arg_t(ids.*f));
        }
    }
    return 0;
}
