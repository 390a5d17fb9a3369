// The AVCHD navigation files a card brings, through the drive scan of the AVCHD database on a card
// the camera formatted: the scan made the tree once and INDEX.BDM lists play list 00000 as a
// title; each input replaces one of the files, the drive is scanned (every file read, the
// thumbnail, index and movie-object files written back from what was read), the play list loaded
// is walked through its marks' sections, and the tree is put back as it was.
//
// Input: one byte choosing the file (its value modulo 4: 0 INDEX.BDM, 1 MOVIEOBJ.BDM, 2 the play
// list 00000.MPL, 3 THUMB.TID), then the file.
#include <string>

#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/dmf/avchd_bdm.h"
#include "src/mw/dmf/avchd_plist_walk.h"
#include "src/mw/dmf/avchd_scan.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_sys.h"
#include "tests/support/fuzz_card.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

bool put_file(const char16_t* path, const uint8_t* data, std::size_t size)
{
    ff_file_t* f = ff_fopen(path, u"w");
    if (!f)
        return false;
    const bool ok = size == 0 || ff_fwrite(data, 1, uint32_t(size), f) == int(size);
    return ff_fclose(f) == 0 && ok;
}

std::u16string g_paths[4];
std::string g_index; // INDEX.BDM as the scan wrote it with play list 00000 listed

std::string get_file(const char16_t* path)
{
    std::string s;
    if (ff_file_t* f = ff_fopen(path, u"r")) {
        char b[512];
        for (int n; (n = ff_fread(b, 1, sizeof b, f)) > 0;)
            s.append(b, size_t(n));
        ff_fclose(f);
    }
    return s;
}

bool start_card()
{
    fuzz_support::insert_card({});
    if (ff_format('d', "") != 0)
        return false;
    ff_set_all_unicode_mode(1);
    avchd_db_reset();
    static dcf_root_cfg_t cfg{};
    std::copy_n(u"TAVOX", 6, cfg.file_prefix);
    const mw_dmf_inst_t inst{u'D', 0, 1, &cfg};
    if (dmf_avchd_init(nullptr) != 0 || dmf_avchd_create(&inst) < 0)
        return false;
    mw_set_active_drive(3);
    avchd_ctx_t* c = avchd_active_ctx();
    if (!c || avchd_search_files(c->drive) != 0)
        return false;
    const avchd_idx_title_t title{0, "00000", 1, 0};
    if (avchd_idx_add_title(&c->tables.idx.blocks[0].titles, &title) < 0 || avchd_title_push(&c->tables.titles, 0) < 0 ||
        avchd_write_index_file(c) < 0)
        return false;
    const std::u16string root(c->root);
    g_paths[0] = root + u"AVCHD\\BDMV\\INDEX.BDM";
    g_paths[1] = root + u"AVCHD\\BDMV\\MOVIEOBJ.BDM";
    g_paths[2] = root + u"AVCHD\\BDMV\\PLAYLIST\\00000.MPL";
    g_paths[3] = root + u"AVCHD\\AVCHDTN\\THUMB.TID";
    g_index = get_file(g_paths[0].c_str());
    return !g_index.empty();
}

}  // namespace

DASHCAM_FUZZ_TARGET(avchd_db)
{
    if (size < 1)
        return 0;
    fuzz_support::in_task([&] {
        static const bool up = start_card();
        if (!up)
            __builtin_trap();  // the harness itself failed: no input can be judged
        const int which = data[0] % 4;
        if (!put_file(g_paths[which].c_str(), data + 1, size - 1))
            return;
        avchd_ctx_t* c = avchd_active_ctx();
        avchd_search_files(c->drive);
        if (avchd_plist_select(&c->plist_tbl, 0) == 0) {
            if (ff_file_t* f = ff_fopen(g_paths[2].c_str(), u"r")) {
                for (int k = 0; k < c->plist_tbl.mark_lists[c->plist_tbl.cur_plist].count; ++k) {
                    avchd_mark_range_t r{};
                    avchd_get_mark_range(&c->plist_tbl, f, k, &r, AVCHD_RANGE_PATH);
                }
                ff_fclose(f);
            }
        }
        // The next input finds the tree as the first did.
        put_file(g_paths[0].c_str(), reinterpret_cast<const uint8_t*>(g_index.data()), g_index.size());
        for (int k = 1; k < 4; ++k)
            ff_remove(g_paths[k].c_str());
    });
    return 0;
}
