// The factory's white-balance measurement: the one-push white of the 3A code under a reference
// light, kept as the target of that light in the white-balance calibration record.
#include <array>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"
#include "src/mw/image/img_aaa_link.h"
#include "src/mw/image/img_api.h"

namespace {

// The request (13 bytes, little-endian): the mode, the measured R, G, B (filled here), the
// reference R, G, B.
constexpr size_t RQ_MODE = 0, RQ_MEASURED = 1, RQ_REFERENCE = 7;
constexpr uint16_t UNITY = 1024;
// The record: target R, G, B at the low then the high light; reference R, G, B likewise.
constexpr unsigned REC_WORDS = 12, REC_TARGET = 0, REC_REFERENCE = 6;
constexpr uint8_t AWB_ONE_PUSH_MODE = 4;
constexpr TMO SETTLE_MS = 2000;


using record_t = std::array<uint16_t, REC_WORDS>;

record_t load_record()
{
    std::array<uint8_t, 2 * REC_WORDS> bytes{};
    img_get_wb_cal(bytes.data());
    record_t r{};
    for (unsigned i = 0; i < REC_WORDS; ++i)
        r[i] = get_le16(bytes.data() + 2 * i);
    return r;
}

void store_record(const record_t& r)
{
    std::array<uint8_t, 2 * REC_WORDS> bytes{};
    for (unsigned i = 0; i < REC_WORDS; ++i)
        put_le16(bytes.data() + 2 * i, r[i]);
    img_set_wb_cal(bytes.data());
}

// The one-push white after the 3A code has measured for a while in its one-push mode. The AWB
// fills the one-push ring only under its one-push method; the mode byte alone picks a zone range
// and would leave the ring empty, every measurement 0.
img_wb_gain_t measure()
{
    const uint8_t kept = img_get_awb_mode(), kept_method = img_get_awb_method();
    img_set_awb_mode(AWB_ONE_PUSH_MODE);
    img_set_awb_method(IMG_AWB_ONE_PUSH);
    dly_tsk(SETTLE_MS);
    img_wb_gain_t avg{};
    if (const img_aaa_link_t* link = img_aaa_link(); link && link->awb_one_push)
        link->awb_one_push(&avg);
    img_set_awb_method(kept_method);
    img_set_awb_mode(kept);
    return avg;
}

void print_light(const record_t& r, unsigned light)
{
    static constexpr const char* LINES[2][6] = {
        {"LCT Tgt Ravg : %d", "LCT Tgt Gavg : %d", "LCT Tgt Bavg : %d", "LCT Ref Ravg : %d", "LCT Ref Gavg : %d",
         "LCT Ref Bavg : %d"},
        {"HCT Tgt Ravg : %d", "HCT Tgt Gavg : %d", "HCT Tgt Bavg : %d", "HCT Ref Ravg : %d", "HCT Ref Gavg : %d",
         "HCT Ref Bavg : %d"},
    };
    for (unsigned i = 0; i < 6; ++i)
        printk(LINES[light][i], int(r[(i < 3 ? REC_TARGET : REC_REFERENCE) + 3 * light + i % 3]));
}

} // namespace

int img_wb_calibrate(uint8_t* request)
{
    if (!request)
        return -1;
    const uint8_t mode = request[RQ_MODE];
    if (mode > 4) {
        printk("VMP_detect_wb Fail!");
        return -1;
    }
    uint16_t ref[3] = {get_le16(request + RQ_REFERENCE), get_le16(request + RQ_REFERENCE + 2),
                       get_le16(request + RQ_REFERENCE + 4)};
    if ((mode == 1 || mode == 2) && ref[1] != UNITY && ref[1] != 0) {
        ref[0] = uint16_t(uint32_t(ref[0]) * UNITY / ref[1]);
        ref[2] = uint16_t(uint32_t(ref[2]) * UNITY / ref[1]);
        ref[1] = UNITY;
    }
    record_t work = load_record();
    const img_aaa_enables_t kept = img_state().enables;
    img_aaa_enables_t on = kept;
    on.ae = 1, on.awb = 1, on.ae_mode = 0, on.awb_mode = 0;
    img_set_aaa_enables(&on);

    if (mode <= 2) {
        const img_wb_gain_t m = measure();
        put_le16(request + RQ_MEASURED, m.r);
        put_le16(request + RQ_MEASURED + 2, UNITY);
        put_le16(request + RQ_MEASURED + 4, m.b);
        if (mode == 0) {
            printk("\tRavg : %d", int(m.r));
            printk("\tGavg : %d", int(UNITY));
            printk("\tBavg : %d", int(m.b));
        } else {
            const unsigned light = mode - 1u;
            const uint16_t target[3] = {m.r, UNITY, m.b};
            for (unsigned i = 0; i < 3; ++i) {
                work[REC_TARGET + 3 * light + i] = target[i];
                work[REC_REFERENCE + 3 * light + i] = ref[i];
            }
            print_light(work, light);
            store_record(work);
        }
    } else if (mode == 3) {
        for (unsigned light = 0; light < 2; ++light)
            for (unsigned i = 0; i < 3; ++i) {
                work[REC_TARGET + 3 * light + i] = UNITY;
                work[REC_REFERENCE + 3 * light + i] = ref[i];
            }
        store_record(work);
    } else {
        printk("LCT Tgt Ravg: %d, Tgt Gavg: %d, Tgt Bavg: %d", int(work[0]), int(work[1]), int(work[2]));
        printk("HCT Tgt Ravg: %d, Tgt Gavg: %d, Tgt Bavg: %d", int(work[3]), int(work[4]), int(work[5]));
        printk("LCT Ref Ravg: %d, Ref Gavg: %d, Ref Bavg: %d", int(work[6]), int(work[7]), int(work[8]));
        printk("HCT Ref Ravg: %d, Ref Gavg: %d, Ref Bavg: %d", int(work[9]), int(work[10]), int(work[11]));
    }
    img_set_aaa_enables(&kept);
    return 0;
}
