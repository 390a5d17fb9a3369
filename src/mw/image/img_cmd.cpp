// The sensor image commands: each code runs one operation of the image API. Posting commands copy
// the caller's record into a block of the image pool and hand the change to the "Image Manager"
// task; direct ones run in the caller's task.
#include <algorithm>
#include <cstring>

#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_aaa_link.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_bpc_maps.h"
#include "src/mw/image/img_raw_cal.h"
#include "src/mw/image/img_tuning_load.h"
#include "src/mw/image/img_dzoom.h"
#include "src/mw/image/img_dzscan.h"
#include "src/mw/image/img_gyro_cal.h"
#include "src/mw/image/img_lens_cal.h"
#include "src/mw/image/img_stab.h"
#include "src/mw/image/img_kernel.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_cmd.h"
#include "src/peripheral/lens/lens.h"

namespace {

// Short names that keep the table below readable. A row is the command, the message it becomes,
// and how each of the two arguments travels; BL marks a pointer to a caller's record that has to
// be copied.
constexpr img_arg_t N = IMG_ARG_NONE, B8 = IMG_ARG_BYTE, U = IMG_ARG_U16, W = IMG_ARG_WORD, BL = IMG_ARG_BLOCK;

// In command order.
constexpr img_post_row_t POSTS[] = {
    {0x810, 0x03, B8, N},  {0x824, 0x04, BL, N},  {0x825, 0x05, B8, BL}, {0x829, 0x06, B8, BL},
    {0x82a, 0x07, B8, N},  {0x82b, 0x09, B8, BL}, {0x82c, 0x0a, B8, BL}, {0x82d, 0x0b, B8, BL},
    {0x82e, 0x0c, BL, N},  {0x82f, 0x0d, U, N},   {0x830, 0x0e, U, N},   {0x831, 0x0f, U, N},
    {0x832, 0x10, U, N},   {0x833, 0x11, B8, N},  {0x834, 0x13, BL, N},  {0x835, 0x14, BL, N},
    {0x836, 0x15, U, N},   {0x837, 0x16, B8, N},  {0x838, 0x17, B8, N},  {0x839, 0x46, BL, N},
    {0x83a, 0x47, BL, N},  {0x83b, 0x12, BL, N},  {0x847, 0x4c, BL, N},  {0x84a, 0x56, BL, BL},
    {0x850, 0x18, B8, W},  {0x852, 0x19, B8, N},  {0x855, 0x1a, BL, N},  {0x857, 0x1b, BL, N},
    {0x858, 0x1f, BL, N},  {0x85a, 0x32, B8, BL}, {0x85d, 0x42, U, N},   {0x85f, 0x34, U, N},
    {0x861, 0x24, U, N},   {0x863, 0x1e, BL, N},  {0x864, 0x26, B8, N},  {0x866, 0x27, B8, BL},
    {0x86b, 0x28, W, N},   {0x86d, 0x25, BL, N},  {0x871, 0x1c, B8, BL}, {0x872, 0x22, BL, N},
    {0x879, 0x2a, BL, N},  {0x87b, 0x1d, B8, BL}, {0x87c, 0x2b, BL, N},  {0x883, 0x48, BL, N},
    {0x890, 0x2c, BL, N},  {0x891, 0x2d, N, N},   {0x893, 0x33, W, N},   {0x896, 0x2e, BL, N},
    {0x897, 0x2f, N, N},   {0x898, 0x4d, B8, N},  {0x89d, 0x30, BL, N},  {0x89e, 0x31, N, N},
    {0x8a0, 0x4e, B8, N},  {0x8a1, 0x35, W, N},   {0x8aa, 0x55, W, N},   {0x8b0, 0x43, B8, B8},
    {0x8b1, 0x4a, N, N},   {0x8b2, 0x4b, N, N},   {0x8c6, 0x59, BL, N},  {0x8c7, 0x5a, BL, BL},
};
// img_post_row searches this table by halves, so a row out of order could be missed. Equal
// neighbours still pass this check, and the search would then return the first of them.
static_assert(std::is_sorted(std::begin(POSTS), std::end(POSTS),
                             [](const img_post_row_t& a, const img_post_row_t& b) { return a.cmd < b.cmd; }));

// Set by command 0x84d, which raises smaller values to 4, and read back by 0x84e.
uint32_t g_setting_word = 4;

// Cuts an argument to the width its row declares, so stray upper bits do not reach the message:
// 0x1ff sent as a byte becomes 0xff. Block and unused arguments give 0; post later replaces a
// block's 0 with the address of its copy.
uintptr_t value_of(img_arg_t kind, mw_arg_t v)
{
    switch (kind) {
    case IMG_ARG_BYTE: return uint8_t(v);
    case IMG_ARG_U16: return uint16_t(v);
    case IMG_ARG_WORD: return uint32_t(v);
    default: return 0;
    }
}

// Takes a block of the image pool without waiting; null when none is free.
void* take_block(uint32_t size)
{
    // A size of 0 counts as a failure, so a row that asks for a block its message does not declare
    // makes post answer -1 instead of sending a null address.
    if (imgr_api_ids.pool <= 0 || size == 0)
        return nullptr;
    VP blk = nullptr;
    return pget_mpl(imgr_api_ids.pool, size, &blk) == E_OK ? blk : nullptr;
}
// Accepts null, so the error paths in post can give back a slot without knowing whether it was
// filled.
void give_block(void* blk)
{
    if (blk)
        rel_mpl(imgr_api_ids.pool, blk);
}

// Turns one table row into a queued message: looks up the block sizes, narrows plain values,
// copies records into pool blocks and sends the result. The copy lets the caller reuse its record
// as soon as this returns. A return of 0 means the message was queued, not that the change has
// been made.
int post(const img_post_row_t& row, mw_arg_t first, mw_arg_t second)
{
    const imgr_row_t* msg = imgr_row(row.msg);
    if (!msg || imgr_api_ids.queue <= 0)
        return -1;
    uintptr_t p[2] = {value_of(row.p1, first), value_of(row.p2, second)};
    const mw_arg_t src[2] = {first, second};
    const img_arg_t kinds[2] = {row.p1, row.p2};
    const uint16_t sizes[2] = {msg->block1, msg->block2};
    void* blocks[2] = {nullptr, nullptr};
    for (unsigned i = 0; i < 2; i++) {
        if (kinds[i] != IMG_ARG_BLOCK)
            continue;
        // A missing record ends the call before anything is sent. Only the first slot can hold a
        // block at this point: in the second round its block is already taken, while the second
        // slot is still empty.
        if (!src[i]) {
            give_block(blocks[0]);
            return -1;
        }
        blocks[i] = take_block(sizes[i]);
        if (!blocks[i]) {
            give_block(blocks[0]);
            return -1;
        }
        // For this command one byte is read from the caller and the rest of the block is zero; the
        // caller's record need not be as long as the message's block.
        if (row.cmd == 0x855) {
            std::memset(blocks[i], 0, sizes[i]);
            std::memcpy(blocks[i], reinterpret_cast<const void*>(src[i]), 1);
        } else {
            std::memcpy(blocks[i], reinterpret_cast<const void*>(src[i]), sizes[i]);
        }
        p[i] = reinterpret_cast<uintptr_t>(blocks[i]);
    }
    if (row.cmd == 0x82c)
        printk("snd_mqueue IMGR_IMG_GAMMA");
    // Once the send succeeds the blocks belong to the receiver and must not be touched here. When
    // it fails nobody else knows them, so both go back to the pool.
    if (snd_mqueue(imgr_api_ids.queue, row.msg, p[0], p[1]) < 0) {
        give_block(blocks[0]);
        give_block(blocks[1]);
        return -1;
    }
    return 0;
}

// Copies a whole record to the caller's address, with the length taken from the type of rec;
// changing a field's type therefore changes how many bytes the caller must provide. Copying bytes
// also means the address need not be aligned for T.
template <typename T>
int copy_out(mw_arg_t out, const T& rec)
{
    if (!out)
        return -1;
    std::memcpy(reinterpret_cast<void*>(out), &rec, sizeof rec);
    return 0;
}
// Only reinterprets the argument. Null stays null, so the check is left to the command's row or
// case, or to the function that receives the pointer.
template <typename T>
const T* in(mw_arg_t p)
{
    return reinterpret_cast<const T*>(p);
}

// A zoom asked for where it would tear a transition: during a slow-shutter change, around a
// capture, or right after a kind change. Otherwise the request goes to the image manager.
constexpr unsigned DZOOM_KIND_SETTLE_FRAMES = 5;
// Ten seconds, in the milliseconds that twai_flg takes.
constexpr TMO DZOOM_END_WAIT_MS = 10000;
int dzoom_start_checked(mw_arg_t first)
{
    const img_state_t& st = img_state();
    if (!img_slowshutter_view().settled) {
        printk("Not allow dzoom in slowshutter changing");
        return -1;
    }
    // Both the current and the requested kind are checked, so a zoom is also refused while a
    // change into or out of a capture is still under way.
    auto capture = [](uint8_t k) { return k == IMG_KIND_STILL_PREVIEW || k == IMG_KIND_STILL; };
    if (capture(st.cur_kind) || capture(st.req_kind)) {
        printk("Not allow dzoom in capturing");
        return -1;
    }
    // Counts of 0 to 5 are refused; 6 is the first that lets the zoom through.
    if (st.frame_count <= DZOOM_KIND_SETTLE_FRAMES) {
        printk("Not allow dzoom right after mode switch");
        return -1;
    }
    // The row is built here and kept out of POSTS on purpose: img_sensor_func tries that table
    // first, and a row there would post the zoom without the checks above.
    return post({0x8a3, 0x3f, IMG_ARG_BLOCK, IMG_ARG_NONE}, first, 0);
}

// The stop waits for the zoom's end (3A back); a zoom that never ends (no frames) gives up.
int dzoom_stop_and_wait()
{
    if (post({0x8a4, 0x40, IMG_ARG_NONE, IMG_ARG_NONE}, 0, 0) < 0)
        return -1;
    uint8_t status[IMG_DZOOM_STATUS_SIZE] = {};
    img_dzoom_get_status(status);
    // With no zoom reported, or no flag to wait on, there is nothing to wait for and the posted
    // stop counts as success.
    if (!status[1] || img_dzoom_end_flag() <= 0)
        return 0;
    // Waits for bit 0 of the end flag. A timeout, like any other wait error, becomes -1, although
    // the stop itself has already been posted.
    FLGPTN p = 0;
    return twai_flg(img_dzoom_end_flag(), 1, TWF_ORW, &p, DZOOM_END_WAIT_MS) == E_OK ? 0 : -1;
}

constexpr mw_cmd_t REC_GET_STATE = 0xba002003u;

// Commands whose operations belong to the raw-capture, calibration, bad-pixel, zoom, stabiliser,
// snapshot and 3A code: not part of this build; they answer -1 without a line.
constexpr uint16_t LATER[] = {0x813, 0x814, 0x815, 0x816, 0x85e,
                              0x89c};

// The histogram commands' records: the grouping, then where the count and the bins go.
struct y_hist_req_t {
    uint8_t bins;
    uint8_t* count;
    uint32_t* out;
};
// One output array per colour. The 0x878 row refuses the request unless the count and all three
// arrays are given.
struct rgb_hist_req_t {
    uint8_t bins;
    uint8_t* count;
    uint32_t *r, *g, *b;
};

// The writable counterpart of in, with the same lack of a null check.
template <typename T>
T* out_of(mw_arg_t p)
{
    return reinterpret_cast<T*>(p);
}

// The direct commands that read or store a caller's record, in command order; the record is the
// first argument (0x844: the second, after the kind).
struct direct_row_t {
    uint16_t cmd;
    // The rows use lambdas without captures, which convert to plain function pointers; that is
    // what lets the table be constexpr.
    int (*op)(mw_arg_t first, mw_arg_t second);
};
using A = mw_arg_t;
img_state_t& S() { return img_state(); }
// Lets the getter fill a zeroed local and then copies it out, so the caller's address need not be
// aligned for T. The getter's own return value is not looked at: if it writes nothing, the caller
// receives zeros and the answer is still 0.
template <typename T>
int get_into(mw_arg_t out, int (*getter)(T*))
{
    T v{};
    getter(&v);
    return copy_out(out, v);
}
// The rows may use their record pointer without a check because img_sensor_func refuses a null one
// before it calls them. Other pointers, such as a second output or those inside a request, have to
// be checked in the row.
constexpr direct_row_t DIRECT[] = {
    {0x844, [](A k, A o) { return img_get_vignette(uint8_t(k), out_of<img_vignette_t>(o)); }},
    {0x853, [](A f, A) { return img_put_aaa_stat(in<uint8_t>(f)); }},
    {0x854, [](A f, A) { return copy_out(f, img_aaa_result().exp_still[0]); }},
    {0x860, [](A f, A s) {
         // The second output is checked before either is written, so a refused call leaves the
         // first untouched. Both values come from one img_get_cur_ev call and therefore belong
         // together: 2 bytes go to the first address, 4 to the second.
         if (!s)
             return -1;
         uint16_t ev = 0;
         uint32_t value = 0;
         img_get_cur_ev(&ev, &value);
         copy_out(f, ev);
         return copy_out(s, value);
     }},
    {0x862, [](A f, A) { return copy_out(f, S().tuning16); }},
    {0x868, [](A f, A) { return get_into<img_wb_gain_t>(f, img_calc_wb_ref); }},
    {0x869, [](A f, A) { return img_set_wb_cal(in<uint8_t>(f)); }},
    {0x86a, [](A f, A) { return img_get_wb_cal(out_of<uint8_t>(f)); }},
    {0x86c, [](A f, A) { return copy_out(f, S().tint_step); }},
    {0x873, [](A f, A) { return img_set_wb_ref(in<uint8_t>(f)); }},
    {0x874, [](A f, A) { return img_get_wb_ref(out_of<uint8_t>(f)); }},
    {0x875, [](A f, A) { return get_into<img_ae_state_t>(f, img_get_ae_state); }},
    {0x877, [](A f, A) {
         // The record itself is known to be non-null here; the two pointers inside it are not.
         const auto* r = in<y_hist_req_t>(f);
         return r->count && r->out ? img_get_y_hist_bins(r->bins, r->count, r->out) : -1;
     }},
    {0x878, [](A f, A) {
         const auto* r = in<rgb_hist_req_t>(f);
         return r->count && r->r && r->g && r->b ? img_get_rgb_hist_bins(r->bins, r->count, r->r, r->g, r->b) : -1;
     }},
    {0x87a, [](A f, A) { return copy_out(f, S().af_rec); }},
    {0x87d, [](A f, A) { return img_get_af_stat(out_of<img_af_stat_t>(f)); }},
    {0x87e, [](A f, A) { return img_af_zone_a(out_of<uint32_t>(f)); }},
    {0x881, [](A f, A) { return get_into<uint16_t>(f, img_get_ev_limit); }},
    {0x884, [](A f, A) { return copy_out(f, S().stat_debug); }},
    {0x88b, [](A f, A) { return copy_out(f, img_aaa_result().tail); }},
    {0x88c, [](A f, A) { return copy_out(f, img_aaa_status_word()); }},
    {0x892, [](A f, A) { return get_into<img_iris_info_t>(f, img_get_iris_info); }},
    {0x894, [](A f, A) { return lens_get_iris_status(out_of<lens_iris_status_t>(f)); }},
    {0x895, [](A f, A) { return get_into<img_zoom_info_t>(f, img_get_zoom_info); }},
    {0x899, [](A f, A) { return lens_get_zoom_status(out_of<lens_zoom_status_t>(f)); }},
    {0x89a, [](A f, A) { return get_into<img_focus_info_t>(f, img_get_focus_info); }},
    {0x89b, [](A f, A) { return lens_get_focus_status(out_of<lens_focus_status_t>(f)); }},
    {0x8ac, [](A f, A) { return get_into<int16_t>(f, img_get_zoom_word); }},
    {0x8c0, [](A f, A) { return img_get_ext_rec(out_of<uint8_t>(f)); }},
    {0x8c3, [](A f, A s) { return s ? img_get_ext_recs(out_of<uint8_t>(f), out_of<uint8_t>(s)) : -1; }},
    {0x8c4, [](A f, A) { return img_call_ext_hook(in<uint32_t>(f)); }},
    {0x8c5, [](A f, A) { return img_register_ext_hooks(in<img_ext_hooks_t>(f)); }},
    {0x8c8, [](A f, A) { return img_set_ext_geom(in<uint8_t>(f)); }},
};
// Needed by the search in direct_row, for the same reason as the check on POSTS.
static_assert(std::is_sorted(std::begin(DIRECT), std::end(DIRECT),
                             [](const direct_row_t& a, const direct_row_t& b) { return a.cmd < b.cmd; }));

const direct_row_t* direct_row(uint32_t low)
{
    const auto* it = std::lower_bound(std::begin(DIRECT), std::end(DIRECT), low,
                                      [](const direct_row_t& r, uint32_t c) { return r.cmd < c; });
    // The search stops at the first code not below the wanted one, which may be a larger one:
    // 0x861 stops at the 0x862 row and gives null.
    return it != std::end(DIRECT) && it->cmd == low ? it : nullptr;
}

} // namespace

// Finds the row for the low half of a command, or null when the command is not a posting one. The
// parameter is 32 bits wide while the table's codes are 16, so 0xffffffff matches no row.
const img_post_row_t* img_post_row(uint32_t cmd_low)
{
    const auto* it = std::lower_bound(std::begin(POSTS), std::end(POSTS), cmd_low,
                                      [](const img_post_row_t& r, uint32_t c) { return r.cmd < c; });
    return it != std::end(POSTS) && it->cmd == cmd_low ? it : nullptr;
}

// Reads back the word that command 0x901 stores.
uint32_t simg_get_0901_setting() { return img_state().raw_count; }

// Tries the posting table, then the direct table, then the switch, so a code added to a table
// hides a case of the same number below. For example 0xb6000810 becomes 0x810, whose row posts
// message 0x03 with the first argument cut to a byte.
int img_sensor_func(mw_cmd_t code, mw_arg_t first, mw_arg_t second)
{
    // A code with another upper half becomes 0xffffffff, which matches no row and no case, so it
    // ends at the unknown-command line even if its lower half is a valid command.
    const uint32_t low = (code & 0xffff0000u) == 0xb6000000u ? code & 0xffffu : 0xffffffffu;
    if (const img_post_row_t* row = img_post_row(low))
        return post(*row, first, second);
    // Checks the argument that carries the record, which is the second for 0x844 because the first
    // is the kind; kind 0 must not be taken for a missing pointer.
    if (const direct_row_t* row = direct_row(low))
        return (row->cmd == 0x844 ? second : first) ? row->op(first, second) : -1;
    img_state_t& st = img_state();
    switch (low) {
    case 0x812: return first ? img_fill_sensor_mode_info(reinterpret_cast<uint8_t*>(first)) : -1;
    case 0x820: return img_load_mode_tables(in<uint8_t>(first));
    case 0x821: return img_load_param_block(in<uint8_t>(first));
    case 0x822: return img_load_adj_tables(in<uint8_t>(first));
    case 0x823: return img_load_adj_tables2(in<uint8_t>(first));
    case 0x845: return copy_out(first, st.adjust);
    case 0x848: return copy_out(first, st.rec_opt);
    case 0x849: return tavo_img_select_video_source(uint8_t(first), uint8_t(second));
    // Values below 4 are raised: 1 is stored as 4, while 9 stays 9.
    case 0x84d: g_setting_word = std::max<uint32_t>(uint32_t(first), 4); return 0;
    case 0x84e: return copy_out(first, g_setting_word);
    case 0x828: return first ? img_wb_calibrate(reinterpret_cast<uint8_t*>(first)) : -1;
    case 0x88d: {
        uint32_t v = 0;
        img_get_flash_start_offset(&v);
        return copy_out(first, v);
    }
    // The argument is the offset itself, not an address; the setter takes a pointer, so the value
    // is put in a local first.
    case 0x88e: {
        const auto v = uint32_t(first);
        return int(img_set_flash_start_offset(&v));
    }
    case 0x84b: return img_load_tuning_file(reinterpret_cast<uint8_t*>(first));
    // The lookup's return value is dropped. The local starts at 0, so a lookup that writes nothing
    // hands the caller address 0 and the command still answers 0.
    case 0x826: {
        uint32_t at = 0;
        img_get_bad_pixel_map_addr(uint8_t(first), &at);
        return second ? copy_out(second, at) : -1;
    }
    case 0x840: return img_bad_pixel_apply(uint8_t(first));
    case 0x841: return img_save_bad_pixel(uint8_t(first));
    case 0x8b4: return img_vig_calibrate(reinterpret_cast<img_vig_cal_params_t*>(first));
    case 0x8b6: return first ? img_blc_calibrate(reinterpret_cast<uint16_t*>(first)) : -1;
    case 0x84f: return first ? img_set_bl_offset(in<uint8_t>(first)) : -1;
    case 0x851: return copy_out(first, st.cur_kind);
    case 0x827:
        // Reading needs a place to write to, setting a value to read.
        if (!second || !img_aaa_link() || !img_aaa_link()->switch_byte)
            return -1;
        img_aaa_link()->switch_byte(uint8_t(first), reinterpret_cast<uint8_t*>(second));
        return 0;
    case 0x856: return img_register_aaa_hooks(in<img_aaa_hooks_t>(first));
    case 0x85b: return img_ae_start(int16_t(uint16_t(first)));
    case 0x859: return copy_out(first, st.ae_cfg);
    // The step comes in as a signed 32-bit value from -4 to 4 and is sent as 0 to 8, so the
    // message carries no negative number: 0xfffffffe is -2 and goes out as 2. Anything outside the
    // range is refused, not clamped.
    case 0x85c: {
        const int32_t v = int32_t(uint32_t(first));
        if (v < -4 || v > 4 || imgr_api_ids.queue <= 0)
            return -1;
        return snd_mqueue(imgr_api_ids.queue, 0x39, uintptr_t(v + 4), 0) < 0 ? -1 : 0;
    }
    case 0x865: return copy_out(first, img_get_awb_mode());
    // The result goes to the second argument; the first is ignored.
    case 0x867: return copy_out(second, st.wb_cur);
    // Only the still kind gives the still exposure; the still preview, like the other kinds, gives
    // the video one.
    case 0x86e: return copy_out(first, st.cur_kind == IMG_KIND_STILL ? st.exp_still : st.exp_video);
    case 0x86f: return copy_out(first, st.exp_still);
    case 0x870: return img_set_agc_index(uint16_t(first));
    // Writes one record per tile, 12 bytes apart, but fills only the first 10 with five 16-bit
    // values; the last two bytes keep what the caller had there. Tile 2 starts at byte 24, and the
    // caller's buffer has to be sized for the current tile count.
    case 0x876: {
        if (!first)
            return -1;
        auto* out = reinterpret_cast<uint8_t*>(first);
        for (unsigned i = 0; i < st.tile_count; i++) {
            const uint16_t v[5] = {st.tile_y[i], st.tile_r[i], st.tile_g[i], st.tile_b[i], st.tile_y_rgb[i]};
            std::memcpy(out + 12 * i, v, sizeof v);
        }
        return 0;
    }
    case 0x885: return copy_out(first, st.enables);
    case 0x886: return copy_out(first, st.wb_limits);
    // Stored straight into the shared state, without a message to the image manager.
    case 0x887: st.flash_mode = uint8_t(first); return 0;
    case 0x888: return copy_out(first, st.flash_mode);
    case 0x889: return img_select_color_preset(uint8_t(first));
    case 0x88a: return copy_out(first, st.color_preset);
    case 0x89f: return -1;
    case 0x8ad: return img_awb_cal(uint32_t(first), uint32_t(second));
    case 0x8b3: return -1;
    case 0x8b5: return img_vig_enable(uint8_t(first));
    case 0x8b7:
        if (!first)
            return -1;
        // Takes exactly two bytes from the caller, copied bytewise so the address need not be
        // aligned.
        std::memcpy(&img_statics().wb_mult, in<uint8_t>(first), 2);
        return 0;
    case 0x8b8: return copy_out(first, img_statics().wb_mult);
    case 0x8e0: {
        // A code whose message carries a block would hand the dispatcher a word to free into the
        // pool: only value-carrying codes go through here.
        const imgr_row_t* row = imgr_row(uint32_t(first));
        // Only a message whose row declares a block is turned away; a code without a row passes
        // this test and is queued.
        if ((row && (row->block1 || row->block2)) || imgr_api_ids.queue <= 0)
            return -1;
        return snd_mqueue(imgr_api_ids.queue, uint32_t(first), uintptr_t(second), 0) < 0 ? -1 : 0;
    }
    case 0x882: return img_set_ev_limit(uint16_t(first));
    case 0x8a7: {
        // A focus move to the position at the lens's focus speed; the lens's answer is not passed on.
        img_focus_info_t f{};
        img_get_focus_info(&f);
        lens_focus_to(uint16_t(first), f.speed);
        return 0;
    }
    case 0x8a2: return img_dzoom_get_pair(reinterpret_cast<uint8_t*>(first));
    case 0x8a3: return dzoom_start_checked(first);
    case 0x8a4: return dzoom_stop_and_wait();
    case 0x8a5: return img_dzoom_get_status(reinterpret_cast<uint8_t*>(first));
    case 0x8a6: return img_dzoom_reset();
    case 0x8a9: return lens_cal_dispatch(uint8_t(first), reinterpret_cast<const lens_cal_request_t*>(second));
    case 0x8ab: return img_set_zoom_word(int16_t(uint16_t(first)));
    case 0x8b9: return img_set_vig_orient(uint32_t(first));
    case 0x8c1: return img_frmon_switch(uint8_t(first));
    case 0x8c2: return img_avsync_mon_switch(uint8_t(first));
    case 0x8d1: {
        // The recorder's state decides whether the stabiliser may change now: the video
        // recorder's, asked by its handle.
        const int state = mw_recorder_cmd(REC_GET_STATE, mw_arg_t(mw_impl_ids().av_recorder), 0);
        // A failed query ends the command, so a negative answer is never passed on as a state. The
        // stabiliser gets the low byte of the state.
        return state < 0 ? -1 : img_eis_switch(uint8_t(first), uint32_t(state) & 0xff);
    }
    case 0x8d3: return img_run_gyro_calibration(uint32_t(first), reinterpret_cast<const img_gyro_request_t*>(second));
    case 0x8d2:
        // The stabiliser's whole status record.
        return first ? img_eis_get_status_record(reinterpret_cast<uint8_t*>(first)) : -1;
    case 0x8f0: {
        // Video-input mode, display output, table source.
        const auto* b = in<uint8_t>(first);
        // Three consecutive bytes are read from the caller's record, so it must be at least that
        // long.
        return b ? img_dzoom_scan_test(b[0], b[1], b[2]) : -1;
    }
    case 0x900: return img_apply_all_params();
    case 0x901: st.raw_count = uint32_t(first); return 0;
    // The hook is optional; without one the command does nothing and still answers 0.
    case 0x902:
        if (st.hooks.still_exif)
            st.hooks.still_exif();
        return 0;
    case 0x903: img_exif_info_defaults(); return 0;
    case 0x1601:
        // The link and this entry in it may each be absent, so both are checked before the call.
        if (!first || !img_aaa_link() || !img_aaa_link()->af_get_status)
            return -1;
        return img_aaa_link()->af_get_status(reinterpret_cast<uint32_t*>(first));
    default: break;
    }
    if (std::find(std::begin(LATER), std::end(LATER), low) != std::end(LATER))
        return -1;
    // Prints the whole code, not its low half, so a wrong upper half can be seen in the log.
    printk("TAVO_SENSOR_IMG: unknown command %X", unsigned(code));
    return -1;
}
