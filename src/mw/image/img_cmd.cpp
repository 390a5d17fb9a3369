// The sensor image commands: each code runs one operation of the image API. Posting commands copy
// the caller's record into a block of the image pool and hand the change to the "Image Manager"
// task; direct ones run in the caller's task.
#include <algorithm>
#include <cstring>

#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_kernel.h"

namespace {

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
static_assert(std::is_sorted(std::begin(POSTS), std::end(POSTS),
                             [](const img_post_row_t& a, const img_post_row_t& b) { return a.cmd < b.cmd; }));

uint32_t g_setting_word = 4;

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
    if (imgr_api_ids.pool <= 0 || size == 0)
        return nullptr;
    VP blk = nullptr;
    return pget_mpl(imgr_api_ids.pool, size, &blk) == E_OK ? blk : nullptr;
}
void give_block(void* blk)
{
    if (blk)
        rel_mpl(imgr_api_ids.pool, blk);
}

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
        if (!src[i]) {
            give_block(blocks[0]);
            return -1;
        }
        blocks[i] = take_block(sizes[i]);
        if (!blocks[i]) {
            give_block(blocks[0]);
            return -1;
        }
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
    if (snd_mqueue(imgr_api_ids.queue, row.msg, p[0], p[1]) < 0) {
        give_block(blocks[0]);
        give_block(blocks[1]);
        return -1;
    }
    return 0;
}

template <typename T>
int copy_out(mw_arg_t out, const T& rec)
{
    if (!out)
        return -1;
    std::memcpy(reinterpret_cast<void*>(out), &rec, sizeof rec);
    return 0;
}
template <typename T>
const T* in(mw_arg_t p)
{
    return reinterpret_cast<const T*>(p);
}

// Commands whose operations belong to the raw-capture, calibration, bad-pixel, zoom, stabiliser
// and snapshot code: not part of this build; they answer -1 without a line.
constexpr uint16_t LATER[] = {0x813, 0x814, 0x815, 0x816, 0x826, 0x827, 0x828, 0x840, 0x841, 0x844, 0x84b,
                              0x853, 0x854, 0x85b, 0x85e, 0x860, 0x862, 0x868, 0x869, 0x86a, 0x86c, 0x870,
                              0x873, 0x874, 0x875, 0x877, 0x878, 0x87a, 0x87d, 0x87e, 0x881, 0x882, 0x884, 0x88b,
                              0x88c, 0x88d, 0x88e, 0x892, 0x894, 0x895, 0x899, 0x89a, 0x89b, 0x89c, 0x8a2,
                              0x8a3, 0x8a4, 0x8a5, 0x8a6, 0x8a7, 0x8a9, 0x8ab, 0x8ac, 0x8ad, 0x8b4, 0x8b6,
                              0x8b9, 0x8c0, 0x8c1, 0x8c2, 0x8c3, 0x8c4, 0x8c5, 0x8c8, 0x8d1, 0x8d2, 0x8d3,
                              0x8f0, 0x1601};

} // namespace

const img_post_row_t* img_post_row(uint32_t cmd_low)
{
    const auto* it = std::lower_bound(std::begin(POSTS), std::end(POSTS), cmd_low,
                                      [](const img_post_row_t& r, uint32_t c) { return r.cmd < c; });
    return it != std::end(POSTS) && it->cmd == cmd_low ? it : nullptr;
}

int img_sensor_func(mw_cmd_t code, mw_arg_t first, mw_arg_t second)
{
    const uint32_t low = (code & 0xffff0000u) == 0xb6000000u ? code & 0xffffu : 0xffffffffu;
    if (const img_post_row_t* row = img_post_row(low))
        return post(*row, first, second);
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
    case 0x84d: g_setting_word = std::max<uint32_t>(uint32_t(first), 4); return 0;
    case 0x84e: return copy_out(first, g_setting_word);
    case 0x84f: return first ? img_set_bl_offset(in<uint8_t>(first)) : -1;
    case 0x851: return copy_out(first, st.cur_kind);
    case 0x856: return img_register_aaa_hooks(in<img_aaa_hooks_t>(first));
    case 0x859: return copy_out(first, st.ae_cfg);
    case 0x85c: {
        const int32_t v = int32_t(uint32_t(first));
        if (v < -4 || v > 4 || imgr_api_ids.queue <= 0)
            return -1;
        return snd_mqueue(imgr_api_ids.queue, 0x39, uintptr_t(v + 4), 0) < 0 ? -1 : 0;
    }
    case 0x865: return copy_out(first, img_get_awb_mode());
    case 0x867: return copy_out(second, st.wb_cur);
    case 0x86e: return copy_out(first, st.cur_kind == IMG_KIND_STILL ? st.exp_still : st.exp_video);
    case 0x86f: return copy_out(first, st.exp_still);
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
    case 0x887: st.flash_mode = uint8_t(first); return 0;
    case 0x888: return copy_out(first, st.flash_mode);
    case 0x889: return img_select_color_preset(uint8_t(first));
    case 0x88a: return copy_out(first, st.color_preset);
    case 0x89f: return -1;
    case 0x8b3: return -1;
    case 0x8b5: return img_vig_enable(uint8_t(first));
    case 0x8b7:
        if (!first)
            return -1;
        std::memcpy(&img_statics().wb_mult, in<uint8_t>(first), 2);
        return 0;
    case 0x8b8: return copy_out(first, img_statics().wb_mult);
    case 0x8e0: {
        // A code whose message carries a block would hand the dispatcher a word to free into the
        // pool: only value-carrying codes go through here.
        const imgr_row_t* row = imgr_row(uint32_t(first));
        if ((row && (row->block1 || row->block2)) || imgr_api_ids.queue <= 0)
            return -1;
        return snd_mqueue(imgr_api_ids.queue, uint32_t(first), uintptr_t(second), 0) < 0 ? -1 : 0;
    }
    case 0x900: return img_apply_all_params();
    case 0x901: st.raw_count = uint32_t(first); return 0;
    case 0x902:
        if (st.hooks.still_exif)
            st.hooks.still_exif();
        return 0;
    case 0x903: img_exif_info_defaults(); return 0;
    default: break;
    }
    if (std::find(std::begin(LATER), std::end(LATER), low) != std::end(LATER))
        return -1;
    printk("TAVO_SENSOR_IMG: unknown command %X", unsigned(code));
    return -1;
}
