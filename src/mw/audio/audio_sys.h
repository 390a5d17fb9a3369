// The audio service: five tasks exchanging small messages through data queues, each block a
// table-driven state machine (next state from a byte table [class][state][event], work from a
// [from][to] handler table), the flow memory the blocks share, the audio clock objects that turn
// time and DMA progress into messages, and the PTS entries that travel between the blocks.
#pragma once

#include <cstdint>
#include <span>

#include "sim/kernel/itron.h"

// ---- Messages --------------------------------------------------------------------------------

// Code: bits 12-15 the source class, bits 8-11 the target block, bits 0-7 the event.
struct audio_msg_t {
    uint16_t code;
    uint32_t data1;
    uint32_t data2;
};
static_assert(sizeof(audio_msg_t) == 12);

enum audio_class : uint8_t {
    AUDIO_CLS_API = 0,
    AUDIO_CLS_ADEC = 1,
    AUDIO_CLS_AENC = 2,
    AUDIO_CLS_AIN = 3,
    AUDIO_CLS_AOUT = 4,
    AUDIO_CLS_DMA = 5,
    AUDIO_CLS_TICK = 6,
};
enum audio_block_no : uint8_t {
    AUDIO_BLK_ADEC = 1,
    AUDIO_BLK_AENC = 2,
    AUDIO_BLK_AIN = 3,
    AUDIO_BLK_AOUT = 4,
    AUDIO_BLK_EXT = 7,
};
constexpr uint16_t audio_code(unsigned cls, unsigned block, unsigned event)
{
    return uint16_t((cls & 0xf) << 12 | (block & 0xf) << 8 | (event & 0xff));
}
constexpr unsigned audio_code_class(uint16_t code) { return code >> 12; }
constexpr unsigned audio_code_event(uint16_t code) { return code & 0xff; }

// A PTS entry travelling from ADEC to AOUT (X2) or from AIN to AENC (X4).
struct audio_pts_entry_t {
    uint32_t word0;
    uint32_t pts;
    uintptr_t bits_addr;
    uintptr_t pcm_addr;
    uint32_t size;
    uint32_t end_word;
    uint8_t eos;
};

// ---- Kernel objects --------------------------------------------------------------------------

inline constexpr PRI AUDIO_TASK_PRI = 64;
inline constexpr SIZE AUDIO_STACK_BYTES = 8192;
inline constexpr UINT AUDIO_CMD_QUEUE_LEN = 64;
inline constexpr UINT AUDIO_XQ_LEN = 16;
inline constexpr SIZE AUDIO_MSG_POOL_BYTES = 2816;
inline constexpr SIZE AUDIO_PTS_POOL_BYTES = 960;
inline constexpr SIZE AUDIO_HEAP_BYTES = 542808;
inline constexpr SIZE AUDIO_NC_HEAP_BYTES = 4512;
inline constexpr uint32_t AUDIO_BOOTSOUND_BYTES = 106000;
inline constexpr unsigned AUDIO_RING = 16; // descriptors, PCM frames and buffers of every ring

// One per task; ids -1 where a block has none.
struct audio_task_rec_t {
    int16_t task;
    int16_t cmd_q;
    int16_t xq_a; // X1 or X3 (created, unused)
    int16_t xq_b; // X2 or X4 (the PTS queue)
    int16_t mutex;
    int16_t msg_pool;
    int16_t x_pool;
};

// The service's kernel object ids, 0xffff until created.
struct audio_obj_ids_t {
    uint16_t mtx[6];  // M1-M6
    uint16_t dtq[11]; // external, ADEC, AENC, AIN, AOUT command queues; X2, X4, X1, X3; 2 spare
    uint16_t mpl[7];  // P_ADEC, P_AENC, P_AIN, P_AOUT, P_EXT, E1, E2
};

// Bits of the audio event flag.
inline constexpr FLGPTN AUDIO_FLG_EFFECT_IDLE = 0x1;
inline constexpr FLGPTN AUDIO_FLG_STOPPED = 0x2;

// Error-word bits every block shares.
inline constexpr uint32_t AUDIO_ERR_NOT_ALLOWED = 0x10000;
inline constexpr uint32_t AUDIO_ERR_RECEIVE = 0x20000;

// err_alloc bits.
inline constexpr uint32_t AUDIO_ALLOC_DEC_PCM = 0x10000, AUDIO_ALLOC_DEC_RING = 0x20000,
                          AUDIO_ALLOC_DEC_STAGE = 0x40000, AUDIO_ALLOC_ENC_PCM = 0x100,
                          AUDIO_ALLOC_ENC_RING = 0x200, AUDIO_ALLOC_BEEP = 0x1000000;

// The non-cached areas of the start-up, in order.
enum audio_nc_area : unsigned {
    AUDIO_NC_IN_DESC = 0,
    AUDIO_NC_IN_REPORT = 1,
    AUDIO_NC_OUT_DESC = 2,
    AUDIO_NC_OUT_REPORT = 3,
    AUDIO_NC_EFFECT_DESC = 4,
    AUDIO_NC_AREAS = 5,
};

struct audio_sys_t {
    uint8_t enc_type;
    uint8_t enc_type_alloc;
    uint8_t dec_start_variant;
    uint8_t enc_flow, dec_flow, beep_flow, extaud_mem, bootsound_buf;
    uint8_t beep_dma_buf, beep_report_buf;
    uint8_t out_sm_enabled;
    uint8_t pll_mode;
    uint32_t err_adec, err_aenc, err_ain, err_aout;
    uint32_t err_alloc;
    uint32_t err_extaud;
    uint32_t eos_flag;
    uint32_t av_offset;
    uint8_t rate_ratio;
    uint8_t rate_family;
    uint8_t rate_index;
    int16_t flag_id;
    int16_t wand_sem;
    // Flow buffers (addresses in the DRAM window; nullptr when not allocated).
    uint8_t* enc_pcm;      // 16 PCM frames for the encoder
    uint32_t enc_pcm_frame; // bytes of one
    uint8_t* enc_dma;      // the input DMA area (capture buffers)
    uint8_t* dec_pcm[AUDIO_RING];
    uint8_t* dec_pcm_base;
    uint8_t* dec_ring;     // the output PCM ring
    uint8_t* dec_stage;    // the decoder's 8192-byte staging buffer
    uint8_t* beep_flow_buf;
    uint8_t* extaud_buf[3];
    uint8_t* nc_area[AUDIO_NC_AREAS];
    uint8_t* bootsound;
    uint8_t* beep_buf[2];
    uint8_t* beep_report;
    uint8_t* silent_buf; // the editors' silent frame (2048 bytes, pool 1)
    uint8_t silent_alloc;
    uint8_t odd_frame; // the output ring's frames carry one sample more
    int16_t m6;
    int16_t heap;
    int16_t nc_heap;
};

audio_sys_t& audio_sys();
audio_obj_ids_t& audio_obj_ids();

// ---- Block framework ------------------------------------------------------------------------

inline constexpr uint8_t AUDIO_NA = 0xff; // a table cell: the event is not allowed

using audio_handler_fn = void (*)(const audio_msg_t& m);

// The next-state table of one source class: next[state * events + event].
struct audio_class_table_t {
    uint8_t cls;
    uint8_t events;
    const uint8_t* next;
};

struct audio_block_t;

// A block: its tables (constant) and what the task loop needs at run time.
struct audio_block_def_t {
    const char* name;
    uint8_t block;
    uint8_t states;
    std::span<const audio_class_table_t> classes;
    const audio_handler_fn* handlers; // states x states, [from][to]; nullptr cells do nothing
    std::span<const uint16_t> kept;   // interrupt-side codes, never released to the pool
    uint32_t audio_sys_t::* err;
};

struct audio_block_t {
    const audio_block_def_t* def;
    uint8_t state;
    uint8_t next_state;
    audio_task_rec_t rec;
    const audio_msg_t* cur;
};

// The four blocks (their definitions live with the blocks).
audio_block_t& audio_adec_block();
audio_block_t& audio_aenc_block();
audio_block_t& audio_ain_block();
audio_block_t& audio_aout_block();
extern const audio_block_def_t AUDIO_ADEC_DEF, AUDIO_AENC_DEF, AUDIO_AIN_DEF, AUDIO_AOUT_DEF;

// Steps 2 to 5 of the task loop for one message: the next state from the class table (a class
// without a table keeps the state), a refused event sets 0x10000 and runs nothing, the handler of
// [current][next] runs and may change the next state, which then becomes the state. The message
// is not released here.
void audio_block_dispatch(audio_block_t& b, const audio_msg_t& m);
// The next state the tables give for a message in a state (AUDIO_NA when refused).
uint8_t audio_block_lookup(const audio_block_def_t& d, uint8_t state, uint16_t code);
// The message goes back to the block's pool unless it is one of the block's interrupt records.
void audio_block_release(audio_block_t& b, const audio_msg_t* m);
// Takes every waiting message off the block's command queue (at most 64), released by that rule.
void audio_block_drain(audio_block_t& b);
// A block's state, read under its mutex.
uint8_t audio_block_state(audio_block_t& b);

// ---- Start and messages ----------------------------------------------------------------------

void audio_start();
// The service is up (audio_start ran).
bool audio_started();
void audio_hw_start();
void audio_codec_init_all();
void audio_post_init();
void audio_create_tasks();
// The block task bodies (exinf: unused).
void audio_decode_task(VP_INT);
void audio_encode_task(VP_INT);
void audio_input_process_task(VP_INT);
void audio_output_process_task(VP_INT);
void external_audio_codec_task(VP_INT);

int audio_snd_msg(ID queue, ID pool, uint16_t code, uint32_t data1, uint32_t data2);
int audio_rcv_msg(ID queue, audio_msg_t** out);
// A message to a block from a task: its own command queue, its own pool.
int audio_send(audio_block_t& to, uint16_t code, uint32_t data1 = 0, uint32_t data2 = 0);

int audio_isnd_aout(ID queue, ID pool, uint16_t code, uint32_t data1, uint32_t data2);
int audio_isnd_ain(ID queue, ID pool, uint16_t code, uint32_t data1, uint32_t data2);
int audio_isnd_extaud(ID queue, ID pool, uint16_t code, uint32_t data1, uint32_t data2);
int audio_isnd_tick(ID queue, ID pool, uint16_t code, uint32_t data1, uint32_t data2);
int audio_isnd_aenc_tick(ID queue, ID pool, uint16_t code, uint32_t data1, uint32_t data2);
int audio_isnd_adec_tick(ID queue, ID pool, uint16_t code, uint32_t data1, uint32_t data2);
int audio_isnd_spare(ID queue, ID pool, uint16_t code, uint32_t data1, uint32_t data2);

void audio_set_stopped_flag();

// ---- Flow memory -----------------------------------------------------------------------------

// What the flows are sized from, set by the control API before allocation.
struct audio_flow_cfg_t {
    uint32_t dec_frame_samples;
    uint8_t dec_channels;
    uint8_t multichannel; // the serial-audio configuration's multichannel byte
    uint8_t out_pad;      // the output's pad mode
    uint32_t enc_frame_samples;
    uint8_t enc_channels;
    uint8_t enc_pcm_only; // the input writes one 16-bit sample a frame, not a stereo word
    uint8_t in_channels;
    uint32_t dma_samples;
    uint32_t extra_samples;
    uint32_t beep_samples;
    uint8_t beep_stereo;
};
audio_flow_cfg_t& audio_flow_cfg();

void audio_dec_flow_alloc();
void audio_dec_flow_free();
void audio_enc_flow_alloc();
void audio_enc_flow_free();
void audio_beep_flow_alloc();
void audio_beep_flow_free();
// The 8-byte boundary above p, plus 8: where every DMA area is used from.
uint8_t* audio_align8_plus8(uint8_t* p);

// ---- DMA wrappers ----------------------------------------------------------------------------

struct dma_desc_t;
int audio_tx_dma_start(dma_desc_t* descs, unsigned channel, uint32_t count, uint32_t* index_table, uint32_t start);
int audio_rx_dma_start(dma_desc_t* descs, unsigned channel, uint32_t count, uint32_t ignored, uint32_t start);
int audio_tx_dma_stop();
int audio_rx_dma_stop();
int audio_dma_hooks_init();

// ---- Clock objects and PTS exchange -----------------------------------------------------------

struct audio_clk_obj_t {
    int16_t pool;
    int16_t cyc;
    uint32_t period_ms;
    CYC_FP handler;
    int (*stop)(audio_clk_obj_t*);
    int (*start)(audio_clk_obj_t*);
    uint32_t tick;
    uint32_t last_count;
    uint32_t watch;
};

int create_audio_clk_obj(ID pool, uint32_t period_ms, CYC_FP handler, audio_clk_obj_t** out);
int audio_clk_obj_init(audio_clk_obj_t* obj, ID pool, uint32_t period_ms, CYC_FP handler);
int audio_clk_obj_destroy(audio_clk_obj_t* obj);
int delete_audio_clk_obj(audio_clk_obj_t* obj);
int audio_create_clk_objs();
// Clock object n (0-5) of the six, nullptr before they exist.
audio_clk_obj_t* audio_clk(unsigned n);
// The switches: each one store.
int audio_clk_tick(unsigned n, bool on);
int audio_clk_watch(unsigned n, bool on);
int extaud_tick_on();
int extaud_tick_off();

int audio_dec_post_pts(const audio_pts_entry_t& e);
int audio_aout_take_pts(audio_pts_entry_t* out);
int audio_ain_post_pts(const audio_pts_entry_t& e);
int audio_aenc_take_pts(audio_pts_entry_t* out);
