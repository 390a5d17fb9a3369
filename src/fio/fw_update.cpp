#include "src/fio/fw_update.h"

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"

int firmfl_prog_only(const char* path, uint32_t, fw_progress_fn cb, void* arg)
{
    ff_stat_t st{};
    if (ff_fstat(path, &st) != 0) {
        printk("can't stat firmware file(%s)", path);
        return -1;
    }
    ff_file_t* f = ff_fopen(path, "r");
    if (!f) {
        printk("%s: fopen failed", path);
        return -1;
    }
    const int r = fwprog_from_file(f, st.size, 0, cb, arg);
    if (r < 0)
        printk("%s: firmware program failed", path);
    const int c = ff_fclose(f);
    if (c != 0) {
        printk("%s: fclose failed", path);
        return -1;
    }
    return r < 0 ? r : c;
}

int fw_drive_letter_to_index(int letter)
{
    if (letter >= 'a' && letter <= 'm')
        return letter - 'a';
    if (letter >= 'A' && letter <= 'M')
        return letter - 'A';
    return -1;
}
