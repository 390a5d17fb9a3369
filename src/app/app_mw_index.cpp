// The application's index-store set-up: which store the movie pipeline keeps its index in.
#include <initializer_list>

#include "src/app/app_mw.h"
#include "src/app/app_mw_pipes.h"
#include "src/comsvc/printk.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/player/edt_mgr.h"

using app_mw::movie;
using app_mw::rec;

namespace {
constexpr mw_cmd_t REC_INDEX_KIND = 0xba00207fu;
constexpr mw_cmd_t REC_GET_INDEX_TYPE = 0xba002080u;
} // namespace

int32_t app_index_reset() { return mw_index_cmd(MW_INDEX_FREE_INST, 0, 0); }

int32_t app_set_index_type(uint32_t type)
{
    const mw_index_ops_t* ops = nullptr;
    if (type == 0)
        ops = &idx_temp_ops;
    else if (type == 3 || type == 5)
        ops = &idx_raw_ops;
    if (!ops) {
        printk("index type not supported");
        return 0;
    }
    int32_t id = -1;
    // A full index registry gives no id: the pipeline keeps the store it has rather than being
    // pointed at one that is not there.
    if (mw_index_cmd(MW_INDEX_REGISTER, reinterpret_cast<mw_arg_t>(ops), reinterpret_cast<mw_arg_t>(&id)) < 0 || id < 0)
        return -1;
    const uint32_t r[2] = {uint32_t(id), type};
    rec(REC_INDEX_KIND, movie(), reinterpret_cast<mw_arg_t>(r));
    // The editors that rebuild and discard movies reopen the same store.
    const mw_impl_ids_t& ids = mw_impl_ids();
    for (const int32_t context : {ids.iso_edit_kind, ids.avchd_edit_kind, ids.tsmark_edit_kind, ids.avi_edit_kind}) {
        if (context >= 0)
            mw_editor_cmd(EDT_SET_OPTION, mw_arg_t(uint32_t(context)), mw_arg_t(uint32_t(id)));
    }
    return 0;
}

int32_t app_rec_get_index_type() { return rec(REC_GET_INDEX_TYPE, movie(), 0); }
