// Start-up registration of the formats: the cache first, then every format in its fixed order,
// which gives the ids. A format whose module this firmware does not carry only keeps its id (no
// table), so every other format keeps the id the media API knows.
#include "src/mw/fmt/fmt_registry.h"

#include <cstring>

#include "src/mw/fmt/avi/avi_demux.h"
#include "src/mw/fmt/avi/avi_edit.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/capture/capture_mux.h"
#include "src/mw/fmt/exif/dng_mux.h"
#include "src/mw/fmt/exif/exif_mux.h"
#include "src/mw/fmt/exif/exif_demux.h"
#include "src/mw/fmt/exif/exif_edit.h"
#include "src/mw/fmt/iso/iso_demux.h"
#include "src/mw/fmt/iso/iso_edit.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/iso/msmp4mux.h"
#include "src/mw/fmt/sound/fmt_sound_files.h"
#include "src/mw/fmt/ts/avchd_demux.h"
#include "src/mw/fmt/ts/avchd_edit.h"
#include "src/mw/fmt/ts/ts_mark_edit.h"
#include "src/mw/fmt/ts/avchd_thm.h"
#include "src/mw/fmt/ts/tsdemux.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_api_ids.h"

namespace {

using id_member = int32_t mw_impl_ids_t::*;

// One row of the registration table. fmt_register_all walks the rows in order and stores the ids
// they receive, and fmt_impl_of searches the same rows by name.
struct slot_t {
    const char* name;
    // Null marks a format that just takes up an id. It gets no table, and fmt_impl_of returns null
    // for it.
    const mw_format_impl_t* impl;
    id_member id;     // where the media API finds the id (null: nowhere)
    // An index into the ids' edit_ops array; -1 means that the row is no editor.
    int edit_ops = -1; // the editors' tables for the movie editor
};

// clang-format off
const slot_t SLOTS[FMT_REGISTERED] = {
    {"dummymux",         &fmt_dummymux, &mw_impl_ids_t::dummy_mux_id},
    {"avchdmux",         &fmt_avchdmux, &mw_impl_ids_t::avchd_mux_id},
    {"avchdthmmux",      &fmt_avchdthmmux, &mw_impl_ids_t::avchd_thm_mux_id},
    {"tsmux",            &fmt_tsmux,    &mw_impl_ids_t::ts_mux_id},
    {"rttsmux",          &fmt_rttsmux,  &mw_impl_ids_t::rtts_mux_id},
    {"usbmux",           &fmt_usbmux,   &mw_impl_ids_t::usb_mux_id},
    {"msmp4mux",         &fmt_msmp4mux, &mw_impl_ids_t::msmp4_mux_id},
    {"mp4mux",           &fmt_mp4mux,   &mw_impl_ids_t::mp4_mux_id},
    {"movmux",           &fmt_movmux,   &mw_impl_ids_t::mov_mux_id},
    {"3gpmux",           &fmt_3gpmux,   &mw_impl_ids_t::gp3_mux_id},
    {"custommux",        &fmt_custommux, &mw_impl_ids_t::custom_mux_id},
    {"exifmux",          &fmt_exifmux,  &mw_impl_ids_t::exif_mux_id},
    {"dngmux",           &fmt_dngmux,   &mw_impl_ids_t::dng_mux_id},
    {"wavmux",           &fmt_wavmux,   &mw_impl_ids_t::wav_mux_id},
    {"avimux",           &fmt_avimux,      &mw_impl_ids_t::avi_mux_id},
    {"isodemux",         &fmt_isodemux, &mw_impl_ids_t::iso_demux_id},
    {"avchddemux",       &fmt_avchddemux, &mw_impl_ids_t::avchd_demux_id},
    {"avchdthmdemux",    &fmt_avchdthmdemux, &mw_impl_ids_t::avchd_thm_demux_id},
    {"tsdemux",          &fmt_tsdemux,  &mw_impl_ids_t::ts_demux_id},
    {"exifdemux",        &fmt_exifdemux, &mw_impl_ids_t::exif_demux_id},
    {"ac3demux",         &fmt_ac3demux, &mw_impl_ids_t::ac3_demux_id},
    {"aacdemux",         &fmt_aacdemux, &mw_impl_ids_t::aac_demux_id},
    {"mp3demux",         &fmt_mp3demux, &mw_impl_ids_t::mp3_demux_id},
    {"wavdemux",         &fmt_wavdemux, &mw_impl_ids_t::wav_demux_id},
    {"avidemux",         &fmt_avidemux, &mw_impl_ids_t::avi_demux_id},
    {"isoedit",          &fmt_isoedit,  &mw_impl_ids_t::iso_edit_fmt, 0},
    {"avchd_file_edit",  &fmt_avchd_file_edit, nullptr, 1},
    {"tsmarkedit",       &fmt_tsmarkedit, &mw_impl_ids_t::tsmark_edit_fmt, 2},
    {"exifedit",         &fmt_exifedit, &mw_impl_ids_t::exif_edit_fmt, 3},
    {"aviedit",          &fmt_aviedit,  &mw_impl_ids_t::avi_edit_id, 4},
};
// clang-format on

mw_arg_t word(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

} // namespace

// Runs the module set-up and the per-format reset calls first, then creates the cache and
// registers the rows. Ids follow from the order of the rows, so a row inserted in the middle
// shifts the id of each one behind it.
int fmt_register_all()
{
    fmt_module_init();
    fmt_snd_reset();
    fmt_isomux_forget();
    fmt_avimux_forget();
    fmt_isodemux_forget();
    fmt_avidemux_forget();
    fmt_capmux_forget();
    fmt_exifmux_forget();
    fmt_exifdemux_forget();
    fmt_dngmux_forget();
    fmt_tsmux_forget();
    fmt_tsdemux_forget();
    fmt_avchddemux_forget();
    fmt_rttsmux_forget();
    fmt_avchdthm_forget();
    // This result is what the function returns. How a single format fared shows in its stored id
    // instead.
    const int cache = mw_format_cmd(FMT_GEN_CREATE_CACHE, 0, 0);
    mw_impl_ids_t& ids = mw_impl_ids();
    for (const slot_t& s : SLOTS) {
        // Stays -1 in the media API's table if the call below writes no id.
        int32_t id = -1;
        if (s.impl)
            mw_format_cmd(FMT_CMD_REGISTER, word(s.impl), word(&id));
        else
            fmt_reserve_id(&id);
        // The avchd_file_edit row has no member here; the movie editor reaches it through
        // edit_ops[1].
        if (s.id)
            ids.*s.id = id;
        // Comes after the registration because the lookup needs the id just received. A row
        // without an implementation has no operations to ask for.
        if (s.impl && s.edit_ops >= 0)
            mw_format_cmd(FMT_CMD_GET_OPS, mw_arg_t(uint32_t(id)), word(&ids.edit_ops[s.edit_ops]));
    }
    return cache;
}

// Compares the exact name and takes the first match. Null has two meanings, an unknown name or a
// row without an implementation, and name itself must not be null.
const mw_format_impl_t* fmt_impl_of(const char* name)
{
    for (const slot_t& s : SLOTS) {
        if (std::strcmp(s.name, name) == 0)
            return s.impl;
    }
    return nullptr;
}
