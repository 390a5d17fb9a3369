/*
 * Shapes an output block through one shared record, g_pp: the run stage scales the input frames by
 * the volume and adds or removes frames, and the mixers can then lay a second stream and a beep
 * over the result in place. The run stage sets out_count, which both mixers loop over, so it must
 * go first. The set-up functions come before it, as they load its counter and a mix gain.
 */
#include "src/mw/audio/audio_postproc.h"

#include <cstring>

#include "src/mw/audio/audio_blocks.h"

namespace {

audio_postproc_t g_pp;


void none() {}

// 2 x (a x ga + b x gb), saturated, upper half.
int16_t mix_sample(int16_t a, uint16_t ga, int16_t b, uint16_t gb)
{
    // The sum is formed in 64 bits and clamped before narrowing. With both gains 16384, samples
    // 30000 and 10000 give 1310720000, whose upper half is 20000.
    const int64_t v = 2 * (int64_t(a) * ga + int64_t(b) * gb);
    const int64_t hi = v >> 16;
    return audio_sat16(int32_t(hi > 32767 ? 32767 : hi < -32768 ? -32768 : hi));
}

uint32_t average(uint32_t a, uint32_t b)
{
    auto avg = [](int16_t x, int16_t y) { return int16_t((int32_t(x) * 16384 + int32_t(y) * 16384) >> 15); };
    return audio_frame(avg(audio_left(a), audio_left(b)), avg(audio_right(a), audio_right(b)));
}

// The effect stage of the output block: the next rendered block laid over the output.
void beep_stage() { aout_beep_stage(); }

} // namespace

audio_postproc_t& audio_postproc() { return g_pp; }

void audio_postproc_init()
{
    acodec_version_fill(&g_pp.version, "1404", "postprocess");
    // Mode 1 starts with an insertion at its first frame, while mode 2 first passes interval
    // frames. Both mode and interval must be set before this.
    g_pp.counter = g_pp.mode == 2 ? int32_t(g_pp.interval) : 0;
    g_pp.held = 0;
    g_pp.toggle = 0;
}

void audio_postproc_run()
{
    const uint16_t gain = g_pp.volume;
    uint32_t o = 0;
    for (uint32_t i = 0; i < g_pp.count; ++i) {
        const uint32_t f = audio_scale_frame(g_pp.in[i], gain);
        switch (g_pp.mode) {
        case 1:
            // held carries the previous frame across blocks for the average. With interval 3, 4
            // input frames give 5 output frames, so out needs more room than count.
            if (g_pp.counter > 0) {
                g_pp.out[o++] = f;
                g_pp.held = f;
                --g_pp.counter;
            } else {
                g_pp.counter = int32_t(g_pp.interval);
                g_pp.out[o++] = average(g_pp.held, f);
                g_pp.out[o++] = f;
                g_pp.held = f;
            }
            break;
        case 2:
            if (g_pp.toggle) {
                g_pp.out[o++] = average(g_pp.held, f);
                g_pp.toggle = 0;
            } else if (g_pp.counter > 0) {
                g_pp.out[o++] = f;
                --g_pp.counter;
            } else {
                g_pp.counter = int32_t(g_pp.interval);
                // A merge takes two input frames, so interval 3 turns 5 frames into 4. If the
                // block ends on the first of the pair, that frame is held and averaged with the
                // first frame of the next block.
                if (i + 1 < g_pp.count) {
                    g_pp.out[o++] = average(f, audio_scale_frame(g_pp.in[i + 1], gain));
                    ++i;
                } else {
                    g_pp.held = f;
                    g_pp.toggle = 1;
                }
            }
            break;
        default: g_pp.out[o++] = f; break;
        }
    }
    g_pp.out_count = uint16_t(o);
}

void audio_postproc_mix_init()
{
    const uint32_t i = g_pp.mix_index < 8 ? g_pp.mix_index : 0;
    g_pp.mix_a = AUDIO_MIX_GAINS[i][1];
}

void audio_postproc_mix()
{
    if (g_pp.second == nullptr)
        return;
    for (uint32_t i = 0; i < g_pp.out_count; ++i) {
        const uint32_t a = g_pp.out[i], b = g_pp.second[i];
        g_pp.out[i] = audio_frame(mix_sample(audio_left(a), g_pp.mix_a, audio_left(b), g_pp.mix_b),
                                  mix_sample(audio_right(a), g_pp.mix_a, audio_right(b), g_pp.mix_b));
    }
}

void audio_postproc_beep_init() {}

void audio_postproc_beep_mix()
{
    if (g_pp.beep == nullptr)
        return;
    // The renderer has already scaled the beep by its level: taken at full gain here, a beep
    // over playback is as loud as the same beep alone (scaled twice, level 4 came out at level 2).
    for (uint32_t i = 0; i < g_pp.out_count; ++i) {
        const uint32_t a = g_pp.out[i], b = g_pp.beep[i];
        g_pp.out[i] = audio_frame(mix_sample(audio_left(a), 32767, audio_left(b), 32767),
                                  mix_sample(audio_right(a), 32767, audio_right(b), 32767));
    }
}

const audio_pp_fn AUDIO_PP_SETUP[16] = {audio_postproc_init, audio_postproc_mix_init, none, none, none, none,
                                        none, none, none, none, none, none, none, none, none,
                                        audio_postproc_beep_init};
// Slot 15 runs the output block's own beep stage; audio_postproc_beep_mix is not in this table.
const audio_pp_fn AUDIO_PP_RUN[16] = {audio_postproc_run, audio_postproc_mix, none, none, none, none, none, none,
                                      none, none, none, none, none, none, none, beep_stage};
