// The world's actions on the camera: the words of a scenario script and of the monitor.
//
//   key press|release NAME     POWER, MODE, MENU, UP, DOWN
//   dc plug|unplug             the DC cable
//   shock X Y Z                the G-sensor's reading in g for one sample
//   mic tone HZ DBFS           the microphone hears a sine (peak level in dBFS) on both channels
//   mic file X.wav             the microphone hears a sound file (converted with sox), then silence
//   mic off                    the microphone hears silence
//   mic drift PPM              the audio codec's clock runs PPM parts per million fast (or slow)
//   spdif file X               an SPDIF source on the host port's receive side: a WAV file is PCM
//                              (converted with sox to 48 kHz stereo), any other file is taken as
//                              16-bit little-endian samples (IEC 61937 bursts from ffmpeg -f spdif)
//   gps nmea FILE              sentences from a file, at the pace of their time fields
//   gps route FILE.gpx         a GPX track, converted to sentences with gpsbabel; a point with a
//                              position and a time is a fix (unless its <fix> says none), and a
//                              track without such a point is refused
//   gps pause|resume|stop      hold the GPS module's talk (the shell gets the line alone)
//   ir CODE                    a remote-control code, sent as an NEC frame (0: repeat frame)
//   rtc set DATE               the real-time counter: YYYY-MM-DD[THH:MM[:SS]] (UTC) or @SECONDS
//   type "TEXT"                bytes into the console line, C escapes (\n \r \t \\ \" \xHH)
//   adc CHANNEL MV             a voltage on an ADC channel (battery 1, service key 2)
//   power off                  the camera is switched off the power key's way: POWER tapped
//                              (a dark screen takes a press for a wake-up), then held through
//                              the firmware's long press and released; the run ends when the
//                              firmware cuts the power, or as a cut after WORLD_POWER_OFF_BOUND
//                              (said on stderr) when it does not
//   hdmi plug [FILE]           an HDMI sink with the EDID in FILE (the built-in television without)
//   hdmi unplug                the HDMI cable pulled
//   cec FROM OPCODE [BYTES]    a CEC message from logical address FROM to the camera's address
//                              (numbers decimal or 0x hex; at most 14 operand bytes)
//   power cut                  abrupt: nothing more reaches the card or the flash; the run
//                              folder keeps what did, and the next start boots on it
//   card eject                 the card out of the SD socket
//   card insert [FILE]         a card image in the SD socket (without FILE: the last one)
//   card protect on|off        the card's write-protect tab
//   snapshot lcd|tv|hdmi FILE  the screen as a PNG picture
//   net plug|unplug            the Ethernet cable (a network only with dashcam --tftp); it stays
//                              as put over the boot chain's stages and resets
//   net drop to-camera|to-server [N]
//                              the network loses the next N UDP datagrams that way (default 1)
//   net repeat to-camera|to-server [N]
//                              the network delivers each of the next N datagrams that way twice
//   scene chart|road           the test chart or the road in front of the lens
//   light lux L                the light's level in lux (100000 = the road's full daylight)
//   light ramp L1 L2 SECONDS   the level from L1 to L2 lux over SECONDS, then L2
//   light source D65|A|F|shade the illuminant's colour
//   light scene                the scene's own light again
//   light flicker 50|60 [DEPTH]
//                              the light hangs on 50 or 60 Hz mains and ripples at 100 or 120 Hz
//                              (DEPTH above 0, at most 1; default 1), so a rolling shutter shows
//                              bands unless the shutter is a multiple of the ripple's period
//   light flicker off          a steady light again
//   probe FILE                 one line a frame: the light, exposure, gains, the chart's patch
//                              means and the saturated statistics sums (sim/world/scene_stage.h)
//
// Parsing happens outside the machine (files are read and converted then, so a bad file is a
// clear error before anything runs); running happens in the machine's context.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/clock.h"

namespace sim {

class board;

struct world_action {
    enum class kind {
        key, dc, shock, gps_play, gps_pause, gps_resume, gps_stop, ir, rtc, type, adc, power_off, power_cut,
        hdmi_plug, hdmi_unplug, cec, card_eject, card_insert, card_protect, snapshot, net_plug, net_drop,
        net_repeat, mic_tone, mic_file, mic_off, mic_drift,
        scene, light_lux, light_ramp, light_source, light_scene, light_flicker, probe, spdif_file,
        usb_plug, usb_plug_charger, usb_unplug, usb_reset, usb_suspend, usb_resume, vin_file, vin_off, sensor_defects,
        usb_plug_printer, usb_plug_tuner, usb_plug_viewer, printer, usb_plug_redir, usb_fault, subject_distance,
        lens_zoom_offset, lens_shutter_delay, shake, usb_pc, gyro_fit, lens_shading, lens_cover
    };
    kind what = kind::key;
    std::string text;               // the action as written
    std::string name;               // key name; scene and light source name; vin: the standard
                                    // ("ntsc", "pal"; empty: by the file's frame rate)
    bool on = false;                // press / plug; net drop|repeat: towards the camera; lens cover
    double x = 0, y = 0, z = 0;     // shock; light: lux (x), ramp from x to y lux over z seconds,
                                    // flicker depth (x); subject distance: metres (x);
                                    // shake: degrees (x) and times a second (y); lens shading:
                                    // the corners' loss (x)
    int64_t number = 0;             // ir code, rtc seconds, adc channel, net datagram count, the
                                    // mains of a light flicker (0: off), usb fault: the controller's
                                    // fault (sim::usb_dev_fault), lens zoom-offset: steps,
                                    // lens shutter-delay: microseconds, usb plug host: the
                                    // configuration's delay in ms, usb host: the LUN
    uint32_t mv = 0;                // adc; sensor defects: the seed
    std::vector<std::string> lines; // gps sentences
    std::string bytes;              // type; usb host copy: the target on the drive
    std::vector<uint8_t> data;      // hdmi plug: the EDID (empty: built-in); cec: the frame
    std::string path;               // card insert: the image (empty: the last one inserted);
                                    // snapshot: the PNG to write (name: the screen);
                                    // usb plug tuner|viewer: the commands (name: the answers' file);
                                    // probe: the file to write; vin file: the video
};

// False with a message in error when the words are not an action. A relative file name is taken
// from base_dir when one is given (a script's own folder).
bool world_parse(std::string_view words, world_action& out, std::string& error, const std::string& base_dir = {});

// The words a scenario line and the monitor start with, and what each takes: world_parse takes
// no other, so a front that offers these offers every action.
struct world_verb {
    const char* name;
    const char* usage;
};
std::span<const world_verb> world_verbs();
// Runs a parsed action on the board (machine context). False with a message when the machine
// lacks what it needs (no board).
bool world_run(const world_action& a, board* b, std::string& error);

// How the world switches the camera off (world_power_off): a tap of POWER as short as a press
// that does nothing (it lights a dark screen, whose firmware ignores the press itself), the
// hold's start after it (the back-light comes on 500 ms after the wake), POWER held this long,
// and the simulated time after the first press at which a camera that has not cut its power is
// cut off.
inline constexpr sim_time WORLD_POWER_OFF_TAP = 300 * MS;
inline constexpr sim_time WORLD_POWER_OFF_HOLD_AT = 1200 * MS;
inline constexpr sim_time WORLD_POWER_OFF_HOLD = 5500 * MS;
inline constexpr sim_time WORLD_POWER_OFF_BOUND = 12 * SEC;

// The gyro the stage says is fitted (`gyro fit`), wired onto a board: it reads the stage's turn
// rate at each conversion. Nothing when the stage has none.
void world_wire_gyro(board& b);

// "power off" (machine context): the power key's way, with the bound above. Without a board (a
// stage without keys) the run ends at once.
void world_power_off(board* b);
// "power cut" (machine context): nothing more reaches the card or the flash, and the machine
// stops with status.
void world_power_cut(int status);

// Where the world's printer ("usb plug printer") puts the pictures it prints and jobs.txt: the
// run folder's "printer" (set by the launcher; "run/printer" until then).
void world_set_printer_dir(const std::string& dir);
// What is on the camera's USB socket (a PC, one slow to configure, a charger, a printer with its
// capabilities file), as words for world_usb_plug_again; none when nothing the world plugs is
// there. A power-on after a chip reset plugs it again (machine context): a reset pulls no cable.
std::optional<std::string> world_usb_on_socket();
void world_usb_plug_again(const std::string& words);

// Seconds since 1970 of YYYY-MM-DD[THH:MM[:SS]][Z] or @SECONDS; false when it is neither.
bool world_parse_date(std::string_view text, int64_t& seconds);
// The bytes of a quoted C-escaped string; false when it is not one.
bool world_unquote(std::string_view text, std::string& bytes);
// The NMEA sentences gpsbabel makes of a GPX file, each point with a position and a time a fix;
// false with a message in error (also when no point has a position and a time).
bool world_gpx_to_nmea(const std::string& path, std::vector<std::string>& lines, std::string& error);

} // namespace sim
