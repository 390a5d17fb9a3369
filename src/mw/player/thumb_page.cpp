// The thumbnail pipe's page: the bitstream buffer, the items of a page request gathered until the
// last arrives, each item's picture read into the buffer by the demux task, fitted into its OSD
// window and decoded by the DSP as one scene of the page; the page drawn again at its new cells
// after a display change.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_sys.h"
#include "src/mw/player/thumb_pipe.h"
#include "src/ui/display.h"

namespace {

constexpr int DECODE_POLLS = 5000;
constexpr uint32_t DESC_LEN = 0x400;
constexpr uint32_t RESERVE_A = 0xc0000;
constexpr uint32_t RESERVE_B = 0x80000;
// The demuxers put each picture on a 32-byte boundary of the buffer.
constexpr uint32_t PICTURE_ALIGN = 32;
// Source types of a scene.
constexpr uint8_t SCENE_JPEG = 0, SCENE_H264 = 1;

mw_arg_t a(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

disp_vout_dev_t device(int v)
{
    disp_vout_dev_t dev{};
    mw_display_cmd(DISP_GET_DEVICE, mw_arg_t(v), a(&dev));
    return dev;
}

void copy_name(char16_t (&dst)[THUMB_NAME_UNITS], const char16_t* src)
{
    std::fill(std::begin(dst), std::end(dst), u'\0');
    for (size_t i = 0; src && i + 1 < std::size(dst) && src[i]; ++i)
        dst[i] = src[i];
}

// The output whose layout gives the cells: VOUT 0 when it is in use; with VOUT 1 alone, VOUT 0's
// layout still, unless VOUT 0 is not set up or its output is stopped. -1 with none in use.
int layout_vout(const thumb_ctrl_t& c)
{
    if (c.vout_use[0])
        return 0;
    if (!c.vout_use[1])
        return -1;
    if (mw_display_cmd(DISP_IS_SET_UP, 0, 0) == 0 || device(0).dsp_mode == 6)
        return 1;
    return 0;
}

void decode_setup(thumb_ctrl_t& c)
{
    const dsp_multi_scene_setup_t none{};
    iav_multi_scene_setup(&none);
    c.setup.jpeg_obj = uint32_t(c.bobj);
    iav_jpeg_decode_setup(&c.setup);
    plyr_csc_t csc{};
    std::copy(c.window, c.window + 9, csc.matrix);
    csc.offset[1] = c.window[9];
    csc.offset[2] = c.window[10];
    plyr_set_csc(&csc);
}

// One demux request, waited for as the controller waits for every one, and the synchronisation
// after it.
void demux_request(plyr_thumb_ctx_t* p, mw_cmd_t cmd, mw_arg_t arg)
{
    plyr_wait_flg(PLYR_FLG_DEMUX);
    ++p->d.gen;
    plyr_set_flg(PLYR_FLG_DEMUX);
    plyr_dmgr_snd(cmd, p->head.player_id, arg);
    plyr_clr_wait_flg(PLYR_FLG_DEMUX_DONE);
    plyr_dmgr_snd(THUMB_DMX_SYNC, p->head.player_id, 0);
    plyr_clr_wait_flg(PLYR_FLG_DEMUX_DONE);
}

mw_arg_t two_words(mw_arg_t x, mw_arg_t y)
{
    auto* block = static_cast<mw_arg_t*>(mw_plyr_mpl_hdlr(2 * sizeof(mw_arg_t)));
    if (block) {
        block[0] = x;
        block[1] = y;
    }
    return a(block);
}

bool is_movie(int type)
{
    return type == VMP_FT_MOV || type == VMP_FT_MP4 || type == VMP_FT_AVI || type == VMP_FT_TS || type == VMP_FT_MTS;
}

// What an item's open leaves: its picture in the buffer and the picture's size.
struct opened_t {
    bool ok;
    uint32_t data, size;
    int32_t w, h;
    uint8_t type;
};

// The picture the last request put in the buffer: from the first 32-byte boundary at or after
// the write position before it, size bytes, all inside the buffer.
opened_t placed(const thumb_ctrl_t& c, uint32_t wp_before, uint32_t size, uint32_t w, uint32_t h, uint8_t type)
{
    const uint32_t start = (wp_before + PICTURE_ALIGN - 1) & ~(PICTURE_ALIGN - 1);
    const uint32_t limit = iavobj_get_bits_limit(c.bobj);
    if (size == 0 || w == 0 || h == 0 || start > limit || size > limit - start + 1)
        return {};
    return {true, start, size, int32_t(w), int32_t(h), type};
}

opened_t open_picture(plyr_thumb_ctx_t* p, const char16_t* name)
{
    thumb_ctrl_t& c = p->c;
    const uint32_t wp = iavobj_get_bits_wp(c.bobj);
    const mw_arg_t block = two_words(a(name), c.req_choice);
    if (!block)
        return {};
    demux_request(p, THUMB_DMX_PHOTO, block);
    fmt_image_t* rec = nullptr;
    if (p->d.last != 0 || mw_format_cmd(FMT_GEN_CACHE_IMAGE, a(name), a(&rec)) < 0 || !rec)
        return {};
    if (c.req_choice)
        return placed(c, wp, rec->scr_size, rec->scr_width, rec->scr_height, SCENE_JPEG);
    // A picture without a thumbnail of its own gives its main picture.
    const bool own = rec->thm_width && rec->thm_height;
    return placed(c, wp, rec->thm_size, own ? rec->thm_width : rec->width, own ? rec->thm_height : rec->height,
                  SCENE_JPEG);
}

// A movie's picture: its embedded one when no time is asked for, else the picture at the item's
// time (in milliseconds).
opened_t open_movie(plyr_thumb_ctx_t* p, const char16_t* name, mw_arg_t value)
{
    thumb_ctrl_t& c = p->c;
    const bool none = int32_t(value) == -1;
    const uint64_t t = none ? ~uint64_t(0) : uint64_t(uint32_t(value)) * 90;
    const mw_arg_t target = two_words(mw_arg_t(uint32_t(t)), mw_arg_t(uint32_t(t >> 32)));
    if (!target)
        return {};
    demux_request(p, THUMB_DMX_TARGET, target);
    const uint32_t wp = iavobj_get_bits_wp(c.bobj);
    demux_request(p, THUMB_DMX_MOVIE, a(name));
    fmt_movie_t* m = nullptr;
    if (p->d.last != 0 || mw_format_cmd(FMT_GEN_CACHE_MOVIE, a(name), a(&m)) < 0 || !m)
        return {};
    // Without a time the demuxer gives the picture the movie carries, else the key picture at
    // the time with its parameter sets before it.
    if (none || value == 0)
        return placed(c, wp, m->thm_size, m->thm_w, m->thm_h, SCENE_JPEG);
    const opened_t o = placed(c, wp, m->first_vsize, m->width, m->height, SCENE_H264);
    // A CAVLC movie's demuxer leaves the write position on its picture (such pictures are taken
    // through the decode FIFO at once), but the page's scenes are read by the DSP only at its
    // next frame: the picture is claimed here, or the next item of the page is read over it.
    if (o.ok && iavobj_get_bits_wp(c.bobj) == o.data)
        iavobj_update_bits_wp(c.bobj, o.size);
    return o;
}

opened_t open_item(plyr_thumb_ctx_t* p, const char16_t* name, mw_arg_t value)
{
    const int type = mw_format_cmd(FMT_GEN_TYPE, a(name), a(name));
    if (type == VMP_FT_JPG || type == VMP_FT_THM) {
        const opened_t o = open_picture(p, name);
        if (!o.ok)
            printk("plyr_thumb_image_open(): Cannot open image");
        return o;
    }
    if (is_movie(type)) {
        const opened_t o = open_movie(p, name, value);
        if (!o.ok)
            printk("plyr_thumb_video_open(): Cannot open movie");
        return o;
    }
    // Nothing of this pipe reads the file: a failed open like any other.
    printk("plyr_thumb_image_open(): Cannot open image");
    return {};
}

// The cell of item i inside window win: the picture fitted with the item's rotation.
thumb_cell_t fit_cell(const disp_vout_dev_t& dev, const disp_win_t& win, const opened_t& o, uint32_t orientation)
{
    plyr_vout_window_t f{};
    f.mode = uint32_t(dev.key.type);
    f.src_aspect = 255;
    f.out_aspect = uint8_t(dev.key.aspect);
    f.src_w = uint16_t(o.w);
    f.src_h = uint16_t(o.h);
    f.win_w = win.w;
    f.win_h = win.h;
    const int portrait = dev.key.type == DISP_DEV_LCD && dev.portrait ? 1 : 0;
    plyr_calc_vout_window(&f, (orientation & 0xf) * 0x1000, portrait, 0, nullptr);
    thumb_cell_t cell{};
    cell.data = o.data;
    cell.size = o.size;
    cell.orientation = orientation;
    // The DSP places and sizes scenes in whole chroma samples of its 4:2:0 pictures.
    cell.x = (int32_t(win.x) + f.x) & ~1;
    cell.y = (int32_t(win.y) + f.y) & ~1;
    cell.w = f.pic_w & ~1;
    cell.h = f.pic_h & ~1;
    cell.source_type = o.type;
    cell.pic_w = o.w;
    cell.pic_h = o.h;
    return cell;
}

void decode_cell(const thumb_cell_t& cell, uint32_t count, uint32_t index, bool last)
{
    dsp_multi_scene_decode_t rec{};
    rec.total_scenes = uint8_t(count);
    rec.start_scene_num = uint8_t(index);
    rec.scene_num = 1;
    rec.end = last ? 1 : 0;
    dsp_scene_t& s = rec.scene[0];
    s.offset_x = uint16_t(std::max(cell.x, 0));
    s.offset_y = uint16_t(std::max(cell.y, 0));
    s.width = uint16_t(cell.w);
    s.height = uint16_t(cell.h);
    s.source_base = cell.data;
    s.source_size = cell.size;
    s.source_type = cell.source_type;
    // Codes 0 to 2 turn the cell; 3 and 4 (mirrored) are shown as they stand.
    s.rotation = uint8_t(cell.orientation <= 2 ? cell.orientation : 0);
    s.thumbnail_id = uint8_t(index & 0xf);
    iav_multi_scene_decode(&rec);
}

// The DSP counts a page as one decoded still once its last scene is in, whatever its scenes held
// (a scene it could not decode leaves its cell empty and counts a decode error besides).
uint32_t stills() { return iav_dec_copy().jpeg_frame_count; }

void wait_page_decoded(uint32_t before)
{
    for (int i = 0; i < DECODE_POLLS; ++i) {
        if (stills() != before)
            return;
        dly_tsk(1);
    }
    printk("PLYR_THUMB: Cannot wait thumb decode...");
}

// The cells of the page: one an item, as far as the layout has windows; the items past them have
// nowhere to go and are left out, the last cell shown still ending the page.
uint32_t cells_of(const thumb_ctrl_t& c, const disp_vout_dev_t& dev)
{
    return std::min<uint32_t>({c.expected, THUMB_ITEMS, uint32_t(std::max(dev.osd_win_count, 0))});
}

// Every item of the gathered page opened and decoded into its cell.
void show_page(plyr_thumb_ctx_t* p)
{
    thumb_ctrl_t& c = p->c;
    const int v = layout_vout(c);
    if (v < 0) {
        printk("plyr_thumb_open(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", c.vout_use[0],
               c.vout_use[1]);
        thumb_set_sub(p, THUMB_SUB_SHOWN);
        plyr_post_event(HMSG_PLYR_THUMB_PAGE);
        return;
    }
    const disp_vout_dev_t dev = device(v);
    const uint32_t count = cells_of(c, dev);
    const uint32_t before = stills();
    bool substituted = false;
    uint32_t shown = 0;
    for (uint32_t i = 0; i < count; ++i) {
        thumb_item_t& it = c.item[i];
        if (c.subst == THUMB_SUBST_FORCE_STOP && c.force_stop_pic[0]) {
            copy_name(it.name, c.force_stop_pic);
            it.orientation = 0;
            substituted = true;
        }
        opened_t o = open_item(p, it.name, it.value);
        if (!o.ok) {
            thumb_set_sub(p, THUMB_SUB_FAILED);
            if (!c.open_fail_pic[0]) {
                c.subst = THUMB_SUBST_NONE;
                plyr_post_event(HMSG_PLYR_THUMB_PAGE_SUBST);
                return;
            }
            printk("plyr_thumb_open: detcet OPEN_FAIL");
            copy_name(it.name, c.open_fail_pic);
            it.orientation = 0;
            c.page_clean = 0;
            substituted = true;
            thumb_set_sub(p, THUMB_SUB_OPENING);
            o = open_item(p, it.name, 0);
            if (!o.ok) {
                thumb_set_sub(p, THUMB_SUB_FAILED);
                c.subst = THUMB_SUBST_NONE;
                plyr_post_event(HMSG_PLYR_THUMB_PAGE_SUBST);
                return;
            }
        }
        c.cell[i] = fit_cell(dev, dev.osd_win[i], o, it.orientation);
        decode_cell(c.cell[i], count, i, i + 1 == count);
        shown = i + 1;
    }
    if (shown)
        wait_page_decoded(before);
    c.sw_bufs = 0;
    thumb_set_sub(p, THUMB_SUB_SHOWN);
    c.subst = THUMB_SUBST_NONE;
    plyr_post_event(substituted ? HMSG_PLYR_THUMB_PAGE_SUBST : HMSG_PLYR_THUMB_PAGE);
}

} // namespace

uint32_t thumb_get_sub(plyr_thumb_ctx_t* p) { return plyr_guarded_get(PLYR_FLG_THUMB, p->c.sub_state); }

void thumb_set_sub(plyr_thumb_ctx_t* p, uint32_t sub) { plyr_guarded_set(PLYR_FLG_THUMB, p->c.sub_state, sub); }

void thumb_refresh_vouts(plyr_thumb_ctx_t* p) { plyr_vouts_in_use(p->c.vout_use); }

// The bitstream buffer beside the reserves; none when they take all the pool has.
void thumb_make_buffer(plyr_thumb_ctx_t* p)
{
    thumb_ctrl_t& c = p->c;
    plyr_stop_dec_wait_idle();
    const uint64_t need =
        uint64_t(c.reserve_c) + DESC_LEN + (c.reserve_a ? RESERVE_A : 0) + (c.reserve_b ? RESERVE_B : 0);
    uint32_t size = 0;
    const int id = plyr_bits_buffer_create(c.buf_max, need, DESC_LEN, &size);
    if (id > 0) {
        c.bobj = id;
        c.bobj_size = size;
        c.desc_len = DESC_LEN;
    }
    p->d.bobj = c.bobj;
    thumb_refresh_vouts(p);
}

void thumb_stop_decoding(plyr_thumb_ctx_t* p)
{
    thumb_ctrl_t& c = p->c;
    plyr_stop_dec_wait_idle();
    const uint32_t sub = thumb_get_sub(p);
    if (sub >= THUMB_SUB_OPENING && c.bobj > 0) {
        iavobj_delete(c.bobj);
        c.bobj = -1;
        p->d.bobj = -1;
    }
    dly_tsk(10);
    // A page cut short leaves nothing half gathered for the next one.
    c.expected = c.received = 0;
    if (sub != THUMB_SUB_NONE)
        thumb_set_sub(p, THUMB_SUB_READY);
}

void plyr_thumb_add_item(plyr_thumb_ctx_t* p, mw_arg_t block)
{
    thumb_ctrl_t& c = p->c;
    const auto* req = reinterpret_cast<const thumb_page_req_t*>(block);
    if (!req)
        return;
    const thumb_page_req_t r = *req;
    plyr_mpl_rel(const_cast<thumb_page_req_t*>(req));
    const uint32_t sub = thumb_get_sub(p);
    if (sub == THUMB_SUB_NONE) {
        plyr_mpl_rel(r.name);
        return;
    }
    c.busy = 1;
    if (sub == THUMB_SUB_READY || c.bobj <= 0)
        thumb_make_buffer(p);
    else if (c.resets)
        thumb_refresh_vouts(p);
    p->d.stream = r.stream;
    c.req_count_word = uint32_t(r.count_word);
    c.req_name = r.name;
    c.req_choice = uint32_t(r.choice);
    c.req_format_word = r.format_word;

    if (c.bobj <= 0) {
        // No room for a single picture: the page cannot be shown.
        printk("plyr_thumb_image_open(): Cannot open image");
        thumb_set_sub(p, THUMB_SUB_FAILED);
        plyr_post_event(HMSG_PLYR_THUMB_PAGE_SUBST);
    } else {
        if (c.expected == c.received) {
            c.expected = std::clamp<uint32_t>(c.req_count_word & 0xfff, 1, THUMB_ITEMS);
            c.received = 0;
            std::fill(std::begin(c.cell), std::end(c.cell), thumb_cell_t{});
            for (thumb_item_t& it : c.item)
                it.orientation = 0;
            c.page_clean = 1;
            // Outputs may have come and gone since the last page, whatever state it ended in.
            thumb_refresh_vouts(p);
            decode_setup(c);
            iavobj_flush_buffer(c.bobj);
            thumb_set_sub(p, THUMB_SUB_OPENING);
        }
        thumb_item_t& it = c.item[c.received];
        copy_name(it.name, r.name);
        it.orientation = (c.req_count_word >> 12) & 0xf;
        it.value = c.next_value;
        c.next_value = 0;
        if (++c.received == c.expected)
            show_page(p);
    }
    c.req_name = nullptr;
    c.req_count_word = 0;
    c.req_choice = 0;
    plyr_mpl_rel(r.name);
}

void plyr_thumb_vout_changed(plyr_thumb_ctx_t* p, int vout)
{
    thumb_ctrl_t& c = p->c;
    printk("PBMGR multi-scene vout changed");
    thumb_refresh_vouts(p);
    if (vout >= 0 && vout < THUMB_VOUTS && !c.vout_use[vout])
        return;
    if (c.bobj <= 0 || c.expected != c.received || thumb_get_sub(p) != THUMB_SUB_SHOWN)
        return;
    const int v = layout_vout(c);
    if (v < 0) {
        printk("plyr_thumb_vout_changed(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.", c.vout_use[0],
               c.vout_use[1]);
        return;
    }
    decode_setup(c);
    const disp_vout_dev_t dev = device(v);
    const uint32_t count = cells_of(c, dev);
    const uint32_t before = stills();
    for (uint32_t i = 0; i < count; ++i) {
        thumb_cell_t& cell = c.cell[i];
        if (!cell.size)
            continue;
        // The same picture, fitted into the window the new layout has for it.
        const opened_t o{true, cell.data, cell.size, cell.pic_w, cell.pic_h, cell.source_type};
        cell = fit_cell(dev, dev.osd_win[i], o, cell.orientation);
        decode_cell(cell, count, i, i + 1 == count);
    }
    wait_page_decoded(before);
}
