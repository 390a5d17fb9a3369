// Media API: VMP_config, the one call that moves the camera between recording configurations and
// playback: it stops what plays or records, picks the recorder pipeline and issues the transition.
#include <initializer_list>

#include "src/comsvc/bootparam.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_sensor.h"

namespace {

// Switches the camera by turning a target and a flag word into command codes for the recorder and
// player fronts. Thumbnails and playback first release an active recorder and stop players, then
// start the players asked for; any other target is treated as recording. The recording path sends
// its settings ahead of the transition command. The paths share the id of the current recorder,
// which decides whether a recorder must be released or switched.
constexpr mw_cmd_t REC_ACTIVE = 0xba002003u;
constexpr mw_cmd_t REC_RELEASE = 0xba010101u;
constexpr mw_cmd_t REC_AUDIO_OPTION = 0xba002001u;
constexpr mw_cmd_t REC_MODE = 0xba002002u;
constexpr mw_cmd_t REC_MODE2 = 0xba002045u;
constexpr mw_cmd_t REC_SELECT = 0xba002030u;
constexpr mw_cmd_t PLY_STATE = 0xc0000208u;
constexpr mw_cmd_t PLY_STOP = 0xc0000100u;
constexpr mw_cmd_t PLY_THUMB = 0xc0000101u;
constexpr mw_cmd_t PLY_VIDEO = 0xc0000102u;
constexpr mw_cmd_t PLY_PHOTO = 0xc0000103u;
constexpr mw_cmd_t PLY_SOUND = 0xc0000104u;
constexpr uint32_t STOP_NOW = 0x80000000u;

// Id of the recorder last chosen, -1 before the first choice. Releasing a recorder does not clear
// it, so a later recording on the same pipeline counts as no change.
int32_t g_cur_recorder = -1;

struct transit_t {
    int target;
    mw_cmd_t code;
};
constexpr transit_t TRANSITS[] = {
    {0, 0xba000101u}, {1, 0xba000102u}, {2, 0xba000104u}, {4, 0xba000105u},
    {5, 0xba000103u}, {6, 0xba000106u}, {9, 0xba000107u}, {14, 0xba000108u},
};

// A flag bit and the bit it adds to the transition code. The positions differ: target 5 with flag
// bits 0x80000000 and 0x20000 gives 0xba000103 | 0x10000 | 0x40000 = 0xba050103.
struct modifier_t {
    uint32_t flag_bit;
    uint32_t code_bit;
};
constexpr modifier_t MODIFIERS[] = {
    {0x80000000u, 0x10000u}, {0x10000u, 0x20000u}, {0x20000u, 0x40000u},
    {0x80000u, 0x80000u},    {0x100000u, 0x100000u},
};

// A player that is not there (the front answers -1) plays nothing: stopping it would only wait
// for the streams, which a running recording keeps busy.
bool player_active(int32_t id) { return id >= 0 && mw_player_cmd(PLY_STATE, mw_arg_t(id), 0) > 0; }

// Stops the player when it plays; the stop's answer, or 0 when nothing was sent.
int stop_player(int32_t id, bool wait_streams, int* last)
{
    // An idle player leaves *last alone, so an earlier player's answer survives the callers'
    // loops.
    if (!player_active(id))
        return 0;
    *last = mw_player_cmd(PLY_STOP, mw_arg_t(id), STOP_NOW);
    if (wait_streams)
        VMP_stream_wait_all();
    return *last;
}

void release_active_recorder()
{
    if (mw_recorder_cmd(REC_ACTIVE, mw_arg_t(g_cur_recorder), 0) != 0)
        mw_recorder_cmd(REC_RELEASE, mw_arg_t(g_cur_recorder), 0);
}

// Only the pipe field counts; a field matching none of the cases gives id 0, not -1.
int32_t pipeline_of(uint32_t flag)
{
    const mw_impl_ids_t& ids = mw_impl_ids();
    switch (flag & STM_PIPE_FIELD) {
    case STM_PIPE_AV:
        return ids.av_recorder;
    case STM_PIPE_PHOTO:
        return ids.photo_recorder;
    case STM_PIPE_PCCAM:
        return ids.pccam_recorder;
    case STM_PIPE_SOUND:
        return ids.sound_recorder;
    default:
        return 0;
    }
}

int config_thumb(uint32_t flag)
{
    const mw_impl_ids_t& ids = mw_impl_ids();
    release_active_recorder();
    int last = 0;
    for (int32_t id : {ids.video_player, ids.photo_player, ids.sound_player})
        stop_player(id, true, &last);
    return mw_player_cmd(PLY_THUMB, mw_arg_t(ids.thumb_player), flag);
}

int config_play(uint32_t flag)
{
    const mw_impl_ids_t& ids = mw_impl_ids();
    // Video must match the whole pipe field, while photo and sound only test their own bits. The
    // three results are handled independently, so players that are asked for are not stopped
    // first.
    const bool video = (flag & STM_PIPE_FIELD) == STM_VIDEO_PLYR;
    const bool photo = flag & STM_PHOTO_PLYR;
    const bool sound = flag & STM_SOUND_PLYR;
    int last = 0;
    release_active_recorder();
    stop_player(ids.thumb_player, false, &last);
    if (!video)
        stop_player(ids.video_player, true, &last);
    if (!photo)
        stop_player(ids.photo_player, true, &last);
    if (!sound)
        stop_player(ids.sound_player, true, &last);
    if (video) {
        last = mw_player_cmd(PLY_VIDEO, mw_arg_t(ids.video_player), STOP_NOW);
        // Video playback takes over as current recorder, so a following recording on another
        // pipeline sees a change and releases this one.
        g_cur_recorder = ids.pbcapture_recorder;
    }
    if (photo)
        last = mw_player_cmd(PLY_PHOTO, mw_arg_t(ids.photo_player), 0);
    if (sound)
        last = mw_player_cmd(PLY_SOUND, mw_arg_t(ids.sound_player), 0);
    if (!video && !photo && !sound)
        printk("The VMP_config(STM_PLAY, flag) has been modified. Please assign STM_VIDEO_PLYR, "
               "STM_PHOTO_PLYR, or STM_SOUND_PLYR in flag parameter");
    return last;
}

// The recording mode and the second recorder word the flag asks for.
void recording_mode(uint32_t flag, uint32_t* mode, uint32_t* second)
{
    const uint32_t low = flag & 0xffff;
    *mode = low == 0 ? 1 : low;
    *second = (low == 0x20 || low == 0x21) ? 1 : low == 0xa0 ? 2 : 0;
    // Later tests override earlier ones: with both 0x1000000 and 0x800000 set, the mode ends as
    // 0x10000. Bit 8 comes last because it adds to whatever was chosen, so 0x800000 with 8 gives
    // 0x10009.
    if (flag & 0x1000000u)
        *mode = 0x20000;
    if (flag & 0x2000000u)
        *mode = 0;
    if (flag & 0x800000u)
        *mode = 0x10000;
    if (flag & 8)
        *mode |= 9;
}

int config_record(int target, uint32_t flag)
{
    const mw_impl_ids_t& ids = mw_impl_ids();
    int last = 0;
    const int32_t chosen = pipeline_of(flag);
    // The sound pipeline leaves running players alone; the other pipelines stop them and wait for
    // the streams.
    if ((flag & STM_PIPE_FIELD) != STM_PIPE_SOUND) {
        for (int32_t id : {ids.video_player, ids.photo_player, ids.sound_player, ids.thumb_player})
            stop_player(id, true, &last);
    }
    // The old recorder must be released before the id is overwritten, since the release is
    // addressed through it.
    if (chosen != g_cur_recorder) {
        mw_recorder_cmd(REC_RELEASE, mw_arg_t(g_cur_recorder), 0);
        g_cur_recorder = chosen;
        if (target == 1)
            mw_recorder_cmd(REC_SELECT, mw_arg_t(chosen), 0);
    }

    mw_cmd_t transit = 0;
    bool known = false;
    for (const transit_t& t : TRANSITS) {
        if (t.target == target) {
            transit = t.code;
            known = true;
        }
    }
    if (!known)
        printk("mw_rec_transit: No such EXEC");
    for (const modifier_t& m : MODIFIERS) {
        if (flag & m.flag_bit)
            transit |= m.code_bit;
    }

    // The boot parameter overrides both flag bits; without it, 0x200000 wins over 0x400000.
    if (target == 5 || target == 14) {
        uint32_t option = (flag & 0x200000u) ? 1 : (flag & 0x400000u) ? 2 : 0;
        if (bootparam_exists("mwaudio", "disable"))
            option = 1;
        mw_recorder_cmd(REC_AUDIO_OPTION, mw_arg_t(g_cur_recorder), option);
    }
    if (target != 1) {
        uint32_t mode = 0, second = 0;
        recording_mode(flag, &mode, &second);
        mw_recorder_cmd(REC_MODE, mw_arg_t(g_cur_recorder), mode);
        // For 0xa1 the second word would be 0; skipping the command leaves the recorder's existing
        // setting in place.
        if ((flag & 0xffff) != 0xa1)
            mw_recorder_cmd(REC_MODE2, mw_arg_t(g_cur_recorder), second);
    }
    mw_recorder_cmd(transit, mw_arg_t(g_cur_recorder), 0);
    return last;
}

} // namespace

int VMP_config(int target, uint32_t flag)
{
    if (target == STM_THUMB)
        return config_thumb(flag);
    if (target == STM_PLAY)
        return config_play(flag);
    return config_record(target, flag);
}

int32_t vmp_cur_recorder() { return g_cur_recorder; }

// Forgets the id without sending a release.
void vmp_config_reset() { g_cur_recorder = -1; }
