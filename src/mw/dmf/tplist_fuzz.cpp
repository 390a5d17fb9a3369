// A text play list as the play-list module reads a list file from the card: the UTF-16 text
// parsed, every offset, count and length checked against the text. A list the camera accepts is
// one it rewrites as it changes it, so what it writes back must read back the same.
//
// Input: the file, UTF-16 little-endian (an odd last byte is dropped, as the module refuses
// files of odd length).
#include <string>

#include "src/mw/dmf/tplist.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(tplist)
{
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
    tplist_list_t list;
    const char* why = "";
    if (!tplist_parse(text, list, &why))
        return 0;
    const std::u16string written = tplist_format(list);
    tplist_list_t back;
    if (!tplist_parse(written, back, &why) || tplist_format(back) != written)
        __builtin_trap();
    // A part's name is the item's with two characters changed, whatever the name and digit count.
    for (const tplist_item_t& item : back.items) {
        tplist_media_type(item.name.c_str());
        for (int digits = 0; digits <= 6; ++digits)
            if (tplist_part_name(item.name, int(item.parts.size()) % 100, digits).size() != item.name.size())
                __builtin_trap();
    }
    return 0;
}
