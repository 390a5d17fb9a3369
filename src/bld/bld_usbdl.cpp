// The USB download protocol over the bootloader's USB driver: command blocks on the bulk OUT
// endpoint, responses on the bulk IN endpoint, images landing straight at their target.
#include "src/bld/bld_usbdl.h"

#include <cstring>

#include "sim/soc/regs.h"
#include "src/bld/bld.h"
#include "src/bld/bld_internal.h"
#include "src/bld/bld_irq.h"
#include "src/bld/bld_usb.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/prog/prog_part.h"
#include "src/prog/prog_plat.h"

using namespace fwfmt;

namespace {

// Runs the download protocol as a loop over the USB driver's event ring. Bulk OUT packets are
// command blocks until a command opens a data phase; they then land directly at the target until a
// short packet ends it, and a CRC over the result decides the response. Uploads leave one packet
// per pass. All state sits in one global context that bld_udc_init clears, so the mode is set
// before that call and a target after it. When the downloads are over, the controller is quieted
// and the CPU may jump to the loaded image.
constexpr uint32_t REGION_AREA = 0xc1000000;
constexpr uint32_t RETURN_WORD = 0xc00ffffc;
constexpr uint32_t EXEC_LOW = 0xc0100000;
constexpr uint32_t RCT_USB_POWER = 0x70170050;
// Where the four files of the kernel mode go; each file's area ends where the next begins.
constexpr uint32_t KERNEL_ADDR = 0xc0100000, CODE_ADDR = 0xc3e00000, MEMD_ADDR = 0xc3f00000,
                   DEFAULT_BIN_ADDR = 0xc3eb9c00;
constexpr uint32_t FILE_STARTS[] = {CODE_ADDR, DEFAULT_BIN_ADDR, MEMD_ADDR};

enum : uint32_t { RX_COMMAND = 0, RX_DATA = 1, RX_IGNORE = 2 };

struct usbdl_state {
    bld_usbdl_ctx_t ctx;
    uint32_t rx_state;
    uint32_t next;      // where the next data packet lands
    uint32_t limit;     // the end of the target's area: no packet lands past it
    uint32_t packets;   // for the spinner
    uint32_t spin_at;
    bool kernel_mode;
    bool refused;       // the last data phase was refused (bad target, past its area)
    bool ep0_last_sent;
};
usbdl_state g;

void puts_(const char* s) { uart_puts_prog(s); }

void spinner()
{
    static constexpr char WHEEL[4] = {'\\', '|', '/', '-'};
    uart_putc_prog('\b');
    uart_putc_prog(WHEEL[g.spin_at++ % 4]);
}

void poll() { (void)readl(0x60003000); } // a dispatch point: the USB interrupt comes in here

// The line is masked because the handler books completions on the slot at rd. A caller's reference
// to the entry reads zeros afterwards, so it must take what it needs first.
void finish_entry()
{
    bld_udc_ring_t& r = bld_udc_ring();
    bld_udc_mask();
    r.entry[r.rd] = {};
    r.rd = (r.rd + 1) % UDC_RING_SIZE;
    bld_udc_unmask();
}

// In kernel mode, finds the nearest file start above target, so that one file cannot run into the
// next: an image at 0xc0100000 ends by 0xc3e00000, one at 0xc3e00000 by 0xc3eb9c00. BLD_IMAGE_HIGH
// is the bound when no start lies between.
uint32_t area_end(uint32_t target)
{
    uint32_t end = BLD_IMAGE_HIGH;
    if (g.kernel_mode)
        for (uint32_t s : FILE_STARTS)
            if (s > target && s < end)
                end = s;
    return end;
}

bool dram_word_ok(uint32_t a) { return a % 4 == 0 && a >= BLD_BASE && a <= BLD_DRAM_END - 4; }

void arm_next()
{
    if (g.rx_state == RX_DATA)
        bld_udc_arm_rx(g.next);
    else
        bld_udc_arm_rx(UDC_EP1_OUT_DATA); // commands, and the scratch of ignored data
}

// Puts what the host selected where an upload can read it and records its address and length.
// *failed is cleared only on success, and a return of 0 alone is no failure: a memory range of
// length 0 succeeds.
uint32_t region_prepare(uint32_t sel, uint32_t p4, uint32_t p5, bool* failed)
{
    *failed = true;
    if (sel == 1) {
        // p4 is checked first, so BLD_DRAM_END - p4 cannot wrap; comparing p5 with that avoids the
        // sum p4 + p5, which could.
        if (p4 < BLD_BASE || p4 >= BLD_DRAM_END || p5 > BLD_DRAM_END - p4)
            return 0;
        g.ctx.upload_addr = p4;
        g.ctx.upload_len = p5;
        *failed = false;
        return p5;
    }
    uint8_t* table = bld_ptb();
    if (sel >= 10 && sel <= 15) {
        static constexpr int IDS[6] = {PART_BST, PART_BLD, PART_PRI, PART_RMD, PART_ROM, PART_DSP};
        const int id = IDS[sel - 10];
        if (fwprog_get_ptb_prog(table) < 0)
            return 0;
        ptb_entry_t e;
        std::memcpy(e.raw, table + ptb_entry_of(id) * ptb_entry_t::SIZE, ptb_entry_t::SIZE);
        if (e.empty() || e.img_len() > BLD_IMAGE_HIGH - REGION_AREA - 256)
            return 0;
        uint8_t* dst = prog_dram(REGION_AREA);
        // The upload begins with a 256-byte header, the raw table entry followed by zeros, and the
        // image comes after it. The size check above keeps room for both.
        std::memset(dst, 0, 256);
        std::memcpy(dst, e.raw, ptb_entry_t::SIZE);
        if (bld_nand_read_partition(id, dst + 256, e.img_len()) < 0)
            return 0;
        g.ctx.upload_addr = REGION_AREA;
        g.ctx.upload_len = e.img_len() + 256;
        *failed = false;
        return g.ctx.upload_len;
    }
    if (sel == 16) {
        if (fwprog_get_ptb_prog(table) < 0)
            return 0;
        std::memcpy(prog_dram(REGION_AREA), table, ptb_t::SIZE);
        g.ctx.upload_addr = REGION_AREA;
        g.ctx.upload_len = ptb_t::SIZE;
        *failed = false;
        return ptb_t::SIZE;
    }
    puts_("Unknown Get CMD=");
    uart_put_dec_prog(sel);
    puts_("\r\n");
    return 0;
}

void command_block(const uint8_t* b, uint32_t len)
{
    // Words the packet does not fully contain stay zero: 10 bytes fill only w[0] and w[1].
    uint32_t w[6] = {};
    for (uint32_t i = 0; i < 6 && 4 * i + 4 <= len; ++i)
        w[i] = get32(b + 4 * i);
    if (w[0] != USBDL_CMD_MAGIC) {
        puts_("Wrong signature 0x");
        uart_put_hex_prog(w[0]);
        puts_("\r\n");
        return;
    }
    const uint32_t p2 = w[2], p3 = w[3], p4 = w[4], p5 = w[5];
    switch (w[1]) {
    case 0: {
        uint32_t value = 0;
        // The flags stay until the next command 0 or 2. bld_usb_download ends the host modes on
        // 0x01 and takes jump_addr on 0x04.
        g.ctx.flags = p2;
        if (p2 & 0x02)
            g.ctx.target = p3;
        if (p2 & 0x04)
            g.ctx.jump_addr = p4;
        if (p2 & 0x08) {
            // The host's memory access stays inside DRAM; writes keep off the bootloader's own
            // megabyte.
            if (p3 == 1 && dram_word_ok(p4))
                value = get32(prog_dram(p4));
            else if (p3 == 2 && dram_word_ok(p4) && bld_image_range_ok(p4, 4))
                put32(prog_dram(p4), p5);
        }
        if (p2 & 0x10)
            g.ctx.done = 1;
        bld_udc_send_response(0, value, 0);
        break;
    }
    // Sends no response yet: that follows the data's short packet, from data_end or the RX_IGNORE
    // branch. The target was set earlier, by command 0 or bld_usbdl_image.
    case 1:
        g.ctx.expected_crc = p2;
        puts_("start to recv data, crc=0x");
        uart_put_hex_prog(p2);
        puts_("\r\n");
        g.packets = 0;
        g.refused = false;
        if (!bld_image_range_ok(g.ctx.target, 1)) {
            puts_("target address out of range!\r\n");
            g.refused = true;
            // The host sends its data regardless; left in RX_COMMAND, the loop would parse image
            // bytes as commands.
            g.rx_state = RX_IGNORE;
            break;
        }
        g.next = g.ctx.target;
        g.limit = area_end(g.ctx.target);
        g.rx_state = RX_DATA;
        break;
    case 2: {
        g.ctx.flags = p2;
        // Cleared first, so that a failed preparation leaves command 3 nothing to send.
        g.ctx.upload_addr = g.ctx.upload_len = 0;
        bool failed = false;
        const uint32_t n = region_prepare(p3, p4, p5, &failed);
        uint32_t crc = g.ctx.last_crc;
        if (n) {
            crc = crc32_prog(prog_dram(g.ctx.upload_addr), n);
            g.ctx.last_crc = crc;
        }
        bld_udc_send_response(failed ? 1 : 0, n, crc);
        break;
    }
    case 3:
        puts_("Start to send data ");
        uart_put_dec_prog(g.ctx.upload_len);
        puts_(" bytes...\r\n");
        // more is 1 so that in_interrupt advances buffer after each packet. The entry waits behind
        // the received one, which is still being handled.
        bld_udc_queue({1, UDC_KIND_EP1_SEND, UDC_EVENT_IN, g.ctx.upload_addr, g.ctx.upload_len, 0, 1});
        break;
    case 4: bld_udc_send_response(2, 0, 0); break;
    default:
        puts_("Unknown command ");
        uart_put_dec_prog(w[1]);
        puts_("\r\n");
        break;
    }
}

// The CRC is taken over DRAM once the last packet has landed. Match or not, the phase ends here,
// and the length goes into the total that bld_usb_download returns.
void data_end(uint32_t length)
{
    g.ctx.rx_len = length;
    g.ctx.total += length;
    const uint32_t crc = crc32_prog(prog_dram(g.ctx.target), length);
    puts_("totoal rcv data length = ");
    uart_put_dec_prog(length);
    puts_(" bytes, crc32 = 0x");
    uart_put_hex_prog(crc);
    puts_("\r\n");
    bld_udc_send_response(crc == g.ctx.expected_crc ? 0 : 1, 0, 0);
    g.ctx.done = 1;
    g.rx_state = RX_COMMAND;
}

// Handles one packet by state, then arms the next. Only a packet shorter than bulk ends a data
// phase, so an image of whole packets needs an empty one after it: 1024 bytes at 512 come as 512,
// 512 and 0, and the last gives buffer + 0 - target = 1024.
void received(uint32_t buffer, uint32_t len)
{
    const uint32_t bulk = bld_udc_bulk_size();
    switch (g.rx_state) {
    case RX_COMMAND: command_block(prog_dram(UDC_EP1_OUT_DATA), len); break;
    case RX_DATA:
        if (++g.packets % 100 == 0)
            spinner();
        if (len < bulk) {
            data_end(buffer + len - g.ctx.target);
            break;
        }
        g.next = buffer + (len & ~3u);
        // The next packet may be a full one: it is armed only where it fits the area.
        if (g.next > g.limit || g.limit - g.next < bulk) {
            puts_("\r\ndownload exceeds the target area!\r\n");
            g.refused = true;
            g.rx_state = RX_IGNORE;
        }
        break;
    case RX_IGNORE:
        // The rest of a refused download: swallowed until its short packet, then refused.
        if (len < bulk) {
            bld_udc_send_response(1, 0, 0);
            g.ctx.done = 1;
            g.rx_state = RX_COMMAND;
        }
        break;
    default:
        puts_("Unknown rx_state ");
        uart_put_dec_prog(g.rx_state);
        puts_("\r\n");
        break;
    }
    // out_interrupt closed the endpoint when this packet came, so nothing more arrives without
    // this call. It follows the switch because rx_state picks the buffer and the command block
    // must have been read.
    arm_next();
}

void print_banner()
{
    puts_("=============================\r\n");
    puts_("USB download Version 0.1\r\n");
    puts_("Built @ May 22 2014  10:41:17\r\n");
    puts_("=============================\r\n");
}

} // namespace

// bld_udc_init calls this after bld_usb_download has set kernel_mode, so that one field is carried
// over.
void bld_usbdl_reset_ctx()
{
    const bool kernel = g.kernel_mode;
    g = {};
    g.kernel_mode = kernel;
}

const bld_usbdl_ctx_t& bld_usbdl_ctx() { return g.ctx; }

// Serves the ring until done is set: by a finished or refused download, a completed or timed-out
// upload, or command 0's 0x10 flag. With a packet in flight or no entry waiting it only polls,
// since the interrupt handler changes both.
int usb_task()
{
    puts_("entering usb_task\r\n");
    g.ctx.done = 0;
    bld_udc_ring_t& r = bld_udc_ring();
    while (!g.ctx.done) {
        if (g.rx_state == RX_DATA) {
            bld_udc_mask();
            // Zero top bits mean the armed packet has not come yet. A SETUP stops the receiver, so
            // it is switched on again on each pass while waiting.
            if ((bld_udc_ep1_out_desc_status() & 0xc0000000) == 0)
                bld_udc_enable_rx_dma();
            bld_udc_unmask();
        }
        if (r.in_flight) {
            poll();
            continue;
        }
        bld_udc_entry_t& e = r.entry[r.rd];
        if (!e.valid) {
            poll();
            continue;
        }
        switch (e.kind) {
        case UDC_KIND_RX:
            received(e.buffer, e.remaining);
            finish_entry();
            break;
        case UDC_KIND_EP1_SEND:
            // Each pass sends one packet: 600 bytes at 512 go as 512 and 88, and the third pass
            // finds 0 left and finishes.
            if (e.remaining == 0) {
                const uint32_t len = g.ctx.upload_len;
                finish_entry();
                bld_udc_send_response(0, 0, 0);
                g.ctx.total += len;
                puts_("Send completed!\r\n");
                g.ctx.done = 1;
                break;
            }
            // Counted before sending, because bld_udc_send unmasks the line and the completion may
            // come in before it returns.
            ++r.in_flight;
            if (bld_udc_send(1, e.buffer, &e.remaining) < 0) {
                --r.in_flight;
                finish_entry();
                g.ctx.done = 1;
                break;
            }
            if (++g.packets % 100 == 0)
                spinner();
            break;
        case UDC_KIND_EP0_SEND:
            // Second pass of an answer: the entry is dropped and the receiver, stopped by the
            // SETUP, is started again.
            if (g.ep0_last_sent) {
                g.ep0_last_sent = false;
                finish_entry();
                bld_udc_mask();
                bld_udc_enable_rx_dma();
                bld_udc_unmask();
                break;
            }
            ++r.in_flight;
            if (bld_udc_send(0, e.buffer + e.done, &e.remaining) < 0)
                --r.in_flight;
            if (e.remaining < 64)
                g.ep0_last_sent = true;
            break;
        default:
            finish_entry();
            break;
        }
    }
    return 0;
}

// Must follow bld_udc_init, which would clear the target. The host can still move it with command
// 0.
int bld_usbdl_image(uint32_t address)
{
    puts_("Target address: 0x");
    uart_put_hex_prog(address);
    puts_("\r\n");
    g.ctx.target = address;
    return usb_task();
}

// Returns the bytes transferred, or -1 when a data phase was refused or the entry address is out
// of range. A nonzero jump makes address the entry point; otherwise only the host modes can supply
// one.
int bld_usb_download(uint32_t address, int jump, uint32_t mode)
{
    bld_irq_scope irq;
    if ((readl(RCT_USB_POWER) & 6u) != 6u)
        bld_usb_power_up();
    g.kernel_mode = mode == USBDL_KERNEL;
    bld_udc_init();
    bool refused = false;
    if (mode & (USBDL_FWPROG | USBDL_KERNEL))
        print_banner();
    if (mode == USBDL_HOST || mode == USBDL_UPLOAD) {
        while (!(g.ctx.flags & 0x01)) {
            usb_task();
            // Gathered after each round, because the next data command clears g.refused.
            refused |= g.refused;
        }
    } else if (mode == USBDL_FWPROG) {
        puts_("Download 1 firmware programming file\r\n");
        bld_usbdl_image(KERNEL_ADDR);
        refused = g.refused;
        puts_("firmware program is loaded\r\n");
    } else if (mode == USBDL_KERNEL) {
        puts_("Download 4 kernel files\r\n");
        bld_usbdl_image(KERNEL_ADDR);
        refused = g.refused;
        puts_("Prkernel is loaded\r\n");
        if (!(g.ctx.flags & 0x01)) {
            const struct {
                uint32_t addr;
                const char* msg;
            } files[] = {{CODE_ADDR, "code is loaded\r\n"}, {MEMD_ADDR, "memd is loaded\r\n"},
                         {DEFAULT_BIN_ADDR, "default_bin is loaded\r\n"}};
            for (const auto& f : files) {
                bld_usbdl_image(f.addr);
                refused |= g.refused;
                puts_(f.msg);
            }
        }
    } else if (mode == USBDL_IMAGE) {
        bld_usbdl_image(address);
        refused = g.refused;
    } else if (mode == USBDL_TEST) {
        puts_("USB download test:\r\n");
        uint32_t a = KERNEL_ADDR;
        for (int i = 1; i <= 100; ++i) {
            puts_("test #");
            uart_put_dec_prog(uint32_t(i));
            puts_("\r\n");
            bld_usbdl_image(a);
            a += 0x500000;
            // Keeps 9 MiB free below 0xc4000000: after 0xc3300000 comes 0xc3800000, which moves
            // back to 0xc0200000, so the second round starts 1 MiB above the first.
            if (a + 0x900000 > 0xc4000000)
                a -= 0x3600000;
        }
        puts_("test times=100\r\n");
    } else if (mode == USBDL_TEST_PLL) {
        puts_("[USB]: Test PLL\r\n");
        usb_task();
        puts_("Power down PLL and suspend PHY\r\n");
        writel(RCT_USB_POWER, readl(RCT_USB_POWER) & ~6u);
        puts_("Start waiting...\r\n");
        for (uint32_t i = 0; i < 0x4000000; ++i)
            asm volatile("" ::: "memory");
        puts_("Power on PLL and resume PHY\r\n");
        bld_usb_power_up();
        usb_task();
    }

    if (mode == USBDL_HOST || mode == USBDL_UPLOAD || (mode & (USBDL_FWPROG | USBDL_KERNEL)))
        bld_udc_mask_all_and_disconnect();
    bld_udc_mask();
    if (!jump)
        bld_udc_reset_registers();

    uint32_t entry = 0;
    if (jump)
        entry = address;
    else if ((mode == USBDL_HOST || mode == USBDL_UPLOAD) && (g.ctx.flags & 0x04))
        entry = g.ctx.jump_addr;
    // Tested before entry, so a refused image is not run.
    if (refused)
        return -1;
    if (entry) {
        // Only into DRAM past the bootloader: a host's word decides where the CPU goes.
        if (entry < EXEC_LOW || entry >= BLD_DRAM_END) {
            puts_("address out of range!\r\n");
            return -1;
        }
        puts_("Start to run...\r\n");
        put32(prog_dram(RETURN_WORD), BLD_BASE);
        bld_leave_jump(entry, BLD_BASE, 0, 0);
    }
    return int(g.ctx.total);
}

void bld_usbdl_boot(uint8_t usbdl_mode)
{
    puts_("core freq: ");
    uart_put_dec_prog(rct_get_core_freq_prog());
    puts_("\r\n");
    bld_usb_power_up();
    puts_("Entered USB download mode (");
    uart_put_dec_prog(usbdl_mode);
    puts_(")...\r\n");
    // Values other than 1 and 0x80 select host mode. jump is 1 below, so even then the run starts
    // at KERNEL_ADDR and not at the host's jump_addr.
    const uint32_t mode = usbdl_mode == 1 ? USBDL_KERNEL : usbdl_mode == 0x80 ? USBDL_FWPROG : USBDL_HOST;
    bld_usb_download(KERNEL_ADDR, 1, mode);
}
