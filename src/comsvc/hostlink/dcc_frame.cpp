// DCC frames: words through coprocessor 14, polled, with the task asleep while the host is slow.
#include <array>
#include <cstring>

#include "src/comsvc/cpu_support.h"
#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/dlink.h"
#include "src/comsvc/hostlink/rt_core.h"

namespace {

// Sends and receives checksummed frames over a channel that moves one 32-bit word at a time.
// dcc_send_frame builds a frame in a shared buffer under a semaphore and feeds it to word_write;
// dcc_recv_frame pulls words from word_read until a whole frame checks out. Both word functions
// leave their task ID in the shared state and sleep when the channel is not ready, and the cyclic
// handler wakes them. dcc_init must run first. There is one receive buffer and one reader slot, so
// only one task may receive at a time.
constexpr uint32_t STATUS_RX = 1u << 0;
constexpr uint32_t STATUS_TX = 1u << 1;

struct dcc_state_t {
    uint32_t rx_limit = 0;
    uint32_t tx_limit = 0;
    uint32_t wrap = 1;
    uint32_t runs = 0;
    ID send_lock = 0;
    ID rx_waiter = -1;
    ID tx_waiter = -1;
};

dcc_state_t dcc;
std::array<uint8_t, 12 + DCC_FRAME_MAX + 3 + 8> send_buf;
std::array<uint8_t, DCC_FRAME_MAX + 3 + 8> recv_buf;

void dcc_poll_handler(VP_INT)
{
    if (dcc.runs++ == 0) {
        // Calibrate the counter's wrap value: the first positive difference of two readings.
        dcc.wrap = 1;
        for (int i = 0; i < 20; ++i) {
            const uint32_t a = board_counter_read();
            (void)dcc_status();
            const uint32_t b = board_counter_read();
            if (b > a) {
                dcc.wrap = b - a;
                break;
            }
        }
    }
    const uint32_t st = dcc_status();
    // The slot is emptied with the wake-up, so one registration gives one wake-up and the task
    // must register again before it sleeps again.
    if (dcc.rx_waiter != -1 && (st & STATUS_RX)) {
        abs_iwup_tsk(dcc.rx_waiter);
        dcc.rx_waiter = -1;
    }
    if (dcc.tx_waiter != -1 && !(st & STATUS_TX)) {
        abs_iwup_tsk(dcc.tx_waiter);
        dcc.tx_waiter = -1;
    }
}

// With the board's counter at 0 the poll limits are 0: a waiting task sleeps at once and the
// 1 ms poll handler wakes it.
uint32_t word_read()
{
    for (;;) {
        // The status test and the registration share one critical section, so a word cannot arrive
        // unnoticed between them. A wake-up proves nothing by itself: the loop reads the status
        // again before it takes a word.
        rt_crit_enter();
        if (dcc_status() & STATUS_RX) {
            rt_crit_leave();
            return dcc_read();
        }
        dcc.rx_waiter = abs_get_tid();
        rt_crit_leave();
        abs_slp_tsk();
    }
}

bool word_write(uint32_t w)
{
    // Counts sleeps of 10 ms, not real time: 20 of them fit into the 200 ms patience, and the
    // status is looked at once more after the last.
    for (uint32_t waited = 0;;) {
        rt_crit_enter();
        if (!(dcc_status() & STATUS_TX)) {
            rt_crit_leave();
            dcc_write(w);
            return true;
        }
        dcc.tx_waiter = abs_get_tid();
        rt_crit_leave();
        if (waited >= DCC_SEND_PATIENCE_MS)
            break;
        tslp_tsk(10);
        waited += 10;
    }
    // Empty the slot, or the handler would later wake a task that no longer waits here.
    dcc.tx_waiter = -1;
    return false;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

int dcc_init()
{
    dcc = dcc_state_t{};
    const ER_ID cyc = abs_cre_cyc(1, 0, dcc_poll_handler, 1);
    if (cyc <= 0)
        return -1;
    dcc.send_lock = abs_cre_sem(1, 1);
    dcc.rx_limit = dcc.tx_limit = (board_counter_hz() / 1000) * 750 / 1000;
    return 0;
}

int dcc_send_frame(const void* data, size_t length)
{
    if (length > DCC_FRAME_MAX || (length && !data))
        return -1;
    if (abs_wai_sem(dcc.send_lock) != 0)
        return -1;
    uint8_t* f = send_buf.data();
    std::memcpy(f, "DEP_HEAD", 8);
    uint8_t sum = 0;
    const auto* d = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i)
        sum = uint8_t(sum + d[i]);
    // The length goes out high byte first. For the five data bytes 1 to 5, these four bytes are 00
    // 05 0f 14 in hex.
    f[8] = uint8_t(length >> 8);
    f[9] = uint8_t(length);
    f[10] = sum;
    f[11] = uint8_t(f[8] + f[9] + f[10]);
    if (length)
        std::memcpy(f + 12, d, length);
    // Five data bytes get 3 of padding, so 5 + 3 + 20 makes 28 bytes, or 7 words. The data sum
    // leaves the padding out.
    const size_t pad = (4 - length % 4) % 4;
    std::memset(f + 12 + length, 0, pad);
    std::memcpy(f + 12 + length + pad, "END_DATA", 8);
    const size_t words = (length + pad + 20) / 4;
    bool ok = true;
    for (size_t i = 0; i < words && ok; ++i)
        ok = word_write(le32(f + 4 * i));
    abs_sig_sem(dcc.send_lock);
    return ok ? 0 : -1;
}

size_t dcc_recv_frame(void* buffer, size_t size, size_t minimum)
{
    if (size < minimum)
        return 0;
    for (;;) {
        int state = 0;
        uint32_t len_word = 0;
        while (state < 3) {
            const uint32_t w = word_read();
            if (state == 0) {
                state = w == DCC_WORD_DEP ? 1 : 0;
            } else if (state == 1) {
                // A repeated DEP word may itself begin the real frame, so it keeps the state at 1
                // instead of starting over.
                state = w == DCC_WORD_HEAD ? 2 : (w == DCC_WORD_DEP ? 1 : 0);
            } else {
                const uint8_t b0 = uint8_t(w), b1 = uint8_t(w >> 8), b2 = uint8_t(w >> 16), b3 = uint8_t(w >> 24);
                if (uint8_t(b0 + b1 + b2) == b3) {
                    len_word = w;
                    state = 3;
                } else {
                    state = w == DCC_WORD_DEP ? 1 : 0;
                }
            }
        }
        const size_t length = size_t(uint8_t(len_word)) << 8 | uint8_t(len_word >> 8);
        const uint8_t dsum = uint8_t(len_word >> 16);
        const size_t pad = (4 - length % 4) % 4;
        const size_t words = (length + pad + 8) / 4;
        for (size_t i = 0; i < words; ++i) {
            const uint32_t w = word_read();
            uint8_t* at = recv_buf.data() + 4 * i;
            at[0] = uint8_t(w);
            at[1] = uint8_t(w >> 8);
            at[2] = uint8_t(w >> 16);
            at[3] = uint8_t(w >> 24);
        }
        if (std::memcmp(recv_buf.data() + length + pad, "END_DATA", 8) != 0)
            continue;
        uint8_t sum = 0;
        for (size_t i = 0; i < length; ++i)
            sum = uint8_t(sum + recv_buf[i]);
        if (sum != dsum)
            continue;
        // A frame longer than the buffer is cut without an error, and one below the minimum gives
        // 0 although its bytes have been copied.
        const size_t n = length < size ? length : size;
        std::memcpy(buffer, recv_buf.data(), n);
        return n < minimum ? 0 : n;
    }
}

void dcc_cache_sync(const void*, size_t)
{
    // Cleaning comes first, because invalidating first could drop data not yet written back. The
    // range is ignored.
    cache_sync_hook_clean();
    cache_sync_hook_inv();
}
