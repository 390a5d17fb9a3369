// What the mux managers' card tests share: the recorder's surroundings inside fx::run (the
// index store, the DCF naming movies on D:, the core with a chosen mux handler, the mux-manager
// task, one mux pool), the movie parameters of a fixture recording, and reading the card back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"
#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/dmf/dmf_lists_test_util.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_params.h"
#include "src/mw/rec/rec_test_harness.h"

namespace fx = fmt_fixture;

namespace mux_world {

inline std::vector<hmsg_t> g_app;
inline void collect(hmsg_t m) { g_app.push_back(m); }

inline UD now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return systim_to_ms(t);
}

// Both movie contexts of a mux pool can be taken, then are given back: nothing leaked.
inline bool movie_contexts_free(mw_mmgr_pool_t* pool)
{
    mw_mmgr_inst_t* a = mw_mmgr_get_movie_context(pool);
    mw_mmgr_inst_t* b = mw_mmgr_get_movie_context(pool);
    const bool ok = a && b;
    if (a)
        rel_movie_context(a);
    if (b)
        rel_movie_context(b);
    return ok;
}

// The recorder's surroundings inside fx::run: the index store, the DCF naming movies on D:, the
// core's stand-ins with the movie handler as pipeline 1's mux handler, the mux-manager task and
// one mux pool.
struct world {
    int32_t idx_id = -1;
    ID inst_flag = 0;
    ID mutex = 0;
    mw_mmgr_pool_t* pool = nullptr;

    // handler: the mux handler of pipeline 1 (the movie mux manager's by default).
    void start(rec_harness::handler_fn handler = recmux_movie_func)
    {
        mw_set_active_drive(3);
        idx_temp_forget();
        mw_index_reset_contexts();
        ASSERT_EQ(mw_index_cmd(MW_INDEX_REGISTER, reinterpret_cast<mw_arg_t>(&idx_temp_ops),
                               reinterpret_cast<mw_arg_t>(&idx_id)),
                  0);
        ff_set_own_unicode_mode(FF_MODE_ALWAYS);
        dmflists::start_dcf_for_media();
        if (::testing::Test::HasFatalFailure())
            return;
        g_app.clear();
        mw_set_app_callback(collect);
        rec_harness::install(std::move(handler));
        dly_tsk(1);
        const T_CFLG f{.flgatr = TA_WMUL, .iflgptn = 0};
        inst_flag = acre_flg(&f);
        const T_CMTX mx{.mtxatr = TA_INHERIT, .ceilpri = 0};
        mutex = acre_mtx(&mx);
        pool = mmgr_pool_create(0, 0);
        ASSERT_NE(pool, nullptr);
        pool->rec.pipe = 1;
        pool->rec.inst_flag = int16_t(inst_flag);
        pool->rec.mutex = mutex;
        pool->rec.storage_mon = pool->rec.rate_mon = 0xff;
    }

    bool contexts_free() const { return movie_contexts_free(pool); }

    uint32_t inst_bits() const
    {
        T_RFLG r{};
        ref_flg(inst_flag, &r);
        return r.flgptn;
    }
};

inline void send(uint32_t code, uintptr_t arg = 0)
{
    snd_mqueue(mw_mmgr_queue_id, code, arg, 0);
    dly_tsk(2);
}

// The movie parameters of a recording of the fixture, as the engine fills them for stream 0.
inline rec_movie_info_t info_of(const fx::recording& rec, int32_t idx_id, uint32_t split_mode, uint32_t length_s)
{
    const fx::recording_options& o = rec.options();
    rec_movie_info_t i{};
    i.format_id = uint32_t(mw_impl_ids().mp4_mux_id);
    const char16_t ext[5] = u"MP4";
    std::copy(std::begin(ext), std::end(ext), i.ext);
    i.brate_mode = 1;
    i.avg_brate = i.min_brate = i.max_brate = o.bitrate;
    i.size_limit_mb = 3750;
    i.split_mode = split_mode;
    i.length_limit_s = length_s;
    if (o.audio == fx::sound::aac) {
        i.audio_tag = FMT_ATYPE_AAC;
        i.audio_channels = o.channels;
        i.audio_rate = o.srate;
        i.audio_obj = uint32_t(rec.audio_object());
        i.audio_samples = uint16_t(rec.samples_per_audio_frame());
    }
    i.video_codec = REC_CODEC_H264;
    i.mode = 1;
    i.M = o.M;
    i.N = o.N;
    i.idr_interval = o.idr_interval;
    i.ar_x = 16, i.ar_y = 9;
    i.width = o.width, i.height = o.height;
    i.time_scale = o.rate_num, i.tick = o.rate_den;
    i.video_obj = uint32_t(rec.video_object());
    i.stream_impl = i.companion_impl = uint32_t(mw_impl_ids().aio_stream_id);
    i.stream_id = 0;
    i.index_kind = uint8_t(idx_id);
    i.SAR_width = i.SAR_height = 1;
    return i;
}

inline fx::recording_options small_recording()
{
    fx::recording_options o;
    o.width = 320, o.height = 180;
    o.audio = fx::sound::aac;
    o.N = 15;
    o.idr_interval = 1;
    o.bitrate = 600000;
    o.sound_seconds = 8;
    return o;
}

// The movie files on the card, in name order.
inline std::vector<std::string> movies_on_card()
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(fx::card_image()))
        if (p.size() > 4 && p.substr(p.size() - 4) == ".MP4")
            out.push_back(p.substr(2)); // "::/DCIM/..." -> "/DCIM/..."
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string host_copy(const std::string& card_path, const std::string& as)
{
    const std::string host = fx::temp_path(as);
    std::remove(host.c_str());
    fx::sh("mcopy -n -i " + fx::card_image() + " ::" + card_path + " " + host);
    return host;
}

inline std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

inline size_t count(const std::vector<hmsg_t>& v, hmsg_t m) { return size_t(std::count(v.begin(), v.end(), m)); }

} // namespace mux_world
