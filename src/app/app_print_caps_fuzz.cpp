// The print pages read what the printer offers and reports: any capability values of any item,
// through the masks into the fixed lists, and any device status through the error texts. A list
// never holds more than its size nor an entry without a text, and an error text is always one of
// the texts.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/app/app_print_caps.h"
#include "tests/support/fuzz_target.h"

namespace {

// Every entry a list may hold: its string ids (raw codes for file types and cropping).
bool entry_ok(print_list_t list, uint32_t e)
{
    switch (list) {
    case PRINT_LIST_QUALITY: return e >= 588 && e <= 592;
    case PRINT_LIST_PAPER_SIZE: return e >= 594 && e <= 628;
    case PRINT_LIST_PAPER_TYPE: return e >= 630 && e <= 634;
    case PRINT_LIST_DATE: return e >= 636 && e <= 639;
    case PRINT_LIST_FILE_NAME: return e >= 641 && e <= 644;
    case PRINT_LIST_LAYOUT: return e >= 665 && e <= 918;
    case PRINT_LIST_OPTIMIZE: return e >= 920 && e <= 923;
    case PRINT_LIST_CROPPING: return e <= 255 || e == 583;
    default: return e <= 255;
    }
}

} // namespace

DASHCAM_FUZZ_TARGET(print_caps)
{
    if (size < 13)
        return 0;
    uint32_t status[3];
    std::memcpy(status, data, sizeof status);
    const print_list_t list = print_list_t(data[12] % PRINT_LIST_COUNT);
    data += 13;
    size -= 13;
    std::vector<uint32_t> values(size / 4);
    if (!values.empty())
        std::memcpy(values.data(), data, values.size() * 4);

    print_caps_clear();
    std::array<uint32_t, PRINT_MASK_WORDS> mask{};
    pb_mask_from_values(list, values, mask);
    const uint32_t n = pb_fill_list(list, mask);
    const auto got = print_caps_list(list);
    if (n != got.size() || n > sizeof(print_caps_t) / 4)
        std::abort();
    for (uint32_t e : got)
        if (!entry_ok(list, e))
            std::abort();
    // The raw values as a mask too: a printer's bits straight into the list.
    pb_fill_list(list, std::span<const uint32_t>(values.data(), std::min<size_t>(values.size(), PRINT_MASK_WORDS)));
    for (uint32_t e : print_caps_list(list))
        if (!entry_ok(list, e))
            std::abort();

    const print_status_t st = print_status_from_service(status[0], status[1], status[2]);
    const uint16_t id = print_error_text_id(st);
    if (id < 933 || id > 958 || st.service_status > 2)
        std::abort();
    const uint16_t raw = print_error_text_id({2, 1, status[1], status[2]});
    if (raw < 933 || raw > 958)
        std::abort();
    return 0;
}
