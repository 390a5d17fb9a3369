// The lock of the car recorder's shared sensor data: one of its two counting semaphores, taken for
// one short copy. A semaphore that does not exist (the car recorder is not started) takes nothing
// and tells the caller so: readers then answer zeros.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

class sensor_lock {
public:
    explicit sensor_lock(int16_t sem) : sem_(sem), held_(sem > 0 && wai_sem(sem) == E_OK) {}
    ~sensor_lock()
    {
        if (held_)
            sig_sem(sem_);
    }
    sensor_lock(const sensor_lock&) = delete;
    sensor_lock& operator=(const sensor_lock&) = delete;
    bool held() const { return held_; }

private:
    int16_t sem_;
    bool held_;
};
