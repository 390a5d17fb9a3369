// The video input/output page through the real applet tree and graphics module: a test applet in
// the car recorder's record opens it as key 51 does there; keys go to the current applet as the
// application task hands them on; the screen is read back from the graphics module's objects and
// by tesseract off the drawn OSD; the output from the status record the display selection reads.
// Beside it, one setup-menu page drawn in each of the four string tables and read back the same way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_applet.h"
#include "src/app/app_menu.h"
#include "src/app/app_osd_card_fixture.h"
#include "src/app/app_osd_ocr.h"
#include "src/app/app_pref.h"
#include "src/app/app_screen_test_util.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/app/app_vio.h"
#include "src/comsvc/app_msg.h"
#include "src/peripheral/i2c/idc.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_obj.h"
#include "tests/support/screen_text.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr hmsg_t UP = 0xfffe0000u, DOWN = 0xfffe0001u, PREV = 0xfffe0002u, NEXT = 0xfffe0003u;
constexpr hmsg_t MENU = 0xfffe0010u, CONFIRM = 0xfffe0011u;
constexpr uint32_t CAR_MASK = 0x1 | 0x4 | 0x20 | 0x40 | 0x80;

// The rows the page shows: their string ids, 0 for a hidden row; the cursor's row.
std::vector<uint32_t> rows() { return shown_rows(VIO_OBJ_ROW_TEXT, VIO_ROWS); }
int vio_cursor_row() { return cursor_row(VIO_OBJ_ROW_TEXT, VIO_ROWS); }
// The highlighted column: 0 VIN, 1 VOUT, -1 none or both.
int lit_column()
{
    const bool vin = colour(VIO_OBJ_HEADER_TEXT[0]) == pair(MENU_TEXT_CURSOR);
    const bool vout = colour(VIO_OBJ_HEADER_TEXT[1]) == pair(MENU_TEXT_CURSOR);
    return vin == vout ? -1 : vin ? 0 : 1;
}

class app_vio_screen : public osd_resource_card {
protected:
    // Graphics up, a fresh application state, the test parent current and running.
    static void start(uint8_t tv_type = 0)
    {
        bring_up_app_screen();
        if (HasFatalFailure())
            return;
        idc_init(); // the sound output follows the chosen output through the codec on its bus
        app_state_over_parent();
        if (HasFatalFailure())
            return;
        sys_status.pref->tv_type = tv_type;
        sys_status.sensor_mode = 1;
        vio_reset();
        menu_set_enabled(CAR_MASK);
    }
    // The page opened from the parent, its start message handed over as the application task does.
    static void open_page()
    {
        app_cur_applet().switch_fn(APP_VIO);
        ASSERT_EQ(app_cur_index, APP_VIO);
        key(HMSG_VIO_START);
    }
};

TEST_F(app_vio_screen, both_columns_confirmed_choose_the_output_and_hand_back_to_the_parent)
{
    sim::run_in_task([] {
        start();
        open_page();
        EXPECT_EQ(app_applet_table[APP_VIO]->parent, uint32_t(APP_CAR_RECORDER));
        EXPECT_TRUE(shown(VIO_OBJ_HEADER[0]) && shown(VIO_OBJ_HEADER[1]) && shown(VIO_OBJ_FRAME));
        EXPECT_EQ(param(VIO_OBJ_HEADER_TEXT[0]), VIO_STR_VIN);
        EXPECT_EQ(param(VIO_OBJ_HEADER_TEXT[1]), VIO_STR_VOUT);
        EXPECT_EQ(rows(), (std::vector<uint32_t>{VIO_STR_SENSOR, VIO_STR_YUV_AUTO, 0, 0, 0, 0}));
        EXPECT_EQ(lit_column(), 0);
        EXPECT_EQ(vio_cursor_row(), -1) << "no list open yet";

        // The other column, then back: the rows follow.
        key(NEXT);
        EXPECT_EQ(lit_column(), 1);
        EXPECT_EQ(rows(), (std::vector<uint32_t>{VIO_STR_HDMI, VIO_STR_COMPONENT, VIO_STR_COMPOSITE, VIO_STR_LCD, 0, 0}));
        key(PREV);
        EXPECT_EQ(lit_column(), 0);

        // VIN: the list opens on its first row; the column keys cannot leave it; Sensor confirmed.
        key(DOWN);
        EXPECT_NE(app_applet_table[APP_VIO]->flags & 0x40, 0u);
        EXPECT_EQ(vio_cursor_row(), 0);
        key(NEXT);
        EXPECT_EQ(lit_column(), 0) << "the column stays while a list is open";
        key(DOWN);
        key(DOWN);
        EXPECT_EQ(vio_cursor_row(), 1) << "the cursor stops on the last choice";
        key(UP);
        key(UP);
        EXPECT_EQ(vio_cursor_row(), 0) << "and on the first";
        key(CONFIRM);
        EXPECT_EQ(vio_cursor_row(), -1) << "the list closed";
        EXPECT_EQ(sys_status.vio_byte, 1);
        EXPECT_EQ(sys_status.vio_input_kind, VIO_INPUT_SENSOR);
        EXPECT_EQ(sys_status.sensor_mode, 1) << "the sensor keeps its mode";
        EXPECT_EQ(app_cur_index, APP_VIO);

        // VOUT: TV Composite confirmed completes the selection and leaves.
        key(NEXT);
        key(CONFIRM);
        key(DOWN);
        key(DOWN);
        EXPECT_EQ(vio_cursor_row(), 2);
        key(CONFIRM);
        EXPECT_EQ(sys_status.vio_byte, 0xf);
        EXPECT_EQ(sys_status.vio_done, 1);
        EXPECT_EQ(vio_output_list().chosen, 2);
        EXPECT_EQ(sys_status.cs_plugin_flag, 1);
        EXPECT_EQ(sys_status.hdmi_plugin_flag + sys_status.jack_b_flag + sys_status.lcd_flag, 0);
        EXPECT_EQ(sys_status.vout, 1) << "the composite TV output drives the display";
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
        EXPECT_EQ(g_parent_starts, 2) << "the recorder starts again under the closed page";
        EXPECT_FALSE(shown(VIO_OBJ_FRAME) || shown(VIO_OBJ_ROW_TEXT) || shown(VIO_OBJ_HEADER[0]));
    });
}

TEST_F(app_vio_screen, outputs_and_inputs_as_chosen)
{
    struct Case {
        const char* name;
        uint8_t tv_type;
        int vin_row, vout_row;
        uint8_t kind, sensor_mode;
        uint8_t hdmi, component, composite, lcd;
        uint8_t vout; // the device the display drives
    };
    const Case cases[] = {
        {"LCD", 0, 0, 3, VIO_INPUT_SENSOR, 1, 0, 0, 0, 1, 0},
        {"component TV", 0, 0, 1, VIO_INPUT_SENSOR, 1, 0, 1, 0, 0, 1},
        // No sink answers: the jack rules fall back to the panel and drop the HDMI flag.
        {"HDMI without a sink", 0, 0, 0, VIO_INPUT_SENSOR, 1, 0, 0, 0, 1, 0},
        // No source to detect: the YUV mode stays as chosen. PAL's 576-line entries lie past the
        // two choices shown.
        {"YUV auto detect, PAL", 1, 1, 3, VIO_INPUT_YUV, VIO_YUV_720P_MODE, 0, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start(c.tv_type);
            open_page();
            EXPECT_EQ(rows(), (std::vector<uint32_t>{VIO_STR_SENSOR, VIO_STR_YUV_AUTO, 0, 0, 0, 0})) << c.name;
            EXPECT_EQ(vio_input_list().choices[3], c.tv_type ? VIO_STR_YUV_576P : VIO_STR_BLANK) << c.name;
            key(CONFIRM);
            for (int i = 0; i < c.vin_row; ++i)
                key(DOWN);
            key(CONFIRM);
            key(NEXT);
            key(CONFIRM);
            for (int i = 0; i < c.vout_row; ++i)
                key(DOWN);
            key(CONFIRM);
            EXPECT_EQ(app_cur_index, APP_CAR_RECORDER) << c.name;
            EXPECT_EQ(sys_status.vio_input_kind, c.kind) << c.name;
            EXPECT_EQ(sys_status.sensor_mode, c.sensor_mode) << c.name;
            EXPECT_EQ(sys_status.hdmi_plugin_flag, c.hdmi) << c.name;
            EXPECT_EQ(sys_status.jack_b_flag, c.component) << c.name;
            EXPECT_EQ(sys_status.cs_plugin_flag, c.composite) << c.name;
            EXPECT_EQ(sys_status.lcd_flag, c.lcd) << c.name;
            EXPECT_EQ(sys_status.vout, c.vout) << c.name;
        });
    }
}

TEST_F(app_vio_screen, once_done_the_page_needs_only_the_output_and_key_51_closes_it)
{
    sim::run_in_task([] {
        start();
        open_page();
        key(HMSG_VIO_BUTTON);
        EXPECT_EQ(app_cur_index, APP_VIO) << "key 51 does not close a page never completed";
        for (hmsg_t k : {CONFIRM, CONFIRM, NEXT, CONFIRM, CONFIRM})
            key(k);
        ASSERT_EQ(app_cur_index, APP_CAR_RECORDER);
        ASSERT_EQ(sys_status.vio_done, 1);

        // Again: running at once, the input counted, the cursor on the choices made before.
        app_cur_applet().switch_fn(APP_VIO);
        ASSERT_EQ(app_cur_index, APP_VIO);
        EXPECT_NE(app_applet_table[APP_VIO]->flags & APPLET_RUNNING, 0u);
        EXPECT_EQ(sys_status.vio_byte, 1);
        key(CONFIRM);
        key(CONFIRM);
        EXPECT_EQ(app_cur_index, APP_VIO) << "the input alone does not complete it";
        // Keys the page keeps; others reach the parent.
        g_parent_msgs.clear();
        for (hmsg_t k : {UP, MENU, hmsg_t(0xf0020004u)})
            EXPECT_EQ(key(k), 0);
        EXPECT_TRUE(g_parent_msgs.empty());
        EXPECT_EQ(key(0x00030000u), 7);
        EXPECT_EQ(g_parent_msgs, (std::vector<hmsg_t>{0x00030000u}));
        key(HMSG_VIO_BUTTON);
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);

        // A third time: another output replaces the first, whose flag goes.
        EXPECT_EQ(sys_status.lcd_flag, 1) << "HDMI without a sink fell back to the panel";
        app_cur_applet().switch_fn(APP_VIO);
        for (hmsg_t k : {NEXT, CONFIRM, DOWN, CONFIRM})
            key(k);
        EXPECT_EQ(app_cur_index, APP_CAR_RECORDER);
        EXPECT_EQ(vio_output_list().chosen, 1);
        EXPECT_EQ(sys_status.jack_b_flag, 1);
        EXPECT_EQ(sys_status.lcd_flag + sys_status.hdmi_plugin_flag + sys_status.cs_plugin_flag, 0);
        EXPECT_EQ(sys_status.vout, 1);

        // Not active: refused.
        EXPECT_EQ(app_applet_table[APP_VIO]->on_message(CONFIRM), -1);
    });
}

// The page's texts off the drawn OSD.
TEST_F(app_vio_screen, the_page_reads_as_it_is_drawn)
{
    test_support::temp_dir dir("app_vio_ocr");
    std::vector<std::string> got;
    sim::run_in_task([&] {
        start();
        open_page();
        got.push_back(ocr(crop(VIO_OBJ_HEADER_TEXT[0]), text_colour(VIO_OBJ_HEADER_TEXT[0]), "eng", dir));
        got.push_back(ocr(crop(VIO_OBJ_ROW_TEXT + 1), text_colour(VIO_OBJ_ROW_TEXT + 1), "eng", dir));
        key(NEXT);
        got.push_back(ocr(crop(VIO_OBJ_HEADER_TEXT[1]), text_colour(VIO_OBJ_HEADER_TEXT[1]), "eng", dir));
        got.push_back(ocr(crop(VIO_OBJ_ROW_TEXT + 2), text_colour(VIO_OBJ_ROW_TEXT + 2), "eng", dir));
    });
    const std::vector<std::string> want{"VIN", "YUV auto detect", "VOUT", "TV Composite"};
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_LE(camtest::edit_distance(got[i], want[i]), 1u) << want[i] << ": read \"" << got[i] << "\"";
}

// The setup tab in each string table: its rows read in that table's language.
TEST_F(app_vio_screen, the_setup_page_reads_in_each_language)
{
    struct Case {
        uint8_t table;
        const char* column; // of the strings table
        const char* lang;   // tesseract's
    };
    const Case cases[] = {{0, "en", "eng"}, {1, "zh_CN", "chi_sim"}, {2, "ru", "rus"}, {3, "zh_TW", "chi_tra"}};
    const char* keys[] = {"FORMAT_SD", "DEFAULT_SETTING"};
    test_support::temp_dir dir("app_menu_lang");
    for (const Case& c : cases) {
        std::vector<std::string> got;
        sim::run_in_task([&] {
            start();
            app_pref_live()->language = c.table;
            ASSERT_EQ(mw_graphics_cmd(GFX_SET_LANGUAGE, c.table, 0), 0);
            app_cur_applet().switch_fn(APP_MENU);
            ASSERT_EQ(app_cur_index, APP_MENU);
            for (int i = 0; i < MENU_PAGES && sys_status.menu_cursor != 5; ++i)
                key(NEXT);
            ASSERT_EQ(sys_status.menu_cursor, 5) << "the setup tab";
            // Rows: language, time setup (its clock), format, default setting.
            for (uint32_t r = 2; r <= 3; ++r) {
                const uint32_t o = MENU_OBJ_ROW_TEXT + r;
                got.push_back(ocr(crop(o), text_colour(o), c.lang, dir));
            }
        });
        ASSERT_EQ(got.size(), std::size(keys)) << c.column;
        for (size_t i = 0; i < got.size(); ++i) {
            std::string want = camtest::osd_string(OSD_STRINGS_TSV, keys[i], c.column);
            if (want.empty())
                want = camtest::osd_string(OSD_STRINGS_TSV, keys[i], "en");
            // Tesseract sets the Chinese characters apart with blanks.
            std::string read;
            for (char ch : got[i])
                if (ch != ' ' || c.table == 0 || c.table == 2)
                    read += ch;
            EXPECT_LE(camtest::edit_distance(read, want), 1u) << c.column << " " << keys[i] << ": read \"" << got[i] << "\"";
        }
    }
}

} // namespace
