// The key scan: the five GPIO keys every 30 ms with debouncing, the remote's codes and the
// resistor-ladder keys, all posted to the button task as key events; and the USB cable watch.
#include <cstring>
#include <iterator>

#include "src/comsvc/app_msg.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/bsp/bsp_board_ops.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/adc/adc.h"
#include "src/peripheral/gpio/gpio.h"

namespace {

constexpr uint16_t KEY_RELOAD_MS = 100;
constexpr int32_t USB_DEBOUNCE_MS = 100;
constexpr int ADC_KEY_STABLE_SCANS = 3;
constexpr uint32_t ADC_KEY_NONE = 0xffffffffu;
constexpr uint32_t ADC_KEY_REPLACED_QUIET_OLD = 0x0d; // its replacement by 0x0e sends no up
constexpr uint32_t ADC_KEY_REPLACED_QUIET_NEW = 0x0e;

constexpr bsp_key_t KEY_TABLE[] = {
    {.code = KEY_POWER, .pin = 38, .pressed_min = 1, .pressed_max = 1, .leave = 0, .pressed = 0,
     .reload = KEY_RELOAD_MS, .counter = 0, .name = "POWER key"},
    {.code = KEY_MODE, .pin = 53, .pressed_min = 0, .pressed_max = 0, .leave = 0, .pressed = 0,
     .reload = KEY_RELOAD_MS, .counter = 0, .name = "MODE key"},
    {.code = KEY_MENU, .pin = 43, .pressed_min = 0, .pressed_max = 0, .leave = 0, .pressed = 0,
     .reload = KEY_RELOAD_MS, .counter = 0, .name = "MENU key"},
    {.code = KEY_UP, .pin = 52, .pressed_min = 0, .pressed_max = 0, .leave = 0, .pressed = 0,
     .reload = KEY_RELOAD_MS, .counter = 0, .name = "UP key"},
    {.code = KEY_DOWN, .pin = 54, .pressed_min = 0, .pressed_max = 0, .leave = 0, .pressed = 0,
     .reload = KEY_RELOAD_MS, .counter = 0, .name = "DOWN key"},
};
static_assert(std::size(KEY_TABLE) == 5);

struct ir_key_t {
    int32_t key;
    int32_t ir_code;
};
constexpr ir_key_t IR_KEY_MAP[] = {
    {0x0c, 0x00100028}, {0x0a, 0x00100048}, {0x10, 0x00100058}, {0x00, 0x00100068},
    {0x01, 0x001000b0}, {0x02, 0x00100080}, {0x03, 0x00100040}, {0x11, 0x001000f0},
    {0x0f, 0x001000b8}, {0x0e, 0x00100000}, {-1, -1},
};

// Empty on this board.
constexpr bsp_adc_key_t ADC_KEY_TABLE[] = {{.code = -1, .channel = 0, .min = 0, .max = 0}};

struct key_scan_t {
    bsp_key_t keys[std::size(KEY_TABLE)];
    bool started;
    uint8_t key_activity;
    uint32_t cable_state;
    int32_t cable_count;
    uint32_t jack_state; // the video-input jack: 0 told in, 1 told out
    int32_t jack_count;
    int32_t ir_last_key; // -1: none yet
    uint32_t adc_candidate[4];
    int adc_stable[4];
    uint32_t adc_pressed[4];
};

key_scan_t scan;

void scan_reset()
{
    std::memcpy(scan.keys, KEY_TABLE, sizeof KEY_TABLE);
    scan.started = false;
    scan.key_activity = 0;
    scan.cable_state = 0;
    scan.cable_count = USB_DEBOUNCE_MS;
    scan.jack_state = 1;
    scan.jack_count = USB_DEBOUNCE_MS;
    scan.ir_last_key = -1;
    for (unsigned ch = 0; ch < 4; ++ch) {
        scan.adc_candidate[ch] = ADC_KEY_NONE;
        scan.adc_stable[ch] = 0;
        scan.adc_pressed[ch] = ADC_KEY_NONE;
    }
}

struct scan_init {
    scan_init() { scan_reset(); }
} scan_init_once;

// The car recorder's external power: it comes through the USB socket, and this board also
// reports it on its DC detect line, which is all there is to read while no USB layer reports the
// cable.
bool external_power_present() { return bsp_usb_cable_present() || bsp_dc_cable_in() != 0; }

// A cable's detect line: its going is told at the next scan, its coming once it has stayed
// through the debounce (a plug wiggled in does not switch the camera back and forth).
void cable_scan(bool present, uint32_t& state, int32_t& count, uint32_t in, uint32_t out)
{
    if (present) {
        if (state == 1) {
            count -= int32_t(BSP_KEY_SCAN_MS);
            if (count <= 0) {
                hmsg_snd(in);
                state = 0;
            }
        }
    } else {
        count = USB_DEBOUNCE_MS;
        if (state == 0) {
            hmsg_snd(out);
            state = 1;
        }
    }
}

bool vin_jack_plugged()
{
    uint16_t level = 1;
    gpio_get(BSP_PIN_VIN_JACK, &level);
    return level == 0;
}

void cables_scan()
{
    cable_scan(external_power_present(), scan.cable_state, scan.cable_count, HMSG_USB_CABLE_IN, HMSG_USB_CABLE_OUT);
    cable_scan(vin_jack_plugged(), scan.jack_state, scan.jack_count, HMSG_VIN_JACK_IN, HMSG_VIN_JACK_OUT);
}

} // namespace

const bsp_key_t* bsp_keys(unsigned* count)
{
    if (count)
        *count = unsigned(std::size(scan.keys));
    return scan.keys;
}

void bsp_keys_reset() { scan_reset(); }

void gpio_key_scan(VP_INT)
{
    if (!scan.started) {
        for (bsp_key_t& k : scan.keys) {
            if (!k.leave)
                gpio_config(k.pin, GPIO_MODE_INPUT);
            k.counter = int16_t(k.reload);
        }
        gpio_config(BSP_PIN_VIN_JACK, GPIO_MODE_INPUT);
        scan.started = true;
        cables_scan();
        return;
    }
    for (bsp_key_t& k : scan.keys) {
        uint16_t level = 0;
        gpio_get(k.pin, &level);
        if (level >= k.pressed_min && level <= k.pressed_max) {
            if (!k.pressed) {
                k.counter = int16_t(k.counter - int16_t(BSP_KEY_SCAN_MS));
                if (k.counter <= 0) {
                    k.pressed = 1;
                    scan.key_activity = 1;
                    button_post_key_isr(k.code, 0);
                    printk("gpio_key_scan(): %s key down", k.name);
                }
            }
        } else {
            k.counter = int16_t(k.reload);
            if (k.pressed) {
                button_post_key_isr(k.code, 1);
                k.pressed = 0;
                printk("gpio_key_scan(): %s key up", k.name);
            }
        }
    }
    cables_scan();
}

void ir_key_handler(uint32_t code)
{
    if (code == 0) {
        // The remote's repeat frame.
        if (scan.ir_last_key >= 0)
            button_post_key(uint32_t(scan.ir_last_key), 0);
        return;
    }
    for (const ir_key_t* m = IR_KEY_MAP; m->ir_code != -1; ++m) {
        if (uint32_t(m->ir_code) == code) {
            button_post_key(uint32_t(m->key), 0);
            scan.ir_last_key = m->key;
            return;
        }
    }
}

void adc_key_scan(VP_INT)
{
    uint32_t v[4] = {};
    adc_read_all(v);
    for (unsigned ch = 0; ch < 4; ++ch) {
        uint32_t candidate = ADC_KEY_NONE;
        for (const bsp_adc_key_t* e = ADC_KEY_TABLE; e->code >= 0; ++e)
            if (e->channel == ch && v[ch] >= e->min && v[ch] <= e->max)
                candidate = uint32_t(e->code);
        if (candidate != scan.adc_candidate[ch]) {
            scan.adc_candidate[ch] = candidate;
            scan.adc_stable[ch] = 1;
            continue;
        }
        if (++scan.adc_stable[ch] != ADC_KEY_STABLE_SCANS || candidate == scan.adc_pressed[ch])
            continue;
        const uint32_t old = scan.adc_pressed[ch];
        if (old != ADC_KEY_NONE && !(old == ADC_KEY_REPLACED_QUIET_OLD && candidate == ADC_KEY_REPLACED_QUIET_NEW))
            button_post_key_isr(old, 1);
        if (candidate != ADC_KEY_NONE)
            button_post_key_isr(candidate, 0);
        scan.adc_pressed[ch] = candidate;
    }
}
