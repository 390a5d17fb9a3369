// The SD/MMC host controller driver.
#include "src/fio/sd/sd_host.h"

#include <cstring>
#include <initializer_list>

#include "sim/soc/regs.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/fio/fio_ctrl.h"
#include "src/fio/sd/sd_debounce.h"
#include "src/fio/sd/sd_err.h"
#include "src/fio/sd/sd_media.h"
#include "src/peripheral/ctx_lock.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"

// Runs commands and DMA transfers on one SD controller block that two card slots share. A request
// checks the card, takes the bus, applies the slot's clock, starts the command, then sleeps on an
// event flag. The controller interrupt writes errors and the response into the request that
// `host->current` points to, and sets the flag bits that end the sleep. The card-detect interrupts
// can end it too, after resetting the controller. Initialisation must come first, because it
// creates the flag and publishes the host record the interrupt handler reads. `host->ios` keeps
// the last settings so that a reset can replay them.
const sd_board_gpio_t SD_BOARD_GPIO = {-1, -1, -1, -1, -1};

namespace {

constexpr int POLL_SPIN = 10;
constexpr int LINE_SPIN = 1000;
constexpr int LINE_SLEEPS = 1000;
// Boundary field value 7 in bits 12 to 14 of the block-size register: 4096 << 7 = 512 KB, which
// matches SD_DMA_WINDOW.
constexpr uint32_t BLKSZ_BOUNDARY_512K = 0x7000;

sd_host_t g_host0{};
sd_host_t* g_hosts[2] = {nullptr, nullptr};
uint32_t g_slot1_present = 0;

uint32_t reg(uint32_t off) { return SD_HOST_BASE + off; }

using cpu_lock = ctx_cpu_lock;

int slot_no(sd_host_t* host, sd_slot_t* slot) { return slot == &host->slot[1] ? 1 : 0; }

// The status enables let an event latch in the status register, and the signal enables let a
// latched event raise the interrupt. Both sets are needed, or the request's wait would end only by
// timeout.
void write_enables()
{
    sdtav_write16(reg(SDH_NSTS_EN), INT_NORMAL_ENABLES);
    sdtav_write16(reg(SDH_ESTS_EN), INT_ERROR_ENABLES);
    sdtav_write16(reg(SDH_NSIG_EN), INT_NORMAL_ENABLES);
    sdtav_write16(reg(SDH_ESIG_EN), INT_ERROR_ENABLES);
}

// These are 32-bit writes, so each enable write also clears the error half that sits in the upper
// 16 bits. Call write_enables() afterwards, or no event is reported.
void zero_status_and_enables()
{
    writel(reg(SDH_NSTS), 0xffffffff);  // write-1-to-clear both status halves
    writel(reg(SDH_NSTS_EN), 0);
    writel(reg(SDH_NSIG_EN), 0);
}

// The reset bits clear themselves when the controller has finished, so the poll must come before
// any other register is set. The reset also stops the clock and drops the power setting; callers
// that go on using a card must apply those again.
void full_reset_registers()
{
    sdtav_write8(reg(SDH_RESET), RST_ALL);
    sdtav_poll_reg(reg(SDH_RESET), 0xff, 1, 0, 0);
    sdtav_write8(reg(SDH_TIMEOUT), TIMEOUT_NORMAL);
    zero_status_and_enables();
    write_enables();
}

// Reads the pin by switching it to GPIO input for a moment and then giving it back to the
// controller. Interrupts are held off so that nothing else meets the pin in the wrong mode. Level
// 0 means a card is in; the starting value of 1 stands for an empty socket.
int cd0_level()
{
    cpu_lock l;
    gpio_config(SD_CD0_GPIO, GPIO_MODE_INPUT);
    uint16_t level = 1;
    gpio_get(SD_CD0_GPIO, &level);
    gpio_config(SD_CD0_GPIO, GPIO_MODE_HW);
    return level;
}

int gpio_level(int pin)
{
    uint16_t level = 0;
    gpio_get(unsigned(pin), &level);
    return level;
}

// Takes the upper half of the status word already shifted down. Several bits can be set at once
// and the order of the tests decides: 0x30 has both timeout and CRC set and gives SD_ERR_CRC. With
// no data bit set the result is SD_ERR_CTRL.
int32_t data_err(uint32_t e)
{
    if (e & (1u << 6)) return SD_ERR_END_BIT;
    if (e & (1u << 5)) return SD_ERR_CRC;
    if (e & (1u << 4)) return SD_ERR_TIMEOUT;
    return SD_ERR_CTRL;
}

// The same scheme for the command bits 0 to 2. An error word holding only data bits, such as 0x10,
// gives SD_ERR_CTRL here.
int32_t cmd_err(uint32_t e)
{
    if (e & (1u << 2)) return SD_ERR_END_BIT;
    if (e & (1u << 1)) return SD_ERR_CRC;
    if (e & (1u << 0)) return SD_ERR_TIMEOUT;
    return SD_ERR_CTRL;
}

// The controller drops the CRC byte of a 136-bit response, so its registers sit 8 bits too low.
// Shifting the whole value up by 8 restores the layout, with the top word in resp[0]. A 48-bit
// response is shifted as well: its 32-bit value is (resp[2] << 24) | (resp[3] >> 8).
void store_response(sd_cmd_t* cmd)
{
    const uint32_t r0 = readl(reg(SDH_RESP0)), r1 = readl(reg(SDH_RESP0 + 4));
    const uint32_t r2 = readl(reg(SDH_RESP0 + 8)), r3 = readl(reg(SDH_RESP0 + 12));
    cmd->resp[0] = (r3 << 8) | (r2 >> 24);
    cmd->resp[1] = (r2 << 8) | (r1 >> 24);
    cmd->resp[2] = (r1 << 8) | (r0 >> 24);
    cmd->resp[3] = r0 << 8;
}

// Low two bits give the length: 1 is 136 bits, 2 is 48 bits, 3 is 48 bits with busy. Bit 3 turns
// on the CRC check and bit 4 the index check. R1 is therefore 0x1a; R2 carries no command index,
// hence 0x09; the default 0x02 checks neither.
uint32_t resp_flags(uint32_t type)
{
    switch (type) {
    case SD_RSP_NONE: return 0x00;
    case SD_RSP_R1: case SD_RSP_R5: case SD_RSP_R6: case SD_RSP_R7: return 0x1a;
    case SD_RSP_R1B: case SD_RSP_R5B: return 0x1b;
    case SD_RSP_R2: return 0x09;
    default: return 0x02;
    }
}

// Whether the controller clocks the card: the internal clock on and stable, the SD clock enabled.
bool sd_clock_running()
{
    constexpr uint16_t on = CLK_INT_EN | CLK_INT_STABLE | CLK_SD_EN;
    return (sdtav_read16(reg(SDH_CLOCK)) & on) == on;
}

// Waits for the command or data line; false when it never frees.
bool wait_line_free(uint32_t mask)
{
    // Short busy times are caught by spinning, without giving up the CPU. Longer ones are waited
    // out below with up to 1000 delays, so the caller must be a task that may sleep.
    for (int i = 0; i < LINE_SPIN; ++i)
        if (!(readl(reg(SDH_PSTATE)) & mask))
            return true;
    for (int i = 0; i < LINE_SLEEPS; ++i) {
        if (!(readl(reg(SDH_PSTATE)) & mask))
            return true;
        dly_tsk(1);
    }
    return false;
}

} // namespace

bool sd_dma_reachable(const void* buf, uint32_t len)
{
    const auto base = reinterpret_cast<uintptr_t>(dram_virt(DRAM_PHYS_BASE));
    const auto p = reinterpret_cast<uintptr_t>(buf);
    // The subtractions are ordered so that nothing wraps: p + len could overflow for a large len,
    // while the remaining room cannot once p is known to lie inside. A zero length exactly at the
    // end of DRAM is accepted.
    return p >= base && p - base <= DRAM_SIZE && len <= DRAM_SIZE - (p - base);
}

// An unreachable buffer counts as crossing, so one answer tells the caller that the buffer cannot
// be given to the controller directly.
bool sd_dma_crosses(const void* buf, uint32_t len)
{
    if (!sd_dma_reachable(buf, len))
        return true;
    uint32_t a = dram_phys(buf);
    if (!a)
        a = uint32_t(reinterpret_cast<uintptr_t>(buf));
    // Compares the windows of the first and last byte. At window offset 0x7ff00, 0x100 bytes end
    // at 0x7ffff and fit, while 0x200 bytes end at 0x800ff and cross. The len test comes first
    // because len - 1 would step back before the buffer.
    return len && a / SD_DMA_WINDOW != (a + len - 1) / SD_DMA_WINDOW;
}

// The bus is read as whole words, so the wanted byte is shifted down: offset 0x29 reads the word
// at 0x28 and shifts by 8.
uint8_t sdtav_read8(uint32_t addr) { return uint8_t(readl(addr & ~3u) >> (8 * (addr & 3))); }
uint16_t sdtav_read16(uint32_t addr) { return uint16_t(readl(addr & ~3u) >> (8 * (addr & 2))); }
uint32_t sdtav_read32(uint32_t addr) { return readl(addr); }

// Sub-word writes through the 32-bit bus: the other bytes of the word are written back as read,
// except the software-reset byte, which reads back 0 once idle and must never be re-triggered.
void sdtav_write8(uint32_t addr, uint8_t v)
{
    const uint32_t base = addr & ~3u, sh = 8 * (addr & 3);
    uint32_t w = readl(base);
    // The clock, timeout and reset fields share this word. Writing RST_CMD to 0x2f keeps the lower
    // 24 bits and writes 0x02 in the top byte.
    if (base == reg(SDH_CLOCK))
        w &= 0x00ffffff;
    writel(base, (w & ~(0xffu << sh)) | (uint32_t(v) << sh));
}

void sdtav_write16(uint32_t addr, uint16_t v)
{
    const uint32_t base = addr & ~3u, sh = 8 * (addr & 2);
    uint32_t w = readl(base);
    if (base == reg(SDH_CLOCK))
        w &= 0x00ffffff;
    writel(base, (w & ~(0xffffu << sh)) | (uint32_t(v) << sh));
}

void sdtav_poll_reg(uint32_t addr, uint32_t mask, int width, int mode, uint32_t value)
{
    auto met = [&] {
        const uint32_t r = width == 1 ? sdtav_read8(addr) : width == 2 ? sdtav_read16(addr) : sdtav_read32(addr);
        return mode == 0 ? (r & mask) == value : (r & mask) != value;
    };
    // Bits that settle at once are caught by ten quick reads. After that the loop delays between
    // reads and returns only when the condition holds.
    for (int i = 0; i < POLL_SPIN; ++i)
        if (met())
            return;
    while (!met())
        dly_tsk(1);
}

sd_host_t* sdtav_get_host(int id) { return id >= 0 && id < 2 ? g_hosts[id] : nullptr; }

// The record, its operations and the event flag are set up before the interrupts are enabled,
// since the handlers use them. The media layer is registered last, when the controller can already
// serve requests.
void sdtav_init(int id)
{
    printk("Initialize TAV SD host controller %d", id);
    rct_set_sd_clk();
    if (id != 0)
        return;  // only controller 0 has a register block on this chip
    g_slot1_present = bootparam_exists("sdio", "enable") == 1 ? 1 : 0;
    sd_host_t* host = &g_host0;
    std::memset(host, 0, sizeof *host);
    g_hosts[0] = host;
    host->ops = sd_host_ops_t{
        .card_present = sdtav_card_present,
        .write_protect = sdtav_write_protect,
        .request = sdtav_request,
        .reset_lines = sdtav_reset_lines,
        .set_ios = sdtav_set_ios,
        .power_off = sdtav_power_off,
        .reset = sdtav_reset,
    };
    host->id = id;
    host->slot[0].media_state = -1;
    host->slot[1].media_state = -1;
    host->slot[1].index = 1;
    const T_CFLG cflg{.flgatr = TA_CLR, .iflgptn = 0};
    host->flag = acre_flg(&cflg);
    (void)sdtav_read16(reg(SDH_VERSION));

    full_reset_registers();
    sd_ios_t off{};
    // All settings are zero and neither slot is marked present, so this switches off both the card
    // clock and the power field.
    sdtav_set_ios(host, &off, &host->slot[0]);
    // Drops events latched since the reset, so that the first interrupt belongs to real work.
    zero_status_and_enables();
    write_enables();

    vic_set_irq_type(SD_IRQ_LINE, VIC_TRIG_HIGH);
    irq_request(SD_IRQ_LINE, 5, sdtav_isr, 0);
    irq_enable(SD_IRQ_LINE, sdtav_isr);
    // Both edges are needed because one handler serves insertion and removal and reads the level
    // to tell them apart.
    vic_set_irq_type(SD_CD0_IRQ_LINE, VIC_TRIG_BOTH);
    irq_request(SD_CD0_IRQ_LINE, 5, sdtav_cd0_isr, uintptr_t(host));
    irq_enable(SD_CD0_IRQ_LINE, sdtav_cd0_isr);
    if (SD_BOARD_GPIO.slot1_cd >= 0) {
        const unsigned g = unsigned(SD_BOARD_GPIO.slot1_cd);
        gpio_config(g, GPIO_MODE_INPUT);
        vic_set_irq_type(g + 32, VIC_TRIG_BOTH);
        irq_request(g + 32, 3, sdtav_cd1_isr, uintptr_t(host));
        irq_enable(g + 32, sdtav_cd1_isr);
    }
    if (SD_BOARD_GPIO.slot1_wp >= 0)
        gpio_config(unsigned(SD_BOARD_GPIO.slot1_wp), GPIO_MODE_INPUT);
    sdmmc_register_media(host);
}

// Slot 0 is judged by its pin. Slot 1 uses its pin if one is wired, and otherwise the boot
// parameter read at initialisation, so it then counts as permanently present or absent. Any other
// slot pointer falls back to the controller's own inserted bit.
int sdtav_card_present(sd_host_t* host, sd_slot_t* slot)
{
    if (slot == &host->slot[0])
        return cd0_level() == 0;
    if (slot == &host->slot[1]) {
        if (SD_BOARD_GPIO.slot1_cd < 0)
            return g_slot1_present ? 1 : 0;
        return gpio_level(SD_BOARD_GPIO.slot1_cd) == 0;
    }
    return (readl(reg(SDH_PSTATE)) & PS_CARD_INSERTED) ? 1 : 0;
}

int sdtav_write_protect(sd_host_t* host, sd_slot_t* slot)
{
    const int n = slot_no(host, slot);
    // The slot's interface has to be selected while its state is read, and must be released again
    // on the way out.
    fio_select(n == 0 ? FIO_IF_SD0 : FIO_IF_SD1, 1);
    int wp = 0;
    if (n == 1)
        wp = SD_BOARD_GPIO.slot1_wp >= 0 ? gpio_level(SD_BOARD_GPIO.slot1_wp) : 0;
    else
        wp = (readl(reg(SDH_PSTATE)) & PS_WP_LEVEL) ? 1 : 0;
    fio_release(1);
    return wp;
}

// Applies voltage, then clock, then power, and remembers the result in host->ios. The power step
// compares against the old host->ios, so that copy must be replaced last.
void sdtav_set_ios(sd_host_t* host, sd_ios_t* ios, sd_slot_t* slot)
{
    // Voltage.
    const uint32_t caps = readl(reg(SDH_CAPS));
    uint8_t volt = 0;
    if (ios->vdd) {
        // vdd is a bit number of the card's OCR. 23 passes both limits and gives 3.3 V; 18 gives
        // 3.0 V if the controller supports it and otherwise falls through to 3.3 V. Zero leaves
        // volt at 0.
        if (ios->vdd <= 5 && (caps & CAP_18V))
            volt = PWR_18V;
        else if (ios->vdd <= 20 && (caps & CAP_30V))
            volt = PWR_30V;
        else if (caps & CAP_33V)
            volt = PWR_33V;
    }
    if (volt) {
        // The supply stays switched on while the power field is on.
        const uint8_t on = host->ios.power ? uint8_t(PWR_ON) : uint8_t(0);
        sdtav_write8(reg(SDH_POWER), uint8_t(volt | on));
    } else if (!host->slot[0].present && !host->slot[1].present) {
        sdtav_write8(reg(SDH_POWER), 0);
    }
    // Clock.
    if (ios->clock == 0) {
        // Clears the divider and both enable bits, so the internal clock stops along with the
        // card's.
        sdtav_write16(reg(SDH_CLOCK), 0);
        ios->actual = 0;
        host->selected_rca = 0;  // no card's clock is applied any more: the next request sets it
    } else {
        const uint32_t base = rct_get_sd_freq();
        const uint64_t target = uint64_t(ios->clock) * 1000;
        uint32_t d = 0, freq = base;
        // Each candidate is half the divisor, with 0 meaning undivided. For a 48 MHz source and
        // 25000 kHz asked, 48 MHz is too fast and candidate 1 gives 24 MHz, so d is 1. If even 128
        // is too fast, it is used anyway.
        for (uint32_t cand : {0u, 1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u}) {
            d = cand;
            freq = cand == 0 ? base : base / (2 * cand);
            if (freq <= target)
                break;
        }
        // In Hz, whereas ios->clock is in kHz.
        ios->actual = freq;
        // Written without CLK_SD_EN, so the card sees no clock while the divider changes. The card
        // clock is let through only after the internal clock reports stable.
        sdtav_write16(reg(SDH_CLOCK), uint16_t((d << 8) | CLK_INT_EN));
        sdtav_poll_reg(reg(SDH_CLOCK), CLK_INT_STABLE, 2, 1, 0);
        sdtav_write16(reg(SDH_CLOCK), uint16_t(sdtav_read16(reg(SDH_CLOCK)) | CLK_SD_EN));
    }
    // Power switching.
    if (bool(ios->power) != bool(host->ios.power)) {
        const int n = slot_no(host, slot);
        const int gpio = host->id != 0 ? SD_BOARD_GPIO.host1_power
                                       : n == 0 ? SD_BOARD_GPIO.slot0_power : SD_BOARD_GPIO.slot1_power;
        if (!ios->power) {
            if (gpio >= 0)
                gpio_clr(unsigned(gpio));
            sdtav_write8(reg(SDH_POWER), 0);
        } else {
            if (gpio >= 0)
                gpio_set(unsigned(gpio));
            // The voltage was already chosen above, so the supply comes on at the right level.
            sdtav_write8(reg(SDH_POWER), uint8_t(sdtav_read8(reg(SDH_POWER)) | PWR_ON));
        }
    }
    host->ios = *ios;
}

// Both slots share one clock register, and selected_rca records whose clock it holds. A card
// without an address has rca 0, which cannot tell two slots apart, so its clock is applied on
// every request.
void sdtav_select_clock(sd_host_t* host, sd_slot_t* slot)
{
    if (host->selected_rca != slot->rca || slot->rca == 0) {
        sd_ios_t ios{.clock = uint32_t(slot->clock), .actual = 0, .vdd = 23, .bus_mode = 1, .power = 2};
        sdtav_set_ios(host, &ios, slot);
        host->selected_rca = slot->rca;
    }
}

// Rebuilds the controller after an error: the register reset loses clock and voltage, and the
// saved settings put them back. A copy is passed because set_ios() writes to its argument. It runs
// from tasks and from the interrupt handler, hence the lock.
void sdtav_reset(sd_host_t* host, sd_slot_t* slot)
{
    cpu_lock l;
    full_reset_registers();
    sd_ios_t ios = host->ios;
    ios.power = 2;
    sdtav_set_ios(host, &ios, slot);
}

// Frees a stuck command or data line without touching clock or power, then drops status left over
// from the aborted work.
void sdtav_reset_lines(sd_host_t*)
{
    sdtav_write8(reg(SDH_RESET), RST_CMD);
    sdtav_poll_reg(reg(SDH_RESET), RST_CMD, 1, 0, 0);
    sdtav_write8(reg(SDH_RESET), RST_DAT);
    sdtav_poll_reg(reg(SDH_RESET), RST_DAT, 1, 0, 0);
    writel(reg(SDH_NSTS), 0xffffffff);
}

void sdtav_power_off(sd_host_t* host, sd_slot_t* slot)
{
    cpu_lock l;
    sd_ios_t ios = host->ios;
    ios.clock = 0;
    ios.power = 0;
    sdtav_set_ios(host, &ios, slot);
}

// Nothing is returned: callers must look at both cmd->error and data->error, since some failures
// are written to only one of them. The caller sleeps until completion, so this must run in a task.
// The early exits come before fio_select() and so have nothing to release.
void sdtav_request(sd_host_t* host, sd_slot_t* slot, sd_request_t* req)
{
    sd_cmd_t* cmd = req->cmd;
    sd_data_t* data = req->data;
    if (!sdtav_card_present(host, slot)) {
        cmd->error = SD_ERR_NO_CARD;
        host->current = nullptr;
        return;
    }
    if (slot->unusable) {
        cmd->error = SD_ERR_UNUSABLE;
        host->current = nullptr;
        return;
    }
    // A card that identification has not given a clock yet (its insertion not handled, or the
    // slot reset since) would not hear the command: the controller does not send it.
    if (slot->clock <= 0) {
        cmd->error = SD_ERR_NO_CARD;
        if (data)
            data->error = SD_ERR_NO_CARD;
        host->current = nullptr;
        return;
    }
    const uint32_t size = data ? data->blksz * data->blocks : 0;
    uint32_t phys = 0;
    if (data) {
        // A zero-length transfer is checked as one byte, so its pointer must still lie inside
        // DRAM.
        if (!sd_dma_reachable(data->buf, size ? size : 1)) {
            cmd->error = SD_ERR_CTRL;  // a buffer outside DRAM no DMA engine can reach
            host->current = nullptr;
            return;
        }
        phys = dram_phys(data->buf);
        if (size && (phys / SD_DMA_WINDOW) != ((phys + size - 1) / SD_DMA_WINDOW)) {
            printk("WARNING: sdtav_request() crosses 512KB DMA boundary!");
            cmd->error = SD_ERR_CTRL;
            host->current = nullptr;
            return;
        }
    }
    const int n = slot_no(host, slot);
    fio_select(n == 0 ? FIO_IF_SD0 : FIO_IF_SD1, 1);
    // Applied after the bus is taken, because the other slot may have changed the clock while this
    // request waited.
    sdtav_select_clock(host, slot);
    // Tells the interrupt handler which slot to reset, and keeps a card removal in the other slot
    // from resetting the controller under this transfer.
    slot->active = 1;
    if (sdtav_card_present(host, slot))
        clr_flg(host->flag, 0);
    host->current = req;

    // The SD clock runs only while a command is in flight.
    sdtav_write16(reg(SDH_CLOCK), uint16_t(sdtav_read16(reg(SDH_CLOCK)) & ~CLK_SD_EN));
    uint8_t hc = uint8_t(sdtav_read8(reg(SDH_HOSTCTL)) & ~HC_HS);
    uint32_t mode = 0, blkcnt = 0, present = 0;
    uint8_t timeout = TIMEOUT_NORMAL;
    if (data) {
        if (data->flags & SD_DATA_8BIT)
            hc = uint8_t((hc | HC_8BIT) & ~HC_4BIT);
        else if (data->flags & SD_DATA_4BIT)
            hc = uint8_t((hc & ~HC_8BIT) | HC_4BIT);
        else
            hc = uint8_t(hc & ~(HC_8BIT | HC_4BIT));
        // Mode bits: 0x20 multi-block, 0x04 automatic stop command, 0x02 block count, 0x10 read,
        // 0x01 DMA. Commands 18 and 25 need the automatic stop; command 53 ends by its count, so
        // it goes without. The bus test commands move one block with a shorter timeout.
        switch (cmd->opcode) {
        case 18: case 25:
            blkcnt = data->blocks;
            mode = data->blocks ? 0x26 : 0;
            break;
        case 53:
            blkcnt = data->blocks;
            mode = 0x22;
            break;
        case 14: case 19:
            blkcnt = 1;
            timeout = TIMEOUT_BUSTEST;
            break;
        default:
            break;
        }
        if (!(data->flags & SD_DATA_WRITE))
            mode |= 0x10;
        mode |= 0x01;
        present = 0x20;
    }
    // A two-block read with command 18 and an R1 response gives 0x123a here and mode 0x37.
    const uint32_t cmdreg = (cmd->opcode << 8) | present | resp_flags(cmd->resp_type);
    sdtav_write16(reg(SDH_CLOCK), uint16_t(sdtav_read16(reg(SDH_CLOCK)) | CLK_SD_EN));

    bool bounce = false;
    // A data command needs the data line free, a plain one just the command line. On failure
    // nothing is sent and control goes straight to the common clean-up.
    if (!wait_line_free(data ? PS_DAT_INHIBIT : PS_CMD_INHIBIT)) {
        if (data)
            data->error = SD_ERR_DATA_LINE;
        else
            cmd->error = SD_ERR_CMD_LINE;
    } else {
        uint32_t dma = phys;
        if (data) {
            // A buffer that is not word-aligned goes through the fixed bounce area. An aligned one
            // is used directly and needs cache care: writes must reach DRAM before the controller
            // reads it, and reads must not be hidden by stale cache lines.
            if (phys & 3) {
                bounce = true;
                dma = SD_BOUNCE_PHYS;
                if (data->flags & SD_DATA_WRITE)
                    std::memcpy(dram_virt(SD_BOUNCE_PHYS), data->buf, size);
            } else if (data->flags & SD_DATA_WRITE) {
                clean_d_cache_region(data->buf, size);
            } else {
                flush_d_cache_region(data->buf, size);
            }
        }
        bool sent = false;
        {
            // A card pulled while this request waited for the bus or a line has had the
            // controller reset by the card-detect interrupt, its clock stopped: the command would
            // go nowhere. The check and the command are one step with interrupts held, so a
            // removal lands either before (no command, an error here) or after it (the reset
            // ends the wait below).
            cpu_lock l;
            // The busy phase of an earlier R1b command ends with a transfer-complete of its own;
            // once the lines are free, drop it so that it cannot end this request's wait.
            writel(reg(SDH_NSTS), NSTS_XFER_DONE);
            clr_flg(host->flag, 0);
            if (sdtav_card_present(host, slot) && sd_clock_running()) {
                sdtav_write8(reg(SDH_HOSTCTL), hc);
                if (data) {
                    sdtav_write8(reg(SDH_TIMEOUT), timeout);
                    writel(reg(SDH_SDMA), dma);
                    // 512-byte blocks with a count of 2 give 0x00027200: size 0x200, boundary
                    // 0x7000, count in the upper half.
                    writel(reg(SDH_BLKSZ), ((data->blksz & 0xfff) | BLKSZ_BOUNDARY_512K) | (blkcnt << 16));
                }
                writel(reg(SDH_ARG), cmd->arg);
                // Writing the command half starts the transfer, so this must stay the last
                // register write. The mode goes out in the same word.
                writel(reg(SDH_XFER), (data ? mode : 0) | (cmdreg << 16));
                sent = true;
            }
        }
        if (!sent) {
            cmd->error = SD_ERR_NO_CARD;
            if (data)
                data->error = SD_ERR_NO_CARD;
            host->current = nullptr;
            slot->active = 0;
            fio_release(1);
            return;
        }
        FLGPTN got = 0;
        // With data both bits are required, because the command can complete long before the last
        // block has moved.
        const ER ercd = twai_flg(host->flag, data ? (SD_FLG_CMD | SD_FLG_DATA) : SD_FLG_CMD, TWF_ANDW, &got,
                                 TMO(cmd->timeout));
        if (ercd != E_OK) {
            cmd->error = SD_ERR_WAIT;
            if (data) {
                data->error = SD_ERR_WAIT;
                // The DMA engine may still be moving data; the reset stops it before the caller
                // gets its buffer back.
                sdtav_reset(host, slot);
            }
            printk("sdtav_request wait failed cmd=%d ercd=%d", int(cmd->opcode), int(ercd));
        } else {
            sdtav_write16(reg(SDH_CLOCK), uint16_t(sdtav_read16(reg(SDH_CLOCK)) & ~CLK_SD_EN));
            // A card pulled during the transfer releases the wait without a completion: that is
            // a failure, never a success.
            if (!sdtav_card_present(host, slot)) {
                if (cmd->error == 0)
                    cmd->error = SD_ERR_NO_CARD;
                if (data && data->error == 0)
                    data->error = SD_ERR_NO_CARD;
            } else if (bounce && !(data->flags & SD_DATA_WRITE)) {
                // A read into an unaligned buffer has landed in the bounce area and reaches the
                // caller's memory only here.
                std::memcpy(data->buf, dram_virt(SD_BOUNCE_PHYS), size);
            }
        }
    }
    // Cleared before the bus is released, since the next owner will set its own request.
    host->current = nullptr;
    slot->active = 0;
    fio_release(1);
}

// Ends the wait in sdtav_request(). The line is level-triggered, so the status bits are cleared
// before the acknowledge, or the interrupt would fire again.
void sdtav_isr(uintptr_t)
{
    sd_host_t* host = g_hosts[0];
    const uint32_t w = readl(reg(SDH_NSTS));
    const uint32_t nsts = w & 0xffff, ests = w >> 16;
    if (nsts == 0 || !host) {
        irq_ack(SD_IRQ_LINE, sdtav_isr);
        return;
    }
    // A card interrupt stays asserted until the card itself is served and cannot be cleared
    // through the status register, so its enable is switched off instead.
    if ((nsts & NSTS_CARD_INT) && (sdtav_read16(reg(SDH_NSTS_EN)) & NSTS_CARD_INT))
        sdtav_write16(reg(SDH_NSTS_EN), uint16_t(sdtav_read16(reg(SDH_NSTS_EN)) & ~NSTS_CARD_INT));
    if (ests & (1u << 8))
        (void)sdtav_read16(reg(SDH_ACMD12_ERR));
    // Writes back just the bits that were read, so an event arriving meanwhile stays latched.
    writel(reg(SDH_NSTS), nsts | (ests << 16));
    if (nsts & NSTS_DMA) {
        const uint32_t b = (sdtav_read16(reg(SDH_BLKSZ)) >> 12) & 7;
        // Rewriting the address resumes a transfer paused at a boundary. With field value 7 the
        // address advances by 4096 << 7 = 0x80000.
        writel(reg(SDH_SDMA), readl(reg(SDH_SDMA)) + (4096u << b));
    }
    sd_request_t* req = host->current;
    sd_slot_t* slot = &host->slot[host->slot[1].active ? 1 : 0];
    if (nsts & NSTS_CMD_DONE) {
        if (req) {
            req->cmd->error = ests ? cmd_err(ests) : 0;
            if (ests)
                sdtav_reset(host, slot);
            store_response(req->cmd);
        }
        iset_flg(host->flag, SD_FLG_CMD);
    }
    if ((nsts & NSTS_XFER_DONE) && req && req->data) {
        req->data->error = ests ? data_err(ests) : 0;
        if (ests)
            sdtav_reset(host, slot);
        iset_flg(host->flag, SD_FLG_DATA);
    }
    // An error may arrive without any completion, so the missing flags are set here or the task
    // would sleep until its timeout. A command timeout (0x1) on a data request gives the command
    // SD_ERR_TIMEOUT and the data SD_ERR_CTRL.
    if (ests && !(nsts & NSTS_XFER_DONE)) {
        if (req && req->data) {
            req->data->error = data_err(ests);
            sdtav_reset(host, slot);
            iset_flg(host->flag, SD_FLG_DATA);
        }
        if (!(nsts & NSTS_CMD_DONE)) {
            if (req) {
                req->cmd->error = cmd_err(ests);
                sdtav_reset(host, slot);
                store_response(req->cmd);
            }
            iset_flg(host->flag, SD_FLG_CMD);
        }
    }
    irq_ack(SD_IRQ_LINE, sdtav_isr);
}

// A high level means the card is gone. Setting both flags wakes a waiting request, which then
// finds the socket empty and reports an error. The controller is reset only when the other slot is
// idle, because a full reset would break its transfer.
static void card_detect(sd_host_t* host, int n, int level)
{
    if (level) {
        if (!host->slot[1 - n].active) {
            cpu_lock l;
            iset_flg(host->flag, SD_FLG_CMD | SD_FLG_DATA);
            sdtav_write8(reg(SDH_RESET), RST_ALL);
            sdtav_poll_reg(reg(SDH_RESET), 0xff, 1, 0, 0);
            sdtav_write8(reg(SDH_TIMEOUT), TIMEOUT_NORMAL);
            zero_status_and_enables();
            write_enables();
        }
        if (n == 0)
            debou_isr_slot3_eject();
        else
            debou_isr_slot11_eject();
    } else if (n == 0) {
        debou_isr_slot3_insert();
    } else {
        debou_isr_slot11_insert();
    }
}

void sdtav_cd0_isr(uintptr_t arg)
{
    auto* host = reinterpret_cast<sd_host_t*>(arg);
    if (host)
        card_detect(host, 0, cd0_level());
    irq_ack(SD_CD0_IRQ_LINE, sdtav_cd0_isr);
}

void sdtav_cd1_isr(uintptr_t arg)
{
    auto* host = reinterpret_cast<sd_host_t*>(arg);
    if (host && SD_BOARD_GPIO.slot1_cd >= 0) {
        host->slot[1].index = 1;
        card_detect(host, 1, gpio_level(SD_BOARD_GPIO.slot1_cd));
        irq_ack(unsigned(SD_BOARD_GPIO.slot1_cd) + 32, sdtav_cd1_isr);
    }
}
