// Test modules for the media API: one recording implementation registered behind every front the
// media API calls, which keeps each command it receives (with a copy of the record it points at
// when the test asks for one) and answers what the test set for that code.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include "src/comsvc/comsvc.h"
#include "src/ui/gfx_module.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"

namespace mwapi_test {

struct seen_t {
    mw_cmd_t code;
    mw_arg_t p1, p2;
    std::vector<mw_arg_t> rec;  // words at p2, as many as asked
    std::vector<mw_arg_t> rec1; // words at p1, as many as asked
};

inline std::vector<seen_t> g_seen;
inline std::map<mw_cmd_t, int> g_answer;
inline std::map<mw_cmd_t, int> g_rec_words;     // code -> words to copy from p2
inline std::map<mw_cmd_t, int> g_rec_words_p1;  // code -> words to copy from p1
// code -> 32-bit words to copy from p2 (records laid out in 32-bit words), kept widened in rec
inline std::map<mw_cmd_t, int> g_rec_u32;
// A hook run for a code before it answers (to fill out words the way a module would).
inline std::map<mw_cmd_t, void (*)(mw_arg_t, mw_arg_t)> g_hook;

inline int record(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2)
{
    seen_t s{code, p1, p2, {}, {}};
    auto copy = [&](std::vector<mw_arg_t>& out, mw_arg_t p, int n) {
        if (p && n > 0) {
            out.resize(size_t(n));
            std::memcpy(out.data(), reinterpret_cast<const void*>(p), sizeof(mw_arg_t) * size_t(n));
        }
    };
    if (auto it = g_rec_words.find(code); it != g_rec_words.end())
        copy(s.rec, p2, it->second);
    if (auto it = g_rec_words_p1.find(code); it != g_rec_words_p1.end())
        copy(s.rec1, p1, it->second);
    if (auto it = g_rec_u32.find(code); it != g_rec_u32.end() && p2) {
        s.rec.resize(size_t(it->second));
        for (int i = 0; i < it->second; ++i) {
            uint32_t w = 0;
            std::memcpy(&w, reinterpret_cast<const uint8_t*>(p2) + 4 * i, 4);
            s.rec[size_t(i)] = w;
        }
    }
    g_seen.push_back(s);
    if (auto it = g_hook.find(code); it != g_hook.end())
        it->second(p1, p2);
    auto it = g_answer.find(code);
    return it == g_answer.end() ? 0 : it->second;
}

inline int init0() { return 0; }
inline int dmf_init(mw_dmf_reg_t*) { return 0; }
inline constexpr mw_ops_t MODULE = {.init = init0, .func = record};
// The graphics front's seven operations, each recorded under the code that reaches it.
inline int gfx_start() { return record(0xb5000002u, 0, 0); }
inline int gfx_stop() { return record(0xb5000003u, 0, 0); }
inline int gfx_set(mw_arg_t a, mw_arg_t b) { return record(0xb5000004u, a, b); }
inline int gfx_get(mw_arg_t a, mw_arg_t b) { return record(0xb5000005u, a, b); }
inline int gfx_op6() { return record(0xb5000006u, 0, 0); }
inline constexpr mw_graphics_ops_t GRAPHICS = {{init0, record}, gfx_start, gfx_stop, gfx_set, gfx_get, gfx_op6};
// A media-file manager per DMF id: its commands are kept with that id as their first word, and
// its create slot as 0xbc000002 with the instance record.
inline int dmf_create(const void* inst) { return record(0xbc000002u, reinterpret_cast<mw_arg_t>(inst), 0); }
template <mw_arg_t ID> int dmf_func(mw_cmd_t code, mw_arg_t a) { return record(code, ID, a); }
template <mw_arg_t ID>
inline constexpr mw_dmf_ops_t DMF_OF = {.init = dmf_init, .create = dmf_create, .reserved = nullptr, .set = nullptr, .get = nullptr, .func = dmf_func<ID>};
inline constexpr const mw_dmf_ops_t* DMF[3] = {&DMF_OF<0>, &DMF_OF<1>, &DMF_OF<2>};
// The image fronts take seven-slot tables; every code beyond the slots reaches func.
inline constexpr mw_img_ops_t IMG_MODULE = {.init = init0, .enable = nullptr, .disable = nullptr, .get_param = nullptr,
                                            .set_param = nullptr, .func = record, .status = nullptr};
// A format's table has seven slots: its set and get are kept as the front's code with the three
// words {ctx, parameter, value} it was given.
inline int fmt_param(mw_cmd_t code, ctx_format_t* ctx, uint32_t param, mw_arg_t value)
{
    const mw_arg_t words[3] = {reinterpret_cast<mw_arg_t>(ctx), param, value};
    return record(code, 0, reinterpret_cast<mw_arg_t>(words));
}
inline int fmt_set(ctx_format_t* ctx, uint32_t param, mw_arg_t value) { return fmt_param(0xb3000004u, ctx, param, value); }
inline int fmt_get(ctx_format_t* ctx, uint32_t param, mw_arg_t out) { return fmt_param(0xb3000005u, ctx, param, out); }
inline int fmt_func(uint32_t code, mw_arg_t a) { return record(code, a, 0); }
inline constexpr mw_format_impl_t FORMAT = {init0, fmt_set, fmt_get, nullptr, nullptr, nullptr, fmt_func};

inline mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

enum fronts : unsigned {
    F_GRAPHICS = 1, F_SENSOR = 2, F_YUV = 4, F_RECORDER = 8, F_PLAYER = 16, F_DMF = 32, F_PLAYLIST = 64,
    F_FORMAT = 128, F_ALL = 255,
};

// A fresh middleware with the test module behind the fronts asked for.
inline void setup(unsigned which = F_ALL)
{
    comsvc_init();
    mw_registry_clear();
    dmf_front_reset();
    mw_sys_reset();
    g_seen.clear();
    g_answer.clear();
    g_rec_words.clear();
    g_rec_words_p1.clear();
    g_rec_u32.clear();
    g_hook.clear();
    const auto m = A(&MODULE);
    if (which & F_GRAPHICS)
        mw_graphics_cmd(MW_GRAPHICS_REGISTER, A(&GRAPHICS.head), 0);
    if (which & F_SENSOR)
        mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, A(&IMG_MODULE), 0);
    if (which & F_YUV)
        mw_img_yuv_cmd(MW_IMG_YUV_REGISTER, A(&IMG_MODULE), 0);
    if (which & F_RECORDER)
        mw_recorder_cmd(MW_RECORDER_REGISTER, m, 0);
    if (which & F_PLAYER)
        mw_player_cmd(MW_PLAYER_REGISTER, m, 0);
    if (which & F_PLAYLIST)
        mw_playlist_cmd(MW_PLAYLIST_REGISTER, m, 0);
    if (which & F_FORMAT) {
        int32_t id = -1;
        mw_format_cmd(MW_FORMAT_REGISTER, A(&FORMAT), A(&id));
    }
    if (which & F_DMF) {
        for (uint32_t i = 0; i < 3; ++i) {
            mw_dmf_reg_t r{i};
            mw_dmf_cmd(MW_DMF_REGISTER, A(DMF[i]), A(&r));
        }
    }
    mw_impl_ids_reset();
}

// The commands seen with that module byte, in order.
inline std::vector<seen_t> seen_of(uint32_t module)
{
    std::vector<seen_t> out;
    for (const seen_t& s : g_seen) {
        if (mw_cmd_module(s.code) == module)
            out.push_back(s);
    }
    return out;
}

inline std::vector<mw_cmd_t> codes()
{
    std::vector<mw_cmd_t> out;
    for (const seen_t& s : g_seen)
        out.push_back(s.code);
    return out;
}

} // namespace mwapi_test
