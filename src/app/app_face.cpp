// The face-detection plumbing of the preview: two preview callbacks registered with the recorder,
// each copying the frame into a preview image of its own and handing a result record to the
// sensor image manager. This camera carries no face-detection library, so the records report no
// detections; the recording applets' face hooks are empty slots for one.
#include <algorithm>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/app/app_mw.h"
#include "src/app/app_option.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_resample.h"
#include "src/mw/rec/rec_preview_proc.h"
#include "src/mw/mw_sys.h"

namespace {

constexpr uint32_t HEAP_POOL = 1;
constexpr mw_cmd_t IMG_FACE_SLOTS = 0xb60008c8u;
constexpr mw_cmd_t IMG_FACE_RESULT = 0xb60008c6u;
constexpr mw_cmd_t IMG_SMILE_RESULT = 0xb60008c7u;
// The same bits as the -1 that a failed registration returns.
constexpr uint32_t NO_SLOT = 0xffffffffu;
constexpr uint16_t SCALED_FROM = 960; // a 960-wide preview is worked on at 320 x 240
constexpr int32_t WORK_W = 320, WORK_H = 240;
constexpr uint32_t WORK_CHROMA_AT = uint32_t(WORK_W) * WORK_H; // 76800
constexpr uint16_t SIZE_LIMIT = 5000;

// Each callback has its own busy word, but both use the one preview image. preview_image is the
// aligned address to write to, and preview_raw the address the pool gave out, kept for the
// release.
struct face_state_t {
    uint32_t face_busy = 0;
    uint32_t smile_busy = 0;
    uint32_t slots[2] = {NO_SLOT, NO_SLOT};
    uint32_t buffer_size = 0;
    uint8_t* preview_image = nullptr;
    void* preview_raw = nullptr;
    uint16_t table[APP_FACE_TABLE_WORDS] = {};
};

face_state_t g_face;

// The preview processor's picture record as the callbacks read it: planes at physical addresses.
app_preview_frame_t frame_of(mw_arg_t picture)
{
    // The frame only points into the recorder's picture; no pixels are copied here.
    const auto& p = *reinterpret_cast<const rec_preview_pic_t*>(picture);
    return {static_cast<const uint8_t*>(dram_virt(p.y_addr)), static_cast<const uint8_t*>(dram_virt(p.uv_addr)),
            uint16_t(p.width), uint16_t(p.height)};
}
// The two entries turn the recorder's single argument into a frame record, so the callbacks proper
// can also be called with a plain frame.
int32_t face_cb_entry(mw_arg_t picture)
{
    const app_preview_frame_t f = frame_of(picture);
    return app_face_detect_cb(&f);
}
int32_t smile_cb_entry(mw_arg_t picture)
{
    const app_preview_frame_t f = frame_of(picture);
    return app_face_smile_detect_cb(&f);
}

app_face_result_t result_for(const app_preview_frame_t& f)
{
    app_face_result_t r{};
    r.valid = 1;
    r.width = f.width;
    r.height = f.height;
    std::copy(std::begin(g_face.table), std::end(g_face.table), r.table);
    r.count = 0;
    return r;
}

// Accepts 1 to 4999 in each direction. It decides only whether the library messages are printed;
// the result record goes out either way.
bool in_size_range(const app_preview_frame_t& f)
{
    return f.width >= 1 && f.width < SIZE_LIMIT && f.height >= 1 && f.height < SIZE_LIMIT;
}

// The busy word held for one frame: a frame that arrives meanwhile is skipped.
class busy_guard {
  public:
    explicit busy_guard(uint32_t& w) : w_(w), taken_(w == 0)
    {
        if (taken_)
            w_ = 1;
    }
    // Only the guard that took the word clears it. If a skipped frame cleared it too, the word
    // would open while the first frame is still being worked on.
    ~busy_guard()
    {
        if (taken_)
            w_ = 0;
    }
    busy_guard(const busy_guard&) = delete;
    busy_guard& operator=(const busy_guard&) = delete;
    bool taken() const { return taken_; }

  private:
    uint32_t& w_;
    bool taken_;
};

} // namespace

int32_t app_face_detect_setup()
{
    const int32_t first = app_rec_register_preview_proc(reinterpret_cast<mw_arg_t>(&face_cb_entry));
    const int32_t second = app_rec_register_preview_proc(reinterpret_cast<mw_arg_t>(&smile_cb_entry));
    // A failed registration leaves the slot as it was, which is NO_SLOT on a first set-up.
    if (first != -1)
        g_face.slots[0] = uint32_t(first);
    if (second != -1)
        g_face.slots[1] = uint32_t(second);
    const uint32_t slots[4] = {g_face.slots[0], g_face.slots[1], 0, 0};
    mw_img_sensor_cmd(IMG_FACE_SLOTS, reinterpret_cast<mw_arg_t>(slots), 0);
    g_face.buffer_size = APP_FACE_IMAGE_BYTES;
    const bool registered = g_face.slots[0] != NO_SLOT || g_face.slots[1] != NO_SLOT;
    // One working callback is enough to need the image. An image already held is kept, so calling
    // set-up again does not allocate a second one.
    if (!g_face.preview_image && registered) {
        mw_mpl_req_t req{nullptr, nullptr, APP_FACE_IMAGE_BYTES};
        if (VMP_system_cmd(MW_SYS_MPL_GET, HEAP_POOL, reinterpret_cast<mw_arg_t>(&req)) < 0 || !req.aligned) {
            // A failed allocation does not fail the set-up: the image stays null,
            // app_face_copy_frame then copies nothing, and the callbacks still report.
            printk("\tcannot allocate memory for preview image!\n");
        } else {
            g_face.preview_image = static_cast<uint8_t*>(req.aligned);
            g_face.preview_raw = req.raw;
        }
    }
    return 0;
}

// Returns 1 when the preview image was filled and 0 when it was left alone. The size test allows
// two bytes per pixel, as the plain copy writes two planes of width x height, and multiplies in 64
// bits so the product cannot wrap.
int32_t app_face_copy_frame(uint16_t width, uint16_t height, const uint8_t* luma, const uint8_t* chroma)
{
    uint8_t* dst = g_face.preview_image;
    // No image to copy into, or a frame larger than it: nothing is copied.
    if (!dst || !luma || !chroma || uint64_t(width) * height * 2 > APP_FACE_IMAGE_BYTES)
        return 0;
    if (width == SCALED_FROM) {
        mw_resample_req_t y{};
        y.src_base = const_cast<uint8_t*>(luma);
        y.src_pitch = width;
        y.src_height = height;
        y.src_w = width;
        y.src_h = height;
        y.dst_base = dst;
        y.dst_pitch = WORK_W;
        y.dst_height = WORK_H;
        y.dst_w = WORK_W;
        y.dst_h = WORK_H;
        y.layout = MW_RESAMPLE_PLANE8;
        VMP_system_cmd(MW_SYS_RESAMPLE, reinterpret_cast<mw_arg_t>(&y), 0);
        // Starts from the luma request so that the pitches and widths carry over; only the bases,
        // the heights and the layout change. The result is 120 lines of 320 bytes, from 76800 up
        // to 115200.
        mw_resample_req_t c = y;
        c.src_base = const_cast<uint8_t*>(chroma);
        c.src_height = height / 2;
        c.src_h = height / 2;
        c.dst_base = dst + WORK_CHROMA_AT;
        c.dst_height = WORK_H / 2;
        c.dst_h = WORK_H / 2;
        c.layout = MW_RESAMPLE_CHROMA;
        VMP_system_cmd(MW_SYS_RESAMPLE, reinterpret_cast<mw_arg_t>(&c), 0);
        return 1;
    }
    // Without scaling, the chroma follows the luma directly at width x height, so its offset
    // depends on the frame and is not WORK_CHROMA_AT.
    const size_t plane = size_t(width) * height;
    std::memcpy(dst, luma, plane);
    std::memcpy(dst + plane, chroma, plane);
    return 1;
}

int32_t app_face_detect_cb(const app_preview_frame_t* frame)
{
    // Taken before the null test; the destructor gives the word back on every return.
    busy_guard busy(g_face.face_busy);
    if (!busy.taken() || !frame)
        return 0;
    app_face_copy_frame(frame->width, frame->height, frame->luma, frame->chroma);
    if (in_size_range(*frame))
        printk("***** Face detection library was not configured *****");
    // The record carries the size of the incoming frame, also when the copy was scaled to 320 x
    // 240 or not made at all.
    app_face_result_t face = result_for(*frame);
    mw_img_sensor_cmd(IMG_FACE_RESULT, reinterpret_cast<mw_arg_t>(&face), 0);
    return 0;
}

int32_t app_face_smile_detect_cb(const app_preview_frame_t* frame)
{
    busy_guard busy(g_face.smile_busy);
    if (!busy.taken() || !frame)
        return 0;
    app_face_copy_frame(frame->width, frame->height, frame->luma, frame->chroma);
    if (in_size_range(*frame)) {
        printk("***** Face detection library was not configured *****");
        printk("***** Smile detection library was not configured *****");
    }
    // The smile command takes two records, face and smile. Both are built from the same frame and
    // have a count of 0.
    app_face_result_t face = result_for(*frame);
    app_face_result_t smile = result_for(*frame);
    mw_img_sensor_cmd(IMG_SMILE_RESULT, reinterpret_cast<mw_arg_t>(&face), reinterpret_cast<mw_arg_t>(&smile));
    return 0;
}

uint8_t* app_face_preview_image() { return g_face.preview_image; }

// The pool gets back the raw address, or the aligned one if no raw address was recorded. Resetting
// the whole state then clears the image pointer, so a second release does nothing and a later
// set-up allocates again.
void app_face_release()
{
    if (g_face.preview_image)
        VMP_system_cmd(MW_SYS_MPL_REL, HEAP_POOL, reinterpret_cast<mw_arg_t>(g_face.preview_raw ? g_face.preview_raw : g_face.preview_image));
    g_face = face_state_t{};
}

int32_t app_face_hook_a() { return 0; }
int32_t app_face_hook_b() { return 0; }
int32_t app_face_hook_c() { return 0; }
int32_t app_face_hook_d() { return 0; }
int32_t app_face_hook_e() { return 0; }
int32_t app_face_hook_f() { return 0; }
void app_face_timer_handler(int32_t) {}
