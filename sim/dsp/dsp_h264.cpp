#include "sim/dsp/dsp_h264.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/dsp/dsp_fifo.h"
#include "sim/dsp/dsp_h264_skip_b.h"

extern "C" {
#include <x264.h>
}

namespace sim {

struct h264_encoder::impl {
    x264_t* enc = nullptr;
    h264_config cfg;
    uint64_t pictures = 0; // pictures given, in capture order
    std::vector<uint8_t> au;

    // Groups opened by an IDR carry their M - 1 B pictures right after it (file order I B B P),
    // as the hardware codes them: skipped copies of the IDR stand in for libx264's own B
    // pictures of those places, which are dropped (nothing refers to them).
    std::deque<std::pair<uint64_t, uint32_t>> given; // recent pictures: number, time stamp
    h264_stream_params params;
    bool have_params = false;
    uint64_t lead_first = 0, lead_end = 0; // pictures still owed a skipped copy
    std::vector<uint32_t> replaced;          // time stamps whose libx264 picture is dropped

    // The coding thread: one picture at a time, its output kept until collected.
    struct coded_copy {
        std::vector<uint8_t> bytes;
        uint32_t type, pts;
    };
    std::thread worker;
    std::mutex m;
    std::condition_variable cv;
    bool job = false, quit = false;
    const dsp_picture* job_pic = nullptr;
    uint32_t job_pts = 0;
    std::vector<coded_copy> done;

    ~impl()
    {
        stop_worker();
        close();
    }
    void stop_worker()
    {
        if (!worker.joinable())
            return;
        {
            std::lock_guard<std::mutex> l(m);
            quit = true;
        }
        cv.notify_all();
        worker.join();
        quit = false;
    }
    void wait_idle()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return !job; });
    }
    void run()
    {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            cv.wait(l, [&] { return quit || job; });
            if (quit)
                return;
            l.unlock();
            encode_now(*job_pic, job_pts, [this](const h264_coded& c) {
                done.push_back({std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()), c.type, c.pts});
            });
            l.lock();
            job = false;
            job_pic = nullptr;
            cv.notify_all();
        }
    }
    void close()
    {
        if (enc)
            x264_encoder_close(enc);
        enc = nullptr;
    }

    void encode_now(const dsp_picture& pic, uint32_t pts, const sink& out);
    void emit(x264_nal_t* nal, int n, const x264_picture_t& out, const sink& s)
    {
        if (out.i_type != X264_TYPE_IDR) {
            emit_leads(s);
            const auto r = std::find(replaced.begin(), replaced.end(), uint32_t(out.i_pts));
            if (r != replaced.end()) {
                replaced.erase(r);
                return;
            }
        }
        au.clear();
        for (int i = 0; i < n; ++i) {
            // Drop libx264's own start code (3 or 4 bytes) and its SEI (encoder settings text):
            // the hardware writes neither.
            const uint8_t* p = nal[i].p_payload;
            int len = nal[i].i_payload;
            const int sc = (len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) ? 4 : 3;
            if (nal[i].i_type == NAL_SEI)
                continue;
            static constexpr uint8_t START[4] = {0, 0, 0, 1};
            au.insert(au.end(), START, START + 4);
            au.insert(au.end(), p + sc, p + len);
        }
        if (au.empty())
            return;
        uint32_t type = FRAME_P;
        if (out.i_type == X264_TYPE_IDR)
            type = FRAME_IDR;
        else if (out.i_type == X264_TYPE_I)
            type = FRAME_I;
        else if (IS_X264_TYPE_B(out.i_type))
            type = FRAME_B;
        s(h264_coded{au, type, uint32_t(out.i_pts)});
        if (type == FRAME_IDR && cfg.M > 1) {
            have_params = h264_read_stream_params(au, params);
            const auto g = std::find_if(given.begin(), given.end(),
                                        [&](const auto& e) { return e.second == uint32_t(out.i_pts); });
            if (have_params && g != given.end()) {
                lead_first = g->first + 1;
                lead_end = g->first + cfg.M;
            }
            emit_leads(s);
        }
    }
    // The skipped copies of the pictures after the last IDR given so far, in order.
    void emit_leads(const sink& s)
    {
        while (lead_first < lead_end) {
            const auto g = std::find_if(given.begin(), given.end(),
                                        [&](const auto& e) { return e.first == lead_first; });
            if (g == given.end())
                return;
            const unsigned place = unsigned(lead_first - (lead_end - cfg.M));
            // frame_num one past the IDR's; order count two a picture, as libx264 counts.
            const auto pic = h264_skip_b_picture(params, 1, 2 * place);
            replaced.push_back(g->second);
            ++lead_first;
            s(h264_coded{pic, FRAME_B, g->second});
        }
    }
};

h264_sar h264_sar_of_idc(unsigned idc, unsigned ext_w, unsigned ext_h)
{
    static constexpr h264_sar TABLE[] = {
        {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
        {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
    };
    static_assert(std::size(TABLE) == 16);
    if (idc == 255)
        return ext_w && ext_h ? h264_sar{ext_w, ext_h} : h264_sar{0, 0};
    if (idc >= 1 && idc <= std::size(TABLE))
        return TABLE[idc - 1];
    return {0, 0};
}

h264_encoder::h264_encoder() : p_(std::make_unique<impl>()) {}
h264_encoder::~h264_encoder() = default;

bool h264_encoder::is_open() const { return p_->enc != nullptr; }

bool h264_encoder::open(const h264_config& cfg, std::string& error)
{
    p_->stop_worker();
    p_->done.clear();
    p_->close();
    if (cfg.width < 16 || cfg.height < 16 || cfg.width > 4096 || cfg.height > 2304 || cfg.width % 2 ||
        cfg.height % 2) {
        error = "encode size out of range";
        return false;
    }
    if (cfg.M < 1 || cfg.M > 8 || cfg.N < 1 || cfg.N % cfg.M) {
        error = "GOP M/N not supported";
        return false;
    }
    x264_param_t par;
    if (x264_param_default_preset(&par, "ultrafast", nullptr) < 0) {
        error = "encoder preset";
        return false;
    }
    par.i_width = cfg.width;
    par.i_height = cfg.height;
    par.i_csp = X264_CSP_I420;
    par.i_fps_num = cfg.fps_num;
    par.i_fps_den = cfg.fps_den;
    par.i_timebase_num = 1;
    par.i_timebase_den = 90000;
    par.b_vfr_input = 0;
    par.i_threads = cfg.threads;
    par.b_deterministic = 1;
    par.i_log_level = X264_LOG_NONE;
    // The GOP is placed by hand (types forced per picture below), never by scene cuts.
    par.i_bframe = int(cfg.M) - 1;
    par.i_bframe_adaptive = X264_B_ADAPT_NONE;
    par.i_bframe_pyramid = X264_B_PYRAMID_NONE;
    par.i_scenecut_threshold = 0;
    // The hardware codes an IDR every idr_interval GOPs and plain I pictures between. libx264
    // turns a forced I picture into an IDR once it is keyint_min past the last one, and holds
    // keyint_min to at most half keyint_max: with keyint_max at twice the IDR distance (never
    // reached, the IDRs are forced at it) keyint_min can be the whole distance.
    const int idr_distance = int(cfg.N * std::max(1u, cfg.idr_interval));
    par.i_keyint_max = 2 * idr_distance;
    par.i_keyint_min = idr_distance;
    par.b_open_gop = 0;
    par.b_aud = 1;
    par.b_repeat_headers = 1;
    par.b_annexb = 1;
    par.vui.b_fullrange = cfg.signal_type && cfg.full_range;
    if (cfg.signal_type)
        par.vui.i_vidformat = cfg.video_format;
    if (cfg.signal_type && cfg.colour_description) {
        par.vui.i_colorprim = cfg.colour_primaries;
        par.vui.i_transfer = cfg.transfer;
        par.vui.i_colmatrix = cfg.matrix;
    }
    par.vui.i_sar_width = int(cfg.sar_w);
    par.vui.i_sar_height = int(cfg.sar_h);
    if (cfg.bitrate) {
        par.rc.i_rc_method = X264_RC_ABR;
        par.rc.i_bitrate = int(std::max(1u, cfg.bitrate / 1000));
    } else {
        par.rc.i_rc_method = X264_RC_CRF;
        par.rc.f_rf_constant = 23;
    }
    if (cfg.cavlc) {
        if (cfg.M != 1 || (cfg.width + 15) / 16 > 80) {
            error = "CAVLC recording takes no B pictures and at most 1280 samples a line";
            return false;
        }
        par.b_cabac = 0;
        par.i_frame_reference = 2;
        par.analyse.intra = X264_ANALYSE_I4x4;
        par.analyse.inter = X264_ANALYSE_I4x4;
        par.analyse.b_transform_8x8 = 0;
        par.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
        par.b_sliced_threads = 0;
        par.i_slice_count = 0;
    }
    // The skipped B pictures after an IDR are written in CAVLC, so the whole stream is.
    if (cfg.M > 1)
        par.b_cabac = 0;
    if (x264_param_apply_profile(&par, cfg.cavlc ? "baseline" : cfg.M > 1 ? "main" : "high") < 0) {
        error = "encoder profile";
        return false;
    }
    p_->enc = x264_encoder_open(&par);
    if (!p_->enc) {
        error = "encoder refused the settings";
        return false;
    }
    p_->cfg = cfg;
    p_->pictures = 0;
    p_->given.clear();
    p_->replaced.clear();
    p_->lead_first = p_->lead_end = 0;
    return true;
}

void h264_encoder::submit(const dsp_picture& pic, uint32_t pts)
{
    if (!p_->enc)
        return;
    p_->wait_idle();
    if (!p_->worker.joinable())
        p_->worker = std::thread([this] { p_->run(); });
    {
        std::lock_guard<std::mutex> l(p_->m);
        p_->job_pic = &pic;
        p_->job_pts = pts;
        p_->job = true;
    }
    p_->cv.notify_all();
}

void h264_encoder::collect(const sink& out)
{
    p_->wait_idle();
    std::vector<impl::coded_copy> got;
    got.swap(p_->done);
    for (const auto& c : got)
        out(h264_coded{c.bytes, c.type, c.pts});
}

void h264_encoder::encode(const dsp_picture& pic, uint32_t pts, const sink& out)
{
    p_->wait_idle();
    p_->encode_now(pic, pts, out);
}

void h264_encoder::impl::encode_now(const dsp_picture& pic, uint32_t pts, const sink& out)
{
    impl* p_ = this;
    if (!p_->enc || pic.w != p_->cfg.width || pic.h != p_->cfg.height)
        return;
    x264_picture_t in, o;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = const_cast<uint8_t*>(pic.y.data());
    in.img.plane[1] = const_cast<uint8_t*>(pic.u.data());
    in.img.plane[2] = const_cast<uint8_t*>(pic.v.data());
    in.img.i_stride[0] = pic.w;
    in.img.i_stride[1] = in.img.i_stride[2] = pic.w / 2;
    in.i_pts = pts;
    const uint64_t gop = p_->cfg.N, idr = gop * std::max(1u, p_->cfg.idr_interval);
    const uint64_t n = p_->pictures++;
    p_->given.emplace_back(n, pts);
    while (p_->given.size() > 64)
        p_->given.pop_front();
    in.i_type = n % idr == 0 ? X264_TYPE_IDR : n % gop == 0 ? X264_TYPE_I : X264_TYPE_AUTO;
    x264_nal_t* nal = nullptr;
    int nn = 0;
    if (x264_encoder_encode(p_->enc, &nal, &nn, &in, &o) > 0)
        p_->emit(nal, nn, o, out);
}

void h264_encoder::finish(const sink& out)
{
    collect(out);
    p_->stop_worker();
    if (!p_->enc)
        return;
    x264_picture_t o;
    x264_nal_t* nal = nullptr;
    int nn = 0;
    while (x264_encoder_delayed_frames(p_->enc) > 0) {
        if (x264_encoder_encode(p_->enc, &nal, &nn, nullptr, &o) < 0)
            break;
        if (nn > 0)
            p_->emit(nal, nn, o, out);
    }
    p_->emit_leads(out);
    p_->close();
}

} // namespace sim
