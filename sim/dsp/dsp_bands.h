// Row bands of a picture worked on by a few host threads at once: the caller's thread takes one
// band and the pool's threads the others, and run() returns when all are done. The bands are
// independent, so the result does not depend on how many threads there are (host CPU only:
// simulated time does not see any of it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

class dsp_bands {
public:
    dsp_bands() = default;
    ~dsp_bands();
    dsp_bands(const dsp_bands&) = delete;
    dsp_bands& operator=(const dsp_bands&) = delete;

    // Threads in all, the caller's included (at least 1).
    void set_threads(int n);
    int threads() const { return int(pool_.size()) + 1; }
    // fn(k) for every k in [0, n), spread over the threads.
    void run(int n, const std::function<void(int)>& fn);

private:
    void work();
    void take_all();

    std::vector<std::thread> pool_;
    std::mutex m_;
    std::condition_variable start_, done_;
    const std::function<void(int)>* fn_ = nullptr;
    int n_ = 0, next_ = 0, busy_ = 0;
    uint64_t generation_ = 0;
    bool quit_ = false;
};

} // namespace sim
