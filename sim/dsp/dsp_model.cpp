#include "sim/dsp/dsp_model.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "sim/dsp/dsp_cavlc_report.h"
#include "sim/dsp/dsp_decode.h"
#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_motion.h"
#include "sim/dsp/dsp_vout.h"
#include "sim/dsp/dsp_ucode.h"
#include "sim/soc/bus.h"
#include "sim/soc/regs.h"
#include "sim/soc/vout.h"

namespace sim {
namespace {

constexpr uint32_t CMD_AREA_SIZE = 0x1000;
constexpr uint32_t VIN_OFFSET_REG0 = 0x4c; // the video input's four offsets (sim/soc/vin.h)
constexpr uint32_t VIN_WINDOW_START = 0x2c, VIN_WINDOW_END = 0x30; // x << 16 | y, first and last pixel
constexpr uint32_t CMD_SLOT = 128;
constexpr uint32_t CMD_MAX = 31;
constexpr uint32_t RESULT_QUEUE_SIZE = 0x800;
constexpr uint32_t MSG_SIZE = 128;
constexpr uint32_t DEFAULT_LIST_SIZE = 0x1000;
constexpr uint32_t MODE_ENCODE = 0;
constexpr uint32_t MODE_DECODE = 1;
constexpr uint32_t OP_VIDEO = 1;
constexpr uint32_t OP_TIMER = 6;

// k frames of a rate in units of one second split into unit parts, exactly (no rounding carried
// from frame to frame), without overflow for any run length.
uint64_t frames_to_units(uint64_t k, frame_rate r, uint64_t unit)
{
    return k / r.num * unit * r.den + k % r.num * unit * r.den / r.num;
}

// Encode and decode status message fields the model fills (byte offsets).
enum msg_field : uint32_t {
    MSG_MODE = 0x00,
    MSG_NUM_CMDS = 0x0c,
    ENC_AAA_FIFO = 0x10,
    ENC_RAW_W = 0x1c,
    ENC_RAW_H = 0x20,
    ENC_RAW_PITCH = 0x24,
    ENC_RAW_ADDR = 0x38,
    ENC_THM_Y = 0x3c,
    ENC_THM_UV = 0x40,
    ENC_THM_PITCH = 0x44,
    ENC_YUV_Y = 0x48,
    ENC_YUV_UV = 0x4c,
    ENC_YUV_PITCH = 0x50,
    ENC_PREVIEW_Y = 0x54,
    ENC_PREVIEW_UV = 0x58,
    ENC_PREVIEW_PITCH = 0x5c,
    ENC_TOTAL_H264 = 0x60,
    ENC_TOTAL_JPEG = 0x64,
    ENC_TOTAL_THUMB = 0x68,
    ENC_OP_MODE = 0x6c,
    ENC_STATE = 0x70,
    ENC_CAPTURE_STATE = 0x71,
    ENC_PTS = 0x74,
    ENC_ERROR = 0x78,
    DEC_CLOCK = 0x10,
    DEC_PTS = 0x14,
    DEC_JPEG_FRAMES = 0x18,
    DEC_READ_POS = 0x24,
    DEC_JPEG_SIZE = 0x28,
    DEC_JPEG_THUMB_SIZE = 0x3c,
    DEC_JPEG_CAPTURES = 0x64,
    DEC_STATE = 0x2c,
    DEC_ERROR = 0x30,
    DEC_TOTAL_ERRORS = 0x34,
    DEC_DECODED = 0x38,
    DEC_RESCALE_PITCH = 0x40,
    DEC_RESCALE_SIZE = 0x44,
    DEC_RESCALE_Y = 0x48,
    DEC_RESCALE_UV = 0x4c,
    DEC_JPEG_WIDTH = 0x5c,
    DEC_JPEG_HEIGHT = 0x60,
};

// The preview picture the DSP keeps in its own buffer for the ARM (a recording's thumbnail is
// copied from it): 4:2:0, the U and V samples interleaved in a plane after the luma, both with the
// width as pitch.
constexpr int PREVIEW_W = 160, PREVIEW_H = 120;
constexpr uint32_t PREVIEW_BYTES = uint32_t(PREVIEW_W * PREVIEW_H * 3 / 2);
constexpr uint32_t STILL_PIC_OFFSET = 0x10000; // past the preview's place
static_assert(STILL_PIC_OFFSET >= PREVIEW_BYTES);

// A 28-bit DSP address names DRAM when it lies inside the 128 MB window.
bool dsp_addr_in_dram(uint32_t a, uint32_t len) { return a < DRAM_SIZE && len <= DRAM_SIZE - a; }

uint8_t* dram_at(uint32_t dsp_addr, uint32_t len)
{
    if (!dsp_addr_in_dram(dsp_addr & 0x0fffffffu, len) || (dsp_addr >> 28) & ~0xcu)
        return nullptr;
    return static_cast<uint8_t*>(dram_virt(DRAM_PHYS_BASE | (dsp_addr & 0x0fffffffu)));
}

} // namespace

struct dsp_model::impl {
    dsp_handles h;

    // The register windows on the bus.
    struct ctrl_block final : bus_device {
        impl* dsp;
        unsigned which;
        uint32_t run = 0, reset = 0;
        ctrl_block(impl* d, unsigned w) : dsp(d), which(w) {}
        const char* name() const override { return which ? "dsp_ctrl1" : "dsp_ctrl0"; }
        uint32_t read32(uint32_t off) override
        {
            if (off == DSP_CTRL_RUN)
                return run;
            if (off == DSP_CTRL_RESET)
                return reset;
            bus_fault(*this, "undefined register", off, 0);
        }
        void write32(uint32_t off, uint32_t v) override
        {
            if (off == DSP_CTRL_RUN && (v == DSP_RUN_START || v == DSP_RUN_HALT || v == 0)) {
                run = v;
                dsp->control_changed();
            } else if (off == DSP_CTRL_RESET && v <= 1) {
                reset = v;
            } else {
                bus_fault(*this, "refused write", off, v);
            }
        }
    };
    struct reset_block final : bus_device {
        impl* dsp;
        std::array<uint32_t, DSP_RESET_SIZE / 4> regs{};
        explicit reset_block(impl* d) : dsp(d) {}
        const char* name() const override { return "dsp_reset"; }
        uint32_t read32(uint32_t off) override
        {
            if (off >= DSP_RESET_SIZE || off % 4)
                bus_fault(*this, "undefined register", off, 0);
            return regs[off / 4];
        }
        void write32(uint32_t off, uint32_t v) override
        {
            if (off >= DSP_RESET_SIZE || off % 4 || (v != DSP_RESET_PULSE && v != 0 && v != DSP_RESET_WAKE))
                bus_fault(*this, "refused write", off, v);
            regs[off / 4] = v;
            if (v == DSP_RESET_PULSE)
                dsp->reset_core();
            else if (v == DSP_RESET_WAKE && off == DSP_RESET_WAKE_OFFSET)
                dsp->wake();
        }
    };

    ctrl_block ctrl0{this, 0}, ctrl1{this, 1};
    reset_block resets{this};

    bool running = false;
    bool hung = false;
    bool stuck_mode_change = false;
    bool unasked_timer = false;
    uint32_t mode = MODE_ENCODE;
    uint32_t op_mode = OP_VIDEO;
    uint32_t chip_type = 0;
    uint64_t frames = 0;
    // Two clocks stamp each frame: the 90 kHz media time the coded pictures (and the decode
    // message) carry, and the encode message's stamp in ticks of the audio master clock, which
    // the frame-rate and A/V-sync monitors compare against one frame period of that clock.
    // Both count frames since the last change of the input's rate (or of the audio clock),
    // from a base, so no rounding accumulates.
    uint32_t pts = 0;
    uint32_t pts_base = 0;
    uint64_t pts_k = 0;
    frame_rate pts_rate;
    uint32_t clock_stamp = 0;
    uint32_t clock_base = 0;
    uint32_t clock_hz = DSP_DEFAULT_AUDIO_CLOCK_HZ;
    // The frame clock: paced by the video input while it runs, else the DSP's own, frame k of
    // which falls k periods after free_start.
    bool vin_driven = false;
    sim_time last_vin = 0, vin_interval = 0, vin_interval_before = 0;
    sim_time free_start = 0;
    uint64_t free_k = 0;
    frame_rate free_rate;
    uint32_t last_seq = 0;
    uint32_t msg_wp = 0;       // offset in the result queue
    uint32_t frame_cmds = 0;   // commands acted on in the current frame
    uint32_t frame_refused = 0;
    uint32_t total_refused = 0;
    std::array<uint32_t, 12> init{};
    event_id next = 0;
    std::string boot_error;
    std::vector<std::string> log;
    std::vector<uint32_t> applied;
    dsp_media media{[this](const std::string& line) { log.push_back(line); }};
    dsp_decoder dec{[this](const std::string& line) { log.push_back(line); }};
    cavlc_bits_report cavlc_report; // the ARM's CAVLC coder's bits, from 0x4011
    std::function<void(const screen_frame&)> screen_tap;
    vout_rescale rescale; // the last rescale post-processing record: where the decoded picture shows
    vout_rescale shown_rescale; // with the shown picture's turn
    // The rescaled picture of a decoded photo: the video layer as the rescale record places the
    // photo, kept in the DSP's buffer (past the preview's place) for the ARM to read and draw
    // into; the video output shows it as it stands. Made anew by each JPEG decode.
    struct rescaled_out {
        bool valid = false;
        uint32_t of = 0; // the JPEG decode it was made for
        uint32_t addr = 0;
        int w = 0, h = 0, pitch = 0;
    } rescaled;
    dsp_picture rescaled_pic;
    screen_frame screen_buf;
    // A still's cross-fade: the output as it stood before the decode that started it (fade_from),
    // and, while a fade is set up, the output at each frame's start (fade_prev).
    screen_frame fade_from, fade_prev;
    bool fading = false;
    sim_time fade_began = 0;
    std::array<uint32_t, 256> clut{};
    std::array<uint32_t, 32> cursor{};
    std::array<uint32_t, 4> cursor_colors{};

    // The output's size from the VOUT set-up area; a camera whose output is not set up yet
    // still shows its picture at a modest size.
    static std::pair<int, int> output_size(const uint8_t* area)
    {
        auto get16 = [](const uint8_t* p) { return int(p[0] | p[1] << 8); };
        if (area && area[VA_FORMAT] != VOUT_FORMAT_NONE) {
            const int ow = get16(area + VA_WIDTH), oh = get16(area + VA_HEIGHT);
            if (ow >= 16 && oh >= 16 && ow <= 4096 && oh <= 4096)
                return {ow, oh};
        }
        return {640, 360};
    }

    bool compose(screen_frame& out)
    {
        if (!running)
            return false;
        const uint8_t* area = dram_at(init[DSP_INIT_VOUT_SET / 4], VOUT_AREA_SIZE);
        vout_layers l;
        std::tie(l.out_w, l.out_h) = output_size(area);
        auto get16 = [](const uint8_t* p) { return int(p[0] | p[1] << 8); };
        // No video is fed in timer mode (the input stopped) or before the decoder gave a
        // picture: the set-up's default picture is shown then, black when it names none usable.
        if (mode == MODE_ENCODE && op_mode != OP_TIMER)
            l.video = &media.preview(clock_now());
        else if (mode == MODE_DECODE && rescaled.valid && dec.photo() && rescaled_picture())
            l.video = &rescaled_pic;
        else if (mode == MODE_DECODE && dec.picture().w) {
            l.video = &dec.picture();
            shown_rescale = rescale;
            shown_rescale.rotation = dec.rotation();
            l.rescale = &shown_rescale;
        }
        else if (area && default_picture(area, l.out_w, l.out_h))
            l.video = &default_pic;
        if (area && h.vout_reg) {
            for (unsigned i = 0; i < clut.size(); ++i)
                clut[i] = h.vout_reg(VOUT_CLUT + 4 * i);
            l.clut = clut.data();
            constexpr uint32_t addr_at[2] = {VA_OSD1_ADDR, VA_OSD2_ADDR}, size_at[2] = {VA_OSD1_W, VA_OSD2_W};
            constexpr uint32_t config_at[2] = {VOUT_OSD_A_CONFIG, VOUT_OSD_B_CONFIG};
            for (unsigned k = 0; k < 2; ++k) {
                vout_osd_plane& p = l.osd[k];
                p.w = get16(area + size_at[k]);
                p.h = get16(area + size_at[k] + 2);
                p.pitch = get16(area + size_at[k] + 4);
                p.config = h.vout_reg(config_at[k]);
                p.start = h.vout_reg(config_at[k] + 4);
                p.end = h.vout_reg(config_at[k] + 8);
                const uint32_t bytes = uint32_t(p.pitch) * uint32_t(p.h);
                if (const uint8_t* px = bytes ? dram_at(ucode::get32(area + addr_at[k]), bytes) : nullptr)
                    p.pixels = std::span<const uint8_t>(px, bytes);
            }
        }
        if (h.vout_reg) {
            l.active_start = h.vout_reg(VOUT_ACTIVE_AT);
            l.video_start = h.vout_reg(VOUT_VIDEO_START_AT);
            l.video_end = h.vout_reg(VOUT_VIDEO_END_AT);
            l.background = h.vout_reg(VOUT_BACKGROUND_AT);
            l.overlay = h.vout_reg(VOUT_OVERLAY_AT);
            for (unsigned i = 0; i < cursor.size(); ++i)
                cursor[i] = h.vout_reg(VOUT_CURSOR_AT + 4 * i);
            for (unsigned i = 0; i < cursor_colors.size(); ++i)
                cursor_colors[i] = h.vout_reg(VOUT_CURSOR_COLORS_AT + 4 * i);
            l.cursor = cursor.data();
            l.cursor_colors = cursor_colors.data();
        }
        vout_compose(l, out);
        if (fading && dec.fade_alpha() && fade_from.w == out.w && fade_from.h == out.h)
            blend(out, fade_from, dec.fade_alpha());
        return true;
    }

    // out := old weighed alpha (0..255) against out.
    static void blend(screen_frame& out, const screen_frame& old, uint32_t alpha)
    {
        for (size_t i = 0; i < out.rgb.size() && i < old.rgb.size(); ++i)
            out.rgb[i] = uint8_t((old.rgb[i] * alpha + out.rgb[i] * (255 - alpha) + 127) / 255);
    }

    // The rescaled picture as the ARM left it, for the output.
    bool rescaled_picture()
    {
        const size_t plane = size_t(rescaled.pitch) * size_t(rescaled.h);
        const uint8_t* y = dram_at(rescaled.addr, uint32_t(plane * 2));
        return y && vout_default_picture({y, plane}, {y + plane, plane}, rescaled.pitch, 0, rescaled.w, rescaled.h,
                                         rescaled_pic);
    }

    // After a JPEG decode: the photo rescaled into the video layer, when the record places it
    // and the buffer holds both planes.
    void make_rescaled()
    {
        const dec_report& r = dec.report();
        if (!dec.photo() || !rescale.usable()) {
            rescaled.valid = false;
            return;
        }
        if (rescaled.valid && rescaled.of == r.jpeg_frames)
            return;
        const uint8_t* area = dram_at(init[DSP_INIT_VOUT_SET / 4], VOUT_AREA_SIZE);
        vout_layers l;
        std::tie(l.out_w, l.out_h) = output_size(area);
        if (h.vout_reg) {
            l.active_start = h.vout_reg(VOUT_ACTIVE_AT);
            l.video_start = h.vout_reg(VOUT_VIDEO_START_AT);
            l.video_end = h.vout_reg(VOUT_VIDEO_END_AT);
        }
        const auto [w, ht] = vout_video_size(l);
        const int pitch = (w + 31) & ~31;
        const uint32_t bytes = uint32_t(pitch) * uint32_t(ht) * 2;
        const uint32_t buf_size = init[DSP_INIT_BUF_SIZE / 4];
        const uint32_t addr = (init[DSP_INIT_BUF / 4] & 0x0fffffffu) + STILL_PIC_OFFSET;
        uint8_t* y = buf_size >= STILL_PIC_OFFSET + bytes ? dram_at(addr, bytes) : nullptr;
        rescaled.valid = y != nullptr;
        if (!y)
            return;
        vout_rescale placed = rescale;
        placed.rotation = dec.rotation();
        vout_render_rescaled(placed, dec.picture(), w, ht, pitch, y, y + size_t(pitch) * size_t(ht));
        rescaled = {true, r.jpeg_frames, addr, w, ht, pitch};
    }

    dsp_picture default_pic;
    bool default_picture(const uint8_t* area, int w, int h)
    {
        const int pitch = area[VA_DEFAULT_PITCH] | area[VA_DEFAULT_PITCH + 1] << 8;
        const int lines = area[VA_DEFAULT_HEIGHT] | area[VA_DEFAULT_HEIGHT + 1] << 8;
        const size_t bytes = vout_default_bytes(pitch, lines, h);
        if (bytes == 0 || bytes > DRAM_SIZE)
            return false;
        const uint8_t* y = dram_at(ucode::get32(area + VA_DEFAULT_Y), uint32_t(bytes));
        const uint8_t* uv = dram_at(ucode::get32(area + VA_DEFAULT_UV), uint32_t(bytes));
        if (!y || !uv)
            return false;
        return vout_default_picture({y, bytes}, {uv, bytes}, pitch, lines, w, h, default_pic);
    }

    // The sensor's readout and the part of the scene it and the video input's window pass.
    std::function<sensor_readout()> readout_source;
    dsp_view_tracker view_tracker;
    vin_window vin_window_now() const
    {
        if (!h.vin_reg)
            return {};
        const uint32_t start = h.vin_reg(VIN_WINDOW_START), end = h.vin_reg(VIN_WINDOW_END);
        return {(start >> 16) & 0x1fff, start & 0xfff, (end >> 16) & 0x1fff, end & 0xfff};
    }
    dsp_view current_view()
    {
        if (!readout_source || !h.vin_reg)
            return {};
        const vin_window w = vin_window_now();
        const sensor_readout r = readout_source();
        const dsp_view v = view_tracker.view(r, w);
        if (!media.world || !media.world->shake().on())
            return v;
        // A shaking camera turns the whole field the lens takes: every window of it moves alike.
        const dsp_view_tracker::size f = view_tracker.field_in_output(r);
        const shake_turn s = camera_shake_share(media.world->shake_at(clock_now()), f.w > 0 ? f.h / f.w : 0);
        return dsp_view_moved(v, s.x, s.y);
    }

    // The stabiliser's motion record: while its no-delay slot is on, the DSP measures each raw
    // picture against the one before as it arrives, and develops it a frame later, with the
    // window the ARM side set in between. So the record written with frame n's message tells
    // how far the picture taken next has moved: the content moves against the camera's turn,
    // in the sensor's output pixels.
    uint32_t memd_base = 0;
    uint32_t motion_frames = 0;
    std::optional<std::array<double, 2>> motion_at; // where the last measured picture stood
    void write_motion(sim_time next)
    {
        if (!(media.no_delay_mask & DSP_NO_DELAY_DIS) || !readout_source || !media.world) {
            motion_at.reset();
            return;
        }
        uint8_t* area = dram_at(memd_base + DSP_SHARED_AREA_OFFSET + DSP_SHARED_MOTION_AT, DSP_MOTION_BYTES);
        if (!area)
            return;
        const sensor_readout r = readout_source();
        const dsp_view_tracker::size f = view_tracker.field_in_output(r);
        const shake_turn s = camera_shake_share(media.world->shake_at(next), f.w > 0 ? f.h / f.w : 0);
        const std::array<double, 2> at{-s.x * f.w, -s.y * f.h};
        const std::array<double, 2> from = motion_at.value_or(at);
        motion_at = at;
        // The blocks measured are those of the window the video input passes.
        const vin_window v = vin_window_now();
        const uint32_t w = v.x1 >= v.x0 ? v.x1 - v.x0 + 1 : 0, ht = v.y1 >= v.y0 ? v.y1 - v.y0 + 1 : 0;
        dsp_motion_record(std::span<uint8_t, DSP_MOTION_BYTES>(area, DSP_MOTION_BYTES), ++motion_frames,
                          dsp_motion_step(from[0], at[0]), dsp_motion_step(from[1], at[1]), w, ht);
    }

    explicit impl(dsp_handles hh) : h(std::move(hh))
    {
        bus_map(DSP_CTRL0_BASE, DSP_CTRL_SIZE, &ctrl0);
        bus_map(DSP_CTRL1_BASE, DSP_CTRL_SIZE, &ctrl1);
        bus_map(DSP_RESET_BASE, DSP_RESET_SIZE, &resets);
        if (h.vin_reg)
            media.vin_offsets = [this] {
                std::array<uint32_t, 4> o{};
                for (uint32_t i = 0; i < 4; ++i)
                    o[i] = h.vin_reg(VIN_OFFSET_REG0 + 4 * i);
                return o;
            };
        if (h.vin_reg)
            media.vin_window = [this] {
                const vin_window v = vin_window_now();
                return std::array<uint32_t, 4>{v.x0, v.y0, v.x1, v.y1};
            };
    }
    ~impl()
    {
        clock_cancel(next);
        bus_unmap(&ctrl0);
        bus_unmap(&ctrl1);
        bus_unmap(&resets);
    }

    template <typename... A>
    void note(const char* fmt, A... a)
    {
        char line[160];
        std::snprintf(line, sizeof line, fmt, a...);
        log.emplace_back(line);
    }

    void control_changed()
    {
        if (ctrl0.run == DSP_RUN_HALT || ctrl1.run == DSP_RUN_HALT) {
            stop();
            return;
        }
        if (!running && ctrl0.run == DSP_RUN_START && ctrl1.run == DSP_RUN_START)
            boot();
    }

    void stop()
    {
        running = false;
        clock_cancel(next);
        next = 0;
    }

    void reset_core()
    {
        stop();
        hung = false;
        stuck_mode_change = false;
        unasked_timer = false;
    }

    void wake()
    {
        if (!hung || !running)
            return;
        hung = false;
        note("dsp: woken up");
        if (next == 0) {
            vin_driven = false;
            free_restart();
            schedule();
        }
    }

    void free_restart()
    {
        free_start = clock_now();
        free_k = 0;
        free_rate = media.vin_rate;
    }

    void schedule()
    {
        if (vin_driven && mode != MODE_ENCODE) { // decoding keeps the DSP's own time
            vin_driven = false;
            free_restart();
        }
        if (vin_driven) {
            // Should the input stop, the DSP runs on by itself two of its periods later.
            const sim_time wait = 2 * std::max(media.frame_period(), vin_interval);
            next = clock_in(wait, [this] {
                vin_driven = false;
                free_restart();
                frame();
            });
            return;
        }
        const frame_rate r = media.vin_rate;
        if (r.num != free_rate.num || r.den != free_rate.den)
            free_restart();
        next = clock_at(free_start + frames_to_units(++free_k, r, SEC), [this] { frame(); });
    }

    // When the next frame is due if nothing changes: its own frame timer's time, or one of the
    // video input's steps on while they keep one length; 0 when that cannot be told.
    sim_time next_due() const
    {
        if (vin_driven && mode == MODE_ENCODE)
            return vin_interval > 0 && vin_interval == vin_interval_before ? clock_now() + vin_interval : 0;
        const frame_rate r = media.vin_rate;
        if (r.num != free_rate.num || r.den != free_rate.den)
            return 0;
        return free_start + frames_to_units(free_k + 1, r, SEC);
    }

    void vin_frame()
    {
        const sim_time now = clock_now();
        if (last_vin != 0 && now > last_vin) {
            vin_interval_before = vin_interval;
            vin_interval = now - last_vin;
        }
        last_vin = now;
        if (!running || hung || mode != MODE_ENCODE)
            return;
        vin_driven = true;
        clock_cancel(next);
        next = 0;
        frame();
    }

    // The part the loader should have placed at base: whole, and inside its region.
    const char* check_part(uint32_t base, uint32_t region, ucode::part_id id)
    {
        const uint8_t* p = dram_at(base, region);
        if (!p)
            return "region outside DRAM";
        return ucode::part_check(std::span<const uint8_t>(p, region), id);
    }

    bool boot_fail(const char* what, const char* why)
    {
        boot_error = std::string(what) + ": " + why;
        note("dsp: boot failed: %s", boot_error.c_str());
        return false;
    }

    bool load_and_check()
    {
        const uint8_t* id = dram_at(DSP_INIT_DATA, 0x30);
        for (unsigned i = 0; i < init.size(); ++i)
            init[i] = ucode::get32(id + 4 * i);
        // The DRAM controller's DSP base: bits 16-23 the code megabyte, bits 0-7 the memd one.
        const uint32_t base = h.dram_dsp_base();
        const uint32_t code = ((base >> 16) & 0xff) << 20;
        const uint32_t memd = (base & 0xff) << 20;
        memd_base = memd;
        const uint32_t defbin = init[DSP_INIT_DEFAULT_BINARY / 4];
        if (base == 0)
            return boot_fail("code", "DRAM DSP base register not set");
        if (const char* why = check_part(code, defbin > code ? std::min(defbin - code, 0x100000u) : 0x100000u,
                                         ucode::PART_CODE))
            return boot_fail("code", why);
        if (const char* why = check_part(memd, 0x100000, ucode::PART_MEMD))
            return boot_fail("memd", why);
        if (const char* why = check_part(defbin, ucode::PART_LENGTH[ucode::PART_DEFAULT_BINARY],
                                         ucode::PART_DEFAULT_BINARY))
            return boot_fail("default binary", why);
        struct area {
            uint32_t ptr_word, size_word, size;
            const char* what;
        };
        constexpr area areas[] = {
            {DSP_INIT_CMD_DATA, DSP_INIT_CMD_SIZE, CMD_AREA_SIZE, "command area"},
            {DSP_INIT_RESULT_QUEUE, DSP_INIT_RESULT_SIZE, RESULT_QUEUE_SIZE, "result queue"},
            {DSP_INIT_DEFAULT_CONFIG, DSP_INIT_DEFAULT_CONFIG_SIZE, DEFAULT_LIST_SIZE, "default list"},
        };
        for (const area& a : areas) {
            if (init[a.size_word / 4] != a.size || !dram_at(init[a.ptr_word / 4], a.size))
                return boot_fail(a.what, "not where the init data says");
        }
        if (init[DSP_INIT_MODE / 4] > MODE_DECODE)
            return boot_fail("init data", "unknown operation mode");
        return true;
    }

    void boot()
    {
        boot_error.clear();
        if (!load_and_check())
            return;
        running = true;
        hung = false;
        frames = 0;
        pts = 0;
        pts_base = 0;
        pts_k = 0;
        pts_rate = media.vin_rate;
        clock_stamp = 0;
        clock_base = 0;
        clock_hz = audio_clock();
        vin_driven = false;
        free_restart();
        msg_wp = 0;
        op_mode = OP_VIDEO;
        mode = init[DSP_INIT_MODE / 4];
        // A still's picture lies in the DSP's buffer after the preview's place.
        const uint32_t buf_size = init[DSP_INIT_BUF_SIZE / 4];
        media.still_pic_addr = (init[DSP_INIT_BUF / 4] & 0x0fffffffu) + STILL_PIC_OFFSET;
        media.still_pic_bytes = buf_size > STILL_PIC_OFFSET ? buf_size - STILL_PIC_OFFSET : 0;
        last_seq = ucode::get32(dram_at(init[DSP_INIT_CMD_DATA / 4], 4));
        run_default_list();
        note("dsp: booted in %s", mode == MODE_ENCODE ? "ENCODE_MODE" : "DECODE_MODE");
        schedule();
    }

    // The configuration the ARM side collected before the DSP starts an operation mode.
    void run_default_list()
    {
        const uint8_t* id = dram_at(DSP_INIT_DATA, 0x30);
        const uint8_t* list = dram_at(ucode::get32(id + DSP_INIT_DEFAULT_CONFIG), DEFAULT_LIST_SIZE);
        if (list)
            run_commands(list, ucode::get32(list + 4), "default list");
    }

    // --- commands -------------------------------------------------------------------------
    struct field_rule {
        uint8_t offset;
        uint8_t width;  // 1, 2 or 4 bytes
        uint32_t max;   // largest value accepted
    };
    struct cmd_rule {
        uint16_t code;
        const char* name;
        std::array<field_rule, 2> fields; // width 0 ends the list
        std::array<uint8_t, 4> addr;      // offsets of DSP addresses (0 ends the list)
        void (*apply)(impl&, const uint8_t*);
    };

    static void apply_nothing(impl&, const uint8_t*) {}
    static void apply_rescale(impl& d, const uint8_t* c)
    {
        auto get16 = [c](int at) { return int(c[at] | c[at + 1] << 8); };
        const vout_rescale r{get16(4), get16(6), get16(8), get16(10), get16(12), get16(14), ucode::get32(c + 16),
                             ucode::get32(c + 20)};
        // A stopped movie's last picture was rescaled for the placement it was shown with, and
        // no stream is left to rescale it again: a new placement empties the video layer until
        // the next stream's first picture (the picture is not shown placed for another movie).
        // A paused stream's picture, and a photo, are placed anew.
        if (d.mode == MODE_DECODE && d.dec.report().state == DEC_IDLE && !d.dec.photo() && d.dec.picture().w &&
            !same_placement(r, d.rescale))
            d.dec.drop_picture();
        d.rescale = r;
    }
    static bool same_placement(const vout_rescale& a, const vout_rescale& b)
    {
        return a.centre_x == b.centre_x && a.centre_y == b.centre_y && a.win_x == b.win_x && a.win_y == b.win_y &&
               a.win_w == b.win_w && a.win_h == b.win_h && a.zoom_x == b.zoom_x && a.zoom_y == b.zoom_y;
    }
    static void apply_mode_reset(impl& d, const uint8_t*)
    {
        if (d.stuck_mode_change) {
            d.note("dsp: mode reset taken, mode unchanged");
            return;
        }
        const uint8_t* id = dram_at(DSP_INIT_DATA, 0x30);
        const uint32_t want = ucode::get32(id + DSP_INIT_MODE);
        if (want > MODE_DECODE) {
            d.note("dsp: mode reset to unknown mode %u ignored", want);
            return;
        }
        d.mode = want;
        d.rescale = {}; // a new mode's pictures are placed anew
        d.rescaled.valid = false;
        d.op_mode = OP_VIDEO;
        d.msg_wp = 0; // both sides restart at the queue's start
        d.note("dsp: mode %s", want == MODE_ENCODE ? "ENCODE_MODE" : "DECODE_MODE");
        // Encoding starts again from the configuration collected for it, as at a boot into it:
        // the recorder gathers its video preprocessing there before it asks for the mode.
        if (want == MODE_ENCODE)
            d.run_default_list();
        else
            d.dec.restart();
    }
    static void apply_timer_mode(impl& d, const uint8_t*)
    {
        if (d.mode == MODE_ENCODE) {
            d.op_mode = OP_TIMER;
            d.note("dsp: timer mode entered");
        }
    }
    static void apply_chip_select(impl& d, const uint8_t* c) { d.chip_type = c[4]; }
    static void apply_restart(impl& d, const uint8_t*)
    {
        if (d.op_mode == OP_TIMER)
            d.op_mode = OP_VIDEO;
    }

    static void apply_h264_setup(impl& d, const uint8_t* c) { d.media.h264_setup(c); }
    static void apply_preproc(impl& d, const uint8_t* c) { d.media.video_preproc(c); }
    static void apply_h264_encode(impl& d, const uint8_t* c) { d.media.h264_encode(c); }
    static void apply_h264_stop(impl& d, const uint8_t* c) { d.media.h264_stop(c); }
    static void apply_jpeg_setup(impl& d, const uint8_t* c) { d.media.jpeg_setup(c); }
    static void apply_still(impl& d, const uint8_t* c)
    {
        d.media.still_capture(c);
        // The capture runs the input again: a still asked for in timer mode (the image pipeline
        // enters it before a capture, a recording's stop leaves it there) leaves it.
        if (d.media.stills_left && d.op_mode == OP_TIMER) {
            d.op_mode = OP_VIDEO;
            d.note("dsp: timer mode left for a still capture");
        }
    }
    static void apply_jpeg_stop(impl& d, const uint8_t* c) { d.media.jpeg_stop(c); }
    static void apply_still_mem(impl& d, const uint8_t* c)
    {
        d.media.still_from_memory(c);
        // A picture from memory needs no input: taken in timer mode, the DSP leaves it to code
        // the still (a recording's thumbnail after its stop).
        if (d.media.still_from_mem && d.op_mode == OP_TIMER) {
            d.op_mode = OP_VIDEO;
            d.note("dsp: timer mode left for a still from memory");
        }
    }
    static void apply_mjpeg_h264(impl& d, const uint8_t* c) { d.media.mjpeg_with_h264(c); }
    static void apply_jpeg_h264(impl& d, const uint8_t* c) { d.media.jpeg_with_h264(c); }
    static void apply_osd_blend(impl& d, const uint8_t* c) { d.media.osd_blend(c); }
    static void apply_interval(impl& d, const uint8_t* c) { d.media.interval_capture(c); }
    static void apply_mjpeg(impl& d, const uint8_t* c) { d.media.mjpeg_capture(c); }
    static void apply_rgb_gain(impl& d, const uint8_t* c) { d.media.rgb_gain(c); }
    static void apply_stats_setup(impl& d, const uint8_t* c) { d.media.stats_setup(c); }
    static void apply_no_delay(impl& d, const uint8_t* c) { d.media.no_delay(c); }
    static void apply_rgb_to_rgb(impl& d, const uint8_t* c) { d.media.rgb_to_rgb(c); }
    static void apply_rgb_to_yuv(impl& d, const uint8_t* c) { d.media.rgb_to_yuv(c); }
    static void apply_gamma_curve(impl& d, const uint8_t* c) { d.media.gamma_curve(c); }
    static void apply_vignette(impl& d, const uint8_t* c) { d.media.vignette(c); }
    static void apply_bad_pixel(impl& d, const uint8_t* c) { d.media.bad_pixel_setup(c); }
    static void apply_dec_setup(impl& d, const uint8_t* c) { d.dec.h264_setup(c); }
    static void apply_dec(impl& d, const uint8_t* c) { d.dec.h264_decode(c); }
    static void apply_dec_bits(impl& d, const uint8_t* c) { d.dec.bits_update(c); }
    static void apply_dec_trick(impl& d, const uint8_t* c) { d.dec.trickplay(c); }
    static void apply_dec_stop(impl& d, const uint8_t* c) { d.dec.stop(c); }
    static void apply_jpeg_dec_setup(impl& d, const uint8_t* c) { d.dec.jpeg_setup(c); }
    static void apply_jpeg_dec(impl& d, const uint8_t* c) { d.dec.jpeg_decode(c); }
    static void apply_capture_video(impl& d, const uint8_t* c) { d.dec.capture_video_picture(c); }
    static void apply_capture_still(impl& d, const uint8_t* c) { d.dec.capture_still_picture(c); }
    static void apply_multi_scene(impl& d, const uint8_t* c)
    {
        const auto [w, h] = d.output_size(dram_at(d.init[DSP_INIT_VOUT_SET / 4], VOUT_AREA_SIZE));
        d.dec.multi_scene(c, w, h);
    }
    static void apply_cavlc_report(impl& d, const uint8_t* c)
    {
        std::string why;
        if (!cavlc_report_take(c, d.cavlc_report, why))
            d.log.push_back(why);
    }

    static constexpr field_rule F_END{0, 0, 0};
    static constexpr std::array<cmd_rule, 70> RULES = {{
        {0x1001, "interrupt setup", {{{4, 1, 1}, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0x1005, "jpeg decode setup", {{F_END, F_END}}, {4, 8, 0, 0}, apply_jpeg_dec_setup},
        {0x1006, "reset operation", {{F_END, F_END}}, {0, 0, 0, 0}, apply_mode_reset},
        {0x1007, "video output restart", {{F_END, F_END}}, {0, 0, 0, 0}, apply_restart},
        {0x1008, "vin timer mode", {{{4, 1, 4}, F_END}}, {0, 0, 0, 0}, apply_timer_mode},
        {0x1009, "chip select", {{{4, 1, 3}, F_END}}, {0, 0, 0, 0}, apply_chip_select},
        {0x100a, "hd echo setup", {{{4, 1, 1}, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0x100b, "system info setup", {{{5, 1, 1}, {6, 1, 3}}}, {0, 0, 0, 0}, apply_nothing},
        {0x100c, "vout switch in eis", {{{4, 1, 1}, F_END}}, {0, 0, 0, 0}, apply_nothing},
        // Encoding: stream set-up, preprocessing, start and stop; JPEG set-up and still capture.
        {0x1002, "h264 encode setup", {{F_END, F_END}}, {24, 28, 32, 36}, apply_h264_setup},
        {0x1003, "jpeg encode setup", {{F_END, F_END}}, {8, 12, 16, 20}, apply_jpeg_setup},
        {0x3001, "video preprocessing", {{F_END, F_END}}, {0, 0, 0, 0}, apply_preproc},
        {0x3004, "h264 encode", {{F_END, F_END}}, {0, 0, 0, 0}, apply_h264_encode},
        {0x3007, "h264 encode_stop", {{F_END, F_END}}, {0, 0, 0, 0}, apply_h264_stop},
        {0x4001, "still capture", {{F_END, F_END}}, {52, 56, 0, 0}, apply_still},
        // The picture addresses of 0x4002 come unmasked; the model checks the whole picture.
        {0x4002, "still processing from memory", {{F_END, F_END}}, {60, 64, 0, 0}, apply_still_mem},
        {0x4005, "jpeg stop", {{F_END, F_END}}, {0, 0, 0, 0}, apply_jpeg_stop},
        {0x4008, "MJPEG with h264 capture", {{F_END, F_END}}, {0, 0, 0, 0}, apply_mjpeg_h264},
        {0x400a, "JPEG with h264 capture", {{F_END, F_END}}, {0, 0, 0, 0}, apply_jpeg_h264},
        {0x4006, "MJPEG capture", {{F_END, F_END}}, {0, 0, 0, 0}, apply_mjpeg},
        // The area addresses of 0x4013 come unmasked; the model checks each whole plane.
        {0x4013, "OSD blend", {{F_END, F_END}}, {0, 0, 0, 0}, apply_osd_blend},
        {0x4014, "interval capture command", {{{4, 4, 3}, F_END}}, {0, 0, 0, 0}, apply_interval},
        {0x4011, "cavlc results report", {{{4, 1, CAVLC_REPORT_MAX}, F_END}}, {0, 0, 0, 0}, apply_cavlc_report},
        {0x2001, "sensor input setup", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        // Decoding and playback. The multi-scene sources are not masked by the ARM side, so
        // they are not checked as DSP addresses here.
        {0x1004, "h264 decode setup", {{F_END, F_END}}, {4, 8, 0, 0}, apply_dec_setup},
        {0x5002, "h264 decode", {{F_END, F_END}}, {4, 8, 0, 0}, apply_dec},
        {0x5003, "jpeg decode", {{F_END, F_END}}, {4, 8, 0, 0}, apply_jpeg_dec},
        {0x5004, "raw pic decode", {{F_END, F_END}}, {4, 0, 0, 0}, apply_nothing},
        {0x5005, "rescale postproc", {{F_END, F_END}}, {0, 0, 0, 0}, apply_rescale},
        {0x5006, "decode bits update", {{F_END, F_END}}, {4, 8, 0, 0}, apply_dec_bits},
        {0x5007, "h264 playback speed", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0x5008, "h264 trickplay", {{{4, 1, 2}, F_END}}, {0, 0, 0, 0}, apply_dec_trick},
        {0x5009, "h264 decode stop", {{{4, 1, 1}, F_END}}, {0, 0, 0, 0}, apply_dec_stop},
        {0x5010, "multi scene decode", {{F_END, F_END}}, {0, 0, 0, 0}, apply_multi_scene},
        {0x5011, "capture video picture", {{F_END, F_END}}, {4, 8, 24, 28}, apply_capture_video},
        {0x5012, "JPEG decode freeze", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0x5013, "H264 decode CFG", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0x5014, "capture still picture", {{F_END, F_END}}, {4, 8, 12, 16}, apply_capture_still},
        {0x5015, "multi scene setup", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        // Image pipeline, tuning and debug commands: taken as they come; the ones naming DSP
        // memory have their (first two) addresses checked.
        {0x2002, "RGB gain adjustment", {{F_END, F_END}}, {0, 0, 0, 0}, apply_rgb_gain},
        {0x2003, "vignette compensation", {{F_END, F_END}}, {8, 12, 16, 20}, apply_vignette},
        {0x2004, "AAA statistics setup", {{F_END, F_END}}, {8, 12, 0, 0}, apply_stats_setup},
        {0x2005, "luma sharpen setup", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0x2006, "RGB to RGB setup", {{F_END, F_END}}, {0, 0, 0, 0}, apply_rgb_to_rgb},
        {0x2007, "RGB to YUV setup", {{F_END, F_END}}, {0, 0, 0, 0}, apply_rgb_to_yuv},
        {0x2008, "gamma curve setup", {{F_END, F_END}}, {4, 8, 12, 0}, apply_gamma_curve},
        {0x2009, "noise filter setup", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0x200a, "bad pixel correct setup", {{F_END, F_END}}, {8, 0, 0, 0}, apply_bad_pixel},
        {0x200b, "video fin fout setup", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0x200c, "CFA leakage filter setup", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0x200d, "MCTF strength setup", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0x200e, "slow shutter upsampling rate", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0x200f, "sensor repeat frame", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0xf001, "cfa noise filter setup", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0xf002, "digital gain sat. level", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0xf003, "chroma median filter setup", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0xf004, "luma direction filter setup", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0xf005, "luma sharpness setup", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0xf006, "main resampler bandwidth", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0xf007, "CFA resampler bandwidth", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0xff00, "dsp debug_0", {{F_END, F_END}}, {4, 0, 0, 0}, apply_nothing},
        {0xff01, "dsp debug_1", {{F_END, F_END}}, {4, 0, 0, 0}, apply_nothing},
        {0xff03, "dsp special", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0xff04, "AAA statistics debug1", {{F_END, F_END}}, {8, 12, 0, 0}, apply_nothing},
        {0xff05, "AAA statistics debug2", {{F_END, F_END}}, {8, 12, 0, 0}, apply_nothing},
        {0xff06, "bad pixel mask cropping", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0xff07, "switch vout in encoding", {{{4, 1, 1}, F_END}}, {0, 0, 0, 0}, apply_nothing},
        // Bits 0-3 the four slots the ARM side writes; bit 4 the stabiliser's motion record the
        // DSP writes (dsp_motion.h).
        {0xff08, "no delay", {{{4, 1, 0x1f}, F_END}}, {0, 0, 0, 0}, apply_no_delay},
        {0xff09, "dsp rate control", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
        {0xff0a, "set video bit rate", {{F_END, F_END}}, {0, 0, 0, 0}, apply_nothing},
    }};

    // Checks one command block; true when it may be acted on.
    bool check(const uint8_t* c, const cmd_rule** out)
    {
        const uint32_t word = ucode::get32(c);
        const uint32_t code = word & 0xffff;
        const cmd_rule* rule = nullptr;
        for (const cmd_rule& r : RULES)
            if (r.code == code)
                rule = &r;
        if (!rule) {
            note("dsp: cmd 0x%x refused: unknown code", word);
            return false;
        }
        for (const field_rule& f : rule->fields) {
            if (f.width == 0)
                break;
            uint32_t v = c[f.offset];
            if (f.width >= 2)
                v |= uint32_t(c[f.offset + 1]) << 8;
            if (f.width == 4)
                v = ucode::get32(c + f.offset);
            if (v > f.max) {
                note("dsp: cmd 0x%x refused: field at 0x%x out of range", word, unsigned(f.offset));
                return false;
            }
        }
        for (uint8_t off : rule->addr) {
            if (off == 0)
                break;
            const uint32_t a = ucode::get32(c + off);
            if (a != 0 && !dsp_addr_in_dram(a, 1)) {
                note("dsp: cmd 0x%x refused: address 0x%x outside DRAM", word, a);
                return false;
            }
        }
        *out = rule;
        return true;
    }

    void run_commands(const uint8_t* base, uint32_t count, const char* where)
    {
        media.settle();
        if (count > CMD_MAX) {
            note("dsp: %s holds %u commands, more than %u: none taken", where, count, CMD_MAX);
            ++frame_refused;
            return;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* c = base + 8 + i * CMD_SLOT;
            const cmd_rule* rule = nullptr;
            if (!check(c, &rule)) {
                ++frame_refused;
                ++total_refused;
                continue;
            }
            ++frame_cmds;
            applied.push_back(ucode::get32(c));
            rule->apply(*this, c);
        }
    }

    // --- frames ---------------------------------------------------------------------------
    // The newest developed picture into the preview place at the start of the DSP's buffer, once
    // for each picture developed; its place goes into the message. Nothing before the first
    // picture, or when the buffer the init data names cannot hold it. A picture developed alike
    // (a still scene) keeps the preview scaled from it.
    sim_time preview_of = -1;
    std::optional<dsp_media::develop_stamp> preview_from;
    dsp_picture preview_pic;
    std::vector<uint8_t> preview_bytes; // preview_pic as it lies in DRAM: Y, then U and V interleaved
    void write_preview(uint8_t* m)
    {
        const uint32_t addr = init[DSP_INIT_BUF / 4] & 0x0fffffffu;
        uint8_t* dst = init[DSP_INIT_BUF_SIZE / 4] >= PREVIEW_BYTES ? dram_at(addr, PREVIEW_BYTES) : nullptr;
        if (!dst || media.pic->w == 0)
            return;
        if (media.developed_at != preview_of) {
            preview_of = media.developed_at;
            if (preview_from != media.picture_stamp() || preview_bytes.empty()) {
                picture_scale(*media.pic, PREVIEW_W, PREVIEW_H, preview_pic);
                preview_bytes.assign(PREVIEW_BYTES, 0);
                std::copy(preview_pic.y.begin(), preview_pic.y.end(), preview_bytes.begin());
                uint8_t* uv = preview_bytes.data() + PREVIEW_W * PREVIEW_H;
                for (size_t i = 0; i < preview_pic.u.size(); ++i) {
                    uv[2 * i] = preview_pic.u[i];
                    uv[2 * i + 1] = preview_pic.v[i];
                }
            }
            preview_from = media.picture_stamp();
            // The firmware may have drawn over the place since: the picture goes in whole each time.
            std::copy(preview_bytes.begin(), preview_bytes.end(), dst);
        }
        ucode::put32(m + ENC_PREVIEW_Y, addr);
        ucode::put32(m + ENC_PREVIEW_UV, addr + uint32_t(PREVIEW_W * PREVIEW_H));
        ucode::put32(m + ENC_PREVIEW_PITCH, uint32_t(PREVIEW_W));
    }

    void write_message()
    {
        uint8_t* q = dram_at(init[DSP_INIT_RESULT_QUEUE / 4], RESULT_QUEUE_SIZE);
        uint8_t* m = q + msg_wp;
        std::memset(m, 0, MSG_SIZE);
        ucode::put32(m + MSG_MODE, mode);
        ucode::put32(m + MSG_NUM_CMDS, frame_cmds);
        if (mode == MODE_ENCODE) {
            ucode::put32(m + ENC_AAA_FIFO, media.report().aaa_addr);
            ucode::put32(m + 0x14, media.report().aaa_addr == 0xdeadbeef ? 0 : STAT_BLOCK_SIZE);
            const enc_report& r = media.report();
            ucode::put32(m + ENC_RAW_W, r.raw_w);
            ucode::put32(m + ENC_RAW_H, r.raw_h);
            ucode::put32(m + ENC_RAW_PITCH, r.raw_pitch);
            ucode::put32(m + ENC_RAW_ADDR, r.raw_addr);
            ucode::put32(m + ENC_THM_Y, r.thm_y);
            ucode::put32(m + ENC_THM_UV, r.thm_uv);
            ucode::put32(m + ENC_THM_PITCH, r.thm_pitch);
            ucode::put32(m + ENC_YUV_Y, r.yuv_y);
            ucode::put32(m + ENC_YUV_UV, r.yuv_uv);
            ucode::put32(m + ENC_YUV_PITCH, r.yuv_pitch);
            ucode::put32(m + ENC_TOTAL_H264, r.total_h264);
            ucode::put32(m + ENC_TOTAL_JPEG, r.total_jpeg);
            ucode::put32(m + ENC_TOTAL_THUMB, r.total_thumb);
            ucode::put32(m + ENC_OP_MODE, op_mode == OP_TIMER ? op_mode : r.op_mode);
            m[ENC_STATE] = uint8_t(r.state);
            m[ENC_CAPTURE_STATE] = uint8_t(r.capture_state);
            ucode::put32(m + ENC_PTS, clock_stamp);
            ucode::put32(m + ENC_ERROR, frame_refused ? 1 : 0);
            write_preview(m);
        } else {
            const dec_report& r = dec.report();
            ucode::put32(m + DEC_CLOCK, uint32_t(frames));
            // The stream's time of the picture shown while a stream plays, else the DSP's clock.
            const uint32_t stamp = r.state == DEC_H264DEC || r.decoded ? r.latest_pts : pts;
            // Outside a stream's play (a still shown, the decoder stopped before the next still)
            // the status carries the still's cross-fade alpha in its low byte: 0 once no fade runs.
            const bool still = r.state == DEC_JPEGSTILL || r.state == DEC_IDLE;
            ucode::put32(m + DEC_PTS, still ? (stamp & ~0xffu) | dec.fade_alpha() : stamp);
            ucode::put32(m + DEC_JPEG_FRAMES, r.jpeg_frames);
            ucode::put32(m + DEC_READ_POS, r.read_pos);
            ucode::put32(m + DEC_JPEG_SIZE, r.jpeg_size);
            ucode::put32(m + DEC_JPEG_THUMB_SIZE, r.jpeg_thumb_size);
            ucode::put32(m + DEC_JPEG_CAPTURES, r.jpeg_captures);
            m[DEC_STATE] = uint8_t(r.state);
            ucode::put32(m + DEC_ERROR, frame_refused || r.error_status ? 1 : 0);
            ucode::put32(m + DEC_TOTAL_ERRORS, total_refused + r.total_errors);
            ucode::put32(m + DEC_DECODED, r.decoded);
            make_rescaled();
            if (rescaled.valid) {
                ucode::put32(m + DEC_RESCALE_PITCH, uint32_t(rescaled.pitch));
                ucode::put32(m + DEC_RESCALE_SIZE, uint32_t(rescaled.w) | uint32_t(rescaled.h) << 16);
                ucode::put32(m + DEC_RESCALE_Y, rescaled.addr);
                ucode::put32(m + DEC_RESCALE_UV, rescaled.addr + uint32_t(rescaled.pitch) * uint32_t(rescaled.h));
            } else {
                ucode::put32(m + DEC_RESCALE_PITCH, 0xffffffffu);
            }
            ucode::put32(m + DEC_JPEG_WIDTH, r.jpeg_width);
            ucode::put32(m + DEC_JPEG_HEIGHT, r.jpeg_height);
        }
        msg_wp = (msg_wp + MSG_SIZE) % RESULT_QUEUE_SIZE;
    }

    uint32_t audio_clock() const
    {
        const uint32_t hz = h.audio_clock_hz ? h.audio_clock_hz() : 0;
        return hz ? hz : DSP_DEFAULT_AUDIO_CLOCK_HZ;
    }

    void frame()
    {
        media.settle();
        next = 0;
        if (!running)
            return;
        if (hung) // a stalled core: no message, no interrupt, no next frame until woken
            return;
        ++frames;
        const frame_rate r = media.vin_rate;
        const uint32_t hz = audio_clock();
        if (r.num != pts_rate.num || r.den != pts_rate.den || hz != clock_hz) {
            pts_base = pts;
            clock_base = clock_stamp;
            pts_k = 0;
            pts_rate = r;
            clock_hz = hz;
        }
        ++pts_k;
        pts = pts_base + uint32_t(frames_to_units(pts_k, r, 90000));
        clock_stamp = clock_base + uint32_t(frames_to_units(pts_k, r, hz));
        frame_cmds = 0;
        frame_refused = 0;
        if (unasked_timer && mode == MODE_ENCODE) {
            unasked_timer = false;
            op_mode = OP_TIMER;
            note("dsp: timer mode entered");
        }
        // While a cross-fade is set up, the output as it stands: what a decode among this frame's
        // commands fades in over.
        const bool have_prev = mode == MODE_DECODE && dec.fade_set() && compose(fade_prev);
        const uint8_t* area = dram_at(init[DSP_INIT_CMD_DATA / 4], CMD_AREA_SIZE);
        const uint32_t seq = ucode::get32(area);
        if (seq != last_seq) {
            last_seq = seq;
            run_commands(area, ucode::get32(area + 4), "command area");
        }
        media.frame_count = frames;
        if (mode == MODE_ENCODE) {
            media.frame(clock_now(), pts, next_due());
            write_motion(clock_now() + sim_time(frames_to_units(1, r, SEC)));
        }
        else
            dec.frame(uint32_t(frames_to_units(1, r, 90000)));
        // The fade's frames are the output's: the panel's fields come twice in one of the
        // DSP's 29.97 frames, so the fade is counted on the output's clock from its start.
        if (dec.fade_started()) {
            fading = have_prev;
            fade_began = clock_now();
            if (have_prev)
                std::swap(fade_from, fade_prev);
        } else {
            dec.fade_at((clock_now() - fade_began) / VOUT_FIELD_PERIOD);
        }
        fading = fading && mode == MODE_DECODE && dec.fade_alpha() != 0;
        write_message();
        if (screen_tap && compose(screen_buf))
            screen_tap(screen_buf);
        if (mode == MODE_ENCODE)
            h.pulse(DSP_VIN_LINE);
        h.pulse(DSP_VDSP_LINE);
        h.pulse(DSP_DEC_LINE);
        schedule();
    }
};

dsp_model::dsp_model(dsp_handles h) : p_(std::make_unique<impl>(std::move(h))) {}
dsp_model::~dsp_model() = default;

bool dsp_model::running() const { return p_->running && !p_->hung; }
uint32_t dsp_model::mode() const { return p_->mode; }
uint32_t dsp_model::encode_op_mode() const { return p_->op_mode; }
uint64_t dsp_model::frames() const { return p_->frames; }
const std::string& dsp_model::boot_error() const { return p_->boot_error; }
const std::vector<std::string>& dsp_model::log() const { return p_->log; }
const std::vector<uint32_t>& dsp_model::applied() const { return p_->applied; }

void dsp_model::set_scene(std::unique_ptr<scene> s)
{
    if (s)
        p_->media.world->show(std::move(s));
}
scene_stage& dsp_model::stage() { return *p_->media.world; }
void dsp_model::set_exposure_source(std::function<double()> f)
{
    if (!f) {
        p_->media.pedestal_source = nullptr; // the sensor unwired
        p_->media.row_timing_source = nullptr;
        p_->media.world->set_decoder_selected(nullptr);
        set_readout_source(nullptr);
    }
    p_->media.exposure_source = std::move(f);
}
void dsp_model::set_readout_source(std::function<sensor_readout()> f)
{
    p_->readout_source = std::move(f);
    p_->view_tracker = dsp_view_tracker{};
    if (p_->readout_source)
        p_->media.view_source = [this] { return p_->current_view(); };
    else
        p_->media.view_source = nullptr;
}
dsp_view dsp_model::view() const { return p_->current_view(); }
void dsp_model::set_blur_source(std::function<double()> f) { p_->media.blur_source = std::move(f); }
void dsp_model::set_pedestal_source(std::function<double()> f) { p_->media.pedestal_source = std::move(f); }
void dsp_model::set_row_timing_source(std::function<std::optional<sensor_row_timing>()> f)
{
    p_->media.row_timing_source = std::move(f);
}
void dsp_model::set_encoder_threads(int n) { p_->media.encoder_threads = std::max(1, n); }
void dsp_model::set_work_ahead(bool on)
{
    p_->media.settle();
    p_->media.work_ahead = on;
}
dsp_work_ahead dsp_model::work_ahead() const { return p_->media.ahead_counted; }
void dsp_model::set_chart_measure(bool on) { p_->media.chart_measure = on; }
const dsp_picture& dsp_model::picture() const { return p_->media.picture(); }
void dsp_model::set_lens_falloff(double corner) { p_->media.shading.lens_corner = corner; }
void dsp_model::set_sensor_defects(uint32_t n, uint32_t seed)
{
    p_->media.world->set_sensor_defects({n, seed});
}
dsp_model::vignette_view dsp_model::vignette() const
{
    const isp_vignette& v = p_->media.shading;
    vignette_view out{v.on, v.cell_w, v.cell_h, v.cols, v.rows, v.shift, {}};
    for (int c = 0; c < 3; ++c)
        out.cells[c] = v.cells[c];
    return out;
}
std::vector<dsp_exposure_record> dsp_model::exposure_trace() const
{
    return p_->media.exposure_trace;
}
bool dsp_model::screen(screen_frame& out) { return p_->compose(out); }
void dsp_model::set_screen_tap(std::function<void(const screen_frame&)> f) { p_->screen_tap = std::move(f); }
void dsp_model::set_decode_tap(std::function<void(const decoded_picture&)> f) { p_->dec.on_picture = std::move(f); }
void dsp_model::set_encode_tap(std::function<void(const dsp_picture&)> f) { p_->media.on_encode = std::move(f); }
const cavlc_bits_report& dsp_model::cavlc_report() const { return p_->cavlc_report; }

std::array<dsp_osd_area, 3> dsp_model::osd_blend_areas(bool stills) const
{
    return stills ? p_->media.blend_still : p_->media.blend_video;
}
void dsp_model::set_encode_tap(std::function<void(std::span<const uint8_t>)> f) { p_->media.encode_tap = std::move(f); }

void dsp_model::vin_frame() { p_->vin_frame(); }

void dsp_model::inject(dsp_fault f)
{
    switch (f) {
    case dsp_fault::hang:
        p_->hung = true;
        p_->note("dsp: hang");
        break;
    case dsp_fault::mode_change_stuck:
        p_->stuck_mode_change = true;
        break;
    case dsp_fault::unasked_timer_mode:
        p_->unasked_timer = true;
        break;
    }
}

} // namespace sim
