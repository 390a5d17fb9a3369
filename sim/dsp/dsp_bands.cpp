/*
 * Spreads numbered bands of work over a pool of threads that sleeps between runs. A run publishes
 * its function and counters under the mutex and bumps the generation to wake the workers; the
 * caller then takes bands too and waits until none is left or running.
 */
#include "sim/dsp/dsp_bands.h"

#include <algorithm>

namespace sim {

dsp_bands::~dsp_bands() { set_threads(1); }

void dsp_bands::set_threads(int n)
{
    n = std::clamp(n, 1, 16);
    if (n == threads())
        return;
    {
        std::lock_guard<std::mutex> l(m_);
        quit_ = true;
    }
    start_.notify_all();
    for (std::thread& t : pool_)
        t.join();
    pool_.clear();
    quit_ = false;
    // The thread calling run is the n-th worker, so n = 4 starts three.
    for (int i = 1; i < n; ++i)
        pool_.emplace_back([this] { work(); });
}

// Bands are handed out one at a time under the lock; each is far longer than the lock.
void dsp_bands::take_all()
{
    std::unique_lock<std::mutex> l(m_);
    while (next_ < n_) {
        const int k = next_++;
        ++busy_;
        const auto* fn = fn_;
        l.unlock();
        (*fn)(k);
        l.lock();
        if (--busy_ == 0 && next_ >= n_)
            done_.notify_all();
    }
}

void dsp_bands::work()
{
    // A worker started after earlier runs wakes at once, finds no band left and goes back to
    // waiting.
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> l(m_);
            start_.wait(l, [&] { return quit_ || generation_ != seen; });
            if (quit_)
                return;
            seen = generation_;
        }
        take_all();
    }
}

void dsp_bands::run(int n, const std::function<void(int)>& fn)
{
    if (pool_.empty() || n <= 1) {
        for (int k = 0; k < n; ++k)
            fn(k);
        return;
    }
    {
        std::lock_guard<std::mutex> l(m_);
        fn_ = &fn;
        n_ = n;
        next_ = 0;
        busy_ = 0;
        ++generation_;
    }
    start_.notify_all();
    take_all();
    std::unique_lock<std::mutex> l(m_);
    // Waiting for busy_ as well keeps fn alive until the last band returns.
    done_.wait(l, [&] { return next_ >= n_ && busy_ == 0; });
    fn_ = nullptr;
}

} // namespace sim
