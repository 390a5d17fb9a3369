/*
 * Wires the chip models to the soc's pins, ADC channels, I2C bus, SPI and UART, and turns the
 * world's actions into levels and data on them. The constructor sets the resting inputs and
 * attaches the chips; the destructor detaches them. The line is separate: plug_line slips it in
 * between UART 0 and the peer already there, and unplug_line restores that peer.
 */
#include "sim/board/board.h"

#include "sim/soc/hdmi.h"

#include <vector>

#include "sim/soc/adc_rtc.h"
#include "sim/soc/hostport.h"
#include "sim/soc/idc.h"
#include "sim/soc/ir.h"
#include "sim/soc/ir_remote.h"
#include "sim/soc/rct.h"
#include "sim/soc/soc.h"
#include "sim/soc/spi.h"
#include "sim/soc/uart.h"

namespace sim {
namespace {

// Not owned: the destructor clears it if it still points at the board going away.
board* current = nullptr;

} // namespace

board::board(soc& chip)
    : chip_(chip),
      gps_([this] { return chip_.gpio_get_output(BOARD_GPS_POWER_PIN); }, [] { uart_peer_ready(0); }),
      line_(gps_),
      sensor_([this] { return chip_.rct().sensor_hz(); }),
      mic_(chip_.i2s(), [this] { return codec_.mic_gain(); })
{
    // Released is the opposite of a key's pressed level, so POWER starts low and the other four
    // high.
    for (const board_key& k : BOARD_KEYS)
        chip_.gpio_set_input(k.pin, !k.pressed_level);
    dc(true);
    vin_jack(false);
    chip_.adc_rtc().set_input_mv(BOARD_BATTERY_CHANNEL, BOARD_BATTERY_MV);
    chip_.adc_rtc().set_input_mv(BOARD_SERVICE_KEY_CHANNEL, BOARD_SERVICE_KEY_UP_MV);
    chip_.idc().attach(0, DMTARD07_ADDR7, &gsensor_);
    chip_.idc().attach(0, TLV320AIC3101_ADDR7, &codec_);
    chip_.idc().attach(0, OV2710_ADDR7, &sensor_);
    chip_.idc().attach(0, ADV7403_ADDR7, &decoder_);
    chip_.spi().attach(ILI8961_SPI_SLAVE, [this](uint16_t w, uint32_t c0) { panel_.frame(w, c0); });
}

void board::hdmi_plug(const std::vector<uint8_t>& edid)
{
    if (edid.empty())
        chip_.hdmi().plug(HDMI_BUILTIN_EDID);
    else
        chip_.hdmi().plug(edid);
}

void board::hdmi_unplug() { chip_.hdmi().unplug(); }

void board::cec_send(std::vector<uint8_t> frame)
{
    if (frame.empty())
        return;
    // Only the initiator nibble is the caller's: header 0x0f becomes 0x04 when the camera's
    // logical address is 4.
    frame[0] = uint8_t((frame[0] & 0xf0) | chip_.hdmi().cec_own_la());
    chip_.hdmi().cec_peer_send(std::move(frame));
}

board::~board()
{
    // The soc was built before the board and holds pointers and callbacks into its members, so
    // these must come off while the members still exist.
    unplug_line();
    fit_gyro(nullptr);
    chip_.idc().attach(0, DMTARD07_ADDR7, nullptr);
    chip_.idc().attach(0, TLV320AIC3101_ADDR7, nullptr);
    chip_.idc().attach(0, OV2710_ADDR7, nullptr);
    chip_.idc().attach(0, ADV7403_ADDR7, nullptr);
    chip_.spi().attach(ILI8961_SPI_SLAVE, nullptr);
    if (current == this)
        current = nullptr;
}

bool board::key(std::string_view name, bool pressed)
{
    for (const board_key& k : BOARD_KEYS) {
        if (name == k.name) {
            chip_.gpio_set_input(k.pin, pressed ? k.pressed_level : !k.pressed_level);
            return true;
        }
    }
    return false;
}

void board::ir(uint32_t code)
{
    const std::vector<uint32_t> pulses = code == 0 ? ir_pulses_nec_repeat() : ir_pulses_nec(code);
    chip_.ir().send_us(pulses);
}

void board::dc(bool plugged)
{
    dc_plugged_ = plugged;
    chip_.gpio_set_input(BOARD_DC_PIN, !plugged);
}
void board::vin_jack(bool plugged) { chip_.gpio_set_input(BOARD_VIN_JACK_PIN, !plugged); }

bool board::adc_mv(unsigned channel, uint32_t mv)
{
    if (channel >= ADC_CHANNELS)
        return false;
    chip_.adc_rtc().set_input_mv(channel, mv);
    return true;
}

void board::fit_gyro(std::function<gyro_rate()> rate) { gyro_fit(chip_.adc_rtc(), std::move(rate)); }

// The mask wraps the time rather than clamping it: 2147483648 seconds is stored as 0.
void board::rtc_set(int64_t seconds) { chip_.adc_rtc().set_rtc_seconds(uint32_t(seconds & 0x7fffffff)); }

void board::plug_line()
{
    if (line_plugged_)
        return;
    // The present peer is saved before the line takes its place. Without the guard above, a second
    // call would make the line its own console.
    line_.set_console(uart_peer(0));
    uart_attach(0, &line_);
    line_plugged_ = true;
}

void board::unplug_line()
{
    if (!line_plugged_)
        return;
    // The console has to go back on the UART before the line forgets it.
    uart_attach(0, line_.console());
    line_.set_console(nullptr);
    line_plugged_ = false;
}

board* board_current() { return current; }
void board_set_current(board* b) { current = b; }

void board::spdif_send(std::span<const uint32_t> words) { chip_.hostport().peer_send(words); }

} // namespace sim
