// The HE-AAC extension entry: one SBR decoder instance per stream, the per-frame payload loop,
// header handling, the mono downmix of a stereo core and the output layout.
#include <algorithm>
#include <cstring>

#include "src/codec/aacdec/aacdec.h"
#include "src/codec/common/bitrd.h"
#include "src/codec/ps/ps_mix.h"
#include "src/codec/sbr/sbr_frame.h"

namespace codec {

struct sbrdec_t {
  sbr_header_t h;
  int32_t frame_len;
  uint8_t hq;
  uint8_t downsampled;  // output at the core rate through 32-band synthesis
  uint8_t ext_id;  // 4 when parametric stereo is present
  sbr_chan_t ch[2];
  sbr_frame_t fr[2];
  psdec_state_t ps;
  ps_mix_t mix;
  mant_exp_t e_orig[2][sbr_max_env * sbr_max_bands];
  mant_exp_t q_orig[2][2 * 5];
};

namespace {

sbrdec_t g_sbr;  // one stream at a time

// Rebuilds the band tables after a header change; false when they are invalid.
bool rebuild(sbrdec_t* s) {
  if (sbrdec_calc_tables(&s->h) != 0) return false;
  for (auto& c : s->ch) sbrdec_channel_reset(&c);
  return true;
}

// One channel of one frame, first half: analysis, HF generation and adjustment.
void channel_hf(sbrdec_t* s, int ch, const int32_t* in, bool valid) {
  sbr_chan_t* c = &s->ch[ch];
  const sbr_header_t* h = &s->h;
  // In the low-power form every imaginary part stays 0 from set-up on: the matrix's imaginary
  // half is neither cleared nor carried over.
  const bool real = c->d->real != 0;
  sbr_qmf_analysis_slots(&c->ana, in, 32, c->re[8], c->im[8], 64);
  for (int l = 0; l < 32; ++l) {
    const int idx = 8 + l;
    std::fill(c->re[idx] + 32, c->re[idx] + 64, 0);
    if (!real) std::fill(c->im[idx] + 32, c->im[idx] + 64, 0);
  }
  if (valid) {
    const sbr_frame_t* f = &s->fr[ch];
    const int first = std::min<int>(f->info.border[0], c->prev_end);
    const int last = f->info.border[f->info.num_env];
    sbrdec_lpp_transposer(c, h, f, 2 * first, 2 * last);
    sbrdec_adjust_frame(c, h, f, first, s->e_orig[ch], s->q_orig[ch]);
    // The bands past the end of this frame's envelopes wait for the next frame.
    for (int t = 2 * last + sbr_slot_offset; t < sbr_matrix_slots; ++t) {
      std::fill(c->re[t] + h->freq.kx, c->re[t] + 64, 0);
      if (!real) std::fill(c->im[t] + h->freq.kx, c->im[t] + 64, 0);
    }
    c->prev_end = uint8_t(last > sbr_time_slots ? last - sbr_time_slots : 0);
  } else {
    // No SBR for this frame: the core, upsampled by two.
    const int kx = h->state == 2 ? h->freq.kx : 32;
    for (int t = sbr_slot_offset; t < sbr_matrix_slots; ++t) {
      std::fill(c->re[t] + kx, c->re[t] + 64, 0);
      if (!real) std::fill(c->im[t] + kx, c->im[t] + 64, 0);
    }
    c->prev_end = 0;
  }
}

// Second half: synthesis into `out`; with parametric stereo the left output at `out` and the
// right at `out` + 2048. The core input is no longer read.
void channel_synthesis(sbrdec_t* s, int ch, int32_t* out, bool valid, bool ps_on) {
  sbr_chan_t* c = &s->ch[ch];
  const sbr_header_t* h = &s->h;
  const bool real = c->d->real != 0;
  const int n_out = s->downsampled ? 32 : 64;  // output samples per QMF slot
  if (ps_on) {
    ps_mix_set_bands(&s->mix, valid ? h->freq.k2 : (h->state == 2 ? h->freq.kx : 32));
    // Eight slots mixed, then synthesised together.
    int32_t l_re[8][64], l_im[8][64], r_re[8][64], r_im[8][64];
    for (int l0 = 0; l0 < 32; l0 += 8) {
      for (int i = 0; i < 8; ++i) {
        const int t = l0 + i + sbr_slot_offset;
        ps_mix_slot(&s->mix, &s->ps, l0 + i, c->re[t], c->im[t], c->re[t + 6], c->im[t + 6], l_re[i], l_im[i],
                    r_re[i], r_im[i]);
      }
      sbr_qmf_synthesis_slots(&c->syn[0], l_re[0], l_im[0], 64, 8, out + n_out * l0);
      sbr_qmf_synthesis_slots(&c->syn[1], r_re[0], r_im[0], 64, 8, out + 2048 + n_out * l0);
    }
  } else {
    sbr_qmf_synthesis_slots(&c->syn[0], c->re[sbr_slot_offset], c->im[sbr_slot_offset], 64, 32, out);
  }
  std::memcpy(c->re[0], c->re[32], sizeof c->re[0] * 8);
  if (!real) std::memcpy(c->im[0], c->im[32], sizeof c->im[0] * 8);
}

}  // namespace

sbrdec_t* sbrdec_open(int32_t rate, int32_t frame_len, uint8_t downsampled, uint8_t hq) {
  // Only 1024-sample core frames carry SBR here.
  if (frame_len != 1024) return nullptr;
  sbrdec_t* s = &g_sbr;
  std::memset(s, 0, sizeof *s);
  sbrdec_init_header(&s->h, rate);
  s->frame_len = frame_len;
  s->hq = hq ? 1 : 0;
  s->downsampled = downsampled ? 1 : 0;
  for (auto& c : s->ch) sbrdec_channel_init(&c, sbrdec_dispatch(s->hq), s->downsampled ? 32 : 64);
  psdec_init(&s->ps);
  ps_mix_init(&s->mix);
  return s;
}

int32_t sbrdec_out_rate(const sbrdec_t* s) { return s->downsampled ? s->h.out_rate / 2 : s->h.out_rate; }

int sbrdec_apply(sbrdec_t* s, const aacdec_ext_t* ext, int32_t* pcm, int32_t* nch, uint8_t downsampled,
                 int32_t mono_out, int32_t frame_ok) {
  (void)downsampled;
  sbr_header_t* h = &s->h;
  bool stereo = *nch == 2, dual = false, failed = false;
  if (!ext || ext->count == 0) {
    if (h->state == 2) {
      if (!frame_ok) h->conceal = 1;
      else h->state = 1;
    }
  }
  const int count = ext ? std::min<int32_t>(ext->count, 2) : 0;
  s->ps.present = 0;
  for (int i = 0; i < count; ++i) {
    const auto& p = ext->p[i];
    h->prev_conceal = h->conceal;
    h->conceal = 0;
    dual = count == 2;
    if (!dual) {
      if (p.elem_type == 0) stereo = false;
      else if (p.elem_type == 1) stereo = true;
      else h->conceal = 1;
    }
    const int32_t bytes = std::clamp<int32_t>(p.bytes, 0, int32_t(sizeof p.data));
    const int32_t bits = 8 * bytes;
    bitrd_t r;
    bitrd_init_linear(&r, p.data, uint32_t(bits));
    bitrd_skip_bits(&r, 4);
    if (p.ext_type == 14) {
      if (bits < 14 || !sbrdec_crc_check(&r, bits)) {
        h->conceal = 1;
        failed = true;
        continue;
      }
    }
    if (bitrd_get_bits(&r, 1)) {
      const int changed = sbrdec_parse_header(h, &r, dual ? 0 : p.elem_type);
      if (r.remaining < 0) return h->state = 0, 2;
      if (changed) {
        const uint8_t was = h->state;
        if (rebuild(s)) {
          h->state = 2;
        } else {
          if (was == 0) return 2;
          const int32_t core_rate = h->out_rate / 2;
          sbrdec_init_header(h, core_rate);
          if (!rebuild(s)) return h->state = 0, 2;
          h->state = 1;
        }
      } else if (h->state == 1) {
        h->state = 2;
      }
    }
    if (h->state != 2) continue;
    int ok;
    s->ps.disabled = mono_out ? 1 : 0;
    if (dual) ok = sbrdec_parse_sce(h, &s->fr[i], nullptr, &r);
    else if (stereo) ok = sbrdec_parse_cpe(h, &s->fr[0], &s->fr[1], &r);
    else ok = sbrdec_parse_sce(h, &s->fr[0], &s->ps, &r);
    if (!ok || r.remaining < 0 || r.remaining > 7) {
      h->conceal = 1;
      failed = true;
    } else if (s->ps.present && !dual && !stereo) {
      s->ext_id = 4;  // from now on the stream is parametric stereo
    }
  }
  if (h->state == 0 || (failed && h->prev_conceal && h->state != 2)) {
    h->state = 0;
    return 2;
  }
  const bool two = (stereo || dual) && !mono_out && *nch == 2;
  const bool valid = h->state == 2;
  if (valid) {
    // Channel state of the previous frame is needed for the gap correction before decoding.
    const int n = two || (stereo && mono_out) ? 2 : 1;
    for (int c = 0; c < n; ++c) {
      sbrdec_decode_envelope(h, &s->fr[c], &s->ch[c].prev);
      sbrdec_decode_noise(h, &s->fr[c], &s->ch[c].prev);
    }
    const bool coupled = stereo && !dual && s->fr[0].coupling == 1;
    for (int c = 0; c < n; ++c)
      sbrdec_dequant(h, &s->fr[coupled ? 0 : c], coupled ? &s->fr[1] : nullptr, c, s->e_orig[c], s->q_orig[c]);
    // Without new PS data the last parameters repeat.
    if (s->ext_id == 4 && !mono_out) psdec_decode_params(&s->ps);
  }
  if (mono_out && *nch == 2) {
    for (int n = 0; n < 1024; ++n) pcm[n] = int32_t((int64_t(pcm[n]) + pcm[1024 + n]) / 2);
    // The merged SBR data: channel 0's envelopes with the two channels' energies averaged.
    if (valid && stereo)
      for (int i = 0; i < s->fr[0].n_env_values; ++i)
        s->e_orig[0][i] = me_scale(me_add(s->e_orig[0][i], s->e_orig[1][i]), -1);
    *nch = 1;
  }
  // Parametric stereo needs the complex filter bank.
  const bool ps_on = s->hq && s->ext_id == 4 && !mono_out && *nch == 1 && !two;
  // Both channels' core input is analysed before any output overwrites it.
  channel_hf(s, 0, pcm, valid);
  if (two) channel_hf(s, 1, pcm + 1024, valid);
  channel_synthesis(s, 0, pcm, valid, ps_on);
  if (two) channel_synthesis(s, 1, pcm + 2048, valid, false);
  if (ps_on) *nch = 2;
  return 0;
}

}  // namespace codec
