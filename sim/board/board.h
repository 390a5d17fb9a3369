// The board around the system-on-chip: its keys and jacks on GPIO pins, the battery and service
// key on ADC channels, the G-sensor on I2C bus 0, the GPS module and the console on UART 0, the
// battery-kept real-time counter. Built for one machine, after its soc; the world drives it.
#pragma once

#include <cstdint>
#include <span>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/board/adv7403_chip.h"
#include "sim/board/dmtard07_chip.h"
#include "sim/board/gps_module.h"
#include "sim/board/gyro_module.h"
#include "sim/board/tlv320aic3101_chip.h"
#include "sim/board/ili8961_panel.h"
#include "sim/board/microphone.h"
#include "sim/board/ov2710_chip.h"
#include "sim/board/uart0_line.h"

namespace sim {

class soc;

struct board_key {
    const char* name;
    unsigned pin;
    bool pressed_level;
};
// The five keys, by the names the world uses.
inline constexpr board_key BOARD_KEYS[] = {
    {"POWER", 38, true}, {"MODE", 53, false}, {"MENU", 43, false}, {"UP", 52, false}, {"DOWN", 54, false},
};
inline constexpr unsigned BOARD_DC_PIN = 48;       // low = DC cable present
inline constexpr unsigned BOARD_GPS_POWER_PIN = 45; // high = GPS module powered
inline constexpr unsigned BOARD_VIN_JACK_PIN = 47;  // low = a cable in the video-input jack
inline constexpr unsigned BOARD_BATTERY_CHANNEL = 1;
inline constexpr unsigned BOARD_SERVICE_KEY_CHANNEL = 2;
inline constexpr uint32_t BOARD_BATTERY_MV = 2500;
// What the microphone hears at power-on unless the world says otherwise: a low hum.
inline constexpr double BOARD_MIC_HUM_HZ = 100;
inline constexpr double BOARD_MIC_HUM_DBFS = -40;
inline constexpr uint32_t BOARD_SERVICE_KEY_UP_MV = 3300;

class board {
public:
    explicit board(soc& chip);
    ~board();
    board(const board&) = delete;
    board& operator=(const board&) = delete;

    // False for a key name the board does not have.
    bool key(std::string_view name, bool pressed);
    void dc(bool plugged);
    // The video-input jack's detect line (the source itself is the decoder's input).
    void vin_jack(bool plugged);
    bool dc_plugged() const { return dc_plugged_; }
    void shock(g_reading g) { gsensor_.shock(g); }
    // False for a channel the ADC does not have.
    bool adc_mv(unsigned channel, uint32_t mv);
    // A gyro on the ADC's free channels reading the camera's turn rate (sim/board/gyro_module.h).
    void fit_gyro(std::function<gyro_rate()> rate);
    // A remote-control code as an NEC frame into the IR receiver (0: the repeat frame).
    void ir(uint32_t code);
    // The real-time counter's time (seconds since 1970; past 2038 kept in the counter's 31 bits).
    void rtc_set(int64_t seconds);

    // The HDMI sink: plugged with an EDID (empty: the built-in television), or unplugged.
    void hdmi_plug(const std::vector<uint8_t>& edid);
    void hdmi_unplug();
    // A CEC frame from a peer (header byte with the initiator in its high nibble; the destination
    // nibble is filled with the camera's logical address).
    void cec_send(std::vector<uint8_t> frame);

    dmtard07_chip& gsensor() { return gsensor_; }
    gps_module& gps() { return gps_; }
    tlv320aic3101_chip& codec() { return codec_; }
    ili8961_panel& panel() { return panel_; }
    ov2710_chip& sensor() { return sensor_; }
    adv7403_chip& decoder() { return decoder_; }
    microphone& mic() { return mic_; }
    // What the microphone hears in a car until the world says otherwise: the engine's hum.
    void hum() { mic_.tone(BOARD_MIC_HUM_HZ, BOARD_MIC_HUM_DBFS); }
    // An SPDIF source: words into the host port's receive FIFO (the receiver's side).
    void spdif_send(std::span<const uint32_t> words);
    uart0_line& line() { return line_; }

    // Plugs the line into UART 0 in front of whatever is plugged there (the console); unplug
    // puts that back.
    void plug_line();
    void unplug_line();

private:
    bool dc_plugged_ = true;
    soc& chip_;
    dmtard07_chip gsensor_;
    tlv320aic3101_chip codec_;
    gps_module gps_;
    uart0_line line_;
    ili8961_panel panel_;
    ov2710_chip sensor_;
    adv7403_chip decoder_;
    microphone mic_;
    bool line_plugged_ = false;
};

// The board of the running machine, for the world's words (nullptr when none).
board* board_current();
void board_set_current(board* b);

} // namespace sim
