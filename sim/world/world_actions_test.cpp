// The world's words as scripts and the monitor give them: what each parses to, the refusals, and
// the card words acting on the board's SD socket.
#include "sim/world/world_actions.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "sim/board/sd_board.h"
#include "sim/soc/eth_mac.h"
#include "sim/soc/sd_slot.h"
#include "sim/world/net_cable.h"

namespace sim {
namespace {

TEST(WorldActions, WordsParseToTheirActions)
{
    struct Case {
        const char* words;
        world_action::kind what;
    };
    const Case cases[] = {
        {"key press MENU", world_action::kind::key},
        {"dc unplug", world_action::kind::dc},
        {"shock 0.1 2.5 -0.3", world_action::kind::shock},
        {"ir 0x20df10ef", world_action::kind::ir},
        {"rtc set 2024-03-23T12:35:00", world_action::kind::rtc},
        {"type \"ls\\n\"", world_action::kind::type},
        {"adc 1 2500", world_action::kind::adc},
        {"hdmi unplug", world_action::kind::hdmi_unplug},
        {"power off", world_action::kind::power_off},
        {"power cut", world_action::kind::power_cut},
        {"card eject", world_action::kind::card_eject},
        {"card insert", world_action::kind::card_insert},
        {"card insert sd.img", world_action::kind::card_insert},
        {"card protect on", world_action::kind::card_protect},
        {"net unplug", world_action::kind::net_plug},
        {"net drop to-camera", world_action::kind::net_drop},
        {"net repeat to-server 3", world_action::kind::net_repeat},
    };
    for (const Case& c : cases) {
        world_action a;
        std::string error;
        EXPECT_TRUE(world_parse(c.words, a, error, "/scripts")) << c.words << ": " << error;
        EXPECT_EQ(a.what, c.what) << c.words;
    }
    world_action a;
    std::string error;
    ASSERT_TRUE(world_parse("card insert sd.img", a, error, "/scripts"));
    EXPECT_EQ(a.path, "/scripts/sd.img") << "a script's file names are its own folder's";
}

TEST(WorldActions, MalformedWordsAreRefusedWithTheirUsage)
{
    const char* bad[] = {
        "", "fly away", "key press", "dc half", "shock 1 2", "ir", "ir 0xzz", "rtc set yesterday",
        "type ls", "adc 9 100", "power", "power down", "card", "card eject now", "card protect maybe",
        "card insert a b", "net", "net cut", "net drop", "net drop sideways", "net drop to-camera 0",
        "net repeat to-server -1", "net drop to-camera 1000001", "net plug now", "net drop to-camera 2 3",
    };
    for (const char* words : bad) {
        world_action a;
        std::string error;
        EXPECT_FALSE(world_parse(words, a, error)) << words;
        EXPECT_FALSE(error.empty()) << words;
    }
}

// The net words pull and plug the Ethernet cable and ask the network for lost and doubled
// datagrams; without a network they say so and change nothing.
TEST(WorldActions, NetWordsActOnTheCableAndTheNetwork)
{
    auto run = [](const char* words) {
        world_action a;
        std::string error;
        EXPECT_TRUE(world_parse(words, a, error)) << words << ": " << error;
        return world_run(a, nullptr, error) ? std::string() : error;
    };
    net_cable_connect(nullptr);
    for (const char* words : {"net plug", "net unplug", "net drop to-camera", "net repeat to-server 2"})
        EXPECT_NE(run(words).find("--tftp"), std::string::npos) << words;
    EXPECT_EQ(eth_socket().peer(), nullptr);

    net_bridge network(net_bridge_config{});
    net_cable_connect(&network);
    EXPECT_EQ(eth_socket().peer(), &network);
    EXPECT_EQ(run("net unplug"), "");
    EXPECT_EQ(eth_socket().peer(), nullptr) << "the link is down";
    EXPECT_EQ(run("net unplug"), "");
    EXPECT_EQ(run("net plug"), "");
    EXPECT_EQ(eth_socket().peer(), &network);
    net_cable_connect(nullptr);
    EXPECT_EQ(eth_socket().peer(), nullptr);
}

TEST(WorldActions, CardWordsActOnTheSdSocket)
{
    const std::string img = std::filesystem::temp_directory_path() / ("world_card_" + std::to_string(getpid()) + ".img");
    auto run = [](const char* words) {
        world_action a;
        std::string error;
        EXPECT_TRUE(world_parse(words, a, error)) << words << ": " << error;
        const bool ok = world_run(a, nullptr, error);
        return ok ? std::string() : error;
    };
    sd_sockets()[0].eject();
    EXPECT_EQ(run(("card insert " + img).c_str()), "");
    EXPECT_TRUE(sd_sockets()[0].present());
    EXPECT_TRUE(std::filesystem::exists(img)) << "a missing image is made as a blank card";
    EXPECT_EQ(run("card protect on"), "");
    EXPECT_TRUE(sd_sockets()[0].write_protected());
    EXPECT_EQ(run("card protect off"), "");
    EXPECT_FALSE(sd_sockets()[0].write_protected());
    EXPECT_EQ(run("card eject"), "");
    EXPECT_FALSE(sd_sockets()[0].present());
    EXPECT_EQ(run("card insert"), "") << "the last image goes back in";
    EXPECT_TRUE(sd_sockets()[0].present());
    sd_sockets()[0].eject();
    std::filesystem::remove(img);
    EXPECT_NE(run("card insert /nonexistent-dir/x.img"), "");
    EXPECT_FALSE(sd_sockets()[0].present());
}

} // namespace
} // namespace sim
