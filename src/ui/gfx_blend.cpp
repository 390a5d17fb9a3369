/*
 * Turns one GUI string or bitmap object into luma, interleaved chroma and alpha planes ready to be
 * mixed into a picture. Gblend_Set_Max_Size builds the kernel pool, Gblend_Config then divides it
 * among the areas and the shared major planes, and gblend_draw only works inside those blocks, so
 * the three have to be called in that order. A draw paints the object into the major planes at
 * content size, then copies or resamples it into the area's other buffer and hands back pointers
 * to it. The major planes are laid out anew by each draw and shared by all areas, so draws must
 * run one after another.
 */
#include "src/ui/gfx_blend.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_resample.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/ui/display.h"
#include "src/ui/gfx_obj.h"
#include "src/ui/gfx_res.h"
#include "src/ui/gfx_text.h"

namespace {

constexpr uint32_t HEAP_POOL = 1;
constexpr PRI DRAW_PRIORITY = 90;
// Together with GB_MAX_ROWS this keeps the size arithmetic small: 4096 x 1440 x 6 is 35389440,
// well inside int32_t.
constexpr int32_t MAX_BOX_WIDTH = 4096;

// pool, raw and size are set together and cleared together, so a pool id of 0 also means that no
// heap block is held.
struct state_t {
    ID pool = 0;
    void* raw = nullptr;  // the memory's block in heap pool 1
    int32_t size = 0;     // bytes of blending memory
    // The index of the area being drawn, or 0xff when no draw is running.
    uint8_t active = 0xff;
    int count = 0;        // configured areas
    gb_area_t areas[GB_AREAS]{};
    gb_area_t major{};    // luma[0], Cb chroma[0], Cr chroma[1], alpha[0]
};

state_t g;

// Takes size + 32 bytes from the blending pool without waiting; the address is rounded up to 32.
int take_block(uint8_t** aligned, void** block, int32_t size)
{
    // Rounding up skips at most 31 bytes, so the 32 extra leave size usable bytes: a block at
    // 0x1004 is used from 0x1020, 28 bytes in. The unrounded address is kept as well because
    // rel_mpl needs the one the pool gave out.
    VP p = nullptr;
    if (g.pool <= 0 || size < 0 || pget_mpl(g.pool, UINT(size) + 32, &p) != E_OK || !p)
        return -1;
    *block = p;
    *aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 31) & ~uintptr_t(31));
    return 0;
}

void give_block(void*& block)
{
    if (!block)
        return;
    if (rel_mpl(g.pool, block) != E_OK)
        printk("ERR: free mpl from gblend buffer");
    // Cleared even when the release failed, so that the same block is not released twice.
    block = nullptr;
}

// Null blocks are skipped, so this also works on an area that was never filled or only partly
// filled. Afterwards capacity and valid are 0, which makes gblend_draw refuse the area.
void give_area(gb_area_t& a)
{
    give_block(a.alpha_block);
    give_block(a.chroma_block);
    give_block(a.luma_block);
    a = gb_area_t{};
}

int32_t largest_free()
{
    // fblksz is the largest contiguous free block, not the sum of free memory, so this is the most
    // that a single take could get. Without a pool the answer is 0.
    T_RMPL r{};
    return g.pool > 0 && ref_mpl(g.pool, &r) == E_OK ? int32_t(r.fblksz) : 0;
}

void fill_chroma(uint8_t* p, int32_t pitch, int32_t rows, uint8_t cb, uint8_t cr)
{
    // Cb goes everywhere first and Cr then overwrites the odd bytes. This relies on an even pitch,
    // which gblend_pitch guarantees, so that each row starts with Cb.
    std::memset(p, cb, size_t(pitch) * size_t(rows));
    if (cr == cb)
        return;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t x = 1; x < pitch; x += 2)
            p[size_t(r) * size_t(pitch) + size_t(x)] = cr;
}

// Interleaved chroma of one buffer from Cb and Cr planes with rows of s bytes, over bw x bh.
void chroma(const gb_area_t& a, int k, const uint8_t* cb, const uint8_t* cr, int32_t s, int32_t bw, int32_t bh)
{
    uint8_t* d = a.chroma[k];
    const size_t p = size_t(a.width);
    // Mode 1 keeps every row: even columns take their Cb sample and odd columns their Cr sample,
    // so a pixel pair shares the left one's Cb and the right one's Cr.
    if (a.chroma_mode == 1) {
        for (int32_t r = 0; r < bh; ++r)
            for (int32_t x = 0; x < bw; ++x)
                d[size_t(r) * p + size_t(x)] = (x & 1 ? cr : cb)[size_t(r) * size_t(s) + size_t(x)];
        return;
    }
    // Other modes turn each 2 x 2 block into one Cb, Cr pair. With s = 64, y = 1 and x = 2 the
    // block starts at 2 * 64 + 4 = 132, its lower row at 196, and the pair lands in bytes 4 and 5
    // of output row 1. An odd last row or column is not visited and keeps the background.
    for (int32_t y = 0; y < bh / 2; ++y)
        for (int32_t x = 0; x < bw / 2; ++x)
            for (int j = 0; j < 2; ++j) {
                const uint8_t* src = j ? cr : cb;
                const size_t top = size_t(2 * y) * size_t(s) + size_t(2 * x), bottom = top + size_t(s);
                d[size_t(y) * p + size_t(2 * x + j)] =
                    gblend_chroma_pick(src[top], src[top + 1], src[bottom], src[bottom + 1]);
            }
}

// One plane of content-width rows resampled to bw x bh at pitch.
void resample(uint8_t* src, int32_t cw, int32_t ch, uint8_t* dst, int32_t pitch, int32_t rows, int32_t bw,
              int32_t bh)
{
    mw_resample_req_t r{};
    r.src_base = src;
    r.src_pitch = cw;
    r.src_height = ch;
    r.dst_base = dst;
    r.dst_pitch = pitch;
    r.dst_height = rows;
    r.src_w = cw;
    r.src_h = ch;
    r.dst_w = bw;
    r.dst_h = bh;
    r.layout = MW_RESAMPLE_PLANE8;
    // A refusal (a source of 1 pixel or less) leaves the plane's background.
    VMP_system_cmd(MW_SYS_RESAMPLE, reinterpret_cast<mw_arg_t>(&r), 0);
}

} // namespace

// Prefers a sample that is really present to a mixture, so coloured edges are not washed out.
// Three equal samples decide at once, two pairs are compared against neutral 0x80, and the rest is
// averaged: 0x80, 0x80, 0x90, 0xa0 gives 0x8c.
uint8_t gblend_chroma_pick(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t avg = uint8_t((unsigned(a) + b + c + d) / 4);
    if (a == b && (a == c || a == d))
        return a;
    if (a == c && a == d)
        return a;
    if (b == c && b == d)
        return b;
    // Of two pairs the one that is not neutral wins.
    if ((a == b && c == d) || (a == d && b == c))
        return a == 0x80 ? c : c == 0x80 ? a : avg;
    // The pairs are columns here, so a and b hold the two values, where the test above compared a
    // with c. Rows of 0x80 0xf0 over 0x80 0xf0 give 0xf0.
    if (a == c && b == d)
        return a == 0x80 ? b : b == 0x80 ? a : avg;
    return avg;
}

void gblend_report(int code, int area, int32_t required, int32_t available)
{
    // The difference is rounded up to 32 bytes, in 64 bits so that the subtraction cannot
    // overflow: 1000 required with 900 available reports 128. Only codes 5 and 6 print the
    // numbers.
    const int32_t shortage = int32_t((int64_t(required) - available + 31) & ~int64_t(31));
    switch (code) {
    case 0: printk("ERR: ================================================="); break;
    case 1: printk("ERR: --------- Gblend_Config Shortage Report ---------"); break;
    case 2: printk("ERR: ------ Gblend_Set_Max_Size Shortage Report ------"); break;
    case 3: printk("ERR:  Gblend ID   Require(total)  Allocated Shortage  "); break;
    case 4: printk("ERR:  Gblend ID   Require(total)    Remain  Shortage  "); break;
    case 5: printk("ERR: [G_BLEND%2d]   %8d      %8d  %8d         ", area, required, available, shortage); break;
    case 6: printk("ERR: [G_MAJOR]     %8d      %8d  %8d            ", required, available, shortage); break;
    case 7: printk("ERR: =================================================\n"); break;
    default: break;
    }
}

int gblend_init()
{
    // Resets the record without releasing anything, so it belongs before the first
    // Gblend_Set_Max_Size.
    g = state_t{};
    return 0;
}

int Gblend_Set_Max_Size(int32_t size)
{
    if (size < 0) {
        printk("ERR: Gblend_Set_Max_Size: size %d", int(size));
        return -1;
    }
    // Adds 192 bytes for each of nine areas and 192 more, then rounds up to 32: a size of 100000
    // becomes 101920. The sum is made in 64 bits so that a size near INT32_MAX is refused below
    // rather than wrapping.
    const int64_t total64 = (int64_t(size) + 192 * 9 + 223) & ~int64_t(31);
    if (total64 > INT32_MAX) {
        printk("ERR: Gblend_Set_Max_Size: size %d", int(size));
        return -1;
    }
    const int32_t total = int32_t(total64);
    // Only a strictly larger pool is kept along with its configured areas; an equal total goes on
    // to rebuild it.
    if (g.size > total)
        return 0;
    if (g.raw) {
        // The areas and the major planes lived in the old memory: they must be configured again.
        for (gb_area_t& a : g.areas)
            a = gb_area_t{};
        g.major = gb_area_t{};
        g.count = 0;
        // The pool is deleted before its memory goes back to the heap, because it lives in that
        // memory. Deleting it ends all blocks at once, which is why the areas above are just
        // cleared.
        del_mpl(g.pool);
        mw_mpl_rel(HEAP_POOL, g.raw);
        // Cleared before the new allocation, so that a failure below leaves a consistent state
        // without memory, which Gblend_Config refuses.
        g.pool = 0;
        g.raw = nullptr;
        g.size = 0;
    }
    void* aligned = nullptr;
    void* raw = nullptr;
    if (mw_mpl_get(HEAP_POOL, &aligned, &raw, uint32_t(total)) < 0) {
        printk("ERR: no blending memory of %d bytes", int(total));
        return -1;
    }
    const T_CMPL c{.mplatr = TA_TPRI, .mplsz = SIZE(total), .mpl = aligned};
    const ER_ID id = acre_mpl(&c);
    // g is still untouched here, so giving back the heap block is all the undoing needed.
    if (id <= 0) {
        mw_mpl_rel(HEAP_POOL, raw);
        printk("ERR: no blending memory pool (%d)", int(id));
        return -1;
    }
    g.pool = ID(id);
    g.raw = raw;
    g.size = total;
    printk("@@@@@@ (G-Blending Buffer) Remain HEAP_MPLID: %d @@@@@@", mw_mpl_chk(HEAP_POOL));
    return 0;
}

int Gblend_Config(int count, const gb_config_t* entries)
{
    if (count < 0 || count > GB_AREAS || (count > 0 && !entries)) {
        printk("ERR: Gblend_Config: %d areas, at most %d", count, GB_AREAS);
        return -1;
    }
    if (g.pool <= 0) {
        printk("ERR: Gblend_Config: no blending memory");
        return -1;
    }
    // Everything taken before goes back first, short areas' blocks included.
    give_area(g.major);
    // Runs over all areas, not just the old count, so none keeps a block when the new count is
    // smaller.
    for (int i = GB_AREAS - 1; i >= 0; --i)
        give_area(g.areas[i]);
    g.count = count;
    bool any_short = false;
    for (int i = 0; i < count; ++i) {
        const gb_config_t& e = entries[i];
        // A skipped entry still occupies its index, but its capacity stays 0 and draws to it fail.
        if (e.size <= 0)
            continue;
        gb_area_t& a = g.areas[i];
        a.fg_alpha = e.fg_alpha;
        a.bg_alpha = e.bg_alpha;
        a.bg_colour = e.bg_colour;
        a.chroma_mode = e.chroma_mode;
        a.capacity = e.size;
        // Six planes share the size: luma, chroma and alpha, each for two buffers. A size of 50000
        // gives u = 8332 and three blocks of 16664 bytes. Rounding down to 4 costs no usable
        // plane, since pitch times rows is a multiple of 1024.
        const int32_t u = (e.size / 6) & ~3;
        int32_t shortage = 0;
        // A failed take does not stop the others, so the report shows the area's whole shortage.
        // Blocks that were obtained stay held until the next configuration.
        if (take_block(&a.luma[0], &a.luma_block, 2 * u) < 0)
            shortage += 2 * u + 32;
        if (take_block(&a.chroma[0], &a.chroma_block, 2 * u) < 0)
            shortage += 2 * u + 32;
        if (take_block(&a.alpha[0], &a.alpha_block, 2 * u) < 0)
            shortage += 2 * u + 32;
        if (shortage == 0) {
            a.valid = 1;
            continue;
        }
        if (!any_short)
            for (int code : {0, 2, 0, 4})
                gblend_report(code, 0, 0, 0);
        any_short = true;
        gblend_report(5, i, shortage, largest_free() - 96);
    }
    if (any_short)
        gblend_report(7, 0, 0, 0);
    // The major planes get what the areas left. Their three takes add 32 bytes each, so 96 of the
    // 192 bytes held back remain spare.
    const int32_t rem = largest_free() - 192;
    if (rem < 192) {
        for (int code : {0, 2, 0, 4})
            gblend_report(code, 0, 0, 0);
        gblend_report(6, 0, 0, 0);
        gblend_report(7, 0, 0, 0);
        return -1;
    }
    // Checked only now, so that a shortage of the major planes is reported in the same run as
    // short areas.
    if (any_short)
        return -1;
    gb_area_t& m = g.major;
    // A quarter for luma, half for Cb and Cr together, a quarter for alpha. A rem of 40000 gives
    // 10000, 20000 and 10000 bytes, just enough for 100 x 100 content, which matches the cw * ch *
    // 4 test in gblend_draw.
    if (take_block(&m.luma[0], &m.luma_block, rem >> 2) < 0 || take_block(&m.chroma[0], &m.chroma_block, rem >> 1) < 0 ||
        take_block(&m.alpha[0], &m.alpha_block, rem >> 2) < 0) {
        give_area(m);
        printk("ERR: Gblend_Config: no major planes of %d bytes", int(rem));
        return -1;
    }
    m.capacity = rem;
    m.valid = 1;
    return 0;
}

int gblend_draw(int a, const gb_draw_t* rec)
{
    if (!rec || !rec->request || !rec->planes || !rec->size)
        return -1;
    if (a < 0 || a >= g.count) {
        printk("ERR: gblend area %d is not configured", a);
        return -1;
    }
    gb_area_t& A = g.areas[a];
    const gb_request_t& q = *rec->request;
    const bool explicit_size = (q.flags & 0xff) != 0;
    gobj_obj_t* o = gobj_layout_obj(0, int(q.id));
    if (!o) {
        printk("ERR: no GUI object %d in gblend_draw", int(q.id));
        return -1;
    }
    const int kind = o->type >> 12;
    int32_t cw = 0, ch = 0, bw = 0, bh = 0;
    const int old_layout = gobj_current_layout(0);
    const gobj_obj_t* root0 = gobj_layout_obj(0, 0);
    if (kind == GOBJ_KIND_STRING) {
        cw = gobj_string_width(uint32_t(o->param), int(q.param));
        ch = int32_t(q.param);
        if (cw < 0)
            return -1;
        gobj_font_find_glyph(0, ch, root0 ? char16_t(root0->colour) : u'?');
        // Without an explicit size the box grows to hold the text: 150 x 24 content with a 100 x
        // 40 request gives 150 x 40.
        bw = explicit_size ? int32_t(q.width) : std::max(int32_t(q.width), cw);
        bh = explicit_size ? int32_t(q.height) : std::max(int32_t(q.height), ch);
    } else if (kind == GOBJ_KIND_BITMAP) {
        // The size comes from the requested layout's own object, and a missing one is refused
        // before the layout is switched, so nothing needs undoing.
        const gobj_obj_t* in = gobj_layout_obj(int(q.param), int(q.id));
        if (!in) {
            printk("ERR: no layout %d of GUI object %d in gblend_draw", int(q.param), int(q.id));
            return -1;
        }
        gobj_use_layout(0, int(q.param));
        cw = in->w;
        ch = in->h;
        bw = explicit_size ? int32_t(q.width) : cw;
        bh = explicit_size ? int32_t(q.height) : ch;
    } else {
        printk("ERR: unsupported GUI type %X in gblend_draw", unsigned(o->type & 0xf000));
        return -1;
    }
    // Undoes the font or layout change made above. Each later exit has to call it; the earlier
    // error returns leave before anything was changed.
    auto restore = [&] {
        if (kind == GOBJ_KIND_STRING) {
            gobj_select_layout_font(0);
        } else {
            gobj_use_layout(0, old_layout);
        }
    };
    // Sizes a request or a resource could make up are held to what the planes and the row
    // tables can carry.
    if (bw <= 0 || bh <= 0 || bw > MAX_BOX_WIDTH || bh > GB_MAX_ROWS || ch > GB_MAX_ROWS || cw > MAX_BOX_WIDTH) {
        printk("ERR: gblend_draw: box %d x %d of content %d x %d out of range", int(bw), int(bh), int(cw), int(ch));
        restore();
        return -1;
    }
    const int32_t pitch = gblend_pitch(bw), rows = gblend_rows(bh);
    bool failed = false;
    int64_t need3 = 0, have3 = 0;
    // Three planes in two buffers make the factor 6: a 150 x 24 box becomes pitch 160 and 32 rows,
    // so 30720 bytes. The 96 bytes added to both reported figures are the slack of the three
    // blocks and do not alter the shortage.
    if (int64_t(A.capacity) < int64_t(pitch) * rows * 6) {
        need3 = int64_t(pitch) * rows * 6 + (A.capacity ? 96 : 0);
        have3 = A.capacity ? A.capacity + 96 : 0;
        for (int code : {0, 1, 0, 3})
            gblend_report(code, 0, 0, 0);
        gblend_report(5, a, int32_t(need3), int32_t(have3));
        gblend_report(7, 0, 0, 0);
        failed = true;
    }
    const gb_area_t& M = g.major;
    if (int64_t(M.capacity) < int64_t(cw) * ch * 4) {
        // When the area was short too, its shortfall and 192 bytes are added, so the report covers
        // what both need from the same pool.
        const int64_t need = int64_t(cw) * ch * 4 + (M.capacity ? 96 : 0) + (failed ? need3 - have3 + 192 : 0);
        const int64_t have = M.capacity ? M.capacity + 96 : 0;
        for (int code : {0, 2, 0, 4})
            gblend_report(code, 0, 0, 0);
        gblend_report(6, 0, int32_t(std::min<int64_t>(need, INT32_MAX)), int32_t(have));
        gblend_report(7, 0, 0, 0);
        failed = true;
    }
    if (!failed && (!A.valid || !M.valid)) {
        // An area whose configuration came out short has no buffers to fill.
        printk("ERR: gblend area %d has no buffers", a);
        failed = true;
    }
    if (failed) {
        restore();
        return -1;
    }

    // The draw runs at its own priority from here until the end. There is no return in between,
    // and one added later would have to restore old_pri.
    PRI old_pri = 0;
    get_pri(TSK_SELF, &old_pri);
    chg_pri(TSK_SELF, DRAW_PRIORITY);
    // A new geometry only moves the second buffer's start within the blocks already held; the
    // capacity test above ensures that both fit. A freshly configured area has width 0 and so
    // always comes through here.
    if (A.width != pitch || A.height != rows) {
        const size_t plane = size_t(pitch) * size_t(rows);
        A.luma[1] = A.luma[0] + plane;
        A.chroma[1] = A.chroma[0] + plane;
        A.alpha[1] = A.alpha[0] + plane;
        A.current = 0;
        A.width = pitch;
        A.height = rows;
        A.valid = 1;
    }
    gb_area_t& major = g.major;
    // Cb and Cr lie back to back in one block, split according to this draw's content size.
    major.chroma[1] = major.chroma[0] + size_t(cw) * size_t(ch);
    major.width = cw;
    major.height = ch;
    g.active = uint8_t(a);

    static disp_osd_buf_t osd;
    const bool have_palette =
        mw_registry().display && mw_display_cmd(DISP_GET_OSD_BUF, 0, reinterpret_cast<mw_arg_t>(&osd)) == 0;
    uint8_t lut[4][256];
    // One table per plane turns a palette index into that plane's byte. The alpha table gives
    // fg_alpha for every index, so whatever the object paints gets the same alpha.
    for (int i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c)
            lut[c][i] = have_palette ? osd.ycc[i][c] : 0;
        lut[3][i] = A.fg_alpha;
    }
    const uint8_t Y = lut[0][A.bg_colour], Cb = lut[1][A.bg_colour], Cr = lut[2][A.bg_colour];
    uint8_t* planes[4] = {major.luma[0], major.chroma[0], major.chroma[1], major.alpha[0]};
    const uint8_t backs[4] = {Y, Cb, Cr, A.bg_alpha};
    const size_t content = size_t(cw) * size_t(ch);
    for (int p = 0; p < 4; ++p)
        std::memset(planes[p], backs[p], content);

    // The object at the planes' origin, plain: no staging, left aligned.
    gobj_obj_t* d = gobj_layout_obj(gobj_current_layout(0), int(q.id));
    if (d && cw > 0 && ch > 0) {
        // The live GUI object is altered for the drawing, so its fields are saved here and put
        // back before the layout is restored.
        const uint16_t sx = d->x, sy = d->y, stype = d->type;
        const uint32_t sclass = d->class_word;
        d->x = d->y = 0;
        d->class_word = 0;
        d->type = uint16_t(d->type & ~0xf0u);
        // The same object is painted four times, once per plane, with only the target and the
        // table changing.
        for (int p = 0; p < 4; ++p) {
            gfx_canvas_t cv{{planes[p], cw, ch, cw}, {0, 0, cw - 1, ch - 1}, lut[p]};
            gobj_draw_object(0, cv, d);
        }
        d->x = sx;
        d->y = sy;
        d->type = stype;
        d->class_word = sclass;
    }
    restore();

    // Switches to the buffer not handed out last. With unchanged geometry, the planes returned by
    // one draw are therefore left alone by the next and refilled by the one after it.
    A.current = A.current > 1 ? 0 : uint8_t(1 - A.current);
    VMP_system_cmd(MW_SYS_WAIT_LINE3, 1, 50);
    const int k = A.current;
    const size_t plane = size_t(pitch) * size_t(rows);
    // The box is at least as large as the content on this path, so the row copies stay inside
    // pitch and rows. They go row by row because the major planes are packed at cw bytes while the
    // output uses pitch.
    if (!explicit_size) {
        std::memset(A.luma[k], Y, plane);
        std::memset(A.alpha[k], A.bg_alpha, plane);
        fill_chroma(A.chroma[k], pitch, rows, Cb, Cr);
        for (int32_t r = 0; r < ch; ++r) {
            std::memcpy(A.luma[k] + size_t(r) * size_t(pitch), major.luma[0] + size_t(r) * size_t(cw), size_t(cw));
            std::memcpy(A.alpha[k] + size_t(r) * size_t(pitch), major.alpha[0] + size_t(r) * size_t(cw), size_t(cw));
        }
        // Box pixels past the content keep the background's chroma.
        chroma(A, k, major.chroma[0], major.chroma[1], cw, cw, ch);
    } else {
        // The luma and alpha planes first serve as scratch space for the resampled Cb and Cr,
        // which avoids further memory. chroma must read them before the real luma and alpha
        // overwrite them below, so this order has to stay.
        std::memset(A.luma[k], Cb, plane);
        std::memset(A.alpha[k], Cr, plane);
        resample(major.chroma[0], cw, ch, A.luma[k], pitch, rows, bw, bh);
        resample(major.chroma[1], cw, ch, A.alpha[k], pitch, rows, bw, bh);
        fill_chroma(A.chroma[k], pitch, rows, Cb, Cr);
        chroma(A, k, A.luma[k], A.alpha[k], pitch, bw, bh);
        std::memset(A.luma[k], Y, plane);
        std::memset(A.alpha[k], A.bg_alpha, plane);
        resample(major.luma[0], cw, ch, A.luma[k], pitch, rows, bw, bh);
        resample(major.alpha[0], cw, ch, A.alpha[k], pitch, rows, bw, bh);
    }
    *rec->planes = {A.luma[k], A.chroma[k], A.alpha[k]};
    *rec->size = {pitch, rows};
    g.active = 0xff;
    chg_pri(TSK_SELF, old_pri);
    return 0;
}

// Checked against GB_AREAS rather than the configured count, so an unconfigured area yields a
// cleared record. The pointer refers to live state, which later calls change.
const gb_area_t* gblend_area(int area) { return area >= 0 && area < GB_AREAS ? &g.areas[area] : nullptr; }
int32_t gblend_memory_size() { return g.size; }
int gblend_pool() { return g.pool; }
