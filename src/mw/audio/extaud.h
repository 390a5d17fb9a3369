// External audio codec path: the receive ring of an external source (serial-audio receiver or
// SPDIF receiver) and the parser that finds IEC 61937 bursts in its 16-bit samples and writes
// each burst, preamble and payload, into one frame descriptor of the DSP interface's bitstream
// object, notifying a message queue every N bursts. The state machine's tables, its handlers and
// the per-buffer parser live here; the fifth audio task runs them through extaud_handle_msg.
#pragma once

#include <cstdint>

#include "src/iav/iav_audio.h"
#include "src/peripheral/dma/dma.h"

inline constexpr uint32_t EXTAUD_SAR_FIFO = 0x6000a080;    // serial-audio receive FIFO
inline constexpr uint32_t EXTAUD_SPDIF_FIFO = 0x6000b080;  // SPDIF receiver FIFO
inline constexpr uint32_t EXTAUD_DMA_CTRL = 0x00b20007;
inline constexpr uint32_t EXTAUD_MAX_BUFS = 32;
inline constexpr uint16_t EXTAUD_PA = 0xF872, EXTAUD_PB = 0x4E1F;
// Bytes of the preamble written ahead of a burst's payload.
inline constexpr uint32_t EXTAUD_PREAMBLE_BYTES = 8;

enum extaud_state_no : uint8_t {
  EXTAUD_IDLE = 0,
  EXTAUD_SETUP = 1,
  EXTAUD_READY = 2,
  EXTAUD_STREAM = 3,
  EXTAUD_STOP = 4,
  EXTAUD_PCM = 5,
  EXTAUD_MODE = 6,
};

// Where bursts go: the bitstream object's next free descriptor with its piece, and the commit.
// get: 0 with *piece (the piece's first byte) and *phys (its address), or -1 when none is free.
struct extaud_desc_ops_t {
  int (*get)(uint32_t obj, uint8_t** piece, uint32_t* phys);
  // frame_num, the piece's address and the burst's byte count (-1 / all ones: the end marker).
  void (*put)(uint32_t obj, uint32_t frame_num, uint32_t phys, uint32_t bytes);
  // A notification word to the queue.
  void (*notify)(int16_t queue, uint32_t word, uint32_t p1, uint32_t p2);
};

struct extaud_state_t {
  uint8_t state;
  uint8_t next_state;
  uint8_t started;
  uint8_t index;
  uint8_t pending;
  uint8_t pcm_mark;
  uint8_t option_a;
  uint32_t iav_obj;
  int16_t notify_queue;
  uint8_t buf_count;
  uint8_t sar_flag;
  uint8_t option_b;
  uint8_t bitstream;
  uint16_t mode_word;
  uint8_t in_burst;
  int16_t words_left;
  uint8_t rx_setting;
  uint8_t desc_held;
  uint8_t sync[4];  // Pa, Pb, Pc, Pd seen
  uint16_t pc;
  uint16_t pd;
  uint8_t* wp;      // write pointer into the held descriptor's piece
  uint32_t bursts;
  uint32_t burst_bytes;
  uint32_t sample_rate;
  uint32_t per_notify;
  uint32_t countdown;
  uint32_t piece_size;
  uint32_t dma_src;
  // The held descriptor's piece.
  uint8_t* piece;
  uint32_t piece_phys;
  // Bursts refused for a length the piece cannot take (zero, odd or too long), and bursts done.
  uint32_t refused;
  uint32_t done_count;
  uint32_t error;
  // The receive ring (set by the audio service's memory set-up).
  uint32_t* bufs[EXTAUD_MAX_BUFS];
  dma_desc_t* descs;
  uint32_t* status_words;
};

// The record (read it in the external codec task, or under its mutex).
extaud_state_t& extaud_record();
// The descriptor operations of the bitstream objects (nullptr: the DSP interface's own).
void extaud_set_desc_ops(const extaud_desc_ops_t* ops);
const extaud_desc_ops_t& extaud_iav_desc_ops();

// Next state for (current state, message code); 0xff: not allowed.
uint8_t extaud_next_state(uint8_t state, uint16_t code);
// One message of the task: look up the next state, run the [current][next] handler, keep it.
void extaud_handle_msg(uint16_t code, uint32_t w1, uint32_t w2);
// Copies the set-up record (the receive path and buffers are the task's set-up).
void extaud_setup_record(const extaud_cfg_t* cfg);
void extaud_set_notify(int16_t queue, uint32_t bursts);
// Parses one filled ring buffer (piece size x 2 words, one sample in each low half).
void extaud_parse_buffer(const uint32_t* words, uint32_t count);
// Puts the end marker on the held descriptor or a new one.
void extaud_put_end_desc();
void extaud_final_notify();
// Forgets everything (a new machine).
void extaud_reset_record();

// ---- The control side (DSP interface order: set-up, ready; start, wait; stop, wait, close) ----
void extaud_setup(const extaud_cfg_t* cfg);
void extaud_ready();
void extaud_start();
void extaud_stop();
void extaud_close();
void extaud_reset();
int extaud_wait_ready();
int extaud_wait_stream();
void extaud_get_state(uint8_t* out);
void extaud_get_bitstream_flag(uint8_t* out);
// The receive ring's buffers, descriptors and report words from the audio heap; 0 or -1.
int audio_extaud_mem_alloc();
void audio_extaud_mem_free();
// The DSP interface's slots of the external input.
int extaud_iav_setup(const extaud_cfg_t* cfg);
int extaud_iav_ready();
int extaud_iav_run();
int extaud_iav_stop();
int extaud_iav_close();
