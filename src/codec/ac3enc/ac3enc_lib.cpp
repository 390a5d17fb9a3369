// Entry of the AC-3 encoder: the command word, the parameter checks, the rate set-up and the
// per-frame order of the stages. Each stage may end the frame through a fatal report; the frame
// then goes out as nothing, with the error state in the result.
#include <algorithm>

#include "src/codec/ac3enc/ac3enc_internal.h"

namespace codec::ac3e {

namespace {

// Turns one encode command into one AC-3 frame in the caller's buffer, with the working state in
// one static record, so two streams cannot be interleaved without a reset. The command entry
// copies the parameters into the record, the configuration step derives the frame sizes, and the
// frame routine runs the stages in a fixed order, since later ones read what earlier ones left
// there. Filter memory, overlap and gain history carry on from frame to frame until a reset.
state g_state;
ac3enc_info_t g_info;

// Indexed by acmod: 1+1, 1/0, 2/0. ac3enc_configure refuses larger values before it reads this.
constexpr int kNfchans[3] = {2, 1, 2};

// Keeps a specific code that a stage has already set, such as the budget error of xbitcnt;
// otherwise the fatal mark becomes the internal error.
bool stop() {
  state& s = g_state;
  if (!s.failed) return false;
  if (s.error_state == 0) s.error_state = ac3enc_err_internal;
  return true;
}

void fill_info() {
  state& s = g_state;
  ac3enc_info_t& i = g_info;
  i = ac3enc_info_t{};
  i.count = 8;
  i.frame_words = s.error_state == 0 ? uint16_t(s.words) : 0;
  i.frame = s.output;
  i.bandwidth = uint16_t(s.bw_value);
  i.chan_values = s.chan_values.data();
  i.error_state = uint16_t(s.error_state);
  const bool dual = s.acmod == 0;
  auto level = [&](int t) { return uint16_t((s.drc[std::size_t(t)].lowest_level >> 7) & 0xff); };
  // Adding 0x80 turns the signed high byte into an offset value, so a gain word of 0 reads as
  // 0x80.
  auto drc = [&](int t) { return uint16_t(((s.drc[std::size_t(t)].lowest_dynrng >> 8) + 0x80) & 0xff); };
  auto cmp = [&](int t) { return uint16_t((((t ? s.compr2 : s.compr) >> 8) + 0x80) & 0xff); };
  i.input_level = uint16_t(level(0) | (dual ? level(1) << 8 : 0));
  i.drc_level = uint16_t(drc(0) | (dual ? drc(1) << 8 : 0));
  i.compr_level = uint16_t(cmp(0) | (dual ? cmp(1) << 8 : 0));
  for (int k = 0; k < 6; ++k) i.peak[k] = s.peak_meter[std::size_t(k)];
}

}  // namespace

state& st() { return g_state; }

void ac3enc_init_state() {
  state& s = g_state;
  for (auto& c : s.ch) c = chan_state{};
  for (auto& t : s.drc) t = drc_tracker{};
  s.prev_rematflg.fill(0);
  s.initialised = true;
}

// Takes the configuration and rate words into the state and sets the frame size figures.
void ac3enc_configure() {
  state& s = g_state;
  s.acmod = s.config & ac3enc_cfg_acmod_mask;
  s.fscod = (s.config >> ac3enc_cfg_fscod_shift) & 3;
  s.drc_enable = (s.config & ac3enc_cfg_drc) != 0;
  s.drc2_enable = (s.config & ac3enc_cfg_drc2) != 0;
  s.frmsizecod = (s.rate >> ac3enc_rate_shift) & 0x3f;
  if (s.acmod > 2) {
    s.error_state = ac3enc_err_acmod;
    return;
  }
  if (s.fscod > 2) {
    s.error_state = ac3enc_err_fscod;
    return;
  }
  s.nfchans = kNfchans[s.acmod];
  // The low bit of frmsizecod only picks between two frame sizes of one rate, so the rate index
  // drops it. The test against 37 also guards the 38-row frame_words table below.
  const int v = s.frmsizecod > 37 ? -1 : rate_value(s.fscod, s.frmsizecod >> 1, s.acmod);
  if (v < 0) {
    s.error_state = ac3enc_err_rate;
    return;
  }
  s.bw_value = v & 15;
  s.work_value = (v & 15) + 3;
  s.words = tab().frame_words[std::size_t(s.frmsizecod)][std::size_t(s.fscod)];
  // Both divisions truncate: 384 words give 192 + 48 = 240, hence 3840 bits before the split and
  // 2304 after it.
  s.w58 = s.words / 2 + s.words / 8;
  s.frame_bits = 16 * s.words;
  s.bits_5_8 = 16 * s.w58;
  s.bits_3_8 = 16 * (s.words - s.w58);
}

void ac3enc_encode_frame() {
  state& s = g_state;
  s.failed = false;
  s.peak_meter.fill(0);
  for (auto& t : s.drc) t.lowest_level = 0x7fff;
  for (int b = 0; b < kBlocks; ++b)
    for (int c = 0; c < s.nfchans; ++c) ac3enc_block_analysis(b, c);
  if (stop()) return;
  ac3enc_dynrng();
  baie();
  ac3enc_rematrix();
  ac3enc_extract_exps();
  ac3enc_exp_strategy_frame();
  dfpe();
  if (stop()) return;
  ac3enc_calc_masks();
  // The header is packed before the count because xbitcnt takes hdrbits off the frame's budget.
  ac3enc_pack_header();
  xbitcnt();
  if (stop()) return;
  ac3enc_bitalloc_frame();
  if (stop()) return;
  for (int b = 0; b < kBlocks; ++b) ac3enc_denorm_mants(b);
  // expgrp and qmant hold a single block, so each block is formatted, quantised and written before
  // the next one starts.
  for (int b = 0; b < kBlocks; ++b) {
    ac3enc_format_exps_block(b);
    if (stop()) return;
    xcall(b);
    ac3enc_quantize_block(b);
    mcall(b);
    if (stop()) return;
  }
  auxdat_e();
  if (stop()) return;
  ac3enc_frame_crc();
}

}  // namespace codec::ac3e

namespace codec {

void ac3_enc_lib_cmd(ac3enc_result_t* res, uint32_t command, const ac3enc_param_t* param) {
  using namespace ac3e;
  state& s = g_state;
  const uint16_t cmd = uint16_t(command & 0xffff);
  if (cmd == ac3enc_cmd_reset) {
    // Only the mark is cleared here; the next encode does the actual clearing through
    // ac3enc_init_state.
    s.initialised = false;
    *res = {ac3enc_lib_version, 0, nullptr};
    return;
  }
  if (cmd != ac3enc_cmd_encode || param == nullptr) {
    *res = {-1, -1, nullptr};
    return;
  }
  build_tables();
  // A nonzero high half skips the encoding and comes back as the status, with frame_words 0.
  s.error_state = int16_t(command >> 16);
  if (param->test_in != nullptr) {
    *res = {ac3enc_lib_version, ac3enc_test_mode(param->test_in, param->test_out), nullptr};
    return;
  }
  s.output = param->output;
  if (s.error_state == 0) {
    if (!s.initialised) ac3enc_init_state();
    for (int k = 0; k < 6; ++k) {
      s.in[std::size_t(k)] = param->input ? param->input[k] : nullptr;
      s.chan_values[std::size_t(k)] = param->chan_values ? param->chan_values[k] : 1;
    }
    s.config = param->config;
    s.rate = param->rate;
    ac3enc_configure();
    if (s.error_state == 0) {
      // A channel the mode reads must be there, and so must the output.
      bool ok = s.output != nullptr;
      // Mono reads input slot 1; the two-channel modes read slots 0 and 2.
      for (int c = 0; c < s.nfchans; ++c) ok = ok && s.in[std::size_t(s.acmod == 1 ? 1 : c == 0 ? 0 : 2)] != nullptr;
      if (!ok) {
        s.error_state = ac3enc_err_internal;
        ac3enc_error("ac3enc: missing input or output buffer", 1);
      }
    }
    if (s.error_state == 0) ac3enc_encode_frame();
  }
  fill_info();
  *res = {ac3enc_lib_version, s.error_state, &g_info};
}

const char* ac3enc_last_error() { return ac3e::last_error(); }
int ac3enc_last_severity() { return ac3e::last_severity(); }
void ac3enc_set_byte_swap(bool swap) { ac3e::set_byte_swap(swap); }

}  // namespace codec
