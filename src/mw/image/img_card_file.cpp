/*
 * Empties a file, writes one buffer to it in a single call and reports whether everything
 * succeeded.
 */
#include "src/mw/image/img_card_file.h"

#include "src/fio/ff.h"

bool img_card_write(const char* path, std::span<const uint8_t> data)
{
    ff_file_t* f = ff_fopen(path, "w");
    if (!f)
        return false;
    const bool ok = data.empty() || ff_fwrite(data.data(), 1, uint32_t(data.size()), f) == int(data.size());
    // The close comes first in the condition, so a short write cannot skip it and leave the file
    // open.
    return ff_fclose(f) == 0 && ok;
}
