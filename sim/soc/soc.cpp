// The system-on-chip: every on-chip model, built fresh for each machine and mapped on the
// register bus at its address.
//
// Adding a model is a member of `models`, built with the handles it needs, and one line in the
// address map below.
#include "sim/soc/soc.h"

#include <array>

#include "sim/cpu/cp14.h"
#include "sim/cpu/cp15.h"
#include "sim/cpu/cpu_irq.h"
#include "sim/soc/sd_slot.h"
#include "sim/machine/machine.h"
#include "sim/soc/adc_rtc.h"
#include "sim/soc/bus.h"
#include "sim/soc/ddc_edid.h"
#include "sim/soc/ddrc.h"
#include "sim/soc/dma.h"
#include "sim/soc/dram.h"
#include "sim/soc/eth_mac.h"
#include "sim/soc/fio.h"
#include "sim/soc/gpio.h"
#include "sim/soc/hdmi.h"
#include "sim/soc/hostport.h"
#include "sim/soc/i2s.h"
#include "sim/soc/idc.h"
#include "sim/soc/intc.h"
#include "sim/soc/ir.h"
#include "sim/soc/motor.h"
#include "sim/soc/pwm.h"
#include "sim/soc/nand_bus.h"
#include "sim/soc/rct.h"
#include "sim/soc/sd_host.h"
#include "sim/soc/spi.h"
#include "sim/soc/timer.h"
#include "sim/soc/uart.h"
#include "sim/soc/usb_dev.h"
#include "sim/soc/vin.h"
#include "sim/soc/vout.h"
#include "sim/soc/vout_reset.h"
#include "sim/soc/wdt.h"

namespace sim {

// Members in construction order: a model is built after the models whose handles it takes and
// dropped before them.
struct soc::models {
    intc_model intc{cpu_set_irq};
    timer_block timer{[this](unsigned line) { intc.pulse(line); }};
    uart_model uart0{uart_connector(0), [this](bool level) { intc.set_line(UART0_LINE, level); }};
    rct_model rct{[this](uint32_t hz) { timer.set_clock_hz(hz); },
                  [this](uint64_t hz) { uart0.set_clock_hz(hz); }};
    wdt_model wdt{[this] { return rct.periph_hz(); }, [this] { return rct.wdt_reset_routed(); },
                  [] { machine_stop(MACHINE_EXIT_WATCHDOG, WDT_RESET_MESSAGE); }};
    std::array<gpio_bank, GPIO_BANKS> gpio{
        gpio_bank{0, [this](bool level) { intc.set_line(GPIO_SUMMARY_LINE[0], level); }},
        gpio_bank{1, [this](bool level) { intc.set_line(GPIO_SUMMARY_LINE[1], level); }},
        gpio_bank{2, [this](bool level) { intc.set_line(GPIO_SUMMARY_LINE[2], level); }},
    };
    ddrc_model ddrc;
    vout_model vout{vout_handles{
        .field_irq = [this] { intc.pulse(VOUT_FIELD_LINE); },
        .field_id = [this](bool odd) { vin.set_field_id(odd); },
    }};
    vout_reset_model vout_reset;
    dma_engine dma{[this](bool level) { intc.set_line(DMA_IRQ_LINE, level); }};
    fio_model fio{fio_handles{
        .cmd_irq = [this](bool level) { intc.set_line(FIO_CMD_IRQ_LINE, level); },
        .dma_irq = [this](bool level) { intc.set_line(FIO_DMA_IRQ_LINE, level); },
        .dma_ready = [this] { dma.port_ready(FIO_DMA_CHANNEL); },
        .attach_port = [this](bool on) { dma.attach_port(FIO_DMA_CHANNEL, on ? &fio : nullptr); },
        .nand = &nand_board_socket(),
        // An undriven line is held high on the board: only a pin driven low protects the chip.
        .write_protect =
            [this] {
                const gpio_bank& bank = gpio[FIO_NAND_WP_GPIO / 32];
                return bank.is_output(FIO_NAND_WP_GPIO % 32) && !bank.output(FIO_NAND_WP_GPIO % 32);
            },
    }};
    sd_host sdh{sd_host_handles{
        .irq = [this](bool level) { intc.set_line(SD_HOST_IRQ_LINE, level); },
        .card_detect =
            [this](unsigned slot, bool present) {
                if (slot == 0) // the SD socket's switch pulls its pin low with a card in
                    gpio[SD_CD_GPIO / 32].set_input(SD_CD_GPIO % 32, !present);
            },
        .detect_edge =
            [this](unsigned slot) {
                if (slot == 0)
                    intc.pulse(SD_CD_IRQ_LINE);
            },
        .sockets = {&sd_sockets()[0], &sd_sockets()[1]},
        .base_clock_hz = [this] { return rct.sd_hz(); },
        .routed_slot = [this] { return fio.sd_routed_slot(); },
    }};
    idc_model idc{[this] { intc.pulse(IDC_IRQ_LINE); }, [this] { return rct.periph_hz(); },
                  [this] { return pin_is_hw(IDC_DDC_PIN); }};
    ddc_edid ddc;
    adc_rtc_model adc_rtc;
    ir_model ir{[this](bool level) { intc.set_line(IR_IRQ_LINE, level); }, [this] {
                    uint32_t div = rct.read32(RCT_M_IR_DIV) & 0xffff;
                    return div ? RCT_REF_HZ / div : 0;
                }};
    spi_model spi{[this] {
        uint32_t div = rct.read32(RCT_M_SSI_DIV);
        return div ? rct.periph_hz() / div : 0;
    }};
    hostport_model hostport{[this](unsigned channel) { dma.port_ready(channel); }};
    // The HDMI transmitter answers the whole block and passes the host port's offsets on.
    hdmi_model hdmi{[this](bool level) { intc.set_line(HDMI_IRQ_LINE, level); }, ddc, hostport};
    vin_model vin;
    pwm0_model pwm0;
    motor_model motor{[this] {
        const uint32_t div = rct.read32(RCT_MOTOR_DIV);
        return div ? RCT_REF_HZ / div : 0;
    }};
    i2s_model i2s{i2s_handles{
        .irq = [this](unsigned line, bool level) { intc.set_line(line, level); },
        .mclk_hz = [this] { return audio_mclk_hz(); },
        .ready = [this](unsigned channel) { dma.port_ready(channel); },
    }};
    eth_mac eth{eth_socket(), [this](bool level) { intc.set_line(ETH_IRQ_LINE, level); }};
    // The USB device controller: its cable's power on line 0, its PHY powered by the clock
    // block's bits 1 and 2 of the power register.
    usb_dev_model usb{usb_dev_handles{
        .irq = [this](bool level) { intc.set_line(USB_DEV_LINE, level); },
        .vbus = [this](bool level) { intc.set_line(USB_CABLE_LINE, level); },
        .phy_powered = [this] { return (rct.read32(RCT_M_POWER) & 6u) == 6u; },
        .phy_hold = [this] { return (rct.read32(RCT_M_USB_PHY) & (1u << 5)) != 0; },
        .connector = &usb_device_connector(),
    }};

    models()
    {
        idc.attach(1, DDC_EDID_ADDR, &ddc.data_port());
        idc.attach(1, DDC_SEGMENT_ADDR, &ddc.segment_port());
        dma.attach_port(HPORT_RX_CHANNEL, &hostport);
        dma.attach_port(HPORT_TX_CHANNEL, &hostport);
        dma.attach_port(I2S_RX_DMA_CHANNEL, &i2s);
        dma.attach_port(I2S_TX_DMA_CHANNEL, &i2s);
    }

    // The audio master clock: the audio PLL's output while it runs with a known programming,
    // else the crystal through the audio scaler's low half.
    static constexpr uint32_t RCT_MOTOR_DIV = 0x040;
    static constexpr uint32_t RCT_AUDIO_PLL_INT = 0x05c;
    static constexpr uint32_t RCT_AUDIO_PLL_FRAC = 0x058;
    static constexpr uint32_t RCT_AUDIO_SCALER = 0x09c;
    uint32_t audio_mclk_hz()
    {
        if (rct.read32(RCT_M_AUDIO_PLL) & 1) {
            const uint32_t hz = audio_pll_mclk_hz(rct.read32(RCT_AUDIO_PLL_INT), rct.read32(RCT_AUDIO_PLL_FRAC));
            if (hz != 0)
                return hz;
        }
        const uint32_t div = rct.read32(RCT_AUDIO_SCALER) & 0xffff;
        return div ? RCT_REF_HZ / div : 0;
    }

    bool pin_is_hw(unsigned pin) { return (gpio[pin / 32].read32(GPIO_FUNC) >> (pin % 32)) & 1; }

    struct mapping {
        uint32_t base;
        uint32_t size;
        bus_device* dev;
    };
    // Every model at its address: one line a model.
    auto address_map()
    {
        return std::to_array<mapping>({
            {INTC_BASE, INTC_SIZE, &intc},
            {TIMER_BASE, TIMER_SIZE, &timer},
            {RCT_BASE, RCT_SIZE, &rct},
            {WDT_BASE, WDT_SIZE, &wdt},
            {GPIO_BANK_BASE[0], GPIO_BANK_SIZE, &gpio[0]},
            {GPIO_BANK_BASE[1], GPIO_BANK_SIZE, &gpio[1]},
            {GPIO_BANK_BASE[2], GPIO_BANK_SIZE, &gpio[2]},
            {DDRC_BASE, DDRC_SIZE, &ddrc},
            {VOUT_BASE, VOUT_SIZE, &vout},
            {VOUT_RESET_BASE, VOUT_RESET_SIZE, &vout_reset},
            {UART0_BASE, UART_SIZE, &uart0},
            {DMA_BASE, DMA_SIZE, &dma},
            {FIO_BASE, FIO_SIZE, &fio},
            {SD_HOST_BASE, SD_HOST_SIZE, &sdh},
            {IDC_BASE, IDC_SIZE, &idc},
            {ADC_RTC_BASE, ADC_RTC_SIZE, &adc_rtc},
            {IR_BASE, IR_SIZE, &ir},
            {SPI_BASE, SPI_SIZE, &spi},
            {HDMI_BASE, HDMI_SIZE, &hdmi},
            {VIN_BASE, VIN_SIZE, &vin},
            {PWM0_BASE, PWM0_SIZE, &pwm0},
            {MOTOR_BASE, MOTOR_SIZE, &motor},
            {I2S_BASE, I2S_SIZE, &i2s},
            {ETH_BASE, ETH_SIZE, &eth},
            {USB_DEV_BASE, USB_DEV_SIZE, &usb},
        });
    }
};

soc::soc(dram_power dram)
{
    // DRAM and the core's coprocessors come out of reset with the chip: caches and MMU off,
    // lockdown open, the debug channel empty.
    if (dram == dram_power::clear)
        dram_clear();
    cp15_reset();
    cp14_reset();
    m_ = std::make_unique<models>();
    for (const auto& r : m_->address_map())
        bus_map(r.base, r.size, r.dev);
}

soc::~soc()
{
    for (const auto& r : m_->address_map())
        bus_unmap(r.dev);
}

intc_model& soc::intc() { return m_->intc; }
usb_dev_model& soc::usb() { return m_->usb; }
timer_block& soc::timer() { return m_->timer; }
rct_model& soc::rct() { return m_->rct; }
wdt_model& soc::wdt() { return m_->wdt; }
gpio_bank& soc::gpio(unsigned bank) { return m_->gpio.at(bank); }
ddrc_model& soc::ddrc() { return m_->ddrc; }
vout_model& soc::vout() { return m_->vout; }
vout_reset_model& soc::vout_reset() { return m_->vout_reset; }
uart_model& soc::uart(unsigned port)
{
    (void)port; // one port on this chip
    return m_->uart0;
}
dma_engine& soc::dma() { return m_->dma; }
fio_model& soc::fio() { return m_->fio; }
sd_host& soc::sd() { return m_->sdh; }
idc_model& soc::idc() { return m_->idc; }
ddc_edid& soc::ddc() { return m_->ddc; }
adc_rtc_model& soc::adc_rtc() { return m_->adc_rtc; }
ir_model& soc::ir() { return m_->ir; }
spi_model& soc::spi() { return m_->spi; }
hostport_model& soc::hostport() { return m_->hostport; }
hdmi_model& soc::hdmi() { return m_->hdmi; }
vin_model& soc::vin() { return m_->vin; }
pwm0_model& soc::pwm0() { return m_->pwm0; }
motor_model& soc::motor() { return m_->motor; }
i2s_model& soc::i2s() { return m_->i2s; }
uint32_t soc::audio_mclk_hz() { return m_->audio_mclk_hz(); }
eth_mac& soc::eth() { return m_->eth; }

void soc::set_line(unsigned line, bool level) { m_->intc.set_line(line, level); }

void soc::gpio_set_input(unsigned pin, bool level)
{
    if (pin < 32 * GPIO_BANKS)
        m_->gpio[pin / 32].set_input(pin % 32, level);
}

bool soc::gpio_get_output(unsigned pin)
{
    return pin < 32 * GPIO_BANKS && m_->gpio[pin / 32].output(pin % 32);
}

bool soc::gpio_is_output(unsigned pin)
{
    return pin < 32 * GPIO_BANKS && m_->gpio[pin / 32].is_output(pin % 32);
}

} // namespace sim
