// The AVCHD database tests' card files: whole files read and written through the file API inside
// a harness task, and big-endian words of what was read.
#pragma once

#include <cstdint>
#include <string>

#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/aplist.h"
#include "src/mw/dmf/avchd_scan.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_sys.h"

namespace avchd_test {

// A card image of the test's own with an empty FAT volume, in the socket; false when the tools
// failed.
inline bool insert_blank(const std::string& name, std::string& image)
{
    image = dmfcard::build(name, {});
    if (image.empty())
        return false;
    fstest::insert(image);
    return true;
}

// Inside the harness task: storage up on the card, UTF-16 paths.
inline void boot_card()
{
    fstest::boot_storage();
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
}

inline std::string read_card(const std::u16string& path)
{
    std::string s;
    if (ff_file_t* f = ff_fopen(path.c_str(), u"r")) {
        char b[512];
        for (int n; (n = ff_fread(b, 1, sizeof b, f)) > 0;)
            s.append(b, size_t(n));
        ff_fclose(f);
    }
    return s;
}

// false when the file could not be written whole.
inline bool write_card(const std::u16string& path, const std::string& bytes)
{
    ff_file_t* f = ff_fopen(path.c_str(), u"w");
    if (!f)
        return false;
    const bool ok = bytes.empty() || ff_fwrite(bytes.data(), 1, uint32_t(bytes.size()), f) == int(bytes.size());
    return ff_fclose(f) == 0 && ok;
}

// A fresh database with drive D (index 3) active (and scanned), the play-list module cleared.
inline avchd_ctx_t* scanned_ctx(bool scan = true)
{
    avchd_db_reset();
    aplist_reset();
    if (dmf_avchd_init(nullptr) != 0)
        return nullptr;
    static dcf_root_cfg_t cfg{};
    std::copy_n(u"TAVOX", 6, cfg.file_prefix);
    const mw_dmf_inst_t inst{u'D', 0, 1, &cfg};
    if (dmf_avchd_create(&inst) != 3)
        return nullptr;
    mw_set_active_drive(3);
    return !scan || avchd_search_files(3) == 0 ? avchd_active_ctx() : nullptr;
}

inline uint32_t be32_of(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}

} // namespace avchd_test
