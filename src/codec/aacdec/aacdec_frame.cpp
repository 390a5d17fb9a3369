// The AAC decoder's single instance, its set-up and the frame flow: transport header, the
// raw_data_block element loop, CRC check, channel count and synthesis.
#include <cstring>

#include "src/codec/aacdec/aacdec_internal.h"

namespace codec {

namespace {

constexpr int kIdSce = 0, kIdCpe = 1, kIdCce = 2, kIdLfe = 3, kIdDse = 4, kIdPce = 5, kIdFil = 6,
              kIdEnd = 7;

// The one decoder instance and its work memory.
struct instance {
  aacdec_state_t st;
  aacdec_adif_t adif;
  aacdec_crc_t crc;
  aacdec_latm_t latm;
  aacdec_dse_t dse;
  aacdec_ms_t ms;
  int32_t spec[2][1024];
  int32_t overlap[2][1024];
};
// aacdec_setup hands out a pointer into this object, so a second set-up resets the decoder that an
// earlier caller still holds.
instance g;
// Counts frames that reach the end of aacdec_decode_frame. The ADIF path uses it to read its
// header only ahead of the first frame.
int32_t g_frame_count = 0;

// The payload is stepped over, not kept. A count of 255 is an escape: 255 followed by 10 means 265
// bytes, and the largest is 510.
void dse_element(aacdec_state_t* st) {
  bitrd_t* r = st->reader;
  aacdec_dse_t* d = st->dse;
  d->tag = uint8_t(bitrd_get_bits(r, 4));
  d->align = uint8_t(bitrd_get_bits(r, 1));
  d->count = int32_t(bitrd_get_bits(r, 8));
  if (d->count == 255) d->count += int32_t(bitrd_get_bits(r, 8));
  if (d->align) bitrd_byte_align(r, &st->frame_ref);
  bitrd_skip_bits(r, d->count * 8);
}

void single_channel_tools(aacdec_chan_t* ch) {
  aacdec_dequant(ch);
  aacdec_normalise(ch);
  aacdec_pns(ch, -1);
  aacdec_tns(ch);
}

// Stereo tools run between dequantisation and normalisation, while each band still has its own
// exponent. Noise and TNS come after, when a window shares one exponent.
void pair_tools(aacdec_chan_t* l, aacdec_chan_t* r) {
  aacdec_dequant(l);
  aacdec_dequant(r);
  aacdec_pns_prepare_pair(l, r);
  aacdec_ms_stereo(l, r);
  aacdec_intensity(l, r);
  aacdec_normalise(l);
  aacdec_normalise(r);
  aacdec_pns(l, 0);
  aacdec_pns(r, 1);
  aacdec_tns(l);
  aacdec_tns(r);
}

// The element loop of one raw data block. Returns the first element error (0 when none).
int element_loop(aacdec_state_t* st, int* k_out) {
  bitrd_t* r = st->reader;
  aacdec_crc_t* crc = st->crc;
  aacdec_pce_t* pce = &st->adif->pce[0];
  int k = 0, code = AACDEC_OK, prev = -1;
  while (st->run) {
    const int id = int(bitrd_get_bits(r, 3));
    // Reading past the end clears run but sets no code, so the frame is muted while the caller may
    // still get AACDEC_OK.
    if (r->remaining < 0) st->run = 0;
    if (id == kIdEnd) break;
    switch (id) {
      case kIdSce:
      case kIdLfe: {
        // k counts the channels kept so far. Testing before the parse keeps a surplus element from
        // overwriting a channel already decoded.
        if (k + 1 > aacdec_max_channels) {
          code = AACDEC_ERR_UNSUPPORTED;
          st->run = 0;
          break;
        }
        // A second single element goes to chan[1]. One rejected by the tag filter leaves k alone,
        // so the next element reuses its record.
        if (k == 1) st->second_sce = 1;
        aacdec_chan_t* ch = &st->chan[st->second_sce];
        // -2 means no CRC is in use, -1 that no region could be opened, and 0 or more is the
        // region to close. It is closed before rc is looked at, so a failed parse leaves none
        // open.
        const int region = crc->enabled ? aacdec_crc_start(crc, r, 192) : -2;
        if (region == -1) {
          st->run = 0;
          break;
        }
        int rc = aacdec_sce(r, ch, &st->cfg);
        if (region >= 0) aacdec_crc_end(crc, r, region);
        if (rc) {
          code = rc;
          st->run = 0;
          break;
        }
        // An element the program config filters out has still been parsed, which moves the reader
        // to the next one, but it is neither processed nor counted.
        if (aacdec_pce_tag_filter(pce, ch->tag)) {
          single_channel_tools(ch);
          aacdec_pns_next_element(true);
          k += 1;
        }
        break;
      }
      case kIdCpe: {
        // A pair fills both channel records, so it is refused after a single channel: 1 + 2 is
        // over the limit.
        if (k + 2 > aacdec_max_channels) {
          code = AACDEC_ERR_UNSUPPORTED;
          st->run = 0;
          break;
        }
        const int region = crc->enabled ? aacdec_crc_start(crc, r, 192) : -2;
        if (region == -1) {
          st->run = 0;
          break;
        }
        int rc = aacdec_cpe(r, &st->chan[0], &st->chan[1], &st->cfg, crc->enabled ? crc : nullptr);
        if (region >= 0) aacdec_crc_end(crc, r, region);
        if (rc) {
          code = rc;
          st->run = 0;
          break;
        }
        if (aacdec_pce_tag_filter(pce, st->chan[0].tag)) {
          pair_tools(&st->chan[0], &st->chan[1]);
          aacdec_pns_next_element(true);
          k += 2;
        }
        break;
      }
      case kIdCce:
        code = AACDEC_ERR_CCE;
        st->run = 0;
        break;
      case kIdDse: {
        const int region = crc->enabled ? aacdec_crc_start(crc, r, 0) : -2;
        dse_element(st);
        if (region >= 0) aacdec_crc_end(crc, r, region);
        break;
      }
      case kIdPce: {
        const int region = crc->enabled ? aacdec_crc_start(crc, r, 0) : -2;
        const int32_t before = r->remaining;
        // A failed program config ends the loop without an error code; the frame is then muted.
        if (aacdec_program_config_element(r, pce, &st->frame_ref) != 0) st->run = 0;
        if (region >= 0) {
          aacdec_crc_end(crc, r, region);
          if (before == r->remaining) st->run = 0;
        }
        break;
      }
      case kIdFil:
        // The previous element's id is passed on because SBR data belongs to the channel element
        // directly before it.
        aacdec_fill_element(st, prev);
        break;
      default:
        break;
    }
    prev = id;
    if (r->remaining < 0) st->run = 0;
  }
  *k_out = k;
  return code;
}

}  // namespace

int32_t aacdec_frame_count() { return g_frame_count; }

// Resets all decoding state. The reader, ext and pcm_out pointers are kept, not copied, so they
// must outlive decoding, and pcm_out needs aacdec_frame_samples for each of two channels.
aacdec_state_t* aacdec_setup(uint8_t transport, int32_t search_mode, bitrd_t* reader,
                             aacdec_ext_t* ext, int32_t* pcm_out) {
  aacdec_tables();  // build the tables now, not during the first frame
  g_frame_count = 0;
  aacdec_state_t* st = &g.st;
  *st = aacdec_state_t{};
  st->transport = transport;
  st->search_mode = search_mode;
  st->reader = reader;
  st->ext = ext;
  st->pcm_out = pcm_out;
  st->latm = &g.latm;
  g.latm = aacdec_latm_t{};
  st->adif = &g.adif;
  g.adif = aacdec_adif_t{};
  st->dse = &g.dse;
  st->crc = &g.crc;
  aacdec_crc_init(st->crc);
  st->cfg = aacdec_cfg_t{};
  st->cfg.frame_len = aacdec_frame_samples;
  for (int c = 0; c < 2; ++c) {
    st->chan[c] = aacdec_chan_t{};
    st->chan[c].spec = g.spec[c];
    // Both channels point to the same M/S record. These links must follow the reset above, which
    // clears them.
    st->chan[c].ms = &g.ms;
    aacdec_synth_setup(&st->synth[c], g.overlap[c]);
  }
  return st;
}

// Raw streams have no header, so their rate comes from here. A rate without an index returns -1
// and leaves the old settings in place; 44100 gives index 4.
int aacdec_set_sample_rate(aacdec_state_t* st, int32_t rate) {
  const int idx = aacdec_rate_index(rate);
  if (idx < 0) return -1;
  st->cfg.rate = rate;
  st->cfg.sf_index = uint8_t(idx);
  return 0;
}

void aacdec_set_end_of_stream(aacdec_state_t* st, bool eos) { st->end_of_stream = eos ? 1 : 0; }

uint8_t aacdec_get_mpeg_id(const aacdec_state_t* st) { return st->mpeg_id; }

int32_t aacdec_get_latm_aot(const aacdec_state_t* st) { return st->latm->layer[0][0].asc.aot; }

// With ADTS and LATM a call may only advance *sync and return AACDEC_OK with no samples, so the
// caller must keep *sync and *blocks between calls. Search and header errors return early with the
// PCM untouched. Errors in the elements or CRC still produce a frame, and the code is returned
// with it.
int aacdec_decode_frame(aacdec_state_t* st, int32_t* blocks, uint8_t* sync, int32_t* latm_len,
                        int32_t* profile, int32_t* frame_len, int32_t* rate, int32_t* nch,
                        uint8_t* ch_mode, uint8_t run) {
  (void)run;
  bitrd_t* r = st->reader;
  // 1. Channel records.
  st->second_sce = 0;
  // Any failure below clears run, which later selects the muted synthesis and keeps the old
  // channel count.
  st->run = 1;
  for (auto& ch : st->chan) {
    std::memset(ch.noise_map, 0, sizeof ch.noise_map);
    ch.noise_started = 0;
    ch.noise_energy = 0;
  }
  aacdec_pns_reset_pair();

  // 2. Transport header.
  int32_t payload_start = 0;
  switch (st->transport) {
    case AACDEC_TRANSPORT_RAW:
      *blocks = 1;
      st->frame_ref = r->remaining;
      st->crc->enabled = 0;
      break;
    case AACDEC_TRANSPORT_ADIF:
      *blocks = 1;
      st->mpeg_id = 1;
      st->crc->enabled = 0;
      // A header that fails leaves the frame count at 0, so the next call tries again. A rate set
      // beforehand skips the header.
      if (g_frame_count == 0 && !st->cfg.rate) {
        st->frame_ref = r->remaining;
        int rc = aacdec_adif_header(st);
        if (rc) return rc;
        const aacdec_pce_t& p = st->adif->pce[0];
        if (p.sampling_frequency_index >= 12) return AACDEC_ERR_UNSUPPORTED;
        st->cfg.sf_index = p.sampling_frequency_index;
        st->cfg.rate = aacdec_index_rate(p.sampling_frequency_index);
        st->cfg.profile = p.object_type;
        st->cfg.bitrate = st->adif->bitrate;
      }
      st->frame_ref = r->remaining;
      break;
    case AACDEC_TRANSPORT_ADTS:
      if (*sync == 0) {
        int rc = aacdec_adts_search(st, sync);
        if (rc) return rc;
      }
      if (*sync < 4) {
        if (*sync == 1) {
          *sync = 4;
          st->sync_bits = 0;
        }
        return AACDEC_OK;
      }
      // A nonzero *blocks means more raw data blocks of the same ADTS frame, which have no header
      // of their own.
      if (*blocks == 0) {
        st->frame_ref = r->remaining;
        int rc = aacdec_adts_header(st, blocks);
        if (rc) return rc;
        st->cfg.rate = aacdec_index_rate(st->cfg.sf_index);
      }
      break;
    case AACDEC_TRANSPORT_LATM: {
      if (*sync == 0) {
        int rc = aacdec_loas_search(st, sync, latm_len);
        if (rc) return rc;
      } else if (*sync == 2) {
        int rc = aacdec_latm_config_search(st, sync, latm_len);
        if (rc) return rc;
      }
      // A finished search ends this call: 1 moves to the config search at 2, and 3 moves to 4,
      // where the next call decodes.
      if (*sync < 4) {
        if (*sync == 1) *sync = 2;
        else if (*sync == 3) *sync = 4;
        return AACDEC_OK;
      }
      st->frame_ref = r->remaining;
      st->mpeg_id = 0;
      st->crc->enabled = 0;
      int rc = aacdec_latm_header(st);
      if (rc) return rc;
      const aacdec_asc_t& asc = st->latm->layer[0][0].asc;
      if (asc.aot != 2 && asc.aot != 5 && asc.aot != 29) return AACDEC_ERR_UNSUPPORTED;
      st->cfg.sf_index = uint8_t(asc.sf_index);
      st->cfg.rate = asc.rate;
      // Object types count one higher than the profile field of the other transports: LC is type 2
      // and profile 1.
      st->cfg.profile = asc.aot - 1;
      st->cfg.chan_config = asc.chan_config;
      st->cfg.frame_len = asc.frame_len;
      *blocks = 1;
      // Taken after the mux header, so that step 5 can tell how much of the payload the elements
      // used.
      payload_start = r->consumed;
      break;
    }
    default:
      return AACDEC_ERR_UNSUPPORTED;
  }
  if (st->cfg.sf_index >= 12 && st->cfg.sf_index != 12) return AACDEC_ERR_UNSUPPORTED;

  // 3. Program config slot of this frame; alignment of the raw data block.
  if (st->transport != AACDEC_TRANSPORT_ADIF || g_frame_count > 0) st->adif->pce[0].valid = 0;
  // A LATM payload follows the mux header at any bit position, so aligning there would lose data.
  if (st->transport != AACDEC_TRANSPORT_LATM) bitrd_byte_align(r, &st->frame_ref);

  // 4. Elements.
  int k = 0;
  int code = element_loop(st, &k);

  // 5. LATM: the rest of the payload and the other data.
  if (st->transport == AACDEC_TRANSPORT_LATM) {
    const int32_t used = r->consumed - payload_start;
    // Moves to the payload's end even when the element loop stopped early: with 48 payload bits
    // and 41 used, 7 are skipped. An overrun is not rewound.
    const int32_t rest = st->latm->layer[0][0].payload_bits - used;
    if (rest > 0) bitrd_skip_bits(r, rest);
    if (st->latm->other_data_present && st->latm->other_data_bits > 0)
      bitrd_skip_bits(r, st->latm->other_data_bits);
  }

  // 6. CRC.
  if (st->crc->enabled) {
    int rc = aacdec_crc_check(st->crc);
    // An element error takes precedence over the CRC code, but a CRC mismatch mutes the frame
    // either way.
    if (rc && !code) code = rc;
    if (rc) st->run = 0;
  }

  // 7. Channel count.
  if (st->run) st->cfg.nch = k;
  else if (st->cfg.nch == 0) st->cfg.nch = 2;

  // 8. Synthesis: a broken frame decays through the overlap.
  for (int c = 0; c < st->cfg.nch && c < aacdec_max_channels; ++c) {
    aacdec_chan_t* ch = &st->chan[c];
    // A zero spectrum with a plain long window lets the stored overlap of the last frame fade out
    // instead of cutting off.
    if (!st->run) {
      std::memset(ch->spec, 0, sizeof(int32_t) * aacdec_frame_samples);
      ch->ics.window_shape = 0;
      ch->ics.window_sequence = AACDEC_ONLY_LONG;
      for (auto& e : ch->win_exp) e = 0;
    }
    // Output is planar: channel 1 starts aacdec_frame_samples after channel 0.
    aacdec_synth(&st->synth[c], ch, st->pcm_out + aacdec_frame_samples * c, 1);
  }

  // 9. Outputs; the next frame starts on a byte boundary (LOAS frames too).
  bitrd_byte_align(r, &st->frame_ref);
  *profile = st->cfg.profile;
  *frame_len = st->cfg.frame_len;
  *rate = st->cfg.rate;
  *nch = st->cfg.nch;
  *ch_mode = st->cfg.nch < 2 ? 0 : st->second_sce ? 2 : 1;
  g_frame_count++;
  return code;
}

}  // namespace codec
