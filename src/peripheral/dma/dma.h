// The chip's general DMA engine (five channels, interrupt line 15): single-block requests and
// descriptor chains, per-channel completion flags and completion handlers.
//
// Channels on this system: 0 NAND flash, 1 and 2 the audio rings (1 or 3 the external-audio
// ring), 3 host-port receive, 4 host-port transmit.
#pragma once

#include <cstdint>

// A request for a single block, and each descriptor of a chain: the engine reads this layout
// from memory, so a chain's descriptors and their report words live in the DRAM window and hold
// physical addresses.
struct dma_desc_t {
    uint32_t src;    // source address
    uint32_t dst;    // destination address
    uint32_t next;   // next descriptor; 0 = single-block request
    uint32_t report; // where the engine writes this descriptor's status word; 0 = none
    uint32_t count;  // byte count
    uint32_t ctrl;   // control bits
};
static_assert(sizeof(dma_desc_t) == 24);

inline constexpr unsigned DMA_NUM_CHANNELS = 5;
inline constexpr unsigned DMA_IRQ = 15;
inline constexpr unsigned DMA_MAX_HANDLERS = 4;

inline constexpr uint32_t DMA_CTRL_EOC = 0x01000000u;         // descriptor: end the chain after it
inline constexpr uint32_t DMA_STATUS_ERROR = 0x00000001u;
inline constexpr uint32_t DMA_STATUS_TOP_MASK = 0xffc00000u;
inline constexpr uint32_t DMA_STATUS_BLOCK_DONE = 0x00400000u;
inline constexpr uint32_t DMA_STATUS_CHAIN_DONE = 0x18400000u;
inline constexpr uint32_t DMA_STATUS_SINGLE_DONE = 0x08400000u; // as dma_check_status expects it
inline constexpr uint32_t DMA_REPORT_DESC_DONE = 0x08000000u;   // report word: this descriptor done
inline constexpr uint32_t DMA_REPORT_CHAIN_END = 0x10000000u;   // report word: the chain ended here

using dma_handler_fn = void (*)(uintptr_t arg);

void dma_init();

// Starts a request (a single block when next is 0, else a chain beginning with the request
// itself, which must then lie in DRAM). Does not wait. 0, or -1 for a channel out of range.
int dma_start(const dma_desc_t* request, unsigned channel);
// Starts the chain at first (in DRAM). 0, or -1 for a channel out of range.
int dma_start_desc(const dma_desc_t* first, unsigned channel);
// Waits for the channel's completion: 0 done, -1 error, or the kernel's error code.
int dma_wait(unsigned channel);
// As dma_wait with a 5000 ms time-out for each wait (E_TMOUT when it expires).
int dma_wait_complete(unsigned channel);
int dma_xfer(const dma_desc_t* request, unsigned channel);

// Completion handlers, called in interrupt context in slot order after every completion.
// dma_add_handler stores the handler disabled; -1 when the four slots are taken.
int dma_add_handler(unsigned channel, dma_handler_fn handler, uintptr_t arg);
void dma_remove_handler(unsigned channel, dma_handler_fn handler);
int dma_enable_handler(unsigned channel, dma_handler_fn handler);
int dma_disable_handler(unsigned channel, dma_handler_fn handler);

// 0 when *status is the end of a chain (descriptor mode) or of a single block, else -1.
int dma_check_status(uint32_t unused, const uint32_t* status, int desc_mode);

int dma_clear_flag(unsigned channel);
int dma_set_flag(unsigned channel);
int dma_set_flag_task(unsigned channel);

// The interrupt handler of line 15.
void dma_isr(uintptr_t arg);

// ---- Audio descriptor rings ----------------------------------------------------------------

struct aud_dma_ring_t {
    uint32_t channel;   // DMA channel that runs the ring
    dma_desc_t* descs;  // descriptors linked into a circle by the caller
    uint32_t count;     // number of descriptors
    uint32_t bytes;     // count * 24
    uint32_t current;   // index of the descriptor the engine works on
    uint32_t running;   // 1 from start until the engine reports the chain's end
    uint32_t completed; // descriptors finished since the start
    uint32_t stopped;   // 1 once the engine reported the chain's end (cleared by the user)
    uint32_t* stamps;   // optional time stamp per descriptor
};

// Registers the ring handlers: channel 1 completions advance ring 1, channel 2 ring 0.
void aud_dma_init();
// Ring 0 when ring is 0, ring 1 otherwise.
int aud_dma_start(unsigned ring, dma_desc_t* descs, unsigned channel, uint32_t count,
                  uint32_t* stamps, uint32_t start);
// Marks the three descriptors after the current one to end the chain.
int aud_dma_stop(unsigned ring);
void aud_dma_get_state0(uint32_t* completed, uint32_t* current, uint32_t* stopped);
void aud_dma_get_state1(uint32_t* completed, uint32_t* current, uint32_t* stopped);
void aud_dma_get_completed0(uint32_t* completed);
void aud_dma_get_completed1(uint32_t* completed);
void aud_dma_clear_stopped0();
void aud_dma_clear_stopped1();
int aud_dma_set_idle(aud_dma_ring_t* ring);
// The ring record (0 or 1), for aud_dma_set_idle.
aud_dma_ring_t* aud_dma_get_ring(unsigned ring);
