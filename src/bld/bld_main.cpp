// The bootloader's main flow: platform set-up, the partition table's device block, the short
// wait that lets the user stop the automatic boot, the boot, and the command line.
#include <cstring>

#include "src/bld/bld.h"
#include "src/bld/bld_internal.h"
#include "src/bld/bld_net.h"
#include "src/bld/bld_usb.h"
#include "src/bld/bld_usbdl.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/prog/prog_nand.h"
#include "src/prog/prog_part.h"
#include "src/prog/prog_plat.h"
#include "sim/soc/regs.h"

using namespace fwfmt;

namespace {
constexpr uint32_t STOP_WAIT_MS = 50;
constexpr const char* kEntryNames[PTB_ENTRIES] = {"bst", "bld", "pri", "bak", "rmd", "rom", "dsp", "pba"};
constexpr int kEntryOrder[PTB_ENTRIES] = {0, 1, 7, 2, 3, 4, 5, 6}; // bst bld pba pri bak rmd rom dsp

} // namespace

void bld_print_ptb_entries(const uint8_t* table)
{
    for (int e : kEntryOrder) {
        ptb_entry_t x;
        std::memcpy(x.raw, table + e * ptb_entry_t::SIZE, ptb_entry_t::SIZE);
        if (x.empty())
            continue;
        uart_puts_prog(kEntryNames[e]);
        if (x.damaged()) {
            uart_puts_prog(": partition appears damaged...\r\n");
            continue;
        }
        uart_puts_prog(": 0x");
        uart_put_hex_prog(x.crc32());
        uart_puts_prog(" ");
        uart_put_dec_prog(x.ver_num() >> 16);
        uart_puts_prog(".");
        uart_put_dec_prog(x.ver_num() & 0xffff);
        uart_puts_prog(" \t(");
        const uint32_t year = x.ver_date() >> 16;
        if (year == 0)
            uart_puts_prog("0000");
        else
            uart_put_dec_prog(year);
        uart_puts_prog("/");
        uart_put_dec_prog((x.ver_date() >> 8) & 0xff);
        uart_puts_prog("/");
        uart_put_dec_prog(x.ver_date() & 0xff);
        uart_puts_prog(")\t0x");
        uart_put_hex_prog(x.mem_addr());
        uart_puts_prog(" 0x");
        uart_put_hex_prog(x.flag());
        uart_puts_prog(" (");
        uart_put_dec_prog(x.img_len());
        uart_puts_prog(")\r\n");
    }
}

void bld_print_banner()
{
    uart_puts_prog("\r\n"
                   "  +--------------------------------+\r\n"
                   "  |   ___   boot loader            |\r\n"
                   "  |  [o_o]  NAND - SD - USB - LAN  |\r\n"
                   "  +--------------------------------+\r\n"
                   "\r\n");
    const uint32_t core = rct_get_core_freq_prog();
    uart_puts_prog("core freq: ");
    uart_put_dec_prog(core);
    uart_puts_prog("\r\n");
    // The DRAM clock comes from the same PLL setting by the same formula.
    uart_puts_prog("dram freq: ");
    uart_put_dec_prog(core);
    uart_puts_prog("\r\n");
}

void bld_command_loop()
{
    char line[256];
    while (!bld_left()) {
        uart_puts_prog("tavboot> ");
        const int n = uart_getline_edit_prog(line, sizeof line, 0);
        if (n < 0)
            return; // the console closed (host only)
        if (n > 0)
            bld_cmd_dispatch(line);
    }
}

int bld_main()
{
    bld_reset_state();
    const uint32_t flags = rct_boot_mode_prog();
    rct_set_clock_divider_prog();
    rct_reset_pulse_prog();
    writel(0x60001000, readl(0x60001000) & ~2u);
    uart_init_prog();
    bld_cmd_list_init();

    uart_putc_prog(27);
    uart_puts_prog("[4l");
    uart_puts_prog("\r\n");

    if (!(flags & PROG_MEDIA_SM)) {
        if (!(flags & PROG_MEDIA_NAND)) {
            uart_puts_prog("Unknow boot device\r\n");
            return -1;
        }
        nand_init_prog();
    }

    uint8_t* t = bld_ptb();
    if (fwprog_get_ptb_prog(t) == 0 && get32(t + ptb_t::DEV_MAGIC) != PTB_MAGIC) {
        std::memset(t + ptb_t::DEV, 0, ptb_t::DEV_SIZE);
        t[ptb_t::AUTO_BOOT] = 1;
        std::memcpy(t + ptb_t::CMDLINE, PTB_DEFAULT_CMDLINE, bld_strlen(PTB_DEFAULT_CMDLINE));
        put32(t + ptb_t::DEV_MAGIC, PTB_MAGIC);
        if (fwprog_set_ptb_prog(t) == 0)
            uart_puts_prog("sanitized ptb.dev\r\n");
    }
    // A table read from erased flash has no terminator in its command line: the last place of
    // the field always ends it.
    t[ptb_t::CMDLINE + ptb_t::CMDLINE_SIZE - 1] = 0;

    const uint8_t auto_boot = t[ptb_t::AUTO_BOOT], usbdl = t[ptb_t::USBDL_MODE], auto_dl = t[ptb_t::AUTO_DL];
    bool stopped = false;
    if (auto_boot || usbdl)
        stopped = uart_wait_key_prog(STOP_WAIT_MS) != 0;

    // The device block asks for a USB download at start: taken when a host is on the cable.
    if (!stopped && usbdl && bld_udc_cable()) {
        bld_usbdl_boot(usbdl);
        if (bld_left())
            return bld_jumped_to() ? 1 : -2;
    }
    // Whatever the start did with the controller, it is left quiet and unpowered: the firmware
    // brings USB up itself, and a controller left on the bus would keep the host waiting on it.
    bld_usb_shutdown();
    if (!stopped && auto_boot) {
        char cmdline[ptb_t::CMDLINE_SIZE];
        std::memcpy(cmdline, t + ptb_t::CMDLINE, sizeof cmdline);
        if (bld_boot_select_hook(auto_boot) == 1)
            bld_boot_bios(cmdline, 0);
        else
            bld_boot_from_flash(cmdline, 0);
        if (bld_left())
            return bld_jumped_to() ? 1 : -2;
    }
    bld_net_init();
    if (!stopped && auto_dl) {
        uart_puts_prog("auto-boot from network\r\n");
        char cmdline[ptb_t::CMDLINE_SIZE];
        std::memcpy(cmdline, t + ptb_t::CMDLINE, sizeof cmdline);
        bld_netboot(cmdline);
        if (bld_left())
            return bld_jumped_to() ? 1 : -2;
    }

    bld_print_banner();
    bld_command_loop();
    if (bld_left())
        return bld_jumped_to() ? 1 : -2;
    return 0;
}
