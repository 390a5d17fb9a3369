// The AVCHD navigation files a card brings, read by the database's readers on a card the camera
// formatted: INDEX.BDM (titles, index extension, name tables, maker data), MOVIEOBJ.BDM, a play
// list (head, AppInfo, every PlayItem's summary and full record, marks with their summaries and
// the mark sections) and THUMB.TID, each into tables that are then released.
//
// Input: one byte choosing the file (its value modulo 4: 0 INDEX.BDM, 1 MOVIEOBJ.BDM, 2 a play
// list, 3 THUMB.TID), then the file.
#include <vector>

#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/mw/dmf/avchd_plist_parse.h"
#include "src/mw/dmf/avchd_plist_walk.h"
#include "src/mw/dmf/avchd_tables.h"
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

bool start_card()
{
    fuzz_support::insert_card({});
    if (ff_format('d', "") != 0)
        return false;
    ff_set_all_unicode_mode(1);
    return ff_mkdir(u"d:\\AVCHD") == 0;
}

// A play list as the database loads one: its items and marks into the model, then every record
// read in full and every mark's section.
void load_plist(avchd_plist_tbl_t& t)
{
    ff_file_t* f = ff_fopen(u"d:\\AVCHD\\00000.MPL", u"r");
    if (!f)
        return;
    uint8_t h[20];
    uint32_t items = 0, subpaths = 0;
    if (avchd_read_exact(f, h, sizeof h) == 0 && avchd_new_plist(&t, 0, 0, 0) == 0 &&
        avchd_parse_appinfo(&t.plists[0], f) == 0 && ff_fseek(f, int32_t(avchdu_bl_convert(h + 8, 4)), 0) >= 0 &&
        avchd_parse_plist_hdr(f, &items, &subpaths) == 0) {
        for (uint32_t i = 0; i < items && i < avchd_config().max_pitem_per_plist; ++i) {
            avchd_pitem_t p{};
            uint8_t vf = 0;
            if (avchd_read_pitem_summary(f, &p, 0, &vf) < 0)
                break;
            t.plists[0].video_format = i == 0 ? vf : t.plists[0].video_format;
            avchd_add_pitem(&t, &p, vf);
            if (ff_fseek(f, int32_t(p.offset + p.len + 2), 0) < 0)
                break;
        }
        for (uint32_t i = 0; i < t.plists[0].pitem_count; ++i) {
            avchd_pitem_info_t pi{};
            if (ff_fseek(f, int32_t(t.plists[0].pitems[i].offset), 0) >= 0)
                avchd_parse_pitem(&pi, f);
        }
        uint8_t mh[6];
        if (ff_fseek(f, int32_t(avchdu_bl_convert(h + 12, 4)), 0) >= 0 && avchd_read_exact(f, mh, sizeof mh) == 0) {
            for (uint32_t k = 0, n = avchdu_bl_convert(mh + 4, 2); k < n && k < 999; ++k) {
                avchd_mark_t m{};
                if (avchd_read_mark_summary(f, &m) < 0)
                    break;
                avchd_add_mark(&t, &m);
            }
        }
        for (int k = 0; k < t.mark_lists[0].count; ++k) {
            avchd_mark_range_t r{};
            avchd_get_mark_range(&t, f, k, &r, AVCHD_RANGE_PATH);
        }
    }
    ff_fclose(f);
    avchd_release_plist_tbl(&t);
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
        static const char16_t* const names[4] = {u"d:\\AVCHD\\INDEX.BDM", u"d:\\AVCHD\\MOVIEOBJ.BDM",
                                                 u"d:\\AVCHD\\00000.MPL", u"d:\\AVCHD\\THUMB.TID"};
        const int which = data[0] % 4;
        if (!put_file(names[which], data + 1, size - 1))
            return;
        if (which == 2) {
            avchd_plist_tbl_t t{};
            if (avchd_create_plist_tbl(&t) == 0) {
                load_plist(t);
                avchd_destroy_plist_tbl(&t);
            }
        } else {
            avchd_tables_t t{};
            if (avchd_create_tables(&t) == 0) {
                if (which == 0)
                    avchd_read_index_file(names[0], &t);
                else if (which == 1)
                    avchd_read_mobj_file(names[1], &t);
                else
                    avchd_read_tidx_file(names[3], &t);
                avchd_destroy_tables(&t);
            }
        }
        ff_remove(names[which]);
    });
    return 0;
}
