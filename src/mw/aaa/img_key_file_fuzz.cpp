// The key file of the AF and lens calibration options as it comes from the card: the first byte
// picks the key asked for (3 is out of range), the rest is the file.
#include <cstdlib>
#include <string_view>

#include "src/mw/aaa/img_tune_cmd.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(img_key_file)
{
    if (size < 1)
        return 0;
    const int key = data[0] % 4;
    const std::span<const uint8_t> text(data + 1, size - 1);
    const int value = img_key_value(text, key);
    // Only a line that begins with the word "key" (after blanks) has a value, and never one for a
    // key past the three names.
    if (value != 0) {
        size_t i = 0;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        const std::string_view rest(reinterpret_cast<const char*>(text.data()) + i, text.size() - i);
        if (key > 2 || (rest.substr(0, 4) != "key " && rest.substr(0, 4) != "key\t"))
            std::abort();
    }
    return 0;
}
