// The OSD layout: one record per object id, in id order (the graphics module finds an object by
// its place in the list). Ids the screens do not use yet hold hidden placeholders so that the
// numbering stays that of the contract.
#include "src/app/app_osd_layout.h"

#include <array>

#include "src/mw/mw_cmd.h"
#include "src/ui/display.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_res.h"
#include "src/ui/gfx_obj.h"

namespace {

constexpr int LAST_ID = 347;

// Type words: kind << 12 | layer << 8 | style << 4 | sub-kind.
constexpr uint16_t string_type(int layer, int align) { return uint16_t(0x2000 | layer << 8 | align << 4); }
// The sub-kind (where the bitmap is read from) is the resources' source, set when installed.
constexpr uint16_t bitmap_type(int layer) { return uint16_t(0x4000 | layer << 8); }
constexpr uint16_t RECT = 0x8101;
constexpr uint16_t RECT_DIALOG = 0x8501, RECT_DOT = 0x8601, RECT_PAGE = 0x8301;
constexpr int LEFT = 0, CENTRE = 8, RIGHT = 11;
// White text with a black outline; the warning in yellow.
constexpr uint16_t TEXT = 0x0201, WARNING_TEXT = 0x0206, BOX = 0x0208;
// The menus' rows until their applet colours them: a light row, dark blue text.
constexpr uint16_t MENU_ROW = 0xffff, MENU_TEXT = 0x141f;

struct place_t {
    int id;
    gobj_obj_t obj;
};

// Objects the screens use; every other id up to LAST_ID is an empty placeholder.
const place_t PLACES[] = {
    {1, {string_type(6, CENTRE), TEXT, 19, 130, 205, 460, 40, 0, 0}},        // message text
    {2, {RECT, BOX, 2, 110, 190, 500, 70, 0x00, 0}},                         // message box
    {3, {string_type(2, LEFT), TEXT, 6, 70, 20, 170, 32, 0, 0}},             // recorded time
    {4, {string_type(2, RIGHT), TEXT, 7, 400, 20, 300, 32, 0, 0}},           // resolution
    {5, {string_type(2, LEFT), TEXT, 8, 70, 20, 150, 32, 0, 0}},             // play time
    {6, {string_type(2, LEFT), TEXT, 9, 220, 20, 150, 32, 0, 0}},            // total time
    {8, {string_type(1, LEFT), TEXT, 13, 20, 430, 180, 32, 0, 0}},           // date
    {9, {string_type(1, LEFT), TEXT, 14, 210, 430, 180, 32, 0, 0}},          // time
    {12, {string_type(7, LEFT), 0x141f, 16, 0, 0, 600, 25, 0, 0}},           // stamp: GPS
    {14, {string_type(7, LEFT), 0x141f, 18, 0, 0, 400, 25, 0, 0}},           // stamp: date
    {15, {string_type(7, LEFT), 0x141f, 19, 0, 0, 40, 25, 0, 0}},            // stamp: seconds
    {16, {string_type(7, LEFT), 0x141f, 20, 0, 0, 600, 25, 0, 0}},           // stamp: blend test
    {17, {bitmap_type(7), 0, 0xb0, 0, 0, 128, 64, 0, 0}},                    // stamp: logo
    {18, {bitmap_type(3), 0, 0x8a, 20, 60, 32, 32, 0, 0}},                   // face-detection option
    {19, {bitmap_type(3), 0, 0x8a, 20, 100, 32, 32, 0, 0}},
    {20, {bitmap_type(3), 0, 0x4b, 600, 430, 48, 24, 0, 0}},                 // microphone off
    {22, {bitmap_type(3), 0, 0x52, 660, 60, 40, 20, 0, 0}},                  // battery
    {24, {string_type(1, RIGHT), TEXT, 38, 400, 395, 300, 32, 0, 0}},        // GPS speed
    {25, {string_type(4, CENTRE), TEXT, 12, 320, 100, 80, 40, 0, 0}},        // counter
    {26, {RECT, BOX, 2, 310, 95, 100, 50, 0x00, 0}},                         // counter box
    {27, {bitmap_type(3), 0, 0x84, 20, 140, 32, 32, 0, 0}},                  // emergency
    {36, {bitmap_type(3), 0, 0x8a, 20, 20, 32, 32, 0, 0}},                   // recording state
    {57, {string_type(2, RIGHT), TEXT, 233, 400, 60, 240, 32, 0, 0}},        // rate
    {58, {bitmap_type(3), 0, 0x8a, 60, 60, 32, 32, 0, 0}},                   // pause
    {60, {string_type(2, RIGHT), TEXT, 42, 600, 100, 100, 32, 0, 0}},        // zoom ratio
    {61, {string_type(6, CENTRE), WARNING_TEXT, 38, 60, 300, 600, 40, 0, 0}}, // warning line
    // Thumbnail frames and their marks (placed by the thumbnail screens).
    {43, {RECT, BOX, 2, 0, 0, 1, 1, 0, 0}}, {44, {RECT, BOX, 2, 0, 0, 1, 1, 0, 0}},
    {45, {RECT, BOX, 2, 0, 0, 1, 1, 0, 0}}, {46, {RECT, BOX, 2, 0, 0, 1, 1, 0, 0}},
    {47, {RECT, BOX, 2, 0, 0, 1, 1, 0, 0}}, {48, {RECT, BOX, 2, 0, 0, 1, 1, 0, 0}},
    {49, {bitmap_type(5), 0, 0x8a, 0, 0, 32, 32, 0, 0}}, {50, {bitmap_type(5), 0, 0x8a, 0, 0, 32, 32, 0, 0}},
    {51, {bitmap_type(5), 0, 0x8a, 0, 0, 32, 32, 0, 0}}, {52, {bitmap_type(5), 0, 0x8a, 0, 0, 32, 32, 0, 0}},
    {53, {bitmap_type(5), 0, 0x8a, 0, 0, 32, 32, 0, 0}}, {54, {bitmap_type(5), 0, 0x8a, 0, 0, 32, 32, 0, 0}},
    // The thumbnail browser's page counter, tab title and file name.
    {83, {string_type(5, RIGHT), TEXT, 41, 400, 440, 300, 32, 0, 0}},
    {85, {string_type(5, LEFT), TEXT, 38, 20, 16, 300, 32, 0, 0}},
    {86, {string_type(5, LEFT), TEXT, 39, 20, 440, 300, 32, 0, 0}},
    // The filmstrip's current file under the row: its name, its kind, preview and emergency
    // icons, its position in the list; its frame (placed by the strip).
    {84, {string_type(5, RIGHT), TEXT, 41, 450, 270, 250, 32, 0, 0}},
    {88, {string_type(5, LEFT), TEXT, 39, 20, 270, 300, 32, 0, 0}},
    {112, {RECT, BOX, 2, 0, 0, 1, 1, 0, 0}},
    {114, {bitmap_type(5), 0, 0x8a, 410, 270, 32, 32, 0, 0}},
    // The backing of the emergency mark (object 114) the media player shows over a clip.
    {115, {0x8401, BOX, 2, 406, 266, 40, 34, 0, 0}},
    {116, {bitmap_type(5), 0, 0x8a, 330, 270, 32, 32, 0, 0}},
    {117, {bitmap_type(5), 0, 0x8a, 370, 270, 32, 32, 0, 0}},
    {107, {bitmap_type(4), 0, 0x8a, 40, 380, 32, 32, 0, 0}},                 // level icon
    {108, {RECT, TEXT, 2, 80, 390, 240, 12, 0, 0}},                          // level bar
    {109, {bitmap_type(4), 0, 0x8a, 40, 420, 32, 32, 0, 0}},                 // volume icon
    {110, {RECT, TEXT, 2, 80, 430, 200, 12, 0, 0}},                          // volume bar
    {138, {RECT, TEXT, 2, 560, 300, 128, 96, 0, 0}},                         // zoom: visible part
    {139, {RECT, BOX, 2, 560, 300, 128, 96, 0, 0}},                          // zoom: navigation frame
    // The video input/output page (layer 3): two column headers above a framed list of six rows.
    {140, {RECT_PAGE, 0x1919, 2, 60, 20, 290, 52, 0, 0}},                   // video in/out: headers
    {141, {RECT_PAGE, 0x1919, 2, 370, 20, 290, 52, 0, 0}},
    {144, {string_type(3, CENTRE), MENU_TEXT, 38, 60, 24, 290, 44, 0, 0}},   // video in/out: header texts
    {145, {string_type(3, CENTRE), MENU_TEXT, 38, 370, 24, 290, 44, 0, 0}},
    {148, {RECT_PAGE, 0x0101, 2, 40, 84, 640, 384, 0, 0}},                  // video in/out: frame
    {149, {RECT_PAGE, BOX, 2, 46, 90, 628, 372, 0, 0}},
    {150, {RECT_PAGE, MENU_ROW, 2, 60, 100, 600, 52, 0, 0}},                 // video in/out: rows
    {151, {RECT_PAGE, MENU_ROW, 2, 60, 160, 600, 52, 0, 0}},
    {152, {RECT_PAGE, MENU_ROW, 2, 60, 220, 600, 52, 0, 0}},
    {153, {RECT_PAGE, MENU_ROW, 2, 60, 280, 600, 52, 0, 0}},
    {154, {RECT_PAGE, MENU_ROW, 2, 60, 340, 600, 52, 0, 0}},
    {155, {RECT_PAGE, MENU_ROW, 2, 60, 400, 600, 52, 0, 0}},
    {156, {string_type(3, LEFT), MENU_TEXT, 38, 90, 104, 540, 44, 0, 0}},  // video in/out: row texts
    {157, {string_type(3, LEFT), MENU_TEXT, 38, 90, 164, 540, 44, 0, 0}},
    {158, {string_type(3, LEFT), MENU_TEXT, 38, 90, 224, 540, 44, 0, 0}},
    {159, {string_type(3, LEFT), MENU_TEXT, 38, 90, 284, 540, 44, 0, 0}},
    {160, {string_type(3, LEFT), MENU_TEXT, 38, 90, 344, 540, 44, 0, 0}},
    {161, {string_type(3, LEFT), MENU_TEXT, 38, 90, 404, 540, 44, 0, 0}},
    // The setup menu (layers 5 and 6, under the dialog): the tab row above a framed box of six
    // rows, each a background, an icon and a text; the option list's box of five rows in the same
    // place, its item's icon and title above.
    {162, {bitmap_type(6), 0, 0x8a, 50, 20, 32, 32, 0, 0}},                   // menu: tabs
    {163, {bitmap_type(6), 0, 0x8a, 90, 20, 32, 32, 0, 0}},
    {164, {bitmap_type(6), 0, 0x8a, 130, 20, 32, 32, 0, 0}},
    {165, {bitmap_type(6), 0, 0x8a, 170, 20, 32, 32, 0, 0}},
    {166, {bitmap_type(6), 0, 0x8a, 210, 20, 32, 32, 0, 0}},
    {167, {bitmap_type(6), 0, 0x8a, 250, 20, 32, 32, 0, 0}},
    {168, {RECT_DIALOG, 0x0101, 2, 40, 60, 640, 400, 0, 0}},                 // menu: frame
    {169, {RECT_DIALOG, BOX, 2, 46, 66, 628, 388, 0, 0}},
    {170, {RECT_DIALOG, MENU_ROW, 2, 60, 80, 600, 52, 0, 0}},                // menu: row backgrounds
    {171, {RECT_DIALOG, MENU_ROW, 2, 60, 140, 600, 52, 0, 0}},
    {172, {RECT_DIALOG, MENU_ROW, 2, 60, 200, 600, 52, 0, 0}},
    {173, {RECT_DIALOG, MENU_ROW, 2, 60, 260, 600, 52, 0, 0}},
    {174, {RECT_DIALOG, MENU_ROW, 2, 60, 320, 600, 52, 0, 0}},
    {175, {RECT_DIALOG, MENU_ROW, 2, 60, 380, 600, 52, 0, 0}},
    {176, {bitmap_type(6), 0, 0x8a, 70, 90, 32, 32, 0, 0}},                   // menu: row icons
    {177, {bitmap_type(6), 0, 0x8a, 70, 150, 32, 32, 0, 0}},
    {178, {bitmap_type(6), 0, 0x8a, 70, 210, 32, 32, 0, 0}},
    {179, {bitmap_type(6), 0, 0x8a, 70, 270, 32, 32, 0, 0}},
    {180, {bitmap_type(6), 0, 0x8a, 70, 330, 32, 32, 0, 0}},
    {181, {bitmap_type(6), 0, 0x8a, 70, 390, 32, 32, 0, 0}},
    {182, {string_type(6, LEFT), MENU_TEXT, 38, 120, 84, 530, 44, 0, 0}},     // menu: row texts
    {183, {string_type(6, LEFT), MENU_TEXT, 38, 120, 144, 530, 44, 0, 0}},
    {184, {string_type(6, LEFT), MENU_TEXT, 38, 120, 204, 530, 44, 0, 0}},
    {185, {string_type(6, LEFT), MENU_TEXT, 38, 120, 264, 530, 44, 0, 0}},
    {186, {string_type(6, LEFT), MENU_TEXT, 38, 120, 324, 530, 44, 0, 0}},
    {187, {string_type(6, LEFT), MENU_TEXT, 38, 120, 384, 530, 44, 0, 0}},
    {188, {bitmap_type(6), 0, 0x8a, 50, 20, 32, 32, 0, 0}},                   // option list: icon
    {189, {string_type(6, LEFT), TEXT, 38, 100, 14, 580, 44, 0, 0}},          // option list: title
    {190, {RECT_DIALOG, 0x0101, 2, 40, 60, 640, 400, 0, 0}},                 // option list: frame
    {191, {RECT_DIALOG, BOX, 2, 46, 66, 628, 388, 0, 0}},
    {193, {bitmap_type(6), 0, 156, 60, 438, 32, 32, 0, 0}},                  // print: "Print" icon
    {197, {RECT_DIALOG, MENU_ROW, 2, 60, 90, 600, 56, 0, 0}},                // option list: rows
    {198, {RECT_DIALOG, MENU_ROW, 2, 60, 160, 600, 56, 0, 0}},
    {199, {RECT_DIALOG, MENU_ROW, 2, 60, 230, 600, 56, 0, 0}},
    {200, {RECT_DIALOG, MENU_ROW, 2, 60, 300, 600, 56, 0, 0}},
    {201, {RECT_DIALOG, MENU_ROW, 2, 60, 370, 600, 56, 0, 0}},
    {202, {string_type(6, LEFT), MENU_TEXT, 38, 90, 96, 560, 44, 0, 0}},
    {203, {string_type(6, LEFT), MENU_TEXT, 38, 90, 166, 560, 44, 0, 0}},
    {204, {string_type(6, LEFT), MENU_TEXT, 38, 90, 236, 560, 44, 0, 0}},
    {205, {string_type(6, LEFT), MENU_TEXT, 38, 90, 306, 560, 44, 0, 0}},
    {206, {string_type(6, LEFT), MENU_TEXT, 38, 90, 376, 560, 44, 0, 0}},
    // The value bar: the item's icon and title over a frame, the bar in its own frame, the value's
    // text under it.
    {223, {bitmap_type(6), 0, 0x8a, 50, 20, 32, 32, 0, 0}},                   // value bar: icon
    {224, {string_type(6, LEFT), TEXT, 38, 100, 14, 580, 44, 0, 0}},          // value bar: title
    {225, {RECT_DIALOG, 0x0101, 2, 40, 60, 640, 400, 0, 0}},                 // value bar: frame
    {226, {RECT_DIALOG, BOX, 2, 46, 66, 628, 388, 0, 0}},
    {233, {RECT_DIALOG, 0x0101, 2, 120, 200, 480, 24, 0, 0}},                // value bar: bar frame
    {234, {RECT_DIALOG, 0x2f2f, 2, 120, 200, 480, 24, 0, 0}},                // value bar: bar
    {235, {string_type(6, CENTRE), TEXT, 38, 120, 260, 480, 44, 0, 0}},      // value bar: value
    {242, {bitmap_type(6), 0, 0x8a, 50, 20, 32, 32, 0, 0}},                   // date page: icon
    {243, {string_type(6, LEFT), TEXT, 38, 100, 14, 580, 44, 0, 0}},          // date page: title
    {244, {RECT_DIALOG, 0x0101, 2, 40, 60, 640, 400, 0, 0}},                 // date page: frame
    {245, {RECT_DIALOG, BOX, 2, 46, 66, 628, 388, 0, 0}},
    {251, {RECT_DIALOG, MENU_ROW, 2, 60, 90, 600, 56, 0, 0}},                // date page: fields
    {252, {RECT_DIALOG, MENU_ROW, 2, 60, 160, 600, 56, 0, 0}},
    {253, {RECT_DIALOG, MENU_ROW, 2, 60, 230, 600, 56, 0, 0}},
    {254, {RECT_DIALOG, MENU_ROW, 2, 60, 300, 600, 56, 0, 0}},
    {255, {RECT_DIALOG, MENU_ROW, 2, 60, 370, 600, 56, 0, 0}},
    {256, {string_type(6, LEFT), MENU_TEXT, 38, 80, 96, 250, 44, 0, 0}},    // date page: labels
    {257, {string_type(6, LEFT), MENU_TEXT, 38, 80, 166, 250, 44, 0, 0}},
    {258, {string_type(6, LEFT), MENU_TEXT, 38, 80, 236, 250, 44, 0, 0}},
    {259, {string_type(6, LEFT), MENU_TEXT, 38, 80, 306, 250, 44, 0, 0}},
    {260, {string_type(6, LEFT), MENU_TEXT, 38, 80, 376, 250, 44, 0, 0}},
    {261, {bitmap_type(6), 0, 0x8a, 350, 102, 32, 32, 0, 0}},                 // date page: arrows
    {262, {bitmap_type(6), 0, 0x8a, 350, 172, 32, 32, 0, 0}},
    {263, {bitmap_type(6), 0, 0x8a, 350, 242, 32, 32, 0, 0}},
    {264, {bitmap_type(6), 0, 0x8a, 350, 312, 32, 32, 0, 0}},
    {265, {bitmap_type(6), 0, 0x8a, 350, 382, 32, 32, 0, 0}},
    {266, {bitmap_type(6), 0, 0x8a, 600, 102, 32, 32, 0, 0}},
    {267, {bitmap_type(6), 0, 0x8a, 600, 172, 32, 32, 0, 0}},
    {268, {bitmap_type(6), 0, 0x8a, 600, 242, 32, 32, 0, 0}},
    {269, {bitmap_type(6), 0, 0x8a, 600, 312, 32, 32, 0, 0}},
    {270, {bitmap_type(6), 0, 0x8a, 600, 382, 32, 32, 0, 0}},
    {271, {string_type(6, LEFT), MENU_TEXT, 38, 400, 96, 180, 44, 0, 0}},   // date page: values
    {272, {string_type(6, LEFT), MENU_TEXT, 38, 400, 166, 180, 44, 0, 0}},
    {273, {string_type(6, LEFT), MENU_TEXT, 38, 400, 236, 180, 44, 0, 0}},
    {274, {string_type(6, LEFT), MENU_TEXT, 38, 400, 306, 180, 44, 0, 0}},
    {275, {string_type(6, LEFT), MENU_TEXT, 38, 400, 376, 180, 44, 0, 0}},
    // The five-row pages (encoder tuning, exposure bias, LCD): the date page's geometry.
    {276, {bitmap_type(6), 0, 0x8a, 50, 20, 32, 32, 0, 0}},                   // rows: icon
    {277, {string_type(6, LEFT), TEXT, 38, 100, 14, 580, 44, 0, 0}},          // rows: title
    {278, {RECT_DIALOG, 0x0101, 2, 40, 60, 640, 400, 0, 0}},                 // rows: frame
    {279, {RECT_DIALOG, BOX, 2, 46, 66, 628, 388, 0, 0}},
    // The bar under the rows: the numeric page's "Set" and "Exit", the print page's "Print" and
    // "Cancel" (193 and 345-347), each after its key's icon.
    {280, {RECT_DIALOG, BOX, 2, 40, 432, 640, 44, 0, 0}},                    // rows: bottom bar
    {281, {bitmap_type(6), 0, 139, 60, 438, 32, 32, 0, 0}},
    {282, {string_type(6, LEFT), TEXT, 52, 100, 432, 200, 44, 0, 0}},       // "Set"
    {283, {bitmap_type(6), 0, 133, 380, 438, 32, 32, 0, 0}},
    {284, {string_type(6, LEFT), TEXT, 587, 420, 432, 200, 44, 0, 0}},      // "Exit"
    {285, {RECT_DIALOG, MENU_ROW, 2, 60, 90, 600, 56, 0, 0}},                // rows: backgrounds
    {286, {RECT_DIALOG, MENU_ROW, 2, 60, 160, 600, 56, 0, 0}},
    {287, {RECT_DIALOG, MENU_ROW, 2, 60, 230, 600, 56, 0, 0}},
    {288, {RECT_DIALOG, MENU_ROW, 2, 60, 300, 600, 56, 0, 0}},
    {289, {RECT_DIALOG, MENU_ROW, 2, 60, 370, 600, 56, 0, 0}},
    {290, {string_type(6, LEFT), MENU_TEXT, 38, 80, 96, 250, 44, 0, 0}},    // rows: labels
    {291, {string_type(6, LEFT), MENU_TEXT, 38, 80, 166, 250, 44, 0, 0}},
    {292, {string_type(6, LEFT), MENU_TEXT, 38, 80, 236, 250, 44, 0, 0}},
    {293, {string_type(6, LEFT), MENU_TEXT, 38, 80, 306, 250, 44, 0, 0}},
    {294, {string_type(6, LEFT), MENU_TEXT, 38, 80, 376, 250, 44, 0, 0}},
    {295, {bitmap_type(6), 0, 0x8a, 350, 102, 32, 32, 0, 0}},                 // rows: arrows
    {296, {bitmap_type(6), 0, 0x8a, 350, 172, 32, 32, 0, 0}},
    {297, {bitmap_type(6), 0, 0x8a, 350, 242, 32, 32, 0, 0}},
    {298, {bitmap_type(6), 0, 0x8a, 350, 312, 32, 32, 0, 0}},
    {299, {bitmap_type(6), 0, 0x8a, 350, 382, 32, 32, 0, 0}},
    {300, {bitmap_type(6), 0, 0x8a, 600, 102, 32, 32, 0, 0}},
    {301, {bitmap_type(6), 0, 0x8a, 600, 172, 32, 32, 0, 0}},
    {302, {bitmap_type(6), 0, 0x8a, 600, 242, 32, 32, 0, 0}},
    {303, {bitmap_type(6), 0, 0x8a, 600, 312, 32, 32, 0, 0}},
    {304, {bitmap_type(6), 0, 0x8a, 600, 382, 32, 32, 0, 0}},
    {305, {string_type(6, LEFT), MENU_TEXT, 38, 400, 96, 180, 44, 0, 0}},   // rows: values
    {306, {string_type(6, LEFT), MENU_TEXT, 38, 400, 166, 180, 44, 0, 0}},
    {307, {string_type(6, LEFT), MENU_TEXT, 38, 400, 236, 180, 44, 0, 0}},
    {308, {string_type(6, LEFT), MENU_TEXT, 38, 400, 306, 180, 44, 0, 0}},
    {309, {string_type(6, LEFT), MENU_TEXT, 38, 400, 376, 180, 44, 0, 0}},
    // The dialog (layers 5 and 6, which no display level hides): a white frame around a dark box,
    // a rule under the title, three choices, the progress line with its nine dots.
    {310, {RECT_DIALOG, 0x0101, 2, 100, 110, 520, 260, 0, 0}},              // dialog: frame
    {311, {RECT_DIALOG, BOX, 2, 106, 116, 508, 248, 0, 0}},                  // dialog: box
    {312, {RECT_DIALOG, 0x0101, 1, 130, 184, 460, 3, 0, 0}},                 // dialog: rule
    {313, {string_type(6, CENTRE), TEXT, 38, 116, 132, 488, 44, 0, 0}},      // dialog: title
    {314, {string_type(6, CENTRE), TEXT, 38, 130, 296, 140, 44, 0, 0}},      // dialog: choice 0
    {315, {string_type(6, CENTRE), TEXT, 38, 290, 296, 140, 44, 0, 0}},      // dialog: choice 1
    {316, {string_type(6, CENTRE), TEXT, 38, 450, 296, 140, 44, 0, 0}},      // dialog: choice 2
    {317, {RECT_DIALOG, BOX, 2, 150, 212, 420, 40, 0, 0}},                   // dialog: progress line
    {318, {RECT_DOT, 0x0606, 1, 166, 222, 28, 20, 0, 0}},                    // dialog: dots
    {319, {RECT_DOT, 0x0606, 1, 210, 222, 28, 20, 0, 0}},
    {320, {RECT_DOT, 0x0606, 1, 254, 222, 28, 20, 0, 0}},
    {321, {RECT_DOT, 0x0606, 1, 298, 222, 28, 20, 0, 0}},
    {322, {RECT_DOT, 0x0606, 1, 342, 222, 28, 20, 0, 0}},
    {323, {RECT_DOT, 0x0606, 1, 386, 222, 28, 20, 0, 0}},
    {324, {RECT_DOT, 0x0606, 1, 430, 222, 28, 20, 0, 0}},
    {325, {RECT_DOT, 0x0606, 1, 474, 222, 28, 20, 0, 0}},
    {326, {RECT_DOT, 0x0606, 1, 518, 222, 28, 20, 0, 0}},
    {327, {RECT, BOX, 2, 50, 410, 620, 28, 0, 0}},                           // marker: track box
    {328, {bitmap_type(5), 0, 0x75, 60, 420, 16, 16, 0, 0}},                 // marker
    {329, {RECT, TEXT, 2, 60, 420, 600, 8, 0, 0}},                           // marker: track
    {330, {bitmap_type(5), 0, 0x8a, 60, 420, 16, 16, 0, 0}},                 // marker: left mark
    {331, {bitmap_type(5), 0, 0x8a, 60, 420, 16, 16, 0, 0}},                 // marker: right mark
    {334, {string_type(6, CENTRE), TEXT, 1011, 0, 90, 720, 49, 0, 0}},       // USB: title
    {335, {string_type(6, CENTRE), TEXT, 1015, 210, 150, 300, 45, 0, 0}},    // USB: connecting
    {336, {string_type(6, CENTRE), TEXT, 1012, 0, 142, 720, 49, 0, 0}},      // USB: mass storage
    {337, {RECT, BOX, 2, 112, 145, 495, 44, 0, 0}},                          // USB: its bar
    {339, {string_type(6, CENTRE), TEXT, 1013, 0, 195, 720, 49, 0, 0}},      // USB: PC camera
    {340, {RECT, BOX, 2, 112, 198, 495, 44, 0, 0}},
    {341, {string_type(6, CENTRE), TEXT, 1014, 0, 247, 720, 49, 0, 0}},      // USB: charger
    {342, {RECT, BOX, 2, 112, 250, 495, 44, 0, 0}},
    {343, {string_type(6, CENTRE), TEXT, 961, 0, 150, 720, 45, 0, 0}},       // print: connecting, job status
    {344, {string_type(6, CENTRE), TEXT, 38, 0, 210, 720, 45, 0, 0}},        // print: job line
    {345, {string_type(6, LEFT), TEXT, 924, 100, 432, 200, 44, 0, 0}},      // print: "Print"
    {346, {bitmap_type(6), 0, 133, 380, 438, 32, 32, 0, 0}},
    {347, {string_type(6, LEFT), TEXT, 925, 420, 432, 200, 44, 0, 0}},      // print: "Cancel"
};

std::array<gobj_obj_t, LAST_ID + 1> g_objs;
std::array<gobj_obj_t*, LAST_ID + 2> g_list;
gobj_layout_t g_table[1];

void build(int bitmap_source)
{
    g_objs[0] = gobj_obj_t{0x0004, u'?', OSD_LAYOUT_FONT, 0, 0, OSD_LAYOUT_W, OSD_LAYOUT_H, 0, 0};
    for (int id = 1; id <= LAST_ID; ++id)
        g_objs[size_t(id)] = gobj_obj_t{string_type(0, LEFT), TEXT, 38, 0, 0, 1, 1, 0, 0};
    for (const place_t& p : PLACES) {
        g_objs[size_t(p.id)] = p.obj;
        if ((p.obj.type >> 12) == 4)
            g_objs[size_t(p.id)].type = uint16_t(p.obj.type | (bitmap_source & 0xf));
    }
    for (int id = 0; id <= LAST_ID; ++id)
        g_list[size_t(id)] = &g_objs[size_t(id)];
    g_list[LAST_ID + 1] = nullptr;
    g_table[0] = g_list.data();
}

} // namespace

int32_t app_osd_layout_install(int bitmap_source)
{
    build(bitmap_source);
    return mw_graphics_cmd(0xb5000008u, 1, reinterpret_cast<mw_arg_t>(g_table));
}

int32_t app_osd_layout_last_id() { return LAST_ID; }

int32_t app_osd_gui_init(int source)
{
    if (const int r = disp_set_palette(APP_OSD_RGB.data(), APP_OSD_ALPHA.data()); r < 0)
        return r;
    // Fonts, strings and bitmaps.
    const mw_arg_t load[3] = {0x7000, mw_arg_t(source), 0};
    if (const int r = mw_graphics_cmd(GFX_LOAD, reinterpret_cast<mw_arg_t>(load), 0); r < 0)
        return r;
    if (const int r = app_osd_layout_install(source); r < 0)
        return r;
    return mw_graphics_cmd(0xb5000026u, mw_arg_t(APP_OSD_BLEND_MEMORY), 0);
}
