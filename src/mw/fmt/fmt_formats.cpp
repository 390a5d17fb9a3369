// Start-up registration of the formats: the cache first, then every format in its fixed order,
// which gives the ids. A format whose module this firmware does not carry holds its slot with an
// empty table: its init succeeds and every other operation answers -1, so no search picks it and
// every other format keeps the id the media API knows.
#include "src/mw/fmt/fmt_registry.h"

#include <cstring>

#include "src/mw/fmt/sound/fmt_sound_files.h"
#include "src/mw/mw_api_ids.h"

namespace {

int placeholder_init() { return 0; }
int placeholder_param(ctx_format_t*, uint32_t, mw_arg_t) { return -1; }
int placeholder_ctx(ctx_format_t*) { return -1; }
int placeholder_process(ctx_format_t*, uint32_t, mw_arg_t, mw_arg_t) { return -1; }
int placeholder_func(uint32_t, mw_arg_t) { return -1; }

// One table per placeholder, so that each id keeps a table of its own.
template <int N>
constexpr mw_format_impl_t placeholder = {placeholder_init, placeholder_param, placeholder_param, placeholder_ctx,
                                          placeholder_ctx,  placeholder_process, placeholder_func};

using id_member = int32_t mw_impl_ids_t::*;

struct slot_t {
    const char* name;
    const mw_format_impl_t* impl;
    id_member id;     // where the media API finds the id (null: nowhere)
    int edit_ops = -1; // the editors' tables for the movie editor
};

// clang-format off
const slot_t SLOTS[FMT_REGISTERED] = {
    {"dummymux",         &placeholder<0>,  &mw_impl_ids_t::dummy_mux_id},
    {"avchdmux",         &placeholder<1>,  &mw_impl_ids_t::avchd_mux_id},
    {"avchdthmmux",      &placeholder<2>,  &mw_impl_ids_t::avchd_thm_mux_id},
    {"tsmux",            &placeholder<3>,  &mw_impl_ids_t::ts_mux_id},
    {"rttsmux",          &placeholder<4>,  &mw_impl_ids_t::rtts_mux_id},
    {"usbmux",           &placeholder<5>,  &mw_impl_ids_t::usb_mux_id},
    {"msmp4mux",         &placeholder<6>,  &mw_impl_ids_t::msmp4_mux_id},
    {"mp4mux",           &placeholder<7>,  &mw_impl_ids_t::mp4_mux_id},
    {"movmux",           &placeholder<8>,  &mw_impl_ids_t::mov_mux_id},
    {"3gpmux",           &placeholder<9>,  &mw_impl_ids_t::gp3_mux_id},
    {"custommux",        &placeholder<10>, &mw_impl_ids_t::custom_mux_id},
    {"exifmux",          &placeholder<11>, &mw_impl_ids_t::exif_mux_id},
    {"dngmux",           &placeholder<12>, &mw_impl_ids_t::dng_mux_id},
    {"wavmux",           &fmt_wavmux,       &mw_impl_ids_t::wav_mux_id},
    {"avimux",           &placeholder<14>, &mw_impl_ids_t::avi_mux_id},
    {"isodemux",         &placeholder<15>, &mw_impl_ids_t::iso_demux_id},
    {"avchddemux",       &placeholder<16>, &mw_impl_ids_t::avchd_demux_id},
    {"avchdthmdemux",    &placeholder<17>, &mw_impl_ids_t::avchd_thm_demux_id},
    {"tsdemux",          &placeholder<18>, &mw_impl_ids_t::ts_demux_id},
    {"exifdemux",        &placeholder<19>, &mw_impl_ids_t::exif_demux_id},
    {"ac3demux",         &fmt_ac3demux,     &mw_impl_ids_t::ac3_demux_id},
    {"aacdemux",         &fmt_aacdemux,     &mw_impl_ids_t::aac_demux_id},
    {"mp3demux",         &fmt_mp3demux,     &mw_impl_ids_t::mp3_demux_id},
    {"wavdemux",         &fmt_wavdemux,     &mw_impl_ids_t::wav_demux_id},
    {"avidemux",         &placeholder<24>, &mw_impl_ids_t::avi_demux_id},
    {"isoedit",          &placeholder<25>, &mw_impl_ids_t::iso_edit_fmt,    0},
    {"avchd_file_edit",  &placeholder<26>, nullptr,                         1},
    {"tsmarkedit",       &placeholder<27>, &mw_impl_ids_t::tsmark_edit_fmt, 2},
    {"exifedit",         &placeholder<28>, &mw_impl_ids_t::exif_edit_fmt,   3},
    {"aviedit",          &placeholder<29>, &mw_impl_ids_t::avi_edit_id,     4},
};
// clang-format on

mw_arg_t word(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

} // namespace

int fmt_register_all()
{
    fmt_module_init();
    fmt_snd_reset();
    const int cache = mw_format_cmd(FMT_GEN_CREATE_CACHE, 0, 0);
    mw_impl_ids_t& ids = mw_impl_ids();
    for (const slot_t& s : SLOTS) {
        int32_t id = -1;
        mw_format_cmd(FMT_CMD_REGISTER, word(s.impl), word(&id));
        if (s.id)
            ids.*s.id = id;
        if (s.edit_ops >= 0)
            mw_format_cmd(FMT_CMD_GET_OPS, mw_arg_t(uint32_t(id)), word(&ids.edit_ops[s.edit_ops]));
    }
    return cache;
}

const mw_format_impl_t* fmt_impl_of(const char* name)
{
    for (const slot_t& s : SLOTS) {
        if (std::strcmp(s.name, name) == 0)
            return s.impl;
    }
    return nullptr;
}
