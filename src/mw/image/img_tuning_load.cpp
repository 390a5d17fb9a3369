// Tuning file load: the file read whole into a fixed area that raw encoding is pointed at, and
// the tuning set's records sent through the pipeline's own commands.
#include "src/mw/image/img_tuning_load.h"

#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/le_bytes.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_cmd.h"

namespace {

constexpr uint8_t KIND_VIDEO = 1, KIND_STILL = 4;
constexpr TMO SETTLE_MS = 1000, READY_POLL_MS = 10;
constexpr int PREVIEW_TARGET = 4;
constexpr uint32_t PREVIEW_CONFIG = 0x30020002u;
constexpr uint8_t SAT_UNITY = 64;

uint8_t g_sat_default = SAT_UNITY;
uint8_t* g_area = nullptr;

// The area is taken once and kept. A failed request leaves g_area null, so the next call asks
// again and callers check for null.
uint8_t* area()
{
    if (!g_area) {
        void* aligned = nullptr;
        void* raw = nullptr;
        if (get_align_buf(&aligned, &raw, IMG_TUNING_AREA_BYTES, 32, 1) == 0)
            g_area = static_cast<uint8_t*>(aligned);
    }
    return g_area;
}

mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// The file read whole into the area: its size, or -1.
int read_whole(const char* path, uint32_t size, bool size_known)
{
    uint8_t* a = area();
    if (!a) {
        printk("tuning: no tuning area");
        return -1;
    }
    ff_file_t* f = ff_fopen(path, "r");
    if (!f) {
        const int err = fsrpc_errnum();
        printk("fopen failed (%d)", err);
        // The caller takes 0 as success, so a failed open without an error number becomes -1.
        return err ? err : -1;
    }
    printk("fopen '%s' for reading", path);
    // After a failed size query the open is still tried, so that a missing file reports the file
    // system's own error number; one that does open is refused, its size being unknown.
    if (!size_known) {
        ff_fclose(f);
        return -1;
    }
    // An empty file skips the read and counts as loaded. With an element size of 1 the result is
    // in bytes.
    const int got = size ? ff_fread(a, 1, size, f) : 0;
    ff_fclose(f);
    if (got != int(size)) {
        printk("tuning: read %d of %d bytes", got, int(size));
        return -1;
    }
    return 0;
}

} // namespace

uint8_t img_raw_sat_default() { return g_sat_default; }

void img_tuning_forget()
{
    g_area = nullptr;
    g_sat_default = SAT_UNITY;
}

const uint8_t* img_tuning_area(uint32_t* bytes)
{
    if (bytes)
        *bytes = IMG_TUNING_AREA_BYTES;
    return area();
}

int img_load_tuning_file(uint8_t* rec)
{
    if (!rec)
        return -1;
    const char* path = reinterpret_cast<const char*>(rec + IMG_TUNING_PATH_AT);
    // The search covers 256 bytes, so the record must be readable up to offset 1885. A path of 255
    // characters and its zero just passes.
    if (!std::memchr(path, 0, IMG_TUNING_PATH_MAX + 1)) {
        printk("tuning: path longer than %d characters", int(IMG_TUNING_PATH_MAX));
        return -1;
    }
    printk("fstat %s", path);
    ff_stat_t st{};
    const int stat = ff_fstat(path, &st);
    printk("file size: %d bytes", stat == 0 ? int(st.size) : 0);
    // Exactly 524288 bytes still fit. Checked before the open, so an oversized file leaves the
    // area as it was.
    if (stat == 0 && st.size > IMG_TUNING_AREA_BYTES) {
        printk("tuning: the file holds %d bytes, the area %d", int(st.size), int(IMG_TUNING_AREA_BYTES));
        return -1;
    }
    const int result = read_whole(path, stat == 0 ? uint32_t(st.size) : 0, stat == 0);
    if (result != 0)
        return result;
    // The caller's record is changed here, and only after a full read: both words take the area's
    // physical address.
    const uint32_t at = dram_phys(area());
    put_le32(rec + IMG_TUNING_RAW_CFG + 4, at);
    put_le32(rec + IMG_TUNING_RAW_CFG + 8, at);
    mw_img_sensor_cmd(0xb600083bu, A(rec + IMG_TUNING_RAW_CFG), 0);
    dly_tsk(SETTLE_MS);

    uint8_t kind = 0, req = 0;
    uint16_t flags = 0;
    // Read after the first wait, because the tone record goes to whatever kind is current; the
    // other kinds are fixed.
    img_get_pipeline_mode(&kind, &req, &flags);
    mw_img_sensor_cmd(0xb6000866u, KIND_VIDEO, A(rec + IMG_TUNING_WB));
    mw_img_sensor_cmd(0xb600082bu, KIND_STILL, A(rec + IMG_TUNING_RGB2RGB));
    mw_img_sensor_cmd(0xb600082cu, kind, A(rec + IMG_TUNING_TONE));
    mw_img_sensor_cmd(0xb600082du, KIND_STILL, A(rec + IMG_TUNING_RGB2YUV));
    mw_img_sensor_cmd(0xb6000835u, A(rec + IMG_TUNING_CFA_NF), 0);
    mw_img_sensor_cmd(0xb6000834u, A(rec + IMG_TUNING_SHARP), 0);
    g_sat_default = rec[IMG_TUNING_SAT];
    VMP_config(PREVIEW_TARGET, PREVIEW_CONFIG);
    dly_tsk(SETTLE_MS);

    // Back on the live picture, or given up after a while rather than waiting for ever.
    for (int32_t waited = 0;; waited += READY_POLL_MS) {
        img_get_pipeline_mode(&kind, &req, &flags);
        // Tested before the time, so a pipeline already back returns without a delay; otherwise
        // 500 waits of 10 ms pass before the load gives up. Records already sent are not undone.
        if (kind == KIND_VIDEO)
            return 0;
        if (waited >= IMG_TUNING_READY_MS) {
            printk("tuning: the pipeline did not come back to the live picture (kind %d)", int(kind));
            return -1;
        }
        dly_tsk(READY_POLL_MS);
    }
}
