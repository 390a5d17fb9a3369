// The "Recorder Mux Manager" task: the one task that moves encoded frames from the DSP's bitstream
// objects into files. It keeps a table of slots, each binding one mux instance (movie, sound or
// image context) to a recorder kind; for every message on its queue it calls the mux handler of
// each bound kind and then gives back to the DSP the frames every context has finished with.
#pragma once

#include <cstdint>

struct mw_mmgr_inst_t; // src/mw/rec/rec_mux.h

inline constexpr uint32_t MMGR_SLOT_COUNT = 20;
inline constexpr uint32_t MMGR_QUEUE_MESSAGES = 128;
inline constexpr uint32_t MMGR_TASK_PRIORITY = 71;
inline constexpr uint32_t MMGR_TASK_STACK = 16384;
inline constexpr const char* MMGR_TASK_NAME = "Recorder Mux Manager";

// Codes the task itself acts on.
inline constexpr uint32_t MMGR_MSG_END_TASK = 0x40030000u;
// A handler result with this bit is an error the task reports to the state-transition task.
inline constexpr uint32_t MMGR_RESULT_ERROR = 0x80u;
inline constexpr int MMGR_RESULT_SPLIT = 1;
// The recorder event the task posts for a handler error ({code, 0, pipe}).
inline constexpr uint32_t MMGR_EV_HANDLER_ERROR = 0xba000087u;
// A mux instance's context types (the first word of every context).
inline constexpr uint32_t MMGR_CTX_MOVIE = 0x20001u;
inline constexpr uint32_t MMGR_CTX_SOUND = 0x20002u;
inline constexpr uint32_t MMGR_CTX_IMAGE = 0x20003u;
// The second descriptor word of a frame a context has finished with.
inline constexpr uint32_t MMGR_TAKEN_MARK = 0xc0000001u;
// "No movie context has audio frames to give back" in the smallest-count search.
inline constexpr uint32_t MMGR_NO_AUDIO_COUNT = 0xffffu;

// One slot of the task's table.
struct mw_mmgr_slot_t {
    uint8_t used;
    uint8_t pipe;      // the recorder kind whose mux handler serves the slot
    uint8_t sub;       // the caller's mux-instance index (the recorder instance)
    uint8_t ctx_index; // the mux instance's context index
    mw_mmgr_inst_t* inst;
};

// The task record.
struct mw_mmgr_task_t {
    uint32_t ready;
    int16_t task_id;
    int16_t queue_id;
    uint32_t slot_count;
    mw_mmgr_slot_t* slots;
};

// The mux-manager queue (0 before init): the engine, the state-transition routines and the DSP
// notice bindings post to it.
extern int16_t mw_mmgr_queue_id;

// The task record (tests and diagnostics read it).
const mw_mmgr_task_t& mw_mmgr_task_record();

// Creates the queue and the task and takes the slot table; 0, or -1 with a message.
int mw_mmgr_init();
// Binds a mux instance to the first free slot: its index, or -1 ("too many instances").
int mw_mmgr_mark(uint32_t pipe, uint32_t sub, mw_mmgr_inst_t* context);
// Frees a slot: 0, or -1 for a slot number past the table.
int mw_mmgr_unmark(uint32_t slot);
// The task's entry.
void mw_mmgr_task(intptr_t exinf);

// One message through every used slot, then the release of the frames they consumed (the body of
// the task's loop, which calls it for each message it receives). Answers the first error result
// (with bit 0x80) that stopped the pass, else 0.
int mw_mmgr_dispatch(uint32_t code, uintptr_t arg, uintptr_t third);
