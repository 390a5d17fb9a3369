// The CAVLC encode service: when a movie is recorded with CAVLC entropy coding the DSP leaves
// each picture as NAL header bytes in a header ring and packed macroblock records in a
// macroblock ring; "cavlc_task" finishes every such picture with the CAVLC coding library in the
// stream's bits buffer, rewrites and commits its descriptor, reports the bits spent back to the
// DSP and notifies the recorder as the ordinary encode path does.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/iav/cavlc_ctx.h"

// A request to the task (a block of the request pool; the data queue carries its address).
struct cavlc_req_t {
    uint16_t mode; // CAVLC_REQ_FRAMES or CAVLC_REQ_DRAIN
    uint32_t count;
    uint32_t object;
};
inline constexpr uint16_t CAVLC_REQ_FRAMES = 0;
inline constexpr uint16_t CAVLC_REQ_DRAIN = 1;

// Statistics and notification state; survives cavlc_encode_init.
struct cavlc_enc_stats_t {
    uint32_t i_time_ms;
    uint32_t p_time_ms;
    uint32_t i_frames;
    uint32_t p_frames;
    uint32_t i_bytes;
    uint32_t p_bytes;
    uint32_t active;
    uint32_t first_sent;
    uint32_t video_count;
    uint32_t image_count;
    const cavlc_req_t* last_request;
};

// The kernel objects the encode message handler sends requests through.
struct cavlc_task_ids_t {
    ID task;
    ID queue;
    ID pool;
};

// cavlc_encode_frame results.
inline constexpr int CAVLC_FRAME_NONE = -1;
inline constexpr int CAVLC_FRAME_INACTIVE = 0;
inline constexpr int CAVLC_FRAME_H264 = 1;
inline constexpr int CAVLC_FRAME_OTHER = 2;

void cavlc_task_init();
const cavlc_task_ids_t& cavlc_task_ids();
void cavlc_encode_init(cavlc_enc_ctx_t** out);
// 0, 1 when the macroblock ring, 2 when the header ring could not be had.
int cavlc_encode_alloc(uint32_t mb_size, uint32_t hdr_size);
void cavlc_encode_setup(int object);
uint32_t cavlc_encode_is_active();
int cavlc_send_request(ID queue, ID pool, uint16_t mode, uint32_t count, uint32_t object);
int cavlc_recv_request(ID queue, cavlc_req_t** out);
int cavlc_encode_frame(int object);
void cavlc_encode_stop();

// What the task and its tests look at.
cavlc_enc_ctx_t& cavlc_enc_ctx();
cavlc_enc_stats_t& cavlc_enc_stats();
// One request as the task serves it (the task's loop body, after the block went back).
void cavlc_serve_request(uint16_t mode, uint32_t count, int object);
