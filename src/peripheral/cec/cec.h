// The CEC controller of the HDMI block and its message handler: the camera is a recording device
// on the HDMI bus. When a sink is plugged and its EDID read, the task "CEC Message Handler" takes
// the physical address from the EDID, claims a recording-device logical address by polling,
// announces itself, and from then on answers the messages a recording device must answer, keeping
// a small model of the device (power, recording, deck, menu, deck info).
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/peripheral/vout/vout_dev.h"

// A message as the driver's send and receive operations take it: bytes 0-1 reserved, byte 2 the
// opcode, bytes 3-16 the operands.
struct cec_msg_t {
    uint8_t bytes[20];
};
// A frame being sent: header, three reserved bytes, opcode, operands.
struct cec_frame_t {
    uint8_t bytes[22];
};

using cec_listener_t = void (*)(const cec_msg_t* msg);

struct cec_dev_t {
    char name[8];
    int (*start)();
    void (*stop)();
    int (*send)(cec_dev_t* dev, const cec_msg_t* msg);
    int (*receive)(cec_dev_t* dev, cec_msg_t* out);
    int (*add_listener)(cec_dev_t* dev, cec_listener_t fn);
    int (*remove_listener)(cec_dev_t* dev, cec_listener_t fn);
    int (*op6)(cec_dev_t* dev);
};

// Status bits of the device model.
inline constexpr uint32_t CEC_POWER_MASK = 0x3; // 0 off, 1 standby, 2 on
inline constexpr uint32_t CEC_RECORDING = 1u << 2;
inline constexpr uint32_t CEC_DECK_ACTIVE = 1u << 3;
inline constexpr uint32_t CEC_MENU_ACTIVE = 1u << 4;

// Event flag bits of the message task.
inline constexpr FLGPTN CEC_EV_RX = 0x02;
inline constexpr FLGPTN CEC_EV_UNPLUG = 0x10;
inline constexpr FLGPTN CEC_EV_PLUG = 0x20;
inline constexpr FLGPTN CEC_EV_EDID = 0x200;

struct cec_state_view_t {
    uint32_t status;
    uint8_t own_la;
    uint8_t peer_la;
    uint8_t la_index;
    uint16_t phys_addr;
    uint8_t deck_report;
    uint8_t deck_info;
    uint8_t record_la;
    char menu_language[4];
};

void cec_register(vout_hdmi_dev_t* hdmi);
cec_dev_t* cec_device();
int cec_start();
void cec_stop();
int cec_send(cec_dev_t* dev, const cec_msg_t* msg);
int cec_receive(cec_dev_t* dev, cec_msg_t* out);
int cec_add_listener(cec_dev_t* dev, cec_listener_t fn);
int cec_remove_listener(cec_dev_t* dev, cec_listener_t fn);
void cec_edid_ready();
// Returns once the CEC task has the sink's EDID (after cec_edid_ready).
void cec_wait_edid();
void cec_hotplug_callback(int plugged);
void cec_isr(uintptr_t arg);
void cec_set_logical_address(uint8_t la);
uint8_t cec_get_logical_address();
void cec_set_peer(uint8_t la);
uint8_t cec_get_peer();
void cec_print_status();
cec_state_view_t cec_state();

// Builders: direction 1 sends, 0 handles a received message.
int cec_msg_feature_abort(int dir);
int cec_msg_active_source(int dir);
int cec_msg_image_view_on(int dir);
int cec_msg_standby(int dir);
int cec_msg_record_off(int dir);
int cec_msg_record_status(int dir, uint8_t value);
int cec_msg_poll(int dir, uint8_t la);
int cec_msg_physical_address(int dir, uint16_t address, uint8_t type);
int cec_msg_set_osd_name(int dir, const char* name);
int cec_msg_report_power_status(int dir);
int cec_msg_play(int dir);
int cec_msg_deck(int dir, uint8_t value);
int cec_msg_deck_status(int dir, uint8_t request);
int cec_msg_device_vendor_id(int dir);
int cec_msg_record_on(int dir);
int cec_msg_record_tv_screen(int dir);
int cec_msg_set_menu_language(int dir);
int cec_msg_set_osd_string(int dir, const char* text);
int cec_msg_give_osd_name(int dir, char* out);
int cec_msg_give_deck_status(int dir, uint8_t* out);
int cec_msg_give_vendor_id(int dir);
int cec_msg_menu_request(int dir, uint8_t* out);
int cec_msg_menu_status(int dir, uint8_t request);
void cec_print_menu(int what);
// Sends a frame's opcode and operands through the device record to the current peer.
int cec_forward(const cec_frame_t* frame);

// Local operations.
int cec_one_touch_play();
int cec_standby();
void cec_power_on();
int cec_deck_control(int mode);
int cec_play(int mode);
int cec_record_tv_screen();
int cec_record_off();
int cec_set_osd_string(const char* text);
int cec_osd_test();
int cec_menu(int request);
