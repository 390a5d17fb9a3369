// The encode side of the DSP's media work: preprocessing size and rate, the H.264 stream set-up,
// start and stop, and the frame loop that develops the scene and feeds the encoder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_ucode.h"

namespace sim {
namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

std::string format(const char* fmt, auto... a)
{
    char line[160];
    std::snprintf(line, sizeof line, fmt, a...);
    return line;
}

} // namespace

frame_rate frame_rate_of_code(uint32_t code)
{
    if (code <= 1)
        return {30000, 1001};
    if (code <= 3)
        return {60000, 1001};
    return {code, 1};
}

frame_rate vin_rate_of_code(uint32_t code)
{
    if (code == 0)
        return {30000, 1001};
    if (code == 1)
        return {60000, 1001};
    return {code, 1};
}

dsp_media::dsp_media(logger l) : log(std::move(l)), world(std::make_unique<scene_stage>())
{
    world->set_before_change([this] { settle(); });
}

void dsp_media::settle()
{
    if (!ahead.worker.joinable())
        return;
    ahead.worker.join();
    ahead.done = true;
}

sim_time dsp_media::frame_period() const { return sim_time(SEC) * vin_rate.den / vin_rate.num; }

void dsp_media::video_preproc(const uint8_t* c)
{
    const uint32_t code = c[7] | uint32_t(c[59]) << 7;
    const uint16_t ew = get16(c + 16), eh = get16(c + 18), mw = get16(c + 12), mh = get16(c + 14);
    if (code > 240 || ew < 16 || eh < 16 || ew > 4096 || eh > 2304 || ew % 2 || eh % 2) {
        log(format("dsp: video preprocessing refused: %ux%u at rate code %u", ew, eh, code));
        return;
    }
    vin_rate = vin_rate_of_code(code);
    enc_w = ew;
    enc_h = eh;
    main_w = mw >= 16 ? mw & ~1 : ew;
    main_h = mh >= 16 ? mh & ~1 : eh;
}

void dsp_media::h264_setup(const uint8_t* c)
{
    if (c[3] != 0) // a second stream: not coded by this model
        return;
    h264_config cfg;
    cfg.M = c[5] ? c[5] : 1;
    cfg.N = c[6] ? c[6] : 15;
    cfg.bitrate = ucode::get32(c + 8);
    cfg.idr_interval = std::max(1u, ucode::get32(c + 48));
    enc_rate = frame_rate_of_code(c[42] & 0x7f);
    if (!vid_fifo.set(ucode::get32(c + 24), ucode::get32(c + 28), ucode::get32(c + 32), ucode::get32(c + 36))) {
        log("dsp: h264 encode setup refused: bitstream FIFO not usable");
        vid_setup = false;
        return;
    }
    const uint32_t mb_base = ucode::get32(c + 56) & 0x0fffffffu, mb_limit = ucode::get32(c + 60) & 0x0fffffffu;
    cfg.cavlc = mb_base != 0 && mb_limit != 0;
    if (cfg.cavlc && !cavlc_ring.set(mb_base, mb_limit)) {
        log(format("dsp: h264 encode setup refused: macroblock ring 0x%x-0x%x not usable", mb_base, mb_limit));
        vid_setup = false;
        return;
    }
    h264 = cfg;
    vid_setup = true;
}

void dsp_media::h264_encode(const uint8_t* c)
{
    if (c[3] != 0)
        return;
    if (!vid_setup) {
        log("dsp: h264 encode without a set-up: ignored");
        return;
    }
    if (enc.is_open())
        return; // already encoding
    if (mjpeg_on || stills_left) {
        log("dsp: h264 encode refused: the JPEG encoder is busy");
        return;
    }
    h264_config cfg = h264;
    cfg.width = enc_w;
    cfg.height = enc_h;
    cfg.fps_num = enc_rate.num;
    cfg.fps_den = enc_rate.den;
    cfg.threads = encoder_threads;
    // The VUI the encode command carries goes into the sequence parameter set: bit 0 enables
    // it, bit 1 the aspect ratio information, bit 4 the video signal type (bit 5 its full
    // range), bit 6 the colour description.
    const uint16_t vui = get16(c + 48);
    if ((vui & 0x1) && (vui & 0x2)) {
        const h264_sar sar = h264_sar_of_idc(c[50], get16(c + 52), get16(c + 54));
        cfg.sar_w = sar.w;
        cfg.sar_h = sar.h;
    }
    cfg.signal_type = (vui & 0x1) && (vui & 0x10);
    cfg.full_range = vui & 0x20;
    cfg.colour_description = vui & 0x40;
    cfg.video_format = c[56] & 7;
    cfg.colour_primaries = c[57], cfg.transfer = c[58], cfg.matrix = c[59];
    std::string why;
    if (!enc.open(cfg, why)) {
        log("dsp: h264 encode refused: " + why);
        return;
    }
    // Input frames per coded frame: the input rate over the stream's rate, at least 1.
    const uint64_t a = uint64_t(vin_rate.num) * enc_rate.den, b = uint64_t(enc_rate.num) * vin_rate.den;
    enc_every = uint32_t(std::max<uint64_t>(1, (a + b / 2) / b));
    vid_fifo.rewind();
    cavlc_ring.rewind();
    cavlc_state = {};
    enc_frames = 0;
    in_frames = 0;
    stop_asked = false;
    interval_on = false;
    interval_left = 0;
    // The size of the pictures taken beside the stream (height first in the block).
    const int sh = get16(c + 44), sw = get16(c + 46);
    const bool sized = sw >= 16 && sh >= 16 && sw <= 8192 && sh <= 8192;
    piv_w = sized ? sw & ~1 : enc_w;
    piv_h = sized ? sh & ~1 : enc_h;
    piv_one = piv_every = false;
    piv_no = 0;
    rep.state = 1;
    rep.capture_state = 1;
    rep.op_mode = 1;
    rep.total_h264 = 0;
    rep.total_jpeg = 0;
    rep.total_thumb = 0;
}

// The encode stop ends whichever coder streams: the H.264 encoder, or a motion-JPEG capture that
// runs without an end of its own.
void dsp_media::h264_stop(const uint8_t* c)
{
    if (c[3] == 0 && enc.is_open())
        stop_asked = true;
    else if (c[3] == 0 && mjpeg_on)
        mjpeg_stop_asked = true;
}

void dsp_media::interval_capture(const uint8_t* c)
{
    // More frames than a day of input at 60 per second are a corrupt count, not a request.
    constexpr uint32_t MOST_FRAMES = 60u * 86400u;
    const uint32_t action = ucode::get32(c + 4), frames = ucode::get32(c + 8);
    if (!enc.is_open() || stop_asked) {
        log(format("dsp: interval capture %u refused: no stream being coded", action));
        return;
    }
    switch (action) {
    case 1: // enter: the input is coded only on request, starting with the frames given
    case 2: // capture that many more frames
        if (frames > MOST_FRAMES || (action == 2 && !interval_on)) {
            log(format("dsp: interval capture %u of %u frames refused", action, frames));
            return;
        }
        if (action == 1)
            interval_left = 0;
        interval_on = true;
        interval_left = std::min(MOST_FRAMES, interval_left + frames);
        rep.capture_state = interval_left ? 1 : 0;
        return;
    case 3: // leave: every frame coded again
        interval_on = false;
        interval_left = 0;
        rep.capture_state = 1;
        return;
    default:
        log(format("dsp: interval capture action %u refused", action));
    }
}

namespace {

// White-balance gains as the DSP takes them: 65536 = 1.0 (the image pipeline's 1024-unity gains
// times 64), the digital gain folded in; up to 64x. Zero would black a channel out.
constexpr uint32_t WB_UNITY = 65536, WB_MAX = 64 * WB_UNITY;
bool wb_usable(uint32_t r, uint32_t g, uint32_t b)
{
    return r && g && b && r <= WB_MAX && g <= WB_MAX && b <= WB_MAX;
}

} // namespace

void dsp_media::rgb_gain(const uint8_t* c)
{
    const uint32_t r = ucode::get32(c + 4), g = ucode::get32(c + 8), b = ucode::get32(c + 16);
    if (!wb_usable(r, g, b)) {
        log(format("dsp: RGB gain adjustment refused: gains 0x%x 0x%x 0x%x", r, g, b));
        return;
    }
    gains.r = double(r) / WB_UNITY;
    gains.g = double(g) / WB_UNITY;
    gains.b = double(b) / WB_UNITY;
}

void dsp_media::no_delay(const uint8_t* c)
{
    const uint32_t base = ucode::get32(c + 8);
    if (c[4] && !dsp_dram(base, 128)) {
        log(format("dsp: no delay refused: buffer 0x%x outside DRAM", base));
        return;
    }
    no_delay_mask = c[4];
    no_delay_base = base;
}

// The frame's exposure from the sensor and its white balance from the no-delay slot when it is
// on (read now, so a gain the ARM side wrote with the sensor's gain lands on the same frame as
// that gain), else from the RGB gain command.
void dsp_media::take_gains(sim_time now)
{
    const scene_light light = world->light(now);
    frame_gains = gains;
    const double sensor = exposure_source ? exposure_source() : -1;
    frame_gains.exposure = sensor >= 0 ? sensor : 1.0 / std::max(light.level, 1e-3);
    frame_gains.pedestal = pedestal_source ? std::max(0.0, pedestal_source()) : 0;
    // The four offsets belong to the sites of the sensor's 2 x 2 mosaic in raster order; the
    // sensor as mounted (mirrored and flipped) starts it with G B / R G.
    std::array<int, 4> offsets{};
    if (vin_offsets) {
        const std::array<uint32_t, 4> o = vin_offsets();
        for (size_t i = 0; i < 4; ++i)
            offsets[i] = int(o[i] & 0x3fff) - int(o[i] & 0x4000); // 15-bit two's complement
    }
    frame_gains.offset[0] = offsets[2];
    frame_gains.offset[1] = (offsets[0] + offsets[3]) / 2.0;
    frame_gains.offset[2] = offsets[1];
    if (no_delay_mask & 0x4) {
        if (const uint8_t* slot = dsp_dram(no_delay_base + 64, 16)) {
            const uint32_t r = ucode::get32(slot), g_odd = ucode::get32(slot + 4), g_even = ucode::get32(slot + 8),
                           b = ucode::get32(slot + 12);
            if (wb_usable(r, g_odd, b) && wb_usable(r, g_even, b)) {
                frame_gains.r = double(r) / WB_UNITY;
                frame_gains.g = (double(g_odd) + double(g_even)) / 2 / WB_UNITY;
                frame_gains.b = double(b) / WB_UNITY;
            }
        }
    }
    if (exposure_trace.size() >= EXPOSURE_TRACE_MAX)
        exposure_trace.erase(exposure_trace.begin(), exposure_trace.begin() + EXPOSURE_TRACE_MAX / 2);
    probe_record rec;
    rec.frame = frame_count;
    rec.time = now;
    rec.light = light;
    rec.lux = light.level * FULL_DAYLIGHT_LUX;
    rec.exposure = frame_gains.exposure;
    rec.r = frame_gains.r, rec.g = frame_gains.g, rec.b = frame_gains.b;
    rec.pedestal = frame_gains.pedestal;
    rec.offsets = offsets;
    if (vin_window)
        rec.window = vin_window();
    exposure_trace.push_back(std::move(rec));
}

void dsp_media::develop(sim_time now)
{
    settle();
    const bool ahead_done = std::exchange(ahead.done, false);
    if (pic == coding)
        pic = pic == &pics[0] ? &pics[1] : &pics[0];
    // A still from memory does not need the scene at its size.
    const int w = std::max(enc_w, still_from_mem ? 0 : still_w), h = std::max(enc_h, still_from_mem ? 0 : still_h);
    if (pic->w != (w & ~1) || pic->h != (h & ~1))
        pic->resize(w, h);
    if (rgb.size() != size_t(pic->w) * size_t(pic->h) * 3) {
        rgb.assign(size_t(pic->w) * size_t(pic->h) * 3, 0);
        fixed_in_rgb = {};
    }
    const scene_light light = world->light(now);
    developed_at = now;
    // The world's word on the lens's shading stands over the machine's lens.
    if (const std::optional<double> k = world->lens_shading())
        shading.lens_corner = 1.0 - *k;
    shading.prepare(pic->w, pic->h);
    std::optional<sensor_row_timing> timing;
    if (light.ripple_hz > 0 && row_timing_source)
        timing = row_timing_source();
    if (!timing || !flicker_row_gains(light, *timing, pic->w, pic->h, row_gains))
        row_gains.gain.clear();
    isp_make_tables(light, frame_gains, tables, colour, &shading, &row_gains);
    // A still scene painted before for this stage and size is in rgb already; a picture developed
    // from that painting with these tables needs nothing more.
    // The decoder's picture comes whole through the video input: the lens, its zoom and its focus
    // and the sensor's readout window shape the sensor's picture only.
    const bool lens = !world->decoder_shown();
    const dsp_view view = view_source && lens ? view_source() : dsp_view{};
    const double blur = blur_source && lens ? blur_source() : 0;
    const int blur64 = int(std::lround(blur * 64));
    const still_painting here{world->generation(), pic->w, pic->h, view, blur64};
    const bool paint = !world->still() || painted_still != here;
    const bool zoomed = !view.full();
    // A zoomed or blurred picture needs the whole scene before its rows can be developed.
    const bool banded = paint && world->banded() && !zoomed && blur64 == 0;
    const int fixed_rows = banded ? std::clamp(world->fixed_rows(pic->w, pic->h), 0, pic->h) : 0;
    plain_develop = banded && fixed_rows == 0 && !world->decoder_plugged();
    // The picture worked on ahead: taken whole, its rendering alone, or left.
    bool rendered = false;
    if (ahead_done) {
        const int k = ahead.which;
        const bool same_scene = plain_develop && !world->still() && ahead.at == now && ahead.w == pic->w &&
                                ahead.h == pic->h && ahead.generation == world->generation();
        if (same_scene && ahead.key == tables.key && ahead.setup == stats && &pics[k] != coding) {
            pic = &pics[k];
            std::swap(rgb, rgb_ahead);
            fixed_in_rgb = {};
            ++painting;
            painted_still.reset();
            developed[k] = develop_stamp{painting, tables.key};
            ++ahead_counted.taken;
            return;
        }
        // What the work left in its picture is no development of record.
        developed[k] = {};
        if (same_scene) {
            std::swap(rgb, rgb_ahead);
            rendered = true;
            ++ahead_counted.rendered;
        } else {
            ++ahead_counted.missed;
        }
    }
    develop_stamp& stamp = developed[pic == &pics[0] ? 0 : 1];
    if (!paint && stamp == develop_stamp{painting, tables.key})
        return;
    if (paint) {
        ++painting;
        painted_still.reset();
        if (world->still())
            painted_still = here;
    }
    stamp = develop_stamp{painting, tables.key};
    // Render and develop in bands of rows on the host threads the encoder may use; a scene that
    // paints only whole pictures is painted first.
    bands.set_threads(encoder_threads);
    if (paint && zoomed)
        paint_view(now, view);
    else if (banded && !rendered)
        world->prepare(pic->w, pic->h);
    else if (paint && !rendered)
        world->render(now, pic->w, pic->h, rgb);
    if (paint && blur64 != 0)
        dsp_blur_rgb(rgb, pic->w, pic->h, blur64 / 64.0);
    // The fixed rows rgb holds already (from an earlier painting of this scene at this size) are
    // left as they are; any other painting has put something else there.
    const fixed_painting fixed = fixed_rows ? fixed_painting{world->generation(), pic->w, pic->h, fixed_rows}
                                            : fixed_painting{};
    const int fixed_held = fixed.rows > 0 && fixed_in_rgb == fixed ? fixed.rows : 0;
    if (paint)
        fixed_in_rgb = fixed;
    const size_t which = pic == &pics[0] ? 0 : 1;
    isp_memo& memo = memos[which];
    // The statistics' histograms are counted, and their tile columns summed, as the rows are
    // developed.
    const isp_tile_cols cols = stat_tile_cols(stats);
    isp_memo_begin(memo, tables, *pic, stats.hist, &cols);
    // The row pairs within the fixed rows hold what they were developed to when this memo, still
    // kept, last saw the same painting there.
    const int fixed_known = fixed_held && memo.valid && fixed_developed[which] == fixed ? fixed_held & ~1 : 0;
    fixed_developed[which] = fixed;
    develop_bands(now, *pic, rgb, tables, memo, !rendered, banded, fixed_held, fixed_known);
}

void dsp_media::develop_bands(sim_time now, dsp_picture& p, std::vector<uint8_t>& into, const isp_tables& t,
                              isp_memo& memo, bool render, bool banded, int fixed_held, int fixed_known)
{
    const int n = bands.threads() * 16; // bands small enough to stay in the cache
    const int rows = ((p.h + n - 1) / n + 1) & ~1;
    const bool painting_rows = render && banded;
    const bool coarse = painting_rows && world->coarse_bands();
    if (coarse) {
        const int k_rows = ((p.h + bands.threads() - 1) / bands.threads() + 1) & ~1;
        bands.run(bands.threads(), [&](int k) {
            const int y0 = std::max(k * k_rows, fixed_held), y1 = std::min(p.h, k * k_rows + k_rows);
            if (y0 < y1)
                world->render_rows(now, p.w, p.h, y0, y1, into);
        });
    }
    bands.run(n, [&](int k) {
        const int y0 = k * rows, y1 = std::min(p.h, y0 + rows);
        if (y0 >= y1)
            return;
        if (painting_rows && !coarse && std::max(y0, fixed_held) < y1)
            world->render_rows(now, p.w, p.h, std::max(y0, fixed_held), y1, into);
        if (std::max(y0, fixed_known) < y1)
            isp_develop_changed_rows(into, t, p, std::max(y0, fixed_known), y1, memo);
    });
    memo.valid = true;
}

void dsp_media::start_ahead(sim_time now, sim_time due)
{
    // Frames that develop their picture and nothing more of the scene: a recording's, or the
    // statistics' while the camera only shows its picture.
    const bool steady = !stop_asked && !interval_on && !stills_left && !still_from_mem && !mjpeg_on && !piv_one &&
                        !piv_every;
    if (!steady || !work_ahead || encoder_threads < 2 || !plain_develop || developed_at != now || due <= now ||
        world->still())
        return;
    settle();
    ahead.done = false;
    const int k = pic == &pics[0] ? 1 : 0;
    if (&pics[k] == coding)
        return;
    ahead.which = k;
    ahead.at = due;
    ahead.w = pic->w, ahead.h = pic->h;
    ahead.generation = world->generation();
    ahead.key = tables.key;
    ahead.setup = stats;
    if (!tables_ahead)
        tables_ahead = std::make_unique<isp_tables>();
    *tables_ahead = tables;
    // The picture changes under what was recorded of it.
    developed[k] = {};
    fixed_developed[k] = {};
    ahead.worker = std::thread([this, k] {
        dsp_picture& p = pics[k];
        if (p.w != ahead.w || p.h != ahead.h)
            p.resize(ahead.w, ahead.h);
        rgb_ahead.resize(size_t(p.w) * size_t(p.h) * 3);
        world->prepare(p.w, p.h);
        const isp_tile_cols cols = stat_tile_cols(ahead.setup);
        isp_memo_begin(memos[k], *tables_ahead, p, ahead.setup.hist, &cols);
        develop_bands(ahead.at, p, rgb_ahead, *tables_ahead, memos[k], true, true, 0, 0);
    });
}

void dsp_media::paint_view(sim_time now, const dsp_view& view)
{
    int sw = 0, sh = 0;
    dsp_view_scene_size(view, pic->w, pic->h, sw, sh);
    view_scene.resize(size_t(sw) * size_t(sh) * 3);
    if (world->banded()) {
        // Only the rows the view takes are painted.
        world->prepare(sw, sh);
        const int top = std::max(int(view.y * sh) - 2, 0) & ~1;
        const int bottom = std::min(int(std::ceil((view.y + view.h) * sh)) + 2, sh);
        const int n = bands.threads();
        const int rows = ((bottom - top + n - 1) / n + 1) & ~1;
        bands.run(n, [&](int k) {
            const int y0 = top + k * rows, y1 = std::min(bottom, y0 + rows);
            if (y0 < y1)
                world->render_rows(now, sw, sh, y0, y1, view_scene);
        });
    } else {
        world->render(now, sw, sh, view_scene);
    }
    dsp_view_crop(view_scene, sw, sh, view, pic->w, pic->h, rgb);
}

const dsp_picture& dsp_media::preview(sim_time now)
{
    if (developed_at != now || pic->w == 0)
        develop(now);
    return *pic;
}

void dsp_media::encode_frame(uint32_t pts)
{
    auto out = [this](const h264_coded& f) {
        if (encode_tap)
            encode_tap(f.bytes);
        if (h264.cavlc) {
            // The ARM codes the slice: it gets the header bytes and the macroblock records.
            dsp::cavlc_picture_records rec;
            std::string why;
            if (!dsp::cavlc_records_from_stream(f.bytes, cavlc_state, rec, why)) {
                log("dsp: coded picture not expressible as CAVLC records (" + why + "): dropped");
                return;
            }
            if (!cavlc_ring.put(rec.records)) {
                log(format("dsp: macroblock records of %zu bytes larger than the ring: dropped", rec.records.size()));
                return;
            }
            if (!vid_fifo.put_frame(rec.header, f.type, f.pts)) {
                log(format("dsp: header of %zu bytes larger than the header ring: dropped", rec.header.size()));
                return;
            }
            ++rep.total_h264;
            return;
        }
        if (!vid_fifo.put_frame(f.bytes, f.type, f.pts)) {
            log(format("dsp: coded frame of %zu bytes larger than the bitstream FIFO: dropped", f.bytes.size()));
            return;
        }
        ++rep.total_h264;
    };
    // The picture handed over at the last frame is coded by now; its bytes go in at this frame,
    // while this frame's picture is coded on the encoder's thread until the next.
    enc.collect(out);
    coding = nullptr;
    if (stop_asked) {
        enc.finish(out);
        vid_fifo.put_end();
        stop_asked = false;
        piv_one = piv_every = false;
        rep.state = 0;
        rep.capture_state = 0;
        interval_on = false;
        interval_left = 0;
        return;
    }
    if (interval_on) {
        // An interval capture takes the next input frame for each one asked for.
        if (interval_left == 0)
            return;
        if (--interval_left == 0)
            rep.capture_state = 0;
    } else if (in_frames++ % enc_every) {
        return;
    }
    const uint64_t tick = enc_frames++ * 90000ull * enc_rate.den / enc_rate.num;
    (void)pts;
    const dsp_picture* src = pic;
    if (pic->w != enc_w || pic->h != enc_h) {
        picture_scale(*pic, enc_w, enc_h, enc_scaled);
        src = &enc_scaled;
    }
    // The areas go into what is coded, never into the developed picture the video output shows.
    if (blending(blend_video)) {
        if (src != &enc_scaled) {
            enc_blended = *src;
            src = &enc_blended;
        }
        blend_areas(src == &enc_scaled ? enc_scaled : enc_blended, blend_video);
    }
    if (on_encode)
        on_encode(*src);
    enc.submit(*src, uint32_t(tick));
    coding = src;
    if (piv_one || piv_every)
        piv_frame(*pic, uint32_t(tick));
}

void dsp_media::rgb_to_rgb(const uint8_t* c)
{
    for (int i = 0; i < 9; ++i)
        colour.matrix[i] = int16_t(get16(c + 4 + 2 * i));
    colour.ccm = true;
}

void dsp_media::rgb_to_yuv(const uint8_t* c)
{
    for (int i = 0; i < 9; ++i)
        colour.k[i] = int16_t(get16(c + 4 + 2 * i));
    colour.y_offset = int16_t(get16(c + 22));
    colour.u_offset = int16_t(get16(c + 24));
    colour.v_offset = int16_t(get16(c + 26));
    colour.yuv = true;
}

// The three tables are read when the command is taken (the ARM side overwrites them in place for
// the next one).
void dsp_media::gamma_curve(const uint8_t* c)
{
    const uint8_t* tables[3];
    for (int k = 0; k < 3; ++k) {
        const uint32_t a = ucode::get32(c + 4 + 4 * k) & 0x0fffffffu;
        tables[k] = dsp_dram(a, 512);
        if (!tables[k]) {
            log(format("dsp: gamma curve setup refused: table 0x%x outside DRAM", a));
            return;
        }
    }
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 256; ++i)
            colour.curve[k][i] = get16(tables[k] + 2 * i);
    colour.tone = true;
}

// The four 2048-byte tables are read when the command is taken (the ARM side fills the other set
// for the next one).
void dsp_media::vignette(const uint8_t* c)
{
    constexpr uint32_t TABLE = 2048;
    const uint8_t cols = c[6], rows = c[7], shift = c[24];
    if (!c[4]) {
        shading.on = false;
        ++shading.generation;
        return;
    }
    if (cols == 0 || rows == 0 || uint32_t(cols) * rows > TABLE || shift > 7) {
        log(format("dsp: vignette compensation refused: %u x %u cells, lookup shift %u", cols, rows, shift));
        return;
    }
    const uint8_t* t[4];
    for (int k = 0; k < 4; ++k) {
        const uint32_t a = ucode::get32(c + 8 + 4 * k) & 0x0fffffffu;
        if (!(t[k] = dsp_dram(a, TABLE))) {
            log(format("dsp: vignette compensation refused: table 0x%x outside DRAM", a));
            return;
        }
    }
    const size_t n = size_t(cols) * rows;
    shading.cells[0].assign(t[0], t[0] + n);
    shading.cells[1].resize(n);
    for (size_t i = 0; i < n; ++i)
        shading.cells[1][i] = uint8_t((t[1][i] + t[2][i] + 1) / 2);
    shading.cells[2].assign(t[3], t[3] + n);
    shading.cell_w = (c[5] & 2) ? 128 : 64;
    shading.cell_h = (c[5] & 1) ? 128 : 64;
    shading.cols = cols, shading.rows = rows, shading.shift = shift;
    shading.on = true;
    ++shading.generation;
}

void dsp_media::bad_pixel_setup(const uint8_t* c)
{
    std::string why;
    const std::optional<dsp_bpc_setup> s = dsp_bpc_parse(std::span<const uint8_t, DSP_BPC_CMD_BYTES>(c, DSP_BPC_CMD_BYTES), &why);
    if (!s) {
        log("dsp: bad pixel correct setup refused: " + why);
        return;
    }
    if (s->mode && !dsp_dram(s->map, s->size)) {
        log(format("dsp: bad pixel correct setup refused: map 0x%x outside DRAM", s->map));
        return;
    }
    bpc = *s;
}

void dsp_media::stats_setup(const uint8_t* c)
{
    const uint32_t base = ucode::get32(c + 8) & 0x0fffffffu, limit = ucode::get32(c + 12) & 0x0fffffffu;
    stat_setup s = stat_setup_from_block(c);
    if ((s.ae_awb || s.af || s.hist) &&
        (limit < base || limit - base + 1 < STAT_BLOCK_SIZE || !dsp_dram(base, limit - base + 1))) {
        log("dsp: AAA statistics setup refused: 3A data FIFO not usable");
        return;
    }
    stats = s;
    stats_base = base;
    stats_size = limit >= base ? limit - base + 1 : 0;
    stats_half = 0;
}

void dsp_media::frame(sim_time now, uint32_t pts, sim_time due)
{
    settle();
    take_gains(now);
    const bool measuring = stats.ae_awb || stats.af || stats.hist;
    const bool busy = enc.is_open() || stills_left || mjpeg_on;
    // A probe of the chart reads the patches off the developed picture.
    if (busy || measuring || (world->probing() && world->chart_shown()))
        develop(now);
    rep.aaa_addr = 0xdeadbeef;
    if (measuring) {
        // Two blocks in turn when the FIFO holds two, so the ARM side reads one while the
        // next is written.
        const uint32_t at = stats_base + (stats_size >= 2 * STAT_BLOCK_SIZE ? stats_half * STAT_BLOCK_SIZE : 0);
        const isp_memo& memo = memos[pic == &pics[0] ? 0 : 1];
        const std::span<uint8_t, STAT_BLOCK_SIZE> block(dsp_dram(at, STAT_BLOCK_SIZE), STAT_BLOCK_SIZE);
        if (!stats_last || stats_last->from != picture_stamp() || stats_last->setup != stats) {
            stats_last = measured{picture_stamp(), stats, {}, 0};
            const bool summed = memo.valid && memo.summing && memo.tile_cols == stat_tile_cols(stats);
            stats_last->saturated = stats_compute(
                stats, rgb, tables, *pic, block, &bands,
                memo.counting ? std::span<const uint32_t>(memo.hist) : std::span<const uint32_t>(),
                summed ? std::span<const isp_tile_sum>(memo.tiles) : std::span<const isp_tile_sum>());
            std::copy(block.begin(), block.end(), stats_last->block.begin());
        } else {
            std::copy(stats_last->block.begin(), stats_last->block.end(), block.begin());
        }
        exposure_trace.back().saturated = stats_last->saturated;
        stats_half ^= 1;
        rep.aaa_addr = at;
    }
    if (world->chart_shown() && developed_at == now && (chart_measure || world->probing())) {
        if (!patches_last || patches_last->first != picture_stamp()) {
            patches_last.emplace(picture_stamp(), std::vector<std::array<double, 3>>(CHART_PATCHES.size()));
            for (size_t k = 0; k < CHART_PATCHES.size(); ++k)
                patches_last->second[k] = linear_mean(rgb, tables, pic->w, chart_patch_rect(int(k), pic->w, pic->h));
        }
        exposure_trace.back().patches = patches_last->second;
    }
    if (world->probing())
        world->probe_write(exposure_trace.back());
    if (enc.is_open())
        encode_frame(pts);
    // The places stay told through the frame that codes the picture, where the ARM side takes
    // it over; then none (the same place is news for the next still).
    if (!stills_left)
        rep.raw_addr = rep.yuv_y = rep.yuv_uv = 0xdeadbeef;
    if (stills_left && still_exposing) {
        // A picture from memory was read when its command was taken: this frame only holds it.
        if (still_from_mem)
            still_exposing = false;
        else
            still_expose(pts);
    } else if (stills_left) {
        still_frame(pts);
    }
    if (mjpeg_on)
        mjpeg_frame();
    start_ahead(now, due);
}

} // namespace sim
