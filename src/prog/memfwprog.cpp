// Flash programmer main flow.
#include "src/prog/memfwprog.h"

#include <cstring>

#include "sim/soc/regs.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/prog/prog_mem.h"
#include "src/prog/prog_nand.h"
#include "src/prog/prog_part.h"
#include "src/prog/prog_plat.h"
#include "src/prog/prog_sd.h"

using namespace fwfmt;

namespace {

// Both are replaced by prog_set_image. While the length is still 0, every extent that is present
// ends beyond it and is reported as bad, so no image is read.
uint32_t g_base = PROG_BASE;
uint32_t g_length = 0;

// Indexed by the magnitude of a result code, so -2 gives "invalid length".
constexpr const char* result_texts[9] = {"program ok", "wrong magic number", "invalid length",
                                         "invalid CRC32 code", "invalid version number", "invalid version date",
                                         "program image failed", "get ptb failed", "set ptb failed"};

// Ties one image kind to its extent in the firmware header, its target partition and its result
// slot. memfwprog prints found_mem and fwprog_from_memory_prog prints found_fw; both print wrong
// for a bad extent.
struct kind_t {
    int img;  // extent slot of the firmware header
    int id;   // partition id
    int slot; // result slot
    const char* report;
    const char* found_mem;
    const char* found_fw;
    const char* wrong;
    uint32_t fw_limit; // fwprog_from_memory_prog's own length limit (0: always refused)
};
// Both flows walk this table from top to bottom, so its order is the programming order. The limit
// of BST is never consulted because BST takes its own branch. For PBA and RMD a limit of 0 refuses
// every image, since an image that is present has a length above 0.
constexpr kind_t kinds[] = {
    {FW_IMG_BST, PART_BST, FWPROG_SLOT_BST, "BST", "BST code found in firmware!\r\n",
     "BST code found in firmware!\r\n", "BST code is not correct!\r\n", 0},
    {FW_IMG_BLD, PART_BLD, FWPROG_SLOT_BLD, "BLD", "\r\nBLD code found in firmware!\r\n",
     "BLD code found in firmware!\r\n", "BLD code is not correct!\r\n", 0x40000},
    {FW_IMG_PBA, PART_PBA, FWPROG_SLOT_PBA, "PBA", "\r\nPBA code found in firmware!\r\n",
     "\r\nPBA code found in firmware!\r\n", "PBA code is not correct!\r\n", 0},
    {FW_IMG_PRI, PART_PRI, FWPROG_SLOT_PRI, "PRI", "\r\nkernel image found in firmware!\r\n",
     "kernel image found in firmware!\r\n", "kernel code is not correct!\r\n", 0x500000},
    {FW_IMG_RMD, PART_RMD, FWPROG_SLOT_RMD, "RMD", "\r\nramdisk found in firmware!\r\n",
     "ramdisk found in firmware!\r\n", "ramdisk code is not correct!\r\n", 0},
    {FW_IMG_ROM, PART_ROM, FWPROG_SLOT_ROM, "ROM", "\r\nromfs found in firmware!\r\n",
     "romfs found in firmware!\r\n", "romfs code is not correct!\r\n", 0xa00000},
    {FW_IMG_DSP, PART_DSP, FWPROG_SLOT_DSP, "DSP", "\r\nDSP microcode found in firmware!\r\n",
     "DSP microcode found in firmware!\r\n", "DSP code is not correct!\r\n", 0x200000},
};
// Indexed by result slot, so the order must follow the FWPROG_SLOT values. BAK has no row in
// kinds; its word stays zero and the report skips it.
constexpr const char* slot_names[FWPROG_SLOTS] = {"BST", "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};

void banner()
{
    // ESC followed by "[4l" is the terminal sequence that turns insert mode off.
    uart_putc_prog(0x1b);
    uart_puts_prog("[4l");
    uart_puts_prog("\r\n");
    const char* rule = "------------------------------------------------------\r\n";
    uart_puts_prog("\r\n");
    uart_puts_prog(rule);
    uart_puts_prog("In-memory Firmware Flash Programming Utility\r\n");
    uart_puts_prog(rule);
}

// The image extent of a kind: present when end lies above begin. An extent that does not lie
// inside the loaded firmware, overlaps its header or is too short for an image header is a
// layout error.
bool extent(const fw_header_t& h, int img, uint32_t total, uint32_t& begin, uint32_t& len, bool& bad)
{
    begin = h.begin(img);
    const uint32_t end = h.end(img);
    bad = false;
    len = 0;
    // An empty or reversed extent means the image is absent, which is not an error. The callers
    // skip it and its result word stays zero.
    if (end <= begin)
        return false;
    len = end - begin;
    bad = begin < fw_header_t::SIZE || end > total || len < image_header_t::SIZE;
    return true;
}

// The bootstrap's path: NAND, NOR or PROM program it, the sector medium gets the boot record.
int program_bst(const uint8_t* img, uint32_t len, uint32_t flags)
{
    // These media take precedence: when the sector medium flag is set as well, the image is
    // programmed and no boot record is written.
    if (flags & (PROG_MEDIA_NAND | PROG_MEDIA_NOR | PROG_MEDIA_PROM)) {
        fwprog_print_header_prog(img);
        return fwprog_program_partition_prog(PART_BST, img, len);
    }
    // No medium that can take a bootstrap was selected.
    if (!(flags & PROG_MEDIA_SM))
        return -1;
    // Both entry points clear this 512-byte buffer before they get here, so bytes the builder does
    // not set go out as zero.
    uint8_t* rec = prog_dram(PROG_SM_PARAM);
    fwprog_make_sm_boot_param_prog(2, rec);
    uart_puts_prog("program sm boot parameters\r\n");
    const int rc = sm_write_bytes_prog(1, rec, 512);
    uart_puts_prog(rc == 0 ? "done\r\n" : "failed\r\n");
    return rc;
}

void report(const uint32_t* words)
{
    uart_puts_prog("\r\n------ Report ------\r\n");
    for (int s = 0; s < FWPROG_SLOTS; ++s)
        fwprog_report_line(slot_names[s], words[s]);
}

void setup_media(uint32_t flags)
{
    if (flags & PROG_MEDIA_PROM)
        spi_stop_prog();
    if (flags & PROG_MEDIA_NAND) {
        // The controller set-up writes the control word and timing that identification computes,
        // so it runs only after a chip was found.
        if (nand_init_prog() == 0)
            nand_ctrl_init_prog();
    }
    if (flags & PROG_MEDIA_SM)
        sm_init_prog(3);
}

} // namespace

void prog_set_image(uint32_t base, uint32_t length)
{
    g_base = base;
    g_length = length;
}

// Packs a result into one word: the magnitude of the code in the top byte and the length in the
// low 24 bits. Code -2 with length 0x1234 gives 0x02001234, and a success leaves the top byte
// zero.
uint32_t fwprog_slot_word(int code, uint32_t length)
{
    const uint32_t a = uint32_t(code < 0 ? -code : code);
    return (a & 0xff) << 24 | (length & 0xffffff);
}

void fwprog_print_result(int code)
{
    const int a = code < 0 ? -code : code;
    // The sign is ignored, and codes from 9 up have no text of their own.
    const char* text = a < 9 ? result_texts[a] : "unknown error";
    if (code == 0) {
        uart_puts_prog("\r\n");
        uart_puts_prog(text);
        uart_puts_prog("\r\n");
    } else {
        uart_puts_prog("\r\nfailed: (");
        uart_puts_prog(text);
        uart_puts_prog(")!\r\n");
    }
}

void fwprog_report_line(const char* name, uint32_t word)
{
    // A zero length marks a slot for which no image was handled.
    if ((word & 0xffffff) == 0)
        return;
    uart_puts_prog(name);
    uart_puts_prog(":\t");
    uart_puts_prog(word >> 24 ? "*** FAILED! ***\r\n" : "success\r\n");
}

// Brings up clock, UART and media, then programs each image found in the loaded firmware. A
// failing image does not stop the ones after it: its code goes into its result word and the
// report, while the return value stays 0.
int memfwprog()
{
    const uint32_t flags = rct_boot_mode_prog();
    rct_set_clock_divider_prog();
    rct_reset_pulse_prog();
    writel(0x60001000, readl(0x60001000) & ~2u);
    uart_init_prog();
    banner();
    rct_reset_pulse_prog();
    // Runs after the UART is up, because the media drivers print their errors there.
    setup_media(flags);

    std::memset(prog_dram(PROG_SM_PARAM), 0, 512);
    uint32_t* words = reinterpret_cast<uint32_t*>(prog_dram(PROG_RESULT_AREA));
    for (int i = 0; i < 9; ++i)
        words[i] = 0;
    // Indexes 0 to 7 are the partition slots, and the mark follows them. It is written before
    // programming begins, so its presence does not mean that the run has finished.
    words[8] = FWPROG_RESULT_MARK;

    const uint8_t* fw = prog_dram(g_base);
    const fw_header_t h = fw_header_t::from(fw);
    for (const kind_t& k : kinds) {
        uint32_t begin = 0, len = 0;
        bool bad = false;
        if (!extent(h, k.img, g_length, begin, len, bad))
            continue;
        uart_puts_prog(k.found_mem);
        int rc;
        if (bad) {
            // An extent outside what was loaded is never read.
            uart_puts_prog(k.wrong);
            // The same code as a length error, so it prints "invalid length" and the slot shows a
            // failure.
            rc = -2;
        } else if (k.id == PART_BST) {
            rc = program_bst(fw + begin, len, flags);
        } else {
            fwprog_print_header_prog(fw + begin);
            rc = fwprog_program_partition_prog(k.id, fw + begin, len);
        }
        words[k.slot] = fwprog_slot_word(rc, len);
        fwprog_print_result(rc);
    }
    report(words);
    uart_puts_prog("\r\n\t- Program Terminated -\r\n");
    return 0;
}

// Programs a firmware image handed over by the caller, in two passes: the first checks extents and
// the second writes. It does no clock, UART or media set-up of its own. A negative return means
// nothing was programmed; once writing starts the result is 0, and failures of single images show
// only in the report.
int fwprog_from_memory_prog(const uint8_t* image, uint32_t length)
{
    const uint32_t flags = rct_boot_mode_prog();
    std::memset(prog_dram(PROG_SM_PARAM), 0, 512);
    // A local array, so the words at PROG_RESULT_AREA are left as they were.
    uint32_t words[9] = {};
    words[8] = FWPROG_RESULT_MARK;
    uart_putc_prog(0x1b);
    uart_puts_prog("[4l");
    if (length < fw_header_t::SIZE)
        return -1;
    const fw_header_t h = fw_header_t::from(image);
    int errors = 0;
    for (const kind_t& k : kinds) {
        uint32_t begin = 0, len = 0;
        bool bad = false;
        if (!extent(h, k.img, length, begin, len, bad))
            continue;
        if (k.id == PART_BST && !(flags & (PROG_MEDIA_NAND | PROG_MEDIA_NOR)))
            continue;
        uart_puts_prog(k.found_fw);
        if (bad) {
            uart_puts_prog(k.wrong);
            ++errors;
        }
    }
    // Leaving here, before the first write, keeps a firmware with a bad extent from being half
    // programmed. Two bad extents return -2.
    if (errors)
        return -errors;
    for (const kind_t& k : kinds) {
        uint32_t begin = 0, len = 0;
        bool bad = false;
        if (!extent(h, k.img, length, begin, len, bad))
            continue;
        int rc;
        if (k.id == PART_BST) {
            rc = program_bst(image + begin, len, flags);
        } else if (len > k.fw_limit) {
            // For example, a BLD image of 0x40001 bytes is over its 0x40000 limit and is refused
            // before its header is printed or its partition touched.
            rc = -2;
        } else {
            fwprog_print_header_prog(image + begin);
            rc = fwprog_program_partition_prog(k.id, image + begin, len);
        }
        words[k.slot] = fwprog_slot_word(rc, len);
        fwprog_print_result(rc);
    }
    report(words);
    uart_puts_prog("\r\n\t- Program Terminated -\r\n");
    return 0;
}
