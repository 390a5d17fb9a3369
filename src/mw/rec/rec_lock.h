// The lock bits of the recorder event flag held for a scope: taken in the order given, given back
// together. A bit not given back in time is not taken: the holder learns it (held() false), gives
// back what it did take and leaves the record alone.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_params.h"

class rec_lock {
public:
    rec_lock(std::initializer_list<FLGPTN> bits, TMO timeout_ms = REC_LOCK_TIMEOUT_MS)
    {
        for (FLGPTN b : bits) {
            if (recorder_wait_flags(b, timeout_ms) != 0) {
                release();
                return;
            }
            taken_ |= b;
        }
        held_ = true;
    }
    explicit rec_lock(FLGPTN bit, TMO timeout_ms = REC_LOCK_TIMEOUT_MS) : rec_lock({bit}, timeout_ms) {}
    ~rec_lock() { release(); }
    rec_lock(const rec_lock&) = delete;
    rec_lock& operator=(const rec_lock&) = delete;

    bool held() const { return held_; }
    // Gives the bits back before the scope ends.
    void release()
    {
        if (taken_)
            recorder_set_flags(taken_);
        taken_ = 0;
        held_ = false;
    }

private:
    FLGPTN taken_ = 0;
    bool held_ = false;
};
