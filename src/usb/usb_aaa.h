// The image-tuning class "AAA": its class row's start and stop (descriptors, registration), the
// class callbacks that run the "usb_aaa_task", the two transfers every command moves its data
// with, and the handlers of the commands, one per row of the protocol's command table.
#pragma once

#include <cstdint>
#include <span>

#include "src/usb/usb_aaa_proto.h"

inline constexpr unsigned AAA_PIPE_OUT = 2, AAA_PIPE_IN = 3;
inline constexpr int AAA_ERR_TASK = -10437;
inline constexpr int AAA_HANDLER_FAIL = 254;

using aaa_reply_t = std::span<uint8_t, AAA_REPLY_BYTES>;
// A command's handler: moves the command's data blocks, applies or fetches, writes the reply.
// 0, or AAA_HANDLER_FAIL; the task sends whatever the handler left in the reply.
using aaa_handler_t = int (*)(const aaa_cmd_block_t& cmd, aaa_reply_t reply);
// The handler of a code that passed the protocol checks (never null for such a code).
aaa_handler_t aaa_cmd_handler(uint32_t code);

// The class row's glue: the function's descriptors, the class driver registered, the framework
// running. The task itself starts when the host selects the configuration.
int usb_aaa_class_start();
// The sample class's descriptor list (one vendor interface, a bulk pair), which the bitstream
// class presents too.
const uint8_t** usb_sample_class_set();
int usb_aaa_class_stop();
// The class driver's callbacks.
int usb_aaa_start();
int usb_aaa_stop();
// The task's id (0 while the class is stopped).
int usb_aaa_task_id();
// Forgets the task and the blocks (tests start a new machine).
void usb_aaa_reset();

// One transfer on a pipe, waited for; *actual gets the bytes moved when given. The buffer lies in
// the DRAM window; a receive buffer holds whole packets. 0 when the transfer completed, else -1.
int aaa_send(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* actual);
int aaa_recv(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* actual);
// The pipes the two transfers use: the class's USB pipes, or (tests) two in-memory pipes that
// stand in for them, so that the handlers can be driven beside an image pipeline that runs.
struct aaa_transport_t {
    int (*send)(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* actual);
    int (*recv)(unsigned pipe, uint8_t* buffer, uint32_t length, uint32_t* actual);
};
// nullptr: USB.
void aaa_set_transport(const aaa_transport_t* transport);

// The task's data buffer for a command's fixed blocks (DRAM, whole packets, AAA_DATA_BYTES);
// taken on first use when the task has not taken it.
inline constexpr uint32_t AAA_DATA_BYTES = 4096;
uint8_t* aaa_data_buffer();
// The raw-picture upload area: a pool block of AAA_UPLOAD_BYTES taken on first use and kept until
// the class stops (nullptr when the pool cannot give it).
inline constexpr uint32_t AAA_UPLOAD_BYTES = 1920u * 1088u * 2u;
uint8_t* aaa_upload_area();
// The DSP memory dump area, filled by the dump command (nullptr when the pool cannot give it).
inline constexpr uint32_t AAA_DUMP_BYTES = 8192;
uint8_t* aaa_dump_area();
