// Transports of the AAC decoder: ADTS (sync search, header, CRC), ADIF, LATM inside LOAS, the
// program config element and the fill element that carries SBR data.
#include <algorithm>
#include <cstring>

#include "src/codec/aacdec/aacdec_internal.h"

namespace codec {

namespace {

// Finds frame starts in the bit reader and parses the headers around the raw AAC data. The
// searches stop at a candidate syncword and rewind to it, so the header parsers read the frame
// again from its first bit. They never clear *sync: the caller must do so beforehand, since
// AACDEC_OK with *sync unchanged means that more input is wanted. Both searches add the bits they
// passed over to sync_bits. For ADTS, the header parser opens the CRC region list, and the check
// later replays the regions and empties it.
constexpr int32_t kAdtsSearchWindow = 12312;  // bits the ADTS search wants before it decides
constexpr int32_t kLoasSearchWindow = 65547;
constexpr int kAdtsHeaderBitsAfterSync = 44;

// True while more input may still arrive and less than the window is buffered; at the end of the
// stream a search uses up what is left.
bool waits_for_data(const aacdec_state_t* st, int32_t window) {
  return !st->end_of_stream && st->reader->remaining < window;
}

}  // namespace

uint32_t aacdec_getbits(bitrd_t* r, int n) { return bitrd_get_bits(r, n); }

// --- CRC -------------------------------------------------------------------------------------

void aacdec_crc_init(aacdec_crc_t* crc) {
  // Each entry is the effect of one byte on the 16-bit remainder, high bit first, so that the
  // check can move a byte at a time.
  for (int i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i << 8);
    for (int k = 0; k < 8; ++k) c = uint16_t(c & 0x8000 ? (c << 1) ^ 0x8005 : c << 1);
    crc->table[i] = c;
  }
  crc->enabled = 0;
  crc->nregions = 0;
}

// Saves the reader's state so that the region can be read again at check time. A req_bits of 0
// means the region is as long as what gets read; a positive value fixes its length, whatever is
// read. Returns the region's index, or -1 when five are already open, which aacdec_crc_end
// ignores.
int aacdec_crc_start(aacdec_crc_t* crc, const bitrd_t* r, int32_t req_bits) {
  if (crc->nregions >= 5) return -1;
  auto& reg = crc->region[crc->nregions];
  reg.active = 1;
  reg.req_bits = req_bits;
  reg.bytes = (req_bits + 7) / 8;
  reg.used_bits = 0;
  bitrd_copy(r, &reg.start);
  return crc->nregions++;
}

void aacdec_crc_end(aacdec_crc_t* crc, const bitrd_t* r, int region) {
  if (region < 0 || region >= crc->nregions) return;
  auto& reg = crc->region[region];
  // The length is the drop in remaining bits since the start; a reader that was moved back before
  // the start counts as zero.
  reg.used_bits = reg.start.remaining - r->remaining;
  if (reg.used_bits < 0) reg.used_bits = 0;
}

int aacdec_crc_check(aacdec_crc_t* crc) {
  uint32_t c = 0xffff;
  // Bitwise form of the table step, for tails shorter than a byte and for zero padding.
  auto feed = [&](uint32_t bits, int n) {
    for (int k = n - 1; k >= 0; --k) {
      uint32_t in = (bits >> k) & 1;
      uint32_t top = (c >> 15) & 1;
      c = (c << 1) & 0xffff;
      if (top ^ in) c ^= 0x8005;
    }
  };
  for (int i = 0; i < crc->nregions; ++i) {
    auto& reg = crc->region[i];
    bitrd_t rd;
    bitrd_copy(&reg.start, &rd);
    // A fixed-length region is cut or zero-padded to req_bits. With req_bits = 192 and 100 bits
    // used, 12 bytes go through the table, 4 bits through feed, and then 92 zero bits follow.
    int32_t n = reg.req_bits == 0 ? reg.used_bits : std::min(reg.req_bits, reg.used_bits);
    while (n >= 8) {
      c = ((c << 8) & 0xffff) ^ crc->table[((c >> 8) ^ bitrd_get_bits(&rd, 8)) & 0xff];
      n -= 8;
    }
    if (n > 0) feed(bitrd_get_bits(&rd, n), n);
    for (int32_t z = reg.req_bits - reg.used_bits; z > 0; z -= std::min<int32_t>(z, 16))
      feed(0, std::min<int32_t>(z, 16));
  }
  // Emptying the list lets the next block open its regions from index 0.
  crc->nregions = 0;
  return (c & 0xffff) == crc->expected ? AACDEC_OK : AACDEC_ERR_CRC;
}

// --- ADTS ------------------------------------------------------------------------------------

int aacdec_adts_search(aacdec_state_t* st, uint8_t* sync) {
  bitrd_t* r = st->reader;
  const int32_t start = r->consumed;
  uint32_t w = bitrd_get_bits(r, 12);
  for (;;) {
    while (w != 0xfff) {
      if (r->remaining < 0) return AACDEC_ERR_NO_DATA;
      if (waits_for_data(st, kAdtsSearchWindow)) {
        // Keeps the last 11 bits for the next call, as a syncword may have begun in them and be
        // completed by new data.
        bitrd_skip_bits(r, -11);
        st->sync_bits += r->consumed - start;
        return AACDEC_OK;
      }
      w = ((w << 1) | bitrd_get_bits(r, 1)) & 0xfff;
    }
    const uint32_t id = bitrd_get_bits(r, 1);
    const uint32_t layer = bitrd_get_bits(r, 2);
    bitrd_get_bits(r, 1);  // protection_absent
    const uint32_t profile = bitrd_get_bits(r, 2);
    const uint32_t sf_index = bitrd_get_bits(r, 4);
    bitrd_get_bits(r, 1);
    const uint32_t chan = bitrd_get_bits(r, 3);
    bitrd_get_bits(r, 4);
    const uint32_t frame_length = bitrd_get_bits(r, 13);
    bitrd_get_bits(r, 11);
    const uint32_t nrdb = bitrd_get_bits(r, 2);
    if (r->remaining < 0) return AACDEC_ERR_NO_DATA;
    // The sync pattern can also occur inside payload, so the remaining fields must describe a
    // stream this decoder takes. A frame below 7 bytes could not even hold its own header.
    if (layer == 0 && profile == 1 && nrdb == 0 && chan < 3 && sf_index < 12 && frame_length >= 7) {
      st->mpeg_id = uint8_t(id);
      // Back to the first bit of the syncword: 44 + 12 is the full 56-bit header.
      bitrd_skip_bits(r, -(kAdtsHeaderBitsAfterSync + 12));
      if (st->search_mode) {
        // Jump to the last complete frame in the buffer.
        for (;;) {
          bitrd_t save;
          bitrd_copy(r, &save);
          bitrd_skip_bits(r, 30);
          const int32_t fl = int32_t(bitrd_get_bits(r, 13));
          // The lower limit also guarantees progress: a length of 0 would make the skip below
          // return to the same header, and the loop would never end.
          if (fl < 7 || r->remaining < fl * 8 + 13) {
            bitrd_copy(&save, r);
            break;
          }
          bitrd_skip_bits(r, fl * 8 - 43);
          // Moves on only if another syncword follows the frame; otherwise the saved reader puts
          // the position back at this frame's start.
          if (bitrd_get_bits(r, 12) != 0xfff) {
            bitrd_copy(&save, r);
            break;
          }
          bitrd_skip_bits(r, -12);
        }
      }
      *sync = 1;
      st->sync_bits += r->consumed - start;
      return AACDEC_OK;
    }
    // Not a frame we lock onto: resume one bit after its syncword.
    bitrd_skip_bits(r, -kAdtsHeaderBitsAfterSync);
    // The window is rebuilt as if only one bit had been read after the rejected syncword, so an
    // overlapping one is still found.
    w = ((0xfffu << 1) | bitrd_get_bits(r, 1)) & 0xfff;
  }
}

int aacdec_adts_header(aacdec_state_t* st, int32_t* blocks) {
  bitrd_t* r = st->reader;
  aacdec_crc_t* crc = st->crc;
  // Drops regions left over from a block that ended before its check.
  crc->nregions = 0;
  if (r->remaining <= 0) return AACDEC_ERR_ADTS_SYNC;
  // The 56 bits are the whole header, syncword included.
  const int region = aacdec_crc_start(crc, r, 56);
  if (bitrd_get_bits(r, 12) != 0xfff) return AACDEC_ERR_ADTS_SYNC;
  bitrd_get_bits(r, 3);  // ID, layer
  const uint32_t protection_absent = bitrd_get_bits(r, 1);
  const uint32_t profile = bitrd_get_bits(r, 2);
  const uint32_t sf_index = bitrd_get_bits(r, 4);
  bitrd_get_bits(r, 1);
  const uint32_t chan = bitrd_get_bits(r, 3);
  bitrd_get_bits(r, 4);
  bitrd_get_bits(r, 13);  // frame_length (kept by the front end's framing, not needed here)
  bitrd_get_bits(r, 11);  // adts_buffer_fullness
  const uint32_t nrdb = bitrd_get_bits(r, 2);
  // The region must close before the CRC word is read below, because that word is not part of its
  // own checksum.
  aacdec_crc_end(crc, r, region);
  if (r->remaining < 0) return AACDEC_ERR_ADTS_SYNC;
  // Every header is checked, not only the one the search locked onto: indexes 12..15 have no
  // band tables.
  if (sf_index >= 12) return AACDEC_ERR_UNSUPPORTED;
  // The configuration is written only after all checks, so a rejected header leaves the previous
  // one in place.
  st->cfg.sf_index = uint8_t(sf_index);
  st->cfg.profile = int32_t(profile);
  st->cfg.chan_config = int32_t(chan);
  *blocks = int32_t(nrdb) + 1;
  if (!protection_absent) {
    crc->expected = uint16_t(bitrd_get_bits(r, 16));
    crc->enabled = 1;
  } else {
    crc->enabled = 0;
  }
  return AACDEC_OK;
}

// --- program config element, ADIF ----------------------------------------------------------

int aacdec_program_config_element(bitrd_t* r, aacdec_pce_t* p, int32_t* frame_ref) {
  std::memset(p, 0, sizeof *p);
  auto g = [&](int n) { return uint8_t(bitrd_get_bits(r, n)); };
  int total = 0;
  p->element_instance_tag = g(4);
  p->object_type = g(2);
  p->sampling_frequency_index = g(4);
  p->num_front = g(4);
  p->num_side = g(4);
  p->num_back = g(4);
  p->num_lfe = g(2);
  p->num_assoc_data = g(3);
  p->num_valid_cc = g(4);
  if ((p->mono_mixdown_present = g(1))) p->mono_mixdown_element = g(4);
  if ((p->stereo_mixdown_present = g(1))) p->stereo_mixdown_element = g(4);
  if ((p->matrix_mixdown_idx_present = g(1))) {
    p->matrix_mixdown_idx = g(2);
    p->pseudo_surround_enable = g(1);
  }
  for (int i = 0; i < p->num_front; ++i) {
    p->front_cpe[i] = g(1);
    p->front_tag[i] = g(4);
    // A pair element counts as two channels, a single one as one.
    total += p->front_cpe[i] ? 2 : 1;
  }
  for (int i = 0; i < p->num_side; ++i) {
    p->side_cpe[i] = g(1);
    p->side_tag[i] = g(4);
    total += p->side_cpe[i] ? 2 : 1;
  }
  for (int i = 0; i < p->num_back; ++i) {
    p->back_cpe[i] = g(1);
    p->back_tag[i] = g(4);
    total += p->back_cpe[i] ? 2 : 1;
  }
  for (int i = 0; i < p->num_lfe; ++i) {
    p->lfe_tag[i] = g(4);
    total += 1;
  }
  for (int i = 0; i < p->num_assoc_data; ++i) p->assoc_tag[i] = g(4);
  for (int i = 0; i < p->num_valid_cc; ++i) {
    p->cc_ind_sw[i] = g(1);
    p->cc_tag[i] = g(4);
  }
  bitrd_byte_align(r, frame_ref);
  const int comment = g(8);
  p->comment_len = uint8_t(comment);
  // All comment bytes are consumed to keep the position right, though only the first 64 are
  // stored; comment_len keeps the transmitted length.
  for (int i = 0; i < comment; ++i) {
    uint8_t b = g(8);
    if (i < 64) p->comment[i] = b;
  }
  p->valid = 1;
  if (total >= 3) {
    p->channels = -1;
    return -1;
  }
  p->channels = int8_t(total);
  return 0;
}

// Without a valid element every tag passes. Otherwise a match in the front, side, back or LFE list
// is enough, whichever kind of element carries the tag.
int aacdec_pce_tag_filter(const aacdec_pce_t* p, uint8_t tag) {
  if (!p->valid) return 1;
  for (int i = 0; i < p->num_front; ++i)
    if (p->front_tag[i] == tag) return 1;
  for (int i = 0; i < p->num_side; ++i)
    if (p->side_tag[i] == tag) return 1;
  for (int i = 0; i < p->num_back; ++i)
    if (p->back_tag[i] == tag) return 1;
  for (int i = 0; i < p->num_lfe; ++i)
    if (p->lfe_tag[i] == tag) return 1;
  return 0;
}

int aacdec_adif_header(aacdec_state_t* st) {
  bitrd_t* r = st->reader;
  aacdec_adif_t* a = st->adif;
  if (bitrd_get_bits(r, 32) != 0x41444946u) return AACDEC_ERR_ADIF_ID;  // "ADIF"
  if ((a->copyright_id_present = uint8_t(bitrd_get_bits(r, 1)))) bitrd_skip_bits(r, 72);
  a->original_copy = uint8_t(bitrd_get_bits(r, 1));
  a->home = uint8_t(bitrd_get_bits(r, 1));
  a->bitstream_type = uint8_t(bitrd_get_bits(r, 1));
  a->bitrate = int32_t(bitrd_get_bits(r, 16) << 7 | bitrd_get_bits(r, 7));
  a->num_pce = uint8_t(bitrd_get_bits(r, 4));
  // The field holds the number of elements minus one, hence the inclusive bound. The parser's
  // result is not tested, so a layout with too many channels does not end the header.
  for (int i = 0; i <= a->num_pce; ++i) {
    if (a->bitstream_type == 0) bitrd_skip_bits(r, 20);
    aacdec_program_config_element(r, &a->pce[i], &st->frame_ref);
  }
  if (r->remaining < 0) return AACDEC_ERR_ADIF_ID;
  return AACDEC_OK;
}

// --- LOAS / LATM -----------------------------------------------------------------------------

int aacdec_loas_search(aacdec_state_t* st, uint8_t* sync, int32_t* latm_len) {
  bitrd_t* r = st->reader;
  const int32_t start = r->consumed;
  uint32_t w = bitrd_get_bits(r, 11);
  for (;;) {
    while (w != 0x2b7) {
      if (r->remaining < 0) return AACDEC_ERR_LOAS_SYNC;
      if (waits_for_data(st, kLoasSearchWindow)) {
        bitrd_skip_bits(r, -11);
        st->sync_bits += r->consumed - start;
        return AACDEC_OK;
      }
      w = ((w << 1) | bitrd_get_bits(r, 1)) & 0x7ff;
    }
    bitrd_t at;  // the candidate syncword
    bitrd_skip_bits(r, -11);
    bitrd_copy(r, &at);
    bitrd_skip_bits(r, 11);
    const int32_t len = int32_t(bitrd_get_bits(r, 13));
    // Jumps over the payload to where the next syncword should be; the saved reader undoes the
    // jump afterwards.
    bitrd_skip_bits(r, len * 8);
    // Two syncwords one length apart, or the last frame of a complete stream.
    const bool last = st->end_of_stream && r->remaining == 0;
    const bool next = !last && r->remaining >= 11 && bitrd_get_bits(r, 11) == 0x2b7;
    bitrd_copy(&at, r);
    if (last || next) {
      *latm_len = len + 3;
      *sync = 1;
      // The position is at the accepted syncword again, so this counts only the bits before it.
      // The reported length is the payload plus 3 bytes for the 11-bit syncword and 13-bit length.
      st->sync_bits += r->consumed - start;
      return AACDEC_OK;
    }
    // Resumes one bit after the rejected syncword with a fresh 11-bit window.
    bitrd_skip_bits(r, 1);
    w = bitrd_get_bits(r, 11);
  }
}

// Looks at one frame per call, starting at its syncword. If the frame carries its own mux
// configuration, the reader returns to the frame's start and *sync becomes 3. Otherwise the reader
// moves to the next frame, whose total length is reported, and *sync stays as it was for another
// call.
int aacdec_latm_config_search(aacdec_state_t* st, uint8_t* sync, int32_t* latm_len) {
  bitrd_t* r = st->reader;
  if (r->remaining < 25) return AACDEC_ERR_LOAS_SYNC;
  bitrd_get_bits(r, 11);
  const int32_t len = int32_t(bitrd_get_bits(r, 13));
  if (bitrd_get_bits(r, 1) == 0) {
    bitrd_skip_bits(r, -25);
    *sync = 3;
    return AACDEC_OK;
  }
  // One payload bit, the same-mux flag, has already been read, so the skip is one bit short of the
  // payload.
  bitrd_skip_bits(r, len * 8 - 1);
  if (r->remaining < 24) return AACDEC_ERR_LOAS_SYNC;
  bitrd_get_bits(r, 11);
  *latm_len = int32_t(bitrd_get_bits(r, 13)) + 3;
  bitrd_skip_bits(r, -24);
  return AACDEC_OK;
}

namespace {

int read_stream_mux_config(aacdec_state_t* st) {
  bitrd_t* r = st->reader;
  aacdec_latm_t* l = st->latm;
  l->audio_mux_version = uint8_t(bitrd_get_bits(r, 1));
  if (l->audio_mux_version == 1) return AACDEC_ERR_UNSUPPORTED;
  l->all_same_time_framing = uint8_t(bitrd_get_bits(r, 1));
  l->num_sub_frames = uint8_t(bitrd_get_bits(r, 6) + 1);
  l->num_program = uint8_t(bitrd_get_bits(r, 4) + 1);
  // One raw data block per frame: several subframes are not decoded.
  if (l->num_sub_frames != 1) return AACDEC_ERR_UNSUPPORTED;
  int stream = 0;
  for (int p = 0; p < l->num_program; ++p) {
    l->num_layer[p] = uint8_t(bitrd_get_bits(r, 3) + 1);
    for (int y = 0; y < l->num_layer[p]; ++y) {
      auto& lay = l->layer[p][y];
      lay.stream = uint8_t(stream++);
      lay.payload_bits = 0;
      int rc = AACDEC_OK;
      if (p == 0 && y == 0) {
        rc = aacdec_audio_specific_config(&lay.asc, r, &st->frame_ref);
      } else {
        l->use_same_config = uint8_t(bitrd_get_bits(r, 1));
        if (l->use_same_config) {
          // Copies the layer read just before: the previous one in this program, or the last one
          // of the previous program. The first layer of the first program always reads its own
          // configuration, so there is one to copy.
          lay.asc = y > 0 ? l->layer[p][y - 1].asc : l->layer[p - 1][l->num_layer[p - 1] - 1].asc;
        } else {
          aacdec_asc_t other;
          aacdec_audio_specific_config(&other, r, &st->frame_ref);
          lay.asc = other;
        }
      }
      if (rc) return rc;
      lay.frame_length_type = uint8_t(bitrd_get_bits(r, 3));
      // The size of this field depends on the type, and it must be consumed even where the value
      // is dropped, or the later fields would be read from the wrong bits.
      switch (lay.frame_length_type) {
        case 0: lay.buffer_fullness = uint8_t(bitrd_get_bits(r, 8)); break;
        case 1: bitrd_get_bits(r, 9); break;
        case 3: case 4: case 5: bitrd_get_bits(r, 6); break;
        case 6: case 7: bitrd_get_bits(r, 1); break;
        default: break;
      }
    }
  }
  l->other_data_present = uint8_t(bitrd_get_bits(r, 1));
  l->other_data_bits = 0;
  if (l->other_data_present) {
    uint32_t esc;
    int guard = 0;
    // The length arrives in bytes, high one first, each preceded by a flag that announces another.
    // Bytes 1 and 44 give 256 + 44 = 300. The guard stops after three bytes.
    do {
      esc = bitrd_get_bits(r, 1);
      l->other_data_bits = int32_t((uint32_t(l->other_data_bits) << 8) + bitrd_get_bits(r, 8));
    } while (esc && ++guard < 3);
  }
  if ((l->crc_present = uint8_t(bitrd_get_bits(r, 1)))) l->crc = uint8_t(bitrd_get_bits(r, 8));
  l->configured = 1;
  return r->remaining < 0 ? AACDEC_ERR_LOAS_SYNC : AACDEC_OK;
}

}  // namespace

int aacdec_latm_header(aacdec_state_t* st) {
  bitrd_t* r = st->reader;
  aacdec_latm_t* l = st->latm;
  if (r->remaining <= 0) return AACDEC_ERR_LOAS_SYNC;
  if (bitrd_get_bits(r, 11) != 0x2b7) return AACDEC_ERR_LOAS_SYNC;
  bitrd_get_bits(r, 13);  // audioMuxLengthBytes
  l->use_same_stream_mux = uint8_t(bitrd_get_bits(r, 1));
  if (!l->use_same_stream_mux) {
    int rc = read_stream_mux_config(st);
    if (rc) return rc;
  }
  // A frame may refer to an earlier configuration, which is only possible once one has been read.
  if (!l->configured) return AACDEC_ERR_UNSUPPORTED;
  if (l->all_same_time_framing) {
    for (int p = 0; p < l->num_program; ++p) {
      for (int y = 0; y < l->num_layer[p]; ++y) {
        auto& lay = l->layer[p][y];
        if (lay.frame_length_type != 0) continue;
        int32_t len = 0;
        uint32_t b;
        // A byte of 255 means that another follows: 255, 255, 10 is 520 bytes, or 4160 bits. The
        // test on remaining ends the loop when the data runs out.
        do {
          b = bitrd_get_bits(r, 8);
          len += int32_t(b);
        } while (b == 255 && r->remaining > 0);
        lay.payload_bits = len * 8;
      }
    }
  }
  return r->remaining < 0 ? AACDEC_ERR_LOAS_SYNC : AACDEC_OK;
}

// --- fill element ----------------------------------------------------------------------------

int aacdec_fill_element(aacdec_state_t* st, int prev_id) {
  bitrd_t* r = st->reader;
  int32_t count = int32_t(bitrd_get_bits(r, 4));
  // Only 15 escapes to a second field, and the sum is one less: 15 followed by 20 gives 34 bytes.
  if (count == 15) count += int32_t(bitrd_get_bits(r, 8)) - 1;
  if (count <= 0) return AACDEC_OK;
  const uint32_t type = bitrd_get_bits(r, 4);
  aacdec_ext_t* ext = st->ext;
  const bool sbr = type == 13 || type == 14;
  // SBR data is kept only directly after a single channel or channel pair element, and only while
  // a slot is free and the payload fits; otherwise it is skipped like other fill.
  if (sbr && ext && ext->count < 2 && count <= int32_t(sizeof ext->p[0].data) && (prev_id == 0 || prev_id == 1)) {
    auto& p = ext->p[ext->count++];
    p.elem_type = uint8_t(prev_id == 1 ? 1 : 0);
    p.ext_type = uint8_t(type);
    p.bytes = count;
    // The type nibble is part of the first counted byte, so it is put back in front of the next
    // four bits. The skip below is 4 bits shorter for the same reason.
    p.data[0] = uint8_t(type << 4 | bitrd_get_bits(r, 4));
    for (int i = 1; i < count; ++i) p.data[i] = uint8_t(bitrd_get_bits(r, 8));
  } else {
    bitrd_skip_bits(r, count * 8 - 4);
  }
  return AACDEC_OK;
}

}  // namespace codec
