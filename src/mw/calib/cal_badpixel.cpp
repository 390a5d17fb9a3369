// The bad-pixel site: the station's request checked, the count it allows, the flags a success
// leaves, and where the three packed maps sit in the site's area.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "src/comsvc/printk.h"
#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/fio/le_bytes.h"
#include "src/mw/calib/cal.h"
#include "src/mw/image/img_bpc_maps.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_sensor.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

// Positions in the parameter block. The last two change meaning with the mode: mode 9 takes its AE
// target from P_EXTRA1 and its gray limit from P_EXTRA2, while mode 2 takes its gray limit from
// P_EXTRA1.
enum : unsigned { P_MODE, P_BRIGHT, P_DARK, P_LIMIT, P_CLEAR, P_LEVEL, P_STRENGTH, P_EXTRA1, P_EXTRA2 };
constexpr uint16_t THRESHOLD_MAX = 1000, FINE_BRIGHT_MAX = 50;
constexpr uint8_t LEVEL_MAX = 30;
constexpr uint16_t GRAY_MIN = 24, GRAY_MAX = 160;

// The header, then the 1x, 2x and 4x maps. The 4x slot as laid out (20480 bytes from 112718)
// would end 78 bytes past the area: it is held to the area's end.
constexpr uint32_t AREA_BYTES = 133120, HEADER_AT = 4, FIRST_SLOT = 78;
constexpr uint32_t SLOT_AT[3] = {FIRST_SLOT, FIRST_SLOT + 71680, FIRST_SLOT + 71680 + 40960};
constexpr uint32_t SLOT_LAID_OUT[3] = {71680, 40960, 20480};

// The three kinds are separate bits summing to 14. FLAG_DONE is not added to them but replaces
// them once all three are set.
constexpr uint8_t FLAG_DARK = 2, FLAG_BRIGHT = 4, FLAG_GRAY = 8, FLAG_ALL = 14, FLAG_DONE = 1;

} // namespace

// Narrows and checks the raw parameters. On -1 nothing is written to out, and a null out makes the
// call a pure check.
int cal_bpc_check(const uint16_t params[CAL_PARAMS], cal_bpc_request_t* out)
{
    cal_bpc_request_t r{};
    r.mode = uint8_t(params[P_MODE]);
    r.bright = params[P_BRIGHT];
    r.dark = params[P_DARK];
    r.limit_pct = uint8_t(params[P_LIMIT]);
    r.clear = uint8_t(params[P_CLEAR]);
    r.level = uint8_t(params[P_LEVEL]);
    r.strength = std::min<uint8_t>(uint8_t(params[P_STRENGTH]), 1);
    const bool known = r.mode == 0 || r.mode == 1 || r.mode == 2 || r.mode == 8 || r.mode == 9;
    // Mode 8 holds the bright threshold to 50 where the other modes accept up to 1000; the dark
    // limit is the same for all.
    const bool thresholds = r.mode == 8 ? r.bright <= FINE_BRIGHT_MAX && r.dark <= THRESHOLD_MAX
                                        : r.bright <= THRESHOLD_MAX && r.dark <= THRESHOLD_MAX;
    if (!known || !thresholds || r.limit_pct > 100 || r.clear > 1 || r.level == 0 || r.level > LEVEL_MAX)
        return -1;
    r.ae_target = r.mode == 9 ? params[P_EXTRA1] : 0;
    // An out-of-range gray limit is clamped, not refused: mode 2 with 10 runs with 24. Modes 0, 1
    // and 8 have no such parameter and get 160.
    const uint16_t gray = r.mode == 9 ? params[P_EXTRA2] : r.mode == 2 ? params[P_EXTRA1] : GRAY_MAX;
    r.gray_limit = std::clamp(gray, GRAY_MIN, GRAY_MAX);
    if (out)
        *out = r;
    return 0;
}

uint32_t cal_bpc_allowed(uint8_t limit_pct, uint32_t width, uint32_t height)
{
    // Multiplied in 64 bits so a large sensor cannot wrap the product, and divided last so small
    // percentages survive: 5% of 1920x1080 gives 103680. The result rounds down.
    return uint32_t(uint64_t(limit_pct) * width * height / 100);
}

// Adds one successful run to the flags. Starting from 2, a bright run gives 6, and a gray run then
// gives 14, which is returned as 1.
uint8_t cal_bpc_flags(uint8_t flags, uint8_t mode, uint8_t clear)
{
    uint8_t f = clear ? 0 : flags;
    // A finished site stays finished when a run is repeated without clear. Going on would give 1 |
    // 4 = 5, which can no longer reach 14 exactly.
    if (f == FLAG_DONE)
        return f;
    // The fine-threshold bright run and the fixed-exposure dark run count as their kind.
    f |= mode == 0 || mode == 8 ? FLAG_BRIGHT : mode == 1 || mode == 9 ? FLAG_DARK : FLAG_GRAY;
    return f == FLAG_ALL ? FLAG_DONE : f;
}

cal_bpc_slot_t cal_bpc_slot(unsigned map)
{
    if (map >= 3)
        return {0, 0};
    // For map 2 the area's end wins: 133120 - 112718 leaves 20402 bytes instead of 20480.
    return {SLOT_AT[map], std::min(SLOT_LAID_OUT[map], AREA_BYTES - SLOT_AT[map])};
}

uint32_t cal_bpc_header_at() { return HEADER_AT; }

namespace {

// The maps in the order they are measured: 2x, 1x, 4x binning (the pipeline's groups 1, 0, 2),
// each with the kind whose map selector reaches it and its failure reasons (dark, bright).
struct bpc_pass_t {
    unsigned group;
    uint8_t selector;
    const char* name;
    uint8_t dark_reason, bright_reason;
};
constexpr bpc_pass_t PASSES[] = {
    {1, IMG_KIND_VIDEO, "2xbin", 6, 9},
    {0, IMG_KIND_STILL, "1xbin", 5, 8},
    {2, IMG_KIND_STILL_PREVIEW, "4xbin", 7, 10},
};
constexpr uint8_t ERR_GRAY = 17, ERR_PACK = 11, ERR_LIGHT = 13;
constexpr uint8_t BRIGHT_MARGIN = 12;
constexpr TMO NG_READ_MS = 4000;
constexpr size_t TEXT_ROOM = 200;

void say(const char* text) { printk("%s", text); }

} // namespace

// Runs one detection per binning mode the sensor offers, stopping at the first failure. Each pass
// packs its map before the next begins, so a late failure leaves earlier passes already packed,
// while the site's flags change only after the last one succeeds.
int cal_proc_badpixel(const uint16_t params[CAL_PARAMS], cal_result_t* result)
{
    cal_bpc_request_t rq{};
    if (cal_bpc_check(params, &rq) != 0) {
        say("[NG]Invalid Parameter");
        cal_set_reason(result, CAL_ERR_PARAMS, {});
        return -1;
    }
    // Five modes fold into three kinds: 0 bright, 1 dark, 2 gray. The kind picks the messages and
    // reasons; the mode still matters for the exposure and the difference rule.
    const uint8_t kind = rq.mode == 0 || rq.mode == 8 ? 0 : rq.mode == 1 || rq.mode == 9 ? 1 : 2;
    uint16_t gain_db = 0, shutter = 0;
    // Mode 9 settles the exposure once, before any pass, and hands its gain and shutter to all of
    // them. The other modes use the sensor's present gain and leave the shutter at 0.
    if (rq.mode == 9) {
        ae_info_t e{};
        if (!cal_settle_ae(rq.ae_target, &e)) {
            cal_set_reason(result, ERR_LIGHT, {});
            dly_tsk(NG_READ_MS);
            return -1;
        }
        uint16_t agc = 0;
        ov2710_get_agc_index(&agc);
        gain_db = uint16_t(agc * 6), shutter = e.sht;
    } else {
        ov2710_get_gain_db(&gain_db);
    }
    uint32_t counts[3] = {}; // 1x, 2x, 4x
    uint32_t gray = 0;
    char text[TEXT_ROOM] = {};
    for (const bpc_pass_t& pass : PASSES) {
        uint32_t info[OV2710_MODE_INFO_WORDS];
        ov2710_get_mode_info(pass.group, info);
        const bpc_group_t& grp = img_bpc_maps().group[pass.group];
        if (!info[9] || !grp.copy[0])
            continue; // the sensor has no such mode
        if (kind == 2 && pass.group != 0) {
            say("[NG]Invalid Parameter");
            cal_set_reason(result, CAL_ERR_PARAMS, {});
            return -1;
        }
        if (rq.clear) {
            // One bit a pixel, hence width / 8 bytes a row. Wiping the copy makes this run start
            // with no pixel marked.
            std::memset(dram_virt(grp.copy[0]), 0, size_t(grp.width / 8u) * grp.height);
            img_bpc_detect_map_free();
        } else {
            VMP_simg_cmd_840(mw_arg_t(pass.selector));
        }
        // Every way out of the pass from here on has to call img_bpc_disable, the failure returns
        // included.
        img_bpc_enable();
        bpc_detect_cfg_t cfg{};
        cfg.captures = rq.level;
        cfg.mode = kind;
        cfg.combine = rq.strength;
        cfg.gain_db = uint8_t(gain_db);
        cfg.shutter = shutter;
        cfg.upper = rq.bright, cfg.lower = rq.dark;
        cfg.block_w = cfg.block_h = rq.gray_limit;
        cfg.spare = kind == 0 ? BRIGHT_MARGIN : 0;
        cfg.abs_diff = rq.mode == 8 ? 1 : 0;
        const int found = img_detect_bad_pixel(uint8_t(pass.group), &cfg);
        // The limit is taken from this pass's own mode size, so the same percentage allows fewer
        // pixels in a smaller binned mode.
        const uint32_t allowed = cal_bpc_allowed(rq.limit_pct, info[6], info[7]);
        if (found < 0) {
            img_bpc_disable();
            say("[NG]Unknown Error");
            cal_set_reason(result, CAL_ERR_NORMAL, {});
            return -1;
        }
        // Negative counts have returned already, so the cast is sound. A count equal to the limit
        // still passes.
        if (uint32_t(found) > allowed) {
            img_bpc_disable();
            const char* what = kind == 2 ? "gray" : kind == 1 ? "dark" : "bright";
            // Dark and bright failures have a reason for each binning, such as 6 and 9 for 2x;
            // gray has just 17.
            const uint8_t reason = kind == 2 ? ERR_GRAY : kind == 1 ? pass.dark_reason : pass.bright_reason;
            std::snprintf(text, sizeof text, "[NG]Bad Pixel Calibration: (%s)# of %s pixel/Thd: %d/%d",
                          kind == 2 ? "still" : pass.name, what, found, int(allowed));
            say(text);
            cal_set_reason(result, reason, {uint32_t(found), allowed});
            return -1;
        }
        if (VMP_simg_cmd_841(mw_arg_t(pass.selector)) != 0) {
            img_bpc_disable();
            say("[NG]Bad Pixel Map Compression Failure");
            cal_set_reason(result, ERR_PACK, {});
            return -1;
        }
        img_bpc_disable();
        (kind == 2 ? gray : counts[pass.group]) = uint32_t(found);
    }
    result->flags = cal_bpc_flags(result->flags, rq.mode, rq.clear);
    std::snprintf(text, sizeof text,
                  "[OK]Bad Pixel Calibration (1xbin)# of bad pixels:%d (2xbin)# of bad pixels:%d (4xbin)# of bad "
                  "pixels:%d (still)# of bad gray pixels:%d",
                  int(counts[0]), int(counts[1]), int(counts[2]), int(gray));
    say(text);
    // Values go out as 1x, 2x, 4x, gray, not in measuring order. A mode that was skipped reports
    // 0.
    cal_set_reason(result, CAL_OK, {counts[0], counts[1], counts[2], gray});
    return 0;
}

void cal_bpc_apply_area(std::span<uint8_t> area)
{
    const uint32_t header_at = cal_bpc_header_at();
    if (area.size() < header_at + BPC_PACKED_TABLE_BYTES)
        return;
    uint8_t* header = area.data() + header_at;
    uint8_t t[BPC_PACKED_TABLE_BYTES];
    // Starts from the pipeline's current table, so fields not set below keep their values.
    img_get_packed_map_table(t);
    put_le16(t + BPC_TABLE_COUNT, 3);
    // Outside DRAM (a host test program's own statics) a table pointing nowhere is what the
    // pipeline takes for no storage.
    put_le32(t + BPC_TABLE_AREA, dram_phys_or_zero(area.data()));
    put_le32(t + BPC_TABLE_RECORD, dram_phys_or_zero(header));
    for (unsigned m = 0; m < BPC_TABLE_MAPS; ++m) {
        uint8_t* e = t + BPC_TABLE_ENTRY + m * BPC_ENTRY_BYTES;
        // A map number past the third gets an empty slot, which zeroes its length, capacity and
        // address.
        const cal_bpc_slot_t slot = cal_bpc_slot(m);
        // The stored length is the area's word: the pipeline believes it only inside its slot.
        const uint32_t stored = get_le32(header + BPC_TABLE_ENTRY + m * BPC_ENTRY_BYTES + BPC_ENTRY_LENGTH);
        // For the 4x map a stored length of 20402 is kept, while 20403 becomes 0.
        put_le32(e + BPC_ENTRY_LENGTH, slot.size && stored <= slot.size ? stored : 0);
        put_le32(e + BPC_ENTRY_CAPACITY, slot.size);
        const uint32_t at = dram_phys_or_zero(area.data() + slot.offset);
        put_le32(e + BPC_ENTRY_DATA, slot.size && at ? at : 0);
    }
    img_set_packed_map_table(t);
    // Must come after the loop, which reads the stored lengths from this same header.
    std::memcpy(header, t, BPC_PACKED_TABLE_BYTES);
}
