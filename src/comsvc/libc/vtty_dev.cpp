// The console device "/dev/vtty": each task's output is buffered into lines and every line
// travels to the host's console as one transfer; reads go to the host's console as well.
#include <cstring>

#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/hl_transport.h"
#include "src/comsvc/hostlink/rt_core.h"
#include "src/comsvc/hostlink/vtty_agent.h"
#include "src/comsvc/libc/libc_glue.h"

namespace {

constexpr size_t LINE = 80;
// Bounds only the size a caller asks for; a larger hl_mtu() still wins when the scratch block is
// allocated.
constexpr size_t SCRATCH_MAX = 1400;

struct vtty_line_t {
    // The links form a ring through the sentinel head, so an empty list is head pointing at itself
    // and no link is ever null.
    vtty_line_t* next;
    vtty_line_t* prev;
    ID task;
    // Bytes waiting in line. Between writes it stays below LINE, because a full line is sent at
    // once and the count is reset or the record freed.
    uint32_t count;
    uint8_t line[LINE];
};

ID console_sem;
vtty_line_t head;

// Holds the list's semaphore for a scope, so an early return inside the block releases it too.
struct sem_hold {
    sem_hold() { abs_wai_sem(console_sem); }
    ~sem_hold() { abs_sig_sem(console_sem); }
};

vtty_line_t* find_line(ID task)
{
    for (vtty_line_t* l = head.next; l != &head; l = l->next) {
        if (l->task == task)
            return l;
    }
    return nullptr;
}

// The caller holds console_sem. Thanks to the sentinel, the first and last records need no special
// case.
void unlink_free(vtty_line_t* l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
    rt_free(l);
}

// One transfer through the console agent with its own scratch buffer.
int transfer(uint32_t op, ID task, int32_t* count, uint8_t* buffer, size_t scratch_size)
{
    if (scratch_size > SCRATCH_MAX)
        scratch_size = SCRATCH_MAX;
    // A full line of 80 bytes asks for 96 here; the block is the larger of that and the
    // transport's MTU.
    rt_block scratch(hl_mtu() > scratch_size ? hl_mtu() : scratch_size);
    if (!scratch.p)
        return -1;
    vtty_req_t req{op, task, count, buffer};
    const int rc = vtty_transfer(&req, scratch.p);
    // Both low bits of the result must be set for success, so 1 or 2 alone counts as failure.
    return (rc & 3) == 3 ? 0 : -1;
}

int send_line(vtty_line_t* l)
{
    // A copy is passed because transfer takes the count by pointer; the record's own count is
    // reset by the caller.
    int32_t n = int32_t(l->count);
    return transfer(1, l->task, &n, l->line, l->count + 16);
}

int console_write(const uint8_t* data, int32_t* length)
{
    const int32_t total = *length;
    if (total <= 0) {
        *length = 0;
        return 0;
    }
    const ID task = abs_get_tid();
    vtty_line_t* l;
    {
        sem_hold hold;
        l = find_line(task);
        if (!l) {
            l = static_cast<vtty_line_t*>(rt_malloc(sizeof(vtty_line_t)));
            if (!l) {
                *length = total; // no room for a line: the bytes are dropped, reported as written
                return 0;
            }
            std::memset(l, 0, sizeof *l);
            l->task = task;
            l->next = &head;
            l->prev = head.prev;
            head.prev->next = l;
            head.prev = l;
        }
    }
    // The record is used outside the semaphore from here on: lookups go by the caller's own task
    // id, so another task does not pick it up.
    int result = 0;
    for (int32_t i = 0; i < total; ++i) {
        const uint8_t b = data[i];
        l->line[l->count++] = b;
        // A line goes out at 80 bytes or at either end-of-line byte. "ab\r\n" therefore makes two
        // transfers, "ab\r" and "\n", while 200 plain bytes make two of 80 and leave 40 waiting.
        if (l->count == LINE || b == 0x0d || b == 0x0a) {
            // Sent before the semaphore is taken, so a slow host does not hold up other tasks'
            // lookups.
            result = send_line(l);
            sem_hold hold;
            // With more bytes to come the record is reused; otherwise it is freed, so a task whose
            // output ended with a line keeps no memory.
            if (i + 1 < total) {
                l->count = 0;
            } else {
                unlink_free(l);
                l = nullptr;
            }
        }
    }
    *length = total;
    return result;
}

int console_read(uint8_t* buffer, int32_t* length)
{
    const ID task = abs_get_tid();
    vtty_line_t* l;
    {
        sem_hold hold;
        l = find_line(task);
    }
    // Text without a line end, such as a prompt, is pushed out before the read so that it shows
    // before input is awaited. This happens even for a read of zero bytes.
    if (l && l->count) {
        send_line(l);
        sem_hold hold;
        unlink_free(l);
    }
    if (*length == 0)
        return 0;
    if (transfer(2, task, length, buffer, 16) == 0)
        return 0;
    *length = 0;
    return -1;
}

} // namespace

int vtty_handler(dev_msg_t* msg)
{
    switch (msg->w[0]) {
    case DEV_OPEN:
    case DEV_CLOSE:
    case DEV_CONTROL: return 0;
    case DEV_READ:
        return console_read(reinterpret_cast<uint8_t*>(msg->w[3]), reinterpret_cast<int32_t*>(msg->w[4]));
    case DEV_WRITE:
        return console_write(reinterpret_cast<const uint8_t*>(msg->w[3]), reinterpret_cast<int32_t*>(msg->w[4]));
    default: return -1;
    }
}

uintptr_t vtty_dev_register()
{
    // The semaphore and the empty ring must be ready before dev_register makes the handler
    // reachable.
    console_sem = abs_cre_sem(1, 1);
    head.next = head.prev = &head;
    return dev_register("/dev/vtty", DEV_CHAR | DEV_TTY, vtty_handler);
}
