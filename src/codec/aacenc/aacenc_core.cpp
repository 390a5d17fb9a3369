// The AAC core encoder: set-up (elements, bandwidth, analysis configuration, bit budgets) and
// the frame: analysis per element, thresholds fitted to the bits the reservoir allows, a bounded
// global-gain loop per channel, fill and alignment, the raw data block, the bit reservoir.
#include <algorithm>
#include <array>
#include <cstdio>

#include "src/codec/aacenc/aacenc_internal.h"

namespace codec {

namespace {

constexpr int32_t k_max_bits_per_channel = 6144;

// Scale factors of a channel for a rate offset, inside the stream's legal range: 0..255 and no
// two coded bands further apart than 60. Quiet bands give way (a finer step there costs little)
// unless a loud band's escape-range limit pushes the floor up.
void legal_scalefactors(const aacenc_psy_out_channel_t& po, const int16_t* base,
                        const int16_t* sf_min, int offset, int16_t* sf) {
  int bottom = 1 << 20, need = -(1 << 20);
  for (int i = 0; i < po.sfb_cnt; ++i) {
    // A band below its (offset-moved) threshold is not coded at all. One scale-factor step
    // moves the quantisation noise by 3/8 of an octave of energy.
    if (base[i] == INT16_MIN || int64_t(po.en[i]) <= int64_t(po.thr[i]) + int64_t(offset) * 24576) {
      sf[i] = INT16_MIN;
      continue;
    }
    sf[i] = int16_t(std::clamp(base[i] + offset, int(sf_min[i]), 1000));
    bottom = std::min<int>(bottom, sf[i]);
    need = std::max<int>(need, sf_min[i]);
  }
  bottom = std::clamp(std::max(bottom, need - 60), 0, 255 - 60);
  for (int i = 0; i < po.sfb_cnt; ++i)
    if (sf[i] != INT16_MIN) sf[i] = int16_t(std::clamp<int>(sf[i], std::max<int>(bottom, sf_min[i]), bottom + 60));
}

// The global-gain loop of one channel: from the estimate, one step coarser at a time until the
// bits are below the channel's budget and no line leaves the escape range. The steps are bounded:
// past the coarsest offset any spectrum fits the smallest budget, and a channel that does not
// fit even there (its budget is below the side information) is coded silent.
int32_t channel_fit(aacenc_core_t* c, int ch, int32_t budget, std::array<int16_t, AACENC_MAX_BANDS>& base,
                    const std::array<int16_t, AACENC_MAX_BANDS>& sf_min) {
  constexpr int k_top = 184;
  int maxq = 0;
  auto bits_at = [&](int off) {
    auto& po = c->po[ch];
    auto& qo = c->qo[ch];
    legal_scalefactors(po, base.data(), sf_min.data(), off, qo.sf);
    maxq = aacenc_quantize_spectrum(po, c->line_ld[ch], qo.sf, qo.quant);
    return aacenc_noiseless_count(po, &qo);
  };
  for (int off = 0; off <= k_top; ++off) {
    const int32_t bits = bits_at(off);
    if (bits < budget && maxq < 8192) return bits;
  }
  base.fill(INT16_MIN);
  return bits_at(0);
}

}  // namespace

int32_t aacenc_core_bandwidth(int32_t proposed, int32_t bit_rate, int32_t rate, int channels,
                              int channel_mode) {
  const int32_t per_ch = bit_rate / channels;
  if (proposed > 0) {
    const int64_t r = (int64_t(per_ch) << 31) / (8 * int64_t(rate));  // Q31
    const int64_t thr = channel_mode == 1 ? 0x129ad42c : channel_mode == 2 ? 0x11c710cb : 0x10000000;
    const int64_t frac = std::min<int64_t>(r, thr);
    const int32_t bw = int32_t(std::min<int64_t>(20000, frac * (rate / 2) / thr));
    return std::min(bw, proposed);
  }
  static constexpr int32_t k_rows[8][3] = {{12000, 3700, 5000},   {20000, 5000, 6400},
                                           {28000, 6900, 8200},   {40000, 9600, 11000},
                                           {56000, 13500, 15500}, {72000, 15500, 16000},
                                           {96000, 17600, 17600}, {200000, 48000, 48000}};
  for (const auto& row : k_rows)
    if (per_ch < row[0]) return std::min(channels == 1 ? row[1] : row[2], rate / 2);
  return -1;
}

int aacenc_core_reinit(aacenc_core_t* c, int32_t rate, int32_t bit_rate, int32_t in_channels,
                       int32_t channels, int32_t bandwidth, int32_t tns, int32_t quality) {
  if (in_channels < 1 || in_channels > 2 || channels < 1 || channels > 2) return 1;
  if (bit_rate != 0 && (bit_rate / channels < 8000 || bit_rate / channels > 160000)) return 1;
  if (int64_t(bit_rate) > int64_t(rate) * channels * 5400 / 1024) return 1;
  const int mode = channels == 1 ? 1 : 3;
  const int32_t bw = aacenc_core_bandwidth(bandwidth, bit_rate, rate, channels, mode);
  if (bw <= 0) return 1;
  aacenc_psy_conf_t conf;
  if (aacenc_psy_conf(rate, bw, bit_rate / channels, &conf) != 0) return 1;
  c->psy = conf;
  aacenc_tns_conf_long(bit_rate, rate, channels, conf.bands, conf.active_long, tns != 0, &c->tns_long);
  aacenc_tns_conf_short(bit_rate, rate, channels, conf.bands, conf.active_short, tns != 0, &c->tns_short);
  c->rate = rate;
  c->bit_rate = bit_rate;
  c->in_channels = in_channels;
  c->channels = channels;
  c->bandwidth = bw;
  c->quality = quality;
  c->max_bits = k_max_bits_per_channel * channels;
  c->average_bits = int32_t(int64_t(bit_rate) * 1024 / rate);
  // Percent of the average a frame may spend at most: what 5400 bits a channel allow.
  c->max_bit_fac = int32_t(int64_t(channels) * 540000 / std::max(1, c->average_bits));
  auto& eb = c->el_bits[0];
  eb.bit_rate = bit_rate;
  eb.average = c->average_bits - 3;
  eb.max_bits = c->max_bits;
  eb.size = (c->max_bits - c->average_bits) & ~7;
  eb.level = std::clamp(eb.level, 0, eb.size);
  eb.share = 0x7fff;
  aacenc_rate_init(&c->adj, c->average_bits, bit_rate / channels);
  return 0;
}

int aacenc_core_open(aacenc_core_t* c, int32_t rate, int32_t bit_rate, int32_t in_channels,
                     int32_t channels, int32_t bandwidth, int32_t tns, int32_t quality,
                     void* scratch_a, void* scratch_b) {
  if (c == nullptr || scratch_a == nullptr || scratch_b == nullptr) return 1;
  *c = aacenc_core_t{};
  if (aacenc_core_reinit(c, rate, bit_rate, in_channels, channels, bandwidth, tns, quality) != 0)
    return 1;
  c->n_elements = 1;
  c->elements[0] = channels == 1 ? aacenc_element_t{0, 0, 1, {0, 0}} : aacenc_element_t{1, 0, 2, {0, 1}};
  c->el_bits[0].level = c->el_bits[0].size;  // the reservoir starts full
  c->padding_rest = rate;
  for (int ch = 0; ch < AACENC_MAX_CH; ++ch) {
    c->spectrum[ch] = static_cast<int32_t*>(scratch_b) + ch * AACENC_FRAME;
    c->quant[ch] = static_cast<int16_t*>(scratch_a) + ch * AACENC_FRAME;
    c->qo[ch].quant = c->quant[ch];
    aacenc_block_switch_init(&c->ch[ch]);
  }
  (void)aacenc_tables();
  return 0;
}

int32_t aacenc_core_frame_bits(aacenc_core_t* c, int32_t header_bits) {
  int32_t q = int32_t(int64_t(c->bit_rate) * 128 / c->rate);
  const int32_t r = int32_t(int64_t(c->bit_rate) * 128 % c->rate);
  c->padding_rest -= r;
  if (c->padding_rest <= 0) {
    c->padding_rest += c->rate;
    ++q;
  }
  return 8 * q - header_bits - 3;
}

int aacenc_core_encode(aacenc_core_t* c, const int16_t* pcm, uint8_t* out, uint32_t start_bit,
                       uint32_t* out_bytes, int32_t header_bits) {
  aacenc_bitbuf_init(&c->bb, out, AACENC_MAX_BLOCK_BYTES + start_bit / 8 + 8, start_bit);
  const auto& el = c->elements[0];
  // Analysis: block switching on the newest frame, the transform of the buffered window.
  for (int j = 0; j < el.n_ch; ++j) aacenc_detect_attack(&c->ch[el.ch[j]], pcm + el.ch[j], 2);
  aacenc_sync_block_switch(&c->ch[el.ch[0]], &c->ch[el.ch[el.n_ch - 1]], el.n_ch, 1);
  for (int j = 0; j < el.n_ch; ++j) {
    const int ch = el.ch[j];
    auto& cs = c->ch[ch];
    // The window: the buffered 1600 samples and the first 448 of the new frame.
    std::array<int16_t, 2048> win;
    std::copy(std::begin(cs.delay), std::end(cs.delay), win.begin());
    for (int n = 0; n < 448; ++n) win[std::size_t(1600 + n)] = pcm[2 * n + ch];
    const int32_t exp = aacenc_mdct(win.data(), c->spectrum[ch], cs.window_sequence);
    aacenc_psy_channel(c->psy, c->tns_short, cs.window_sequence, cs.n_groups, cs.group_len, c->spectrum[ch], exp,
                       &c->po[ch]);
    aacenc_pre_echo_control(&cs, &c->po[ch]);
    std::copy(cs.delay + 1024, cs.delay + 1600, cs.delay);
    for (int n = 0; n < 1024; ++n) cs.delay[576 + n] = pcm[2 * n + ch];
  }
  c->ms_mask_present = 0;
  if (el.n_ch == 2) c->po[0].max_sfb = c->po[1].max_sfb = std::max(c->po[0].max_sfb, c->po[1].max_sfb);
  for (int j = 0; j < el.n_ch; ++j) aacenc_tns_long(c->tns_long, &c->po[el.ch[j]]);
  if (el.n_ch == 2) {
    auto& a = c->po[0];
    auto& b = c->po[1];
    // One scale for the pair: the finer spectrum is lowered to the coarser one's exponent.
    const int32_t e = std::max(a.spec_exp, b.spec_exp);
    for (auto* p : {&a, &b}) {
      const int d = std::min(31, int(e - p->spec_exp));
      if (d > 0)
        for (int k = 0; k < AACENC_FRAME; ++k) p->spectrum[k] >>= d;
      p->spec_exp = e;
    }
    std::fill(std::begin(c->ms_used), std::end(c->ms_used), 0);
    c->ms_mask_present = aacenc_ms_decide(&a, &b, c->ms_used);
  }
  for (int j = 0; j < el.n_ch; ++j) {
    const int ch = el.ch[j];
    for (int k = 0; k < AACENC_FRAME; ++k) {
      const int32_t x = c->po[ch].spectrum[k];
      c->line_ld[ch][k] = x == 0 ? AACENC_LD_ZERO
                                 : aacenc_ld16(uint64_t(x < 0 ? -int64_t(x) : x)) + 65536 * c->po[ch].spec_exp;
    }
  }
  // Bits: the frame's share, the reservoir, the target of the rate search.
  auto& eb = c->el_bits[0];
  const int32_t average = aacenc_core_frame_bits(c, header_bits);
  const int32_t n_ext = c->ext_payload != nullptr ? c->ext_bytes : 0;
  const int32_t ext_bits = n_ext <= 0 ? 0 : 8 * n_ext + (n_ext < 15 ? 7 : 15);
  const int32_t side = aacenc_static_bits(&c->po[el.ch[0]], el.n_ch, c->ms_mask_present);
  const int32_t stat = side + ext_bits;
  aacenc_psy_out_channel_t* pos[2] = {&c->po[el.ch[0]], &c->po[el.ch[el.n_ch - 1]]};
  const int32_t* lds[2] = {c->line_ld[el.ch[0]], c->line_ld[el.ch[el.n_ch - 1]]};
  int32_t share[2] = {1000, 0};
  // The SBR payload is spent before the core sees a bit: the perceptual entropy is weighed
  // against the bits left to the core, or the core overspends by the payload every frame and
  // lives off the reservoir.
  aacenc_adjust_thresholds(&c->adj, c->psy, pos, lds, el.n_ch, average - ext_bits, eb.level, eb.size,
                           c->max_bit_fac, side, share);
  std::array<std::array<int16_t, AACENC_MAX_BANDS>, 2> base{}, sf_min{};
  for (int j = 0; j < el.n_ch; ++j)
    aacenc_estimate_scalefactors(c->po[el.ch[j]], c->line_ld[el.ch[j]], base[std::size_t(j)].data(),
                                 sf_min[std::size_t(j)].data());
  const int32_t spendable = std::max(0, average + eb.level - stat - 7);
  int32_t dyn = 0;
  for (int j = 0; j < el.n_ch; ++j)
    dyn += channel_fit(c, el.ch[j], int32_t(int64_t(share[j]) * spendable / 1000),
                       base[std::size_t(j)], sf_min[std::size_t(j)]);
  aacenc_store_dyn_bits(&c->adj, dyn);
  int32_t fill = std::max(0, average + eb.level - stat - dyn - eb.size);
  // Write the raw data block.
  auto& bb = c->bb;
  aacenc_bitbuf_write(&bb, uint32_t(el.type), 3);
  aacenc_bitbuf_write(&bb, uint32_t(el.tag), 4);
  if (el.n_ch == 1) {
    aacenc_write_ics(&bb, c->po[0], c->qo[0], false);
  } else {
    aacenc_bitbuf_write(&bb, 1, 1);  // common_window
    aacenc_write_ics_info(&bb, c->po[0]);
    aacenc_bitbuf_write(&bb, uint32_t(c->ms_mask_present), 2);
    if (c->ms_mask_present == 1)
      for (int g = 0; g < c->po[0].n_groups; ++g)
        for (int b = 0; b < c->po[0].max_sfb; ++b)
          aacenc_bitbuf_write(&bb, c->ms_used[g * c->po[0].sfb_per_group + b], 1);
    aacenc_write_ics(&bb, c->po[0], c->qo[0], true);
    aacenc_write_ics(&bb, c->po[1], c->qo[1], true);
  }
  if (ext_bits > 0) aacenc_write_fill(c->ext_payload, ext_bits, &bb);
  if (bb.count != stat + dyn) std::fputs("ERROR writing channel elements\n", stderr);
  if (fill > 0 && fill < 7) fill = 7;
  aacenc_write_fill(nullptr, fill, &bb);
  aacenc_bitbuf_write(&bb, 7, 3);  // ID_END
  const int32_t align = (8 - int32_t((start_bit + uint32_t(bb.count)) % 8)) % 8;
  aacenc_bitbuf_write(&bb, 0, align);
  const int32_t used = bb.count;
  // The reservoir: what this frame saved or spent against its share.
  eb.level = std::clamp(eb.level + average + 3 - used, 0, eb.size);
  c->fullness_level = eb.level;
  *out_bytes = uint32_t(used / 8);
  return 0;
}

}  // namespace codec
