// Beeps and sound effects: short 16-bit PCM sounds from the ROM file system (three rate families
// by 32 slots, six used), or installed by a caller, rendered block by block into stereo output
// words at the output's rate and played by the output block (its effect states) alone or mixed
// into the decoded sound.
#pragma once

#include <cstdint>

inline constexpr unsigned AUDIO_BEEP_FAMILIES = 3;
inline constexpr unsigned AUDIO_BEEP_SLOTS = 32;

struct audio_beep_sound_t {
  char name[40];
  uint8_t ratio;
  uint8_t channels;
};
static_assert(sizeof(audio_beep_sound_t) == 42);

// The constant sound table [family][slot] (slots 6-31 empty).
const audio_beep_sound_t& audio_beep_sound(unsigned family, unsigned slot);

struct audio_beep_t {
  uint8_t current;
  uint8_t startup_mark;
  uint8_t end_mark;
  const int16_t* src[AUDIO_BEEP_FAMILIES][AUDIO_BEEP_SLOTS];
  uint32_t* out;
  uint8_t ratio[AUDIO_BEEP_FAMILIES][AUDIO_BEEP_SLOTS];
  uint8_t channels[AUDIO_BEEP_FAMILIES][AUDIO_BEEP_SLOTS];
  uint8_t bytes_per_sample;
  uint32_t position;  // source frames
  uint32_t block_len; // output frames per render call
  int32_t size[AUDIO_BEEP_FAMILIES][AUDIO_BEEP_SLOTS];
  uint32_t length;    // 16-bit samples of the current sound
  uint8_t loop;
  uint8_t level;
  uint8_t loaded[AUDIO_BEEP_FAMILIES][AUDIO_BEEP_SLOTS];
  uint8_t family;
  uint8_t ringing;
  uint8_t decimate;
  uint8_t factor;
  uint16_t produced;
  // The output's beep-active byte and the beep semaphore.
  uint8_t active;
  int16_t sem;
  uint32_t err;
};

audio_beep_t& audio_beep();

void audio_beep_init();
void audio_beep_set_level(uint8_t level);
void audio_beep_set_ratio(uint8_t n);
void audio_beep_play(uint8_t n);
void audio_beep_play_loop(uint8_t n);
int audio_beep_play_wait(uint8_t n, int32_t timeout_ms);
int audio_beep_play_loop_wait(uint8_t n, int32_t timeout_ms);
int audio_beep_play_blocking(uint8_t n);
int audio_beep_play_boot(uint8_t n);
// The power-on sound (sound 0) of a camera that starts, and the audio start step that plays it.
void audio_beep_power_on();
void audio_start_with_power_on();
int audio_beep_query_done();
void audio_beep_update_ringing();
void audio_beep_loop_off();
// Installs a caller's PCM sound in a slot of the rate's family; -1 for a slot past the 32 or a
// sound without samples.
int audio_beep_register(uint32_t slot, const int16_t* buffer, uint32_t rate, int32_t size, uint8_t channels);
int audio_beep_lock(int32_t timeout_ms);
int audio_aout_is_active();
// Renders one block (block_len frames) of the current sound at out.
void audio_beep_render();

// Event-flag shortcuts: 0, or -1 on time-out.
int audio_set_beep_idle_flag();
int audio_clear_beep_idle_flag();
int audio_clear_stopped_flag();
int audio_poll_stopped_flag();
int audio_wait_beep_idle(int32_t timeout_ms);
int audio_wait_beep_idle_stopped(int32_t timeout_ms);
int audio_wait_idle_forever();

// Loads sound n of the current family into the shared source buffer: 0, or -1 when it is missing.
int audio_beep_load(uint8_t n);
// Forgets everything (a new machine).
void audio_beep_reset();
