/*
 * Forwards audio events through the last registered callback table, skipping a missing table or
 * null entry; only its pointer is kept, so the table must stay alive until replaced or
 * unregistered.
 */
#include "src/mw/audio/audio_player_cb.h"

namespace {

const audio_player_cbs_t* g_cbs = nullptr;

void call(void (*audio_player_cbs_t::*which)())
{
    const audio_player_cbs_t* c = g_cbs;
    if (c != nullptr && c->*which != nullptr)
        (c->*which)();
}

} // namespace

void audio_set_player_callbacks(const audio_player_cbs_t* cbs) { g_cbs = cbs; }
void audio_player_video_audio_done() { call(&audio_player_cbs_t::video_audio_done); }
void audio_player_sound_audio_start() { call(&audio_player_cbs_t::sound_audio_start); }
void audio_player_sound_audio_done() { call(&audio_player_cbs_t::sound_audio_done); }
