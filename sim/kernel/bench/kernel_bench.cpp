// The machine's costs that matter to the whole camera, each against a reference measured in the
// same run:
//  - a task round trip (two tasks ping-ponging through two data queues: two CPU hand-offs) beside
//    two host threads ping-ponging through std::binary_semaphore, and through a futex hand-off
//    (a word per thread, a brief spin, then FUTEX_WAIT; FUTEX_WAKE only for a sleeper): the floor
//    of any hand-off between two host threads. Each round runs the three back to back in a
//    rotating order, and the ratios are the medians of the rounds' own ratios, so a disturbance
//    of the host hits both sides of a pair alike.
//  - an idle machine with the 1 ms tick running: simulated seconds per wall second.
//  - an idle camera paced to the wall clock (dashcam --realtime): the host CPU it takes.
// Each ends in one BENCH line; the program exits 1 when a target is missed.
#include <fcntl.h>
#include <linux/futex.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"

extern char** environ;

namespace {

using wall = std::chrono::steady_clock;

double seconds_since(wall::time_point t0) { return std::chrono::duration<double>(wall::now() - t0).count(); }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool g_all_held = true;

// One BENCH line. op is "<=" or ">=".
void report(const char* name, double value, double reference, const char* unit, const char* ref_unit, double ratio,
            const char* op, double target)
{
    bool held = std::strcmp(op, "<=") == 0 ? ratio <= target : ratio >= target;
    g_all_held = g_all_held && held;
    std::printf("BENCH %s: %.4g %s vs %.4g %s = ratio %.4g, target %s %g: %s\n", name, value, unit, reference,
                ref_unit, ratio, op, target, held ? "held" : "missed");
    std::fflush(stdout);
}

// ---- Round trips ---------------------------------------------------------------------------------
constexpr int ROUND_TRIPS = 20000;
constexpr int ROUNDS = 5;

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

// Seconds per round trip between two tasks of the same priority.
double task_round_trip()
{
    static double per;
    per = 0;
    sim::harness_options opt;
    opt.tick = false;
    sim::run_in_task(
        [] {
            T_CDTQ q{.dtqatr = TA_TFIFO, .dtqcnt = 1, .dtq = nullptr};
            g_ping = acre_dtq(&q);
            g_pong = acre_dtq(&q);
            PRI self = 0;
            get_pri(TSK_SELF, &self);
            T_CTSK t{.tskatr = TA_ACT, .exinf = 0, .task = pong_task, .itskpri = self, .stksz = 4096, .stk = nullptr};
            if (g_ping <= 0 || g_pong <= 0 || acre_tsk(&t) <= 0) {
                std::fprintf(stderr, "kernel objects could not be created\n");
                return;
            }
            VP_INT d = 0;
            for (int i = 0; i < 200; i++) { // warm up: threads created, caches hot
                snd_dtq(g_ping, 1);
                rcv_dtq(g_pong, &d);
            }
            auto t0 = wall::now();
            for (int i = 0; i < ROUND_TRIPS; i++) {
                snd_dtq(g_ping, 1);
                rcv_dtq(g_pong, &d);
            }
            per = seconds_since(t0) / ROUND_TRIPS;
        },
        opt);
    return per;
}

// Two host threads handing a token back and forth through a pair of handles; seconds per round trip.
template <class Pair>
double host_round_trip()
{
    Pair ping, pong;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            ping.take();
            if (stop.load(std::memory_order_relaxed))
                return;
            pong.give();
        }
    });
    for (int i = 0; i < 200; i++) {
        ping.give();
        pong.take();
    }
    auto t0 = wall::now();
    for (int i = 0; i < ROUND_TRIPS; i++) {
        ping.give();
        pong.take();
    }
    double per = seconds_since(t0) / ROUND_TRIPS;
    stop = true;
    ping.give();
    peer.join();
    return per;
}

struct semaphore_handle {
    std::binary_semaphore s{0};
    void give() { s.release(); }
    void take() { s.acquire(); }
};

// A plain futex hand-off: the word, FUTEX_WAIT while it is empty, FUTEX_WAKE on every give.
struct futex_handle {
    std::atomic<uint32_t> word{0};
    void give()
    {
        word.store(1, std::memory_order_release);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void take()
    {
        while (word.exchange(0, std::memory_order_acquire) != 1)
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
};

// The floor of any hand-off between two cores: a futex word with a waiter flag, a spin first, a
// wake-up only for a sleeper. Shown beside the targets, to tell the kernel's own cost.
struct spinning_futex_handle {
    std::atomic<uint32_t> word{0}; // 0 empty, 1 given, 2 empty with a sleeper
    void give()
    {
        if (word.exchange(1, std::memory_order_release) == 2)
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void take()
    {
        for (int i = 0; i < 3000; i++) {
            uint32_t one = 1;
            if (word.load(std::memory_order_relaxed) == 1 &&
                word.compare_exchange_strong(one, 0, std::memory_order_acquire))
                return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        while (word.exchange(2, std::memory_order_acquire) != 1)
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        word.store(0, std::memory_order_relaxed);
    }
};

void bench_round_trips()
{
    std::vector<double> task, sem, futex, spin, vs_sem, vs_futex, vs_spin;
    const std::function<double()> runs[4] = {task_round_trip, host_round_trip<semaphore_handle>,
                                             host_round_trip<futex_handle>, host_round_trip<spinning_futex_handle>};
    for (int r = 0; r < ROUNDS; r++) {
        double t[4];
        for (int i = 0; i < 4; i++) {
            int k = (r + i) % 4;
            t[k] = runs[k]();
        }
        task.push_back(t[0]);
        sem.push_back(t[1]);
        futex.push_back(t[2]);
        spin.push_back(t[3]);
        vs_sem.push_back(t[0] / t[1]);
        vs_futex.push_back(t[0] / t[2]);
        vs_spin.push_back(t[0] / t[3]);
    }
    std::printf("task round trip %.3f us; a spinning futex hand-off between two cores %.3f us (ratio %.2f)\n",
                median(task) * 1e6, median(spin) * 1e6, median(vs_spin));
    report("task_round_trip_vs_binary_semaphore", median(task) * 1e6, median(sem) * 1e6, "us", "us", median(vs_sem),
           "<=", 1.0);
    report("task_round_trip_vs_futex_hand_off", median(task) * 1e6, median(futex) * 1e6, "us", "us",
           median(vs_futex), "<=", 3.0);
}

// ---- Idle simulation -----------------------------------------------------------------------------
void bench_idle_simulation()
{
    constexpr int SIM_SECONDS = 100;
    std::vector<double> rates;
    for (int r = 0; r < 7; r++) {
        static double wall_s;
        sim::harness_options opt;
        opt.limit = 100000 * sim::SEC;
        sim::run_in_task(
            [] {
                dly_tsk(10); // the tick runs
                auto t0 = wall::now();
                for (int i = 0; i < SIM_SECONDS; i++)
                    dly_tsk(1000);
                wall_s = seconds_since(t0);
            },
            opt);
        rates.push_back(SIM_SECONDS / wall_s);
    }
    double rate = median(rates);
    report("idle_simulation_1ms_tick", rate, 1.0, "simulated s", "wall s", rate, ">=", 5000);
}

// ---- An idle camera paced to the wall clock --------------------------------------------------------
// Idle is a parked camera after its start: the live view on a still scene, the recording stopped
// by the key (POWER held), the exposure settled. Its start (boot, the first clip, the exposure
// search) is not idle, so the CPU is read from the running process over a window well after it.
constexpr int IDLE_RUN_S = 40;            // the paced run
constexpr int IDLE_STOP_RECORDING_S = 18; // the car recorder starts its clip at about 12 s
constexpr int IDLE_WINDOW_FROM_S = 26, IDLE_WINDOW_TO_S = 38;

std::string bench_run_dir() { return "/tmp/dashcam_bench_" + std::to_string(getpid()); }

// The CPU time the process's threads have run so far, from /proc in nanoseconds (the scheduler's
// own account: /proc's tick counts would hold the window's few tens of milliseconds to 10 ms
// steps); negative: gone.
double process_cpu_s(pid_t pid)
{
    std::error_code ec;
    double sum = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r");
        if (!f)
            continue;
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1) {
            sum += double(ns) * 1e-9;
            any = true;
        }
        std::fclose(f);
    }
    return any ? sum : -1;
}

// Context switches of a process's threads so far (voluntary and not), or -1.
double process_switches(pid_t pid)
{
    std::error_code ec;
    double sum = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        FILE* f = std::fopen((task.path() / "status").c_str(), "r");
        if (!f)
            continue;
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long n = 0;
            if (std::sscanf(line, "voluntary_ctxt_switches: %lu", &n) == 1 ||
                std::sscanf(line, "nonvoluntary_ctxt_switches: %lu", &n) == 1) {
                sum += double(n);
                any = true;
            }
        }
        std::fclose(f);
    }
    return any ? sum : -1;
}

// A figure of the process and every process under it (the camera runs its firmware image in a
// child of its own).
double process_tree_sum(pid_t pid, double (*of_process)(pid_t))
{
    double sum = of_process(pid);
    if (sum < 0)
        return -1;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        FILE* f = std::fopen((task.path() / "children").c_str(), "r");
        if (!f)
            continue;
        int child = 0;
        while (std::fscanf(f, "%d", &child) == 1)
            sum += std::max(0.0, process_tree_sum(pid_t(child), of_process));
        std::fclose(f);
    }
    return sum;
}

// Starts the camera on the benchmark's run folder and returns its pid (0: not started).
pid_t spawn_camera(const char* bin, int seconds, bool paced, const std::string& script)
{
    const std::string run_dir = bench_run_dir();
    std::vector<std::string> args = {bin,         paced ? "--realtime" : "--fast", "--for", std::to_string(seconds),
                                     "--console", "file:/dev/null",  "--run-dir", run_dir,
                                     "--scene",   "chart",           "--script", script};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    return spawned == 0 ? pid : 0;
}

bool exited_cleanly(pid_t pid)
{
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void bench_idle_realtime_camera()
{
#ifdef DASHCAM_BIN
    std::error_code ec;
    const std::string dir = bench_run_dir();
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    const std::string script = dir + "/stop_recording.txt";
    if (FILE* f = std::fopen(script.c_str(), "w")) {
        std::fprintf(f, "%d ir 0x00100028\n", IDLE_STOP_RECORDING_S);
        std::fclose(f);
    }
    // The first start of a run folder formats the internal flash and the card: not idling.
    bool ok = exited_cleanly(spawn_camera(DASHCAM_BIN, 20, false, script));
    const pid_t pid = ok ? spawn_camera(DASHCAM_BIN, IDLE_RUN_S, true, script) : 0;
    double cpu0 = -1, cpu1 = -1, sw0 = -1, sw1 = -1, wall_s = 0;
    if (pid > 0) {
        const auto t0 = wall::now();
        std::this_thread::sleep_until(t0 + std::chrono::seconds(IDLE_WINDOW_FROM_S));
        cpu0 = process_tree_sum(pid, process_cpu_s);
        sw0 = process_tree_sum(pid, process_switches);
        const auto w0 = wall::now();
        std::this_thread::sleep_until(t0 + std::chrono::seconds(IDLE_WINDOW_TO_S));
        cpu1 = process_tree_sum(pid, process_cpu_s);
        sw1 = process_tree_sum(pid, process_switches);
        wall_s = seconds_since(w0);
    }
    ok = exited_cleanly(pid) && cpu0 >= 0 && cpu1 >= cpu0;
    std::filesystem::remove_all(dir, ec);
    if (!ok) {
        std::printf("BENCH idle_realtime_camera_cpu: %s did not run its time: missed\n", DASHCAM_BIN);
        g_all_held = false;
        return;
    }
    const double cpu = cpu1 - cpu0;
    std::printf("idle camera (still scene, live view, not recording), %d s to %d s of a paced run: %.1f ms CPU in "
                "%.2f s\n",
                IDLE_WINDOW_FROM_S, IDLE_WINDOW_TO_S, cpu * 1e3, wall_s);
    // What the CPU figure follows, counted rather than timed: the host's load does not move it.
    if (sw0 >= 0 && sw1 >= sw0)
        std::printf("idle camera: %.0f host context switches a second\n", (sw1 - sw0) / wall_s);
    report("idle_realtime_camera_cpu", cpu * 1000, wall_s * 1000, "ms CPU", "ms wall", cpu / wall_s * 100, "<=",
           0.5);
#endif
}

} // namespace

int main(int argc, char** argv)
{
    // --round-trip: the task round trip alone, for a profiler.
    if (argc > 1 && std::strcmp(argv[1], "--round-trip") == 0) {
        std::printf("task round trip: %.3f us\n", task_round_trip() * 1e6);
        return 0;
    }
    // --round-trips: the round-trip lines alone.
    if (argc > 1 && std::strcmp(argv[1], "--round-trips") == 0) {
        bench_round_trips();
        return g_all_held ? 0 : 1;
    }
    // --idle: the idle simulation alone, for a profiler.
    // --idle-camera: the paced idle camera alone.
    if (argc > 1 && std::strcmp(argv[1], "--idle-camera") == 0) {
        bench_idle_realtime_camera();
        return g_all_held ? 0 : 1;
    }
    if (argc > 1 && std::strcmp(argv[1], "--idle") == 0) {
        bench_idle_simulation();
        return 0;
    }
    bench_round_trips();
    bench_idle_simulation();
    bench_idle_realtime_camera();
    return g_all_held ? 0 : 1;
}
