// The system-on-chip as one machine: every on-chip model, built for one power-on and wired at
// construction.
//
// Each model is handed what it needs (its interrupt line, the clock block's outputs, the peers it
// talks to) and reaches nothing else; the register bus keeps the table of address ranges. Whoever
// powers a machine on (the launcher, the test harness) owns one soc for the life of that run.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/kernel/kernel.h"

namespace sim {

class intc_model;
class timer_block;
class rct_model;
class wdt_model;
class gpio_bank;
class ddrc_model;
class vout_model;
class vout_reset_model;
class uart_model;
class dma_engine;
class fio_model;
class sd_host;
class idc_model;
class ddc_edid;
class adc_rtc_model;
class ir_model;
class spi_model;
class hostport_model;
class hdmi_model;
class vin_model;
class pwm0_model;
class motor_model;
class i2s_model;
class eth_mac;
class usb_dev_model;

class soc {
public:
    // Power-on of a fresh machine: clears the DRAM window, resets the core's coprocessors and
    // builds every on-chip model, each mapped on the bus at its address and reset.
    soc() : soc(dram_power::clear) {}
    // The chip as a program entered by a loader finds it: the same models fresh from reset, but
    // the DRAM keeps what the loader left there (its image, its tag list).
    enum class dram_power { clear, keep };
    explicit soc(dram_power dram);
    // Unmaps and drops every model (end of a run).
    ~soc();
    soc(const soc&) = delete;
    soc& operator=(const soc&) = delete;

    intc_model& intc();
    timer_block& timer();
    rct_model& rct();
    wdt_model& wdt();
    gpio_bank& gpio(unsigned bank);
    ddrc_model& ddrc();
    vout_model& vout();
    vout_reset_model& vout_reset();
    uart_model& uart(unsigned port);
    dma_engine& dma();
    fio_model& fio();
    sd_host& sd();
    idc_model& idc();
    // The display's EDID memory on the I2C controller's display data channel (bus 1).
    ddc_edid& ddc();
    // The ADC and the real-time counter (one block; the board drives the ADC inputs).
    adc_rtc_model& adc_rtc();
    // The IR receiver (the world sends it pulse trains).
    ir_model& ir();
    // The SPI master, with what each slave received.
    spi_model& spi();
    // The host port and what it sent to its peer.
    hostport_model& hostport();
    // The HDMI transmitter with its CEC controller and the sink on its cable.
    hdmi_model& hdmi();
    vin_model& vin();
    // PWM channel 0's own block, and the motor block: stepper generators and PWM channels 1-4.
    pwm0_model& pwm0();
    motor_model& motor();
    // The I2S link to the codec, its FIFOs on the audio DMA channels 1 and 2.
    i2s_model& i2s();
    // The audio master clock in Hz: the audio PLL's output, else the crystal through the scaler.
    uint32_t audio_mclk_hz();
    // The Ethernet MAC and its DMA engine (the bootloader's network).
    eth_mac& eth();
    // The USB device controller (the host side plugs into usb_device_connector()).
    usb_dev_model& usb();

    // The wire of an interrupt-controller input (0-31), as a device or a test drives it.
    void set_line(unsigned line, bool level);
    void raise(unsigned line) { set_line(line, true); }
    void lower(unsigned line) { set_line(line, false); }

    // Board side of the GPIO pins, by pin number 0-95 (others are ignored / read false).
    void gpio_set_input(unsigned pin, bool level);
    bool gpio_get_output(unsigned pin);
    bool gpio_is_output(unsigned pin);

private:
    struct models;
    std::unique_ptr<models> m_;
};

// The interrupt controller as a kernel without the firmware's driver reaches it (the test
// harness, a stand-in firmware): lines 0-31 at the controller, 32-127 at the GPIO banks' pins.
extern const T_KINTCTL soc_intctl;

} // namespace sim
