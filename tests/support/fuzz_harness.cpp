#include "tests/support/fuzz_harness.h"

#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

namespace fuzz_support {

namespace {

// The body's task waits between inputs on a host condition variable while holding the CPU:
// nothing else on the machine needs to run then, and simulated time stands still.
struct kept_machine {
    std::mutex m;
    std::condition_variable cv;
    const std::function<void()>* job = nullptr;
    bool quit = false;
    std::thread carrier;

    void serve()
    {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [this] { return job != nullptr || quit; });
            if (quit)
                return;
            lock.unlock();
            (*job)();
            lock.lock();
            job = nullptr;
            cv.notify_all();
        }
    }

    void run(const std::function<void()>& fn)
    {
        std::unique_lock lock(m);
        job = &fn;
        cv.notify_all();
        cv.wait(lock, [this] { return job == nullptr; });
    }

    void stop()
    {
        {
            std::lock_guard lock(m);
            quit = true;
        }
        cv.notify_all();
        if (carrier.joinable())
            carrier.join();
    }
};

kept_machine* machine;

}  // namespace

void in_task(const std::function<void()>& fn, const sim::harness_options& opt)
{
    if (!machine) {
        static kept_machine k;
        machine = &k;
        sim::harness_options o = opt;
        // A long run of inputs must not reach the harness's limit of simulated time.
        o.limit = std::numeric_limits<sim::sim_time>::max() / 2;
        k.carrier = std::thread([o] { sim::run_in_task([] { machine->serve(); }, o); });
        // The machine ends before the program's statics go.
        std::atexit([] { machine->stop(); });
    }
    machine->run(fn);
}

}  // namespace fuzz_support
