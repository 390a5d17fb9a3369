// "t app nvd", "batch", "stream_thruput", "mempool" and "vdspmon".
#include "src/comsvc/shell/tavsh_test_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/comsvc/app_msg.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_fs.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/ff.h"
#include "src/fio/scardmgr.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_stream.h"

namespace {

// Null until the application hands its accessors over. test_app_nvd tests it before any call
// through it, and the table is kept by pointer, so it must outlive its use here.
const test_app_pref_ops_t* g_pref_ops = nullptr;

struct pref_target_t {
    const char* word;
    int which;
};
// The numbers are what the accessors receive as which, so they have to agree with the
// application's own numbering; the order of the entries does not matter.
constexpr pref_target_t PREF_TARGETS[] = {{"pref", 1}, {"defpref", 0}, {"lens", 2}, {"sensor", 3}, {"aaa", 4}};

int pref_target(const char* word)
{
    for (const pref_target_t& t : PREF_TARGETS)
        if (std::strcmp(word, t.word) == 0)
            return t.which;
    return -1;
}

// Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10. Text without a
// number gives 0.
uint32_t number(const char* text) { return uint32_t(std::strtoul(text, nullptr, 0)); }

// A script is read whole into memory: one far larger than any key script is refused rather
// than let a file's size decide how much memory the shell takes.
constexpr int64_t SCRIPT_MAX_BYTES = 256 * 1024;
constexpr uint32_t SCRIPT_STEP_PAUSE_MS = 100;

enum class step_kind { sleep, key, hmi, loop, end };

struct script_step_t {
    step_kind kind;
    uint32_t value;
    uint32_t extra;
};

// A line belongs to the first entry whose prefix it starts with. number_at is the prefix length
// plus one separator: in "sleep 500" the prefix takes 5 characters and the number starts at 6.
struct step_word_t {
    const char* prefix;
    step_kind kind;
    size_t number_at; // where the step's number starts in its line
};
constexpr step_word_t STEP_WORDS[] = {
    {"sleep", step_kind::sleep, 6}, {"key", step_kind::key, 4}, {"hmi", step_kind::hmi, 4},
    {"loop", step_kind::loop, 5},   {"end", step_kind::end, 0},
};

// The lines a script announces: those of more than two bytes up to their line end (a CR behind
// the LF counts with it) that are no comment.
int count_lines(const std::string& text)
{
    // The count is only printed. parse_steps finds its steps independently, so the two numbers
    // need not agree.
    int lines = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n')
            continue;
        size_t end = i;
        if (i + 1 < text.size() && text[i + 1] == '\r')
            end = i + 1;
        if (text[start] != '#' && end - start > 2)
            ++lines;
        start = end + 1;
        // Moves past a CR that was counted with its LF. The loop's own increment then puts i on
        // the new start, which keeps text[start] inside the text.
        i = end;
    }
    return lines;
}

// A number past the end of its line is 0: a bare "key" or "sleep" must not read the next line.
std::vector<script_step_t> parse_steps(std::string& text)
{
    std::vector<script_step_t> steps;
    // strtok overwrites each line end with a NUL, so the text is used up here and count_lines has
    // to run before. Empty lines are skipped by strtok, and a line that matches no prefix, such as
    // a comment, adds no step.
    for (char* line = std::strtok(text.data(), "\n"); line; line = std::strtok(nullptr, "\n")) {
        const size_t len = std::strlen(line);
        for (const step_word_t& w : STEP_WORDS) {
            if (std::strncmp(line, w.prefix, std::strlen(w.prefix)) != 0)
                continue;
            script_step_t s{w.kind, 0, 0};
            // The length test keeps the read inside the line: a bare "key" has length 3, not above
            // 4, and keeps the value 0, while "key 1" has length 5 and is parsed.
            if (w.kind != step_kind::end && len > w.number_at) {
                char* rest = nullptr;
                s.value = uint32_t(std::strtoul(line + w.number_at, &rest, 0));
                // Only a key takes a second number, read from where the first one stopped: "key 17
                // 2" gives value 17 and extra 2.
                if (w.kind == step_kind::key)
                    s.extra = uint32_t(std::strtoul(rest, nullptr, 0));
            }
            steps.push_back(s);
            break;
        }
    }
    return steps;
}

void run_steps(const std::vector<script_step_t>& steps)
{
    // One count and one start serve the whole script, so only a single loop can be open at a time.
    uint32_t loop_count = 0;
    size_t loop_start = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const script_step_t& s = steps[i];
        switch (s.kind) {
        case step_kind::sleep:
            dly_tsk(RELTIM(s.value));
            break;
        case step_kind::key:
            button_post_key(s.value, s.extra);
            break;
        case step_kind::hmi:
            hmsg_snd(hmsg_t(s.value));
            break;
        case step_kind::loop:
            // The message does not stop the script: the inner loop takes over the count and the
            // start, and the outer loop's remaining rounds are lost.
            if (loop_count != 0)
                printk("t app didn't support nest loop");
            loop_count = s.value;
            loop_start = i;
            break;
        case step_kind::end:
            // The count includes the round just finished. For "loop 3" the first end leaves 2 and
            // jumps back, the second leaves 1 and jumps back, and the third leaves 0 and goes on,
            // so the body runs three times. With a count of 0, or without a loop, the end step
            // just falls through and the body has run once.
            if (loop_count > 0 && --loop_count > 0) {
                dly_tsk(SCRIPT_STEP_PAUSE_MS);
                // The for loop still increments i after the continue, so the "loop" step itself is
                // not run again and cannot reload the count.
                i = loop_start; // the loop's body starts after its "loop" step
                continue;
            }
            break;
        }
        // This pause follows every step that does not jump back, a sleep included: "sleep 500"
        // holds the script for about 600 ms.
        dly_tsk(SCRIPT_STEP_PAUSE_MS);
    }
}

void log_pool(const char* name, const T_RMPL& r)
{
    // The fragment figure is the free memory outside the largest free block: 1000 bytes free with
    // a largest block of 600 gives 400.
    const int total = int(r.fmplsz), largest = int(r.fblksz);
    printk("%s: total_remain = %d bytes, max_free_block = %d bytes, fragment = %d bytes", name, total, largest,
           total - largest);
}

constexpr int VDSP_MONITOR_WORD = 6;
constexpr uint32_t VDSP_REPORT_PARAM = 0xb1008015u;

// The set block travels as an address inside an integer argument; commands that need no parameters
// pass null.
int monitor_cmd(mw_cmd_t code, uint32_t id, const mw_mon_set_t* set = nullptr)
{
    return mw_monitor_cmd(code, mw_arg_t(id), reinterpret_cast<mw_arg_t>(set));
}

// The member pointer picks the stream's id out of mw_stream_ids when the command runs, not when
// the table is built. A stream with measured false is still looked up, but the command then
// returns 0 without a run.
struct stream_name_t {
    const char* word;
    int32_t mw_stream_ids_t::*id;
    bool measured;
};
constexpr stream_name_t STREAM_NAMES[] = {
    {"file", &mw_stream_ids_t::fio, true},          {"async", &mw_stream_ids_t::aio, true},
    {"buffer", &mw_stream_ids_t::bio, true},        {"mem", &mw_stream_ids_t::mem, true},
    {"custom", &mw_stream_ids_t::ext, true},        {"usbmjpeg", &mw_stream_ids_t::usbmjpeg, false},
    {"usbvideo", &mw_stream_ids_t::usbvideo, false},
};

// Slots 0 to 6, which are the drive letters a to g.
constexpr int SLOT_COUNT = 7;
// Each of the two phases, writing and reading, goes on until more than this time has passed.
constexpr uint32_t PHASE_MS = 20000;
constexpr uint32_t PHASE_GAP_MS = 17;
// The block the test writes comes from the shell's heap, so its size is bounded.
constexpr uint32_t BLOCK_MAX_BYTES = 4 * 1024 * 1024;

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    // Cut to 32 bits, which is enough for differences: from 0xfffffff0 to 0x10 the unsigned
    // subtraction still gives 32 ms.
    return uint32_t(systim_to_ms(t));
}

// Megabits (of 2^20 bits) per second.
float throughput(uint64_t total, uint32_t elapsed_ms, float* seconds)
{
    *seconds = float(elapsed_ms) / 1000.0f;
    // Shifting by 17 multiplies by 8 bits and divides by 2^20 in one step: 262144000 bytes give
    // 2000 megabits, and over 20 s that is 100. elapsed_ms must not be 0; both phases end only
    // once it is above PHASE_MS.
    return float(total >> 17) / *seconds;
}

// A stream context for the test's run, given back however the run ends.
struct stream_ctx_hold {
    // May be null when no context is free. The caller tests for that, and the destructor skips it.
    // Copying is deleted because two holders would free the same context twice.
    mw_stream_t* ctx = mw_stream_ctx_alloc();
    stream_ctx_hold() = default;
    stream_ctx_hold(const stream_ctx_hold&) = delete;
    stream_ctx_hold& operator=(const stream_ctx_hold&) = delete;
    ~stream_ctx_hold()
    {
        if (ctx)
            mw_stream_ctx_free(ctx);
    }
};

int stream_usage(tavsh_ctx_t* ctx, const char* argv0)
{
    tavsh_printf(ctx,
                 "Usage: %s [slot] [bs]\nWhere\n  bs is an option that means block size\n  areas is an option that "
                 "means number of areas in all free space\n",
                 argv0);
    return -1;
}

// Writes blocks for one phase, reads the same file back for another, prints both rates and removes
// the file. The clock starts before each open, so opening counts towards the time. The caller
// limits bs, which keeps the conversion to int32_t exact.
int run_throughput(const mw_stream_ops_t& ops, mw_stream_t* ctx, const char* name, uint32_t bs)
{
    std::vector<uint8_t> block(bs);
    const int32_t size = int32_t(bs);

    printk("--- file write size=%d ---", size);
    uint32_t start = now_ms();
    if (ops.open(ctx, name, "w") < 0) {
        printk("open file fail");
        return -1;
    }
    uint64_t total = 0;
    uint32_t elapsed = 0;
    do {
        const int32_t n = ops.write(ctx, size, block.data());
        // A short or failed write, as on a full drive, sends the position back to the start, so
        // the phase lasts its full time by overwriting. Bytes that did get written still count, so
        // the total can exceed the file's length.
        if (n != size)
            ops.seek(ctx, 0, 0);
        if (n > 0)
            total += uint64_t(n);
        elapsed = now_ms() - start;
    } while (elapsed <= PHASE_MS);
    printk("length =%lld", static_cast<long long>(ops.get_length(ctx)));
    ops.close(ctx);
    float seconds = 0;
    float rate = throughput(total, elapsed, &seconds);
    printk("(bs=%d) wrote %llu bytes", size, static_cast<unsigned long long>(total));
    printk("(bs=%d) write time elapsed : %f sec", size, double(seconds));
    printk("(bs=%d) write throughput : %f Mbit/sec", size, double(rate));

    dly_tsk(PHASE_GAP_MS);

    start = now_ms();
    if (ops.open(ctx, name, "r") < 0) {
        printk("open file fail");
        return -1;
    }
    const int64_t length = ops.get_length(ctx);
    total = 0;
    int64_t pos = 0;
    do {
        const int32_t n = ops.read(ctx, size, block.data());
        if (n < 0)
            printk("fread failed (%d)", tavsh_fs_errnum());
        else {
            pos += n;
            total += uint64_t(n);
        }
        // Rewinds as soon as another whole block would not fit. With a length of 10 and blocks of
        // 4, pos 8 gives 12 > 10, so the last 2 bytes are left out and each read asks for a full
        // block within the file.
        if (pos + size > length) {
            ops.seek(ctx, 0, 0);
            pos = 0;
        }
        elapsed = now_ms() - start;
    } while (elapsed <= PHASE_MS);
    ops.close(ctx);
    rate = throughput(total, elapsed, &seconds);
    printk("(bs=%d) read %llu bytes", size, static_cast<unsigned long long>(total));
    printk("(bs=%d) read time elapsed : %f sec", size, double(seconds));
    printk("(bs=%d) read throughput : %f Mbit/sec", size, double(rate));
    ff_remove(name);
    return 0;
}

} // namespace

void test_app_set_pref_ops(const test_app_pref_ops_t* ops) { g_pref_ops = ops; }

int test_app_nvd(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 5) {
        tavsh_printf(ctx, "Usage: t app nvd rd|wr|run|reload|save|dump pref|defpref addr [value]\n");
        return -1;
    }
    if (g_pref_ops == nullptr) {
        tavsh_printf(ctx, "app nvd: no preference record in this build\n");
        return -1;
    }
    const char* action = argv[2];
    const int which = pref_target(argv[3]);
    // Offsets are kept to 16 bits: 0x12345 becomes 0x2345.
    const uint32_t addr = number(argv[4]) & 0xffffu;
    // The optional last word has two uses: the byte to store for "wr", where only its low 8 bits
    // count, and the length for "reload".
    const uint32_t value = argc >= 6 ? number(argv[5]) : 0;
    if (std::strcmp(action, "rd") == 0)
        tavsh_printf(ctx, "%s addr 0x%03X value = 0x%02X\n", action, unsigned(addr),
                     unsigned(g_pref_ops->get_byte(which, addr)));
    else if (std::strcmp(action, "wr") == 0)
        g_pref_ops->set_byte(which, addr, uint8_t(value));
    else if (std::strcmp(action, "run") == 0)
        g_pref_ops->apply(which);
    else if (std::strcmp(action, "reload") == 0)
        g_pref_ops->reload_default(which, addr, value);
    else if (std::strcmp(action, "save") == 0)
        g_pref_ops->save(which);
    else if (std::strcmp(action, "dump") == 0)
        g_pref_ops->dump(which);
    return 0;
}

int test_app_batch(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 3) {
        tavsh_printf(ctx, "Usage: t app batch path\n");
        return -1;
    }
    const char* path = argv[2];
    const int64_t size = tavsh_fs_size(path);
    if (size < 0) {
        tavsh_printf(ctx, "Fatal error! %s does not exist (%d)\n", path, tavsh_fs_errnum());
        return -1;
    }
    if (size > SCRIPT_MAX_BYTES) {
        tavsh_printf(ctx, "batch %s: a script of %lld bytes is more than %lld\n", path, static_cast<long long>(size),
                     static_cast<long long>(SCRIPT_MAX_BYTES));
        return -1;
    }
    // Filled with NULs so that a short read leaves a terminator behind the bytes that arrived; the
    // resize below then cuts the script there. A NUL inside the file ends the script as well.
    std::string text(size_t(size), '\0');
    if (tavsh_file_t* f = tavsh_fs_open(path, "r")) {
        if (size > 0 && tavsh_fs_read(f, text.data(), uint32_t(size)) < 0)
            tavsh_printf(ctx, "fread failed (%d)\n", tavsh_fs_errnum());
        tavsh_fs_close(f);
    }
    // The script's last byte gives way to the terminator, as it always has: a last line without
    // its line end loses its last character.
    if (!text.empty())
        text.back() = '\0';
    text.resize(std::strlen(text.c_str()));
    tavsh_printf(ctx, "batch %s has %d lines\n", path, count_lines(text));
    const std::vector<script_step_t> steps = parse_steps(text);
    tavsh_printf(ctx, "batch %s is starting\n", path);
    run_steps(steps);
    tavsh_printf(ctx, "batch %s completed\n", path);
    return 0;
}

int test_app_mempool(tavsh_ctx_t*, int, char**)
{
    // Zeroed first because log_pool prints the figures even after a failed query.
    T_RMPL heap{}, non_heap{};
    if (ref_mpl(1, &heap) != E_OK)
        printk("ref_mpl(HEAP) failed");
    printk("---===== MEMORY POOL STATISTICS =====---");
    log_pool("HEAP", heap);
    if (ref_mpl(2, &non_heap) != E_OK)
        printk("ref_mpl(NON_HEAP) failed");
    log_pool("NON-HEAP", non_heap);
    return printk("IAV: max_free_block = %d bytes", int(iav_mpl_max_free()));
}

int test_app_vdspmon(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 3) {
        tavsh_printf(ctx, "Usage: t app vdspmon on|off\n");
        return -1;
    }
    const uint32_t id = mw_monitor_ids[VDSP_MONITOR_WORD];
    // The monitor is stopped before its parameter changes and started only afterwards, so it does
    // not start with the old setting. Only the last command's result is returned.
    if (std::strcmp(argv[2], "on") == 0) {
        const mw_mon_set_t on{VDSP_REPORT_PARAM, 1};
        monitor_cmd(MW_MON_STOP, id);
        monitor_cmd(MW_MON_SET_PARAM, id, &on);
        return monitor_cmd(MW_MON_START, id);
    }
    if (std::strcmp(argv[2], "off") == 0) {
        const mw_mon_set_t off{VDSP_REPORT_PARAM, 0};
        monitor_cmd(MW_MON_STOP, id);
        return monitor_cmd(MW_MON_SET_PARAM, id, &off);
    }
    return 0;
}

int test_app_stream_thruput(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 4)
        return stream_usage(ctx, argv[0]);
    // Setting bit 0x20 folds upper case to lower: 'C' (0x43) becomes 'c' (0x63), which is slot 2.
    // An empty word gives a negative slot and ends in the usage text.
    const char letter = char(argv[3][0] | 0x20);
    const int slot = letter - 'a';
    scardmgr_status_t st{};
    // The range test comes first so that the slot manager is asked only about slots 0 to 6.
    if (slot < 0 || slot >= SLOT_COUNT || scardmgr_get_status(slot, &st) < 0 || st.present == 0)
        return stream_usage(ctx, argv[0]);
    const stream_name_t* kind = nullptr;
    for (const stream_name_t& n : STREAM_NAMES)
        if (std::strcmp(argv[2], n.word) == 0)
            kind = &n;
    if (kind == nullptr)
        return stream_usage(ctx, argv[0]);
    const mw_stream_ops_t* ops = nullptr;
    if (mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_stream_ids.*(kind->id))),
                      reinterpret_cast<mw_arg_t>(&ops)) < 0 ||
        ops == nullptr) {
        tavsh_printf(ctx, "app stream_thruput: no %s stream in this build\n", argv[2]);
        return -1;
    }
    if (!kind->measured)
        return 0;
    uint32_t bs = 0;
    // bs stays 0 when the word is missing, and the upper limit is tested before run_throughput
    // allocates the block.
    if (argc < 5 || tavsh_parse_u32(argv[4], &bs) != 0 || bs == 0 || bs > BLOCK_MAX_BYTES) {
        tavsh_printf(ctx, "app stream_thruput: the block size is 1 to %u bytes\n", unsigned(BLOCK_MAX_BYTES));
        return -1;
    }
    stream_ctx_hold hold;
    if (hold.ctx == nullptr) {
        tavsh_printf(ctx, "app stream_thruput: no free stream context\n");
        return -1;
    }
    char name[32];
    // The longest name, with a block size of 4194304, takes 25 characters and its terminator, so
    // 32 bytes are enough.
    std::snprintf(name, sizeof name, "%c:\\throughput_%u.bin", char('a' + slot), unsigned(bs));
    return run_throughput(*ops, hold.ctx, name, bs);
}
