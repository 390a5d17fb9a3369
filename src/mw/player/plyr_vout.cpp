// The player's display listener: pipes that hold the DSP are told before and after an output is
// reconfigured or its layers are switched. The pipe-control lock is held across a
// reconfiguration, so no controller handler runs in between.
#include "src/mw/player/plyr_api.h"
#include "src/mw/player/plyr_core.h"

namespace {

// The state of a pipe, asked with the control lock given back: the state query of some kinds
// takes the lock itself.
bool busy_while_held(int32_t id)
{
    plyr_set_flg(PLYR_FLG_CTRL);
    const int state = mw_player_cmd(PLYR_FN_STATE, mw_arg_t(id), 0);
    plyr_wait_flg(PLYR_FLG_CTRL);
    return state != 0;
}

bool busy(int32_t id) { return mw_player_cmd(PLYR_FN_STATE, mw_arg_t(id), 0) != 0; }

bool has_kind(int32_t id)
{
    const mw_plyr_kind_ops_t* kind = nullptr;
    int pipe = 0;
    return plyr_kind_of(id, &kind, &pipe);
}

} // namespace

void plyr_vout_pre_change(int)
{
    plyr_wait_flg(PLYR_FLG_CTRL);
    if (!plyr_dsp_owned())
        return;
    for (int32_t id = 0; id < PLYR_MAX; ++id) {
        if (has_kind(id) && busy_while_held(id))
            mw_player_cmd(PLYR_FN_RECONFIG, mw_arg_t(id), 0);
    }
}

void plyr_vout_post_change(int vout)
{
    if (plyr_dsp_owned()) {
        for (int32_t id = 0; id < PLYR_MAX; ++id) {
            if (has_kind(id) && busy_while_held(id))
                mw_player_cmd(PLYR_CTRL_VOUT_CHANGED, mw_arg_t(id), mw_arg_t(vout));
        }
    }
    plyr_set_flg(PLYR_FLG_CTRL);
}

void plyr_vout_pre_layer(int)
{
    if (!plyr_dsp_owned())
        return;
    for (int32_t id = 0; id < PLYR_MAX; ++id) {
        if (has_kind(id) && busy(id))
            mw_player_cmd(PLYR_FN_RESET_BEGIN, mw_arg_t(id), 0);
    }
}

void plyr_vout_post_layer(int vout)
{
    if (!plyr_dsp_owned())
        return;
    for (int32_t id = 0; id < PLYR_MAX; ++id) {
        if (has_kind(id) && busy(id))
            mw_player_cmd(PLYR_CTRL_LAYER_CHANGED, mw_arg_t(id), mw_arg_t(vout));
    }
}
