// The players' callbacks as the audio pipeline reaches them: the video player hears that its
// audio side has started (or could not), the sound player that its output started and stopped.
// A player registers its table when it starts; without one the calls do nothing.
#pragma once

struct audio_player_cbs_t {
    void (*video_audio_done)(); // plyr_video_audio_done_cb
    void (*sound_audio_start)(); // plyr_sound_audio_start_cb
    void (*sound_audio_done)(); // plyr_sound_audio_done_cb
};

// nullptr unregisters.
void audio_set_player_callbacks(const audio_player_cbs_t* cbs);
void audio_player_video_audio_done();
void audio_player_sound_audio_start();
void audio_player_sound_audio_done();
