// The movie's index-file name until the DCF's own naming is built in.
#include "src/mw/dmf/mw_index.h"

#include "src/mw/mw_wstr.h"

int dcf_get_tmp_name(char16_t* out, int len, const char16_t* source)
{
    if (!out || !source || len <= 0)
        return -1;
    const char16_t* dot = wstr_rchr(source, u'.');
    if (!dot)
        return -1;
    const int stem = int(dot - source);
    if (stem + 5 > len)
        return -1;
    wstr_ncpy(out, source, stem);
    wstr_cpy(out + stem, u".IDX");
    return 0;
}
