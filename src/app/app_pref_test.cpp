// The preference record on the object store of a RAM NAND chip: its defaults and stored layout,
// the version rule at load, the save across a restart, the "app nvd" hooks with outside
// offsets, the boot options and the mode table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/app/app_profile.h"
#include "src/app/app_project_setup.h"
#include "src/app/app_status.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/rct/rct.h"
#include "src/app/app_pref.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/nftl/nftl.h"
#include "src/fio/nftl_api.h"
#include "src/fio/nvd.h"
#include "src/fio/nvd_ram_store.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/peripheral/vout/vout_dev.h"
#include "tests/support/boot_tags.h"
#include "tests/support/core_log_lines.h"

namespace app_pref_test {

// Drives the preference code on a simulated kernel and, where storage matters, on a NAND chip held
// in RAM, then compares record bytes, stored objects and log lines with expected values. Tests
// that touch the store run their body through on_store; the others that need the kernel use
// sim::run_in_task. Where a log line is checked, the log is normally shut down and started again
// just before the step under test, so that earlier lines cannot satisfy or spoil the check. Two
// globals carry state into callbacks: the running chip and the boot options of the current case.
std::string log_tail(int n)
{
    printk_core_win_t w{};
    // A negative return gives an empty string, which contains none of the messages the tests look
    // for.
    if (printk_get_core_lmsg(n, &w) < 0)
        return {};
    std::string out;
    // The window may run across the end of the ring, so the pointer steps from the last ring byte
    // back to ring_start. In a ring of 8 bytes, a start at 6 and an end at 2 yields bytes 6, 7, 0
    // and 1. The end is exclusive, and equal start and end give an empty string.
    for (const char* p = w.start; p != w.end; p = p + 1 == w.ring_end ? w.ring_start : p + 1)
        out += *p;
    return out;
}

nand_ram_chip* g_chip; // the chip of the running on_store

// Takes bodies without parameters; the one test that needs the chip reaches it through g_chip,
// which is set before the body runs.
void on_store(const std::function<void()>& body)
{
    ram_store::on_ram_store([&](nand_ram_chip& chip) {
        g_chip = &chip;
        body();
    });
}

// A power-off and on: the stores forget everything but what the flash holds.
using ram_store::restart_stores;

std::array<uint8_t, APP_PREF_SIZE> image_of(const app_pref_t& p)
{
    // The array starts zeroed, so a byte the encoder did not write would show as 0 and not as
    // leftover memory.
    std::array<uint8_t, APP_PREF_SIZE> img{};
    app_pref_encode(p, img);
    return img;
}

// Reads back what the store holds, with two distinct failure results. An empty vector means no
// object or a failed size query; the two-byte marker means a size was reported but the load
// failed. Neither can equal a 512-byte image, so a comparison with one fails.
std::vector<uint8_t> stored_object()
{
    const int size = nvd_api_get_size(APP_PREF_NVD_STORE, APP_PREF_NVD_ID);
    if (size <= 0)
        return {};
    std::vector<uint8_t> v(size_t(size), 0);
    if (nvd_api_load(APP_PREF_NVD_STORE, APP_PREF_NVD_ID, v.data(), uint32_t(size)) != 0)
        return {0xde, 0xad};
    return v;
}

// Returned as a vector so that cases can lengthen or shorten it and compare it directly with
// stored_object.
std::vector<uint8_t> defaults_image()
{
    const auto img = image_of(app_pref_defaults());
    return {img.begin(), img.end()};
}

// A start-up's preference steps: defaults generated, then the stored record loaded.
void start_prefs()
{
    // A failed ASSERT leaves this helper only; the calling test carries on with its own checks.
    ASSERT_EQ(app_init_pref(), 0);
    ASSERT_EQ(app_pref_load(), 0);
}

TEST(app_pref, defaults_sit_at_their_stored_offsets_and_every_other_byte_is_zero)
{
    // One expected member of the stored form. Rows with value 0 are members whose default is zero,
    // listed so that their offsets are still named.
    struct Field {
        uint32_t offset;
        int width; // 1, 2 or 4 bytes, little-endian
        uint32_t value;
    };
    const Field fields[] = {
        {0x00, 2, 0x47}, {0x02, 1, 0},    {0x03, 1, 2},     {0x04, 1, 2},     {0x05, 1, 0},
        {0x07, 1, 1},    {0x0a, 1, 1},    {0x0b, 1, 0},     {0x0c, 4, 0},     {0x15, 1, 1},
        {0x16, 2, 0x96}, {0x18, 1, 0x32}, {0x1b, 1, 0x60},  {0x1d, 1, 1},     {0x1e, 1, 4},
        {0x1f, 1, 0x20}, {0x20, 1, 0x80}, {0x23, 1, 2},     {0x24, 1, 0x40},  {0x25, 1, 0x6e},
        {0x26, 1, 0xaa}, {0x27, 1, 0xd2}, {0x28, 1, 6},     {0x29, 1, 6},     {0x2a, 1, 8},
        {0x2b, 1, 8},    {0x2c, 1, 0x32}, {0x2d, 1, 0x32},  {0x2e, 1, 0x2d},  {0x2f, 1, 0x28},
        {0x30, 1, 8},    {0x31, 1, 0x20}, {0x32, 1, 0x27},  {0x33, 1, 0x2e},  {0x34, 1, 0x36},
        {0x35, 1, 0},    {0x19, 1, 0x32}, {0x1a, 1, 0x32},  {0x1c, 1, 0x32},  {0x36, 1, 0xf2},
        {0x3b, 1, 2},    {0x4c, 1, 7},    {0x4f, 1, 3},     {0x50, 4, 4},     {0x58, 2, 1},
        {0x5e, 1, 3},    {0x60, 1, 0x3c}, {0x61, 1, 0x41},  {0x62, 1, 0x82},  {0x63, 1, 1},
        {0x64, 1, 3},    {0x65, 1, 1},    {0x66, 2, 6},     {0x74, 4, 0},     {0x8c, 2, 3},
        {0x8e, 2, 10},   {0x90, 1, 1},    {0x98, 1, 3},     {0x9a, 1, 1},     {0x9c, 2, 13},
        {0x9e, 1, 1},
    };
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        ASSERT_EQ(app_init_pref(), 0);
        EXPECT_NE(log_tail(1).find("app_init_pref(): generate new preference settings data. (version = 0x47)"),
                  std::string::npos)
            << log_tail(1);
        std::set<uint32_t> named;
        // Record 0 holds the defaults and record 1 is the live one; straight after app_init_pref
        // both must match the same table.
        for (int which : {0, 1}) {
            for (const Field& f : fields) {
                uint32_t got = 0;
                // Joins the bytes with the lowest offset as the lowest bits, whatever the host's
                // byte order. For enc_rate at 0x16, byte 0x16 is 0x96 and byte 0x17 is 0, which
                // gives 0x0096.
                for (int i = 0; i < f.width; ++i)
                    got |= uint32_t(app_pref_get_byte(which, f.offset + uint32_t(i))) << (8 * i);
                EXPECT_EQ(got, f.value) << "record " << which << " offset 0x" << std::hex << f.offset;
                // Marks the whole width, so the high bytes of a wide member are not checked again
                // as unnamed ones.
                for (int i = 0; i < f.width; ++i)
                    named.insert(f.offset + uint32_t(i));
            }
            // Scans the rest of the 512 bytes, so a nonzero default without a row in the table
            // makes the test fail.
            for (uint32_t off = 0; off < APP_PREF_SIZE; ++off)
                if (!named.count(off)) {
                    EXPECT_EQ(app_pref_get_byte(which, off), 0) << "record " << which << " offset 0x" << std::hex
                                                                << off;
                }
        }
        // The named members agree with their bytes.
        const app_pref_t& live = *app_pref_live();
        // Ties struct members to offsets checked above: split to 0x36, enc_rate to 0x16,
        // dc_off_delay to 0x8e, night_ae to 0x9c and time_zone to 0x98.
        EXPECT_EQ(live.split, 0xf2);
        EXPECT_EQ(live.enc_rate, 0x96);
        EXPECT_EQ(live.dc_off_delay, 10);
        EXPECT_EQ(live.night_ae, 13);
        EXPECT_EQ(live.time_zone, 3);
    });
}

TEST(app_pref, every_byte_of_the_stored_form_survives_decode_and_encode)
{
    // Distinct bytes everywhere (multi-byte members included) show a member read at one offset and
    // written at another, a byte no member covers, and a swapped byte order.
    std::array<uint8_t, APP_PREF_SIZE> in{};
    // A fixed seed makes the bytes the same on every run. The unsigned arithmetic wraps at 32
    // bits, and bits 16-23 are used because the low bits of such a generator repeat after a short
    // period. The first byte comes out as 0x6c.
    uint32_t seed = 7;
    for (auto& b : in) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    app_pref_t p{};
    app_pref_decode(in, p);
    EXPECT_EQ(image_of(p), in);
    // The round trip alone would pass if decode and encode shared the same wrong offset, so a few
    // members are also compared with bytes read straight from the input. The signed casts matter
    // for values with the top bit set.
    EXPECT_EQ(p.video_resolution, get_le32(&in[0x0c]));
    EXPECT_EQ(p.gps_speed_display, int16_t(get_le16(&in[0x94])));
    EXPECT_EQ(p.dcf_kept_ids[2], get_le32(&in[0x70]));
    EXPECT_EQ(p.time_zone, int8_t(in[0x98]));
}

TEST(app_pref, a_stored_record_that_does_not_fit_is_replaced_by_the_defaults)
{
    // One start-up with a given flash content. The store function runs inside on_store, before the
    // preference steps.
    struct Case {
        const char* what;
        std::function<void()> store; // what the flash holds before the start
        const char* message;         // "" when the record is kept
        bool replaced;
    };
    // Saves exactly as many bytes as the vector holds, which lets a case store a record of the
    // wrong length.
    auto save_image = [](std::vector<uint8_t> img) {
        ASSERT_EQ(nvd_api_save(APP_PREF_NVD_STORE, APP_PREF_NVD_ID, img.data(), uint32_t(img.size())), 0);
    };
    // Overwrites bytes of a default image from off onwards; off plus the number of bytes must stay
    // within 512, as nothing here checks it.
    auto edited = [](uint32_t off, std::vector<uint8_t> bytes) {
        auto img = defaults_image();
        img[0x4c] = 3; // a user's volume, to tell a kept record from the defaults
        for (size_t i = 0; i < bytes.size(); ++i)
            img[off + i] = bytes[i];
        return img;
    };
    // Multi-byte edits are little-endian: {0x46, 0} is version 0x46 and {0x47, 1} is 0x147, so a
    // version on either side of 0x47 is refused. The two pending cases set the lowest and the
    // highest byte of the word at 0x74, so a check of one byte would not be enough. In the record
    // that fits, 0xfb at 0x98 is -5 as a signed byte.
    const Case cases[] = {
        {"none stored", [] {}, "User preference didn't exist", true},
        {"511 bytes", [&] { auto v = edited(0, {}); v.pop_back(); save_image(v); }, "User preference sizes didn't match", true},
        {"513 bytes", [&] { auto v = edited(0, {}); v.push_back(0); save_image(v); }, "User preference sizes didn't match", true},
        {"an older version", [&] { save_image(edited(0, {0x46, 0})); }, "User preference didn't match version definition", true},
        {"a newer version", [&] { save_image(edited(0, {0x47, 1})); }, "User preference didn't match version definition", true},
        {"format pending", [&] { save_image(edited(0x74, {1, 0, 0, 0})); }, "Re-load default preference", true},
        {"format pending, high byte", [&] { save_image(edited(0x74, {0, 0, 0, 1})); }, "Re-load default preference", true},
        {"a record that fits", [&] { save_image(edited(0x98, {0xfb})); }, "", false},
        {"an unreadable record (CRC)",
         [&] {
             // A good record is saved first, then one bit is flipped in its first sector by a
             // write through the layer below the object store. The object keeps its size, so the
             // start gets past the size check and fails at the load itself.
             save_image(edited(0, {}));
             nvd_info_t info{};
             ASSERT_EQ(nvd_api_get_info(APP_PREF_NVD_STORE, &info), 0);
             const uint32_t part = nvd_get_store(APP_PREF_NVD_STORE)->part;
             std::vector<uint8_t> blk(512);
             ASSERT_EQ(nftl_api_read(int(part), blk.data(), info.obj[0].first, 1), 0);
             blk[0x4c] ^= 0x40;
             ASSERT_EQ(nftl_api_write(int(part), blk.data(), info.obj[0].first, 1), 0);
         },
         "Re-load default preference", true},
    };
    for (const Case& c : cases) {
        on_store([&] {
            c.store();
            // Restarted after the case has prepared the flash, so the lines examined come from the
            // start-up alone.
            printk_shutdown();
            printk_init();
            start_prefs();
            const std::string log = log_tail(8);
            const auto live = image_of(*app_pref_live());
            // A replaced record must show the defaults both in memory and on flash, so the next
            // start finds a record that fits. A kept one shows volume 3, where the default is 7,
            // and no save message.
            if (c.replaced) {
                EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
                EXPECT_NE(log.find("Save default preference"), std::string::npos) << c.what;
                EXPECT_EQ(std::vector<uint8_t>(live.begin(), live.end()), defaults_image()) << c.what;
                EXPECT_EQ(stored_object(), defaults_image()) << c.what;
            } else {
                EXPECT_EQ(log.find("Save default preference"), std::string::npos) << c.what << ": " << log;
                EXPECT_EQ(app_pref_live()->volume, 3) << c.what;
                EXPECT_EQ(app_pref_live()->time_zone, -5) << c.what;
            }
        });
    }
}

TEST(app_pref, the_live_record_saved_comes_back_after_a_restart)
{
    on_store([] {
        // A second object in another store, longer than one 512-byte sector, which must come
        // through the preference save and the restart unchanged.
        const std::vector<uint8_t> calib(700, 0x5a);
        ASSERT_EQ(nvd_api_save(1, 0, calib.data(), uint32_t(calib.size())), 0);
        start_prefs(); // nothing stored: the defaults are written
        app_pref_t& live = *app_pref_live();
        // Values chosen to need their full form: 300 is 0x012c and uses both bytes, -12 needs the
        // sign, and 0x12345678 has four different bytes. The byte at 0x1ff is the last of the
        // record.
        live.video_resolution = 8;
        live.split = 0xf5;
        live.dc_off_delay = 300;
        live.time_zone = -12;
        live.dcf_kept_ids[0] = 0x12345678;
        app_pref_set_byte(1, 0x1ff, 0xa5);
        app_pref_save(1);

        restart_stores();
        printk_shutdown();
        printk_init();
        // The defaults are generated over the live record first, so the changed values checked
        // below can only have come from flash.
        start_prefs();
        // The absence of the message shows that the stored record was accepted and not replaced.
        EXPECT_EQ(log_tail(4).find("Save default preference"), std::string::npos) << log_tail(4);
        const app_pref_t& back = *app_pref_live();
        EXPECT_EQ(back.video_resolution, 8u);
        EXPECT_EQ(back.split, 0xf5);
        EXPECT_EQ(back.dc_off_delay, 300);
        EXPECT_EQ(back.time_zone, -12);
        EXPECT_EQ(back.dcf_kept_ids[0], 0x12345678u);
        EXPECT_EQ(app_pref_get_byte(1, 0x1ff), 0xa5);
        // The default record is untouched by the live one.
        EXPECT_EQ(app_pref_default()->split, 0xf2);
        std::vector<uint8_t> other(700);
        ASSERT_EQ(nvd_api_load(1, 0, other.data(), 700), 0);
        EXPECT_EQ(other, calib);
    });
}

TEST(app_pref, the_save_hook_writes_only_over_a_stored_record)
{
    on_store([] {
        ASSERT_EQ(app_init_pref(), 0);
        app_pref_live()->volume = 1;
        // With nothing stored yet the save writes nothing, and the size stays 0.
        app_pref_save(1);
        EXPECT_EQ(nvd_api_get_size(APP_PREF_NVD_STORE, APP_PREF_NVD_ID), 0);
        ASSERT_EQ(app_pref_load(), 0); // stores the defaults
        // Set again because the load has just put the defaults back into the live record.
        app_pref_live()->volume = 1;
        // Argument 0 must not write the live record: the stored volume stays 7 although the live
        // one is 1. Argument 1 then writes it.
        app_pref_save(0);
        EXPECT_EQ(stored_object()[0x4c], 7);
        app_pref_save(1);
        EXPECT_EQ(stored_object()[0x4c], 1);
    });
}

TEST(app_pref, the_byte_hooks_ignore_records_and_offsets_outside)
{
    // An action and the bytes expected after it. The initializer on def lets a row leave it out
    // unless the action changes the default record.
    struct Case {
        const char* what;
        std::function<void()> act;
        uint32_t offset; // the live byte to look at afterwards
        uint8_t live;    // its value then
        uint8_t def = 7; // the default record's volume then
    };
    // Offset 0x8f is the high byte of dc_off_delay, so setting it to 1 turns 10 into 266. The rows
    // that aim past the record look at byte 0x1ff, which must remain 0. The last row reloads 0x162
    // bytes from 0x9e and so ends exactly at 0x200, the largest range that fits from there.
    const Case cases[] = {
        {"set the last byte", [] { app_pref_set_byte(1, 0x1ff, 9); }, 0x1ff, 9},
        {"set a u16's high byte", [] { app_pref_set_byte(1, 0x8f, 1); }, 0x8f, 1},
        {"set past the record", [] { app_pref_set_byte(1, 0x200, 9); }, 0x1ff, 0},
        {"set far past the record", [] { app_pref_set_byte(1, 0xffffffffu, 9); }, 0x1ff, 0},
        {"set in record 2", [] { app_pref_set_byte(2, 0x4c, 1); }, 0x4c, 7},
        {"set in record -1", [] { app_pref_set_byte(-1, 0x4c, 1); }, 0x4c, 7},
        {"set in the default record", [] { app_pref_set_byte(0, 0x4c, 1); }, 0x4c, 7, 1},
        {"reload a range",
         [] {
             app_pref_live()->volume = 2;
             app_pref_live()->flicker = 0;
             // The second number is the offset and the third a length: 0x3b + 0x12 ends before
             // 0x4d, so the volume at 0x4c is the last byte restored.
             app_pref_reload_default(1, 0x3b, 0x12);
         },
         0x4c, 7},
        {"reload a range cut short",
         [] {
             app_pref_live()->volume = 2;
             // One byte less ends before 0x4c and leaves the volume at 2.
             app_pref_reload_default(1, 0x3b, 0x11);
         },
         0x4c, 2},
        {"reload a range that wraps past the end",
         [] {
             app_pref_live()->volume = 2;
             // The length is 0xffffffbf, and added to 0x4c it wraps in 32 bits to 0x0b. A bounds
             // check on that sum would take the range for one inside the record; the request must
             // be ignored.
             app_pref_reload_default(1, 0x4c, 0xffffffffu - 0x40);
         },
         0x4c, 2},
        {"reload from past the end",
         [] {
             app_pref_live()->volume = 2;
             // 0x200 is the first offset outside, so even a length of 1 is refused.
             app_pref_reload_default(1, 0x200, 1);
         },
         0x4c, 2},
        {"reload into the default record",
         [] {
             app_pref_live()->volume = 2;
             // Aimed at record 0, so the live volume must keep its 2.
             app_pref_reload_default(0, 0x4c, 1);
         },
         0x4c, 2},
        {"reload up to the end", [] { app_pref_live()->rec_led = 0; app_pref_reload_default(1, 0x9e, 0x162); }, 0x9e, 1},
    };
    for (const Case& c : cases) {
        // Both records are generated anew for each row, so one action cannot affect the next.
        sim::run_in_task([&] {
            ASSERT_EQ(app_init_pref(), 0);
            c.act();
            EXPECT_EQ(app_pref_get_byte(1, c.offset), c.live) << c.what;
            EXPECT_EQ(app_pref_get_byte(0, 0x4c), c.def) << c.what;
            EXPECT_EQ(app_pref_get_byte(0, 0x1ff), 0) << c.what;
        });
    }
    // Reads outside the record, or of a record that does not exist, give 0. The final read shows
    // that 0x4c holds 7 in a real record, so the 0 from record 3 is not its content.
    sim::run_in_task([] {
        ASSERT_EQ(app_init_pref(), 0);
        EXPECT_EQ(app_pref_get_byte(1, 0x200), 0);
        EXPECT_EQ(app_pref_get_byte(3, 0x4c), 0);
        EXPECT_EQ(app_pref_get_byte(0, 0x4c), 7);
    });
}

TEST(app_pref, the_dump_shows_each_record_eight_bytes_a_line)
{
    sim::run_in_task([] {
        printk_shutdown();
        printk_init();
        ASSERT_EQ(app_init_pref(), 0);
        // Marks the last byte of the live record alone, which makes the final lines of the two
        // dumps differ.
        app_pref_set_byte(1, 0x1ff, 0xee);
        app_pref_dump(1);
        // 512 bytes at eight a line make 64 lines, and the heading makes 65.
        const std::string live = log_tail(65);
        EXPECT_NE(live.find("*** pref_arr ***"), std::string::npos) << live;
        // The line repeats the defaults at offsets 0-7: version 0x47 with its low byte first, 2 at
        // offsets 3 and 4, and 1 at offset 7.
        EXPECT_NE(live.find("/*0x000*/ 0x47, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x01,"), std::string::npos) << live;
        EXPECT_NE(live.find("/*0x1F8*/ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEE,"), std::string::npos) << live;
        app_pref_dump(0);
        const std::string def = log_tail(65);
        EXPECT_NE(def.find("*** default_pref_arr ***"), std::string::npos) << def;
        EXPECT_NE(def.find("/*0x1F8*/ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,"), std::string::npos) << def;
    });
}

// The option callback is a plain function pointer and cannot capture, so the current case's list
// is reached through this global. It must be set before has_option is called.
const std::vector<std::pair<std::string, std::string>>* g_options;

int has_option(const char* name, const char* value)
{
    for (const auto& [n, v] : *g_options)
        if (n == name && v == value)
            return 1;
    return 0;
}

TEST(app_pref, the_boot_options_override_what_was_stored)
{
    // The options present and the fields expected afterwards, in the order of the declaration; an
    // empty message means that no log line is checked.
    struct Case {
        std::vector<std::pair<std::string, std::string>> options;
        uint8_t app_type, fs_type, gop_simple, mode_menu_on, audpower, usb_all_folders, adv_menu;
        const char* message;
    };
    // The rows with two options fix the precedence: dcf beats avchd, sim_gop beats adv_gop, and
    // folder single clears what adv_menu_on set. In the cardv_type row the second option matches
    // none of the checks, so it has no effect.
    const Case cases[] = {
        {{}, 1, 0, 1, 0, 0, 0, 0, ""},
        {{{"demoapp", "cardv_type"}, {"demoapp", "dcf_type_cardv"}}, 2, 0, 1, 0, 0, 0, 0, "DemoApp set to CarDV type"},
        {{{"demoapp", "dv_type"}}, 0, 0, 1, 0, 0, 0, 0, "DemoApp set to DV type"},
        {{{"demoapp", "dsc_type"}}, 1, 0, 1, 0, 0, 0, 0, "DemoApp set to DSC type"},
        {{{"demoapp", "avchd"}}, 1, 1, 1, 0, 0, 0, 0, "DemoApp file system set to AVCHD"},
        {{{"demoapp", "avchd"}, {"demoapp", "dcf"}}, 1, 0, 1, 0, 0, 0, 0, "DemoApp file system set to DCF"},
        {{{"demoapp", "adv_gop"}}, 1, 0, 0, 0, 0, 0, 0, ""},
        {{{"demoapp", "adv_gop"}, {"demoapp", "sim_gop"}}, 1, 0, 1, 0, 0, 0, 0, ""},
        {{{"mode", "image"}}, 1, 0, 1, 1, 0, 0, 0, "Switch mode by menu"},
        {{{"demoapp", "audpower"}}, 1, 0, 1, 0, 1, 0, 0, ""},
        {{{"demoapp", "adv_menu_on"}}, 1, 0, 1, 0, 0, 0, 1, ""},
        {{{"demoapp", "adv_menu_on"}, {"folder", "single"}}, 1, 0, 1, 0, 0, 0, 0, ""},
        {{{"folder", "all"}}, 1, 0, 1, 0, 0, 1, 0, "USB image will show all folders"},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            printk_shutdown();
            printk_init();
            app_pref_t p = app_pref_defaults();
            // What a stored record may hold: every overridden field the other way.
            p.app_type = 7;
            p.fs_type = 1;
            p.gop_simple = 0;
            p.mode_menu_on = 1;
            p.audpower = 1;
            p.usb_all_folders = 1;
            p.byte_09 = 5;
            // Neither 0 nor 1, so either result shows that the function wrote the flag.
            uint8_t adv_menu = 9;
            g_options = &c.options;
            app_pref_boot_options(p, adv_menu, has_option);
            const std::string what = c.options.empty() ? "none" : c.options[0].second;
            EXPECT_EQ(p.app_type, c.app_type) << what;
            EXPECT_EQ(p.fs_type, c.fs_type) << what;
            EXPECT_EQ(p.gop_simple, c.gop_simple) << what;
            EXPECT_EQ(p.mode_menu_on, c.mode_menu_on) << what;
            EXPECT_EQ(p.audpower, c.audpower) << what;
            EXPECT_EQ(p.usb_all_folders, c.usb_all_folders) << what;
            EXPECT_EQ(adv_menu, c.adv_menu) << what;
            // byte_09 keeps its 5 unless avchd is given, and is 0 even when dcf then switches the
            // file system back.
            EXPECT_EQ(p.byte_09, has_option("demoapp", "avchd") ? 0 : 5) << what;
            if (*c.message) {
                EXPECT_NE(log_tail(4).find(c.message), std::string::npos) << what << ": " << log_tail(4);
            }
        });
    }
}

TEST(app_pref, the_start_repairs_clear_the_start_bytes_and_fill_unset_lcd_adjustments)
{
    // The three adjustments before the repair and the values wanted after it.
    struct Case {
        uint8_t adj1, adj2, adj3;
        uint8_t want1, want2, want3;
    };
    // The middle row shows that each adjustment is judged by itself: 1 and 200 stay while the 0
    // between them becomes 65. The last row holds the fill values already and must come out
    // unchanged.
    const Case cases[] = {
        {0, 0, 0, 60, 65, 130},
        {1, 0, 200, 1, 65, 200},
        {0x3c, 0x41, 0x82, 0x3c, 0x41, 0x82},
    };
    for (const Case& c : cases) {
        app_pref_t p = app_pref_defaults();
        p.lcd_adj1 = c.adj1;
        p.lcd_adj2 = c.adj2;
        p.lcd_adj3 = c.adj3;
        // Nonzero beforehand, so a byte that was not cleared would be noticed.
        p.start_clear_06 = 1;
        p.start_clear_37 = 2;
        p.start_clear_4b = 3;
        app_pref_start_fixups(p);
        EXPECT_EQ(p.lcd_adj1, c.want1);
        EXPECT_EQ(p.lcd_adj2, c.want2);
        EXPECT_EQ(p.lcd_adj3, c.want3);
        EXPECT_EQ(p.start_clear_06, 0);
        EXPECT_EQ(p.start_clear_37, 0);
        EXPECT_EQ(p.start_clear_4b, 0);
    }
}

TEST(app_pref, the_mode_table_follows_the_video_system_and_tv_type)
{
    struct Case {
        uint8_t video_system, tv_type;
        std::array<uint32_t, APP_MODE_TABLE_WORDS> words;
    };
    // The last two rows mix the arguments, which shows that the two choices are independent, and
    // use 5 and 3 to show that any nonzero value picks the second set.
    const Case cases[] = {
        {0, 0, {1, 2, 3, 4, 13, 5, 11, 100, 101, 102, 103, 104, 115, 0, 3, 12, 1, 2, 5, 34, 34, 2, 14, 16}},
        {1, 1, {6, 7, 8, 9, 14, 10, 12, 116, 117, 118, 119, 120, 131, 9, 8, 11, 7, 4, 6, 34, 34, 2, 14, 16}},
        {5, 0, {6, 7, 8, 9, 14, 10, 12, 116, 117, 118, 119, 120, 131, 0, 3, 12, 1, 2, 5, 34, 34, 2, 14, 16}},
        {0, 3, {1, 2, 3, 4, 13, 5, 11, 100, 101, 102, 103, 104, 115, 9, 8, 11, 7, 4, 6, 34, 34, 2, 14, 16}},
    };
    for (const Case& c : cases) {
        // The table is global, and each call rewrites it whole, so no reset is needed between
        // rows.
        app_mode_table_init(c.video_system, c.tv_type);
        for (int i = 0; i < APP_MODE_TABLE_WORDS; ++i)
            EXPECT_EQ(app_mode_table[i], c.words[size_t(i)])
                << "system " << int(c.video_system) << " tv " << int(c.tv_type) << " word " << i;
    }
}

TEST(app_pref, a_store_that_cannot_save_still_leaves_the_defaults_live)
{
    on_store([] {
        ASSERT_EQ(app_init_pref(), 0);
        // Both values differ from the defaults, so the final comparison fails if the load leaves
        // the old record in place.
        app_pref_live()->volume = 1; // what an earlier start left in memory
        app_pref_live()->version = 0x33;
        g_chip->arm_cut(1, 3); // the flash dies at the next program: nothing saves or loads
        printk_shutdown();
        printk_init();
        // The load still returns 0: failing to store or read back the defaults does not fail the
        // start.
        ASSERT_EQ(app_pref_load(), 0);
        EXPECT_NE(log_tail(4).find("Re-load default preference"), std::string::npos) << log_tail(4);
        const auto live = image_of(*app_pref_live());
        EXPECT_EQ(std::vector<uint8_t>(live.begin(), live.end()), defaults_image());
        // Power comes back before on_store finishes with the chip.
        g_chip->power_on();
    });
}

// A YUV source whose decoder starts in mode 101 (the mode whose indexes depend on the core
// clock): the installed decoder profile with only its default-mode answer changed.
int32_t yuv_mode_101(uint8_t* mode, uint8_t* submode)
{
    *mode = 101;
    *submode = 1;
    return 0;
}

// The start-up's input mode comes from the stored record and the machine: the stored resolution
// picks the sensor mode, a YUV source takes the decoder's mode, and the decoder's indexes for
// mode 101 follow the core clock measured before them.
TEST(app_project_setup, the_input_mode_follows_the_stored_resolution_and_the_yuv_source)
{
    // One start-up: the board's command line, core clock and stored record, then the status
    // expected from them.
    struct Case {
        const char* what;
        const char* cmdline;
        uint32_t clock_hz;
        bool decoder_mode_101;
        uint8_t video_system;
        uint32_t stored_resolution;
        uint8_t sensor_mode, sensor_submode, yuv_plugin, fast_core;
        uint32_t yuv_res_index; // checked for a YUV input only
    };
    // Stored resolution 8 gives sensor mode 4 or 9, which stand at the same place in the 60 and 50
    // Hz sets of the mode table; the YUV modes 102 and 118 pair up likewise. With a decoder in
    // mode 101 the stored 19 does not decide the mode, and the clock alone changes the index from
    // 0xc80000 to 0xca0000.
    const Case cases[] = {
        {"720p stored", "", 150000000, false, 0, 8, 4, 0, 0, 0, 0},
        {"320x240 120p stored", "", 150000000, false, 0, 25, 16, 0, 0, 0, 0},
        {"720p stored, 50 Hz", "", 150000000, false, 1, 8, 9, 0, 0, 0, 0},
        {"YUV source", "yuv=enable", 216000000, false, 0, 8, 102, 1, 1, 0, 0xb00000},
        {"YUV source, 50 Hz", "yuv=enable", 216000000, false, 1, 8, 118, 1, 1, 0, 0xb00000},
        {"YUV 101, slow core", "yuv=enable", 216000000, true, 0, 19, 101, 1, 1, 0, 0xc80000},
        {"YUV 101, fast core", "yuv=enable", 243000000, true, 0, 19, 101, 1, 1, 1, 0xca0000},
    };
    for (const Case& c : cases) {
        on_store([&] {
            boot_cmdline(c.cmdline);
            pll_set_core_freq(c.clock_hz);
            // Checks the setup before the code under test runs: the measured clock must fall on
            // the intended side of 243 MHz, or the fast_core expectation would mean nothing.
            ASSERT_EQ(rct_get_core_freq() >= 243000000, c.fast_core == 1) << c.what << " " << rct_get_core_freq();
            ASSERT_EQ(app_init_pref(), 0);
            auto img = defaults_image();
            img[0x02] = c.video_system;
            // Writes just the low byte of the four-byte resolution; the other three are zero in
            // the defaults, so this holds for values up to 255.
            img[0x0c] = uint8_t(c.stored_resolution);
            ASSERT_EQ(nvd_api_save(APP_PREF_NVD_STORE, APP_PREF_NVD_ID, img.data(), uint32_t(img.size())), 0);
            profile_install_default();
            yuv_profile_install_default();
            // Comes after the default install, since the changed profile starts as a copy of the
            // active one and replaces a single function.
            if (c.decoder_mode_101) {
                yuv_profile_t rec = yuv_profile_active();
                rec.get_mode = yuv_mode_101;
                ASSERT_EQ(yuv_profile_install(&rec), 0);
            }
            app_project_setup();
            // The status must point at the live record itself, so later changes to that record are
            // seen through it.
            EXPECT_EQ(sys_status.pref, app_pref_live()) << c.what;
            EXPECT_EQ(sys_status.pref_byte2, c.video_system) << c.what;
            EXPECT_EQ(sys_status.sensor_mode, c.sensor_mode) << c.what;
            EXPECT_EQ(sys_status.sensor_submode, c.sensor_submode) << c.what;
            EXPECT_EQ(sys_status.yuv_plugin_flag, c.yuv_plugin) << c.what;
            EXPECT_EQ(sys_status.fast_core, c.fast_core) << c.what;
            if (c.yuv_plugin == 1) {
                EXPECT_EQ(sys_status.yuv_res_index, c.yuv_res_index) << c.what;
            }
            // Clears the option so that it does not carry over into the next case.
            boot_cmdline("");
        });
    }
}

// The board's panel: the 2.7-inch one wired for 960 x 240, or for 320 x 240 where "lcd" =
// "320x240" says so. The start-up puts the panel's mode in both LCD words of the mode table (the
// mode the display then sets the panel up in) and prints its message; "lcd" = "dummy" puts the
// dummy panel in the ILI8961's place.
TEST(app_project_setup, the_lcd_words_message_and_panel_follow_the_board)
{
    // The board option, the mode expected in both LCD words, the exact log line and the name of
    // the device found.
    struct Case {
        const char* cmdline;
        uint32_t mode;
        const char* message;
        const char* device;
    };
    // The dummy row changes the device name but keeps mode 34 and the 960x240 message, so the
    // panel's mode and the installed device are checked separately.
    const Case cases[] = {
        {"", 34, "app_init_vout_system_lcd_960x240(): Panel resolution is 960x240, 2.7. ILI8961 TXD\"",
         "TXD_270_ILI8961 LCD"},
        {"lcd=320x240", 38, "app_init_vout_system_lcd_320x240(): Panel resolution is 320x240, 2.7. ILI8961 TXD\"",
         "TXD_270_ILI8961 LCD"},
        {"lcd=dummy", 34, "app_init_vout_system_lcd_960x240(): Panel resolution is 960x240, 2.7. ILI8961 TXD\"",
         "DUMMY"},
    };
    for (const Case& c : cases) {
        on_store([&] {
            vout_init();
            lcd_clear(0);
            // Set before the driver start and the project set-up, so the option is in place for
            // both.
            boot_cmdline(c.cmdline);
            ASSERT_EQ(lcd_drv_init(), 0);
            profile_install_default();
            yuv_profile_install_default();
            app_project_setup();
            const std::string what = *c.cmdline ? c.cmdline : "no option";
            // app_mode_table_init puts 34 in words 19 and 20 whatever its arguments, so 38 shows
            // that the set-up wrote them again afterwards. Word 21 still holding 2 shows that this
            // write stopped at the two LCD words.
            EXPECT_EQ(app_mode_table[19], c.mode) << what;
            EXPECT_EQ(app_mode_table[20], c.mode) << what;
            EXPECT_EQ(app_mode_table[21], 2u) << what;
            const std::vector<std::string> log = core_log_after("Dummy LCD");
            // The whole line must match, including the quote mark at its end.
            EXPECT_NE(std::find(log.begin(), log.end(), c.message), log.end()) << what;
            // One byte more than the name length and zeroed, which leaves room for the terminator
            // that the string comparison needs.
            char name[VOUT_DEV_NAME_LEN + 1] = {};
            lcd_device_name(0, name, sizeof name);
            EXPECT_STREQ(name, c.device) << what;
            boot_cmdline("");
        });
    }
}

} // namespace app_pref_test
