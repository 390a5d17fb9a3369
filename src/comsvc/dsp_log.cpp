// The DSP memory log: records the video DSP writes into DRAM, turned into lines of the core log by
// the print daemon and handed to an optional listener.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/printk_record.h"

namespace {

// DSP log record layout (32 bytes, little-endian).
constexpr uint32_t DSP_REC_SEQ = 0;
constexpr uint32_t DSP_REC_SOURCE = 4;
constexpr uint32_t DSP_REC_THREAD = 5;
constexpr uint32_t DSP_REC_FORMAT = 8;
constexpr uint32_t DSP_REC_ARGS = 12;
constexpr unsigned DSP_REC_NARGS = 5;

constexpr uint8_t DSP_SRC_CODE = 0;
constexpr uint8_t DSP_SRC_MDXF = 2;
// The DSP sees DRAM 0x10000000 below the ARM's addresses.
constexpr uint32_t DSP_TO_ARM = 0x10000000u;
// Longest string taken from a DSP image (a format or a %s argument).
constexpr size_t DSP_STR_MAX = 256;

uint32_t get_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A NUL-terminated string of a DSP image at ARM address phys, copied into out (bounded by the
// DRAM window and by out's size). False when phys is outside DRAM.
bool read_dram_string(uint32_t phys, char* out, size_t out_size)
{
    size_t n = 0;
    for (; n + 1 < out_size; n++) {
        if (!dram_contains(phys + uint32_t(n), 1))
            break;
        char c = *static_cast<const char*>(dram_virt(phys + uint32_t(n)));
        if (c == '\0')
            break;
        out[n] = c;
    }
    out[n] = '\0';
    return n > 0 || dram_contains(phys, 1);
}

// Appends to a bounded text buffer.
struct text_out {
    char* buf;
    size_t size;
    size_t len;

    void put(const char* fmt, auto... args)
    {
        if (len + 1 >= size)
            return;
        int n = std::snprintf(buf + len, size - len, fmt, args...);
        if (n > 0)
            len = std::min(len + size_t(n), size - 1);
    }
};

// Expands a format taken from DSP memory. The format is outside data, so it never reaches the C
// library's formatter as such: each conversion is checked and formatted on its own with one
// 32-bit argument, strings are read from the image bounded by DRAM, and %n is ignored.
void expand_dsp_format(text_out& out, const char* fmt, const uint32_t* args, unsigned nargs, uint32_t base)
{
    unsigned next = 0;
    auto take = [&] { return next < nargs ? args[next++] : (next++, 0u); };
    for (const char* p = fmt; *p;) {
        if (*p != '%') {
            const char* q = std::strchr(p, '%');
            size_t run = q ? size_t(q - p) : std::strlen(p);
            out.put("%.*s", int(run), p);
            p += run;
            continue;
        }
        // %[flags][width][.precision][length]conversion
        const char* start = p++;
        std::string_view flags_chars = "-+ #0";
        std::string spec = "%";
        while (*p && flags_chars.find(*p) != std::string_view::npos)
            spec += *p++;
        auto number = [&] {
            if (*p == '*') {
                p++;
                spec += std::to_string(int32_t(take()));
                return;
            }
            while (*p >= '0' && *p <= '9')
                spec += *p++;
        };
        number();
        if (*p == '.') {
            spec += *p++;
            number();
        }
        while (*p && std::string_view("hlLqjzt").find(*p) != std::string_view::npos)
            p++;  // every argument is one 32-bit word
        const char conv = *p ? *p++ : '\0';
        switch (conv) {
        case 'd':
        case 'i':
            out.put((spec + 'd').c_str(), int32_t(take()));
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            out.put((spec + conv).c_str(), take());
            break;
        case 'c':
            out.put((spec + 'c').c_str(), int(take() & 0xff));
            break;
        case 'p':
            out.put("0x%08x", take());
            break;
        case 's': {
            uint32_t a = take();
            char str[DSP_STR_MAX];
            if (a == 0)
                std::strcpy(str, "(null)");
            else if (!read_dram_string(base + a + DSP_TO_ARM, str, sizeof(str)))
                std::strcpy(str, "???");
            out.put((spec + 's').c_str(), str);
            break;
        }
        case '%':
            out.put("%s", "%");
            break;
        case 'n':
            take();
            break;
        default:
            // Not a conversion the DSP's formats use: keep the text as it stands.
            out.put("%.*s", int(p - start), start);
            break;
        }
    }
}

// Hands one line of DSP text to the core log.
void append_dsp_line(const uint8_t* record)
{
    print_record_t& r = printk_record();
    VP blk = nullptr;
    if (pget_mpl(MPL_CACHED, PRINTK_BUF_SIZE, &blk) != E_OK) {
        printk("out of memory");
        return;
    }
    char* line = static_cast<char*>(blk);
    uint32_t len = uint32_t(printk_fmt_dsp_lmsg(line, record, r.code_base, r.mdxf_base, r.memd_base));
    if (len > 0 && line[len - 1] == '\n')
        len--;
    len = std::min(len, PRINTK_BUF_SIZE - 2);
    line[len++] = '\r';
    line[len++] = '\n';
    loc_cpu();
    printk_append_locked(line, len);
    unl_cpu();
    rel_mpl(MPL_CACHED, blk);
}

const uint8_t* record_at(uint32_t idx)
{
    return printk_dsp_ring() + idx * PRINTK_DSP_RECORD_SIZE;
}

const uint8_t* fresh_record_at(uint32_t idx)
{
    const uint8_t* rec = record_at(idx);
    // The DSP writes behind the processor's cache.
    inv_d_cache_region(rec, PRINTK_DSP_RECORD_SIZE);
    return rec;
}

} // namespace

int printk_fmt_dsp_lmsg(char* buf, const uint8_t* record, uint32_t code, uint32_t mdxf, uint32_t memd)
{
    const uint32_t offset = get_le32(record + DSP_REC_FORMAT);
    if (offset == 0) {
        buf[0] = '\0';
        return 0;
    }
    const uint8_t source = record[DSP_REC_SOURCE];
    const uint8_t thread = record[DSP_REC_THREAD];
    const char* name = source == DSP_SRC_CODE ? "code" : source == DSP_SRC_MDXF ? "mdxf" : "memd";
    const uint32_t base = source == DSP_SRC_CODE ? code : source == DSP_SRC_MDXF ? mdxf : memd;

    char fmt[DSP_STR_MAX];
    unsigned nargs = 0;
    if (base == 0 || !read_dram_string(base + offset + DSP_TO_ARM, fmt, sizeof(fmt))) {
        std::strcpy(fmt, "???");
    } else {
        for (const char* p = fmt; *p && nargs < DSP_REC_NARGS; p++)
            if (*p == '%')
                nargs++;
    }
    uint32_t args[DSP_REC_NARGS];
    for (unsigned i = 0; i < DSP_REC_NARGS; i++)
        args[i] = get_le32(record + DSP_REC_ARGS + 4 * i);

    text_out out{buf, PRINTK_BUF_SIZE, 0};
    const uint32_t seq = get_le32(record + DSP_REC_SEQ);
    if (thread != 0)
        out.put("[%s:th%d:%u] ", name, int(thread) - 1, seq);
    else
        out.put("[%s::%u] ", name, seq);
    expand_dsp_format(out, fmt, args, nargs, base);
    return int(out.len);
}

void printk_dsp_poll()
{
    print_record_t& r = printk_record();
    // At most one turn of the ring per look, whatever sequence numbers the DSP left.
    for (uint32_t n = 0; n < r.dsp_count; n++) {
        const uint8_t* rec = fresh_record_at(r.dsp_idx);
        const uint32_t seq = get_le32(rec + DSP_REC_SEQ);
        if (seq < r.dsp_expect)
            return;
        if (r.dsp_mesg == 1)
            append_dsp_line(rec);
        const print_host_t& h = printk_host();
        if (h.listener)
            h.listener(h.listener_arg, rec, PRINTK_DSP_RECORD_SIZE);
        r.dsp_expect = seq + 1;
        r.dsp_idx = (r.dsp_idx + 1) % r.dsp_count;
    }
}

int printk_dsp_listener_register(printk_dsp_listener_fn fn, void* arg)
{
    print_host_t& h = printk_host();
    loc_cpu();
    int result = -1;
    if (h.listener == nullptr) {
        h.listener = fn;
        h.listener_arg = arg;
        result = 0;
    }
    unl_cpu();
    return result;
}

int printk_dsp_listener_drain(printk_dsp_listener_fn fn, void** arg)
{
    print_record_t& r = printk_record();
    print_host_t& h = printk_host();
    loc_cpu();
    const bool set = h.listener != nullptr;
    void* larg = h.listener_arg;
    if (set) {
        if (arg)
            *arg = larg;
        h.listener = nullptr;
        h.listener_arg = nullptr;
    }
    const uint32_t start = r.dsp_idx;
    const uint32_t expect = r.dsp_expect;
    unl_cpu();
    if (!set)
        return -1;
    // What the daemon has not reached yet, while the sequence keeps rising; the daemon's own
    // position is left alone.
    uint32_t idx = start;
    uint32_t want = expect;
    for (uint32_t n = 0; n < r.dsp_count && fn; n++) {
        const uint8_t* rec = fresh_record_at(idx);
        const uint32_t seq = get_le32(rec + DSP_REC_SEQ);
        if (seq < want)
            break;
        fn(larg, rec, PRINTK_DSP_RECORD_SIZE);
        want = seq + 1;
        idx = (idx + 1) % r.dsp_count;
    }
    return 0;
}
