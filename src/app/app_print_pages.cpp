// The two print pages of the menu in print mode: the printer's lists as option items, copies and
// cropping, and the three print actions.
#include "src/app/app_print_pages.h"

#include <array>

#include "src/app/app_menu.h"
#include "src/app/app_print.h"
#include "src/app/app_print_caps.h"

namespace {

// Builds the items of the two print pages in static storage and lends pointers to them to the
// menu's pages. print_pages_prepare refills the paper lists for the chosen size, takes each list's
// length as its item's count, then fills the page. Labels read the printer's lists by index, and
// the setters turn a picked index into a value in print_settings(). print_pages_select sends a
// chosen row to the option list, the numeric page or the print job. Rows are addressed by fixed
// positions throughout, so the order set in print_pages_reset binds the other functions.
constexpr int32_t APP_OPTION_LIST = 4, APP_NUMERIC = 41;
constexpr uint32_t ICON = 89, ICON_PRINT = 230;

// An option item over one of the printer's lists: its value is the entry's index, its setting
// the entry's id minus the list's "Default" id (the N/A entry gives 255).
template <print_list_t L, uint32_t DEFAULT_ID>
uint32_t label(int32_t v)
{
    // An index outside the list gives the id just below "Default", which setting_of turns into
    // 255, so an empty list still has a label.
    const auto list = print_caps_list(L);
    return v >= 0 && size_t(v) < list.size() ? list[size_t(v)] : DEFAULT_ID - 1;
}

template <print_list_t L, uint32_t DEFAULT_ID>
uint8_t setting_of(int32_t v)
{
    const uint32_t id = label<L, DEFAULT_ID>(v);
    return id >= DEFAULT_ID ? uint8_t(id - DEFAULT_ID) : uint8_t(255);
}

int32_t no_value() { return 0; }

// Setting and cur differ when the printer's list skips entries: if index 0 holds DEFAULT_ID + 2,
// the field gets 2 while cur stays 0.
#define PRINT_SETTER(name, list, default_id, field)                                     \
    int32_t name(menu_item_t& it, int32_t v)                                            \
    {                                                                                   \
        print_settings().field = setting_of<list, default_id>(v);                       \
        it.cur = v;                                                                     \
        return 0;                                                                       \
    }
PRINT_SETTER(set_quality, PRINT_LIST_QUALITY, PRINT_STR_QUALITY_DEFAULT, quality)
PRINT_SETTER(set_date, PRINT_LIST_DATE, PRINT_STR_DATE_DEFAULT, date_print)
PRINT_SETTER(set_file_name, PRINT_LIST_FILE_NAME, PRINT_STR_FILE_NAME_DEFAULT, file_name_print)
PRINT_SETTER(set_optimize, PRINT_LIST_OPTIMIZE, PRINT_STR_OPTIMIZE_DEFAULT, optimize)
PRINT_SETTER(set_paper_type, PRINT_LIST_PAPER_TYPE, PRINT_STR_PAPER_TYPE_DEFAULT, paper_type)
PRINT_SETTER(set_layout, PRINT_LIST_LAYOUT, PRINT_STR_LAYOUT_DEFAULT, layout)
#undef PRINT_SETTER

int32_t set_saved(menu_item_t& it, int32_t v)
{
    // Copies and cropping keep only the item's position here; print_settings() is not touched.
    it.cur = v;
    return 0;
}
// These labels ignore the value. The three print actions share title 574, so 575, 576 and 577 are
// what tell them apart.
uint32_t title_copies(int32_t) { return 578; }
uint32_t title_crop(int32_t) { return 582; }
uint32_t title_now(int32_t) { return 575; }
uint32_t title_index(int32_t) { return 576; }
uint32_t title_all(int32_t) { return 577; }

// The bitmaps are three consecutive ids, 89 to 91 by default and 230 to 232 for the print actions.
// A count of 1 stands until count_items replaces it for the list items.
menu_item_t make(uint32_t id, uint32_t title, uint32_t (*lbl)(int32_t), int32_t (*set)(menu_item_t&, int32_t),
                 uint32_t icon = ICON)
{
    return menu_item_t{.id = id,
                       .bitmaps = {icon, icon + 1, icon + 2},
                       .title = title,
                       .first = 0,
                       .count = 1,
                       .cur = 0,
                       .value = 0,
                       .row = 0,
                       .get_cur = no_value,
                       .get_label = lbl,
                       .set = set,
                       .is_enabled = [] { return int32_t(1); },
                       .step = menu_default_step};
}

// Zeroed at start, which print_pages_prepare relies on to see that the items are not built yet.
// Pages hold pointers into these arrays, so they must stay in place.
struct pages_t {
    std::array<menu_item_t, 6> settings; // bit 0x100
    std::array<menu_item_t, 6> setup;    // bit 0x200
} g_pages;

void refill_for_paper_size()
{
    std::array<uint32_t, PRINT_MASK_WORDS> m{};
    // A value of 0 means no specific size, and the queries then ask for 0x51000000, the default
    // size.
    const uint32_t size = pb_paper_size_value(print_settings().paper_size);
    pb_query_paper_types(size ? size : 0x51000000u, m);
    pb_fill_paper_type_list(m);
    pb_query_layouts(size ? size : 0x51000000u, m);
    pb_fill_layout_list(m);
}

int32_t set_paper_size(menu_item_t& it, int32_t v)
{
    print_settings_t& s = print_settings();
    s.paper_size = setting_of<PRINT_LIST_PAPER_SIZE, PRINT_STR_PAPER_SIZE_DEFAULT>(v);
    it.cur = v;
    // Types and layouts depend on the size, so a new size puts both back to 0; picking the same
    // size again keeps them.
    if (s.paper_size != s.prev_paper_size) {
        s.prev_paper_size = s.paper_size;
        s.paper_type = 0;
        s.layout = 0;
        g_pages.setup[1].cur = g_pages.setup[1].value = 0;
        g_pages.setup[2].cur = g_pages.setup[2].value = 0;
    }
    // Must follow the store to paper_size, which the refill reads.
    refill_for_paper_size();
    return 0;
}

void count_items()
{
    // At least 1, so an empty list still shows one row.
    const auto count = [](print_list_t l) { return std::max<int32_t>(int32_t(print_caps_count(l)), 1); };
    g_pages.settings[0].count = count(PRINT_LIST_QUALITY);
    g_pages.settings[1].count = count(PRINT_LIST_DATE);
    g_pages.settings[2].count = count(PRINT_LIST_FILE_NAME);
    g_pages.settings[5].count = count(PRINT_LIST_OPTIMIZE);
    g_pages.setup[0].count = count(PRINT_LIST_PAPER_SIZE);
    g_pages.setup[1].count = count(PRINT_LIST_PAPER_TYPE);
    g_pages.setup[2].count = count(PRINT_LIST_LAYOUT);
}

void fill(menu_page_t& page, std::array<menu_item_t, 6>& items)
{
    // Clears every slot first, so none beyond the six keeps a pointer from earlier contents.
    for (menu_item_t*& s : page.items)
        s = nullptr;
    for (size_t i = 0; i < items.size(); ++i)
        page.items[i] = &items[i];
    page.item_count = int32_t(items.size());
    page.built = 0;
}

} // namespace

void print_pages_reset()
{
    g_pages.settings = {
        make(0, 479, label<PRINT_LIST_QUALITY, PRINT_STR_QUALITY_DEFAULT>, set_quality),
        make(1, 635, label<PRINT_LIST_DATE, PRINT_STR_DATE_DEFAULT>, set_date),
        make(2, 640, label<PRINT_LIST_FILE_NAME, PRINT_STR_FILE_NAME_DEFAULT>, set_file_name),
        make(3, 578, title_copies, set_saved),
        make(4, 582, title_crop, set_saved),
        make(5, 919, label<PRINT_LIST_OPTIMIZE, PRINT_STR_OPTIMIZE_DEFAULT>, set_optimize),
    };
    g_pages.setup = {
        make(0, 593, label<PRINT_LIST_PAPER_SIZE, PRINT_STR_PAPER_SIZE_DEFAULT>, set_paper_size),
        make(1, 629, label<PRINT_LIST_PAPER_TYPE, PRINT_STR_PAPER_TYPE_DEFAULT>, set_paper_type),
        make(2, 664, label<PRINT_LIST_LAYOUT, PRINT_STR_LAYOUT_DEFAULT>, set_layout),
        make(3, 574, title_now, nullptr, ICON_PRINT),
        make(4, 574, title_index, nullptr, ICON_PRINT),
        make(5, 574, title_all, nullptr, ICON_PRINT),
    };
}

int32_t print_pages_prepare(menu_page_t& page)
{
    if (g_pages.settings[0].title == 0)
        print_pages_reset();
    // The printer offers paper types and layouts by paper size: the lists follow the size chosen,
    // the printer's default one until the user picks another.
    refill_for_paper_size();
    // Comes after the refill, since it reads the lengths of the lists just filled.
    count_items();
    fill(page, page.bit == PRINT_PAGE_FIRST ? g_pages.settings : g_pages.setup);
    return 0;
}

int32_t print_pages_select(menu_page_t& page, int32_t index)
{
    if (index < 0 || index >= page.item_count || !page.items[index])
        return 0;
    int32_t to = APP_OPTION_LIST;
    // The same index means different things by page: 4 is cropping on the first page and opens the
    // numeric page, but on the second it is a print action and opens the job.
    if (page.bit == PRINT_PAGE_FIRST && (index == 3 || index == 4))
        to = APP_NUMERIC;
    else if (page.bit != PRINT_PAGE_FIRST && index >= 3)
        to = APP_PRINT_JOB;
    app_applet_table[APP_MENU]->switch_fn(to);
    return 0;
}
