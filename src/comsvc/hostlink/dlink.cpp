// The link protocol: data frames acknowledged one at a time, probes, and the host's bulk
// memory modes, all read by the transport's receive task.
#include "src/comsvc/hostlink/dlink.h"

#include <array>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/hl_bytes.h"
#include "src/comsvc/hostlink/rt_core.h"

namespace {

// Carries data frames to and from the host with one frame outstanding at a time. dlink_send
// transmits and sleeps in wait_ack; the task in dlink_receive reads the answer and note_ack wakes
// the sender, while a cyclic timer ends a wait that lasts too long. A memory request turns
// dlink_receive into a bulk loop that holds chan_lock, which keeps dlink_send off the channel
// meanwhile. Locks nest in the order send_lock, chan_lock, hdr_lock, ack_lock, and wait_ack must
// be entered without hdr_lock, since note_ack needs it.
constexpr uint32_t ACK_WAITING = 1;
constexpr uint32_t ACK_ARRIVED = 2;
constexpr uint32_t ACK_TIMEDOUT = 4;
constexpr uint8_t OUT_WAIT_ACK = 0x40;
constexpr uint8_t OUT_HELD = 0x20;

struct dlink_state_t {
    // Set while a task changes the ack fields. The timer handler takes no semaphore, so it looks
    // at this flag and skips the tick instead.
    volatile uint32_t bookkeeping = 0;
    ID hdr_lock = 0, send_lock = 0, ack_lock = 0, chan_lock = 0;
    uint32_t ack_bits = 0;
    ID ack_task = 0;
    // Milliseconds left of the wait; -1 means the timer has already fired for it.
    int32_t ack_left = 0;
    uint8_t outstanding = 0;
    // Raised before each new frame, so the first one sent carries 2, and 255 is followed by 0.
    uint8_t seq = 1;
    int last_error = 0;
    // Number of the last data frame handed to the caller; a frame that repeats it is acknowledged
    // but not delivered again.
    uint8_t last_rx_seq = 0xff;
};

dlink_state_t lk;
std::array<uint8_t, DLINK_HDR + DLINK_MTU> frame_buf;
std::array<uint8_t, DLINK_HDR + DLINK_MTU + 8> rx_buf; // the receive task's frames
// One byte longer than a block, because the block number follows the data.
std::array<uint8_t, DLINK_WR_BLOCK + 1> wr_block;

// Holds a semaphore for a scope, so that the many early returns below release it, the last one
// taken first.
struct sem_guard {
    explicit sem_guard(ID s) : s_(s) { abs_wai_sem(s_); }
    ~sem_guard() { abs_sig_sem(s_); }
    ID s_;
};

void put_hdr(uint8_t* p, uint8_t type, uint8_t seq, uint32_t length, uint32_t arg)
{
    p[0] = type;
    p[1] = seq;
    p[2] = p[3] = 0;
    hl_put32(p + 4, length);
    hl_put32(p + 8, arg);
}

void answer(uint8_t type, uint8_t seq, uint32_t arg = 0)
{
    uint8_t h[DLINK_HDR];
    put_hdr(h, type, seq, 0, arg);
    // A lost answer is only recorded, not sent again; it is left to the host to repeat its
    // request.
    if (dcc_send_frame(h, sizeof h) != 0)
        lk.last_error = -10;
}

// An acknowledgement (or a hold) for the outstanding frame: wake its sender.
void note_ack(uint8_t type, uint8_t seq)
{
    sem_guard hl(lk.hdr_lock);
    if (type == DLINK_ACK) {
        // A late acknowledgement of an earlier frame must not complete the present one, so both
        // the number and the waiting state have to fit.
        if (seq != lk.seq || lk.outstanding != OUT_WAIT_ACK)
            return;
        lk.outstanding = 0;
    } else {
        lk.outstanding = OUT_HELD;
    }
    sem_guard al(lk.ack_lock);
    lk.bookkeeping = 1;
    ID wake = 0;
    if (!(lk.ack_bits & ACK_TIMEDOUT)) {
        // The bit is set even when nobody sleeps yet. wait_ack looks for it first, so an answer
        // that overtakes the sender is not lost.
        lk.ack_bits |= ACK_ARRIVED;
        if (lk.ack_bits & ACK_WAITING)
            wake = lk.ack_task;
    }
    lk.bookkeeping = 0;
    if (wake)
        abs_wup_tsk(wake);
}

// Waits for the acknowledgement of the outstanding frame: true when it came, false on time-out.
bool wait_ack()
{
    abs_wai_sem(lk.ack_lock);
    lk.bookkeeping = 1;
    if (lk.ack_bits & ACK_ARRIVED) {
        lk.ack_bits = 0;
        lk.bookkeeping = 0;
        abs_sig_sem(lk.ack_lock);
        return true;
    }
    // The task and the time must be in place before ACK_WAITING appears, because that bit is what
    // lets the timer count and wake.
    lk.ack_task = abs_get_tid();
    lk.ack_left = int32_t(DLINK_ACK_TIMEOUT_MS);
    lk.ack_bits = ACK_WAITING;
    lk.bookkeeping = 0;
    abs_sig_sem(lk.ack_lock);
    for (;;) {
        abs_slp_tsk();
        abs_wai_sem(lk.ack_lock);
        lk.bookkeeping = 1;
        const uint32_t bits = lk.ack_bits;
        if (bits & (ACK_ARRIVED | ACK_TIMEDOUT)) {
            const bool timed_out = bits & ACK_TIMEDOUT;
            lk.ack_bits = (timed_out && (bits & ACK_ARRIVED)) ? ACK_ARRIVED : 0;
            lk.ack_task = 0;
            lk.ack_left = 0;
            lk.bookkeeping = 0;
            abs_sig_sem(lk.ack_lock);
            return !timed_out;
        }
        // Woken for something else: keep waiting with the state as it is.
        lk.bookkeeping = 0;
        abs_sig_sem(lk.ack_lock);
    }
}

void dlink_ack_timer(VP_INT)
{
    // Only a plain wait is timed: once an arrival or a time-out has been noted, the bits no longer
    // equal ACK_WAITING.
    if (lk.ack_bits != ACK_WAITING || lk.ack_left == -1 || lk.bookkeeping)
        return;
    // With 10000 ms and a 200 ms period, 49 ticks bring the rest down to 200 and the 50th ends the
    // wait.
    if (lk.ack_left <= int32_t(DLINK_TIMER_MS)) {
        abs_iwup_tsk(lk.ack_task);
        lk.ack_bits |= ACK_TIMEDOUT;
        lk.ack_left = -1;
    } else {
        lk.ack_left -= int32_t(DLINK_TIMER_MS);
    }
}

void host_reads_memory(uint8_t seq, uint32_t addr, int32_t left)
{
    sem_guard cl(lk.chan_lock);
    answer(DLINK_MEMRD_READY, seq);
    uint32_t current = 1;
    for (;;) {
        const size_t n = dcc_recv_frame(rx_buf.data(), rx_buf.size(), DLINK_HDR);
        if (n < DLINK_HDR)
            continue;
        const uint8_t type = rx_buf[0];
        const uint8_t fseq = rx_buf[1];
        // This loop now reads in place of dlink_receive, so it must pass on the acknowledgement
        // that a sender may still be waiting for.
        if (type == DLINK_ACK) {
            note_ack(type, fseq);
            continue;
        }
        if (type == DLINK_MEMRD && fseq == seq) {
            answer(DLINK_MEMRD_READY, seq);
            continue;
        }
        if (type != DLINK_MEMRD_REQ)
            return;
        const uint32_t want = hl_get32(rx_buf.data() + 4);
        const uint32_t block = hl_get32(rx_buf.data() + 8);
        // Asking for the same block again sends the same memory again. Only the next number moves
        // on, and numbers run from 1 to 127 and back to 1, never 0. For 2793 bytes, block 2 leaves
        // 1405, block 3 leaves 17, and asking for block 4 ends the mode.
        if (block != current) {
            if (block != current % 127 + 1)
                return;
            addr += DLINK_BLOCK;
            left -= int32_t(DLINK_BLOCK);
            current = block;
            if (left <= 0)
                return;
        }
        // A block longer than the MTU allows, or memory outside DRAM, ends the mode.
        if (want > DLINK_BLOCK)
            return;
        void* src = hl_memory_window(addr, want);
        if (!src)
            return;
        put_hdr(frame_buf.data(), DLINK_MEMRD_BLOCK, seq, want, block);
        std::memcpy(frame_buf.data() + DLINK_HDR, src, want);
        if (dcc_send_frame(frame_buf.data(), DLINK_HDR + want) != 0)
            return;
    }
}

void host_writes_memory(uint8_t seq, uint32_t addr, uint32_t length)
{
    sem_guard cl(lk.chan_lock);
    // The whole range is checked once, before the host is told to start, so the copies below need
    // no check of their own.
    uint8_t* dst = static_cast<uint8_t*>(hl_memory_window(addr, length));
    if (!dst)
        return;
    answer(DLINK_MEMWR_READY, seq);
    // Block numbers start at 1, so 0 in acked means that nothing has been accepted yet.
    uint32_t expected = 1, acked = 0, done = 0;
    while (done < length) {
        // Every block is taken into the static buffer and copied only once it is complete and
        // numbered as expected: a short or stray block never lands in target memory.
        const size_t n = dcc_recv_frame(wr_block.data(), wr_block.size(), 1);
        const uint32_t rest = length - done;
        const uint32_t size = rest > DLINK_WR_BLOCK ? DLINK_WR_BLOCK : rest;
        // The size must be exactly that of the block due: 2793 bytes come as 1396, 1396 and 1,
        // each with its number byte behind it.
        if (n == size + 1) {
            const uint32_t num = wr_block[size];
            if (num == expected) {
                std::memcpy(dst + done, wr_block.data(), size);
                done += size;
                acked = num;
                answer(DLINK_MEMWR_ACK, seq, num);
                expected = num % 127 + 1;
                continue;
            }
            // The host repeats a block when its acknowledgement got lost. Answer again but do not
            // copy, or done would run ahead of the data.
            if (num == acked && acked != 0) {
                answer(DLINK_MEMWR_ACK, seq, num);
                continue;
            }
        }
        // The request again before the first block: the host did not see the ready answer.
        if (n == DLINK_HDR && wr_block[0] == DLINK_MEMWR && wr_block[1] == seq && expected == 1) {
            answer(DLINK_MEMWR_READY, seq);
            continue;
        }
        if (n == DLINK_HDR && wr_block[0] == DLINK_ACK) {
            note_ack(DLINK_ACK, wr_block[1]);
            continue;
        }
        return;
    }
    for (;;) {
        const size_t n = dcc_recv_frame(wr_block.data(), wr_block.size(), 1);
        if (n == DLINK_HDR && wr_block[0] == DLINK_MEMWR_END && wr_block[1] == seq)
            break;
        // Size of the final block, needed to recognise it when it is repeated. Taking 1 off first
        // makes a full block come out as 1396 and not 0; for 2793 the result is 1.
        const uint32_t last = length - (length - 1) / DLINK_WR_BLOCK * DLINK_WR_BLOCK;
        if (n == last + 1 && wr_block[last] == acked) {
            answer(DLINK_MEMWR_ACK, seq, acked);
            continue;
        }
        break;
    }
    dcc_cache_sync(dst, length);
}

} // namespace

namespace {
int debug_services = -1; // -1: as the boot command line says
}

void hl_debug_services_set(int on) { debug_services = on; }

bool hl_memory_access_allowed()
{
    // The override wins over the boot option. It is looked up on each call, so a change also
    // reaches a bulk read that is already running, at its next block.
    if (debug_services >= 0)
        return debug_services == 1;
    return bootparam_exists("hostdbg", "on") == 1;
}

void* hl_memory_window(uint32_t phys, uint32_t length)
{
    if (!hl_memory_access_allowed() || !dram_contains(phys, length))
        return nullptr;
    return dram_virt(phys);
}

int dlink_init()
{
    // Clears the lock IDs too, so it has to come before the semaphores are created.
    lk = dlink_state_t{};
    if (int rc = dcc_init())
        return rc;
    lk.hdr_lock = abs_cre_sem(1, 1);
    lk.send_lock = abs_cre_sem(1, 1);
    lk.ack_lock = abs_cre_sem(1, 1);
    lk.chan_lock = abs_cre_sem(1, 1);
    const ER_ID cyc = abs_cre_cyc(0, 0, dlink_ack_timer, DLINK_TIMER_MS);
    if (cyc > 0)
        abs_sta_cyc(cyc);
    return 0;
}

uint32_t dlink_mtu() { return DLINK_MTU; }
int dlink_last_error() { return lk.last_error; }

int dlink_send(const void* header, size_t header_length, const void* data, size_t data_length)
{
    const size_t length = header_length + data_length;
    if (length == 0 || (header_length && !header) || (data_length && !data) || length > DLINK_MTU + 36) {
        lk.last_error = -11;
        return -11;
    }
    sem_guard sl(lk.send_lock);
    // Raised once per message and not per attempt: a retry carries the same number, by which the
    // receiver can tell a repeat.
    lk.seq = uint8_t(lk.seq + 1);
    // This buffer takes 1448 bytes of the calling task's stack.
    std::array<uint8_t, DLINK_HDR + DLINK_MTU + 36> out;
    put_hdr(out.data(), DLINK_DATA, lk.seq, uint32_t(length), 0);
    if (header_length)
        std::memcpy(out.data() + DLINK_HDR, header, header_length);
    if (data_length)
        std::memcpy(out.data() + DLINK_HDR + header_length, data, data_length);
    // With no answer at all, five waits of about 10 seconds pass before the send fails.
    for (uint32_t attempt = 0; attempt < DLINK_RETRIES; ++attempt) {
        {
            // Both locks are dropped at the end of this block, before the wait, so that the
            // receiving task can take hdr_lock and note the answer.
            sem_guard cl(lk.chan_lock);
            sem_guard hl(lk.hdr_lock);
            lk.outstanding = OUT_WAIT_ACK;
            if (int rc = dcc_send_frame(out.data(), length + DLINK_HDR))
                return rc;
        }
        if (wait_ack())
            return 0;
        uint8_t state;
        {
            sem_guard hl(lk.hdr_lock);
            state = lk.outstanding;
        }
        if (state != OUT_WAIT_ACK && !wait_ack())
            return -1;
        sem_guard hl(lk.hdr_lock);
        lk.outstanding = 0;
    }
    return -1;
}

// Reads the acknowledgement itself instead of sleeping for note_ack, so no other task may be
// receiving meanwhile. The receive buffer must hold 1412 bytes. The read has no time limit: an
// attempt ends only when some frame comes.
int dlink_send_direct(const void* header, size_t header_length, void* receive_buffer)
{
    sem_guard sl(lk.send_lock);
    sem_guard cl(lk.chan_lock);
    lk.seq = uint8_t(lk.seq + 1);
    std::array<uint8_t, DLINK_HDR + 64> out;
    if (header_length > 64)
        return -1;
    put_hdr(out.data(), DLINK_DATA, lk.seq, uint32_t(header_length), 0);
    std::memcpy(out.data() + DLINK_HDR, header, header_length);
    auto* rb = static_cast<uint8_t*>(receive_buffer);
    for (uint32_t attempt = 0; attempt < DLINK_RETRIES; ++attempt) {
        if (dcc_send_frame(out.data(), DLINK_HDR + header_length) != 0)
            return -1;
        // Frames read in between are lost; the host repeats what it sent.
        const size_t n = dcc_recv_frame(rb, DLINK_HDR + DLINK_MTU, DLINK_HDR);
        if (n >= DLINK_HDR && rb[0] == DLINK_ACK && rb[1] == lk.seq)
            return 0;
    }
    return -1;
}

// Serves link traffic until a new data frame arrives, then returns its payload length with the
// payload at the start of the buffer. The size must be at least 12, the minimum passed down. A
// frame too long for the buffer arrives cut, fails the length check and is not acknowledged.
size_t dlink_receive(void* buffer, size_t size)
{
    auto* b = static_cast<uint8_t*>(buffer);
    for (;;) {
        const size_t n = dcc_recv_frame(b, size, DLINK_HDR);
        if (n < DLINK_HDR)
            continue;
        const uint8_t type = b[0];
        const uint8_t seq = b[1];
        const uint32_t length = hl_get32(b + 4);
        const uint32_t arg = hl_get32(b + 8);
        switch (type) {
        case DLINK_DATA: {
            // A length that does not match the bytes that came is a broken frame: drop it
            // without an acknowledgement, so the host sends it again.
            if (length == 0 || length != n - DLINK_HDR)
                continue;
            // The payload slides down over its own header, so the ranges overlap and the header
            // fields had to be read before.
            std::memmove(b, b + DLINK_HDR, length);
            answer(DLINK_ACK, seq);
            // Checked after the answer on purpose: a repeat means the host missed the first
            // acknowledgement and needs another.
            if (seq == lk.last_rx_seq)
                continue;
            lk.last_rx_seq = seq;
            return length;
        }
        case DLINK_ACK:
        case DLINK_HOLD: note_ack(type, seq); break;
        case DLINK_PROBE: answer(DLINK_PROBE_REPLY, seq); break;
        case DLINK_MEMRD:
            if (hl_memory_access_allowed())
                host_reads_memory(seq, arg, int32_t(length));
            break;
        case DLINK_MEMWR:
            if (hl_memory_access_allowed())
                host_writes_memory(seq, arg, length);
            break;
        default: break;
        }
    }
}
