// The file-level storage tests of the "t" list: throughput of one large file or of equal areas,
// random-pattern files and one large file written and verified, UTF-16 names. Each runs either on
// the file-system server's requests (the prf form) or on the file API (the ffs form); one table
// of file operations per form keeps the measuring cores common.
#include "src/comsvc/shell/tavsh_test_storage.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/nftl_api.h"
#include "src/fio/scardmgr.h"

namespace {

// The write phase and the read phase of the large-file test each run until more than this has
// elapsed, so one block size takes over 40 seconds and the 13 sizes of the "all" series close to
// nine minutes.
constexpr uint32_t PHASE_MS = 20000;
// Both the largest bs the thruput commands accept and the last size of the doubling series. It is
// 4096 shifted left by 12, so the series lands exactly on it.
constexpr uint32_t MAX_BS = 16u << 20;
constexpr uint32_t DEFAULT_BS = 0x20000;
constexpr uint32_t RANDVRFY_SIZE = 512 * 1024;

// The file operations of one form.
struct fio_ops_t {
    // Handles travel as void* so the cores need not know the file type. A handle may only go back
    // to the table that opened it, because the other table casts it to a different struct.
    void* (*open)(const char* path, const char* mode);
    int (*close)(void* f);
    // The length and the result are both in bytes, and the cores take a negative result as an
    // error. Zero is treated as no further progress at this position.
    int (*read)(void* buf, uint32_t len, void* f);
    int (*write)(const void* buf, uint32_t len, void* f);
    // The offset counts from the start of the file, since both tables pass PF_SEEK_SET.
    int (*seek)(void* f, int32_t offset);
    int (*mkdir)(const char* path);
    int (*chdir)(const char* path);
    int (*remove)(const char* path);
    // The drive's cluster counts; 0, or the error.
    int (*getdev)(char letter, PF_DEV_INF* dev);
};

// The stubs are called with an element size of 1, so the element count they return can be compared
// directly with a byte length.
constexpr fio_ops_t PRF_OPS = {
    .open = [](const char* p, const char* m) -> void* { return fsrpc_fopen(p, m); },
    .close = [](void* f) { return fsrpc_fclose(static_cast<PF_FILE*>(f)); },
    .read = [](void* b, uint32_t n, void* f) { return fsrpc_fread(b, 1, int32_t(n), static_cast<PF_FILE*>(f)); },
    .write = [](const void* b, uint32_t n, void* f) {
        return fsrpc_fwrite(b, 1, int32_t(n), static_cast<PF_FILE*>(f));
    },
    .seek = [](void* f, int32_t o) { return fsrpc_fseek(static_cast<PF_FILE*>(f), o, PF_SEEK_SET); },
    .mkdir = fsrpc_mkdir,
    .chdir = fsrpc_chdir,
    .remove = fsrpc_remove,
    .getdev = fsrpc_getdev,
};

constexpr fio_ops_t FFS_OPS = {
    .open = [](const char* p, const char* m) -> void* { return ff_fopen(p, m); },
    .close = [](void* f) { return ff_fclose(static_cast<ff_file_t*>(f)); },
    .read = [](void* b, uint32_t n, void* f) { return ff_fread(b, 1, n, static_cast<ff_file_t*>(f)); },
    .write = [](const void* b, uint32_t n, void* f) { return ff_fwrite(b, 1, n, static_cast<ff_file_t*>(f)); },
    .seek = [](void* f, int32_t o) { return ff_fseek(static_cast<ff_file_t*>(f), o, PF_SEEK_SET); },
    .mkdir = [](const char* p) { return ff_mkdir(p); },
    .chdir = [](const char* p) { return ff_chdir(p); },
    .remove = [](const char* p) { return ff_remove(p); },
    .getdev = [](char letter, PF_DEV_INF* dev) {
        ff_devinf_t d{};
        // The result is converted only on success. On an error *dev keeps what the caller put
        // there, which is why callers start from a zeroed PF_DEV_INF.
        const int r = ff_getdev(letter, &d);
        if (r == 0)
            *dev = PF_DEV_INF{uint32_t(d.cls), uint32_t(d.ecl), d.bps, d.spc};
        return r;
    },
};

// Only the low word of the system time is used. Elapsed times are unsigned differences, so they
// stay right across one wrap: from 0xfffffff0 to 0x10 gives 0x20, that is 32 ms.
uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return t.ltime;
}

// A shift by 17 turns bytes into units of 2^20 bits, so 52428800 bytes become 400 and over 20000
// ms give 20.0. The shift rounds down, so less than 128 KB counts as 0, and a zero time yields 0
// instead of a division by zero.
float mbit_rate(uint64_t bytes, uint32_t elapsed_ms)
{
    const float sec = float(elapsed_ms) / 1000.0f;
    return sec > 0 ? float(uint32_t(bytes >> 17)) / sec : 0.0f;
}

// The cast on the first factor makes the whole product 64-bit. 1000000 clusters of 64 sectors of
// 512 bytes are 32768000000 bytes, which 32 bits cannot hold.
uint64_t free_bytes(const PF_DEV_INF& d) { return uint64_t(d.ecl) * d.spc * d.bps; }

// A pool block released on every path.
struct pool_block {
    // The data goes through aligned, while raw is the pointer that has to be given back to the
    // pool. Both are null after a failed allocation, and users test raw before touching bytes().
    void* aligned = nullptr;
    void* raw = nullptr;
    explicit pool_block(uint32_t size)
    {
        // Clearing both pointers on failure is what lets the destructor skip the release. The last
        // argument, 1, is the pool and has to match the one in rel_align_buf.
        if (get_align_buf(&aligned, &raw, size, 32, 1) != 0)
            aligned = raw = nullptr;
    }
    ~pool_block()
    {
        if (raw)
            rel_align_buf(raw, 1);
    }
    // A copy would hold the same raw pointer and release the block a second time.
    pool_block(const pool_block&) = delete;
    pool_block& operator=(const pool_block&) = delete;
    uint8_t* bytes() const { return static_cast<uint8_t*>(aligned); }
};

// Whether the core runs on this drive: a only with the NFTL partition stg, g only with stg2,
// b never.
bool drive_usable(int index)
{
    if (index == 0)
        return nftl_api_is_init(0) != 0;
    if (index == 6)
        return nftl_api_is_init(1) != 0;
    return index != 1;
}

// One line pair of the result file. large_file_once may fill bs and write_rate and still return
// false; the caller then does not advance its index, so the entry is overwritten by the next size
// or ignored.
struct summary_t {
    uint32_t bs;
    float read_rate;
    float write_rate;
};

// One block size of the large-file throughput; false when it could not be measured.
bool large_file_once(const fio_ops_t& ops, char letter, uint32_t bs, summary_t* out)
{
    // The data block comes from pool 1: in this memory map the heap itself covers the fixed
    // areas a measurement could otherwise borrow.
    pool_block block(bs);
    if (!block.raw) {
        printk("out of memory for bs=%d", int(bs));
        return false;
    }
    uint8_t* data = block.bytes();
    char name[64];
    // The block size is part of the name, for example throughput_4096.bin, so the sizes of a
    // series do not share a file.
    std::snprintf(name, sizeof name, "%c:\\throughput_%d.bin", letter, int(bs));
    printk("--- large file write with bs=%d ---", int(bs));
    // The clock starts before the open, so opening the file counts towards the write time. The
    // close does not, because elapsed is last taken inside the loop.
    uint32_t start = now_ms();
    void* f = ops.open(name, "w");
    if (!f) {
        printk("fopen failed (%d)", fsrpc_errnum());
        return false;
    }
    uint64_t total = 0;
    uint32_t elapsed = 0;
    do {
        // A write that carries nothing sends the position back to the start, and the phase goes on
        // overwriting the file until its time is up. An error is printed and the loop likewise
        // continues, so a phase ends by time alone.
        const int n = ops.write(data, bs, f);
        if (n < 0)
            printk("fwrite failed (%d)", fsrpc_errnum());
        else if (n == 0 && ops.seek(f, 0) < 0)
            printk("fseek failed (%d)", fsrpc_errnum());
        if (n > 0)
            total += uint32_t(n);
        // The time is read after each write and tested at the bottom, so at least one write
        // happens and the rate is divided by the time really taken, which can exceed PHASE_MS by
        // the length of the last write.
        elapsed = now_ms() - start;
    } while (elapsed <= PHASE_MS);
    if (ops.close(f) < 0)
        printk("fclose failed (%d)", fsrpc_errnum());
    out->bs = bs;
    out->write_rate = mbit_rate(total, elapsed);
    printk("(bs=%d) wrote %d bytes", int(bs), int(total));
    printk("(bs=%d) write time elapsed : %f sec", int(bs), double(elapsed) / 1000.0);
    printk("(bs=%d) write throughput : %f Mbit/sec", int(bs), double(out->write_rate));

    printk("--- large file read with bs=%d ---", int(bs));
    start = now_ms();
    f = ops.open(name, "r");
    if (!f) {
        printk("fopen failed (%d)", fsrpc_errnum());
        return false;
    }
    total = 0;
    do {
        // Reading 0 bytes means the end of the file, so the read starts over from the beginning. A
        // file shorter than the phase is read several times, and total counts the bytes of every
        // round.
        const int n = ops.read(data, bs, f);
        if (n < 0)
            printk("fread failed (%d)", fsrpc_errnum());
        else if (n == 0)
            ops.seek(f, 0);
        if (n > 0)
            total += uint32_t(n);
        elapsed = now_ms() - start;
    } while (elapsed <= PHASE_MS);
    ops.close(f);
    out->read_rate = mbit_rate(total, elapsed);
    printk("(bs=%d) read %d bytes", int(bs), int(total));
    printk("(bs=%d) read time elapsed : %f sec", int(bs), double(elapsed) / 1000.0);
    printk("(bs=%d) read throughput : %f Mbit/sec", int(bs), double(out->read_rate));
    // Removing the file gives its space back before the next block size is measured.
    ops.remove(name);
    return true;
}

void large_file_thruput(const fio_ops_t& ops, int index, uint32_t bs, bool all)
{
    if (!drive_usable(index))
        return;
    const char letter = char('a' + index);
    // The full series from 4096 to MAX_BS has 13 entries, so the bound of 15 is not reached. n
    // counts successes only, which keeps the results dense when a size fails.
    summary_t sums[15] = {};
    int n = 0;
    // With all false the loop body runs once with the given bs. The comparison includes MAX_BS, so
    // a request for exactly 16 MB is still measured.
    for (uint32_t size = all ? 4096 : bs; size <= MAX_BS && n < 15; size *= 2) {
        if (large_file_once(ops, letter, size, &sums[n]))
            ++n;
        if (!all)
            break;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%c:\\thruput.txt", letter);
    void* f = ops.open(name, "w");
    if (!f)
        return;
    for (int i = 0; i < n; ++i) {
        // The length from snprintf leaves out the terminating zero, so the text file holds only
        // the lines themselves.
        char line[96];
        int len = std::snprintf(line, sizeof line, "--- large file write with bs=%dK : %f\n", int(sums[i].bs / 1024),
                                double(sums[i].write_rate));
        ops.write(line, uint32_t(len), f);
        len = std::snprintf(line, sizeof line, "--- large file read with bs=%dK : %f\n", int(sums[i].bs / 1024),
                            double(sums[i].read_rate));
        ops.write(line, uint32_t(len), f);
    }
    ops.close(f);
}

// Writes or reads len bytes in pieces of bs; the bytes carried.
uint64_t move_area(const fio_ops_t& ops, void* f, uint8_t* data, uint64_t len, uint32_t bs, bool write,
                   bool* failed)
{
    // The last piece is cut to what remains: 1000000 bytes with a bs of 400000 go as 400000,
    // 400000 and 200000. bs must not be 0, or the pieces would be empty and the loop would not
    // end.
    uint64_t total = 0;
    while (len > 0) {
        const uint32_t n = len < bs ? uint32_t(len) : bs;
        const int r = write ? ops.write(data, n, f) : ops.read(data, n, f);
        if (r < 0) {
            printk(write ? "fwrite failed (%d)" : "fread failed (%d)", fsrpc_errnum());
            *failed = true;
        } else {
            total += uint32_t(r);
        }
        // The remainder shrinks by the bytes asked for, not by those carried, so the loop ends
        // even when operations fail or fall short. The caller sees the shortfall by comparing the
        // total with the area.
        len -= n;
    }
    return total;
}

// Splits the free space into equal files, writes and reads back each one in turn, and stores the
// rates as a CSV at the end. areas is a divisor and bs a loop step, so neither may be 0;
// thruput_cmd checks both beforehand.
void area_thruput(const fio_ops_t& ops, int index, uint32_t bs, uint32_t areas)
{
    if (!drive_usable(index))
        return;
    const char letter = char('a' + index);
    PF_DEV_INF dev{};
    if (const int r = ops.getdev(letter, &dev); r != 0) {
        printk("getdev error (%d)", r);
        return;
    }
    // Room is kept for the log and the directories, or a run that fills the card could not
    // write its results: one cluster per directory, the log's lines rounded up to clusters, and
    // a megabyte for what the free count does not yet show.
    const uint64_t cluster = uint64_t(dev.spc) * dev.bps;
    // With 100 areas and 32768-byte clusters the log needs 4800 bytes, rounded up to 1 cluster; 2
    // more and 100 / 100 = 1 make 4 clusters, or 131072 bytes, plus the megabyte: 1179648 in all.
    // A cluster size of 0 skips the division and leaves just the megabyte.
    const uint64_t reserve =
        (cluster ? ((uint64_t(areas) * 48 + cluster - 1) / cluster + 2 + areas / 100) * cluster : 0) + (1u << 20);
    const uint64_t space = free_bytes(dev);
    // When the free space does not exceed the reserve the area is 0, and the files are created
    // empty instead of the subtraction wrapping to a huge size.
    const uint64_t area = (space > reserve ? space - reserve : 0) / areas;
    // Rounded down to whole megabytes. The start positions printed and logged are i times this
    // figure, a calculated offset and not a place reported by the file system.
    const uint32_t area_mb = uint32_t(area >> 20);
    printk("area_size: %d MB", int(area_mb));
    char path[64];
    std::snprintf(path, sizeof path, "%c:\\test", letter);
    ops.mkdir(path);
    // Allows 48 bytes for each line and 64 bytes of margin.
    const uint32_t log_size = areas * 48 + 64;
    pool_block data(bs), log_block(log_size);
    if (!data.raw || !log_block.raw) {
        printk("out of memory");
        return;
    }
    auto* log = reinterpret_cast<char*>(log_block.bytes());
    uint32_t log_len = 0;
    log[0] = '\0';
    for (uint32_t i = 0; i < areas; ++i) {
        // Areas are grouped by hundreds, numbered from 0: area 250 goes into \test\2. The
        // directory is created at the first area of its hundred.
        std::snprintf(path, sizeof path, "%c:\\test\\%d", letter, int(i / 100));
        if (i % 100 == 0)
            ops.mkdir(path);
        // The file below is opened by its bare name, so this change of directory has to come
        // first.
        ops.chdir(path);
        char name[32];
        std::snprintf(name, sizeof name, "throughput_%d.bin", int(i));
        void* f = ops.open(name, "w");
        if (!f) {
            printk("fopen failed (%d)", fsrpc_errnum());
            // An area whose file cannot be opened gets no log line, and the run goes on with the
            // next one.
            continue;
        }
        uint32_t start = now_ms();
        bool failed = false;
        uint64_t total = move_area(ops, f, data.bytes(), area, bs, true, &failed);
        // The close lies inside the timed interval here, unlike in large_file_once, so whatever it
        // still has to write counts against the write rate. The open is left out.
        ops.close(f);
        uint32_t elapsed = now_ms() - start;
        if (total != area)
            printk("Some fwrite failed in the test");
        const float wrate = mbit_rate(total, elapsed);
        printk("area %d start from %d MB", int(i), int(i * area_mb));
        printk("write time elapsed : %f sec", double(elapsed) / 1000.0);
        printk("write throughput : %f Mbit/sec", double(wrate));
        f = ops.open(name, "r");
        if (!f) {
            printk("fopen failed (%d)", fsrpc_errnum());
            continue;
        }
        start = now_ms();
        total = move_area(ops, f, data.bytes(), area, bs, false, &failed);
        ops.close(f);
        elapsed = now_ms() - start;
        if (total != area)
            printk("Some fread failed in the test");
        const float rrate = mbit_rate(total, elapsed);
        printk("area %d start from %d MB", int(i), int(i * area_mb));
        printk("read time elapsed : %f sec", double(elapsed) / 1000.0);
        printk("read throughput : %f Mbit/sec", double(rrate));
        // A line is added only while more than 48 bytes remain: for one area the buffer has 112
        // bytes and the limit is 64. The columns are start in megabytes, read rate, write rate,
        // with read before write although it was measured second.
        if (log_len < log_size - 48) {
            const int n = std::snprintf(log + log_len, log_size - log_len, "%d,%f,%f\n", int(i * area_mb),
                                        double(rrate), double(wrate));
            if (n > 0)
                log_len += uint32_t(n);
        }
    }
    // The full path is needed because the current directory is by now the last hundreds directory.
    std::snprintf(path, sizeof path, "%c:\\test\\log.csv", letter);
    if (void* f = ops.open(path, "w")) {
        if (ops.write(log, log_len, f) != int(log_len))
            printk("fwrite failed (%d)", fsrpc_errnum());
        ops.close(f);
    } else {
        printk("fopen failed (%d)", fsrpc_errnum());
    }
}

// The drive index of a slot word, or -1 when it names no drive.
int slot_index(const char* word)
{
    // Exactly one character is accepted, so both an empty word and "a:" are refused.
    if (!word[0] || word[1])
        return -1;
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 0x7f may have.
    const int c = std::tolower(static_cast<unsigned char>(word[0]));
    if (c < 'a' || c > 'm')
        return -1;
    return c - 'a';
}

bool medium_present(int index)
{
    scardmgr_status_t st{};
    return scardmgr_get_status(index, &st) == 0 && st.present;
}

// The command body shared by both forms; ops picks the interface and done is the closing line. It
// returns -1 for a wrong word count or a number out of range, -2 for a bad slot and -3 for no
// medium. argc includes the command's own name.
int thruput_cmd(const fio_ops_t& ops, const char* done, tavsh_ctx_t* ctx, int argc, char** argv)
{
    // The count is checked first, so argv[1] is read only when it exists. Both failures give -1
    // here and are told apart again by argc in the return below.
    const int index = argc >= 2 && argc <= 4 ? slot_index(argv[1]) : -1;
    if (index < 0) {
        tavsh_printf(ctx,
                     "Usage: %s [slot]\nUsage: %s [slot] [bs]\nUsage: %s [slot] [bs] [areas]\nWhere\n"
                     "  bs is an option that means block size\n"
                     "  areas is an option that means number of areas in all free space\n",
                     argv[0], argv[0], argv[0]);
        return argc >= 2 && argc <= 4 ? -2 : -1;
    }
    if (!medium_present(index))
        return -3;
    if (argc == 2) {
        large_file_thruput(ops, index, DEFAULT_BS, false);
    } else if (argc == 3 && std::strcmp(argv[2], "all") == 0) {
        large_file_thruput(ops, index, 4096, true);
    } else {
        // Base 0 accepts decimal, 0x and leading-zero octal, so 131072, 0x20000 and 0400000 are
        // the same size. A word that is no number becomes 0 and is refused below; that includes
        // "all" when an areas word follows it.
        const uint32_t bs = uint32_t(std::strtoul(argv[2], nullptr, 0));
        // A block is one pool block; larger or empty blocks are refused.
        if (bs == 0 || bs > MAX_BS) {
            tavsh_printf(ctx, "bs must be 1 to %u bytes!\n", MAX_BS);
            return -1;
        }
        if (argc == 3) {
            large_file_thruput(ops, index, bs, false);
        } else {
            const uint32_t areas = uint32_t(std::strtoul(argv[3], nullptr, 0));
            // Zero would be a division by zero in area_thruput. The upper limit of 10000 keeps the
            // log at 480064 bytes and the directories at 100.
            if (areas == 0 || areas > 10000) {
                tavsh_printf(ctx, "areas must be 1 to 10000!\n");
                return -1;
            }
            area_thruput(ops, index, bs, areas);
        }
    }
    tavsh_printf(ctx, "%s", done);
    return 0;
}

// size is in bytes and delay in milliseconds. With fit false and times 0, randvrfy takes its
// default of 16 files; fit overrides times.
struct randvrfy_args_t {
    uint32_t size;
    uint32_t times; // 0: as many as fit
    bool fit;
    int delay;
    bool keep;
};

// Writes each file, closes it, reads it back and compares it before going on to the next. A
// mismatch is counted and the run continues, while a failed open, write or close ends it at once.
// a.size must not be 0, as it is used as a divisor.
void randvrfy(const fio_ops_t& ops, int index, const randvrfy_args_t& a)
{
    if (!drive_usable(index))
        return;
    const char letter = char('a' + index);
    char path[80];
    std::snprintf(path, sizeof path, "%c:\\test", letter);
    ops.mkdir(path);
    uint32_t count = 16;
    if (a.fit || a.times != 0) {
        PF_DEV_INF d{};
        ops.getdev(letter, &d);
        // One cluster is set aside per hundred files for directories. With 32768-byte clusters,
        // 160000 of them free and 524288-byte files, n starts at 10000, dirs is 100, and the
        // 159900 clusters left hold 9993 files. A request for 500 stays 500; one for 20000 is cut
        // to 9993.
        const uint64_t cluster = uint64_t(d.spc) * d.bps;
        uint64_t n = free_bytes(d) / a.size;
        const uint64_t dirs = n / 100;
        const uint64_t ecl = d.ecl > dirs ? d.ecl - dirs : 0;
        n = ecl * cluster / a.size;
        count = (a.fit || a.times > n) ? uint32_t(n) : a.times;
    }
    // File i is written from offset i of the pattern, so neighbouring files differ by a shift of
    // one byte and a file returned with another's data shows up in the comparison. The extra count
    // bytes keep the last file inside the buffer: 16 files of 524288 bytes need 524304.
    pool_block pattern(a.size + count);
    pool_block back(a.size);
    if (!pattern.raw || !back.raw) {
        printk("out of memory");
        return;
    }
    for (uint32_t i = 0; i < a.size + count; ++i)
        pattern.bytes()[i] = uint8_t(std::rand() / 256);
    printk("%d files with random pattern to be tested", int(count));
    uint32_t failed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (i % 100 == 0) {
            // Directories are numbered from 1 here, so files 0 to 99 go into \test\1 and file 250
            // into \test\3. The result of mkdir is not checked, since the directory may remain
            // from an earlier run; the open below shows whether it is usable.
            std::snprintf(path, sizeof path, "%c:\\test\\%d", letter, int(i / 100 + 1));
            ops.mkdir(path);
        }
        std::snprintf(path, sizeof path, "%c:\\test\\%d\\test%d_pat.bin", letter, int(i / 100 + 1), int(i));
        printk("write %d bytes random pattern and verify---%s", int(a.size), path);
        void* f = ops.open(path, "w");
        if (!f) {
            printk("fopen '%s' failed (%d)", path, fsrpc_errnum());
            return;
        }
        const int w = ops.write(pattern.bytes() + i, a.size, f);
        if (w != int(a.size)) {
            printk("[FAILED]wrote %d bytes to '%s'", w, path);
            ops.close(f);
            return;
        }
        // The file is closed before it is opened again for reading, so the check covers the whole
        // path of writing, closing and reopening.
        if (ops.close(f) < 0) {
            printk("fclose failed (%d)", fsrpc_errnum());
            return;
        }
        f = ops.open(path, "r");
        if (!f) {
            printk("fopen '%s' failed (%d)", path, fsrpc_errnum());
            return;
        }
        // Cleared so that bytes of the previous file cannot stand in for data that was not read.
        // After a short read the missing tail therefore counts as errors wherever the pattern is
        // not zero.
        std::memset(back.bytes(), 0, a.size);
        const int r = ops.read(back.bytes(), a.size, f);
        if (r != int(a.size))
            printk("[FAILED]read %d bytes to '%s'", r, path);
        ops.close(f);
        uint32_t errors = 0;
        // The comparison must use the same offset i as the write.
        for (uint32_t k = 0; k < a.size; ++k)
            errors += back.bytes()[k] != pattern.bytes()[i + k];
        if (errors) {
            printk("len=0x%x, err_cnt=0x%x", a.size, errors);
            printk("write random pattern and verify failbyte counts (%d)", int(errors));
            ++failed;
        } else {
            printk("write random pattern and verify ok");
        }
        if (!a.keep)
            ops.remove(path);
        if (a.delay > 0)
            dly_tsk(RELTIM(a.delay));
    }
    if (failed == 0)
        printk("test_fioprf_randvrfy is successful");
    else
        printk("%d files with random pattern tested are failed", int(failed));
}

// The optional words of randvrfy from position first on: [all|times] [delay] [keep].
void randvrfy_options(int argc, char** argv, int first, randvrfy_args_t* a)
{
    // first is 3 when a size word precedes the options and 2 when it does not. The words are
    // positional, so keep is recognised only after a delay, as in "all 0 keep". A times word of 0,
    // or one that is no number, leaves the default count.
    if (argc > first) {
        if (std::strcmp(argv[first], "all") == 0)
            a->fit = true;
        else
            a->times = uint32_t(std::strtoul(argv[first], nullptr, 0));
    }
    if (argc > first + 1)
        a->delay = std::atoi(argv[first + 1]);
    if (argc > first + 2)
        a->keep = std::strcmp(argv[first + 2], "keep") == 0;
}

} // namespace

int test_fioprf_thruput(tavsh_ctx_t* ctx, int argc, char** argv)
{
    return thruput_cmd(PRF_OPS, "test_fioprf_thruput completed!\n", ctx, argc, argv);
}

int test_fioffs_thruput(tavsh_ctx_t* ctx, int argc, char** argv)
{
    return thruput_cmd(FFS_OPS, "test_fioffs_thruput completed!\n", ctx, argc, argv);
}

int test_fioprf_randvrfy(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const int index = argc >= 2 && argc <= 6 ? slot_index(argv[1]) : -1;
    if (index < 0) {
        tavsh_printf(ctx,
                     "Usage: %s [slot] [size] [all|times] [delay] [keep]\n"
                     "  size is an option means to the test file size.\n"
                     "  all is an option means to test with all free space\n"
                     "  times means how many files will be tested\n"
                     "  delay is an option means ms delay after each file\n"
                     "  keep is an option means to keep files after test\n",
                     argv[0]);
        return argc >= 2 && argc <= 6 ? -2 : -1;
    }
    if (!medium_present(index))
        return -3;
    // The defaults apply to every word left out: 512 KB per file, the default count, no delay,
    // files removed.
    randvrfy_args_t a{RANDVRFY_SIZE, 0, false, 0, false};
    if (argc > 2)
        a.size = uint32_t(std::strtoul(argv[2], nullptr, 0));
    // The pattern and read buffers are pool blocks of this size.
    if (a.size == 0 || a.size > (8u << 20)) {
        tavsh_printf(ctx, "size must be 1 to %u bytes!\n", 8u << 20);
        return -1;
    }
    randvrfy_options(argc, argv, 3, &a);
    randvrfy(PRF_OPS, index, a);
    tavsh_printf(ctx, "test_fioprf_randvrfy completed!\n");
    return 0;
}

int test_fioffs_randvrfy(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const int index = argc >= 2 && argc <= 5 ? slot_index(argv[1]) : -1;
    if (index < 0) {
        tavsh_printf(ctx,
                     "Usage: %s [slot] [all|times] [delay] [keep]\n"
                     "  all is an option means to test with all free space\n"
                     "  times means how many files will be tested\n"
                     "  delay is an option means ms delay after each file\n"
                     "  keep is an option means to keep files after test\n",
                     argv[0]);
        return argc >= 2 && argc <= 5 ? -2 : -1;
    }
    if (!medium_present(index))
        return -3;
    // This form has no size word, so its files are RANDVRFY_SIZE bytes and the options begin one
    // position earlier.
    randvrfy_args_t a{RANDVRFY_SIZE, 0, false, 0, false};
    randvrfy_options(argc, argv, 2, &a);
    randvrfy(FFS_OPS, index, a);
    tavsh_printf(ctx, "test_fioffs_randvrfy completed!\n");
    return 0;
}

// Writes one file as repeated copies of a single random block, then reads it back block by block
// against that same block. The first short transfer or mismatch ends the phase. It works on the
// file-system server's requests directly, not through an operations table.
int test_fioprf_lgfvrfy(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const int index = argc == 4 ? slot_index(argv[1]) : -1;
    if (index < 0) {
        tavsh_printf(ctx, "Usage: %s [slot] [bs] [fs]\n  Where bs is block size. \n  Where fs is file size to bs tested.\n",
                     argv[0]);
        return argc == 4 ? -2 : -1;
    }
    if (!medium_present(index))
        return -3;
    if (!drive_usable(index))
        return 0;
    const char letter = char('a' + index);
    const uint32_t bs = uint32_t(std::strtoul(argv[2], nullptr, 0));
    uint64_t fs = std::strtoull(argv[3], nullptr, 0);
    // Two pool blocks of bs bytes each.
    if (bs == 0 || bs > (8u << 20)) {
        tavsh_printf(ctx, "bs must be 1 to %u bytes!\n", 8u << 20);
        return -1;
    }
    // A file size of 0, or a word that is no number, stands for all the free space.
    if (fs == 0) {
        PF_DEV_INF d{};
        fsrpc_getdev(letter, &d);
        fs = free_bytes(d);
    }
    pool_block pattern(bs), back(bs);
    if (!pattern.raw || !back.raw) {
        tavsh_printf(ctx, "out of memory!\n");
        return -1;
    }
    for (uint32_t i = 0; i < bs; ++i)
        pattern.bytes()[i] = uint8_t(std::rand() / 256);
    // Only whole blocks are written: 1000000 bytes with a bs of 300000 make 3 blocks, or 900000
    // bytes. The size printed next is this rounded one.
    const uint64_t blocks = fs / bs;
    tavsh_printf(ctx, "bs: 0x%x    fs: 0x%llx\n", bs, static_cast<unsigned long long>(blocks * bs));
    tavsh_printf(ctx, "Start to write large file\n");
    char dir[16], path[64];
    std::snprintf(dir, sizeof dir, "%c:\\test", letter);
    fsrpc_mkdir(dir);
    std::snprintf(path, sizeof path, "%c:\\test\\test_lgfvrfy.bin", letter);
    PF_FILE* f = fsrpc_fopen(path, "w");
    bool ok = f != nullptr;
    for (uint64_t b = 0; ok && b < blocks; ++b) {
        const int n = fsrpc_fwrite(pattern.bytes(), 1, int32_t(bs), f);
        if (n != int(bs)) {
            tavsh_printf(ctx, "wrote %d bytes but return %d bytes\n", int(bs), n);
            ok = false;
            break;
        }
        tavsh_printf(ctx, ".");
    }
    tavsh_printf(ctx, "\n");
    // The file is closed after a failed write too; f is null only when the open itself failed.
    if (f && fsrpc_fclose(f) < 0)
        tavsh_printf(ctx, "fclose failed (%d)\n", fsrpc_errnum());
    // The read phase starts only after a complete write. f is reused, and ok now also stands for
    // the second open.
    if (ok) {
        tavsh_printf(ctx, "Start to read large file\n");
        f = fsrpc_fopen(path, "r");
        ok = f != nullptr;
        for (uint64_t b = 0; ok && b < blocks; ++b) {
            const int n = fsrpc_fread(back.bytes(), 1, int32_t(bs), f);
            if (n != int(bs)) {
                tavsh_printf(ctx, "read %d bytes but return %d bytes\n", int(bs), n);
                ok = false;
                break;
            }
            uint32_t errors = 0;
            for (uint32_t k = 0; k < bs; ++k)
                errors += back.bytes()[k] != pattern.bytes()[k];
            if (errors) {
                printk("len=0x%x, err_cnt=0x%x", bs, errors);
                tavsh_printf(ctx, "write random pattern and verify fail\n");
                ok = false;
                break;
            }
            tavsh_printf(ctx, ".");
        }
        if (f)
            fsrpc_fclose(f);
    }
    tavsh_printf(ctx, ok ? "test_fioprf_lgfvrfy succeed\n" : "test_fioprf_lgfvrfy fail\n");
    return 0;
}

namespace {

// A UTF-16 name from ASCII and the given code points.
void wide(uint16_t* out, const char16_t* text)
{
    // The terminator is copied as well and the output size is not checked, so the buffer must have
    // room for both. The longest name used here, the search pattern, takes 15 of the 64 units.
    size_t i = 0;
    for (; text[i]; ++i)
        out[i] = uint16_t(text[i]);
    out[i] = 0;
}

} // namespace

int test_fioffs_uc(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const int index = argc == 2 ? slot_index(argv[1]) : -1;
    if (index < 0) {
        tavsh_printf(ctx, "Usage: %s [slot]\n", argv[0]);
        return argc == 2 ? -2 : -1;
    }
    if (!medium_present(index))
        return -3;
    tavsh_printf(ctx, "ffs unicode testing:\n");
    // From here to the switch back at the end the names and the open mode are passed as UTF-16.
    // Later failures must not return early, or the mode would stay set for whoever uses the file
    // API next.
    if (ff_set_own_unicode_mode(1) != 0)
        tavsh_printf(ctx, "set to unicode failed!\n");
    int result = 0;
    uint16_t name[64];
    const char16_t root[] = {char16_t('a' + index), u':', u'\\', 0};
    wide(name, root);
    // Records the failure and lets control run on to the mode reset, in place of a return.
    auto fail = [&](const char* text) {
        tavsh_printf(ctx, "%s", text);
        result = -1;
    };
    if (ff_chdir(name) != 0) {
        fail("ff_chdir failed!\n");
    } else {
        wide(name, u"UNICODE");
        // The result is not checked because the directory may already exist; the chdir that
        // follows decides whether it can be used.
        ff_mkdir(name);
        if (ff_chdir(name) != 0) {
            fail("ff_chdir failed!\n");
        } else {
            // ASCII letters alternate with characters outside Latin-1, so the name cannot be
            // carried with one byte per character.
            wide(name, u"A\u7f8eB\u570bC\u65b0D\u5ddeEF");
            if (ff_mkdir(name) != 0)
                fail("ff_mkdir failed!\n");
            wide(name, u"NEWFILE.TXT");
            uint16_t mode[2] = {u'w', 0};
            ff_file_t* f = ff_fopen(name, mode);
            if (!f) {
                fail("ff_fopen failed!\n");
            } else {
                // The text starts with the byte order mark U+FEFF, and the low byte of each unit
                // is stored first, so the file begins with ff fe. The assertion leaves out the
                // 2-byte terminator: 36 units make the 72 bytes.
                static constexpr char16_t TEXT[] = u"\ufeff\u9019\u500b\u6587\u5b57\u6a94\u662fUNICODE\r\nThis file is UNICODE";
                uint8_t bytes[72];
                static_assert(sizeof TEXT - 2 == sizeof bytes);
                for (size_t i = 0; i < sizeof bytes / 2; ++i) {
                    bytes[2 * i] = uint8_t(TEXT[i]);
                    bytes[2 * i + 1] = uint8_t(TEXT[i] >> 8);
                }
                // Written as one element of 72 bytes, so the only full result is 1, not a byte
                // count as in the operations tables.
                if (ff_fwrite(bytes, sizeof bytes, 1, f) != 1)
                    fail("ff_fwrite failed!\n");
                ff_fclose(f);
            }
            const char16_t pattern[] = {char16_t('a' + index), u':', u'\\', u'U', u'N', u'I', u'C', u'O', u'D',
                                        u'E',                  u'\\', u'*', u'.', u'*', 0};
            wide(name, pattern);
            FF_DTA dta{};
            for (int r = ff_findfirst(name, 0x3f, &dta); r == 0; r = ff_findnext(&dta)) {
                // The volume label entry is not a file and is left out of the listing.
                if (dta.attr & PF_ATTR_VOLUME)
                    continue;
                tavsh_printf(ctx, "FileName: ");
                // Names are read as byte pairs, and only a pair of two zeros ends them, since an
                // ASCII letter in UTF-16 has one zero byte itself. The i + 1 bound keeps the
                // second byte inside the array, and the uint8_t casts stop values above 0x7f from
                // printing sign-extended.
                for (size_t i = 0; i + 1 < sizeof dta.name && (dta.name[i] || dta.name[i + 1]); i += 2)
                    tavsh_printf(ctx, "0x%02x 0x%02x ", uint8_t(dta.name[i]), uint8_t(dta.name[i + 1]));
                tavsh_printf(ctx, "\n");
                tavsh_printf(ctx, "LongName: ");
                for (size_t i = 0; i + 1 < sizeof dta.lname && (dta.lname[i] || dta.lname[i + 1]); i += 2)
                    tavsh_printf(ctx, "0x%02x 0x%02x ", uint8_t(dta.lname[i]), uint8_t(dta.lname[i + 1]));
                tavsh_printf(ctx, "\n");
            }
        }
    }
    // Reached on success and on every failure after the mode was set.
    if (ff_set_own_unicode_mode(0) != 0)
        tavsh_printf(ctx, "set to ascii failed!\n");
    return result;
}
