// Inside the board layer: what it asks of other subsystems, and the resets of its parts.
#pragma once

bool bsp_usb_cable_present();
bool bsp_hdmi_plugged();
void bsp_keys_reset();
void bsp_button_reset();
