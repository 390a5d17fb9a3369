// Start-up registration: the registry filled in its fixed order. Modules that are not part of
// this build yet register here as they land; their fronts answer -1 with their message until then.
#include "src/mw/aaa/aaa_control.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_api_ids.h"
#include "src/ui/display.h"

#include "sim/kernel/itron.h"
#include "src/comsvc/app_msg.h"
#include "src/fio/ff_names.h"
#include "src/mw/dmf/aplist.h"
#include "src/mw/dmf/avchd_db.h"
#include "src/mw/dmf/dpof.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/image/img_api.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_ext.h"
#include "src/mw/mw_frmon_avsync.h"
#include "src/mw/mw_frmon_vdsp.h"
#include "src/mw/mw_frmon_vout.h"
#include "src/mw/mw_pcbrmon.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_storagemon.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_yuvmon.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_pbcap.h"
#include "src/mw/rec/rec_pccam.h"
#include "src/mw/rec/rec_photo.h"
#include "src/mw/rec/rec_sound.h"
#include "src/mw/player/edt_mgr.h"
#include "src/mw/player/plyr_register.h"
#include "src/ui/gfx_module.h"

uint32_t mw_monitor_ids[MW_MONITOR_ID_WORDS] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

namespace {

constexpr int FF_WIDE_NAMES = 1;

} // namespace

bool mw_wide_names_for_all = false;

namespace {
ID g_mw_flag = 0;

void app_callback_hmsg(hmsg_t msg) { hmsg_snd(msg); }

// Registers a monitor and enables it at once; its id goes to its word of mw_monitor_ids.
void monitor_up(const mw_monitor_ops_t& ops, int word)
{
    int32_t id = -1;
    if (mw_monitor_cmd(MW_MONITOR_REGISTER, reinterpret_cast<mw_arg_t>(&ops), reinterpret_cast<mw_arg_t>(&id)) < 0 ||
        id < 0)
        return;
    mw_monitor_ids[word] = uint32_t(id);
    mw_monitor_cmd(0xb1000004u, mw_arg_t(id), 0);
}

constexpr int MON_WORD_YUV = 0;
constexpr int MON_WORD_STORAGE = 1;
constexpr int MON_WORD_RATE_CORRECTION = 2;
constexpr int MON_WORD_OUTPUT = 3;
constexpr int MON_WORD_OUTPUT2 = 4;
constexpr int MON_WORD_FRAME_RATE = MW_MON_WORD_FRAME_RATE;
constexpr int MON_WORD_AVSYNC = MW_MON_WORD_AVSYNC;
constexpr mw_cmd_t IMG_YUV_SET_MONITOR = 0xb6000011u;

// A recorder kind and one pipeline of it; the ids stay -1 when either is refused.
void register_kind(const mw_rec_kind_ops_t& ops, int32_t& kind, int32_t& pipe)
{
    mw_recorder_cmd(MW_REC_KIND_REGISTER, reinterpret_cast<mw_arg_t>(&ops.head), reinterpret_cast<mw_arg_t>(&kind));
    if (kind >= 0)
        mw_recorder_cmd(MW_REC_CREATE_PIPE, mw_arg_t(kind), reinterpret_cast<mw_arg_t>(&pipe));
}

// The recorder core, then each kind followed at once by one pipeline of it (the movie, sound,
// photo, PC-camera and playback-capture kinds are built). Before the monitors: their first events already go to the recorder.
void register_recorder()
{
    mw_rec_core_reset();
    mw_rec_av_reset();
    mw_rec_sound_reset();
    mw_rec_photo_reset();
    mw_pccam_reset();
    mw_rec_pbcap_reset();
    if (mw_recorder_cmd(MW_RECORDER_REGISTER, reinterpret_cast<mw_arg_t>(&mw_rec_core_ops.head), 0) < 0)
        return;
    mw_impl_ids_t& ids = mw_impl_ids();
    int32_t kind = -1;
    mw_recorder_cmd(MW_REC_KIND_REGISTER, reinterpret_cast<mw_arg_t>(&mw_rec_av_ops.head),
                    reinterpret_cast<mw_arg_t>(&kind));
    ids.av_rec_kind = kind;
    if (kind < 0)
        return;
    int32_t pipe = -1;
    mw_recorder_cmd(MW_REC_CREATE_PIPE, mw_arg_t(kind), reinterpret_cast<mw_arg_t>(&pipe));
    ids.av_recorder = pipe;
    register_kind(mw_rec_sound_ops, ids.sound_rec_kind, ids.sound_recorder);
    register_kind(mw_rec_photo_ops, ids.photo_rec_kind, ids.photo_recorder);
    register_kind(mw_rec_pccam_ops, ids.pccam_rec_kind, ids.pccam_recorder);
    register_kind(mw_rec_pbcap_ops, ids.pbcapture_rec_kind, ids.pbcapture_recorder);
}

// The movie pipeline's monitors, in the order of 0xba002070-0xba002075: the second and sixth
// stay unset.
void give_recorder_monitors()
{
    const uint32_t monitors[6] = {mw_monitor_ids[MON_WORD_FRAME_RATE], 0xff, mw_monitor_ids[MON_WORD_AVSYNC],
                                  mw_monitor_ids[MON_WORD_STORAGE], mw_monitor_ids[MON_WORD_RATE_CORRECTION], 0xff};
    for (mw_cmd_t i = 0; i < 6; ++i)
        mw_recorder_cmd(0xba002070u + i, 0, mw_arg_t(monitors[i]));
}

} // namespace

int mw_register_all()
{
    mw_registry_clear();
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = 0};
    g_mw_flag = acre_flg(&cflg);

    // Every task's file names become UTF-16 only once the shell keeps its own task on 8-bit
    // names: its commands pass 8-bit paths, and switching its slot here would break them.
    if (mw_wide_names_for_all)
        ff_set_all_unicode_mode(FF_WIDE_NAMES);

    mw_sys_latch_preset();
    mw_sys_irq_init();
    mw_async_op_init();

    VMP_system_cmd(MW_SYS_SET_CALLBACK, reinterpret_cast<mw_arg_t>(&app_callback_hmsg), 0);

    mw_stream_register_all();
    // The media API's record of the ids start-up left: the streams' now, the modules' as they
    // register.
    mw_impl_ids_reset();

    // The media-information cache, then the formats in their fixed order (the order gives the ids).
    fmt_register_all();

    mw_resource_cmd(MW_RESOURCE_REGISTER, reinterpret_cast<mw_arg_t>(&mw_resource_ops), 0);

    // The display before the graphics module, whose OSD buffers it provides.
    mw_display_cmd(MW_DISPLAY_REGISTER, reinterpret_cast<mw_arg_t>(&d1_ops.head), 0);
    // The image managers: the sensor's brings up the whole image pipeline, from the state of a
    // power cycle (no sensor mode, no kind, no hooks).
    img_mgr_reset();
    aaa_link();
    mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, reinterpret_cast<mw_arg_t>(&img_sensor_ops), 0);
    mw_img_yuv_cmd(MW_IMG_YUV_REGISTER, reinterpret_cast<mw_arg_t>(&img_yuv_ops), 0);

    register_recorder();
    plyr_register_all();
    // The movie editor and its five contexts, one per edit format the format registry left.
    if (mw_editor_cmd(MW_EDITOR_REGISTER, reinterpret_cast<mw_arg_t>(&edt_mgr_ops.head), 0) >= 0)
        edtmgr_create_contexts();

    for (uint32_t& w : mw_monitor_ids)
        w = 0xff;
    mw_hook_reset();
    monitor_up(yuvmon_ops, MON_WORD_YUV);
    if (mw_monitor_ids[MON_WORD_YUV] != 0xff && mw_registry().img_yuv)
        mw_img_yuv_cmd(IMG_YUV_SET_MONITOR, mw_arg_t(mw_monitor_ids[MON_WORD_YUV]), 0);
    monitor_up(frmon_avsync_ops, MON_WORD_AVSYNC);
    monitor_up(storagemon_ops, MON_WORD_STORAGE);
    monitor_up(pcbrmon_ops, MON_WORD_RATE_CORRECTION);
    monitor_up(frmon_vout_ops, MON_WORD_OUTPUT);
    monitor_up(frmon_vout2_ops, MON_WORD_OUTPUT2);
    monitor_up(frmon_vdsp_ops, MON_WORD_FRAME_RATE);

    give_recorder_monitors();

    // The graphics module registers after the display module, whose OSD buffers it draws into.
    mw_graphics_cmd(MW_GRAPHICS_REGISTER, reinterpret_cast<mw_arg_t>(&gfx_ops.head), 0);

    mw_ext_reset();
    mw_ext_cmd(MW_EXT_REGISTER, reinterpret_cast<mw_arg_t>(&mw_ext_ops), 0);

    // The media-file managers: the DCF twice (DCF naming as id 0, custom digit counts as id 2),
    // sharing one control record, and the AVCHD database as id 1.
    dmf_front_reset();
    dcf_reset();
    for (mw_dmf_reg_t& word : dcf_id_word) {
        word.id = MW_DMF_ID_NONE;
        mw_dmf_cmd(MW_DMF_REGISTER, reinterpret_cast<mw_arg_t>(&dcf_dmf_ops), reinterpret_cast<mw_arg_t>(&word));
    }
    avchd_db_reset();
    static mw_dmf_reg_t avchd_word{AVCHD_DMF_ID};
    mw_dmf_cmd(MW_DMF_REGISTER, reinterpret_cast<mw_arg_t>(&avchd_dmf_ops), reinterpret_cast<mw_arg_t>(&avchd_word));
    // The play-list set-up registers the text play lists or, on an AVCHD camera, the AVCHD ones.
    aplist_reset();
    vmp_plist_set_impls({&tplist_ops.head, &aplist_ops.head});

    // The print order's registration answers for the whole start-up.
    dpof_forget();
    idx_temp_forget();
    idx_raw_forget();
    mw_index_reset_contexts();
    return mw_dpof_cmd(MW_DPOF_REGISTER, reinterpret_cast<mw_arg_t>(&dpof_ops), 0);
}
