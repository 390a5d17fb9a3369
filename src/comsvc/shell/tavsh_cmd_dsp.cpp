// "dsputil" (DSP log files: record, count, print with the DSP images, image version, debug level)
// and "vin" (video-input controller registers, frame rates, sensor interface status).
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/ff.h"
#include "src/iav/dsp_cmd_block.h"
#include "src/peripheral/intc/irq_manager.h"

namespace {

// Records lie back to back in a log file with no header before them, so the record at index n
// starts at byte n * REC. The first four bytes of a record hold its sequence number, low byte
// first.
constexpr uint32_t REC = PRINTK_DSP_RECORD_SIZE;
// The print service's formatter adds this to an image base to reach the ARM address.
constexpr uint32_t DSP_TO_ARM = 0x10000000u;
// Largest DSP image file taken into memory (the code and memd parts are well below it).
constexpr uint64_t IMAGE_MAX = 4u << 20;


// Callback through which the print service delivers records. arg is the file that openlog passed
// at registration, so its real type must stay ff_file_t* for the cast below to hold; a null arg
// drops the record.
void log_hook(void* arg, const uint8_t* record, uint32_t size)
{
    if (arg)
        ff_fwrite(record, 1, size, static_cast<ff_file_t*>(arg));
}

// Assembles the word byte by byte, so p needs no alignment and the processor's byte order plays no
// part: the bytes 78 56 34 12 give 0x12345678. Each byte is widened before its shift, which keeps
// a top byte of 0x80 or more out of the sign bit of an int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Starts recording. After a successful registration the open file belongs to the listener and
// stays open when the command returns; closelog gets the pointer back and closes it.
int openlog(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "usage: %s [filename]\n", argv[0]);
        return -1;
    }
    // Mode "w" empties an existing file of that name, so a new recording does not continue an old
    // one.
    ff_file_t* f = ff_fopen(argv[1], "w");
    if (!f) {
        tavsh_printf(ctx, "ff_fopen %s failed!\n", argv[1]);
        return -1;
    }
    // When the registration is refused nobody else holds the file, so it has to be closed here.
    if (printk_dsp_listener_register(log_hook, f) != 0) {
        ff_fclose(f);
        return -1;
    }
    return 0;
}

// Ends the recording openlog began. The drain call hands back the argument given at registration,
// which is the only way this command learns which file to close, as no handle is kept in this
// shell code.
int closelog(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 1) {
        tavsh_printf(ctx, "usage: %s\n", argv[0]);
        return -1;
    }
    void* arg = nullptr;
    // Records the daemon has not handed over yet still reach the file.
    if (printk_dsp_listener_drain(log_hook, &arg) != 0)
        return -1;
    // The file may be closed only after the drain, because log_hook still writes through the same
    // pointer while the remaining records are delivered.
    if (arg)
        ff_fclose(static_cast<ff_file_t*>(arg));
    return 0;
}

// The first and last records of a log file and its record count; zeros for what was not read.
struct log_span_t {
    // Taken from the file size rather than by reading the records; an incomplete record at the end
    // is not counted.
    uint32_t records = 0;
    uint32_t first = 0;
    uint32_t last = 0;
    // Tells a file that could not be opened from an empty one, as both leave the numbers at zero.
    bool opened = false;
    // Set once a whole first record was read. It is needed because 0 can also be a real sequence
    // number.
    bool first_read = false;
};

// Reads just the two ends of the file, so the cost does not grow with the length of the log. The
// steps after the open do not depend on each other's success: what fails leaves its field at zero.
log_span_t read_span(const char* path)
{
    log_span_t s;
    ff_file_t* f = ff_fopen(path, "r");
    if (!f)
        return s;
    s.opened = true;
    uint8_t rec[REC];
    if (ff_fread(rec, 1, REC, f) == int(REC)) {
        s.first = le32(rec);
        s.first_read = true;
    }
    ff_stat_t st{};
    if (ff_fstat(path, &st) == 0) {
        // Integer division rounds down: a file of 10 * REC + 5 bytes counts as 10 records.
        s.records = uint32_t(st.size / REC);
        if (s.records > 0 && ff_fseek(f, int32_t(st.size - REC), 0) >= 0 && ff_fread(rec, 1, REC, f) == int(REC))
            s.last = le32(rec);
    }
    ff_fclose(f);
    return s;
}

// Prints the three numbers from read_span. The totals are printed after a failed open too, then
// all zero, and the command still returns 0.
int stat(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "usage: %s [filename]\n", argv[0]);
        return -1;
    }
    const log_span_t s = read_span(argv[1]);
    if (!s.opened)
        tavsh_printf(ctx, "ff_fopen %s failed!\n", argv[1]);
    tavsh_printf(ctx, "Total sequence number: %d\nFirst sequence number: %d\nLast sequence number : %d\n",
                 int(s.records), int(s.first), int(s.last));
    return 0;
}

// The images the records are formatted with: the print service's, or files loaded for the
// purpose (kept for the system's lifetime and handed to the print service).
struct images_t {
    // All three values are in the print service's form, which is the ARM address less DSP_TO_ARM,
    // whether they came from the service or from load_images.
    uint32_t code;
    uint32_t mdxf;
    uint32_t memd;
};

// Reads a whole file into a pool-1 buffer; its physical address, or 0 after the message.
uint32_t load_file(tavsh_ctx_t* ctx, const char* path, void** raw_out)
{
    ff_stat_t st{};
    void* raw = nullptr;
    void* aligned = nullptr;
    ff_file_t* f = nullptr;
    // The checks run left to right and each relies on the one before: the size must be known and
    // within IMAGE_MAX before it is narrowed to 32 bits and used for the allocation. An empty name
    // is refused first, which is how callers express an argument that was not given.
    bool ok = path[0] != '\0' && ff_fstat(path, &st) == 0 && st.size > 0 && st.size <= IMAGE_MAX &&
              get_align_buf(&aligned, &raw, uint32_t(st.size), 32, 1) == 0;
    if (ok) {
        f = ff_fopen(path, "r");
        // A short read counts as failure, since a partly loaded image would give wrong text for
        // the records.
        ok = f && ff_fread(aligned, 1, uint32_t(st.size), f) == int(st.size);
        if (f)
            ff_fclose(f);
    }
    if (!ok) {
        // raw is what the pool must get back, not the aligned pointer that lies inside the block.
        // It is still null when a check before the allocation failed.
        if (raw)
            rel_align_buf(raw, 1);
        tavsh_printf(ctx, "dsputil_load_file %s failed!\n\n", path);
        return 0;
    }
    *raw_out = raw;
    return dram_phys(aligned);
}

// Fills img, preferring the bases the print service already has; the file names are then ignored.
// Otherwise all three files must load, and only then are the bases given to the service, so it is
// not left with a partial set.
bool load_images(tavsh_ctx_t* ctx, const char* code, const char* memd, const char* buf, images_t* img)
{
    printk_get_dsp_bases(&img->code, &img->mdxf, &img->memd);
    // mdxf is not tested: a service that has code and memd but a zero mdxf is taken as ready.
    if (img->code && img->memd)
        return true;
    const char* names[3] = {code, memd, buf};
    uint32_t addr[3] = {};
    void* raws[3] = {};
    for (int i = 0; i < 3; i++) {
        addr[i] = load_file(ctx, names[i], &raws[i]);
        if (addr[i] == 0) {
            // Gives back the images loaded before the one that failed. With i at 2 this releases
            // raws[0] and raws[1]; load_file has already released its own buffer.
            for (int k = 0; k < i; k++)
                rel_align_buf(raws[k], 1);
            return false;
        }
    }
    // The formatter adds the offset again, so it is taken off here: an image loaded at 0x20100000
    // is stored as 0x10100000. The buffers behind these addresses must not be released after this
    // point, because the service goes on using them.
    img->code = addr[0] - DSP_TO_ARM;
    img->memd = addr[1] - DSP_TO_ARM;
    img->mdxf = addr[2] - DSP_TO_ARM;
    printk_set_dsp_bases(img->code, img->mdxf, img->memd);
    return true;
}

// Prints count records beginning with sequence number start. It assumes that sequence numbers in
// the file rise by one per record, which lets it compute the position instead of searching.
// Returns -2 when there is no complete first record, -3 when a seek or a later read fails, and -1
// for the other failures.
int print_records(tavsh_ctx_t* ctx, const char* path, uint32_t start, uint32_t count, const images_t& img)
{
    ff_file_t* f = ff_fopen(path, "r");
    if (!f) {
        tavsh_printf(ctx, "ff_fopen %s failed!\n", path);
        return -1;
    }
    uint8_t rec[REC];
    int result = 0;
    void* raw = nullptr;
    void* line = nullptr;
    // The first record is read for its sequence number alone; every position below is relative to
    // it.
    if (ff_fread(rec, 1, REC, f) != int(REC)) {
        result = -2;
    } else if (start < le32(rec)) {
        tavsh_printf(ctx, "The start sequence is less then the first sequence in file!\n");
        result = -1;
    } else if (get_align_buf(&line, &raw, PRINTK_BUF_SIZE, 32, 1) != 0) {
        tavsh_printf(ctx, "out of memory\n");
        result = -1;
    } else {
        // The check above ensures start is not below the first number, so the subtraction cannot
        // wrap. With a first number of 100 and start 103, the position is 3 * REC. The product is
        // made in 64 bits because the seek takes a signed 32-bit offset and larger values have to
        // be caught before the cast.
        const uint64_t pos = uint64_t(start - le32(rec)) * REC;
        if (pos > 0x7fffffffu || ff_fseek(f, int32_t(pos), 0) < 0)
            result = -3;
        // A count reaching past the end prints what is there and then stops with -3 at the first
        // incomplete read.
        for (uint32_t n = 0; result == 0 && n < count; n++) {
            if (ff_fread(rec, 1, REC, f) != int(REC)) {
                result = -3;
                break;
            }
            char* text = static_cast<char*>(line);
            int len = printk_fmt_dsp_lmsg(text, rec, img.code, img.mdxf, img.memd);
            // Takes off one newline the formatter may have left, as one is written below in any
            // case; otherwise such records would be followed by blank lines.
            if (len > 0 && text[len - 1] == '\n')
                len--;
            tavsh_write(ctx, text, len);
            tavsh_write(ctx, "\n", 1);
        }
        rel_align_buf(raw, 1);
    }
    ff_fclose(f);
    return result;
}

// Prints a whole log: read_span supplies the first number and the count that print_records needs.
int disp_all(tavsh_ctx_t* ctx, int argc, char** argv)
{
    images_t img{};
    // The argument count is tested first, so a wrong call loads nothing. Names left out become
    // empty strings, which load_file refuses; the short form therefore works just when the print
    // service already has its bases.
    if ((argc != 2 && argc != 5) ||
        !load_images(ctx, argc > 2 ? argv[2] : "", argc > 3 ? argv[3] : "", argc > 4 ? argv[4] : "", &img)) {
        tavsh_printf(ctx, "usage: %s [filename] [codefile] [memdfile]\n", argv[0]);
        return -1;
    }
    const log_span_t s = read_span(argv[1]);
    if (!s.opened) {
        tavsh_printf(ctx, "ff_fopen %s failed!\n", argv[1]);
        return 0;
    }
    if (s.first_read)
        print_records(ctx, argv[1], s.first, s.records, img);
    return 0;
}

// Prints a chosen range of a log. The sequence number is the one stored in the records, not an
// index into the file; the result of print_records is not passed on.
int display(tavsh_ctx_t* ctx, int argc, char** argv)
{
    images_t img{};
    if ((argc != 4 && argc != 6 && argc != 7) ||
        !load_images(ctx, argc > 4 ? argv[4] : "", argc > 5 ? argv[5] : "", argc > 6 ? argv[6] : "", &img)) {
        tavsh_printf(ctx, "usage: %s [filename] [start sequence] [number of sequence] [codefile] [memdfile]\n", argv[0]);
        return -1;
    }
    uint32_t start = 0;
    uint32_t count = 0;
    tavsh_parse_u32(argv[2], &start);
    tavsh_parse_u32(argv[3], &count);
    print_records(ctx, argv[1], start, count, img);
    return 0;
}

int ver(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "usage: %s [filename]\n", argv[0]);
        return -1;
    }
    ff_file_t* f = ff_fopen(argv[1], "r");
    if (!f) {
        tavsh_printf(ctx, "ff_fopen %s failed!\n", argv[1]);
        return -1;
    }
    // Two consecutive little-endian words of the image header, at 0x20 the version and at 0x24 the
    // date.
    uint8_t w[2][4];
    // Carries either a seek result or a byte count. Any early exit from the loop leaves something
    // other than 4 in it, so 4 afterwards means that both words were read.
    int r = 0;
    for (int i = 0; i < 2; i++) {
        r = ff_fseek(f, 0x20 + 4 * i, 0);
        if (r < 0)
            break;
        r = ff_fread(w[i], 1, 4, f);
        if (r != 4)
            break;
    }
    ff_fclose(f);
    if (r != 4)
        return r;
    const uint32_t version = le32(w[0]);
    const uint32_t date = le32(w[1]);
    // The version is split into two 16-bit halves: 0x00010002 prints as 1.2.
    tavsh_printf(ctx, "version:%d.%d\r\n", int(version >> 16), int(version & 0xffff));
    // The year fills the upper half, then one byte each for month and day; an upper half of 0x07D0
    // prints as 2000.
    tavsh_printf(ctx, "date   :%d/%d/%d\r\n", int(date >> 16), int((date >> 8) & 0xff), int(date & 0xff));
    return r;
}

// A word that is one of names (case ignored) or a number below their count; -1 otherwise.
int pick(const char* word, const char* const* names, int n)
{
    for (int i = 0; i < n; i++)
        if (text_casecmp(word, names[i]) == 0)
            return i;
    // Accepts exactly one digit, so n must not exceed 10. With n at 4, "3" gives 3, while "4" and
    // "03" give -1.
    if (word[0] >= '0' && word[0] <= '9' && word[1] == '\0' && word[0] - '0' < n)
        return word[0] - '0';
    return -1;
}

int set_debug(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // The position in each table is the number handed to dsp_set_debug_level and the one shown in
    // the usage text, so the order must not change.
    static constexpr const char* MODULES[] = {"all", "encoder", "decoder", "idsp", "vout", "api"};
    static constexpr const char* LEVELS[] = {"off", "normal", "verbose", "debug"};
    auto usage = [&](int result) {
        tavsh_printf(ctx, "Usage: %s <module> <debug level>\n", argv[0]);
        tavsh_printf(ctx, "\twhere <module> is\n\t\t0:ALL, 1:ENCODER, 2:DECODER, 3:IDSP, 4:VOUT, 5:API\n\tand <debug "
                          "level> is\n\t\t0: OFF, 1: NORMAL, 2: VERBOSE, 3: DEBUG\n");
        return result;
    };
    if (argc != 3)
        return usage(-1);
    const int module = pick(argv[1], MODULES, 6);
    if (module < 0)
        return usage(-2);
    const int level = pick(argv[2], LEVELS, 4);
    if (level < 0)
        return usage(-3);
    return dsp_set_debug_level(module, level);
}

// The entry with a null name ends the table; run_subcmd has no other way to find the end.
constexpr tavsh_subcmd_t DSPUTIL_CMDS[] = {
    {"openlog", openlog}, {"closelog", closelog}, {"stat", stat},     {"disp_all", disp_all},
    {"display", display}, {"ver", ver},           {"set_debug", set_debug}, {nullptr, nullptr},
};

// ---- vin ----------------------------------------------------------------------------------------

constexpr uint32_t VIN_REGS = 64;
constexpr uint32_t RCT_SENSOR_REGS = 0x70170000u;

// The video-input controller's base for this chip; 0 when it has none.
uint32_t vin_base(uint32_t version, uint32_t revision)
{
    // This test must come before the one for version 5 below: revision 5 of that version uses this
    // base, its other revisions the later one.
    if (version == 1 || version == 2 || (version == 5 && revision == 5))
        return 0x60009000u;
    if (version == 3)
        return 0x70110000u;
    if (version == 6 || version == 5) {
        // This register write has to precede the caller's reads at the returned base, so the
        // function is more than a lookup on these chips.
        writel(0x70118000u, 0x100);
        return 0x70110000u;
    }
    return 0;
}

// Prints four words to a line. The label in front is the index of the word, not a byte offset: the
// second line starts with 00000004.
void dump_words(tavsh_ctx_t* ctx, const uint32_t* w, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        if (i % 4 == 0)
            tavsh_printf(ctx, "%.8x: ", unsigned(i));
        tavsh_printf(ctx, "%.8x ", unsigned(w[i]));
        // Leaves out the break after the very last word, where the final newline follows anyway; a
        // count divisible by four would otherwise end in a blank line.
        if (i % 4 == 3 && i + 1 < n)
            tavsh_printf(ctx, "\n");
    }
    tavsh_printf(ctx, "\n");
}

// Splits a register into a 13-bit field at bit 16 and a field of lo_bits at bit 0. With lo_bits
// 12, 0x050002D0 gives 1280 and 720. hi and lo are format strings and must each take one int.
void parse_pair(tavsh_ctx_t* ctx, uint32_t w, const char* hi, const char* lo, uint32_t lo_bits)
{
    tavsh_printf(ctx, hi, int((w >> 16) & 0x1fff));
    tavsh_printf(ctx, lo, int(w & ((1u << lo_bits) - 1)));
}

int vin_info(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "dump") != 0 && std::strcmp(argv[1], "parse") != 0)) {
        tavsh_printf(ctx, "Usage: %s [dump|parse]\n", argv[0]);
        return -1;
    }
    uint32_t version = 0, revision = 0;
    rct_get_chip_version(&version, &revision, nullptr);
    const uint32_t base = vin_base(version, revision);
    if (base == 0) {
        tavsh_printf(ctx, "Unsupported\n");
        return 0;
    }
    uint32_t w[VIN_REGS];
    // All registers are copied before anything is printed, so slow console output does not spread
    // the reads over time. w[n] is the register at byte offset 4 * n.
    for (uint32_t i = 0; i < VIN_REGS; i++)
        w[i] = readl(base + 4 * i);
    if (std::strcmp(argv[1], "dump") == 0) {
        dump_words(ctx, w, VIN_REGS);
        return 0;
    }
    auto edge = [&](uint32_t bit, const char* set, const char* clear) { tavsh_printf(ctx, "%s", (w[0] >> bit) & 1 ? set : clear); };
    tavsh_printf(ctx, "S_Control:\t\t0x%x\n", unsigned(w[0]));
    edge(0, "vs_pol:\t\t\trising edge\n", "vs_pol:\t\t\tfalling edge\n");
    edge(1, "hs_pol:\t\t\trising edge\n", "hs_pol:\t\t\tfalling edge\n");
    edge(2, "daata edge:\t\t\trising edge\n", "daata edge:\t\t\tfalling edge\n");
    edge(4, "emb_sync:\t\t\tCCIR656\n", "emb_sync:\t\t\t601\n");
    edge(5, "sync_dir:\t\t\tmaster\n", "sync_dir:\t\t\tslave\n");
    tavsh_printf(ctx, "win_en :\t\t%d\n", int((w[0] >> 7) & 1));
    tavsh_printf(ctx, "field0_pol :\t\t%d\n", int((w[0] >> 8) & 1));
    tavsh_printf(ctx, "sony_field_mode :\t\t%d\n", int((w[0] >> 9) & 1));
    tavsh_printf(ctx, "vin_reset_on_interrupt_en:\t\t%d\n", int((w[0] >> 11) & 1));
    tavsh_printf(ctx, "yuv_mode :\t\t0x%x\n", unsigned((w[0] >> 12) & 0xf));
    tavsh_printf(ctx, "input_select :\t\t0x%x\n", unsigned((w[0] >> 16) & 0x3));
    // Bit 31 takes precedence: with both bits set the state is told as reset, and run is what
    // remains when neither is set.
    if (w[0] & (1u << 31))
        tavsh_printf(ctx, "state :\t\t\treset\n");
    else if (w[0] & (1u << 30))
        tavsh_printf(ctx, "state:\t\t\tidle\n");
    else
        tavsh_printf(ctx, "state:\t\t\trun\n");
    tavsh_printf(ctx, "\n\n");
    tavsh_printf(ctx, "S_Status:\t\t0x%x\n", unsigned(w[2]));
    tavsh_printf(ctx, "%s", w[2] & 1 ? "vsync: vsync detected\n" : "vsync: no vsync\n");
    if (w[2] & (1u << 3))
        tavsh_printf(ctx, "fifo to idsp: overflow\n");
    if (w[2] & (1u << 4))
        tavsh_printf(ctx, "short frame\n");
    if (w[2] & (1u << 5))
        tavsh_printf(ctx, "short line\n");
    tavsh_printf(ctx, "\n");
    parse_pair(ctx, w[3], "S_Hwidth:\t\t%d\n", "S_Vwidth:\t\t%d\n", 12);
    parse_pair(ctx, w[4], "S_Hoffset_bot:\t\t%d\n", "S_Hoffset_top:\t\t%d\n", 12);
    parse_pair(ctx, w[5], "S_H:\t\t%d\n", "S_V:\t\t%d\n", 13);
    parse_pair(ctx, w[11], "S_Hcap_start:\t\t%d\n", "S_Vcap_start:\t\t%d\n", 12);
    parse_pair(ctx, w[12], "S_Hcap_end:\t\t%d\n", "S_Vcap_end:\t\t%d\n", 12);
    return 0;
}

// Joins the two halves of the counter; the cast must come before the shift, which would be
// undefined on a 32-bit value. hits_hi 1 with hits_lo 5 gives 4294967301.
uint64_t hits(const irq_info_t& i) { return uint64_t(i.hits_hi) << 32 | i.hits_lo; }

int vin_irq(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [time_sec]\n", argv[0]);
        return -1;
    }
    uint32_t seconds = 0;
    tavsh_parse_u32(argv[1], &seconds);
    uint32_t version = 0, revision = 0;
    rct_get_chip_version(&version, &revision, nullptr);
    const unsigned vout_line = version > 2 && !(version == 5 && (revision == 1 || revision == 5)) ? 42 : 1;
    irq_info_t before[64]{}, after[64]{};
    SYSTIM t0{}, t1{};
    // With the CPU locked no interrupt or task switch falls between reading the time and the
    // counters, so both belong to the same moment. The lock must be released before the delay, as
    // a task may not wait while it holds it.
    loc_cpu();
    get_tim(&t0);
    irq_get_info(before, 64, 0, 64);
    unl_cpu();
    // A bounded wait: the count is a 32-bit millisecond delay.
    dly_tsk(RELTIM(seconds > 0x418937u ? 0x418937u : seconds) * 1000);
    loc_cpu();
    get_tim(&t1);
    irq_get_info(after, 64, 0, 64);
    unl_cpu();
    // Subtracting before the conversion keeps the difference exact; a float has too few digits for
    // a large running time.
    const float ms = float(systim_to_ms(t1) - systim_to_ms(t0));
    // 60 hits in 2002 ms give 60 * 1000 / 2002, about 29.970. The test on ms avoids a division by
    // zero when no time passed, as can happen with a wait of 0 seconds.
    const float vin = ms > 0 ? float(hits(after[2]) - hits(before[2])) * 1000.0f / ms : 0.0f;
    const float vout = ms > 0 ? float(hits(after[vout_line]) - hits(before[vout_line])) * 1000.0f / ms : 0.0f;
    tavsh_printf(ctx, "Vin frame rate:\t\t%.3f\n", double(vin));
    tavsh_printf(ctx, "Vout frame rate:\t%.3f\n", double(vout));
    return 0;
}

int vin_rct(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "dump") != 0 && std::strcmp(argv[1], "parse") != 0)) {
        tavsh_printf(ctx, "Usage: %s [dump|parse]\n", argv[0]);
        return -1;
    }
    uint32_t version = 0, revision = 0;
    rct_get_chip_version(&version, &revision, nullptr);
    if (!(version == 1 || version == 2 || version == 3 || version == 5 || version == 6)) {
        tavsh_printf(ctx, "Unsupported\n");
        return 0;
    }
    uint32_t w[4];
    for (uint32_t i = 0; i < 4; i++)
        w[i] = readl(RCT_SENSOR_REGS + 4 * i);
    if (std::strcmp(argv[1], "dump") == 0) {
        dump_words(ctx, w, 4);
        return 0;
    }
    tavsh_printf(ctx, "LVDS_LVCMOS and LVDS_ASYNC Status: ");
    const char* mode = nullptr;
    // A mode is named just when all its bits agree; a mixed pattern leaves mode null and the
    // command returns -1. On version 5, twenty zero bits need a second look at bits 24 to 27 of
    // the next register: 0xf there means LVDS, 0 means SLVS.
    if (version == 3) {
        const uint32_t m = w[0] & 0x3fffff;
        mode = m == 0x3fffff ? "LVCMOS mode" : m == 0 ? "LVDS mode" : nullptr;
    } else if (version == 5) {
        const uint32_t m = w[0] & 0xfffff;
        const uint32_t s = (w[1] >> 24) & 0xf;
        mode = m == 0xfffff ? "LVCMOS mode" : m != 0 ? nullptr : s == 0xf ? "LVDS mode" : s == 0 ? "SLVS mode" : nullptr;
    }
    if (!mode)
        return -1;
    tavsh_printf(ctx, "%s\n", mode);
    return 0;
}

constexpr tavsh_subcmd_t VIN_CMDS[] = {
    {"info", vin_info},
    {"irq", vin_irq},
    {"rct", vin_rct},
    {nullptr, nullptr},
};

// Finds the handler by exact name and calls it with the first word dropped, so the handler's
// argv[0] is its own name and an argc of 2 means one argument. A missing or unknown word prints
// the names in the table.
int run_subcmd(tavsh_ctx_t* ctx, int argc, char** argv, const tavsh_subcmd_t* table)
{
    if (argc >= 2) {
        for (const tavsh_subcmd_t* c = table; c->name; ++c)
            if (std::strcmp(argv[1], c->name) == 0)
                return c->handler(ctx, argc - 1, argv + 1);
    }
    tavsh_printf(ctx, "Usage: %s [", argv[0]);
    // Looks one entry ahead to choose the separator, giving for example "[info|irq|rct]"; the null
    // entry at the end makes c[1] valid for the last name.
    for (const tavsh_subcmd_t* c = table; c->name; ++c)
        tavsh_printf(ctx, "%s%s", c->name, c[1].name ? "|" : "]\n");
    return -1;
}

} // namespace

int tavsh_cmd_dsputil(tavsh_ctx_t* ctx, int argc, char** argv) { return run_subcmd(ctx, argc, argv, DSPUTIL_CMDS); }
int tavsh_cmd_vin(tavsh_ctx_t* ctx, int argc, char** argv) { return run_subcmd(ctx, argc, argv, VIN_CMDS); }
