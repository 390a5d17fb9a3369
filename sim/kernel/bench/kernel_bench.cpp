// The kernel's two costs that matter to the whole machine:
//  1. a task-to-task hand-off: two tasks ping-ponging through two data queues, beside two host
//     threads ping-ponging through std::binary_semaphore (the floor of any hand-off between host
//     threads). Target: a round trip costs at most 2x the floor.
//  2. simulated time of an idle machine with the 1 ms tick running, per wall second. Target: at
//     least 200.
// The ratios are printed after Google Benchmark's own table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <semaphore>
#include <string>
#include <thread>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"

namespace {

ID g_ping;
ID g_pong;

void pong_task(VP_INT)
{
    for (;;) {
        VP_INT d = 0;
        if (rcv_dtq(g_ping, &d) != E_OK || snd_dtq(g_pong, d) != E_OK)
            return;
    }
}

void BM_task_round_trip_dtq(benchmark::State& state)
{
    sim::run_in_task([&state] {
        T_CDTQ q{.dtqatr = TA_TFIFO, .dtqcnt = 1, .dtq = nullptr};
        g_ping = acre_dtq(&q);
        g_pong = acre_dtq(&q);
        PRI self = 0;
        get_pri(TSK_SELF, &self);
        T_CTSK t{.tskatr = TA_ACT, .exinf = 0, .task = pong_task, .itskpri = self, .stksz = 4096, .stk = nullptr};
        if (g_ping <= 0 || g_pong <= 0 || acre_tsk(&t) <= 0) {
            state.SkipWithError("kernel objects could not be created");
            return;
        }
        VP_INT d = 0;
        for (auto _ : state) {
            snd_dtq(g_ping, 1);
            rcv_dtq(g_pong, &d);
        }
    });
}
BENCHMARK(BM_task_round_trip_dtq)->UseRealTime()->Repetitions(3);

void BM_host_binary_semaphore(benchmark::State& state)
{
    std::binary_semaphore ping{0};
    std::binary_semaphore pong{0};
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            ping.acquire();
            if (stop.load(std::memory_order_relaxed))
                return;
            pong.release();
        }
    });
    for (auto _ : state) {
        ping.release();
        pong.acquire();
    }
    stop = true;
    ping.release();
    peer.join();
}
BENCHMARK(BM_host_binary_semaphore)->UseRealTime()->Repetitions(3);

// One iteration is one simulated second of an idle machine.
void BM_idle_machine_1ms_tick(benchmark::State& state)
{
    sim::harness_options opt;
    opt.limit = 1000000 * sim::SEC;
    sim::run_in_task(
        [&state] {
            for (auto _ : state)
                dly_tsk(1000);
        },
        opt);
}
BENCHMARK(BM_idle_machine_1ms_tick)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

// Keeps each benchmark's best wall time per iteration over its repetitions for the ratios: the
// least disturbed run is the one that tells the cost (other work on the host only adds to it).
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations <= 0)
                continue;
            double t = r.real_accumulated_time / double(r.iterations);
            auto [it, fresh] = seconds_per_iteration_.emplace(r.run_name.function_name, t);
            if (!fresh && t < it->second)
                it->second = t;
        }
    }

    void print_ratios() const
    {
        auto get = [this](const char* name) {
            auto it = seconds_per_iteration_.find(name);
            return it == seconds_per_iteration_.end() ? 0.0 : it->second;
        };
        double task = get("BM_task_round_trip_dtq");
        double host = get("BM_host_binary_semaphore");
        double idle = get("BM_idle_machine_1ms_tick");
        std::printf("\n");
        if (task > 0 && host > 0)
            std::printf("task round trip through data queues: %.2f us; host binary_semaphore round trip: %.2f us; "
                        "ratio %.2f (target <= 2)\n",
                        task * 1e6, host * 1e6, task / host);
        if (idle > 0)
            std::printf("idle machine, 1 ms tick: %.0f simulated seconds per wall second (target >= 200)\n", 1.0 / idle);
    }

private:
    std::map<std::string, double> seconds_per_iteration_;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
