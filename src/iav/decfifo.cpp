#include "src/iav/decfifo.h"

namespace {

decfifo_t fifo;

// RAII hold of the FIFO mutex; without a mutex (never created) the count is left unguarded,
// which only a single-task test does.
struct fifo_lock {
    fifo_lock()
    {
        if (fifo.mutex > 0)
            loc_mtx(fifo.mutex);
    }
    ~fifo_lock()
    {
        if (fifo.mutex > 0)
            unl_mtx(fifo.mutex);
    }
    fifo_lock(const fifo_lock&) = delete;
    fifo_lock& operator=(const fifo_lock&) = delete;
};

uint32_t next(uint32_t i) { return i + 1 >= DECFIFO_ENTRIES ? 0 : i + 1; }

} // namespace

int decfifo_create()
{
    if (fifo.mutex <= 0) {
        T_CMTX pk{};
        pk.mtxatr = TA_TFIFO;
        const ER_ID id = acre_mtx(&pk);
        if (id <= 0)
            return -1;
        fifo.mutex = ID(id);
    }
    decfifo_reset();
    return 0;
}

void decfifo_reset()
{
    fifo_lock lock;
    fifo.rd = 0;
    fifo.wr = 0;
    fifo.count = 0;
}

uint32_t decfifo_count()
{
    fifo_lock lock;
    return fifo.count >= 1 && fifo.count <= DECFIFO_ENTRIES ? fifo.count : 0;
}

uint32_t decfifo_free()
{
    fifo_lock lock;
    return DECFIFO_ENTRIES - fifo.count;
}

int decfifo_push(uint32_t data, uint32_t buffer, uint32_t value)
{
    decfifo_entry_t& e = fifo.entry[fifo.wr];
    e.data = data;
    e.buffer = buffer;
    e.value = value;
    fifo.wr = next(fifo.wr);
    fifo_lock lock;
    // A push into a full FIFO has overwritten the oldest entry: the count stays at the ring's
    // size (and the oldest is gone), so free never reads below 0.
    if (fifo.count < DECFIFO_ENTRIES)
        fifo.count++;
    else
        fifo.rd = next(fifo.rd);
    return 0;
}

decfifo_entry_t* decfifo_peek() { return &fifo.entry[fifo.rd]; }

void decfifo_update_head(uint32_t data, uint32_t buffer, uint32_t value)
{
    decfifo_entry_t& e = fifo.entry[fifo.rd];
    e.data = data;
    e.buffer = buffer;
    e.value = value;
}

void decfifo_pop()
{
    fifo_lock lock;
    // Popping an empty FIFO would wrap the count; the consumer checks the count first, and an
    // empty pop leaves everything as it is.
    if (fifo.count == 0)
        return;
    fifo.rd = next(fifo.rd);
    fifo.count--;
}

void decfifo_set_last_buffer(uint32_t buffer)
{
    const uint32_t last = fifo.wr == 0 ? DECFIFO_ENTRIES - 1 : fifo.wr - 1;
    fifo.entry[last].buffer = buffer;
}

const decfifo_entry_t* decfifo_entry(uint32_t index) { return index < DECFIFO_ENTRIES ? &fifo.entry[index] : nullptr; }
