/*
 * Turns an ELF image in DRAM into the running program and passes the run's state along as one line
 * of text. chain_enter fills in the registers and calls chain_exec_image, which measures the
 * image, copies it to a memory file and executes it with the formatted hand-over in the
 * environment, where chain_handover_read finds it. The same text goes to the launcher through
 * chain_report; chain_report_read parses the last line, and chain_handover_carry copies what
 * outlives a reset. The formatter and the parser must agree on the order of the fields.
 */
#include "sim/machine/chain.h"
#include "sim/machine/power_signals.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/machine/machine.h"
#include "sim/soc/dram.h"
#include "sim/soc/regs.h"

extern char** environ;

namespace sim {
namespace {

uint64_t le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Offsets in the 64-bit ELF header and its program headers.
constexpr size_t E_TYPE = 16, E_MACHINE = 18, E_PHOFF = 32, E_SHOFF = 40, E_EHSIZE = 52, E_PHENTSIZE = 54,
                 E_PHNUM = 56, E_SHENTSIZE = 58, E_SHNUM = 60;
constexpr size_t P_OFFSET = 8, P_FILESZ = 32;
// These tie the hand-written offsets to the structures in elf.h, so a wrong one among those
// checked stops the build.
static_assert(sizeof(Elf64_Ehdr) == 64 && sizeof(Elf64_Phdr) == 56);
static_assert(offsetof(Elf64_Ehdr, e_phoff) == E_PHOFF && offsetof(Elf64_Ehdr, e_shnum) == E_SHNUM);
static_assert(offsetof(Elf64_Phdr, p_filesz) == P_FILESZ);

// Extends end to cover off + len, if that range lies within limit. Subtracting instead of adding
// keeps a huge offset from wrapping round: with limit 100, off 90 and len 20, 20 > 100 - 90
// refuses it. On refusal end is unchanged.
bool add_extent(uint64_t& end, uint64_t off, uint64_t len, uint64_t limit)
{
    if (off > limit || len > limit - off)
        return false;
    end = std::max(end, off + len);
    return true;
}

} // namespace

uint64_t chain_elf_size(std::span<const uint8_t> b)
{
    if (b.size() < sizeof(Elf64_Ehdr) || std::memcmp(b.data(), ELFMAG, SELFMAG) != 0 ||
        b[EI_CLASS] != ELFCLASS64 || b[EI_DATA] != ELFDATA2LSB)
        return 0;
    const uint16_t type = le16(&b[E_TYPE]), machine = le16(&b[E_MACHINE]);
#if defined(__x86_64__)
    if (machine != EM_X86_64)
        return 0;
#elif defined(__aarch64__)
    if (machine != EM_AARCH64)
        return 0;
#endif
    if ((type != ET_EXEC && type != ET_DYN) || le16(&b[E_EHSIZE]) != sizeof(Elf64_Ehdr))
        return 0;
    const uint64_t limit = b.size();
    // The size is the furthest end seen: with segments up to 5000 and a section table of 10
    // entries of 64 bytes at 6000, it is 6640.
    uint64_t end = sizeof(Elf64_Ehdr);
    const uint64_t phoff = le64(&b[E_PHOFF]), shoff = le64(&b[E_SHOFF]);
    const uint16_t phent = le16(&b[E_PHENTSIZE]), phnum = le16(&b[E_PHNUM]);
    const uint16_t shent = le16(&b[E_SHENTSIZE]), shnum = le16(&b[E_SHNUM]);
    // This has to pass before the loop below, which reads the program headers without further
    // bounds checks.
    if (phnum == 0 || phent != sizeof(Elf64_Phdr) || !add_extent(end, phoff, uint64_t(phent) * phnum, limit))
        return 0;
    for (uint16_t i = 0; i < phnum; ++i) {
        const uint8_t* ph = &b[phoff + uint64_t(i) * phent];
        if (!add_extent(end, le64(ph + P_OFFSET), le64(ph + P_FILESZ), limit))
            return 0;
    }
    // A file without a section table is accepted; its size then comes from the headers and
    // segments alone.
    if (shnum && !add_extent(end, shoff, uint64_t(shent) * shnum, limit))
        return 0;
    return end;
}

std::string chain_handover_format(const chain_handover& h)
{
    // At their widest the fourteen numbers and their commas take 142 characters, so the buffer
    // holds them; the peer's words are appended outside it.
    char text[200];
    std::snprintf(text, sizeof text,
                  "%" PRIu64 ",%" PRIu64 ",%d,%" PRIu32 ",%" PRIu32 ",%" PRIu32 ",%d,%d,%d,%" PRId64 ",%d,%d,%d,%d,",
                  h.elapsed, h.ran_to, h.dram_fd, h.r0, h.r1, h.r2, h.held_stdin, h.report_fd, int(h.rtc_kept),
                  h.rtc_offset, int(h.net_unplugged), int(h.card_protected), int(h.dc_unplugged), int(h.usb_peer));
    // The peer's words come last and whole (a capabilities file's path may hold commas).
    return text + h.usb_peer_words;
}

bool chain_handover_parse(const std::string& text, chain_handover& out)
{
    chain_handover h;
    unsigned long long elapsed = 0, ran_to = 0;
    int used = 0, rtc_kept = 0, net_unplugged = 0, card_protected = 0, dc_unplugged = 0, usb_peer = 0;
    // The %n is not counted in the 14 and is reached only after the last comma matches. Text that
    // lacks this comma therefore still gives 14, but leaves used at 0 and is refused.
    if (std::sscanf(text.c_str(), "%llu,%llu,%d,%" SCNu32 ",%" SCNu32 ",%" SCNu32 ",%d,%d,%d,%" SCNd64 ",%d,%d,%d,%d,%n",
                    &elapsed, &ran_to, &h.dram_fd, &h.r0, &h.r1, &h.r2, &h.held_stdin, &h.report_fd, &rtc_kept,
                    &h.rtc_offset, &net_unplugged, &card_protected, &dc_unplugged, &usb_peer, &used) != 14 ||
        used == 0 || h.dram_fd < -1 || h.held_stdin < -1 || h.report_fd < -1 || ran_to > elapsed ||
        (rtc_kept | net_unplugged | card_protected | dc_unplugged | usb_peer) & ~1 ||
        (!usb_peer && size_t(used) != text.size()))
        return false;
    h.dc_unplugged = dc_unplugged;
    h.usb_peer = usb_peer;
    h.usb_peer_words = text.substr(size_t(used));
    h.elapsed = elapsed;
    h.ran_to = ran_to;
    h.rtc_kept = rtc_kept;
    h.net_unplugged = net_unplugged;
    h.card_protected = card_protected;
    // Assigned only after every check, so malformed text leaves the caller's out as it was.
    out = h;
    return true;
}

void chain_handover_carry(chain_handover& run, const chain_handover& last)
{
    run.elapsed = last.elapsed;
    run.ran_to = last.ran_to;
    run.rtc_kept = last.rtc_kept;
    run.rtc_offset = last.rtc_offset;
    run.net_unplugged = last.net_unplugged;
    run.card_protected = last.card_protected;
    run.dc_unplugged = last.dc_unplugged;
    run.usb_peer = last.usb_peer;
    run.usb_peer_words = last.usb_peer_words;
}

bool chain_handover_read(chain_handover& out, std::string& error)
{
    // An unset variable returns false without touching error; this is how a caller tells a first
    // stage from a malformed hand-over.
    const char* v = std::getenv(CHAIN_ENV);
    if (!v)
        return false;
    if (!chain_handover_parse(v, out)) {
        error = std::string("malformed ") + CHAIN_ENV + " '" + v + "'";
        return false;
    }
    // The next exec is the stage's own choice, never an inherited one.
    unsetenv(CHAIN_ENV);
    return true;
}

void chain_report(const chain_handover& h)
{
    if (h.report_fd < 0)
        return;
    // The newline marks the report as complete: chain_report_read refuses text that does not end
    // with one.
    const std::string text = chain_handover_format(h) + "\n";
    if (::write(h.report_fd, text.data(), text.size()) != ssize_t(text.size()))
        std::fprintf(stderr, "dashcam: the stage's report to the launcher is lost\n");
}

bool chain_report_read(int fd, chain_handover& out)
{
    std::string text;
    char buf[256];
    for (;;) {
        // Reading goes on to the end of the file, so on a pipe every write end must be closed
        // before a short report can return.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || text.size() > 4096)
            break;
        text.append(buf, size_t(n));
    }
    // The last complete line is the last stage's.
    if (text.empty() || text.back() != '\n')
        return false;
    text.pop_back();
    // With the final newline gone, the last one left separates the final report from earlier ones;
    // if there is none, the whole text is the report.
    const size_t nl = text.rfind('\n');
    return chain_handover_parse(nl == std::string::npos ? text : text.substr(nl + 1), out);
}

std::string chain_exec_image(uint32_t phys, uint64_t loaded, char* const argv[], chain_handover h)
{
    if (!dram_contains(phys, sizeof(Elf64_Ehdr)))
        return "the image address is outside DRAM";
    const auto* start = static_cast<const uint8_t*>(dram_virt(phys));
    const size_t room = size_t(DRAM_PHYS_BASE + uint64_t(DRAM_SIZE) - phys);
    // Only what the loader placed is the image; the bytes behind it are whatever DRAM held.
    const size_t placed = size_t(std::min<uint64_t>(loaded, room));
    const uint64_t size = chain_elf_size({start, placed});
    if (!size) {
        // This second measurement, over all the room, only chooses the message. Headers that
        // describe more than was placed mean a cut image, which is reported with both sizes and
        // not entered, even if the missing bytes happen to be in DRAM.
        if (const uint64_t whole = placed < room ? chain_elf_size({start, room}) : 0; whole > placed) {
            char why[128];
            std::snprintf(why, sizeof why, "the image is cut short: %zu bytes were loaded of its %" PRIu64, placed,
                          whole);
            return why;
        }
        return "no executable image at that address";
    }

    const int fd = memfd_create("dashcam-image", MFD_CLOEXEC);
    if (fd < 0)
        return std::string("cannot create the image file: ") + std::strerror(errno);
    // A write may take fewer bytes than asked, so the loop continues from where the last one
    // stopped.
    for (uint64_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, start + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return std::string("cannot write the image file: ") + std::strerror(errno);
        }
        done += uint64_t(n);
    }
    // The DRAM window and the held input must outlive the exec; the environment says where.
    h.dram_fd = dram_fd();
    // Clearing the descriptor flags removes close-on-exec. The image file keeps its own, so the
    // new program does not inherit it.
    for (int keep : {h.dram_fd, h.held_stdin, h.report_fd})
        if (keep >= 0)
            fcntl(keep, F_SETFD, 0);
    setenv(CHAIN_ENV, chain_handover_format(h).c_str(), 1);
    // A signal that comes during the exec waits for the next program's watch.
    power_signals_hold(true);
    // environ is read here, after setenv, because setenv may move the array. The call returns only
    // on failure, so the lines below undo the preparations.
    fexecve(fd, argv, environ);
    power_signals_hold(false);
    const std::string why = std::string("cannot execute the image: ") + std::strerror(errno);
    ::close(fd);
    unsetenv(CHAIN_ENV);
    return why;
}

int chain_enter(const char* who, uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r2, char* const argv[],
                chain_handover out)
{
    out.r0 = r0;
    out.r1 = r1;
    out.r2 = r2;
    // A successful exec discards unwritten stdio buffers, so they are flushed first.
    std::fflush(nullptr);
    const std::string why = chain_exec_image(entry, CHAIN_LOADED_UNKNOWN, argv, out);
    std::fprintf(stderr, "%s: no program to enter at 0x%08x (%s): the chip stops\n", who, entry, why.c_str());
    // out was passed to chain_exec_image by value, so the report carries the registers set above
    // but the dram_fd the caller gave.
    chain_report(out);
    return MACHINE_EXIT_FW_HALT;
}

} // namespace sim
