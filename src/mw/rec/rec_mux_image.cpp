// The movie mux manager's picture side: image contexts for photos taken during a recording,
// pictures in a movie and still MJPEG series, and the writing of their pictures into files.
#include <algorithm>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_mux_thm.h"
#include "src/mw/rec/rec_mux_util.h"
#include "src/mw/rec/rec_still_capture.h"

namespace {

using namespace mmgr_util;

constexpr uint32_t FREE_MARGIN_KB = 1024;
constexpr uint32_t SILENT_EXTRA = 0xc800;
constexpr uint32_t ABORT_MS_PER_PICTURE = 300;
constexpr uint32_t DSP_FRAME_MS = 33;
constexpr uint32_t WALK_MAX = 60000;
constexpr uint32_t MODE_PIV = 2;
constexpr uint32_t PROCESS_PICTURE = 9;
constexpr uint32_t PROCESS_PIV = 2;
constexpr uint32_t RAW_TAKEN_ARG = 0x80000;
constexpr uint32_t FRAME_TYPE_JPEG = 5;

mmgr_image_ctx_t& image_ctx(mw_mmgr_inst_t* in) { return *static_cast<mmgr_image_ctx_t*>(in->ctx); }


// The next picture of the object not yet taken (skipping those marked dropped), or null.
bits_info_t* next_picture(int obj, uint32_t from = 1)
{
    const iavobj_t* o = iavobj_get(obj);
    if (!o)
        return nullptr;
    const uint32_t n = std::min<uint32_t>(uint32_t(std::max(o->filled, 0)), WALK_MAX);
    for (uint32_t i = from; i <= n; ++i) {
        bits_info_t* d = iavobj_peek_next_frame(obj, i);
        if (!d)
            return nullptr;
        if (!is_dropped(*d))
            return d;
    }
    return nullptr;
}

// A picture in a movie travels in the stream's own object between the coded frames, which the
// movie context takes: the next JPEG picture not yet taken, or the end or empty descriptor that
// stops the search; null when the walk finds neither.
bits_info_t* next_piv(int obj)
{
    const iavobj_t* o = iavobj_get(obj);
    if (!o)
        return nullptr;
    const uint32_t n = std::min<uint32_t>(uint32_t(std::max(o->filled, 0)), WALK_MAX);
    for (uint32_t i = 1; i <= n; ++i) {
        bits_info_t* d = iavobj_peek_next_frame(obj, i);
        if (!d || bits_info_no_data(*d))
            return d;
        if (!is_dropped(*d) && (d->len_type & 7) == FRAME_TYPE_JPEG)
            return d;
    }
    return nullptr;
}

// The picture in a movie is over: its context goes back and the recorder may take the next.
void piv_over(mw_mmgr_inst_t* in)
{
    recorder_set_flags(MMGR_FLAG_IMAGE_IDLE);
    in->state = MMGR_ST_IDLE;
    mmgr_rec_link_t& l = link_of(in);
    l.piv_active = 0;
    if (l.piv_busy)
        *l.piv_busy = 0;
    rel_image_context(in);
}

// The context's shot is over: its object goes, the recorder hears it, the context goes back.
void finish_shot(mw_mmgr_inst_t* in, bool delete_object, bool picture_done_bit)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    const bool silent = in->silent != 0;
    if (delete_object && c.bits > 0)
        iavobj_delete(c.bits);
    recorder_set_flags(MMGR_FLAG_STREAM0_IDLE);
    in->state = MMGR_ST_IDLE;
    if (picture_done_bit && !silent)
        set_inst_flag(in, MMGR_INST_PIC_DONE);
    rel_image_context(in);
}

// The format operations and a format context on the image record.
bool take_format(mw_mmgr_inst_t* in)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    const mw_format_impl_t* f = nullptr;
    if (mw_format_cmd(FMT_CMD_GET_OPS, mw_arg_t(c.format_id), reinterpret_cast<mw_arg_t>(&f)) < 0 || !f)
        return false;
    ctx_format_t* x = fmt_ctx_get();
    if (!x)
        return false;
    x->ctx_type = MMGR_CTX_IMAGE;
    x->rec = &c.image;
    x->inst = nullptr;
    in->fmt = f;
    in->fctx = x;
    return true;
}

void image_name(mmgr_image_ctx_t& c, const char16_t* src)
{
    std::fill(std::begin(c.name), std::end(c.name), u'\0');
    for (int i = 0; src && src[i] && i < MMGR_NAME_UNITS - 1; ++i)
        c.name[i] = src[i];
}

void fallback_name(mmgr_image_ctx_t& c)
{
    char16_t name[MMGR_NAME_UNITS] = u"TAVB0001.";
    for (int i = 0; c.ext[i] && i < 5; ++i)
        name[9 + i] = c.ext[i];
    image_name(c, name);
}

// The picture record the muxer reads: the object, its ring and the sizes.
void fill_image(mmgr_image_ctx_t& c)
{
    c.image = fmt_image_t{};
    c.image.iavobj = uint32_t(c.bits);
    c.image.bits_start = c.bits_start;
    c.image.bits_end = c.bits_end;
    c.image.width = c.width;
    c.image.height = c.height;
    c.image.thm_width = c.thm_width;
    c.image.thm_height = c.thm_height;
    // Pictures in a movie and MJPEG stills share their object with pictures already taken: the
    // muxer looks for the oldest picture not taken and marks it taken rather than removing any.
    c.image.capture_class = c.mode;
    std::copy(std::begin(c.name), std::end(c.name), c.image.file_name);
}

using one_picture_t = mmgr_picture_file_t;

int write_one(mw_mmgr_inst_t* in, const one_picture_t& how) { return mmgr_write_picture_file(in, how); }

} // namespace

int mmgr_write_picture_file(mw_mmgr_inst_t* in, const mmgr_picture_file_t& how)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    if (!take_format(in)) {
        printk("%s format open fail", how.tag);
        return MMGR_ERR_MUXER;
    }
    const mw_stream_ops_t* ops = stream_ops(c.stream_impl);
    mw_stream_t* sctx = ops ? mw_stream_ctx_alloc() : nullptr;
    c.stream = {ops, sctx};
    const bool on_file = is_file_stream(ops);
    int result = MMGR_OK;
    char16_t name[MMGR_NAME_UNITS] = {};
    auto done = [&](int r) {
        if (sctx)
            mw_stream_ctx_free(sctx);
        c.stream = fmt_stream_ref_t{};
        release_format(in);
        return r;
    };
    if (!sctx)
        return done(MMGR_ERR_IO);
    if (on_file && how.name) {
        image_name(c, how.name);
    } else if (on_file) {
        if (dmf_create_file(DMF_VR_PHOTO, c.ext, name, MMGR_NAME_UNITS, 0) < 0) {
            printk("%s DMF create fail", how.tag);
            return done(MMGR_ERR_NAME);
        }
        image_name(c, name);
    } else {
        fallback_name(c);
    }
    fill_image(c);
    c.image.three_jpeg = how.screennail ? 1 : 0;
    c.image.stream = c.stream;
    // A file written anew goes again when its picture cannot be written; one added to is kept.
    const char16_t* open_mode = how.open_mode ? how.open_mode : u"w";
    const bool fresh = on_file && open_mode[0] == u'w';
    if (ops->open(sctx, c.name, open_mode) < 0) {
        printk("%s stream open fail", how.tag);
        if (fresh)
            VMP_dmf_del_file(DMF_VR_PHOTO, c.name);
        return done(MMGR_ERR_IO);
    }
    if (in->fmt->open(in->fctx) < 0) {
        printk("%s format open fail", how.tag);
        ops->close(sctx);
        if (fresh)
            VMP_dmf_del_file(DMF_VR_PHOTO, c.name);
        return done(MMGR_ERR_MUXER);
    }
    if (how.mjpeg)
        post_app(MMGR_APP_MJPEG_WRITTEN);
    // Where pictures stay until given back, the muxer may look as far as the walk for the next one.
    const iavobj_t* o = c.mode == MODE_PIV ? iavobj_get(c.bits) : nullptr;
    const uint32_t count = o ? std::min<uint32_t>(uint32_t(std::max(o->filled, 0)), WALK_MAX) : 1;
    int p = in->fmt->process(in->fctx, how.process_mode, mw_arg_t(count), 0);
    // The first call keeps the thumbnail's place and writes the screen-nail and the main picture;
    // the second puts the thumbnail into that place.
    if (how.screennail && p >= 0)
        p = in->fmt->process(in->fctx, how.process_mode, mw_arg_t(count), 0);
    if (p < 0 && !(how.mjpeg && p == -2)) {
        printk("%s format process fail", how.tag);
        result = MMGR_ERR_MUXER;
    }
    if (in->fmt->close(in->fctx) < 0 && result == MMGR_OK) {
        printk("%s format close fail", how.tag);
        result = MMGR_ERR_MUXER;
    }
    if (ops->close(sctx) < 0 && result == MMGR_OK) {
        printk("%s stream close fail", how.tag);
        result = MMGR_ERR_IO;
    }
    if (ops->func && ops->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(c.name)) < 0 && result == MMGR_OK) {
        printk("%s MW_STREAM_WAIT_FREE fail", how.tag);
        result = MMGR_ERR_IO;
    }
    if (how.mjpeg && p == -2 && result == MMGR_OK) {
        VMP_dmf_del_file(DMF_VR_PHOTO, c.name);
        return done(-2);
    }
    return done(result);
}

namespace {

// Pictures in a movie (0x50000001): each picture one file. The muxer writes the oldest JPEG
// picture of the object not yet taken, which is then marked taken; the movie context gives it
// back to the DSP in its turn. The end of the stream is the movie's as well and stays unmarked.
int piv_ready(mw_mmgr_inst_t* in)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    const one_picture_t how{" mmgr_piv_data_ready2:", PROCESS_PIV, false};
    for (;;) {
        bits_info_t* d = next_piv(c.bits);
        if (!d)
            return MMGR_OK;
        if (is_end(*d)) {
            piv_over(in);
            return MMGR_OK;
        }
        if (bits_info_no_data(*d))
            return MMGR_OK;
        if (in->state == MMGR_ST_ARMED)
            in->state = MMGR_ST_WRITING;
        const int r = write_one(in, how);
        d->pts = MMGR_TAKEN_MARK;
        if (r != MMGR_OK) {
            piv_over(in);
            return r;
        }
        // One picture was asked for: once it is written the context is free for the next.
        if (c.expected > 0 && --c.expected == 0) {
            piv_over(in);
            return MMGR_OK;
        }
    }
}

// Whether the object's next frames hold n pictures' data (the muxer takes them from its start).
bool frames_ready(int obj, uint32_t n)
{
    for (uint32_t i = 1; i <= n; ++i) {
        const bits_info_t* d = iavobj_peek_next_frame(obj, i);
        if (!d || is_end(*d) || bits_info_no_data(*d))
            return false;
    }
    return true;
}

// Whether the DSP's end descriptor is among the object's frames from the at-th unread one on
// (pictures the context did not write, such as a screen-nail pair, may lie before it).
bool series_ended(int obj, uint32_t at)
{
    const iavobj_t* o = iavobj_get(obj);
    if (!o)
        return true;
    const uint32_t n = std::min<uint32_t>(uint32_t(std::max(o->filled, 0)), WALK_MAX);
    for (uint32_t i = std::max<uint32_t>(at, 1); i <= n; ++i)
        if (const bits_info_t* d = iavobj_peek_next_frame(obj, i); d && is_end(*d))
            return true;
    return false;
}

// The DSP ends a series with an end descriptor a frame after its last picture: the object goes
// only once that is written (or the time of a picture has passed), so that the DSP never writes
// into memory given back, and the end of this session is never counted into the object of the
// next capture the freed memory lets start.
void wait_series_end(int obj, uint32_t at)
{
    for (uint32_t waited = 0; waited <= ABORT_MS_PER_PICTURE; waited += DSP_FRAME_MS) {
        if (series_ended(obj, at))
            return;
        dly_tsk(DSP_FRAME_MS);
    }
}

// Still MJPEG series (0x50000005): each picture one file, the series told as it starts and ends.
// Written and refused pictures are marked taken, so the muxer's oldest untaken picture is the
// next one; they leave the object in the task's release step.
int mjpeg_ready(mw_mmgr_inst_t* in)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    const one_picture_t how{" mmgr_c_image_data_ready:", PROCESS_PIV, true};
    for (;;) {
        bits_info_t* d = next_picture(c.bits, c.written + 1);
        if (!d)
            return MMGR_OK;
        if (is_end(*d)) {
            d->pts = MMGR_TAKEN_MARK;
            finish_shot(in, true, false);
            return MMGR_OK;
        }
        if (bits_info_no_data(*d))
            return MMGR_OK;
        if (in->state == MMGR_ST_ARMED) {
            in->state = MMGR_ST_WRITING;
            if (!in->silent)
                set_inst_flag(in, MMGR_INST_MJPEG_STARTED);
        }
        printk("mmgr_c_image_data_ready %d %d %d", int(c.expected), int(c.written), int(bits_info_len(*d)));
        const int r = write_one(in, how);
        d->pts = MMGR_TAKEN_MARK;
        if (r != MMGR_OK && r != -2) {
            // The series cannot go on: the recorder hears that it is over, so the capture returns
            // to the live picture instead of waiting for pictures never written, and what the DSP
            // still sends is dropped up to its end (the object goes only then). The next capture
            // waits for the IAV memory bit the abort gives back.
            post_rec_event(in, MMGR_REC_EV_MJPEG_DONE);
            mmgr_abort_image(in);
            return r;
        }
        ++c.written;
        if (r == -2)
            continue;
        if (c.expected > 0)
            --c.expected;
        if (c.expected == 0) {
            const bool silent = in->silent != 0;
            wait_series_end(c.bits, c.written + 1);
            iavobj_clear_notify(c.bits);
            iavobj_clear_mem_out(c.bits);
            iavobj_delete(c.bits);
            recorder_set_flags(MMGR_FLAG_STREAM0_IDLE);
            in->state = MMGR_ST_IDLE;
            if (!silent)
                set_inst_flag(in, MMGR_INST_MJPEG_DONE);
            post_rec_event(in, MMGR_REC_EV_MJPEG_DONE);
            post_app(MMGR_APP_PICTURE_IDLE);
            rel_image_context(in);
            return MMGR_OK;
        }
    }
}

// A JPEG shot (kinds 0 and 2): room on the card, then the pictures.
int jpeg_ready(mw_mmgr_inst_t* in, uint32_t n)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    if (is_file_stream(stream_ops(c.stream_impl))) {
        if (mw_get_active_drive_idx() < 0) {
            printk("No card present");
            return mmgr_abort_image(in);
        }
        const bits_info_t* d = next_picture(c.bits, c.written + 1);
        if (!d || bits_info_no_data(*d))
            return mmgr_write_images(in, n);
        uint32_t size = bits_info_len(*d);
        uint32_t thm = 0;
        if (c.kind == MMGR_PIC_JPEG_THM) {
            if (const bits_info_t* t = iavobj_peek_next_frame(c.bits, c.written + 2); t && !bits_info_no_data(*t))
                thm = bits_info_len(*t);
            size += thm;
        }
        const auto free_kb = uint32_t(std::max(mw_get_cur_freespace(), 0));
        if (free_kb < size / 1024 + FREE_MARGIN_KB) {
            printk("encoded jpeg size > freespace!");
            if (!in->silent)
                post_rec_event(in, MMGR_REC_EV_NO_ROOM);
            mmgr_abort_image(in);
            return MMGR_OK;
        }
        if (c.kind == MMGR_PIC_JPEG_THM) {
            const uint32_t counted = in->silent ? size - thm + SILENT_EXTRA : size;
            const int32_t buf = iavobj_get_bits_size(c.bits);
            if (buf > 0 && counted > uint32_t(buf)) {
                printk(" MMGR: Bitstream buffer < Picture size!");
                mmgr_abort_image(in);
                return MMGR_OK;
            }
        }
    }
    const int r = mmgr_write_images(in, n);
    return r;
}

// The raw capture's pictures stay in the DSP's memory: their places go to the recorder, where
// the raw picture's caller reads them.
void take_raw_picture()
{
    const uint32_t raw = iav_get_raw_pic_addr();
    uint32_t y = 0, uv = 0, pitch = 0;
    iav_get_encode_yuv_info(&y, &uv, &pitch);
    const auto known = [](uint32_t a) { return a == REC_NO_FRAME ? 0u : a; };
    printk("MMGR_RAWADDR=%x MMGR_Y_ADDR=%x MMGR_UV_ADDR=%x", unsigned(raw), unsigned(y), unsigned(uv));
    mw_rec_set_raw_yuv_addr(known(raw), known(y), known(uv));
}

int picture(mw_mmgr_inst_t* in, uint32_t n)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    switch (c.kind) {
    case MMGR_PIC_RAW:
        if (in->state == MMGR_ST_ARMED) {
            in->state = MMGR_ST_WRITING;
            set_inst_flag(in, MMGR_INST_PIC_STARTED);
        }
        take_raw_picture();
        recorder_set_flags(MMGR_FLAG_STREAM0_IDLE);
        post_rec_event(in, MMGR_REC_EV_PICTURE_DONE, RAW_TAKEN_ARG);
        recorder_set_flags(MMGR_FLAG_RAW_DONE);
        set_inst_flag(in, MMGR_INST_PIC_STARTED | MMGR_INST_PIC_DONE);
        in->state = MMGR_ST_IDLE;
        release_format(in);
        rel_image_context(in);
        return MMGR_OK;
    case MMGR_PIC_SIGNAL:
        printk("MMGR_IMAGE_SIGNAL_FCTL");
        recorder_set_flags(MMGR_FLAG_STREAM0_IDLE);
        in->state = MMGR_ST_IDLE;
        release_format(in);
        rel_image_context(in);
        return MMGR_OK;
    case MMGR_PIC_FLUSH:
        printk("MMGR_IMAGE_FLUSH_BUFFER");
        return mmgr_abort_image(in);
    default:
        if (mmgr_is_rec_thm(c))
            return mmgr_write_rec_thm(in, n);
        return jpeg_ready(in, n);
    }
}

} // namespace

int mmgr_write_images(mw_mmgr_inst_t* in, uint32_t n)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    const bool silent = in->silent != 0;
    // Each picture of a burst is a capture of its own, in an object of its own that goes once the
    // picture is written: kept, the burst's third picture would find no memory.
    const bool burst = c.burst_index != 0;
    const uint32_t per_picture = c.kind != MMGR_PIC_JPEG_THM ? 1 : c.screennail ? 4 : 2;
    if (in->state == MMGR_ST_ARMED)
        in->state = MMGR_ST_WRITING;
    for (;;) {
        bits_info_t* d = next_picture(c.bits, c.written + 1);
        if (!d)
            return MMGR_OK;
        if (is_end(*d) || (bits_info_no_data(*d) && n == MMGR_DRAIN)) {
            finish_shot(in, true, true);
            return MMGR_OK;
        }
        if (bits_info_no_data(*d))
            return MMGR_OK;
        // A picture with a screen-nail is written once its four frames are all there.
        if (c.screennail && n != MMGR_DRAIN && !frames_ready(c.bits, per_picture))
            return MMGR_OK;
        mmgr_picture_file_t how{"mmgr_write_images:", PROCESS_PICTURE, false};
        how.screennail = c.screennail != 0;
        const int r = write_one(in, how);
        if (r != MMGR_OK) {
            mmgr_abort_image(in);
            return r;
        }
        // The main picture and its thumbnail leave the object in the task's release step.
        for (uint32_t i = 0; i < per_picture; ++i)
            if (bits_info_t* p = iavobj_peek_next_frame(c.bits, 1 + c.written))
                if (!bits_info_no_data(*p))
                    ++c.written;
        if (c.expected > 0)
            --c.expected;
        if (c.expected == 0) {
            wait_series_end(c.bits, c.written + 1);
            if (!silent)
                post_rec_event(in, MMGR_REC_EV_PICTURE_DONE);
            finish_shot(in, true, !burst);
            post_app(MMGR_APP_PICTURE_IDLE);
            return MMGR_OK;
        }
    }
}

// Every picture still coming is dropped, up to the end of the shot or the time it may take.
void mmgr_drain_shot(mmgr_image_ctx_t& c)
{
    const uint32_t budget = std::max<uint32_t>(c.expected, 1) * ABORT_MS_PER_PICTURE;
    for (uint32_t waited = 0; c.bits > 0 && waited <= budget;) {
        bits_info_t* d = iavobj_peek_next_frame(c.bits, 1);
        if (d && is_end(*d))
            break;
        if (!d || bits_info_no_data(*d)) {
            dly_tsk(DSP_FRAME_MS);
            waited += DSP_FRAME_MS;
            continue;
        }
        printk("size=%x %x %x", unsigned(bits_info_len(*d)), unsigned(d->frame_num), unsigned(d->len_type & 0xff));
        // A descriptor the object has not counted as filled yet cannot be removed: wait for it
        // as for an empty one, so the drop stays within its time.
        if (iavobj_remove_next_frame(c.bits) < 0) {
            dly_tsk(DSP_FRAME_MS);
            waited += DSP_FRAME_MS;
        }
    }
}

void mmgr_image_name(mmgr_image_ctx_t& c, const char16_t* name) { image_name(c, name); }

void mmgr_fill_image(mmgr_image_ctx_t& c) { fill_image(c); }

int mmgr_abort_image(mw_mmgr_inst_t* in)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    const bool silent = in->silent != 0;
    if (in->state != MMGR_ST_IDLE && !silent)
        set_inst_flag(in, MMGR_INST_PIC_STARTED);
    mmgr_drain_shot(c);
    if (c.bits > 0)
        iavobj_delete(c.bits);
    c.bits = 0;
    c.written = 0;
    in->state = MMGR_ST_IDLE;
    if (!silent) {
        set_inst_flag(in, MMGR_INST_PIC_DONE);
        post_rec_event(in, MMGR_REC_EV_PICTURE_DONE);
    }
    release_format(in);
    rel_image_context(in);
    recorder_set_flags(MMGR_FLAG_STREAM0_IDLE);
    post_app(MMGR_APP_PICTURE_IDLE);
    return MMGR_OK;
}

int mmgr_image_func(uint32_t code, uintptr_t arg, mw_mmgr_inst_t* in)
{
    if (!in || in->ctx_type != MMGR_CTX_IMAGE || !in->ctx)
        return MMGR_OK;
    mmgr_image_ctx_t& c = image_ctx(in);
    switch (code) {
    case MMGR_MSG_ARM_PHOTO:
    case MMGR_MSG_ARM_PIV:
    case MMGR_MSG_ARM_MJPEG:
        if (in->state != MMGR_ST_IDLE)
            return MMGR_OK;
        in->start_cmd = code;
        if (code == MMGR_MSG_ARM_PIV)
            recorder_clear_flags(MMGR_FLAG_IMAGE_IDLE);
        else if (code == MMGR_MSG_ARM_MJPEG)
            recorder_clear_flags(MMGR_FLAG_STREAM0_IDLE);
        in->state = MMGR_ST_ARMED;
        return MMGR_OK;
    case MMGR_MSG_STOP_PIV:
        printk("mmgr stop piv capture");
        recorder_set_flags(MMGR_FLAG_IMAGE_IDLE);
        in->state = MMGR_ST_IDLE;
        rel_image_context(in);
        return MMGR_OK;
    case MMGR_MSG_VIDEO_READY:
        // The coded frames beside a picture in a movie are the movie context's.
        if (in->state == MMGR_ST_IDLE || c.mode == MODE_PIV)
            return MMGR_OK;
        return picture(in, uint32_t(arg));
    case MMGR_MSG_PIV_READY:
        if (in->state == MMGR_ST_IDLE)
            return MMGR_OK;
        // The DSP tells the pictures of a still with this code too (0xffff at their end): a
        // photo's context takes them as its pictures.
        if (c.mode != MODE_PIV)
            return picture(in, uint32_t(arg));
        if (in->start_cmd != MMGR_MSG_ARM_PIV)
            return MMGR_OK;
        printk("[ [ [IMAGE PIV DATA READY %d] ] ] %x", int(arg), unsigned(c.bits));
        return piv_ready(in);
    case MMGR_MSG_MJPEG_READY:
        printk("mmgr MJPEG data ready %d", int(arg));
        if (c.mode != MODE_PIV || in->state == MMGR_ST_IDLE || in->start_cmd != MMGR_MSG_ARM_MJPEG)
            return MMGR_OK;
        return mjpeg_ready(in);
    default:
        return MMGR_OK;
    }
}

namespace {

// The fields every picture set-up copies from the request.
mw_mmgr_inst_t* take_image(mw_mmgr_pool_t* pool, const mmgr_image_req_t* req)
{
    if (!pool || !req)
        return nullptr;
    mw_mmgr_inst_t* in = mw_mmgr_get_image_context(pool);
    if (!in)
        return nullptr;
    mmgr_image_ctx_t& c = image_ctx(in);
    c.format_id = req->format_id;
    c.stream_impl = req->stream_id;
    for (int i = 0; i < 5; ++i)
        c.ext[i] = req->ext[i];
    c.ext[5] = 0;
    c.width = req->width;
    c.height = req->height;
    c.bits = req->bits;
    return in;
}

void object_range(mmgr_image_ctx_t& c)
{
    iavobj_buf_info_t b{};
    if (iavobj_bits_buf_info(c.bits, &b) == 0) {
        c.bits_start = b.bits_start;
        c.bits_end = b.bits_limit + 1;
    }
}

// Pictures written beside a movie (one per file, small thumbnail, no size bound of their own):
// pictures in a movie and still MJPEG arm their context alike.
void arm_movie_pictures(mmgr_image_ctx_t& c, uint8_t kind, uint32_t expected)
{
    c.kind = kind;
    c.mode = MODE_PIV;
    c.new_file = 1;
    c.two_part = 0;
    c.screennail = 0;
    c.expected = expected;
    c.written = 0;
    c.thm_width = 160;
    c.thm_height = 120;
    c.bytes_per_picture = 0xffffff;
    object_range(c);
    c.burst_index = 0;
}

} // namespace

int mmgr_init_photo(mw_mmgr_pool_t* pool, const mmgr_image_req_t* req)
{
    mw_mmgr_inst_t* in = take_image(pool, req);
    if (!in) {
        printk("mmgr_init_photo: unable to get context");
        return -1;
    }
    mmgr_image_ctx_t& c = image_ctx(in);
    c.reset_word[0] = 0;
    c.kind = req->kind & 0x7f;
    in->silent = (req->kind & 0x80) ? 1 : 0;
    c.expected = req->count;
    c.thm_width = req->thm_width;
    c.thm_height = req->thm_height;
    c.new_file = req->from_memory == 0 ? 1 : 0;
    if (req->from_memory && pool->rec.rec_thm)
        VMP_dmf_get_cur_file(DMF_VR_MOVIE, c.name, MMGR_NAME_UNITS);
    c.two_part = req->into_current;
    c.screennail = c.kind == MMGR_PIC_JPEG_THM && req->screennail ? 1 : 0;
    if (c.kind == MMGR_PIC_JPEG_THM) {
        object_range(c);
    } else {
        c.bits_start = 0xc0000000u;
        c.bits_end = 0xcfffffffu;
    }
    c.bytes_per_picture = uint32_t(req->width) * req->height * 2;
    c.reset_word[1] = 0;
    const mw_rec_core_t& core = mw_rec_core();
    c.burst_index = core.burst_count ? uint8_t(core.burst_param - core.burst_count) : 0;
    return 0;
}

int mmgr_init_piv(mw_mmgr_pool_t* pool, const mmgr_image_req_t* req)
{
    mw_mmgr_inst_t* in = take_image(pool, req);
    if (!in) {
        printk(" mmgr_init_piv get context fail");
        return 0;
    }
    arm_movie_pictures(image_ctx(in), req->kind, 1);
    return 0;
}

int mmgr_init_still_mjpeg(mw_mmgr_pool_t* pool, const mmgr_image_req_t* req, uint32_t frames)
{
    mw_mmgr_inst_t* in = take_image(pool, req);
    if (!in) {
        printk(" mmgr_init_still_mjpeg get context fail");
        return -1;
    }
    arm_movie_pictures(image_ctx(in), req->kind, frames);
    return 0;
}

void mmgr_object_range(mmgr_image_ctx_t& c) { object_range(c); }
