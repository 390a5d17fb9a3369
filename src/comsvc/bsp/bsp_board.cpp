// The board's GPIO pins at start-up, the start of the key scans, the jacks, the DC cable and the
// LCD backlight.
#include <iterator>

#include "src/comsvc/bootparam.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/bsp/bsp_board_ops.h"
#include "src/comsvc/printk.h"
#include "src/ui/display.h"
#include "src/peripheral/adc/adc.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/gsensor/motion_detect.h"
#include "src/peripheral/ir/ir.h"
#include "src/peripheral/lcd/ili8961.h"

namespace {

// Pin 35 is the IR receiver's input, given to its hardware function by the IR driver at start-up;
// the board leaves it alone, so a remote still reaches the receiver after these settings.
constexpr bsp_gpio_setting_t GPIO_SETTINGS[] = {
    {10, 1, 1}, {42, 1, 0}, {45, 1, 1}, {49, 1, 0}, {50, 1, 0}, {7, 1, 1}, {38, 0, 0}, {48, 0, 0},
};
// A row added to or taken from the table must change this number too.
static_assert(std::size(GPIO_SETTINGS) == 8);

constexpr uint32_t SERVICE_CHANNEL = 1;
// Both bounds belong to the accepted range, in raw ADC counts.
constexpr uint32_t SERVICE_MIN = 490;
constexpr uint32_t SERVICE_MAX = 540;
constexpr RELTIM SERVICE_GAP_MS = 500;

// Only the pointer is kept, so the installed table must stay alive until it is replaced or
// bsp_shutdown() clears it.
const bsp_board_ops_t* board_ops = nullptr;

// TA_STA with phase 0 starts the handler on creation, so whatever fn uses must be ready before
// this call. A failure is logged and start-up goes on.
ID cyc_create(CYC_FP fn, RELTIM period)
{
    const T_CCYC ccyc{.cycatr = TA_HLNG | TA_STA, .exinf = 0, .cychdr = fn, .cyctim = period, .cycphs = 0};
    const ER_ID id = acre_cyc(&ccyc);
    if (id <= 0)
        printk("bsp: acre_cyc failed (%d)", id);
    return id;
}

void gpio_write(unsigned pin, int level)
{
    if (level)
        gpio_set(pin);
    else
        gpio_clr(pin);
}

void settings_apply()
{
    for (const bsp_gpio_setting_t& s : GPIO_SETTINGS) {
        gpio_config(s.pin, s.mode ? GPIO_MODE_OUTPUT : GPIO_MODE_INPUT);
        // The level column counts for outputs only; for the input pins 38 and 48 it is ignored.
        if (s.mode)
            gpio_write(s.pin, s.level);
    }
    dly_tsk(1);
    printk("bsp_gpio_settings_init YYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYYY");
    // The table has already driven this pin high, so this makes a low pulse of about 2 ms. The
    // delays need task context.
    gpio_clr(BSP_PIN_RESET_PULSE);
    dly_tsk(2);
    gpio_set(BSP_PIN_RESET_PULSE);
}

} // namespace

void bsp_set_board_ops(const bsp_board_ops_t* ops) { board_ops = ops; }
// Answers no until a table is installed, and also when the table lacks this entry.
bool bsp_usb_cable_present() { return board_ops && board_ops->usb_cable_present && board_ops->usb_cable_present(); }
bool bsp_hdmi_plugged() { return board_ops && board_ops->hdmi_plugged && board_ops->hdmi_plugged(); }

void bsp_shutdown()
{
    bsp_keys_reset();
    bsp_button_reset();
    board_ops = nullptr;
}

const bsp_gpio_setting_t* bsp_gpio_settings(unsigned* count)
{
    if (count)
        *count = unsigned(std::size(GPIO_SETTINGS));
    return GPIO_SETTINGS;
}

void bsp_gpio_settings_init() { settings_apply(); }

// Starts the motion tick only; the key scans start in adc_key_start() and bsp_gpio_button_init().
void bsp_key_cyc_init()
{
    motion_detect_init();
    cyc_create(motion_detect_tick, MOTION_TICK_MS);
}

void adc_key_start() { cyc_create(adc_key_scan, BSP_KEY_SCAN_MS); }

void ir_key_start()
{
    ir_enable();
    ir_add_handler(ir_key_handler);
}

void bsp_board_button_init()
{
    bsp_key_cyc_init();
    printk("bsp_gpio_button_init() ...");
    adc_enable();
    adc_key_start();
    ir_key_start();
}

void bsp_gpio_button_init()
{
    bsp_board_button_init();
    // The pins get their direction before the scan that reads the keys begins.
    settings_apply();
    cyc_create(gpio_key_scan, BSP_KEY_SCAN_MS);
    printk("bsp_gpio_button_init() ...");
    disp_enable_layer(DISP_LAYER_VIDEO | DISP_LAYER_OSD); // the answer is not used
}

int bsp_dc_cable_in()
{
    // The pin is low with a cable in. Starting from 1 means a read that stores nothing counts as
    // no cable.
    uint16_t level = 1;
    gpio_get(BSP_PIN_DC_DETECT, &level);
    return level == 0 ? 1 : 0;
}

// The pin gets the opposite of v: 1 drives it low, 0 drives it high.
int bsp_gpio42_write(int v)
{
    if (v)
        gpio_clr(BSP_PIN_BACKLIGHT_EN);
    else
        gpio_set(BSP_PIN_BACKLIGHT_EN);
    return v;
}

void bsp_lcd_backlight(int on)
{
    // The panel is powered before its light comes on and loses power only after the light is off.
    if (on) {
        ili8961_set_power(1);
        gpio_set(BSP_PIN_LCD_BACKLIGHT);
        printk("+++++++++++++++++++++++++++ LCD backlight ON ");
        gpio_set(BSP_PIN_BACKLIGHT_EN);
    } else {
        gpio_clr(BSP_PIN_LCD_BACKLIGHT);
        ili8961_set_power(0);
        printk("--------------------------- LCD backlight OFF");
        gpio_clr(BSP_PIN_BACKLIGHT_EN);
    }
}

// The state is read from the pin, not remembered, so the toggle follows whichever function changed
// it last.
int bsp_backlight_state()
{
    uint16_t level = 0;
    gpio_get(BSP_PIN_LCD_BACKLIGHT, &level);
    return level != 0 ? 1 : 0;
}

// Switches pin 49 alone; panel power and pin 42 stay as they are.
void bsp_backlight_gpio(int on) { gpio_write(BSP_PIN_LCD_BACKLIGHT, on); }

void bsp_backlight_toggle() { bsp_backlight_gpio(!bsp_backlight_state()); }

int bsp_jack_status(int id)
{
    // Only ids 4 and 5 depend on anything: the HDMI plug state and the boot parameter yuv=enable.
    // The others have fixed answers, and an unknown id such as 2 is logged and gives 0.
    switch (id) {
    case 4: return bsp_hdmi_plugged() ? 1 : 0;
    case 5:
        if (bootparam_exists("yuv", "enable") == 1) {
            printk("YUV OUTPUT");
            return 1;
        }
        printk("SENSOR OUTPUT");
        return 0;
    case 6: return 1;
    case 1:
    case 3:
    case 7: return 0;
    default: printk("There is no this Jack."); return 0;
    }
}

// Needs two readings within 490 to 540, 500 ms apart: 500 then 545 gives 0. A first reading
// outside the range returns without the wait; otherwise the calling task sleeps.
int bsp_check_adc_level()
{
    uint32_t v = 0;
    adc_read_channel(SERVICE_CHANNEL, &v);
    if (v < SERVICE_MIN || v > SERVICE_MAX)
        return 0;
    dly_tsk(SERVICE_GAP_MS);
    adc_read_channel(SERVICE_CHANNEL, &v);
    return v >= SERVICE_MIN && v <= SERVICE_MAX ? 1 : 0;
}

void bsp_usb_hook() {}
