#include "src/peripheral/clk/clk_notifier.h"

#include <array>

namespace {

// Entries are added during driver start-up and called from the one task that changes the clock,
// so the table takes no lock.
std::array<clk_notifier_t, CLK_NOTIFIER_MAX> notifiers;

} // namespace

int clk_notifier_add(clk_notifier_fn callback, uintptr_t argument, uint32_t mask)
{
    if (callback == nullptr)
        return -1;
    for (auto& n : notifiers) {
        if (n.callback == nullptr) {
            n = clk_notifier_t{.callback = callback, .argument = argument, .mask = mask};
            return 0;
        }
    }
    return -1;
}

int clk_notifier_remove(clk_notifier_fn callback, uintptr_t argument)
{
    if (callback == nullptr)
        return -1;
    for (auto& n : notifiers) {
        if (n.callback == callback && n.argument == argument) {
            n = clk_notifier_t{};
            return 0;
        }
    }
    return -1;
}

void clk_notifier_call(uint32_t event, uint32_t value)
{
    for (const auto& n : notifiers) {
        if (n.callback != nullptr && (n.mask & event) != 0)
            n.callback(n.argument, event, value);
    }
}
