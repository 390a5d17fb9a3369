// The application's key table: the mode key held 2 s asks for the 3A applet (0xff02), the menu
// key is debounced for a second, the remote's keys release themselves, and key 51 held with key
// 2, 3 or 1 gives keys 0x71-0x73 (the jack outputs' toggles).
#include <array>
#include <initializer_list>

#include "src/app/app_button.h"

namespace {

constexpr app_button_entry_t entry(uint8_t type, uint16_t threshold, uint16_t alt = BTN_NO_ALT)
{
    return app_button_entry_t{.type = type, .enable = 1, .threshold = threshold, .alt = alt,
                              .state = BTN_RELEASED, .time = 0, .time2 = 0};
}

constexpr std::array<app_button_entry_t, APP_BUTTON_KEYS> default_entries()
{
    std::array<app_button_entry_t, APP_BUTTON_KEYS> e{};
    for (auto& k : e)
        k = entry(BTN_DEBOUNCED, 200);
    for (uint32_t k : {1u, 2u, 3u, 13u, 14u, 70u, 71u, 72u, 73u, 74u})
        e[k] = entry(BTN_COMBINABLE, 200);
    e[15] = entry(BTN_LONG_PRESS, 2000, 0xff02);
    e[16] = entry(BTN_DEBOUNCED, 1000);
    e[51] = entry(BTN_COMBINABLE, 1000);
    for (uint32_t k = 57; k <= 69; ++k)
        e[k] = entry(BTN_SELF_RELEASING, 1000);
    return e;
}

constexpr app_button_combo_t NO_COMBO{0xffffffff, 0xffffffff, 0xffffffff};

constexpr std::array<app_button_combo_t, APP_BUTTON_COMBOS> DEFAULT_COMBOS = {{
    {51, 2, 0x71}, {51, 3, 0x72}, {51, 1, 0x73}, NO_COMBO, NO_COMBO, NO_COMBO,
}};

std::array<app_button_entry_t, APP_BUTTON_KEYS> entries;
std::array<app_button_combo_t, APP_BUTTON_COMBOS> combos;
app_button_table_t table{entries.data(), APP_BUTTON_KEYS, combos.data()};

} // namespace

app_button_table_t& app_button_default_table()
{
    entries = default_entries();
    combos = DEFAULT_COMBOS;
    return table;
}
