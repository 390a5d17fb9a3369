// One-command recorder calls of the applets: which pipeline gets which command with which argument
// record. The movie pipeline, the photo and PC-camera pipelines and the current one are read from
// the middleware's set-up; pipeline 0 reaches every active pipeline.
#include "src/app/app_mw.h"

#include <array>

#include "src/app/app_mw_pipes.h"

using app_mw::rec;

namespace {

using app_mw::all_pipes;
using app_mw::current;
using app_mw::movie;
using app_mw::pccam;
using app_mw::photo;

// This command takes a parameter number in the slot where the other recorder commands take a
// pipeline, so core_set calls mw_recorder_cmd directly instead of going through rec.
constexpr mw_cmd_t REC_CORE_SET = 0xba000005u;

template <typename T>
mw_arg_t at(T* p)
{
    // Command arguments are plain integers, so a record travels as its address. The record has to
    // stay alive until the command returns.
    return reinterpret_cast<mw_arg_t>(p);
}

int32_t pair_to(mw_arg_t pipe, mw_cmd_t code, uint32_t a, uint32_t b)
{
    // The pair lives in this frame, so the address handed to rec is good only for the length of
    // the call.
    app_rec_pair_t r{a, b};
    return rec(code, pipe, at(&r));
}

} // namespace

namespace app_mw {

// The step through uint32_t keeps a negative id from being sign-extended when mw_arg_t is wider
// than 32 bits: -1 becomes 0xffffffff, the value current() gives before a pipeline has been
// configured.
mw_arg_t pipe_of(int32_t id) { return mw_arg_t(uint32_t(id)); }
mw_arg_t movie() { return pipe_of(mw_impl_ids().av_recorder); }
mw_arg_t photo() { return pipe_of(mw_impl_ids().photo_recorder); }
mw_arg_t pccam() { return pipe_of(mw_impl_ids().pccam_recorder); }
// Looked up afresh on each call, so a command built on it goes to whichever pipeline is current at
// that moment, not to one remembered from earlier.
mw_arg_t current() { return pipe_of(vmp_cur_recorder()); }
int32_t rec(mw_cmd_t code, mw_arg_t pipe, mw_arg_t value) { return mw_recorder_cmd(code, pipe, value); }
int32_t core_set(uint32_t param, mw_arg_t value) { return mw_recorder_cmd(REC_CORE_SET, param, value); }

} // namespace app_mw

int32_t app_rec_apply_block(uint32_t v) { return rec(0xba002023u, current(), v); }

int32_t app_pccam_cmd_2050(uint32_t a, uint16_t b, uint16_t c)
{
    app_pccam_2050_t r{a, b, c};
    return rec(0xba002050u, pccam(), at(&r));
}
int32_t app_pccam_cmd_2051() { return rec(0xba002051u, pccam(), 0); }
int32_t app_pccam_cmd_2052() { return rec(0xba002052u, pccam(), 0); }
int32_t app_pccam_cmd_2037(uint32_t v)
{
    // The middleware's answer is dropped here, so the caller gets 0 even when the command is
    // refused.
    rec(0xba002037u, pccam(), v);
    return 0;
}
int32_t app_pccam_cmd_205a(uint32_t v)
{
    rec(0xba00205au, pccam(), v);
    return 0;
}

int32_t app_rec_set_brate_realtime(uint32_t a, uint32_t b) { return pair_to(current(), 0xba002024u, a, b); }
int32_t app_rec_cmd_2025(uint32_t v) { return rec(0xba002025u, movie(), v); }
int32_t app_rec_set_cavlc(uint32_t v) { return rec(0xba002026u, current(), v); }
int32_t app_rec_set_piv_enable(uint32_t v)
{
    // The setter reports 0 whatever the pipeline answers, while app_rec_get_piv_enable below hands
    // back the middleware's own result.
    rec(0xba002007u, movie(), v);
    return 0;
}
int32_t app_rec_get_piv_enable() { return rec(0xba002008u, movie(), 0); }
int32_t app_rec_take_piv() { return rec(0xba002009u, movie(), 0); }
int32_t app_rec_is_piv_busy() { return rec(0xba002049u, movie(), 0); }

int32_t app_rec_still_query(uint32_t a, uint32_t b, uint32_t c)
{
    // The core parameter is set before the query goes out. Its result is dropped, so the return
    // value speaks only for the second command.
    app_mw::core_set(0xba008004u, a);
    return pair_to(current(), 0xba002006u, b, c);
}

int32_t app_rec_cmd_2029(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f)
{
    // Six bytes in argument order with no padding: a is at offset 0 and f at offset 5.
    std::array<uint8_t, 6> r{a, b, c, d, e, f};
    return rec(0xba002029u, current(), at(r.data()));
}

int32_t app_rec_set_vin_mode(uint16_t a, uint16_t b)
{
    app_vin_mode_t r{a, b};
    return rec(0xba00203bu, current(), at(&r));
}
int32_t app_rec_cmd_2041(uint32_t a, uint32_t b) { return pair_to(current(), 0xba002041u, a, b); }

int32_t app_rec_register_postproc(mw_arg_t callback)
{
    // The same callback goes to both the movie and the photo pipeline. Only the photo pipeline's
    // answer is returned, so a refusal by the movie pipeline does not show in the result.
    rec(0xba002053u, movie(), callback);
    return rec(0xba002053u, photo(), callback);
}
int32_t app_rec_enable_postproc(uint32_t id, uint32_t mode) { return pair_to(all_pipes(), 0xba002054u, id, mode); }
int32_t app_rec_set_raw_mode(uint32_t v) { return rec(0xba00205eu, all_pipes(), v); }
int32_t app_rec_set_piv_allow(uint32_t v) { return rec(0xba00205du, all_pipes(), v); }
int32_t app_rec_get_raw_mode() { return rec(0xba002084u, current(), 0); }
int32_t app_rec_vin_timer_mode(uint32_t v) { return rec(0xba002014u, current(), v); }
int32_t app_rec_cmd_205c(uint32_t v) { return rec(0xba00205cu, current(), v); }
int32_t app_rec_set_trick_factor(int32_t num, int32_t den)
{
    app_trick_factor_t r{num, den};
    return rec(0xba002064u, current(), at(&r));
}
int32_t app_rec_set_gblend(uint32_t v) { return rec(0xba002058u, current(), v); }
// The caller's record is passed on by address and not copied here, so it must stay valid
// throughout the call.
int32_t app_rec_set_blend_areas(const void* record) { return rec(0xba002059u, current(), at(record)); }
int32_t app_rec_set_car_surveillance(uint32_t v) { return rec(0xba00206bu, current(), v); }
int32_t app_rec_register_preview_proc(mw_arg_t callback) { return rec(0xba00206cu, current(), callback); }
int32_t app_rec_enable_preview_proc(uint32_t slot, uint32_t mode) { return pair_to(current(), 0xba00206du, slot, mode); }
int32_t app_rec_cmd_2021(uint32_t v) { return rec(0xba002021u, current(), v); }
int32_t app_rec_cmd_204f() { return rec(0xba00204fu, current(), 0); }
int32_t app_rec_cmd_2022(uint32_t v) { return rec(0xba002022u, current(), v); }
int32_t app_rec_cmd_2055() { return rec(0xba002055u, current(), 0); }
int32_t app_rec_cmd_2056() { return rec(0xba002056u, current(), 0); }
int32_t app_rec_cmd_2057() { return rec(0xba002057u, current(), 0); }
int32_t app_get_recorder_param_203f() { return rec(0xba00203fu, current(), 0); }
int32_t app_rec_set_piv_option(uint32_t v) { return rec(0xba002004u, current(), v); }
int32_t app_rec_get_piv_option() { return rec(0xba002005u, current(), 0); }

int32_t app_rec_set_rate_mode(uint32_t v)
{
    // All three hear it even when one refuses.
    bool failed = false;
    // The |= evaluates its right side even when failed is already true, which is what lets the
    // later pipelines get the command. Rewriting it with || would stop at the first refusal.
    for (mw_arg_t pipe : {movie(), pccam(), photo()})
        failed |= rec(0xba002085u, pipe, v) < 0;
    // Single error codes are folded together: answers of 0, -5 and 0 give -1, and a positive
    // answer counts as success.
    return failed ? -1 : 0;
}

int32_t app_rec_set_core_param_8012(uint32_t v) { return app_mw::core_set(0xba008012u, v); }
int32_t app_rec_set_raw_only(uint32_t v) { return rec(0xba00208cu, current(), v); }
int32_t app_rec_get_raw_only() { return rec(0xba00208du, current(), 0); }

// ---- extra-data (text) tracks -------------------------------------------------------------------

int32_t app_rec_ext_track_register(uint32_t type) { return rec(0xba002087u, movie(), type); }

int32_t app_rec_ext_track_set_period(uint32_t track, uint32_t enable, uint32_t period_ms, uint32_t writer)
{
    // The enable state and the period travel in one record, so a single command sets both. To
    // change one of them, the caller has to supply the other again.
    const std::array<uint32_t, 4> r{track, enable, period_ms, writer};
    return rec(0xba002088u, movie(), at(r.data()));
}

// Like the other track calls, this goes to the movie pipeline by id, even while another pipeline
// is the current one.
int32_t app_rec_ext_track_set(uint32_t track, uint32_t value) { return pair_to(movie(), 0xba00208fu, track, value); }
