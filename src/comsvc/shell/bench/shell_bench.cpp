// Shell benchmarks: commands per second for 3,000 console lines beside dash running the same
// script, and the md5 command's MB/s on a 100 MB file on the card beside md5sum on the same file.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/board/sd_board.h"
#include "sim/board/sd_card.h"
#include "sim/board/sd_image.h"
#include "sim/soc/sd_host.h"
#include "sim/soc/soc.h"
#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/storage_start.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_util.h"

namespace {

using clk = std::chrono::steady_clock;

std::string input;
size_t rd = 0;
size_t prompts = 0;

int b_getc(uintptr_t, char* c, int timeout)
{
    for (;;) {
        if (rd < input.size()) {
            *c = input[rd++];
            return static_cast<unsigned char>(*c);
        }
        if (timeout > 0) {
            dly_tsk(RELTIM(timeout));
            return -1;
        }
        dly_tsk(5);
    }
}
// The benchmark's task sleeps until the shell prints a prompt: a poll each tick would add two
// hand-overs a simulated millisecond to the very costs being timed.
ID prompt_waiter = 0;

int b_putc(uintptr_t, int c, int)
{
    static int state = 0; // counts "> " after the drive prompt
    const size_t before = prompts;
    state = (c == '>') ? 1 : (state == 1 && c == ' ') ? (++prompts, 0) : 0;
    if (prompts != before && prompt_waiter)
        wup_tsk(prompt_waiter);
    return 0;
}

void wait_for_prompts(size_t n)
{
    get_tid(&prompt_waiter);
    while (prompts < n)
        slp_tsk();
    prompt_waiter = 0;
}
int b_flush(uintptr_t) { return 0; }

double seconds(clk::time_point a, clk::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double host_seconds(const std::string& cmd)
{
    const auto t0 = clk::now();
    if (std::system(cmd.c_str()) != 0)
        return -1;
    return seconds(t0, clk::now());
}

void bench_line(const char* name, double v, const char* unit, double ref, double target)
{
    const double ratio = ref > 0 ? v / ref : 0;
    std::printf("BENCH %s: %.1f %s vs %.1f %s = ratio %.3f, target >= %.3f: %s\n", name, v, unit, ref, unit, ratio,
                target, ratio >= target ? "held" : "missed");
}

} // namespace

int main()
{
    constexpr int LINES = 3000;
    std::string script;
    for (int i = 0; i < LINES; ++i)
        script += "true\n";
    const char* path = "/tmp/shell_bench_script.sh";
    FILE* f = std::fopen(path, "w");
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);

    double shell_s = 0;
    sim::harness_options o;
    o.limit = 24 * 3600 * sim::SEC;
    sim::run_in_task(
        [&] {
            printk_shutdown();
            printk_init();
            mempool_init();
            tavsh_link_builtins();
            input = script;
            const auto t0 = clk::now();
            tavsh_open_console(0, b_getc, b_putc, b_flush);
            wait_for_prompts(size_t(LINES) + 1);
            shell_s = seconds(t0, clk::now());
        },
        o);
    const double dash_s = host_seconds(std::string("dash ") + path);
    std::remove(path);
    const double shell_rate = LINES / shell_s;
    const double dash_rate = dash_s > 0 ? LINES / dash_s : 0;
    // dash runs "true" as a built-in; the camera starts a task per command.
    bench_line("shell_commands_per_s", shell_rate, "cmd/s", dash_rate, 0.01);

    // The md5 command on a 100 MB file on a FAT32 card made with the PC tools.
    constexpr size_t MB = 100;
    std::vector<uint8_t> data(MB << 20);
    uint32_t s = 1;
    for (uint8_t& b : data)
        b = uint8_t((s = s * 1103515245u + 12345u) >> 16);
    const std::string dpath = "/tmp/shell_bench_md5_" + std::to_string(getpid()) + ".bin";
    const std::string img = "/tmp/shell_bench_card_" + std::to_string(getpid()) + ".img";
    f = std::fopen(dpath.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    data.clear();
    data.shrink_to_fit();
    std::remove(img.c_str());
    if (std::system(("mkfs.fat -C -F 32 " + img + " 262144 > /dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " " +
                     dpath + " ::big.bin").c_str()) != 0) {
        std::printf("BENCH shell_md5_file_mb_per_s: no card image (mkfs.fat, mcopy): missed\n");
        return 1;
    }
    // The card and its bus take no simulated time, as in the file-system benchmarks: the line
    // times the shell, the file system and the driver stack on the bytes, not the console's
    // watch for Ctrl-C ticking through a card's seconds of transfer.
    std::string error;
    auto image = std::make_unique<sim::sd_image>();
    if (!image->open(img, 0, error)) {
        std::printf("BENCH shell_md5_file_mb_per_s: %s: missed\n", error.c_str());
        return 1;
    }
    sim::sd_card_options card_opt;
    card_opt.instant = true;
    sim::sd_sockets()[0].insert(std::make_unique<sim::sd_card>(std::move(image), card_opt));
    constexpr int MD5_ROUNDS = 3;
    struct md5_round {
        double ours = 0, ref = 0;
    };
    std::array<md5_round, MD5_ROUNDS> rounds{};
    sim::run_in_task(
        [&] {
            printk_shutdown();
            printk_init();
            comsvc_init();
            irq_manager_init();
            gpio_init();
            sim::harness_soc().sd().set_instant(true);
            storage_start();
            dly_tsk(3000);
            tavsh_counters = tavsh_counters_t{};
            tavsh_link_builtins();
            prompts = 0;
            rd = 0;
            input.clear();
            tavsh_open_console(0, b_getc, b_putc, b_flush);
            wait_for_prompts(1);
            // Rounds of the command and md5sum side by side; the median round's ratio is the line's,
            // so a disturbance of the host in one round hits one pair only.
            for (int r = 0; r < MD5_ROUNDS; ++r) {
                rd = 0;
                const auto t0 = clk::now();
                input = "md5 d:\\big.bin\n";
                wait_for_prompts(size_t(r) + 2);
                rounds[r].ours = seconds(t0, clk::now());
                rounds[r].ref = host_seconds("md5sum " + dpath + " > /dev/null");
            }
        },
        o);
    std::remove(dpath.c_str());
    std::remove(img.c_str());
    std::sort(rounds.begin(), rounds.end(), [](const md5_round& x, const md5_round& y) {
        return x.ref / x.ours < y.ref / y.ours;
    });
    const md5_round& mid = rounds[MD5_ROUNDS / 2];
    bench_line("shell_md5_file_mb_per_s", MB / mid.ours, "MB/s", mid.ref > 0 ? MB / mid.ref : 0, 0.5);
    return 0;
}
