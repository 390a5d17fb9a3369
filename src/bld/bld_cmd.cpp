// The bootloader's command line: the command table, the dispatcher and the commands.
#include <cstring>

#include "src/bld/bld.h"
#include "src/bld/bld_internal.h"
#include "src/bld/bld_net.h"
#include "src/bld/bld_usb.h"
#include "src/bld/bld_usbdl.h"
#include "src/bld/bld_xmodem.h"
#include "src/prog/memfwprog.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/prog/prog_nand.h"
#include "src/prog/prog_part.h"
#include "src/prog/prog_plat.h"
#include "src/prog/prog_writers.h"
#include "sim/soc/regs.h"

using namespace fwfmt;

namespace {

// Turns a typed line into a call of one command and holds most of those commands. The dispatcher
// splits the line in place, looks the first word up in a linked table and calls the matching
// handler, which checks its own words and reports trouble as a negative result. Memory commands
// share one address filter and one read/write pair, so DRAM and registers are told apart in a
// single place. Commands that use the partition table load it into the shared buffer from
// bld_ptb(), and setenv also writes it back. The table must be linked before a lookup, which the
// dispatcher does on first use.
constexpr uint32_t CMD_MAGIC = 0x436d6420;
// Size of the word array on the dispatcher's stack, with the command's own name counted as one of
// the words.
constexpr int MAX_WORDS = 32;
// Lowest address exec will jump to. It is also where usbdl starts unless an address is given, and
// where "xmdl firmware" collects its file.
constexpr uint32_t EXEC_LOW = 0xc0100000;
// Upper limit for one XMODEM transfer, applied when the room above the load address is larger
// still.
constexpr uint32_t XMODEM_MAX = 0x10000000;

using handler_fn = int (*)(int argc, char** argv);
// One command of the table. The initialisers leave next null; bld_cmd_list_init() fills it in, so
// walking the list before that would find nothing past the first entry.
struct bld_cmd_t {
    uint32_t magic;
    const char* name;
    const char* help;
    handler_fn handler;
    const bld_cmd_t* next;
};

void puts_(const char* s) { uart_puts_prog(s); }

// A memory command may touch the peripheral windows and DRAM only.
bool mem_ok(uint32_t a)
{
    // The top four address bits select the window: 0x7000d014 gives 7 and passes, while 0x80000000
    // gives 8 and must then satisfy the DRAM test below.
    const uint32_t top = a >> 28;
    if (top == 0x6 || top == 0x7)
        return true;
    return a >= BLD_BASE && a < BLD_DRAM_END; // no wrap beyond the window
}

// Declared ahead because the table that points to the handlers stands before their bodies. Each
// handler gets the command word as argv[0], so a command typed without arguments arrives with argc
// 1.
int help_cmd(int, char**);
int cmd_bios(int, char**);
int cmd_boot(int, char**);
int cmd_diag(int, char**);
int cmd_dump(int, char**);
int cmd_erase(int, char**);
int cmd_nand_erase(int, char**);
int cmd_exec(int, char**);
int cmd_netboot(int, char**);
int cmd_ping(int, char**);
int cmd_r8(int, char**);
int cmd_r16(int, char**);
int cmd_r32(int, char**);
int cmd_reboot(int, char**);
int cmd_reset(int, char**);
int cmd_setenv(int, char**);
int cmd_setmem(int, char**);
int cmd_show(int, char**);
int cmd_usbdl(int, char**);
int cmd_w8(int, char**);
int cmd_w16(int, char**);
int cmd_w32(int, char**);
int cmd_xmdl(int, char**);

// Kept apart from the table because cmd_diag also prints it when the words after "diag" are
// missing or fit none of its tests.
const char* const kDiagHelp =
    "diag [command]\r\nRun diagnostic code to test various system hardware.\r\nThe available commands are:\r\n\tdiag adc  - Test ADC.\r\n\tdiag gpio - Test GPIO.\r\n\tdiag ir   - Test IR.\r\n\tdiag mem  - Test DRAM.\r\n\tdiag nand erase [end_block] - Test NAND erase.\r\n\tdiag nand read - Test NAND read.\r\n\tdiag nand prog - Test NAND prog.\r\n\tdiag nand rclm [init|late|other|all]- Reclaim nand bad blocks.\r\n\tdiag nand verify [boot|storage|all]- Test NAND read write verify.\r\n\tdiag nand part [partition|all] [times] -\r\n\t\tWhere partition is bst|bld|pri|bak|rmd|rom|dsp\r\n\t\tCheck CRC32 for every partition.\r\n\tdiag nor verify - Test NOR read write verify.\r\n";

// The order here is the order in which help lists the names. A name must not be the beginning of
// another one: the dispatcher accepts any unique prefix, so the shorter name would match both
// entries and could no longer be called.
bld_cmd_t g_cmds[] = {
    {CMD_MAGIC, "help", "help [command]\r\nGet help on [command], or a list of supported commands if a command is omitted.\r\n", help_cmd, nullptr},
    {CMD_MAGIC, "bios", "bios\r\nLoad the PBA image from flash and boot to BIOS\r\n", cmd_bios, nullptr},
    {CMD_MAGIC, "boot", "boot <param>\r\nLoad images from flash to memory and boot\r\n", cmd_boot, nullptr},
    {CMD_MAGIC, "diag", kDiagHelp, cmd_diag, nullptr},
    {CMD_MAGIC, "dump", "dump [8|16|32] [start address] - [end address]\r\nDump memory content in either 8-bit, 16-bit, or 32-bit mode\r\nfrom specified starting and ending addresses\r\n", cmd_dump, nullptr},
    {CMD_MAGIC, "erase", "erase [bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|\r\n              raw|stg|prf|cal|all|boot]\r\nWhere [boot] means bst, ptb, pba, pri, bak, rmd, rom ,dsp partitions.\r\n      [all]  means full chip.Erase a parition as specified\r\n", cmd_erase, nullptr},
    {CMD_MAGIC, "nand_erase", "nand_erase [block] [blocks]\r\nForce to erase nand blocks including initial bad blocks\r\n", cmd_nand_erase, nullptr},
    {CMD_MAGIC, "exec", "exec [address]\r\nExecute program in memory location specified by address\r\n", cmd_exec, nullptr},
    {CMD_MAGIC, "netboot", "netboot <cmdline>\r\nLoad images from TFTP server to memory and boot\r\nnetboot firmware <file>\r\nLoad a firmware file from TFTP server and program it into flash\r\n", cmd_netboot, nullptr},
    {CMD_MAGIC, "ping", "ping [addr]\r\nPING a host\r\n", cmd_ping, nullptr},
    {CMD_MAGIC, "r8", "r8 [address]\r\nRead an 8-bit data from an address\r\n", cmd_r8, nullptr},
    {CMD_MAGIC, "r16", "r16 [address]\r\nRead a 16-bit data from an address\r\n", cmd_r16, nullptr},
    {CMD_MAGIC, "r32", "r32 [address]\r\nRead a 32-bit data from an address\r\n", cmd_r32, nullptr},
    {CMD_MAGIC, "reboot", "reboot\r\nReboot the system by reseting hardware\r\n", cmd_reboot, nullptr},
    {CMD_MAGIC, "reset", "reset\r\nReset terminal\r\n", cmd_reset, nullptr},
    {CMD_MAGIC, "setenv", "setenv [param] [val]\r\nsn - Serial number\r\nauto_boot - Automatic boot\r\ncmdline - Boot parameters\r\neth_mac - MAC address\r\nlan_ip - LAN IP address\r\nlan_mask - LAN netmask address\r\nlan_gw - LAN gateway address\r\nauto_dl - Automatically try to boot over network\r\ntftpd - TFTP server address\r\npri_addr - RTOS download address\r\npri_file - RTOS file name\r\npri_comp - RTOS compressed?\r\nrmd_addr - Ramdisk download address\r\nrmd_file - Ramdisk file name\r\nrmd_comp - Ramdisk compressed?\r\ndsp_addr - DSP download address\r\ndsp_file - DSP file name\r\ndsp_comp - DSP compressed?\r\n", cmd_setenv, nullptr},
    {CMD_MAGIC, "setmem", "setmem [8|16|32] [start address] - [end address] : [pattern]\r\nSet memory content with 8/16/32-bit a pattern\r\nfrom specified starting and ending addresses\r\n", cmd_setmem, nullptr},
    {CMD_MAGIC, "show", "\r\nshow logo      - boot loader logo\r\nshow flash     - flash info and allocation scheme\r\nshow ptb       - flash partition table\r\nshow bb\t- show NAND bad blocks\r\nshow netboot   - netboot parameters\r\nDisplay various system properties\r\n", cmd_show, nullptr},
    {CMD_MAGIC, "usbdl", "The command execute actions over USB\r\nusbdl (Perform actions controlled by Host)\r\nusbdl ADDRESS exec (Download image to target address and execute it)\r\nusbdl fwprog (Download firware and program it into flash)\r\nusbdl ext (Turn on USB external clock)\r\nusbdl kernel (Download kernel files and execute it)\r\nusbdl upload (Upload data to Host by host's request)\r\nusbdl test [download | pll] (Test download or dll power-on/off)\r\n", cmd_usbdl, nullptr},
    {CMD_MAGIC, "w8", "w8 [address] [value]\r\nWrite an 8-bit data into an address\r\n", cmd_w8, nullptr},
    {CMD_MAGIC, "w16", "w16 [address] [value]\r\nWrite a 16-bit data into an address\r\n", cmd_w16, nullptr},
    {CMD_MAGIC, "w32", "w32 [address] [value]\r\nWrite a 32-bit data into an address\r\n", cmd_w32, nullptr},
    {CMD_MAGIC, "xmdl", "xmdl [address] [exec]\r\nxmdl firmware\r\nDownload binary image to target memory address over UART\r\nusing the XMODEM protocol\r\n", cmd_xmdl, nullptr},
};
// A command added or removed has to change this number too, otherwise the build stops.
static_assert(sizeof g_cmds / sizeof g_cmds[0] == 23);
// Null until the list is linked; the dispatcher takes null as the sign to link it.
const bld_cmd_t* g_head = nullptr;

// Memory access of the commands: DRAM through its window, registers through the bus.
uint32_t mem_read(uint32_t a, int width)
{
    // Callers have already passed the address through mem_ok(), so whatever lies below BLD_BASE
    // here is a peripheral register.
    if (a >= BLD_BASE) {
        const uint8_t* p = prog_dram(a);
        return width == 1 ? p[0] : width == 2 ? get16(p) : get32(p);
    }
    // Registers are read as aligned words and the wanted part is shifted down. A 16-bit read at
    // 0x70009006 reads the word at 0x70009004 and shifts it right by 16.
    const uint32_t w = readl(a & ~3u);
    const uint32_t sh = (a & 3) * 8;
    return width == 4 ? w : width == 2 ? (w >> sh) & 0xffff : (w >> sh) & 0xff;
}

// Counterpart of mem_read(). DRAM gets exactly the given width, but a register write sends the
// value as the full aligned word, without merging in the bytes that were there: writing the byte
// 0x12 at 0x70009000 stores 0x00000012.
void mem_write(uint32_t a, int width, uint32_t v)
{
    if (a >= BLD_BASE) {
        uint8_t* p = prog_dram(a);
        if (width == 1)
            p[0] = uint8_t(v);
        else if (width == 2)
            put16(p, uint16_t(v));
        else
            put32(p, v);
        return;
    }
    writel(a & ~3u, v); // registers take whole words
}

// Converts the bit count typed by the user into bytes. Zero stands for any other word, and both
// dump and setmem refuse it before using it as a step.
int width_of(const char* w)
{
    return !bld_strcmp(w, "8") ? 1 : !bld_strcmp(w, "16") ? 2 : !bld_strcmp(w, "32") ? 4 : 0;
}

// Without an argument it lists the names, otherwise it prints one command's text. The name must be
// typed in full here, unlike at the prompt: "help du" finds nothing and returns -1 without a
// message.
int help_cmd(int argc, char** argv)
{
    if (argc < 2) {
        puts_("The following commands are supported:\r\n");
        int n = 0;
        for (const bld_cmd_t* c = g_head; c; c = c->next) {
            puts_(c->name);
            puts_("\t");
            // Breaks the row after the 4th, 8th, 12th name and so on; the line break after the
            // loop closes a row that is not full.
            if (++n % 4 == 0)
                puts_("\r\n");
        }
        puts_("\r\n");
        puts_("Use 'help' to get help on a specific command\r\n");
        return 0;
    }
    for (const bld_cmd_t* c = g_head; c; c = c->next)
        if (!bld_strcmp(c->name, argv[1])) {
            puts_("Help for '");
            puts_(argv[1]);
            puts_("':\r\nUsage: ");
            puts_(c->help);
            return 0;
        }
    return -1;
}

// Shared body of boot and bios, which differ only in the function passed in. The kernel command
// line comes from the words typed after the command or, when there are none, from the partition
// table.
int boot_with(int argc, char** argv, int (*boot)(const char*, int))
{
    char cmdline[ptb_t::CMDLINE_SIZE];
    if (argc < 2) {
        uint8_t* t = bld_ptb();
        fwprog_get_ptb_prog(t);
        std::memcpy(cmdline, t + ptb_t::CMDLINE, sizeof cmdline);
        // A stored line may fill its field without a terminator, so the last byte is forced to
        // zero before the text is used as a string.
        cmdline[sizeof cmdline - 1] = 0;
    } else {
        // Skips the command's own name, and limits typed text to a bound of 64 rather than the
        // size of the buffer.
        bld_join_words(cmdline, 64, argc - 1, argv + 1);
    }
    return boot(cmdline, 1);
}

int cmd_boot(int argc, char** argv) { return boot_with(argc, argv, bld_boot_from_flash); }
int cmd_bios(int argc, char** argv) { return boot_with(argc, argv, bld_boot_bios); }

// Picks the test by its second word, then by the third together with the word count. The NAND
// tests receive only the words after their own name, hence argc - 3 and argv + 3: "diag nand erase
// 300" passes one word, "300". A NAND line that fits no pattern reaches the help text at the end
// and returns -1.
int cmd_diag(int argc, char** argv)
{
    if (argc < 2) {
        puts_(kDiagHelp);
        return -1;
    }
    const char* w = argv[1];
    if (!bld_strcmp(w, "adc"))
        return bld_diag_adc();
    if (!bld_strcmp(w, "gpio"))
        return bld_diag_gpio();
    if (!bld_strcmp(w, "ir"))
        return bld_diag_ir();
    if (!bld_strcmp(w, "mem"))
        return bld_diag_mem();
    if (!bld_strcmp(w, "nor")) {
        puts_("NOR disabled!\r\n");
        return 0;
    }
    // The comparison is non-zero for a different word, so only "nand" gets past this point and the
    // tests below need not check it again.
    if (bld_strcmp(w, "nand")) {
        puts_("unrecognized diag command!\r\n");
        return -1;
    }
    if (argc == 3 && !bld_strcmp(argv[2], "read"))
        return bld_diag_nand_read();
    if (argc == 3 && !bld_strcmp(argv[2], "prog"))
        return bld_diag_nand_prog();
    if ((argc == 3 || argc == 4) && !bld_strcmp(argv[2], "erase"))
        return bld_diag_nand_erase(argc - 3, argv + 3);
    if (argc == 5 && !bld_strcmp(argv[2], "part")) {
        uint32_t times = 0;
        // A repeat count that is not a number falls through to the help text, since none of the
        // later patterns accepts "part".
        if (bld_parse_number(argv[4], &times) == 0)
            return bld_diag_nand_part(argv[3], times);
    }
    if ((argc == 3 || argc == 4) && !bld_strcmp(argv[2], "verify"))
        return bld_diag_nand_verify(argc - 3, argv + 3);
    if (argc == 4 && !bld_strcmp(argv[2], "rclm"))
        return bld_diag_nand_reclaim(argc - 3, argv + 3);
    puts_(kDiagHelp);
    return -1;
}

// Accepts either a single address, which prints one unit, or "start - end" with the dash as a
// separate word. All checks come before the first read, so a refused line touches no memory.
int cmd_dump(int argc, char** argv)
{
    if (argc != 3 && argc != 5) {
        puts_("Type 'help dump' for help\r\n");
        return -1;
    }
    const int w = width_of(argv[1]);
    if (!w) {
        puts_("2nd argument be [8|16|32]!\r\n");
        return -1;
    }
    uint32_t start = 0, end = 0;
    if (bld_parse_number(argv[2], &start) < 0) {
        puts_("invalid start sddress!\r\n");
        return -1;
    }
    if (!mem_ok(start)) {
        puts_("start address out of range!\r\n");
        return -1;
    }
    if (argc == 3) {
        // The end is inclusive: a 32-bit dump at 0xc0100000 gets 0xc0100003, and the loop below
        // runs once.
        end = start + uint32_t(w) - 1;
    } else {
        if (bld_strcmp(argv[3], "-")) {
            puts_("syntax error!\r\n");
            return -1;
        }
        if (bld_parse_number(argv[4], &end) < 0) {
            puts_("invalid end address!\r\n");
            return -1;
        }
    }
    // Both ends can be valid and still lie in different windows. Requiring the same top four bits
    // keeps the loop from running through the addresses between the peripherals and DRAM.
    if (!mem_ok(end) || (end >> 28) != (start >> 28)) {
        puts_("end address out of range!\r\n");
        return -1;
    }
    if (end < start) {
        puts_("end address must be larger than ");
        puts_("start address\r\n");
        return -1;
    }
    // Rounds down to a multiple of the unit, so 0xc0100003 in 32-bit mode starts at 0xc0100000.
    // The width is 1, 2 or 4, which makes w - 1 a valid mask.
    start &= ~uint32_t(w - 1);
    // The second condition ends the loop should the addition ever wrap past 32 bits, where a <=
    // end alone would hold again.
    for (uint32_t a = start; a <= end && a >= start; a += uint32_t(w)) {
        // A new row begins every 16 bytes counted from the aligned start, not at addresses that
        // are multiples of 16.
        if ((a - start) % 16 == 0) {
            if (a != start)
                puts_("\r\n");
            puts_("0x");
            uart_put_hex_prog(a);
            puts_(" ");
        }
        const uint32_t v = mem_read(a, w);
        // Prints the lowest byte first, so the value 0x11223344 appears as 44 33 22 11 and the row
        // has the same byte order in all three widths.
        for (int i = 0; i < w; ++i) {
            uart_put_hex8_prog((v >> (8 * i)) & 0xff);
            puts_(" ");
        }
    }
    puts_("\r\n");
    return 0;
}

// Maps a partition name to its id and passes that to the flash writer, whose result is returned.
// An unknown name gives -2 and erases nothing.
int cmd_erase(int argc, char** argv)
{
    if (argc != 2) {
        puts_("partition needs to be specified!\r\n");
        return -1;
    }
    static const char* const names[] = {"bst", "ptb", "bld", "pba", "pri", "bak", "rmd", "rom", "dsp",
                                        "raw", "stg", "prf", "cal", "all"};
    // Runs parallel to names, so the two must change together. The ids equal the positions up to
    // 12; "all" at position 13 has id 14.
    static const int ids[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14};
    if (!bld_strcmp(argv[1], "boot")) {
        int rc = 0;
        for (int id = 0; id <= PART_DSP; ++id)
            rc = fwprog_erase_partition_prog(id);
        return rc;
    }
    for (int i = 0; i < 14; ++i)
        if (!bld_strcmp(argv[1], names[i]))
            return fwprog_erase_partition_prog(ids[i]);
    puts_("parition name not recognized!\r\n");
    return -2;
}

// Blocks over all chips, or 0 without NAND. The zero makes the loops in nand_erase and the bad
// block list run no pass at all.
uint32_t device_blocks()
{
    if (!nand_present_prog())
        return 0;
    const nand_param_t& p = nand_param_prog();
    return p.blocks_per_chip * p.chips;
}

// Ends in a carriage return without a line feed, so the next text is written over it on the same
// terminal line.
void progress(uint32_t done, uint32_t total)
{
    puts_(" ");
    uart_put_dec_prog(done);
    puts_("/");
    uart_put_dec_prog(total);
    puts_(" (");
    // The product is formed in 64 bits because done * 100 would overflow 32 bits from 42949673 on.
    // A total of zero is shown as 100 and never divided by.
    uart_put_dec_prog(total ? uint32_t(uint64_t(done) * 100 / total) : 100);
    puts_("%)\t\t\r");
}

// Erases a run of blocks without asking whether they are marked bad. It needs both numbers;
// otherwise it prints the usage with the device's block count and returns -1.
int cmd_nand_erase(int argc, char** argv)
{
    uint32_t first = 0, count = 0;
    if (argc != 3 || bld_parse_number(argv[1], &first) < 0 || bld_parse_number(argv[2], &count) < 0) {
        puts_("nand_erase [block] [blocks]!\r\n");
        puts_("Total blocks: ");
        uart_put_dec_prog(device_blocks());
        puts_("\r\n");
        return -1;
    }
    puts_("erase nand blocks including any bad blocks...\r\n");
    puts_("press enter to start!\r\n");
    puts_("press any key to terminate!\r\n");
    for (;;) {
        const int c = uart_getc_prog();
        if (c == '\r' || c == '\n' || c == 27)
            break;
        // Without this exit a closed console would leave the loop waiting for a key that can no
        // longer arrive.
        if (c < 0 && prog_console_closed())
            return -1;
    }
    const uint32_t total = device_blocks();
    uint32_t done = 0;
    // Stops at the count or at the end of the device, whichever comes first: block 1000 with count
    // 100 on a device of 1024 blocks erases 24. A key is looked for before each block, so an erase
    // already begun is finished.
    for (uint32_t b = first; done < count && b < total; ++b) {
        if (uart_key_ready_prog())
            break;
        // A failed block is reported and the run goes on; it still counts towards done.
        if (nand_erase_block_prog(b) < 0) {
            puts_("\r\nfailed at block ");
            uart_put_dec_prog(b);
            puts_("\r\n");
        }
        puts_(".");
        if (++done % 16 == 0)
            progress(done, count);
    }
    puts_("\r\ndone!\r\n");
    return 0;
}

// Jumps to code already in memory. Address 0 is accepted but does nothing and returns 0; other
// addresses must lie from EXEC_LOW up to the end of DRAM.
int cmd_exec(int argc, char** argv)
{
    uint32_t a = 0;
    if (argc < 2 || bld_parse_number(argv[1], &a) < 0) {
        puts_("address (eg. 0xc0100000) is required\r\n");
        return -1;
    }
    if (a == 0)
        return 0;
    // The image range ends with DRAM: an address past it would run whatever the bus answers.
    if (a < EXEC_LOW || a >= BLD_DRAM_END) {
        puts_("address out of range!\r\n");
        return -1;
    }
    puts_("jumping to 0x");
    uart_put_hex_prog(a);
    puts_(" ...\r\n");
    bld_leave_jump(a, 0, 0, 0);
    return 0;
}

int cmd_netboot(int argc, char** argv) { return bld_cmd_netboot(argc, argv); }
int cmd_ping(int argc, char** argv) { return bld_cmd_ping(argc, argv); }

// Translates the words into a mode, a target address and a jump flag for one call of
// bld_usb_download(). With no words the host decides what happens. The address stays at EXEC_LOW
// in every mode except a plain image download.
int cmd_usbdl(int argc, char** argv)
{
    uint32_t addr = EXEC_LOW, mode = USBDL_HOST;
    int jump = 0;
    if (argc > 3) {
        puts_("Invalid parameter\r\n");
        return -3;
    }
    if (argc >= 2) {
        const char* w = argv[1];
        if (!bld_strcmp(w, "fwprog")) {
            mode = USBDL_FWPROG;
            jump = 1;
        } else if (!bld_strcmp(w, "kernel")) {
            mode = USBDL_KERNEL;
            jump = 1;
        } else if (!bld_strcmp(w, "upload")) {
            mode = USBDL_UPLOAD;
        } else if (!bld_strcmp(w, "test")) {
            // "usbdl test" alone means the same as "usbdl test download".
            if (argc == 2 || !bld_strcmp(argv[2], "download")) {
                mode = USBDL_TEST;
            } else if (!bld_strcmp(argv[2], "pll")) {
                mode = USBDL_TEST_PLL;
            } else {
                puts_("Invalid test\r\n");
                return -1;
            }
        } else if (!bld_strcmp(w, "ext")) {
            puts_("Using external osc for USB\r\n");
            // Only changes the clock setting and returns; a transfer needs another usbdl command.
            bld_usb_set_ext_osc(true);
            return 0;
        } else {
            // Any word not known above is taken as an address, so a misspelt action ends here with
            // -2.
            if (bld_parse_number(w, &addr) < 0 || addr < 0xc0000000 || addr > 0xc4000000) {
                puts_("Invalid hex address\r\n");
                return -2;
            }
            mode = USBDL_IMAGE;
            // The image is started only on request, by "exec" or "1"; any other third word leaves
            // it loaded without a jump.
            jump = argc == 3 && (!bld_strcmp(argv[2], "exec") || !bld_strcmp(argv[2], "1"));
        }
    }
    puts_("Start transferring using USB...\r\n");
    const int n = bld_usb_download(addr, jump, mode);
    // A negative result is a failure, anything else is the number of bytes transferred.
    if (n < 0) {
        puts_("\r\ntransfer failed!\r\n");
        return -1;
    }
    puts_("\r\nSuccessfully transferred ");
    uart_put_dec_prog(uint32_t(n));
    puts_(" bytes.\r\n");
    return 0;
}

// The sender's program ends by flushing the terminal line, so what the bootloader prints at once
// after the last ACK never reaches the user's terminal. The result waits until the line has been
// quiet for a moment (bounded: a chattering line does not hold the prompt for ever).
void wait_for_quiet_line()
{
    constexpr uint32_t QUIET_MS = 1000, MOST_MS = 5000;
    const uint64_t start = timer_ms_prog();
    uint64_t last = start;
    // Measures silence from the last byte read. With one byte at 900 ms and none after it, the
    // loop ends at 1900 ms; with bytes arriving all the time it ends at 5000 ms. The bytes read
    // here are dropped, so they do not turn up as typed input.
    for (uint64_t now = start; now - last < QUIET_MS && now - start < MOST_MS && !prog_console_closed();
         now = timer_ms_prog()) {
        if (uart_getc_prog() >= 0)
            last = now;
    }
}

// Receives a file over the serial line, then either programs it as firmware, jumps to it, or just
// leaves it in memory. The address and the third word are checked before the transfer starts, so a
// typing error does not cost a whole download.
int cmd_xmdl(int argc, char** argv)
{
    uint32_t a = 0;
    const bool firmware = argc >= 2 && !bld_strcmp(argv[1], "firmware");
    if (firmware) {
        a = EXEC_LOW;
    } else {
        if (argc < 2 || bld_parse_number(argv[1], &a) < 0) {
            puts_("address (eg. 0xc0100000) is required\r\n");
            return -1;
        }
        if (argc >= 3 && bld_strcmp(argv[2], "exec")) {
            puts_("3rd argument must be exec...\r\n");
            return -2;
        }
        // Has to come before the room is computed: the subtraction below is unsigned, and an
        // address above BLD_IMAGE_HIGH would wrap it to a huge size.
        if (!bld_image_range_ok(a, 1)) {
            puts_("address out of range!\r\n");
            return -3;
        }
    }
    puts_("download to 0x");
    uart_put_hex_prog(a);
    puts_("\r\n");
    puts_("start sending using the XMODEM protocol...\r\n");
    puts_("  press ^X to quit\r\n");
    // Whatever the sender offers, nothing lands past the area images may occupy.
    const uint32_t room = BLD_IMAGE_HIGH - a;
    // The smaller of the two limits applies. An address 0x1000 below BLD_IMAGE_HIGH allows 0x1000
    // bytes, whatever XMODEM_MAX says.
    const int n = xmodem_receive(a, room < XMODEM_MAX ? room : XMODEM_MAX);
    // Comes before the result is tested, so the failure message is held back in the same way as
    // the success message.
    wait_for_quiet_line();
    if (n < 0) {
        puts_("\r\ndownload failed!\r\n");
        return -1;
    }
    puts_("\r\nsuccessfully received ");
    uart_put_dec_prog(uint32_t(n));
    puts_(" bytes.\r\n");
    if (firmware)
        return fwprog_from_memory_prog(prog_dram(a), uint32_t(n));
    // A third word can only be "exec" at this point: other words were refused above, and the
    // firmware case has already returned.
    if (argc >= 3 && a != 0) {
        puts_("jumping to 0x");
        uart_put_hex_prog(a);
        puts_(" ...\r\n");
        bld_leave_jump(a, 0, 0, 0);
    }
    return 0;
}

// Shared body of r8, r16 and r32; w is the width in bytes. Each kind of refusal has its own code:
// -3 for the word count, -1 for an unreadable address, -2 for one out of range.
int cmd_read(int argc, char** argv, int w, const char* usage)
{
    uint32_t a = 0;
    if (argc != 2) {
        puts_(usage);
        return -3;
    }
    if (bld_parse_number(argv[1], &a) < 0) {
        puts_("invalid address!\r\n");
        return -1;
    }
    // Tests the last byte as well as the first. A 32-bit read two bytes before the end of DRAM
    // starts inside the window but ends beyond it, and is refused.
    if (!mem_ok(a) || !mem_ok(a + uint32_t(w) - 1)) {
        puts_("address out of range!\r\n");
        return -2;
    }
    const uint32_t v = mem_read(a, w);
    puts_("0x");
    uart_put_hex_prog(a);
    puts_("  :  0x");
    // Highest byte first, so the value reads as one number; dump prints the same bytes in the
    // opposite order.
    for (int i = w - 1; i >= 0; --i)
        uart_put_hex8_prog((v >> (8 * i)) & 0xff);
    puts_("\r\n");
    return 0;
}
// These wrappers only fix the width and the usage text, which names the command actually typed.
int cmd_r8(int c, char** v) { return cmd_read(c, v, 1, "Type 'help r8' for help\r\n"); }
int cmd_r16(int c, char** v) { return cmd_read(c, v, 2, "Type 'help r16' for help\r\n"); }
int cmd_r32(int c, char** v) { return cmd_read(c, v, 4, "Type 'help r32' for help\r\n"); }

// Shared body of w8, w16 and w32. The value is checked last and written only once everything has
// passed; there is no read-back.
int cmd_write(int argc, char** argv, int w, const char* usage, const char* bad_addr)
{
    uint32_t a = 0, v = 0;
    if (argc != 3) {
        puts_(usage);
        return -1;
    }
    if (bld_parse_number(argv[1], &a) < 0) {
        puts_(bad_addr);
        return -1;
    }
    if (!mem_ok(a) || !mem_ok(a + uint32_t(w) - 1)) {
        puts_("address out of range!\r\n");
        return -2;
    }
    if (bld_parse_number(argv[2], &v) < 0) {
        puts_("incorrect value!\r\n");
        return -3;
    }
    // Refuses values with bits above the width: for w8, 0xff >> 8 is 0 and passes, while 0x100 >>
    // 8 is 1 and returns -4. The test on w comes first because shifting a 32-bit value by 32 is
    // undefined.
    if (w < 4 && v >> (8 * w)) {
        puts_("value out of range!\r\n");
        return -4;
    }
    mem_write(a, w, v);
    return 0;
}
int cmd_w8(int c, char** v) { return cmd_write(c, v, 1, "Type 'help w8' for help\r\n", "incorrect address!\r\n"); }
int cmd_w16(int c, char** v) { return cmd_write(c, v, 2, "Type 'help w16' for help\r\n", "invalid address!\r\n"); }
int cmd_w32(int c, char** v) { return cmd_write(c, v, 4, "Type 'help w32' for help\r\n", "invalid address!\r\n"); }

int cmd_reboot(int argc, char**)
{
    // Extra words are refused, so a line that was meant for something else does not restart the
    // board.
    if (argc > 1) {
        puts_("reboot does not accept arguments\r\n");
        return -1;
    }
    bld_leave_reboot();
    return 0;
}

// Resets the user's terminal, not the board. ESC c is the terminal's full reset; the 100 line
// breaks push old text out of view, and the second reset starts again from a fresh screen.
int cmd_reset(int argc, char**)
{
    if (argc > 1) {
        puts_("reset does not accept arguments\r\n");
        return -1;
    }
    puts_("          ");
    uart_putc_prog(27);
    puts_("c");
    for (int i = 0; i < 100; ++i)
        puts_("\r\n");
    uart_putc_prog(27);
    puts_("c");
    return 0;
}

// Clears the whole field first, so a shorter text leaves no remains of the old one: "ABC" in a
// 32-byte field gives 3 letters and 29 zeros. A text that fills the field has no terminator, so
// readers must stop at the field's size.
void copy_field(uint8_t* field, uint32_t size, const char* s)
{
    std::memset(field, 0, size);
    for (uint32_t i = 0; i < size && s[i]; ++i)
        field[i] = uint8_t(s[i]);
}

// Changes one field of the partition table: find its description, load the whole table, alter the
// copy in memory, write the table back. A value that cannot be parsed returns before the write, so
// the table in flash stays as it was.
int cmd_setenv(int argc, char** argv)
{
    struct field_t {
        const char* name;
        char kind; // s text, f flag, i address, n number, m mac, c command line
        uint32_t at, size;
    };
    // Adding a parameter takes one row here, provided one of the existing kinds suits it. The kind
    // selects the parser, while the offset and size say where the result goes.
    static const field_t fields[] = {
        {"sn", 's', ptb_t::SN, 32},           {"usbdl_mode", 'f', ptb_t::USBDL_MODE, 1},
        {"auto_boot", 'f', ptb_t::AUTO_BOOT, 1}, {"cmdline", 'c', ptb_t::CMDLINE, 512},
        {"eth_mac", 'm', ptb_t::ETH_MAC, 6},  {"lan_ip", 'i', ptb_t::LAN_IP, 4},
        {"lan_mask", 'i', ptb_t::LAN_MASK, 4}, {"lan_gw", 'i', ptb_t::LAN_GW, 4},
        {"auto_dl", 'f', ptb_t::AUTO_DL, 1},  {"tftpd", 'i', ptb_t::TFTPD, 4},
        {"pri_addr", 'n', ptb_t::PRI_ADDR, 4}, {"pri_file", 's', ptb_t::PRI_FILE, 32},
        {"pri_comp", 'f', ptb_t::PRI_COMP, 1}, {"rmd_addr", 'n', ptb_t::RMD_ADDR, 4},
        {"rmd_file", 's', ptb_t::RMD_FILE, 32}, {"rmd_comp", 'f', ptb_t::RMD_COMP, 1},
        {"dsp_addr", 'n', ptb_t::DSP_ADDR, 4}, {"dsp_file", 's', ptb_t::DSP_FILE, 32},
        {"dsp_comp", 'f', ptb_t::DSP_COMP, 1},
    };
    const field_t* f = nullptr;
    if (argc >= 3)
        for (const field_t& x : fields)
            if (!bld_strcmp(x.name, argv[1]))
                f = &x;
    if (!f) {
        puts_("Type 'help setenv' for help\r\n");
        return -1;
    }
    uint8_t* t = bld_ptb();
    if (fwprog_get_ptb_prog(t) < 0) {
        puts_("PTB load error!\r\n");
        return -1;
    }
    // Start of the field inside the loaded table; each case below writes through this pointer.
    uint8_t* p = t + f->at;
    uint32_t v = 0;
    switch (f->kind) {
    case 's': copy_field(p, f->size, argv[2]); break;
    // Only the exact text "1" sets a flag. Everything else, "yes" included, clears it.
    case 'f': *p = !bld_strcmp(argv[2], "1") ? 1 : 0; break;
    case 'c': {
        char line[ptb_t::CMDLINE_SIZE];
        // The dispatcher cut the line at its spaces, so the remaining words have to be joined
        // again. The other kinds use argv[2] alone.
        bld_join_words(line, sizeof line, argc - 2, argv + 2);
        copy_field(p, f->size, line);
        break;
    }
    case 'm': {
        // The network layer's own forms; text left after the sixth byte is no address.
        uint8_t mac[6];
        if (bld_parse_mac(argv[2], mac) != 0) {
            puts_("hwaddr error!\r\n");
            return -1;
        }
        // Parsed into a local array first and copied only when complete, so a refused address
        // leaves no partial bytes in the shared table buffer.
        std::memcpy(p, mac, sizeof mac);
        break;
    }
    case 'i': {
        // Stored as the stack keeps it: the four numbers in order, network byte order.
        uint8_t ip[4];
        if (bld_parse_ipv4(argv[2], ip) != 0) {
            puts_("IP addr error!\r\n");
            return -1;
        }
        std::memcpy(p, ip, sizeof ip);
        break;
    }
    default:
        if (bld_parse_number(argv[2], &v) < 0) {
            puts_("incorrect value!\r\n");
            return -1;
        }
        put32(p, v);
        break;
    }
    if (fwprog_set_ptb_prog(t) < 0) {
        puts_("PTB save error!\r\n");
        return -1;
    }
    return 0;
}

// Fills a range with a repeated pattern. The dash and the colon must be words of their own, which
// gives exactly seven: "setmem 32 0xc0100000 - 0xc010000f : 0" has that form and makes four word
// writes.
int cmd_setmem(int argc, char** argv)
{
    if (argc != 7) {
        puts_("Type 'help setmem' for help\r\n");
        return -1;
    }
    if (bld_strcmp(argv[3], "-") || bld_strcmp(argv[5], ":")) {
        puts_("syntax error!\r\n");
        return -1;
    }
    const int w = width_of(argv[1]);
    uint32_t start = 0, end = 0, pat = 0;
    if (!w) {
        puts_("2nd argument must be [8|16|32]!\r\n");
        return -1;
    }
    if (bld_parse_number(argv[2], &start) < 0) {
        puts_("invalid start address!\r\n");
        return -1;
    }
    if (!mem_ok(start)) {
        puts_("start address out of range!\r\n");
        return -1;
    }
    if (bld_parse_number(argv[4], &end) < 0) {
        puts_("incorrect ending address\r\n");
        return -1;
    }
    // Same rule as in dump: a range may not cross from one window into another.
    if (!mem_ok(end) || (end >> 28) != (start >> 28)) {
        puts_("end address out of range!\r\n");
        return -1;
    }
    if (end < start) {
        puts_("end address must be larger than ");
        puts_("start address\r\n");
        return -1;
    }
    // The pattern must fit the width, as in the single writes; 0x1ff is refused in 8-bit mode.
    if (bld_parse_number(argv[6], &pat) < 0 || (w < 4 && pat >> (8 * w))) {
        puts_("invalid pattern!\r\n");
        return -1;
    }
    // Runs while the unit's first address is not past the inclusive end, and also stops if the
    // address wraps. The start is used as typed, without the rounding that dump does.
    for (uint32_t a = start; a <= end && a >= start; a += uint32_t(w))
        mem_write(a, w, pat);
    return 0;
}

// Lists bad blocks grouped by kind. It goes through the device once per kind and prints as it
// finds, which costs three scans but needs no array of block numbers.
int show_bb()
{
    // Lists kept small on the bootloader's stack: counts are what a user reads first.
    uint32_t counts[3] = {0, 0, 0};
    const uint32_t total = device_blocks();
    static const char* const titles[3] = {"----- Initial bad blocks -----", "\r\n----- Late developed bad blocks -----",
                                          "\r\n----- Other bad blocks -----"};
    for (int kind = 0; kind < 3; ++kind) {
        uint32_t n = 0;
        for (uint32_t b = 0; b < total; ++b) {
            const int k = nand_check_bad_block_prog(b);
            // Turns the driver's answer into a list index: 1 is initial, 2 is late developed, any
            // other non-zero value is "other", and 0, a good block, becomes -1 and matches no
            // list.
            const int slot = k == 1 ? 0 : k == 2 ? 1 : k ? 2 : -1;
            if (slot != kind)
                continue;
            // The title waits for the first hit, so a kind with no blocks prints nothing.
            if (n == 0)
                puts_(titles[kind]);
            // Ten numbers to a row: the 1st, 11th and 21st begin a new line, the others follow a
            // tab.
            puts_(n % 10 == 0 ? "\r\n" : "\t");
            uart_put_dec_prog(b);
            // Caps each list at 2048 blocks, and with it the count that goes into the total.
            if (++n == 2048)
                break;
        }
        counts[kind] = n;
    }
    const uint32_t sum = counts[0] + counts[1] + counts[2];
    if (sum) {
        puts_("\r\nTotal bad blocks: ");
        uart_put_dec_prog(sum);
        puts_("\r\n");
    } else {
        puts_("\r\nNo bad blocks\r\n");
    }
    return 0;
}

// Prints one group of properties chosen by its single argument. An unknown word returns -2, a
// wrong number of words -1.
int cmd_show(int argc, char** argv)
{
    if (argc != 2) {
        puts_("requires an argument!\r\n");
        return -1;
    }
    const char* w = argv[1];
    if (!bld_strcmp(w, "logo")) {
        bld_print_banner();
        return 0;
    }
    if (!bld_strcmp(w, "flash")) {
        const uint32_t flags = rct_boot_mode_prog();
        // The layout is shown only in the NAND or USB boot mode with NAND present; otherwise the
        // command returns -2 without a message.
        if ((flags != PROG_MEDIA_NAND && flags != PROG_MEDIA_USB) || !nand_present_prog())
            return -2;
        const nand_param_t& p = nand_param_prog();
        puts_("RCT configured to NAND mode\r\nmain size: ");
        uart_put_dec_prog(p.page_size);
        puts_("\r\npages per block: ");
        uart_put_dec_prog(p.pages_per_block);
        puts_("\r\n");
        // Indexed by partition id, so it needs an entry for every id below PART_COUNT. The null
        // entry leaves that partition out of the listing.
        static const char* const labels[] = {"BST", nullptr, "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};
        for (int id = 0; id < PART_COUNT; ++id) {
            if (!labels[id])
                continue;
            puts_(labels[id]);
            puts_(" partition blocks: ");
            uart_put_dec_prog(p.part[id].start);
            puts_(" - ");
            // The second number is start plus count, the first block after the partition: start 10
            // with 4 blocks prints "10 - 14".
            uart_put_dec_prog(p.part[id].start + p.part[id].count);
            puts_("\r\n");
        }
        return 0;
    }
    if (!bld_strcmp(w, "ptb")) {
        uint8_t* t = bld_ptb();
        fwprog_get_ptb_prog(t);
        bld_print_ptb_entries(t);
        puts_("S/N: ");
        // The serial number may fill all 32 bytes without a terminator, so the loop is bounded by
        // the size as well as by a zero byte.
        for (uint32_t i = 0; i < 32 && t[ptb_t::SN + i]; ++i)
            uart_putc_prog(char(t[ptb_t::SN + i]));
        puts_("\r\nusbdl_mode: ");
        uart_put_dec_prog(t[ptb_t::USBDL_MODE]);
        puts_("\r\nauto_boot: ");
        uart_put_dec_prog(t[ptb_t::AUTO_BOOT]);
        puts_("\r\ncmdline: \"");
        for (uint32_t i = 0; i < ptb_t::CMDLINE_SIZE - 1 && t[ptb_t::CMDLINE + i]; ++i)
            uart_putc_prog(char(t[ptb_t::CMDLINE + i]));
        puts_("\"\r\n");
        return 0;
    }
    if (!bld_strcmp(w, "bb"))
        return show_bb();
    if (!bld_strcmp(w, "netboot"))
        return bld_show_netboot();
    puts_("show '");
    puts_(w);
    puts_("' is not recognized...\r\n");
    return -2;
}

} // namespace

// Links the array in its written order and sets the head. Running it again gives the same list, so
// an explicit call and the dispatcher's own do not conflict.
void bld_cmd_list_init()
{
    constexpr int n = sizeof g_cmds / sizeof g_cmds[0];
    for (int i = 0; i < n; ++i)
        g_cmds[i].next = i + 1 < n ? &g_cmds[i + 1] : nullptr;
    g_head = &g_cmds[0];
}

// Runs one input line and returns the handler's result. The line is cut up in place and the words
// point into it, so it must be writable and stay valid until the handler returns. An empty or
// blank line returns 0 without a message.
int bld_cmd_dispatch(char* line)
{
    if (!g_head)
        bld_cmd_list_init();
    char* words[MAX_WORDS];
    int argc = 0;
    // Tabs become spaces first, so the splitting below has one separator to look for.
    for (char* p = line; *p; ++p)
        if (*p == '\t')
            *p = ' ';
    for (char* p = line; *p;) {
        while (*p == ' ')
            ++p;
        if (!*p)
            break;
        if (argc == MAX_WORDS) {
            // Words past the array are cut off rather than written beyond it.
            *p = 0;
            break;
        }
        words[argc++] = p;
        while (*p && *p != ' ')
            ++p;
        // Ends the word by overwriting the space after it. At the end of the line the existing
        // terminator serves, and p must not move past it.
        if (*p)
            *p++ = 0;
    }
    if (!argc)
        return 0;
    // Only as many characters as were typed are compared, so "du" is enough for dump. The word
    // cannot be empty here, which matters because a length of 0 would match every name.
    const uint32_t len = bld_strlen(words[0]);
    const bld_cmd_t* found = nullptr;
    int matches = 0;
    // Does not stop at the first hit, because a second one makes the word ambiguous. "re" fits
    // both reboot and reset and is reported as not recognized.
    for (const bld_cmd_t* c = g_head; c; c = c->next) {
        // An entry without the expected tag ends the lookup before its name pointer is used, even
        // if an earlier entry had matched.
        if (c->magic != CMD_MAGIC)
            return -1;
        if (!bld_strncmp(c->name, words[0], len)) {
            found = c;
            ++matches;
        }
    }
    if (matches == 1)
        return found->handler(argc, words);
    puts_("'");
    puts_(words[0]);
    puts_("' is not a recognized command!  ");
    puts_("Type 'help' for help...\r\n");
    return -1;
}
