// The power-off applet on a RAM flash's object store and the real operation manager: the
// preferences reach the store before anything else, the power goes through the clock-and-reset
// unit only once the drives are closed, and a DC change meanwhile restarts the chip instead.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/machine/machine.h"
#include "src/app/app_applet.h"
#include "src/app/app_msg.h"
#include "src/app/app_poweroff.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/nftl/nftl.h"
#include "src/fio/nftl_api.h"
#include "src/fio/nvd.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_sys.h"

namespace app_poweroff_test {

void forget_all()
{
    for (int i = 0; i < NVD_STORES; ++i)
        nvd_forget(i);
    for (int p = 0; p < 2; ++p) {
        nftl_forget(nftl_part(p));
        nftl_part(p)->id = uint32_t(p);
    }
}

std::vector<uint8_t> stored_record();

void to_queue(hmsg_t m) { hmsg_snd(m); }

// The camera's flash: made at the first start (it reads the chip's clock), it keeps what was
// written when the machine stops, for the next start.
struct fresh_flash {
    static std::unique_ptr<nand_ram_chip>& chip()
    {
        static std::unique_ptr<nand_ram_chip> c;
        return c;
    }
    ~fresh_flash() { chip().reset(); }
};

void power_flash()
{
    if (!fresh_flash::chip())
        fresh_flash::chip() = std::make_unique<nand_ram_chip>();
}

// The record the store holds, read by a new start of the camera.
std::vector<uint8_t> read_back()
{
    std::vector<uint8_t> out;
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        ASSERT_EQ(mempool_init(), 0);
        power_flash();
        nand_lock_init();
        forget_all();
        for (int i = 0; i < NVD_STORES; ++i)
            ASSERT_EQ(nvd_init_lock(i), 0);
        out = stored_record();
        for (int i = 0; i < NVD_STORES; ++i)
            nvd_api_deinit(i);
        forget_all();
    });
    return out;
}

std::vector<uint8_t> stored_record()
{
    const int size = nvd_api_get_size(APP_PREF_NVD_STORE, APP_PREF_NVD_ID);
    if (size <= 0)
        return {};
    std::vector<uint8_t> v(size_t(size), 0);
    if (nvd_api_load(APP_PREF_NVD_STORE, APP_PREF_NVD_ID, v.data(), uint32_t(size)) != 0)
        return {0xde, 0xad};
    return v;
}

std::vector<uint8_t> live_image()
{
    std::array<uint8_t, APP_PREF_SIZE> img{};
    app_pref_encode(*app_pref_live(), img);
    return {img.begin(), img.end()};
}

// Waits for msg in the application queue (other words are dropped); false after timeout_ms.
bool wait_for(hmsg_t msg, uint32_t timeout_ms)
{
    for (uint32_t waited = 0; waited < timeout_ms; waited += 10) {
        hmsg_t m = 0;
        if (hmsg_trcv(&m, 10) == E_OK && m == msg)
            return true;
    }
    return false;
}

struct outcome {
    int status = -1;
    std::string reason;
    bool body_went_on = false; // the body ran past the step that should have stopped the machine
};

// A camera with its preference record stored and the operation manager running; body gets the
// running machine and ends it (or not).
outcome on_camera(bool stored, const std::function<void()>& body)
{
    outcome out;
    sim::harness_options opt;
    opt.allow_halt = true;
    out.status = sim::run_in_task(
        [&] {
            printk_shutdown();
            printk_init();
            ASSERT_EQ(mempool_init(), 0);
            comsvc_init();
            power_flash();
            nand_lock_init();
            forget_all();
            for (int i = 0; i < NVD_STORES; ++i)
                ASSERT_EQ(nvd_init_lock(i), 0);
            app_init_pref();
            if (stored) {
                ASSERT_EQ(app_pref_load(), 0);
                ASSERT_FALSE(stored_record().empty());
            }
            sys_status = sys_status_t{};
            sys_status.pref = app_pref_live();
            sys_status.lcd_flag = 1;
            app_applet_table_reset();
            mw_registry_clear();
            mw_set_app_callback(to_queue);
            ASSERT_EQ(mw_async_op_init(), 0);
            body();
            out.body_went_on = true;
            for (int i = 0; i < NVD_STORES; ++i)
                nvd_api_deinit(i);
            forget_all();
        },
        opt);
    out.reason = sim::machine_exit_reason() ? sim::machine_exit_reason() : "";
    return out;
}

TEST(AppPowerOff, ItsRecordIsInstalled)
{
    sim::run_in_task([] {
        app_applet_table_reset();
        EXPECT_EQ(app_applet_available(APP_POWER_OFF), 1);
        EXPECT_EQ(app_applet_table[APP_POWER_OFF]->start, poweroff_start);
        EXPECT_EQ(app_applet_table[APP_POWER_OFF]->on_message, poweroff_on_message);
    });
}

TEST(AppPowerOff, PreferencesSavedThenPowerCutOnceTheDrivesAreClosed)
{
    fresh_flash f;
    std::vector<uint8_t> live;
    bool closed = false; // the drives were reported closed while the camera still ran
    const outcome o = on_camera(true, [&] {
        app_pref_live()->volume = 3; // a change the user made since the last save
        ASSERT_EQ(poweroff_start(), 0);
        EXPECT_EQ(stored_record(), live_image()) << "saved before the power goes";
        EXPECT_EQ(stored_record()[0x4c], 3);
        live = live_image();
        const uint32_t flags = app_applet_table[APP_POWER_OFF]->flags;
        EXPECT_EQ(flags & (APPLET_BUSY | APPLET_ACTIVE | APPLET_RUNNING),
                  APPLET_BUSY | APPLET_ACTIVE | APPLET_RUNNING);
        EXPECT_EQ(poweroff_on_message(HMSG_TIMER_TICK), 0) << "other words change nothing";
        ASSERT_TRUE(wait_for(MW_EVT_ASYNC_DONE, 2000)) << "the operation manager closes the drives";
        closed = true;
        poweroff_on_message(MW_EVT_ASYNC_DONE);
    });
    EXPECT_TRUE(closed) << "the power stayed on until the drives were closed";
    EXPECT_FALSE(o.body_went_on);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.reason, "rct: power off");
    EXPECT_EQ(read_back(), live) << "the next start finds the record";
}

struct dc_case {
    const char* name;
    hmsg_t msg;
};

TEST(AppPowerOff, DcChangeDuringPowerOffRestartsWithThePreferencesSaved)
{
    const dc_case cases[] = {{"DC plugged", HMSG_DC_IN_SET}, {"DC removed", HMSG_DC_IN_CLR}};
    for (const dc_case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_flash f;
        std::vector<uint8_t> saved;
        const outcome o = on_camera(true, [&] {
            ASSERT_EQ(poweroff_start(), 0);
            app_pref_live()->gsensor_level = 3;
            saved = live_image(); // changed while the picture showed: the restart saves it too
            poweroff_on_message(c.msg);
        });
        EXPECT_FALSE(o.body_went_on);
        EXPECT_EQ(o.status, sim::MACHINE_EXIT_CHIP_RESET);
        EXPECT_EQ(o.reason, "rct: chip reset");
        const std::vector<uint8_t> back = read_back();
        EXPECT_EQ(back, saved);
        ASSERT_GT(back.size(), 0x9au);
        EXPECT_EQ(back[0x9a], 3);
    }
}

TEST(AppPowerOff, NothingHappensBeforeItStarts)
{
    fresh_flash f;
    const outcome o = on_camera(true, [] {
        EXPECT_EQ(poweroff_on_message(MW_EVT_ASYNC_DONE), -1);
        EXPECT_EQ(poweroff_on_message(HMSG_DC_IN_SET), -1);
    });
    EXPECT_TRUE(o.body_went_on);
    EXPECT_EQ(o.status, 0);
}

TEST(AppPowerOff, NoStoredRecordStillPowersOff)
{
    fresh_flash f;
    const outcome o = on_camera(false, [] {
        EXPECT_EQ(poweroff_start(), -1) << "a store that never held the record is not written";
        EXPECT_TRUE(stored_record().empty());
        ASSERT_TRUE(wait_for(MW_EVT_ASYNC_DONE, 2000));
        poweroff_on_message(MW_EVT_ASYNC_DONE);
    });
    EXPECT_FALSE(o.body_went_on);
    EXPECT_EQ(o.reason, "rct: power off");
}

} // namespace app_poweroff_test
