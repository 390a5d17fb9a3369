// What the playback applets' tests share: a message handed on as the application task's loop
// hands it.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "src/app/app_applet.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_cmd.h"

namespace app_play_test {

// A timer tick runs its slot's handlers; any other message goes to the applet.
inline void deliver(applet_t& a, hmsg_t m)
{
    if (m >= HMSG_TIMER_TICK && m < HMSG_TIMER_TICK + APP_TIMER_SLOTS)
        app_timer_dispatch(m - HMSG_TIMER_TICK);
    else
        a.on_message(m);
}

// The file manager on the card's DCF tree, as the camera's start-up sets it.
inline void dcf_on()
{
    static const dcf_create_args_t args{nullptr, u"DCIM", u"MEDIA", u"TAVO"};
    ASSERT_EQ(VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_ALL, &args), 0);
    for (uint32_t& b : dmf_vrtype_map)
        b = DMF_BIND_DCF;
}

// The player's commands while it lives, in order with their second word; each is handed on to
// the player registered before it (answered 0 without one).
class player_spy {
public:
    player_spy()
    {
        real = mw_registry().player;
        mw_registry().player = &OPS;
        commands.clear();
    }
    ~player_spy() { mw_registry().player = real; }
    player_spy(const player_spy&) = delete;
    player_spy& operator=(const player_spy&) = delete;
    static inline std::vector<std::pair<mw_cmd_t, mw_arg_t>> commands;
    // Where code was sent first (commands.size() when it was not).
    static size_t first(mw_cmd_t code)
    {
        for (size_t i = 0; i < commands.size(); ++i)
            if (commands[i].first == code)
                return i;
        return commands.size();
    }
    static bool sent(mw_cmd_t code) { return first(code) < commands.size(); }
    static mw_arg_t word_of(mw_cmd_t code) { return sent(code) ? commands[first(code)].second : ~mw_arg_t(0); }

private:
    static inline const mw_ops_t* real = nullptr;
    static int init() { return 0; }
    static int func(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
    {
        commands.emplace_back(code, p2);
        return real && real->func ? real->func(code, p1, p2) : 0;
    }
    static inline const mw_ops_t OPS{init, func};
};

// The photo players' transition command and its word for a first byte.
inline constexpr mw_cmd_t PLAYER_CMD_TRANSITION = 0xc0000223u;
inline constexpr mw_arg_t transition_word(uint8_t on) { return mw_arg_t(on) << 24 | 0x24u << 16 | 0x0bu << 8; }

} // namespace app_play_test
