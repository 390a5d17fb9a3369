// The DSP interface on the machine with the DSP model beside it: the loader placing the built
// microcode, the boot, the command queue's ways in, mode changes, the hang watchdog and the
// status messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_state.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/iav/ucld.h"
#include "src/mw/mw_resource.h"
#include "src/comsvc/bootparam.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/storage_start.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tests/support/boot_tags.h"
#include "tests/support/temp_dir.h"
#include "src/mw/dspmon.h"
#include "tests/support/core_log_lines.h"
#include "tools/mkdspucode/ucode_pack.h"
#include "sim/dsp/dsp_ucode.h"

namespace iav_test {

bool log_has(const std::string& text)
{
    const auto lines = core_log_tail(400);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

bool dsp_log_has(const std::string& text)
{
    const auto& l = sim::harness_dsp().log();
    return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

size_t applied_index(uint32_t code)
{
    const auto& a = sim::harness_dsp().applied();
    return size_t(std::find(a.begin(), a.end(), code) - a.begin());
}

void run_booted(const std::function<void()>& body, std::vector<uint8_t> image = ucode_pack::make_payload())
{
    iav_fixture::load_partition(std::move(image));
    sim::run_in_task([&] {
        iav_fixture::start_interface();
        body();
    });
}

TEST(iav_boot, the_built_microcode_boots_the_dsp_in_encode_mode_once)
{
    run_booted([] {
        ASSERT_EQ(dsp_boot(0), 0);
        EXPECT_TRUE(sim::harness_dsp().running());
        EXPECT_EQ(sim::harness_dsp().boot_error(), "");
        EXPECT_EQ(iav_get_operation_mode(), 0u);
        EXPECT_EQ(iav_get_enc_state(), 0u);
        EXPECT_TRUE(log_has("Load main(code) ucode to 0xc7e00000 successful, size = 585688"));
        EXPECT_TRUE(log_has("u_code version = 2026/1/15 3.12"));
        EXPECT_TRUE(log_has("BOOT DONE in ENCODE_MODE"));
        const uint32_t frames = uint32_t(sim::harness_dsp().frames());
        EXPECT_EQ(dsp_boot(1), 0); // a second boot changes nothing
        EXPECT_EQ(iav_get_operation_mode(), 0u);
        dly_tsk(340);
        // Ten frames at 29.97 Hz later the frame interrupt kept pace with the DSP.
        EXPECT_GE(sim::harness_dsp().frames(), frames + 10);
        EXPECT_EQ(iav_state.vdsp_isr_count, uint32_t(sim::harness_dsp().frames()));
    });
}

// A DSP log record names its format by its offset in a microcode image; after the boot the print
// service finds every format of the loaded memd part from the bases the boot gave it.
TEST(iav_boot, dsp_log_formats_resolve_in_the_loaded_microcode)
{
    run_booted([] {
        ASSERT_EQ(dsp_boot(0), 0);
        uint32_t code = 0, mdxf = 0, memd = 0;
        printk_get_dsp_bases(&code, &mdxf, &memd);
        EXPECT_EQ(code, DSP_CODE_BASE - 0x10000000u);
        EXPECT_EQ(memd, DSP_MEMD_BASE - 0x10000000u);
        uint32_t at = sim::ucode::PART_HEADER_SIZE;
        for (auto fmt : sim::ucode::LOG_FORMATS) {
            if (fmt.find('%') == std::string_view::npos) {
                uint8_t rec[PRINTK_DSP_RECORD_SIZE] = {};
                rec[4] = 1; // memd
                rec[8] = uint8_t(at);
                rec[9] = uint8_t(at >> 8);
                char buf[PRINTK_BUF_SIZE];
                printk_fmt_dsp_lmsg(buf, rec, code, mdxf, memd);
                EXPECT_NE(std::string(buf).find(std::string(fmt)), std::string::npos) << buf;
            }
            at += uint32_t(fmt.size()) + 1;
        }
    });
}

TEST(iav_boot, a_part_in_the_wrong_place_fails_the_dsp_boot)
{
    // The table sends the code part's bytes from where memd lies: the loader copies what it is
    // told, the DSP refuses to start on it.
    auto image = ucode_pack::make_payload();
    std::memcpy(image.data() + 0, image.data() + 16, 4);
    run_booted(
        [] {
            EXPECT_EQ(wait_load_ucode_done(1), -1); // the table no longer starts at 0x50
            writel(DRAM_DSP_BASE_REG, 0x7e007f);
            writel(DSP_CTRL0, 0xf);
            writel(DSP_CTRL1, 0xf);
            EXPECT_FALSE(sim::harness_dsp().running());
            EXPECT_NE(sim::harness_dsp().boot_error(), "");
        },
        image);
}

// The resource manager's request is the DSP's only start. Two users asking while the microcode
// is still loading both wait for it, and neither goes on before the DSP runs in the mode asked;
// the same for two direct boots (the one the request makes and a test's or a bench's).
TEST(iav_boot, boots_asked_while_the_microcode_loads_both_answer_with_the_dsp_running)
{
    // A flash slow enough that both requests come before the loader is done.
    static const ucld_flash_ops_t slow_flash{
        iav_fixture::partition_flash.check_image, iav_fixture::partition_flash.get_addr,
        [](uint32_t addr, void* buf, uint32_t len) {
            dly_tsk(20);
            return iav_fixture::partition_flash.read(addr, buf, len);
        }};
    struct answer {
        int result = 99;
        bool running = false;
        uint32_t mode = 99;
    };
    struct way_in {
        const char* what;
        int (*boot)(int mode);
    };
    static constexpr way_in WAYS[] = {{"the resource manager", mw_resource_boot_dsp}, {"a direct boot", dsp_boot}};
    static const way_in* way = nullptr;
    static answer other;
    static const auto ask = [](answer& a) {
        a.result = way->boot(0);
        a.running = sim::harness_dsp().running();
        a.mode = iav_get_operation_mode();
    };
    for (const way_in& w : WAYS) {
        SCOPED_TRACE(w.what);
        way = &w;
        iav_fixture::load_partition();
        sim::run_in_task([] {
            comsvc_init();
            irq_manager_init();
            ucld_set_flash_ops(&slow_flash);
            ucld_init();
            iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE);
            other = {};
            const T_CTSK c{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = [](VP_INT) {
                               ask(other);
                               ext_tsk();
                           },
                           .itskpri = 20, .stksz = 4096, .stk = nullptr};
            ASSERT_GT(acre_tsk(&c), 0);
            dly_tsk(1); // the other user now waits for the loader
            ASSERT_FALSE(ucld_status() & UCLD_ST_LOADED) << "the microcode must still be loading";
            answer mine;
            ask(mine);
            for (int i = 0; i < 1000 && other.result == 99; ++i)
                dly_tsk(1);
            for (const answer& a : {mine, other}) {
                EXPECT_EQ(a.result, 0);
                EXPECT_TRUE(a.running) << sim::harness_dsp().boot_error();
                EXPECT_EQ(a.mode, 0u);
            }
            EXPECT_TRUE(log_has("u_code version = 2026/1/15 3.12"));
            const auto lines = core_log_tail(400);
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find(" **** BOOT START") != std::string::npos; }),
                      1);
        });
    }
}

// The DSP-mode request from either state: an idle DSP is booted straight into the mode asked, a
// running one changes to it (or stays, when it is there already).
TEST(iav_boot, a_mode_request_boots_an_idle_dsp_and_switches_a_running_one)
{
    struct mode_case {
        const char* what;
        int booted_in; // -1: not booted
        int asked;
        const char* printed;
        bool boots;
    };
    static constexpr mode_case CASES[] = {
        {"idle to encode", -1, 0, "================ Booting DSP start to encode", true},
        {"idle to decode", -1, 1, "================ Booting DSP start to decode", true},
        {"encode to decode", 0, 1, "DSP change mode done in DECODE_MODE", false},
        {"decode to encode", 1, 0, "DSP change mode done in ENCODE_MODE", false},
        {"encode stays", 0, 0, "DSP is in ENCODE_MODE", false},
    };
    for (const mode_case& c : CASES) {
        SCOPED_TRACE(c.what);
        iav_fixture::run_interface([&] {
            if (c.booted_in >= 0) {
                ASSERT_EQ(dsp_boot(c.booted_in), 0);
                dly_tsk(100);
            } else {
                EXPECT_EQ(iav_get_operation_mode(), IAV_NO_MODE);
            }
            EXPECT_EQ(mw_resource_boot_dsp(c.asked), 0);
            EXPECT_EQ(iav_get_operation_mode(), uint32_t(c.asked));
            EXPECT_EQ(sim::harness_dsp().mode(), uint32_t(c.asked));
            EXPECT_TRUE(sim::harness_dsp().running());
            EXPECT_TRUE(log_has(c.printed));
            EXPECT_EQ(log_has("================ Booting DSP end"), c.boots);
        });
    }
}

// A mode request while another task's boot is under way (the microcode loaded, the mode set, the
// DSP not answering yet) waits for that boot to end: then it finds the DSP running, stays or
// changes as asked. Taken at once, it would answer on a DSP that is not up yet.
TEST(iav_boot, a_mode_request_during_a_boot_waits_for_its_end)
{
    struct during_case {
        const char* what;
        int asked;
        const char* printed;
    };
    static constexpr during_case CASES[] = {
        {"the mode being booted", 0, "DSP is in ENCODE_MODE"},
        {"the other mode", 1, "DSP change mode done in DECODE_MODE"},
    };
    static int boot_result;
    for (const during_case& c : CASES) {
        SCOPED_TRACE(c.what);
        iav_fixture::run_interface([&] {
            boot_result = 99;
            const T_CTSK booter{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = [](VP_INT) {
                                    boot_result = mw_resource_boot_dsp(0);
                                    ext_tsk();
                                },
                                .itskpri = 20, .stksz = 4096, .stk = nullptr};
            ASSERT_GT(acre_tsk(&booter), 0);
            for (int i = 0; i < 1000 && iav_get_operation_mode() == IAV_NO_MODE; ++i)
                dly_tsk(1);
            ASSERT_EQ(iav_get_operation_mode(), 0u);
            ASSERT_FALSE(log_has("BOOT DONE")) << "the boot must still be under way";
            EXPECT_EQ(mw_resource_boot_dsp(c.asked), 0);
            EXPECT_TRUE(log_has("BOOT DONE")) << "answered before the boot ended";
            EXPECT_TRUE(log_has(c.printed));
            EXPECT_TRUE(sim::harness_dsp().running());
            EXPECT_EQ(sim::harness_dsp().mode(), uint32_t(c.asked));
            EXPECT_EQ(iav_get_operation_mode(), uint32_t(c.asked));
            for (int i = 0; i < 1000 && boot_result == 99; ++i)
                dly_tsk(1);
            EXPECT_EQ(boot_result, 0);
        });
    }
}

// Without a microcode the request boots nothing: it says so and answers -1, and the DSP stays
// off (not started on empty memory, which would never answer its first user).
TEST(iav_boot, a_mode_request_without_the_microcode_leaves_the_dsp_off)
{
    auto image = ucode_pack::make_payload();
    const uint32_t too_long = 0x40001; // the loader refuses the default binary
    std::memcpy(image.data() + 16 * 2 + 4, &too_long, 4);
    iav_fixture::load_partition(std::move(image));
    sim::run_in_task([] {
        iav_fixture::start_interface();
        EXPECT_EQ(mw_resource_boot_dsp(0), -1);
        EXPECT_TRUE(log_has("iav: no DSP microcode, the DSP stays off"));
        EXPECT_FALSE(log_has("Booting DSP start"));
        EXPECT_EQ(iav_get_operation_mode(), IAV_NO_MODE);
        EXPECT_FALSE(sim::harness_dsp().running());
        EXPECT_FALSE(dsp_booted());
    });
}

TEST(iav_loader, a_part_longer_than_its_region_is_not_loaded)
{
    auto image = ucode_pack::make_payload();
    const uint32_t too_long = 0x40001; // the default binary has 256 KB before the VIN shadow
    std::memcpy(image.data() + 16 * 2 + 4, &too_long, 4);
    run_booted(
        [] {
            EXPECT_EQ(wait_load_ucode_done(1), -1);
            EXPECT_TRUE(log_has("UCLD: ERR ucode id 2 length 262145 exceeds its region of 262144"));
            EXPECT_TRUE(ucld_status() & UCLD_ST_ERROR);
        },
        image);
}

// Card mode ("ucode=disable"): the loader waits for the card and reads each part from its own
// file in "u_code_release". A part that cannot be read is reported with its path and its own
// error; the other parts are still loaded, and the waiter learns that the microcode is not whole.
TEST(iav_loader, card_mode_loads_each_part_from_its_file_and_reports_each_failure_on_its_own)
{
    struct Case {
        const char* what;
        bool files[3]; // code.bin, memd.bin, default_binary.1Gbit.bin on the card
        int wait;      // wait_load_ucode_done(1)
    };
    const Case cases[] = {
        {"all three files", {true, true, true}, 0},
        {"memd missing", {true, false, true}, -1},
        {"code missing", {false, true, true}, -1},
    };
    const char* const names[] = {"code.bin", "memd.bin", "default_binary.1Gbit.bin"};
    const char* const loaded[] = {"Load d:\\u_code_release\\code.bin to 0xc7e00000 successful, size = 585688",
                                  "Load d:\\u_code_release\\memd.bin to 0xc7f00000 successful, size = ",
                                  "Load d:\\u_code_release\\default_binary.1Gbit.bin to 0xc7eb9c00 successful, size = 262144"};
    const test_support::temp_dir dir("iav_ucld_card");
    for (int id = 0; id < 3; ++id) {
        const auto part = ucode_pack::make_part(uint32_t(id));
        std::ofstream(dir.file(names[id]), std::ios::binary)
            .write(reinterpret_cast<const char*>(part.data()), std::streamsize(part.size()));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = fstest::make_fat_image("ucld", "-F 16", 65536);
        ASSERT_FALSE(image.empty());
        ASSERT_TRUE(fstest::ok(fstest::mtools("mmd", image, "::u_code_release")));
        for (int id = 0; id < 3; ++id)
            if (c.files[id]) {
                ASSERT_TRUE(fstest::ok(fstest::mtools("mcopy", image, dir.file(names[id]) + " ::u_code_release/" + names[id])));
            }
        fstest::insert(image);
        iav_fixture::load_partition(); // the flash holds good microcode: card mode must not read it
        sim::run_in_task([&] {
            put_boot_tags(0xc0000100, "ucode=disable");
            bootparam_set_taglist(0xc0000100);
            bootparam_copy_cmdline();
            // The parsed options live in this machine's pool: the next machine starts without.
            struct forget_options {
                ~forget_options()
                {
                    bootparam_set_taglist(0);
                    bootparam_copy_cmdline();
                }
            } forget;
            comsvc_init();
            irq_manager_init();
            gpio_init();
            storage_start();
            ucld_set_flash_ops(&iav_fixture::partition_flash);
            ucld_init();
            iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE);
            EXPECT_EQ(wait_load_ucode_done(1), c.wait);
            EXPECT_TRUE(log_has("ucode load from SD or JTAG"));
            for (int id = 0; id < 3; ++id) {
                SCOPED_TRACE(names[id]);
                EXPECT_EQ(log_has(loaded[id]), c.files[id]);
                EXPECT_EQ(log_has(std::string("ucode loader fstat err of d:\\u_code_release\\") + names[id]), !c.files[id]);
                // One part again, as the loader's interface offers it: its own result.
                EXPECT_EQ(ucld_load_part(id, 0, 0), c.files[id] ? 0 : -1);
            }
            EXPECT_FALSE(log_has("Load main(code) ucode"));
            if (c.wait == 0) {
                ASSERT_EQ(dsp_boot(0), 0);
                EXPECT_TRUE(sim::harness_dsp().running());
                EXPECT_TRUE(log_has("u_code version = 2026/1/15 3.12"));
            }
        });
        fstest::eject();
        std::remove(image.c_str());
    }
}

TEST(iav_queue, default_list_before_boot_then_one_ring_copy_per_frame)
{
    run_booted([] {
        dsp_set_default_cmd_mode(1);
        const uint8_t echo[8] = {0x0a, 0x10, 0, 0, 1};
        EXPECT_EQ(dsp_default_cmd_put(echo, 8), 0);
        ASSERT_EQ(dsp_boot(0), 0);
        dsp_set_default_cmd_mode(0);
        // The list went to the DSP at boot: chip select first, then the echo set-up.
        EXPECT_EQ(applied_index(0x1009), 0u);
        EXPECT_EQ(applied_index(0x100a), 1u);
        // Ring commands are copied at the next frame interrupt and acted on at the frame after
        // it; direct placement is acted on one frame earlier.
        const uint8_t ring_cmd[8] = {0x0c, 0x10, 0, 0, 1};
        const uint8_t tm[8] = {0x08, 0x10, 0, 0, 0};
        const uint64_t f0 = sim::harness_dsp().frames();
        ASSERT_EQ(dsp_cmd_ring_put(0, ring_cmd, 8, 0), 0);
        ASSERT_EQ(dsp_cmd_put_direct(tm, 8), 0);
        while (applied_index(0x100c) == sim::harness_dsp().applied().size())
            dly_tsk(1);
        EXPECT_EQ(sim::harness_dsp().frames(), f0 + 2);
        EXPECT_LT(applied_index(0x1008), applied_index(0x100c));
        EXPECT_EQ(sim::harness_dsp().encode_op_mode(), 6u);
    });
}

TEST(iav_queue, the_ring_holds_31_commands_and_refuses_the_32nd_for_a_hold_owner)
{
    run_booted([] {
        ASSERT_EQ(dsp_boot(0), 0);
        ASSERT_EQ(dsp_cmd_hold_begin(), 0);
        const uint8_t c[8] = {0x0a, 0x10, 0, 0, 1};
        for (int i = 0; i < 31; ++i)
            ASSERT_EQ(dsp_cmd_ring_put(0, c, 8, 0), 0) << i;
        EXPECT_EQ(dsp_cmd_ring_put(0, c, 8, 0), -1);
        EXPECT_TRUE(log_has("sp_ring[0] buffer full"));
        dly_tsk(100); // held: nothing reaches the DSP
        EXPECT_EQ(applied_index(0x100a), sim::harness_dsp().applied().size());
        dsp_cmd_hold_end();
        dly_tsk(100);
        const auto& a = sim::harness_dsp().applied();
        EXPECT_EQ(std::count(a.begin(), a.end(), 0x100au), 31);
    });
}

// Waits for the next frame interrupt: the caller then has a whole frame before the next flush.
uint32_t next_frame()
{
    const uint32_t f = iav_state.vdsp_isr_count;
    while (iav_state.vdsp_isr_count == f)
        dly_tsk(1);
    return iav_state.vdsp_isr_count;
}

std::vector<uint32_t> applied_since(size_t from)
{
    const auto& a = sim::harness_dsp().applied();
    return {a.begin() + std::ptrdiff_t(std::min(from, a.size())), a.end()};
}

// With 31 commands pending, the 32nd sender sleeps until the next frame's flush has emptied the
// ring, then queues normally; nothing is refused and every command reaches the DSP in order.
TEST(iav_queue, the_32nd_command_waits_for_the_next_frame_then_queues)
{
    run_booted([] {
        ASSERT_EQ(dsp_boot(0), 0);
        const uint32_t f = next_frame();
        const size_t before = sim::harness_dsp().applied().size();
        const uint8_t echo[8] = {0x0a, 0x10, 0, 0, 1};
        for (int i = 0; i < 31; ++i)
            ASSERT_EQ(dsp_cmd_ring_put(0, echo, 8, 0), 0) << i;
        EXPECT_EQ(dsp_cmd_ring_pending(0), 31u);
        printk("-- mark full");
        const uint8_t chip[8] = {0x09, 0x10, 0, 0, 1};
        ASSERT_EQ(dsp_cmd_ring_put(0, chip, 8, 0), 0);
        EXPECT_EQ(iav_state.vdsp_isr_count, f + 1); // it slept through exactly one flush
        EXPECT_EQ(dsp_cmd_ring_pending(0), 1u);
        const auto said = core_log_after("-- mark full");
        EXPECT_EQ(said, (std::vector<std::string>{"----iav wait flg----", "----iav get flg----"}));
        dly_tsk(200);
        std::vector<uint32_t> want(31, 0x100au);
        want.push_back(0x1009u);
        EXPECT_EQ(applied_since(before), want);
    });
}

// A command queued while the command window is closed (late in a frame) waits in the temporary
// buffer, not the ring, and reaches the command area after the ring's commands at the next frame,
// in the order it was queued; the timer-mode command then takes effect one frame later.
TEST(iav_queue, commands_queued_in_a_closed_window_follow_the_ring_at_the_next_frame)
{
    run_booted([] {
        ASSERT_EQ(dsp_boot(0), 0);
        const uint32_t f = next_frame();
        const size_t before = sim::harness_dsp().applied().size();
        const uint8_t echo[8] = {0x0a, 0x10, 0, 0, 1};
        const uint8_t chip[8] = {0x09, 0x10, 0, 0, 2};
        const uint8_t timer[8] = {0x08, 0x10, 0, 0, 0};
        ASSERT_EQ(dsp_cmd_ring_put(0, echo, 8, 0), 0);
        dsp_cmd_disable(); // what the window's cyclic handler does as the frame ends
        ASSERT_EQ(dsp_cmd_ring_put(0, chip, 8, 0), 0);
        EXPECT_EQ(dsp_cmd_put_direct(timer, 8), 1);
        EXPECT_EQ(dsp_cmd_ring_pending(0), 1u); // the ring kept only the command of the open window
        EXPECT_EQ(iav_state.vdsp_isr_count, f);
        for (int ms = 0; ms < 200 && applied_since(before).size() < 3; ++ms)
            dly_tsk(1);
        EXPECT_EQ(applied_since(before), (std::vector<uint32_t>{0x100au, 0x1009u, 0x1008u}));
        EXPECT_EQ(sim::harness_dsp().encode_op_mode(), 6u);
        // The frame opened the window again: the next command goes to the ring.
        ASSERT_EQ(dsp_cmd_ring_put(0, echo, 8, 0), 0);
        EXPECT_EQ(dsp_cmd_ring_pending(0), 1u);
    });
}

TEST(iav_dsp, bad_commands_are_refused_and_logged_by_the_dsp)
{
    run_booted([] {
        ASSERT_EQ(dsp_boot(0), 0);
        const uint8_t unknown[4] = {0x77, 0x77, 0, 0};
        const uint8_t range[8] = {0x09, 0x10, 0, 0, 9};                         // chip_type 9
        const uint8_t outside[28] = {0x05, 0x10, 0, 0, 0, 0, 0, 0x0f, 0, 0, 0, 0}; // 0x0f000000
        dsp_cmd_ring_put(0, unknown, 4, 0);
        dsp_cmd_ring_put(0, range, 8, 0);
        dsp_cmd_ring_put(0, outside, 28, 0);
        dly_tsk(100);
        EXPECT_TRUE(dsp_log_has("cmd 0x7777 refused: unknown code"));
        EXPECT_TRUE(dsp_log_has("cmd 0x1009 refused: field at 0x4 out of range"));
        EXPECT_TRUE(dsp_log_has("cmd 0x1005 refused: address 0xf000000 outside DRAM"));
        EXPECT_EQ(applied_index(0x1005), sim::harness_dsp().applied().size());
    });
}

TEST(iav_mode, encode_to_decode_and_back_with_the_handshake)
{
    run_booted([] {
        ASSERT_EQ(dsp_boot(0), 0);
        SYSTIM t0{}, t1{};
        get_tim(&t0);
        ASSERT_EQ(dsp_change_mode(1), 0);
        get_tim(&t1);
        EXPECT_EQ(iav_get_operation_mode(), 1u);
        EXPECT_EQ(sim::harness_dsp().mode(), 1u);
        EXPECT_LT(systim_to_ms(t1) - systim_to_ms(t0), 300u); // a few frames, not the time-out
        EXPECT_TRUE(log_has("DSP change mode done in DECODE_MODE"));
        dly_tsk(100);
        EXPECT_EQ(iav_get_dec_state(), 0u);
        EXPECT_EQ(iav_get_dec_latest_pts() > 0, true);
        ASSERT_EQ(dsp_change_mode(0), 0);
        EXPECT_EQ(iav_get_operation_mode(), 0u);
        EXPECT_EQ(dsp_change_mode(0), 0);
        EXPECT_TRUE(log_has("DSP is in ENCODE_MODE"));
    });
}

// The recorder collects its video preprocessing in the default list and then asks for encoding:
// a change into encoding takes the list as a boot into it does (the input's rate and sizes), a
// change into decoding does not.
TEST(iav_mode, a_change_into_encoding_takes_the_configuration_collected_for_it)
{
    run_booted([] {
        const auto preprocs = [] {
            const std::vector<uint32_t>& a = sim::harness_dsp().applied();
            return std::count(a.begin(), a.end(), 0x3001u);
        };
        ASSERT_EQ(dsp_boot(0), 0);
        ASSERT_EQ(dsp_change_mode(1), 0);
        dsp_set_default_cmd_mode(1);
        dsp_video_preproc_t pre{};
        pre.vin_frame_rate = 25;
        pre.vidcap_w = pre.main_w = pre.encode_w = pre.preview_w = 320;
        pre.vidcap_h = pre.main_h = pre.encode_h = pre.preview_h = 240;
        ASSERT_EQ(set_video_preproc(&pre), 0);
        dsp_set_default_cmd_mode(0);
        dly_tsk(100);
        const auto before = preprocs();
        ASSERT_EQ(dsp_change_mode(0), 0);
        EXPECT_EQ(preprocs(), before + 1) << "the preprocessing of the list";
        // The DSP runs at the input's 25 frames a second, not the 29.97 of its boot.
        dly_tsk(200);
        const uint64_t f0 = sim::harness_dsp().frames();
        dly_tsk(2000);
        EXPECT_NEAR(double(sim::harness_dsp().frames() - f0), 50, 1);
        ASSERT_EQ(dsp_change_mode(1), 0);
        EXPECT_EQ(preprocs(), before + 1) << "decoding takes none";
    });
}

TEST(iav_mode, a_change_that_never_completes_times_out_and_keeps_refusing)
{
    run_booted([] {
        ASSERT_EQ(dsp_boot(0), 0);
        sim::harness_dsp().inject(sim::dsp_fault::mode_change_stuck);
        SYSTIM t0{}, t1{};
        get_tim(&t0);
        EXPECT_EQ(dsp_change_mode(1), 0);
        get_tim(&t1);
        EXPECT_GE(systim_to_ms(t1) - systim_to_ms(t0), 5000u);
        EXPECT_TRUE(log_has("DSP change mode timeout."));
        const uint8_t c[8] = {0x0a, 0x10, 0, 0, 1};
        EXPECT_EQ(dsp_cmd_ring_put(0, c, 8, 0), -1);
        EXPECT_TRUE(log_has("Reject dsp command 0x100a during switch mode"));
    });
}

TEST(iav_watchdog, a_hung_dsp_is_woken_and_brought_into_timer_mode)
{
    run_booted([] {
        ASSERT_EQ(dsp_boot(0), 0);
        dly_tsk(100);
        sim::harness_dsp().inject(sim::dsp_fault::hang);
        dly_tsk(100);
        EXPECT_EQ(dsp_watchdog(), 0);
        EXPECT_TRUE(log_has("DSP HANG vdsp_count ="));
        EXPECT_TRUE(log_has("wake up dsp"));
        EXPECT_TRUE(log_has("entering timer mode successfully"));
        EXPECT_EQ(iav_get_enc_op_mode(), 6u);
        EXPECT_TRUE(sim::harness_dsp().running());
    });
}

// How many tasks exist at a base priority (dormant ones too).
int task_count_at(PRI pri)
{
    int n = 0;
    for (ID id = 1; id <= TMAX_TSKID; ++id) {
        T_RTSK r{};
        n += ref_tsk(id, &r) == E_OK && r.tskbpri == pri;
    }
    return n;
}

// The DSP monitor is started with the microcode's addresses at the boot and started again at
// every change back to encoding, never at a change to decoding.
TEST(iav_boot, the_dsp_monitor_restarts_with_the_microcode_addresses)
{
    run_booted([] {
        EXPECT_EQ(dspmon_state().starts, 0u);
        ASSERT_EQ(dsp_boot(0), 0);
        const dspmon_t& m = dspmon_state();
        EXPECT_EQ(m.starts, 1u);
        EXPECT_EQ(m.addr, (std::array<uint32_t, 4>{DSP_CODE_BASE, DSP_MEMD_BASE, 0, DSP_DEFAULT_BINARY_BASE}));
        ASSERT_GT(m.task, 0);
        T_RTSK r{};
        ASSERT_EQ(ref_tsk(m.task, &r), E_OK);
        EXPECT_EQ(r.tskbpri, DSPMON_PRIORITY);
        ASSERT_EQ(dsp_change_mode(1), 0);
        EXPECT_EQ(dspmon_state().starts, 1u);
        ASSERT_EQ(dsp_change_mode(0), 0);
        EXPECT_EQ(dspmon_state().starts, 2u);
        // The old task made way for the new one (which may take its number).
        EXPECT_EQ(ref_tsk(dspmon_state().task, &r), E_OK);
        EXPECT_EQ(r.tskbpri, DSPMON_PRIORITY);
        EXPECT_EQ(task_count_at(DSPMON_PRIORITY), 1);
    });
}

// A restart without a boot: the DSP stops and loses its counts, then runs again in the mode it
// had, reading commands and writing messages from the heads of its areas.
TEST(iav_boot, a_prepared_restart_resumes_in_the_saved_mode)
{
    for (const uint32_t mode : {IAV_ENCODE_MODE, IAV_DECODE_MODE}) {
        SCOPED_TRACE(mode);
        run_booted([mode] {
            // Before a boot there is nothing to restart.
            EXPECT_EQ(dsp_prepare_restart(), -1);
            EXPECT_EQ(dsp_restart_saved_mode(), -1);
            EXPECT_FALSE(sim::harness_dsp().running());
            ASSERT_EQ(dsp_boot(int(mode)), 0);
            const uint8_t echo[8] = {0x0a, 0x10, 0, 0, 1};
            for (int i = 0; i < 3; ++i)
                ASSERT_EQ(dsp_cmd_ring_put(0, echo, 8, 0), 0);
            dly_tsk(200);
            volatile uint32_t& frames = mode == IAV_ENCODE_MODE ? iav_state.vdsp_isr_count : iav_state.dec_isr_count;
            ASSERT_GT(frames, 0u);
            while (iav_result_queue().current == iav_result_queue().start)
                dly_tsk(10); // the reader somewhere inside the result queue
            // Two commands still in the ring when the DSP stops: the queue starts afresh.
            ASSERT_EQ(dsp_cmd_ring_put(0, echo, 8, 0), 0);
            ASSERT_EQ(dsp_cmd_ring_put(0, echo, 8, 0), 0);
            printk("-- mark restart");
            ASSERT_EQ(dsp_prepare_restart(), 0);
            EXPECT_EQ(dsp_cmd_ring_pending(0), 0u);
            EXPECT_EQ(iav_result_queue().current, iav_result_queue().start); // as the DSP's writer
            const auto said = core_log_after("-- mark restart");
            EXPECT_NE(std::find(said.begin(), said.end(), "suspend DSP"), said.end());
            EXPECT_FALSE(sim::harness_dsp().running());
            EXPECT_EQ(iav_get_operation_mode(), IAV_NO_MODE);
            EXPECT_EQ(iav_state.vdsp_isr_count + iav_state.vin_isr_count + iav_state.dec_isr_count +
                          iav_state.enc_msgs + iav_state.dec_msgs,
                      0u);
            dly_tsk(200);
            EXPECT_EQ(frames, 0u); // halted: no frame
            const size_t applied = sim::harness_dsp().applied().size();

            ASSERT_EQ(dsp_restart_saved_mode(), 0);
            EXPECT_TRUE(sim::harness_dsp().running());
            EXPECT_EQ(iav_get_operation_mode(), mode);
            EXPECT_EQ(sim::harness_dsp().mode(), mode);
            ASSERT_EQ(dsp_cmd_ring_put(0, echo, 8, 0), 0);
            dly_tsk(200);
            EXPECT_GT(frames, 3u);
            // The command queued after the restart reached the DSP, once.
            const auto& a = sim::harness_dsp().applied();
            EXPECT_EQ(std::count(a.begin() + std::ptrdiff_t(applied), a.end(), 0x100au), 1);
        });
    }
}

// The image-pipeline reset through a JPEG decode set-up on a black background: decode mode only.
TEST(iav_boot, the_jpeg_decoder_reset_of_the_image_pipeline_is_for_decode_mode_only)
{
    run_booted([] {
        ASSERT_EQ(dsp_boot(0), 0);
        const size_t before = sim::harness_dsp().applied().size();
        EXPECT_EQ(dsp_jpeg_dec_reset_idsp(), -1);
        dly_tsk(100);
        const auto& a = sim::harness_dsp().applied();
        EXPECT_EQ(std::count(a.begin() + std::ptrdiff_t(before), a.end(), 0x1005u), 0);
        ASSERT_EQ(dsp_change_mode(1), 0);
        EXPECT_EQ(dsp_jpeg_dec_reset_idsp(), 0);
        dly_tsk(100);
        EXPECT_EQ(std::count(a.begin() + std::ptrdiff_t(before), a.end(), 0x1005u), 1);
    });
}

TEST(iav_msg, unasked_timer_mode_is_reported_as_an_illegal_signal)
{
    run_booted([] {
        ASSERT_EQ(dsp_boot(0), 0);
        sim::harness_dsp().inject(sim::dsp_fault::unasked_timer_mode);
        dly_tsk(100);
        EXPECT_TRUE(log_has("Illegal signal detected by DSP. Enter TIMER_MODE automatically."));
        EXPECT_EQ(iav_get_enc_op_mode(), 6u);
    });
}

TEST(iav_msg, accessors_read_the_message_and_a_corrupt_one_is_refused)
{
    sim::run_in_task([] {
        comsvc_init();
        dsp_set_mem_layout(IDSP_RAM_START, IDSP_RAM_SIZE);
        iav_msg_copies_reset(true, true);
        iav_op_mode.operation_mode = IAV_ENCODE_MODE;
        auto* q = static_cast<uint8_t*>(dram_virt(IDSP_RAM_START));
        std::memset(q, 0, 0x800);
        iav_msg_queue_init(128, 0x800, q);
        auto put = [](uint8_t* m, uint32_t off, uint32_t v) { std::memcpy(m + off, &v, 4); };
        // A whole encode message: video mode, idle, raw picture inside the DSP area.
        put(q, 0x6c, 1);
        put(q, 0x74, 9009);
        put(q, 0x24, 64);
        put(q, 0x20, 2);
        put(q, 0x38, 0x03600000);
        put(q, 0x54, 0x07fffff0 + 0x100); // beyond DRAM's last DSP byte: ignored
        put(q, 0x10, 0xdeadbeef);
        // Then a corrupt one: encoder state 42.
        put(q + 128, 0x6c, 1);
        q[128 + 0x70] = 42;
        iav_enc_msg_handler(0, 0);
        EXPECT_EQ(iav_get_enc_pts(), 9009u);
        EXPECT_EQ(iav_get_raw_pic_addr(), 0xc3600000u);
        uint32_t y = 1, uv = 1, pitch = 1;
        EXPECT_EQ(iav_get_preview_yuv_info(&y, &uv, &pitch), 0);
        EXPECT_EQ(y, 0u);
        EXPECT_EQ(iav_enc_msg_handler(0, 0), 0);
        EXPECT_EQ(iav_msg_refused(), 1u);
        EXPECT_EQ(iav_get_enc_state(), 0u); // the corrupt message left the copy alone
        EXPECT_EQ(iav_result_queue().current, q + 256);
    });
}

} // namespace iav_test
