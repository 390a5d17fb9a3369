// AAC decoder and encoder fronts over the codec library's AAC cores.
#include <array>
#include <cstring>

#include "src/mw/audio/acodec_front.h"
#include "src/mw/audio/acodec_front_util.h"

namespace {

// Decoder work regions (offset, bytes); the next start after 48172 and after it are truncated
// to a multiple of 4.
struct region {
  uint32_t offset, bytes;
};
// The regions lie end to end, so each offset is the previous offset plus its size: 16384 + 23596 =
// 39980, and so on up to 68292. Changing one size means moving every later offset. The entry of
// zero bytes marks the end.
constexpr std::array<region, 10> kAacDecRegions = {{{0, 16384},
                                                    {16384, 23596},
                                                    {39980, 8192},
                                                    {48172, 4624},
                                                    {52796, 6160},
                                                    {58956, 4096},
                                                    {63052, 2680},
                                                    {65732, 2560},
                                                    {68292, 0}}};
// Ties the end of the table to the size that aac_dec_open demands from its caller, so the two
// cannot drift apart.
static_assert(kAacDecRegions[8].offset == aac_dec_work_size);
// Region 0 takes the core's output (4096 s32), region 1 the extension data of a frame.
static_assert(4096 * sizeof(int32_t) <= 16384);
// The extension record is laid over region 1 by a cast. If the type outgrew the region it would
// run into region 2, so the build stops instead.
static_assert(sizeof(codec::aacdec_ext_t) <= 23596);

// The cast needs an aligned address: aac_dec_open insists on 8-byte alignment of the work area,
// and the offsets 0 and 16384 keep it.
int32_t* aac_pcm(aac_dec_rec_t* r) { return reinterpret_cast<int32_t*>(r->work + kAacDecRegions[0].offset); }
codec::aacdec_ext_t* aac_ext(aac_dec_rec_t* r) {
  return reinterpret_cast<codec::aacdec_ext_t*>(r->work + kAacDecRegions[1].offset);
}

// Rounds to the upper 16 bits by adding half of what is dropped: 0x00018000 gives 2 undoubled and
// 3 doubled. The sums go through acodec_sat_add because a plain addition could overflow near full
// scale.
int16_t to16(int32_t v, bool doubled) {
  if (doubled) v = acodec_sat_add(v, v);
  return int16_t(acodec_sat_add(v, 0x8000) >> 16);
}

}  // namespace

// Allocates nothing: the record keeps the caller's memory, which must outlive its use. A refused
// area leaves work null, which aac_dec_setup tests. The core itself is not started until
// aac_dec_setup.
int aac_dec_open(aac_dec_rec_t* r, uint8_t* work, uint32_t work_bytes) {
  acodec_version_fill(&r->version, "1391", "AAC_DEC");
  if (!acodec_work_ok(work, work_bytes, aac_dec_work_size) || reinterpret_cast<uintptr_t>(work) % 8 != 0) {
    r->work = nullptr;
    return -1;
  }
  r->work = work;
  r->sbr = nullptr;
  r->sbr_dropped = 0;
  r->out_ready = 0;
  r->status = 0;
  r->frames = 0;
  r->errors = 0;
  return 0;
}

// Runs after aac_dec_open, once format, dec_rate and any config are filled in, since it reads all
// of them. Calling it again also forgets the SBR decoder and a previous decision to drop SBR.
int aac_dec_setup(aac_dec_rec_t* r) {
  if (r->work == nullptr) return -1;
  // This stays inside the area because aac_dec_open required 68292 bytes, and it covers both
  // regions handed to the core.
  std::memset(r->work, 0, 65536);
  r->sbr = nullptr;
  r->sbr_dropped = 0;
  // An error status left by an earlier frame makes this call fail, but clears the status, so a
  // repeated call gets past the test. A format above 3 is refused each time.
  if (r->status != 0 || r->format > 3) {
    r->status = 0;
    r->frames = 0;
    r->state = 0;
    return -1;
  }
  // The reader gets its input with each frame (aac_dec_bits_init); until then it reads one zero byte.
  static const uint8_t kNoInput[1] = {};
  codec::bitrd_init_linear(&r->reader, kNoInput, 8);
  r->core = codec::aacdec_setup(r->format, 0, &r->reader, aac_ext(r), aac_pcm(r));
  if (r->core == nullptr) return -1;
  // State 4 means ready to decode. Formats 0 and 1 start there and skip the header loop of
  // aac_dec_frame; formats 2 and 3 start at 0 and go through it.
  r->state = r->format <= 1 ? 4 : 0;
  // A raw stream has no header to carry its sample rate, so the rate comes from the
  // AudioSpecificConfig when one is given and from dec_rate otherwise.
  if (r->format == codec::AACDEC_TRANSPORT_RAW) {
    int32_t rate = int32_t(r->dec_rate);
    if (r->config != nullptr && r->config_bytes > 0) {
      codec::bitrd_t cr{};
      codec::bitrd_init_linear(&cr, r->config, r->config_bytes * 8);
      codec::aacdec_asc_t asc{};
      int32_t ref = 0;
      if (codec::aacdec_audio_specific_config(&asc, &cr, &ref) != 0) {
        r->status = codec::AACDEC_ERR_UNSUPPORTED;
        return -1;
      }
      rate = asc.rate;
    }
    if (codec::aacdec_set_sample_rate(r->core, rate) != 0) {
      r->status = codec::AACDEC_ERR_UNSUPPORTED;
      return -1;
    }
  }
  return 0;
}

// Call this before each aac_dec_frame and after aac_dec_setup, which leaves the reader without
// real input.
void aac_dec_bits_init(aac_dec_rec_t* r) {
  if (r->in == nullptr || r->in_bytes == 0) {
    static const uint8_t kNoInput[1] = {};
    codec::bitrd_init_linear(&r->reader, kNoInput, 8);
    // The reader gets a real byte to point at, then a bit count of zero, so the header loop in
    // aac_dec_frame stops with 0x1002.
    r->reader.remaining = 0;
    return;
  }
  // Lengths are in bits. With 100 input bytes, a bit_limit of 500 gives 500 bits, while 0 or 900
  // gives the full 800.
  const uint32_t bits = r->bit_limit > 0 ? std::min<uint32_t>(uint32_t(r->bit_limit), r->in_bytes * 8)
                                         : r->in_bytes * 8;
  codec::bitrd_init_linear(&r->reader, r->in, bits);
  if (r->core) codec::aacdec_set_end_of_stream(r->core, r->eos != 0);
}

// Only stores the values. Call it before aac_dec_setup, because aac_dec_frame reads format on each
// call and would otherwise treat the running core as another transport.
void aac_dec_params_from_decoder(aac_dec_rec_t* r, uint8_t format, uint32_t rate, uint32_t param,
                                 uint8_t width) {
  r->format = format;
  r->dec_rate = rate;
  r->dec_param = param;
  r->sample_width = width;
}

// First steps the core through headers until state 4, then decodes one frame. Returns 0 whenever
// samples were written, even if the core reported an error, so the caller must also read status.
// Each output word holds left in the low half and right in the high half.
int aac_dec_frame(aac_dec_rec_t* r) {
  if (r->core == nullptr || r->out == nullptr) return -1;
  r->out_ready = 0;
  r->status = 0;
  // Rounds a partly read byte up, so 1001 bits count as 126 bytes.
  auto used = [r] { r->consumed = uint32_t(codec::bitrd_get_count(&r->reader) + 7) / 8; };
  int32_t blocks = 0, latm_len = 0, profile = 0, frame_len = 0, rate = 0, nch = 0;
  uint8_t ch_mode = 0;
  codec::aacdec_ext_t* ext = aac_ext(r);
  while (r->state != 4) {
    // Ends the header search when input runs short. The state is kept, so the next call with more
    // input goes on from there.
    if (r->reader.remaining <= 16) {
      r->status = 0x1002;
      ++r->errors;
      used();
      return r->status;
    }
    const int rc = codec::aacdec_decode_frame(r->core, &blocks, &r->state, &latm_len, &profile, &frame_len,
                                              &rate, &nch, &ch_mode, 1);
    if (rc != 0) {
      r->status = rc;
      used();
      return rc;
    }
  }
  // The counter, not rc, decides whether a frame came out, so it has to be read right before the
  // decode call.
  const int32_t before = codec::aacdec_frame_count();
  blocks = 0;
  // Cleared so that a count above zero afterwards means extension data from this very frame.
  ext->count = 0;
  const int rc = codec::aacdec_decode_frame(r->core, &blocks, &r->state, &latm_len, &profile, &frame_len,
                                            &rate, &nch, &ch_mode, 1);
  if (rc != 0) ++r->errors;
  if (codec::aacdec_frame_count() == before) {
    // Nothing decoded: a transport with headers searches for the next one.
    r->status = rc != 0 ? rc : 0x1002;
    if (r->format >= 2) r->state = 0;
    used();
    return r->status;
  }
  r->status = rc;
  int32_t* pcm = aac_pcm(r);
  int32_t len = codec::aacdec_frame_samples;
  // SBR is opened on the first frame that brings extension data. A failed open sets sbr_dropped,
  // so it is not tried again on each following frame.
  if (ext->count > 0 && r->sbr == nullptr && !r->sbr_dropped && r->format != codec::AACDEC_TRANSPORT_ADIF) {
    r->sbr = codec::sbrdec_open(rate, codec::aacdec_frame_samples, r->ext_flag, nch == 1 ? 1 : 0);
    r->sbr_dropped = r->sbr == nullptr;
  }
  if (r->sbr != nullptr) {
    // A result of 2 ends SBR until the next aac_dec_setup, and the core's own samples go out at
    // the core's rate.
    if (codec::sbrdec_apply(r->sbr, ext, pcm, &nch, r->ext_flag, 0, rc == 0) == 2) {
      r->sbr = nullptr;
      r->sbr_dropped = 1;
    } else {
      // SBR doubles the frame length unless ext_flag is set, and the rate is then the SBR
      // decoder's.
      len = r->ext_flag ? codec::aacdec_frame_samples : 2 * codec::aacdec_frame_samples;
      rate = codec::sbrdec_out_rate(r->sbr);
    }
  }
  // With SBR the channels stand 2048 apart whatever the output length.
  const int32_t stride = r->sbr != nullptr ? 2 * codec::aacdec_frame_samples : len;
  for (int32_t n = 0; n < len; ++n) {
    const uint16_t left = uint16_t(to16(pcm[n], true));
    // Mono is copied to both halves, so the output is stereo in either case.
    const uint16_t right = nch >= 2 ? uint16_t(to16(pcm[stride + n], true)) : left;
    r->out[n] = uint32_t(left) | uint32_t(right) << 16;
  }
  r->out_ready = 1;
  ++r->frames;
  r->channels = nch;
  r->rate = rate;
  r->frame_samples = len;
  if (r->format >= 2) {
    r->profile_a = profile;
    r->profile_b = codec::aacdec_get_mpeg_id(r->core);
    r->layout = ch_mode;
  }
  used();
  return 0;
}

// ---- encoder ---------------------------------------------------------------------------------

namespace {

struct aac_enc_layout {
  uint32_t state, scratch_a, scratch_b, tp, frame, total;
};

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
constexpr uint32_t align8(uint32_t v) { return (v + 7) & ~7u; }

// Shared by aac_enc_work_size and aac_enc_open, so the size told to the caller and the layout used
// agree for equal parameters. The core counts its sizes in 4-byte units, hence the factor.
bool aac_enc_layout_of(int32_t rate, int32_t channels, int32_t bit_rate, int32_t mode, aac_enc_layout* l) {
  codec::aacenc_mem_size_t sz{};
  if (codec::aacenc_get_mem_size(&sz, rate, channels, bit_rate, mode) != 0) return false;
  l->state = 0;
  l->scratch_a = align8(l->state + 4 * sz.state);
  l->scratch_b = align8(l->scratch_a + 4 * sz.scratch_a);
  l->tp = align8(l->scratch_b + 4 * sz.scratch_b);
  l->frame = align8(l->tp + sizeof(codec::aacenc_transport_t));
  l->total = l->frame + codec::AACENC_OUT_CAPACITY;
  return true;
}

// Frames of 1024 samples per second, rounded up: 48000 / 1024 = 46.9 gives 47. Other rates give 0,
// which makes aac_enc_reconfig act on every call.
uint8_t fps_code_of(int32_t rate) {
  switch (rate) {
    case 48000: return 47;
    case 44100: return 44;
    case 32000: return 32;
    default: return 0;
  }
}

// The headers describe the coded stream, not the input, so core_rate and coded_channels must be
// set first.
int aac_enc_transport(aac_enc_rec_t* r) {
  using namespace codec;
  const int sfi = aacenc_sf_index(r->core_rate);
  switch (r->container) {
    case 'r':
      return aacenc_tp_init_raw(r->tp);
    case 't': {
      const aacenc_adts_cfg_t c{1, 1, 1, uint8_t(sfi), 0, uint8_t(r->coded_channels), 0, 0};
      return aacenc_tp_init_adts(r->tp, &c);
    }
    case 'a': {
      aacenc_adif_cfg_t c{};
      c.bit_rate = uint32_t(r->bit_rate);
      c.pce.object_type = 1;
      c.pce.sf_index = uint8_t(sfi);
      c.pce.num_front = 1;
      // The single front element is a channel pair for stereo and a single channel for mono.
      c.pce.front[0][0] = r->coded_channels == 2 ? 1 : 0;
      return aacenc_tp_init_adif(r->tp, &c);
    }
    case 'l': {
      aacenc_latm_cfg_t c{};
      c.in_band_config = 1;
      c.repetition_ms = 500;
      aacenc_latm_init_asc(&c.asc, r->core_rate, r->coded_channels);
      return aacenc_tp_init_latm(r->tp, &c);
    }
    default:
      return -1;
  }
}

}  // namespace

// Returns 0 for a combination the core refuses. Ask with the same four values that aac_enc_open
// will use.
uint32_t aac_enc_work_size(int32_t rate, int32_t channels, int32_t bit_rate, int32_t mode) {
  aac_enc_layout l{};
  return aac_enc_layout_of(rate, channels, bit_rate, mode, &l) ? l.total : 0;
}

// Sets work last, so a non-null work tells the other functions that both core and transport are
// ready.
int aac_enc_open(aac_enc_rec_t* r, uint8_t* work, uint32_t work_bytes) {
  acodec_version_fill(&r->version, "1392", "AAC_ENC");
  r->work = nullptr;
  r->tp = nullptr;
  // With SBR the core runs at half the input rate, and parametric stereo codes one channel: 48000
  // Hz stereo in that mode is coded as 24000 Hz mono.
  const bool sbr = r->mode != codec::AACENC_MODE_LC;
  r->core_rate = sbr ? r->rate / 2 : r->rate;
  r->coded_channels = r->mode == codec::AACENC_MODE_HE_PS ? 1 : r->channels;
  aac_enc_layout l{};
  if (!aac_enc_layout_of(r->rate, r->channels, r->bit_rate, r->mode, &l)) return -1;
  if (!acodec_work_ok(work, work_bytes, l.total) || reinterpret_cast<uintptr_t>(work) % 8 != 0) return -1;
  r->core = {work + l.scratch_a, work + l.scratch_b, work + l.state};
  if (codec::aacenc_open(&r->core, r->rate, r->channels, r->bit_rate, r->mode, 0, 1, 0) != 0) return -1;
  r->tp = reinterpret_cast<codec::aacenc_transport_t*>(work + l.tp);
  r->frame_buf = work + l.frame;
  if (aac_enc_transport(r) != 0) {
    r->tp = nullptr;
    return -1;
  }
  r->work = work;
  r->reconfig = 0;
  r->reconfig_count = 0;
  r->fps_code = fps_code_of(r->rate);
  r->bytes = 0;
  return 0;
}

// Applies the record's present values to the running core. The regions, core_rate and
// coded_channels stay as aac_enc_open set them.
int aac_enc_update(aac_enc_rec_t* r) {
  if (r->work == nullptr) return -1;
  return codec::aacenc_reconfig(&r->core, r->rate, r->channels, r->bit_rate, r->mode, 0, 1, 0);
}

// Acts once per fps_code calls, at 48000 Hz on every 47th.
void aac_enc_reconfig(aac_enc_rec_t* r) {
  if (++r->reconfig_count < r->fps_code) return;
  r->reconfig_count = 0;
  if (r->container == 'a') aac_enc_transport(r);
  aac_enc_update(r);
}

// With a period of 47 the count becomes 47, the next call raises it to 48, and the new values
// apply at once instead of up to 47 frames later.
void aac_enc_set_reconfig(aac_enc_rec_t* r, uint8_t value) {
  // A count at the period makes the next frame's aac_enc_reconfig the one that re-applies.
  if (value != 0) r->reconfig_count = r->fps_code;
  r->reconfig = value;
}

int aac_enc_frame(aac_enc_rec_t* r, const int16_t* pcm) {
  r->bytes = 0;
  if (r->work == nullptr || r->out == nullptr || pcm == nullptr) return -1;
  // Done before the frame begins, since it may initialise the transport anew.
  if (r->reconfig) aac_enc_reconfig(r);
  codec::aacenc_out_t o{r->frame_buf, 0, 0, 0};
  codec::aacenc_tp_begin_frame(r->tp, &o);
  // The header size and the room left must be known before encoding, because the encoder takes
  // both.
  const int32_t max_payload = codec::aacenc_tp_max_payload_bits(r->tp);
  const int32_t header_bits = codec::aacenc_tp_header_bits(r->tp);
  const int rc = codec::aacenc_encode_frame(&r->core, pcm, &o, header_bits, max_payload);
  if (rc != 0) return rc;
  codec::aacenc_tp_end_frame(r->tp, o.end_bit - o.start_bit, codec::aacenc_get_buffer_fullness(&r->core), &o);
  // Whole bytes are copied, with the start rounded down and the end up: bits 16 to 1001 give bytes
  // 2 to 126, which is 124 bytes.
  const uint32_t first = o.start_bit / 8, end = (o.end_bit + 7) / 8;
  r->bytes = end - first;
  std::memcpy(r->out, r->frame_buf + first, r->bytes);
  return 0;
}
