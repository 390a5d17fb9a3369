// The peripheral unit tests of the "t" list: the ADC (status, live view, voltages, sampling rate,
// timed capture into a file), the GPIO lines, the five PWM channels, the stepper motor (empty),
// random-data I2C transfers, and the GPS receiver manager.
#include "src/comsvc/shell/tavsh_test_peri.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/shell/tavsh_test_cmd.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/ff.h"
#include "src/peripheral/adc/adc.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/gps/gps_mgr.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"
#include "src/peripheral/pwm/pwm.h"
#include "src/peripheral/uart/uart.h"

namespace {

uint32_t arg_u32(const char* text)
{
    // The parser's verdict is not checked here; v starts at 0 so that it is defined when the
    // parser stores nothing.
    uint32_t v = 0;
    tavsh_parse_u32(text, &v);
    return v;
}

// ---------------------------------------------------------------------------------------------
// ADC

int adc_usage(tavsh_ctx_t* ctx, const char* name)
{
    // The usage helpers return -1 so that a command can end with "return ..._usage(...)".
    tavsh_printf(ctx,
                 "Usage: %s - Display ADC driver status\n\t\tenable - enable ADC\n\t\tdisable - disable ADC\n"
                 "\t\tdisplay - display all ADC channel\n\t\tsense - Sense the current voltages\n"
                 "\t\tset_rate [interval]\n\t\tacquire [file] [bufsize] [sec]\n",
                 name);
    return -1;
}

// Maps a 10-bit reading to a 3.3 V scale: 512 gives 1.65 V, and the top reading of 1023 gives
// about 3.297 V.
float adc_volts(uint32_t value) { return float(value) * 3.3f * (1.0f / 1024.0f); }

int adc_status(tavsh_ctx_t* ctx)
{
    adc_info_t info{};
    adc_get_info(&info);
    tavsh_printf(ctx, "enabled: %d\n", int(info.enabled));
    tavsh_printf(ctx, "rate: %d\n", int(info.rate));
    tavsh_printf(ctx, "sampled: %d\n", int(info.sampled));
    tavsh_printf(ctx, "nwatchers: %d\n", int(info.nwatchers));
    tavsh_printf(ctx, "triggers: %d\n", int(info.triggers));
    tavsh_printf(ctx, "nacqs: %d\n", int(info.nacqs));
    tavsh_printf(ctx, "served: %d\n", int(info.served));
    return 0;
}

// Repaints one line of readings forever, so no code after a call to it runs and the task has to be
// ended from outside.
[[noreturn]] void adc_display(tavsh_ctx_t* ctx)
{
    tavsh_printf(ctx, "\n");
    tavsh_printf(ctx, " chan 0  chan 1  chan 2  chan 3 \n");
    tavsh_printf(ctx, "================================\n");
    // The readings go straight to UART 0, past the context's output, so the heading must be
    // flushed first or it could appear after them.
    tavsh_flush(ctx);
    for (;;) {
        dly_tsk(500);
        uint32_t v[ADC_NUM_CHANNELS] = {};
        adc_read_all(v);
        char line[128];
        // The carriage return without a line feed makes the next reading overwrite this one, and
        // the trailing blanks wipe leftovers of a longer line.
        std::snprintf(line, sizeof line, "%7d %7d %7d %7d                \r", int(v[0]), int(v[1]), int(v[2]),
                      int(v[3]));
        uart_puts(0, line);
    }
}

int adc_sense(tavsh_ctx_t* ctx)
{
    uint32_t v[ADC_NUM_CHANNELS] = {};
    adc_read_all(v);
    tavsh_printf(ctx, "%d (%.2f V) %d (%.2f V) %d (%.2f V) %d (%.2f V) \n", int(v[0]), double(adc_volts(v[0])),
                 int(v[1]), double(adc_volts(v[1])), int(v[2]), double(adc_volts(v[2])), int(v[3]),
                 double(adc_volts(v[3])));
    return 0;
}

// The largest buffer a capture may ask for, in KB: bufsize x 2048 bytes must stay a 32-bit size.
constexpr uint32_t ADC_MAX_BUF_KB = 0xffffffffu / 2048;
// The longest capture: seconds x 1000 must stay a 32-bit count of milliseconds.
constexpr uint32_t ADC_MAX_SECONDS = 0xffffffffu / 1000;

// Captures into one ring per channel through an ADC watcher and writes the samples to the file as
// numbered text lines. Work is done in passes of half a ring, so the ADC can fill one half while
// the other is written out.
int adc_acquire(tavsh_ctx_t* ctx, const char* file, uint32_t bufsize, uint32_t seconds)
{
    tavsh_printf(ctx, "Acquiring %d sec data to '%s' with %d KB buffer\n", int(seconds), file, int(bufsize));
    tavsh_printf(ctx, "WARNING: small buffer size affects accuracy!\n");
    adc_info_t info{};
    adc_get_info(&info);
    // The rate is the time between two samples in milliseconds, not a frequency.
    const uint32_t rate = info.rate;
    // Refused before anything is opened: the capture's arithmetic divides by both, and a size or
    // a duration beyond 32 bits would wrap into a much smaller one.
    if (rate == 0) {
        tavsh_printf(ctx, "sampling is stopped (rate 0): nothing to acquire!\n");
        return -1;
    }
    if (bufsize == 0 || bufsize > ADC_MAX_BUF_KB) {
        tavsh_printf(ctx, "buffer size must be 1 to %u KB!\n", ADC_MAX_BUF_KB);
        return -1;
    }
    if (seconds > ADC_MAX_SECONDS) {
        tavsh_printf(ctx, "capture time must be at most %u sec!\n", ADC_MAX_SECONDS);
        return -1;
    }
    // The file is opened before the buffer is taken, so the allocation's failure path has to close
    // it.
    ff_file_t* f = ff_fopen(file, "w");
    if (!f) {
        tavsh_printf(ctx, "unable to open '%s'!\n", file);
        return -1;
    }
    void* aligned = nullptr;
    void* raw = nullptr;
    // The size follows from the ring layout: four channels of bufsize x 256 samples, two bytes
    // each, make bufsize x 2048 bytes.
    const int got = get_align_buf(&aligned, &raw, bufsize * 2048, 8, 1);
    if (got < 0) {
        tavsh_printf(ctx, "cannot allocate %d memory!\n", int(bufsize * 1024));
        ff_fclose(f);
        return got;
    }
    // The ring length of one channel in samples: a bufsize of 4 gives 1024 and a threshold of 512.
    // As bufsize is at least 1, the threshold is at least 128 and can be divided by.
    const uint32_t length = bufsize * 256;
    uint32_t threshold = length / 2;
    // 10 seconds at 20 ms give 500 points; a remainder is dropped. With 0 seconds there are no
    // points, the loop below does not run and the file stays empty.
    const uint32_t points = seconds * 1000 / rate;
    // With a bufsize of 1 the threshold is 128, so 500 points make 3 full passes and 116 left
    // over, which add a fourth pass.
    uint32_t iterations = points / threshold;
    uint32_t leftover = points - iterations * threshold;
    if (leftover != 0)
        ++iterations;
    // A capture shorter than one threshold becomes a single full pass: with a bufsize of 4, 500
    // points against 512 set the threshold to 500 and clear the leftover.
    if (iterations == 1 && leftover != 0) {
        threshold = leftover;
        leftover = 0;
    }
    tavsh_printf(ctx, "In %d sec we need to collect %d data points\n", int(seconds), int(points));
    tavsh_printf(ctx, "Setting threshold to %d points\n", int(threshold));
    tavsh_printf(ctx, "Acquisition loop to iterate %d times\n", int(iterations));
    if (leftover != 0)
        tavsh_printf(ctx, "Last iteration has left-over of %d points\n", int(leftover));
    tavsh_printf(ctx, "Starting to capture data with threshold %d filled every %d ms...", int(threshold),
                 int(rate * threshold));
    tavsh_flush(ctx);

    auto* samples = static_cast<uint16_t*>(aligned);
    adc_acq_t rings{};
    // The block is cut into consecutive rings: with a length of 256, channel 2 starts at sample
    // 512.
    for (unsigned k = 0; k < ADC_NUM_CHANNELS; ++k)
        rings.ch[k] = adc_acq_ch_t{samples + k * length, length, 0, 0};
    // From here the ADC driver works with rings, which lives on this stack, and with the sample
    // block. Both must stay valid until adc_remove_watcher.
    adc_add_watcher(&rings);
    uint32_t number = 0;
    for (uint32_t it = 0; it < iterations; ++it) {
        // Only the last pass is shortened, and only when points are left over.
        const uint32_t count = (it + 1 == iterations && leftover != 0) ? leftover : threshold;
        // Waits until this pass's samples are in the rings; reading earlier would pick up slots
        // not yet written.
        adc_wait_watcher(&rings, count);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t v[ADC_NUM_CHANNELS];
            for (unsigned k = 0; k < ADC_NUM_CHANNELS; ++k) {
                adc_acq_ch_t& ch = rings.ch[k];
                // The consumer index lives in the ring's spare word.
                v[k] = ch.buffer[ch.reserved];
                // The read index wraps at the ring's end and carries on from pass to pass, since
                // each pass takes only about half a ring.
                ch.reserved = (ch.reserved + 1) % ch.size;
            }
            char line[64];
            // Even five numbers of 11 characters, with separators and terminator, take 61 bytes
            // and fit the line.
            std::snprintf(line, sizeof line, "%8d %4d %4d %4d %4d\n", int(number++), int(v[0]), int(v[1]),
                          int(v[2]), int(v[3]));
            ff_fwrite(line, 1, uint32_t(std::strlen(line)), f);
        }
        // One plus sign per finished pass serves as the progress display.
        tavsh_printf(ctx, "+");
        tavsh_flush(ctx);
    }
    // The watcher goes first: releasing the block while it is registered would leave the driver
    // writing into memory that is no longer owned.
    adc_remove_watcher(&rings);
    tavsh_printf(ctx, "\n");
    rel_align_buf(raw, 1);
    ff_fclose(f);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// GPIO

int gpio_usage(tavsh_ctx_t* ctx, const char* n)
{
    tavsh_printf(ctx, "Usage:\n");
    tavsh_printf(ctx, "\t%s dump - dump the GPIO status\n", n);
    tavsh_printf(ctx, "\t%s [line] sw out0 - set SW mode and output 0\n", n);
    tavsh_printf(ctx, "\t%s [line] sw out1 - set SW mode and output 1\n", n);
    tavsh_printf(ctx, "\t%s [line] sw in-poll - set SW mode input and poll the line\n", n);
    tavsh_printf(ctx, "\t%s [line] sw in-isr - set SW mode input and install an ISR to handle events\n", n);
    tavsh_printf(ctx, "\t%s [line] hw - set HW mode\n", n);
    tavsh_printf(ctx, "\n\t%s Note: set GPIO48 as s/w function\n", n);
    tavsh_printf(ctx, "\t%s issue \"t gpio 86 sw out 0\" first\n", n);
    return -1;
}

// What the interrupt handler hands the waiting task: the levels it read, in order. The handler
// runs in interrupt context, where the context's output (a pipe, a file) may not be written, so
// the task prints them.
struct gpio_isr_arg_t {
    tavsh_ctx_t* ctx;
    uint16_t line;
    // 64 divides 2^32, so the slot order stays unbroken when the running counters wrap.
    uint8_t levels[64];
    // wr and rd count up without being reduced; only the access takes them modulo 64. Each has a
    // single writer, so neither side ever moves the other's position.
    uint32_t wr; // written by the handler only
    uint32_t rd; // read by the task only
};

void gpio_test_isr(uintptr_t argument)
{
    // The argument is the address of the record on gpio_in_isr's stack, so the handler may only be
    // installed while that function runs.
    auto* a = reinterpret_cast<gpio_isr_arg_t*>(argument);
    uint16_t level = 0;
    gpio_get(a->line, &level);
    // The level is stored before wr moves on, because the task takes every entry below wr as
    // filled. A full buffer is not detected here; the oldest entry is overwritten.
    a->levels[a->wr % sizeof a->levels] = uint8_t(level);
    ++a->wr;
}

void gpio_isr_drain(gpio_isr_arg_t& a)
{
    // Working from one copy of wr bounds the loop; levels that arrive during printing wait for the
    // next call.
    const uint32_t wr = a.wr;
    // The unsigned difference stays right when wr wraps. With wr at 100 and rd at 20, 80 levels
    // are outstanding, so rd jumps to 36 and the last 64 are printed.
    if (wr - a.rd > sizeof a.levels) // the handler lapped the task: the oldest are gone
        a.rd = wr - uint32_t(sizeof a.levels);
    for (; a.rd != wr; ++a.rd)
        tavsh_printf(a.ctx, "gpio%d: %d\r\n", int(a.line), int(a.levels[a.rd % sizeof a.levels]));
}

int gpio_dump(tavsh_ctx_t* ctx)
{
    const int count = gpio_get_count();
    for (int line = 0; line < count; ++line) {
        uint8_t is_hw = 0, level = 0;
        gpio_get_config(unsigned(line), &is_hw, &level);
        tavsh_printf(ctx, "gpio%d:\t %s %d\n", line, is_hw ? "HW" : "SW", int(level));
    }
    return 0;
}

int gpio_in_poll(tavsh_ctx_t* ctx, uint16_t line)
{
    gpio_config(line, GPIO_MODE_INPUT);
    tavsh_printf(ctx, "press any key to stop ...\n");
    for (;;) {
        uint8_t is_hw = 0, level = 0;
        gpio_get_config(line, &is_hw, &level);
        tavsh_printf(ctx, "gpio%d: %d\r\n", int(line), int(level));
        tavsh_flush(ctx);
        // The wait for a key also paces the loop: a negative return means that none came, and the
        // line is sampled again.
        if (uart_read_char(0, 500) >= 0)
            break;
    }
    tavsh_printf(ctx, "\n");
    return 0;
}

int gpio_in_isr(tavsh_ctx_t* ctx, uint16_t line)
{
    gpio_config(line, GPIO_MODE_INPUT);
    const unsigned irq = unsigned(line) + 32;
    // Both edges are selected before the handler is installed, so rising and falling changes are
    // each recorded.
    vic_set_irq_type(irq, VIC_TRIG_BOTH);
    gpio_isr_arg_t arg{};
    arg.ctx = ctx;
    arg.line = line;
    const int r = irq_request(irq, IRQ_FLAG_MASK, gpio_test_isr, reinterpret_cast<uintptr_t>(&arg));
    // A refused request leaves nothing installed; it is reported on the console, and the command
    // still returns 0.
    if (r < 0) {
        tavsh_printf(ctx, "request_irq(%d, ...) error: %d\n", int(line), r);
        return 0;
    }
    irq_enable(irq, gpio_test_isr);
    // The edges are printed between short waits for the key, so they appear as they come.
    for (;;) {
        gpio_isr_drain(arg);
        tavsh_flush(ctx);
        if (uart_read_char(0, 50) >= 0)
            break;
    }
    // Picks up the levels recorded since the loop's last pass, including those that came during
    // the final wait for a key.
    gpio_isr_drain(arg);
    tavsh_printf(ctx, "\n");
    // arg lives on this stack frame, so the handler has to be released before the function
    // returns.
    irq_free(irq, gpio_test_isr);
    irq_disable(irq, gpio_test_isr);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// PWM

int pwm_usage(tavsh_ctx_t* ctx, const char* n)
{
    tavsh_printf(ctx,
                 "Usage: %s [id]\n\t[id] enable\n\t[id] disable\n\t[id] config [sync_to_vin] [inverted]\n"
                 "\t[id] config_levels [on_ticks] [off_ticks] [total_lvls]\n"
                 "\t[id] pwm_config_clocks [clk_div] [pulse_div] [sync_vin] [inverted]\n\t[id] set_level [level]\n"
                 "\t[id] get_level\n",
                 n);
    return -1;
}

// The forms with values: each needs exactly this many words; fewer are refused (no word that was
// not typed is read), more are reported and the form runs on the words it needs.
bool pwm_words_ok(tavsh_ctx_t* ctx, int argc, int needed)
{
    // The command word and the id count too: "config" with its two values needs 5 words. With 4
    // the form is refused; with 6 the message appears and the form still runs.
    if (argc == needed)
        return true;
    tavsh_printf(ctx, "parameter error");
    return argc > needed;
}

// ---------------------------------------------------------------------------------------------
// IDC

struct idc_test_t {
    uint16_t* tx;
    uint16_t* rx;
    // The word count of the latest accepted command, read or write.
    uint32_t count;
};
// The blocks outlive the command that took them; each is given back only when the next transfer in
// the same direction asks for a new one.
idc_test_t idc_test;

struct idc_args_t {
    uint8_t bus;
    uint16_t mode, addr, subaddr, count;
};

// A fresh block for the record's buffer; the previous run's block is given back first. When the
// pool refuses, the command stays here until it is interrupted.
uint16_t* idc_take_buffer(uint16_t*& slot, uint32_t count)
{
    // slot refers to the record's own pointer. Clearing it right after the release keeps a later
    // run from giving the same block back twice when the new allocation fails.
    if (slot) {
        rel_mpl(MPL_CACHED, slot);
        slot = nullptr;
    }
    void* blk = nullptr;
    // The count is in 16-bit words, so 8 words take 16 bytes. A count of 0 still asks for 2 bytes,
    // so the pool never gets a request for nothing.
    const uint32_t bytes = count ? count * 2 : 2;
    if (get_mpl(MPL_CACHED, bytes, &blk) != E_OK) {
        printk("Allocate memory fail");
        for (;;)
            dly_tsk(10000);
    }
    slot = static_cast<uint16_t*>(blk);
    return slot;
}

bool idc_parse(tavsh_ctx_t* ctx, int argc, char** argv, idc_args_t* a);

int idc_sub_write(tavsh_ctx_t* ctx, int argc, char** argv)
{
    idc_args_t a{};
    // Parsing comes first, so a command with too few words leaves the previous block in place.
    if (!idc_parse(ctx, argc, argv, &a))
        return -1;
    uint16_t* tx = idc_take_buffer(idc_test.tx, a.count);
    for (uint32_t i = 0; i < a.count; ++i) {
        // Each random word is logged before the transfer, so the log can be compared with a later
        // idc_read.
        tx[i] = uint16_t(std::rand());
        printk("M_tx data :%x", tx[i]);
    }
    idc_write(a.bus, a.mode, a.addr, a.subaddr, tx, a.count);
    return 0;
}

int idc_sub_read(tavsh_ctx_t* ctx, int argc, char** argv)
{
    idc_args_t a{};
    if (!idc_parse(ctx, argc, argv, &a))
        return -1;
    uint16_t* rx = idc_take_buffer(idc_test.rx, a.count);
    // Zeroing the new block makes words that the transfer did not deliver show up as 0 rather than
    // as old pool contents.
    std::memset(rx, 0, size_t(a.count) * 2);
    idc_read(a.bus, a.mode, a.addr, a.subaddr, rx, a.count);
    for (uint32_t i = 0; i < a.count; ++i)
        printk("M_rx data :%x", rx[i]);
    return 0;
}

// The walks over this table stop at the first entry without a name or handler, so new targets
// belong before the empty one.
constexpr tavsh_subcmd_t IDC_SUBCMDS[] = {
    {"idc_write", idc_sub_write},
    {"idc_read", idc_sub_read},
    {nullptr, nullptr},
};

void idc_list(tavsh_ctx_t* ctx)
{
    tavsh_printf(ctx, "valid test targets for IDC are:\n");
    for (const tavsh_subcmd_t* s = IDC_SUBCMDS; s->name && s->handler; ++s)
        tavsh_printf(ctx, "\t%s\n", s->name);
}

bool idc_parse(tavsh_ctx_t* ctx, int argc, char** argv, idc_args_t* a)
{
    // The sub-command's name and its five values make 6 words; further words are ignored. argv[0]
    // is the sub-command's name, because test_idc has already shifted the arguments.
    if (argc < 6) {
        tavsh_printf(ctx, "Usage: %s [bus] [mode] [addr] [subaddr] [count]\n", argv[0]);
        return false;
    }
    // Values are cut to the width of their field: a bus of 256 becomes 0, and a count of 65537
    // becomes 1.
    a->bus = uint8_t(arg_u32(argv[1]));
    a->mode = uint16_t(arg_u32(argv[2]));
    a->addr = uint16_t(arg_u32(argv[3]));
    a->subaddr = uint16_t(arg_u32(argv[4]));
    a->count = uint16_t(arg_u32(argv[5]));
    idc_test.count = a->count;
    return true;
}

// ---------------------------------------------------------------------------------------------
// GPS

char gps_raw[GPS_RAW_DATA_SIZE + 1];

} // namespace

// Picks the action by word count as well as by name, so a known word with the wrong number of
// arguments ends in the usage text.
int test_adc(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc == 1)
        return adc_status(ctx);
    const char* w = argv[1];
    if (argc == 2) {
        if (std::strcmp(w, "enable") == 0) {
            adc_enable();
            return 0;
        }
        if (std::strcmp(w, "disable") == 0) {
            adc_disable();
            return 0;
        }
        // No return is needed after this call, because adc_display does not come back.
        if (std::strcmp(w, "display") == 0)
            adc_display(ctx);
        if (std::strcmp(w, "sense") == 0)
            return adc_sense(ctx);
    }
    if (argc == 3 && std::strcmp(w, "set_rate") == 0) {
        const uint32_t ms = arg_u32(argv[2]);
        tavsh_printf(ctx, "setting sampling interval to %d ms\n", int(ms));
        // An interval of 0 is passed on as well; adc_acquire later reads it as stopped sampling
        // and refuses to capture.
        adc_set_rate(ms);
        return 0;
    }
    if (argc == 5 && std::strcmp(w, "acquire") == 0)
        return adc_acquire(ctx, argv[2], arg_u32(argv[3]), arg_u32(argv[4]));
    return adc_usage(ctx, argv[0]);
}

int test_gpio(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "dump") == 0)
        return gpio_dump(ctx);
    if (argc < 3)
        return gpio_usage(ctx, argv[0]);
    const uint16_t line = uint16_t(arg_u32(argv[1]));
    if (argc == 3 && std::strcmp(argv[2], "hw") == 0) {
        gpio_config(line, GPIO_MODE_HW);
        return 0;
    }
    // Past this point there are exactly four words, so argv[3] can be read.
    if (argc != 4 || std::strcmp(argv[2], "sw") != 0)
        return gpio_usage(ctx, argv[0]);
    const char* action = argv[3];
    if (std::strcmp(action, "out0") == 0 || std::strcmp(action, "out1") == 0) {
        // The line is made an output first, and then the level is set.
        gpio_config(line, GPIO_MODE_OUTPUT);
        // The word is known to be "out0" or "out1" here, so its fourth character is the level.
        if (action[3] == '0')
            gpio_clr(line);
        else
            gpio_set(line);
        return 0;
    }
    if (std::strcmp(action, "in-poll") == 0)
        return gpio_in_poll(ctx, line);
    if (std::strcmp(action, "in-isr") == 0)
        return gpio_in_isr(ctx, line);
    return gpio_usage(ctx, argv[0]);
}

int test_pwm(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 2)
        return pwm_usage(ctx, argv[0]);
    // The conversion to unsigned lets one comparison refuse negative ids too: -1 becomes
    // 4294967295. Text that is not a number gives 0 and so selects channel 0.
    const unsigned id = unsigned(std::atoi(argv[1]));
    if (id > 4) {
        tavsh_printf(ctx, "Unknow PWM ID");
        return -1;
    }
    // An id alone only reads the channel's settings and changes nothing.
    if (argc == 2) {
        pwm_cfg_t c{};
        pwm_get_config(id, &c);
        tavsh_printf(ctx, "on ticks :%d\n", int(c.high));
        tavsh_printf(ctx, "off ticks :%d\n", int(c.low));
        tavsh_printf(ctx, "total levels :%d\n", int(c.range));
        tavsh_printf(ctx, "clk div:%d\n", int(c.clk_div));
        tavsh_printf(ctx, "pluse div :%d\n", int(c.prescale));
        tavsh_printf(ctx, "sync to vin :%d\n", int(c.ctrl));
        tavsh_printf(ctx, "inverted :%d\n", int(c.complement));
        return 0;
    }
    tavsh_printf(ctx, "Testing Pluse Width Modulator...\n");
    const char* w = argv[2];
    if (std::strcmp(w, "config") == 0) {
        if (!pwm_words_ok(ctx, argc, 5))
            return -1;
        // Only the last two fields come from the command line. The rest is a fixed wave of 128
        // ticks on and 128 off, half of the 256 levels.
        pwm_cfg_t c{};
        c.high = 128;
        c.low = 128;
        c.range = 256;
        c.clk_div = 2;
        c.prescale = 2;
        c.ctrl = uint8_t(std::atoi(argv[3]));
        c.complement = uint16_t(std::atoi(argv[4]));
        pwm_config(id, &c);
        return 0;
    }
    if (std::strcmp(w, "config_levels") == 0) {
        if (!pwm_words_ok(ctx, argc, 6))
            return -1;
        // The words are passed on in the order typed: on ticks, off ticks, total levels. Each is
        // cut to 16 bits.
        pwm_set_period(id, uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])), uint16_t(std::atoi(argv[5])));
        return 0;
    }
    if (std::strcmp(w, "pwm_config_clocks") == 0) {
        if (!pwm_words_ok(ctx, argc, 7))
            return -1;
        pwm_set_clock(id, uint32_t(std::atoi(argv[3])), uint32_t(std::atoi(argv[4])), uint8_t(std::atoi(argv[5])));
        return 0;
    }
    if (std::strcmp(w, "set_level") == 0) {
        if (!pwm_words_ok(ctx, argc, 4))
            return -1;
        pwm_set_lvl(id, uint16_t(std::atoi(argv[3])));
        return 0;
    }
    // This form and the two after it take no values, so they do not check the word count and
    // ignore further words.
    if (std::strcmp(w, "get_level") == 0) {
        tavsh_printf(ctx, "level :%d\n", int(pwm_get_lvl(id)));
        return 0;
    }
    if (std::strcmp(w, "enable") == 0) {
        pwm_enable(id);
        return 0;
    }
    if (std::strcmp(w, "disable") == 0) {
        pwm_disable(id);
        return 0;
    }
    return pwm_usage(ctx, argv[0]);
}

int test_stepper_motor(tavsh_ctx_t*, int, char**) { return 0; }

int test_idc(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc < 2) {
        idc_list(ctx);
        return -1;
    }
    // The handler gets the arguments shifted by one, so its own name is argv[0] and its first
    // value argv[1]. An unknown name returns -2, a missing one -1.
    for (const tavsh_subcmd_t* s = IDC_SUBCMDS; s->name && s->handler; ++s)
        if (std::strcmp(argv[1], s->name) == 0)
            return s->handler(ctx, argc - 1, argv + 1);
    idc_list(ctx);
    return -2;
}

void gps_print_list(const gps_list_node_t* list)
{
    for (const gps_list_node_t* n = list; n; n = n->next) {
        // The precision limits the output to GPS_NAME_LEN characters, so a name that fills its
        // field without a terminator is still printed correctly.
        printk("gps name:%.*s", GPS_NAME_LEN, n->name);
        printk("gps type:%d", int(n->type));
        printk("period:%d", int(n->period));
    }
}

int test_gps(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // The empty string stands in for a missing word, so w can be compared without a null check.
    const char* w = argc > 1 ? argv[1] : "";
    if (argc == 2 && std::strcmp(w, "get_list") == 0) {
        gps_print_list(gps_mgr_get_list());
        return 0;
    }
    if (argc == 3 && std::strcmp(w, "open") == 0) {
        // The id goes to the log, as do the other GPS results; the console gets only the usage
        // text. The user types this id in the later commands.
        printk("GPS opend: id = %d", gps_mgr_open(argv[2]));
        return 0;
    }
    if (argc == 3 && std::strcmp(w, "close") == 0) {
        const int r = gps_mgr_close(std::atoi(argv[2]));
        printk("rval = %d", r);
        return r;
    }
    if (argc == 3 && std::strcmp(w, "get_data") == 0) {
        gps_data_t d{};
        const int r = gps_mgr_get_data(std::atoi(argv[2]), &d);
        // The fix is printed only when the manager returned 0; any other value goes back as the
        // command's result, with nothing logged.
        if (r == 0) {
            printk("gps parsed data:");
            printk("time = %010f, mode = %d, lat = %10.5f, lon = %10.5f, alt = %f", d.fix.time, d.fix.mode,
                   d.fix.lat, d.fix.lon, d.fix.alt);
        }
        return r;
    }
    if (argc == 3 && std::strcmp(w, "get_raw_data") == 0) {
        const int len = gps_mgr_get_raw_data(std::atoi(argv[2]), gps_raw);
        if (len > 0) {
            // gps_raw has one byte more than GPS_RAW_DATA_SIZE, so the terminator fits even behind
            // a full buffer. The limit keeps a larger returned length from placing it outside the
            // array.
            gps_raw[len < GPS_RAW_DATA_SIZE ? len : GPS_RAW_DATA_SIZE] = '\0';
            printk("raw data:");
            printk("%s", gps_raw);
        }
        // The length itself is the command's result, so a positive value here means data and not
        // an error.
        return len;
    }
    if (argc == 4 && std::strcmp(w, "set_update_rate") == 0) {
        gps_mgr_set_update_rate(std::atoi(argv[2]), std::atoi(argv[3]));
        return 0;
    }
    tavsh_printf(ctx,
                 "Usage: %s - \n\t\tget_list - get device list\n\t\topen - open device\n\t\tclose - close device\n"
                 "\t\tget_data - get gps data\n\t\tget_raw_data - get raw gps data\n",
                 argv[0]);
    return -1;
}

// Makes the commands known to "t" by name; a test that is not registered here cannot be reached
// from the console.
void peri_test_cmds_init()
{
    test_cmd_register("adc", test_adc);
    test_cmd_register("gpio", test_gpio);
    test_cmd_register("pwm", test_pwm);
    test_cmd_register("stepper_motor", test_stepper_motor);
    test_cmd_register("idc", test_idc);
    test_cmd_register("gps", test_gps);
}
