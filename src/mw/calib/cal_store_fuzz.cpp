// The calibration store's objects as the flash gives them back at a start: the status record, the
// lens, image and colour objects, each of its own size or of a foreign one, with any bytes in
// them. The start loads and checks each one and applies each enabled site's data to the pipeline;
// nothing may crash, and the white-balance gains it leaves are either the stored ones within their
// bounds or the defaults.
//
// Input: byte 0 bits 0-3 store the status, lens, image and colour objects one byte short (a
// foreign size); the rest of the input, repeated, fills the objects (each from its own offset).
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "src/comsvc/comsvc.h"
#include "src/fio/le_bytes.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/nftl/nftl.h"
#include "src/fio/nftl_api.h"
#include "src/fio/nvd.h"
#include "src/mw/calib/cal.h"
#include "src/mw/image/img_state.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

// The flash and its two object stores, made once for the whole run.
void open_stores()
{
    static std::unique_ptr<nand_ram_chip> chip;
    if (chip)
        return;
    comsvc_init();
    chip = std::make_unique<nand_ram_chip>();
    nand_lock_init();
    for (int i = 0; i < NVD_STORES; ++i)
        nvd_forget(i);
    for (int p = 0; p < 2; ++p) {
        nftl_forget(nftl_part(p));
        nftl_part(p)->id = uint32_t(p);
    }
    for (int i = 0; i < NVD_STORES; ++i)
        if (nvd_init_lock(i) != 0)
            std::abort();
}

// The board's table: every site enabled (versions as the start hook gives them).
std::array<cal_site_entry_t, CAL_SITES> board_table()
{
    std::array<cal_site_entry_t, CAL_SITES> t{};
    for (unsigned s = 1; s <= CAL_SITE_BLC; ++s) {
        t[s] = cal_site_table_entry(s);
        t[s].version = (s == CAL_SITE_BADPIXEL || s == CAL_SITE_BLC) ? 2 : 1;
        t[s].enable = 1;
    }
    return t;
}

constexpr uint32_t WB_GAINS_AT = 32, WB_DEFAULT[3] = {1750, 1024, 1400};

} // namespace

DASHCAM_FUZZ_TARGET(cal_store)
{
    if (size < 2)
        return 0;
    fuzz_support::in_task([&] {
        open_stores();
        const uint8_t shorts = data[0];
        const std::span<const uint8_t> fill(data + 1, size - 1);
        const uint8_t ids[4] = {CAL_ID_STATUS, CAL_ID_LENS, CAL_ID_IMAGE, CAL_ID_COLOUR};
        const uint32_t sizes[4] = {CAL_STATUS_SIZE, CAL_LENS_SIZE, CAL_IMAGE_SIZE, CAL_COLOUR_SIZE};
        for (unsigned k = 0; k < 4; ++k) {
            std::vector<uint8_t> obj(sizes[k] - ((shorts >> k) & 1));
            for (size_t i = 0; i < obj.size(); ++i)
                obj[i] = fill[(i + k * 257) % fill.size()];
            nvd_api_save(CAL_NVD_STORE, ids[k] - 1, obj.data(), uint32_t(obj.size()));
        }
        // The board's reference gains, so that a stored gain can be in or out of bounds.
        for (unsigned w = 0; w < 12; ++w)
            put_le16(img_color_block().data() + WB_GAINS_AT + 2 * w, 1000);
        cal_forget();
        const auto table = board_table();
        cal_obj_desc_t desc[3]{};
        cal_start(table.data(), desc);
        const std::span<uint8_t> live = img_color_block().subspan(WB_GAINS_AT, 24);
        bool defaults = true;
        for (unsigned w = 0; w < 12; ++w)
            defaults = defaults && get_le16(live.data() + 2 * w) == WB_DEFAULT[w % 3];
        for (unsigned i = 0; i < 6 && !defaults; ++i) {
            const uint32_t gain = get_le16(live.data() + 2 * i), ref = get_le16(live.data() + 12 + 2 * i);
            if (ref == 0 || gain * 1024 / ref < 512 || gain * 1024 / ref > 2048)
                std::abort();
        }
        cal_forget();
    });
    return 0;
}
