// Lens shading per zoom step: the procedure that has the image pipeline measure one vignette table
// a step, and the tables applied at start-up and as the zoom moves.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/calib/cal.h"
#include "src/mw/calib/cal_apply.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_sensor.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"
#include "sim/soc/regs.h"

namespace {

// Has the image pipeline measure one lens-shading table per zoom step, and later hands stored
// tables back to it. The procedure writes straight into the calibration store's vignette area,
// laid out by the offsets below, and does not itself save it. cal_vignette_apply_area() parses
// such an area into the shared state v, which keeps pointers into the caller's buffer, so that
// buffer must outlive its use. Picking a table by zoom and sending it both work from v, so the
// area has to be applied first.
mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// The area: enable, table count, then the tables.
constexpr size_t AREA_ENABLE = 0, AREA_COUNT = 1, AREA_TABLES = 2;
// A table: valid, the four grid bytes, the zoom position, the window block, four gain grids.
constexpr size_t T_VALID = 0, T_GRID = 1, T_ZOOM = 5, T_WINDOW = 9, T_PLANES = 26;
constexpr size_t WINDOW_BYTES = 17, PLANE_BYTES = 3072, PLANES = 4;
// The window block ends where the grids begin, 9 + 17 = 26, so a table takes 26 + 4 * 3072 = 12314
// bytes and table 1 starts at area offset 2 + 12314 = 12316.
constexpr size_t TABLE_BYTES = T_PLANES + PLANES * PLANE_BYTES;
static_assert(TABLE_BYTES == 12314);
constexpr unsigned MAX_STEPS = 5;
// The area is 71168 bytes: five tables fit.
static_assert(AREA_TABLES + MAX_STEPS * TABLE_BYTES <= 71168);

constexpr uint8_t ERR_STEPS = 12, ERR_LIGHT = 13, ERR_GAIN = 14;
constexpr uint16_t THRESHOLD_SHIFTED = 2560, THRESHOLD_PLAIN = 4608;
constexpr TMO AE_SETTLE_MS = 1000, NG_READ_MS = 4000, ZOOM_POLL_MS = 10, ZOOM_MOVE_LIMIT_MS = 20000;
constexpr size_t TEXT_ROOM = 160;

struct vig_state_t {
    uint8_t enable = 0;
    uint8_t index = 0;
    uint8_t count = 0;
    std::array<uint32_t, MAX_STEPS> zoom{};
    std::array<uint8_t*, MAX_STEPS> table{};
    // The gain grids as the pipeline takes them: its record names them by their place in DRAM.
    uint8_t* staging = nullptr;
    void* staging_raw = nullptr;
};
vig_state_t v;

// Parameters of the procedure.
enum : unsigned { P_AE_TARGET, P_THRESHOLD, P_SHIFT, P_SAVE, P_RATIO, P_STEPS, P_ZOOM0 };

// Allocated on first use and then kept. A failed allocation leaves the pointer null, so the next
// call tries again. All tables share this one buffer, and each apply overwrites the grids of the
// one before.
uint8_t* staging()
{
    if (!v.staging && get_align_buf(reinterpret_cast<void**>(&v.staging), &v.staging_raw,
                                    uint32_t(PLANES * PLANE_BYTES), 32, 0) != 0)
        v.staging = nullptr;
    return v.staging;
}

// The shutter index past which the light is too strong for a measurement.
uint16_t shutter_limit()
{
    ov2710_agc_config_t agc{};
    ov2710_get_agc_config(&agc);
    return agc.shutter_steps;
}

void read_exposure(ae_info_t* e) { VMP_simg_cmd_86e(A(e)); }

// Moves the zoom to a position and waits for the motor (a lens that never settles gives up).
void zoom_to(uint32_t position, uint16_t speed)
{
    lens_zoom_status_t z{};
    VMP_simg_cmd_899(A(&z));
    if (z.curr_point == position)
        return;
#pragma pack(push, 1)
    // Packed so that no padding follows the direction byte: 1 + 2 + 4 = 7 bytes. The distance is
    // unsigned and the direction carries the sign: from 30 to 10 gives direction 1 and 20 steps.
    struct {
        uint8_t direction;
        uint16_t speed;
        uint32_t steps;
    } move{uint8_t(position > z.curr_point ? 0 : 1), speed,
           position > z.curr_point ? position - z.curr_point : z.curr_point - position};
#pragma pack(pop)
    static_assert(sizeof move == 7);
    VMP_simg_cmd_896(A(&move));
    for (TMO waited = 0; waited < ZOOM_MOVE_LIMIT_MS; waited += ZOOM_POLL_MS) {
        dly_tsk(ZOOM_POLL_MS);
        VMP_simg_cmd_899(A(&z));
        if (!z.motor_status)
            return;
    }
    printk("[CAL]zoom did not settle");
}

} // namespace

// Only fills the request and sends nothing. It keeps both pointers, so the exposure record and the
// table must stay alive until the command has run.
cal_vig_request_t cal_vig_request(const uint16_t params[CAL_PARAMS], const ae_info_t* exposure, uint8_t* table)
{
    // Only the low byte counts, so a parameter of 0x100 selects the plain lookup.
    const bool shifted = uint8_t(params[P_SHIFT]) != 0;
    cal_vig_request_t rq{};
    rq.source = 1;
    // The threshold is capped by the lookup in use: 3000 becomes 2560 with a shift and stays 3000
    // without one.
    rq.ratio_limit = std::min<uint16_t>(params[P_THRESHOLD], shifted ? THRESHOLD_SHIFTED : THRESHOLD_PLAIN);
    rq.exposure = exposure;
    rq.dump_flags = uint8_t(params[P_SAVE]);
    rq.table_mode = shifted ? 1 : 0;
    rq.strength = params[P_RATIO];
    rq.out = table;
    return rq;
}

// Takes five readings a second apart under the test target, but judges only the last, which stays
// in e for the caller to fix the exposure with. A shutter index equal to the limit still passes.
bool cal_settle_ae(uint16_t target, ae_info_t* e)
{
    ae_set_test_mode(1, target);
    for (int i = 0; i < 5; ++i) {
        dly_tsk(AE_SETTLE_MS);
        read_exposure(e);
        printk("AE shutter index:%d agc index:%d", int(e->sht), int(e->agc));
    }
    const bool too_strong = e->sht > shutter_limit();
    if (too_strong)
        printk("NG: Lighting too strong. Please adjust the lighting or use ND.");
    // Test mode ends before either return, so a refused measurement does not leave it on.
    ae_set_test_mode(0, 0);
    if (!too_strong)
        dly_tsk(100);
    return !too_strong;
}

int cal_proc_vignette(const uint16_t params[CAL_PARAMS], cal_result_t* result)
{
    char text[TEXT_ROOM] = {};
    const unsigned steps = uint8_t(params[P_STEPS]);
    if (steps > MAX_STEPS) {
        std::snprintf(text, sizeof text, "NG: NUM_CAL_STEPS(%d) exceed limit(%d)!!!", int(steps), int(MAX_STEPS));
        printk("%s", text);
        cal_set_reason(result, CAL_ERR_PARAMS, {steps, MAX_STEPS});
        return -1;
    }
    // Equal neighbours pass; only a step back is refused, as 0, 20, 10 is at the third.
    // cal_vignette_table_for_zoom() relies on this order because it takes the last match.
    for (unsigned i = 1; i < steps; ++i)
        if (params[P_ZOOM0 + i] < params[P_ZOOM0 + i - 1]) {
            printk("NG: VIGNETTE CAL STEP MUST BE INCREASING");
            cal_set_reason(result, ERR_STEPS, {});
            return -1;
        }
    printk("[VIG_CAL PARAM] ae_target: %d", int(params[P_AE_TARGET]));
    printk("[VIG_CAL PARAM] threshold: %d", int(params[P_THRESHOLD]));
    printk("[VIG_CAL PARAM] lookup_shift: %d", int(uint8_t(params[P_SHIFT])));
    printk("[VIG_CAL PARAM] save_file_flag: %d", int(uint8_t(params[P_SAVE])));
    printk("[VIG_CAL PARAM] compensate_ratio: %d", int(params[P_RATIO]));
    printk("[VIG_CAL PARAM] num_cal_steps: %d", int(steps));
    for (unsigned i = 1; i < steps; ++i)
        printk("[VIG_CAL PARAM] ozoom_step[%d]: %d", int(i), int(params[P_ZOOM0 + i]));

    img_zoom_info_t lens{};
    VMP_simg_cmd_895(A(&lens));
    const uint16_t speed = uint16_t(lens.speed / 2);
    // The enables are read before they are changed, so that every later exit can put them back.
    img_aaa_enables_t kept{};
    VMP_simg_cmd_885(A(&kept));
    img_aaa_enables_t aeawb = kept;
    aeawb.ae = 1, aeawb.awb = 1, aeawb.af = 0, aeawb.auto_adjust = 0;
    VMP_simg_cmd_857(A(&aeawb));

    ae_info_t e{};
    if (!cal_settle_ae(params[P_AE_TARGET], &e)) {
        VMP_simg_cmd_857(A(&kept));
        cal_set_reason(result, ERR_LIGHT, {});
        dly_tsk(NG_READ_MS);
        return -1;
    }
    const std::span<uint8_t> area = cal_site_data(CAL_SITE_VIGNETTE);
    // The header is written only once the light is accepted, but before any table is measured.
    // After a failed step the count still names all steps, and the valid byte of each table
    // decides whether it is used.
    area[AREA_ENABLE] = 1;
    area[AREA_COUNT] = uint8_t(steps);

    ae_info_t fixed{};
    VMP_simg_cmd_86f(A(&fixed));
    // The settled shutter and gain replace those just read, and every step's request gets this
    // same record.
    fixed.sht = e.sht, fixed.agc = e.agc;
    const uint8_t fix[3] = {1, 1, 30};
    VMP_simg_cmd_8a3(A(fix));
    dly_tsk(AE_SETTLE_MS);

    int rval = 0;
    uint32_t largest = 0;
    for (unsigned i = 0; i < steps; ++i) {
        zoom_to(params[P_ZOOM0 + i], speed);
        const img_aaa_enables_t off{};
        VMP_simg_cmd_857(A(&off));
        uint8_t* table = area.data() + AREA_TABLES + i * TABLE_BYTES;
        cal_vig_request_t rq = cal_vig_request(params, &fixed, table);
        rval = VMP_simg_cmd_8b4(A(&rq));
        if (rval != 0) {
            cal_set_reason(result, ERR_GAIN, {});
            dly_tsk(NG_READ_MS);
            rval = -1;
            // Leaves the loop instead of returning, so the enables are still restored below.
            break;
        }
        put_le32(table + T_ZOOM, params[P_ZOOM0 + i]);
        // Keeps the highest ratio over the steps so far: 1500, 1800, 1700 reports 1800.
        largest = std::max<uint32_t>(largest, rq.max_ratio);
        result->flags = 1;
        result->reason = CAL_OK;
        result->count = 1;
        result->value[0] = largest;
    }
    VMP_simg_cmd_857(A(&kept));
    return rval;
}

int cal_apply_vignette_table(unsigned index)
{
    if (index >= v.count || !v.table[index] || v.table[index][T_VALID] == 0)
        return -1;
    const uint8_t* t = v.table[index];
    img_vignette_t rec{};
    rec.enable = 1;
    // The largest grid that fits a plane is 3072 cells, for example 64 x 48.
    rec.tile_size = t[T_GRID], rec.cols = t[T_GRID + 1], rec.rows = t[T_GRID + 2], rec.lookup_shift = t[T_GRID + 3];
    // A stored grid larger than its plane is not the pipeline's: nothing is sent.
    if (size_t(rec.cols) * rec.rows > PLANE_BYTES) {
        printk("[CAL]vignette table %d: grid %dx%d too large", int(index), int(rec.cols), int(rec.rows));
        return -1;
    }
    uint8_t* planes = staging();
    if (!planes)
        return -1;
    std::memcpy(planes, t + T_PLANES, PLANES * PLANE_BYTES);
    for (unsigned p = 0; p < PLANES; ++p)
        rec.plane[p] = dram_phys(planes + p * PLANE_BYTES);
    uint8_t window[WINDOW_BYTES];
    std::memcpy(window, t + T_WINDOW, WINDOW_BYTES);
    v.index = uint8_t(index);
    return VMP_simg_cmd_84a(A(&rec), A(window));
}

// The last table whose position is not above the zoom wins; a zoom below all of them falls back to
// 0. With no tables it also returns 0, which cal_apply_vignette_table() then refuses.
unsigned cal_vignette_table_for_zoom(uint32_t zoom)
{
    unsigned pick = 0;
    for (unsigned i = 0; i < v.count; ++i)
        if (zoom >= v.zoom[i])
            pick = i;
    return pick;
}

void cal_vignette_apply_area(std::span<uint8_t> area)
{
    v.enable = area[AREA_ENABLE];
    VMP_simg_cmd_8b5(v.enable);
    v.count = std::min<uint8_t>(area[AREA_COUNT], MAX_STEPS);
    for (unsigned i = 0; i < MAX_STEPS; ++i) {
        // Entries past the count are cleared, so a shorter area leaves no pointers from an earlier
        // one. The span must reach over all counted tables.
        v.table[i] = i < v.count ? area.data() + AREA_TABLES + i * TABLE_BYTES : nullptr;
        v.zoom[i] = v.table[i] ? get_le32(v.table[i] + T_ZOOM) : 0;
    }
    // The first table is sent whatever the zoom position is, and its result is ignored.
    cal_apply_vignette_table(0);
}

int cal_proc_lsc(const uint16_t*, cal_result_t* result)
{
    cal_set_reason(result, CAL_ERR_NOT_SUPPORTED, {});
    return -1;
}
int cal_proc_iso(const uint16_t* params, cal_result_t* result) { return cal_proc_lsc(params, result); }
