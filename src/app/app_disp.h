// Display output and encoder selection of the recording applets: which output mode the display
// uses (LCD panel, composite TV or HDMI, within the HDMI sink's capabilities), the OSD windows and
// the video input for the recording resolution, and the recorder's encoder set-up (GOP, rate
// control from the bit-rate table, loop-recording split, dual stream, pre-record). Everything
// here runs in the application task and works on sys_status and the live preference record.
#pragma once

#include <cstdint>
#include <span>

#include "src/comsvc/app_msg.h"

struct disp_win_t;

// The output mode numbers the selection uses are words 13-21 of app_mode_table; word 22 is the
// neutral value of sys_status.disp_forced.
enum : int {
    APP_VM_A = 13,     // first high-definition mode (resolutions 1, 4, 16)
    APP_VM_B = 14,     // second high-definition mode (resolutions 3, 6, 18)
    APP_VM_C = 15,     // third high-definition mode (resolutions 2, 5)
    APP_VM_D = 16,     // fourth mode (resolutions 7, 8)
    APP_VM_E = 17,     // fifth mode (resolutions 9, 20, 21)
    APP_VM_TV = 18,    // standard TV mode, used while recording
    APP_VM_LCD = 19,   // LCD panel mode
    APP_VM_LCD_ALT = 20,
    APP_VM_LCD_ALT_ASPECT = 21,
    APP_VM_FORCED_NEUTRAL = 22,
};
// The mode number held in a slot of app_mode_table.
uint32_t app_vm(int slot);
// Back to power-on: nothing applied to the display yet, the LCD never configured.
void app_disp_state_reset();

// Fills the TV-dependent slots from the preference's tv_type (and with PAL re-applies the OSD
// windows unless the mode is 2 or 3 or the windows are locked).
void app_init_vout_modes();
// The output mode of the current video resolution and sensor mode.
uint32_t app_get_disp_mode_for_res();
// The mode the current output can show for the wanted one (sets disp_class).
uint32_t app_select_disp_mode(uint32_t wanted);
// Whether the display keeps its mode while recording (sets disp_mode_mapped).
void app_map_disp_mode(uint32_t mode);
// Applies the wanted mode to the output device: 0 when nothing had to change or the device was
// configured, the display module's error otherwise.
int VMP_set_disp_device(uint32_t wanted);

// The layer the recording applets switch around a reconfiguration (the display's layer mask).
inline constexpr uint32_t APP_DISP_LAYER_1 = 1;
// Display layer 1 on / off (the enable is skipped while no output is selected).
void app_disp_enable_layer(uint32_t layer);
void app_disp_disable_layer(uint32_t layer);
// The OSD window presets of the current resolution, and their removal.
void app_set_osd_windows();
// The same presets as a resolution has them, whatever the preference says.
void app_set_osd_windows_of(uint32_t res);
// The video layer's window of both outputs, the OSD presets left as they are.
void app_set_video_window(const disp_win_t& window);
void app_remove_osd_windows();
// The video planes' four display buffers: the OSD buffers of the four high-definition modes on
// HDMI (1920 x 960 each). A USB class takes their memory while it runs: detached before the
// class starts, attached again at that size when it ends.
inline constexpr int32_t APP_VIDEO_BUFFER_W = 1920, APP_VIDEO_BUFFER_H = 960;
void app_detach_video_buffers();
void app_attach_video_buffers();
// The thumbnail pipe's cells on the current output: the windows given on a grid of
// APP_THUMB_GRID x APP_THUMB_GRID over the output (at most DISP_MAX_WINDOWS of them), the OSD
// staying over the whole output; none gives the display's own grid back. -1 when the output
// cannot be read or the windows are refused.
inline constexpr int32_t APP_THUMB_GRID = 5000;
int32_t app_set_thumb_windows(std::span<const disp_win_t> grid_windows);
// The output colour conversion for the current colour-space settings.
int32_t app_disp_cmd_b700002c();
// The colour-conversion selector app_disp_cmd_b700002c sends.
uint32_t app_csc_selector();

// Display, video input and OSD windows for a change of video resolution.
void app_change_resolution(uint32_t old_res, uint32_t new_res);
// The video-input mode of a resolution (by video system and sensor mode; APP_VIN_NONE for a
// resolution outside the table), and its hand-over to the recorder.
inline constexpr uint32_t APP_VIN_NONE = 0xff;
uint32_t app_get_vin_mode(uint32_t res);
int32_t app_check_yuv_input(uint32_t a, uint32_t b, uint32_t res);
// Sets the video input for the current resolution.
int32_t app_config_video_input();

// Encoder set-up for a recording.
int32_t app_set_gop_structure();
int32_t app_rc_qmode_selector();
int32_t app_set_split();
int32_t app_set_dual_stream();
int32_t app_prerecord(uint32_t applet, int on);
int32_t app_time_lapse_apply();
// Bit rate in tenths of Mbit/s of a resolution and rate-control choice (0 for an index outside
// the table).
uint32_t app_bitrate_tenths(uint32_t res, uint32_t choice);

// Playback checks: whether a stream can be decoded (0) or is refused (-1), and the output mode a
// stream is shown in.
int32_t app_check_decode_capability(int cavlc, uint32_t width, uint32_t frame_rate);
uint32_t app_get_playback_vout_mode(uint32_t width, int interlaced, uint32_t frame_rate);

// The HDMI hot-plug line reaching the application: plug 0x0012000a, unplug 0x0012000b.
void app_hdmi_hotplug_cb(int plugged);
int app_hdmi_hotplug_init();

// The outputs after a jack changed: the video output chosen again from the jacks and applied for
// the current resolution (forced: the standard TV mode), 0 or the display module's error; and the
// codec's sound output, which the jacks decide (app_jack_audio_output) and av_jack_audio_handler
// switches to.
int32_t app_reselect_display(uint32_t forced);
inline constexpr uint32_t APP_AOUT_SPEAKER = 1, APP_AOUT_HEADPHONE = 2, APP_AOUT_TV = 4, APP_AOUT_HDMI = 8;
uint32_t app_jack_audio_output();
void av_jack_audio_handler();
// A jack event as the applets that only show a dialog (recovery, firmware update) take it, and
// the recorders before their own steps: the outputs follow a plugged or pulled cable, a plugged
// microphone jack opens its overlay, a pulled one replays the event it had stood for through the
// current applet. Other messages are ignored.
void app_jack_output_change(hmsg_t m);
// The jack events: those an applet that is not running keeps in the status record for later, and
// the microphone jack's, which only a running applet takes.
enum class app_jack_event { none, kept, live_only };
app_jack_event app_jack_event_of(hmsg_t m);
// The pulled microphone jack's stand-in event (the pending jack byte), sent to the current applet
// and cleared.
void app_jack_replay_pending();

// Neutral colour matrices (1024 on the diagonal) for each flag set: the video and the still
// RGB-to-RGB matrices and the video RGB-to-YUV matrix. 0, or the first refusal.
int32_t app_set_identity_matrices(uint32_t rgb_video, uint32_t rgb_still, uint32_t yuv_video);
// With argument 0 the sensor mode of app_mode_table word 0, no sub-mode and no wanted display;
// then, whatever the argument, the sound output chosen again from the jacks.
void app_init_mode_defaults(uint32_t argument);
// Stops the digital zoom, lets the input settle 100 ms and sets the video input again.
int32_t app_apply_input_mode();

// Mirror the LCD picture (the panel is mounted upside down).
int32_t lcd_set_flip(uint32_t lcd, uint32_t flag);
