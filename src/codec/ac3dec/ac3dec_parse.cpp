// Bit-stream syntax of the AC-3 decoder: synchronisation information, bit-stream information
// (A/52 5.4.1, 5.4.2) and the audio block (5.4.3), with the exponents decoded as they are met.
// Every count and range the stream gives is checked before it sizes a loop or an index.
#include <algorithm>

#include "src/codec/ac3dec/ac3dec_internal.h"

namespace codec::ac3 {

namespace {

// Indexed by acmod. Mode 0 holds two independent mono channels, hence 2. The LFE channel is not
// counted here; parse_bsi adds lfeon to get nchans.
constexpr int kNfchans[8] = {2, 1, 2, 3, 3, 4, 4, 5};

}  // namespace

// Reads the header in stream order into a local copy and returns 0, or 1 to 4 for the first check
// that fails. The checks come after all the reads, and on success the reader stands at the first
// audio block, where parse_block goes on.
int parse_bsi(decoder* d) {
  reader* r = &d->rd;
  bsi_t b;
  b.syncword = int(getbits(r, 16));
  b.crc1 = int(getbits(r, 16));
  b.fscod = int(getbits(r, 2));
  b.frmsizecod = int(getbits(r, 6));
  b.bsid = int(getbits(r, 5));
  b.bsmod = int(getbits(r, 3));
  b.acmod = int(getbits(r, 3));
  // Sent only when there is a centre beside left and right, so for acmod 3, 5 and 7. Mode 1 is odd
  // too but is centre alone, with nothing to mix it into.
  if ((b.acmod & 1) && b.acmod != 1) b.cmixlev = int(getbits(r, 2));
  if (b.acmod & 4) b.surmixlev = int(getbits(r, 2));
  if (b.acmod == 2) b.dsurmod = int(getbits(r, 2));
  b.lfeon = int(getbits(r, 1));
  b.dialnorm = int(getbits(r, 5));
  if ((b.compre = int(getbits(r, 1)))) b.compr = int(getbits(r, 8));
  if ((b.langcode = int(getbits(r, 1)))) b.langcod = int(getbits(r, 8));
  if ((b.audprodie = int(getbits(r, 1)))) {
    b.mixlevel = int(getbits(r, 5));
    b.roomtyp = int(getbits(r, 2));
  }
  if (b.acmod == 0) {
    b.dialnorm2 = int(getbits(r, 5));
    if ((b.compr2e = int(getbits(r, 1)))) b.compr2 = int(getbits(r, 8));
    if ((b.langcod2e = int(getbits(r, 1)))) b.langcod2 = int(getbits(r, 8));
    if ((b.audprodi2e = int(getbits(r, 1)))) {
      b.mixlevel2 = int(getbits(r, 5));
      b.roomtyp2 = int(getbits(r, 2));
    }
  }
  b.copyrightb = int(getbits(r, 1));
  b.origbs = int(getbits(r, 1));
  // Both branches take the same room: two flags, each followed by 14 bits when set (2+3+3+3+3 and
  // 2+2+1+8+1 here, one 14-bit time code each below).
  if (b.bsid == 6) {
    if ((b.xbsi1e = int(getbits(r, 1)))) {
      b.dmixmod = int(getbits(r, 2));
      b.ltrtcmixlev = int(getbits(r, 3));
      b.ltrtsurmixlev = int(getbits(r, 3));
      b.lorocmixlev = int(getbits(r, 3));
      b.lorosurmixlev = int(getbits(r, 3));
    }
    if ((b.xbsi2e = int(getbits(r, 1)))) {
      b.dsurexmod = int(getbits(r, 2));
      b.dheadphonmod = int(getbits(r, 2));
      b.adconvtyp = int(getbits(r, 1));
      b.xbsi2 = int(getbits(r, 8));
      b.encinfo = int(getbits(r, 1));
    }
  } else {
    if ((b.timecod1e = int(getbits(r, 1)))) b.timecod1 = int(getbits(r, 14));
    if ((b.timecod2e = int(getbits(r, 1)))) b.timecod2 = int(getbits(r, 14));
  }
  if ((b.addbsie = int(getbits(r, 1)))) {
    b.addbsil = int(getbits(r, 6));
    // The length is coded less one, so 0 skips one byte and 63 skips 64.
    skipbits(r, (b.addbsil + 1) * 8);
  }
  b.nfchans = kNfchans[b.acmod];
  b.nchans = b.nfchans + b.lfeon;
  b.rate_class = b.bsid <= 8 ? 0 : b.bsid == 9 ? 1 : 2;
  b.karaoke = b.acmod >= 2 && b.bsmod == 7;
  // The size table is indexed only with codes that the checks below accept, since those checks
  // come after the lookup.
  if (b.fscod < 3 && b.frmsizecod < 38) {
    b.frame_words = tab().frame_size[std::size_t(b.frmsizecod)][std::size_t(b.fscod)];
    // Five eighths of the frame less the sync word, which the first CRC does not cover: a frame of
    // 768 words gives 96 + 384 - 1 = 479.
    b.five_eighths = b.frame_words / 8 + b.frame_words / 2 - 1;
  }
  // Stored before the checks, so the fields of a refused header can still be read from the
  // decoder.
  d->bsi = b;
  if (b.syncword != 0x0B77) return 1;
  if (b.fscod == 3) return 2;
  if (b.frmsizecod >= 38) return 3;
  if (b.bsid >= 11) return 4;
  return 0;
}

// Packs the parsed header into the caller's info words, with fields side by side in their own
// bits. With fscod 0, frmsizecod 28, rate_class 0, lfeon 1 and acmod 7, word 1 is 0x1C0F. Words 8
// and 9 change layout with bsid, as the header syntax does.
void fill_info(decoder* d) {
  const bsi_t& b = d->bsi;
  auto& i = d->info;
  i[0] = 10;
  i[1] = uint16_t(b.fscod << 14 | b.frmsizecod << 8 | b.rate_class << 4 | b.lfeon << 3 | b.acmod);
  i[2] = uint16_t(b.frame_words);
  i[3] = uint16_t(b.five_eighths);
  i[4] = uint16_t(b.bsid << 11 | b.bsmod << 8 | b.cmixlev << 6 | b.surmixlev << 4 | b.dsurmod << 2 |
                  b.copyrightb << 1 | b.origbs);
  i[5] = uint16_t(b.dialnorm | b.dialnorm2 << 8);
  i[6] = uint16_t(b.langcod | b.langcod2 << 8);
  i[7] = uint16_t(b.audprodi2e << 15 | b.roomtyp2 << 13 | b.mixlevel2 << 8 | b.audprodie << 7 |
                  b.roomtyp << 5 | b.mixlevel);
  if (b.bsid == 6) {
    i[8] = uint16_t(b.xbsi1e << 14 | b.dmixmod << 12 | b.ltrtcmixlev << 9 | b.ltrtsurmixlev << 6 |
                    b.lorocmixlev << 3 | b.lorosurmixlev);
    i[9] = uint16_t(b.xbsi2e << 14 | b.dsurexmod << 12 | b.dheadphonmod << 10 | b.adconvtyp << 9 |
                    b.xbsi2 << 1 | b.encinfo);
  } else {
    i[8] = uint16_t(b.timecod1e << 14 | b.timecod1);
    i[9] = uint16_t(b.timecod2e << 14 | b.timecod2);
  }
}

namespace {

// Stores the raw segments only; parse_block calls delta_bitalloc once the segments of every
// channel are read. The count is coded less one, giving 1 to 8 segments.
void read_delta(reader* r, chan_t* c) {
  c->deltnseg = int(getbits(r, 3)) + 1;
  for (int s = 0; s < c->deltnseg; ++s) {
    c->deltoffst[std::size_t(s)] = uint8_t(getbits(r, 5));
    c->deltlen[std::size_t(s)] = uint8_t(getbits(r, 4));
    c->deltba[std::size_t(s)] = uint8_t(getbits(r, 3));
  }
}

}  // namespace

// Reads one audio block and leaves its coefficients decoupled and rematrixed. Whatever a block
// does not send keeps its value from the block before, so blocks must be parsed in order from 0.
// On false the decoder may already hold part of the new block's state.
bool parse_block(decoder* d, int blk) {
  reader* r = &d->rd;
  const bsi_t& b = d->bsi;
  const int nf = b.nfchans;
  // Cleared per block, so that the fault tests after the exponents and after the mantissas see
  // only this block's faults.
  d->block_faults = 0;
  auto refuse = [&](uint32_t bit) {
    d->fault(bit);
    return false;
  };
  for (int c = 0; c < nf; ++c) d->blksw[std::size_t(c)] = int(getbits(r, 1));
  for (int c = 0; c < nf; ++c) d->dithflag[std::size_t(c)] = int(getbits(r, 1));
  // A word not sent carries over from the previous block, but not across frames: block 0 falls
  // back to 0, which is 0 dB.
  if (getbits(r, 1)) d->dynrng = int(getbits(r, 8));
  else if (blk == 0) d->dynrng = 0;
  if (b.acmod == 0) {
    if (getbits(r, 1)) d->dynrng2 = int(getbits(r, 8));
    else if (blk == 0) d->dynrng2 = 0;
  }
  // Coupling strategy.
  const int cplstre = int(getbits(r, 1));
  if (blk == 0 && !cplstre) d->warnings |= ac3_warn_cplstre;
  // Set when the coupling range may have moved. The old coupling exponents then no longer fit, and
  // reusing them is refused further down.
  bool cpl_changed = false;
  if (cplstre) {
    const int was = d->cplinu;
    d->cplinu = int(getbits(r, 1));
    cpl_changed = was != d->cplinu;
    if (d->cplinu) {
      if (b.acmod == 0) d->warnings |= ac3_warn_cpl_dual_mono;
      for (int c = 0; c < nf; ++c) d->chincpl[std::size_t(c)] = int(getbits(r, 1));
      d->phsflginu = b.acmod == 2 ? int(getbits(r, 1)) : 0;
      d->cplbegf = int(getbits(r, 4));
      d->cplendf = int(getbits(r, 4));
      // Sub-bands are 12 mantissas wide. With cplbegf 5 and cplendf 10 there are 8 of them, from
      // mantissa 97 up to 193. The codes can also give a count as low as -12, hence the check.
      d->ncplsubnd = 3 + d->cplendf - d->cplbegf;
      if (d->ncplsubnd < 1) return refuse(ac3_warn_cpl_range);  // ends before it begins
      d->cplstrtmant = 37 + 12 * d->cplbegf;
      d->cplendmant = 37 + 12 * (d->cplendf + 3);
      // Each structure bit that is set joins a sub-band to the one before it. Eight sub-bands with
      // bits 0,1,1,0,1,0,1 make 4 bands. The first sub-band has no bit, so at least one band
      // remains.
      d->ncplbnd = d->ncplsubnd;
      d->cplbndstrc[0] = 0;
      for (int s = 1; s < d->ncplsubnd; ++s) {
        d->cplbndstrc[std::size_t(s)] = int(getbits(r, 1));
        d->ncplbnd -= d->cplbndstrc[std::size_t(s)];
      }
      cpl_changed = true;
    } else {
      for (int c = 0; c < nf; ++c) d->chincpl[std::size_t(c)] = 0;
    }
  }
  // Coupling coordinates.
  if (d->cplinu) {
    int cplcoe_any = 0;
    std::array<int, 5> cplcoe{};
    for (int c = 0; c < nf; ++c) {
      if (!d->chincpl[std::size_t(c)]) continue;
      cplcoe[std::size_t(c)] = int(getbits(r, 1));
      if (!cplcoe[std::size_t(c)]) continue;
      cplcoe_any = 1;
      const int mstr = int(getbits(r, 2));
      for (int bnd = 0; bnd < d->ncplbnd; ++bnd) {
        const int e = int(getbits(r, 4)), m = int(getbits(r, 4));
        // Q31 mantissa: exponent 15 has no implied leading one and gives m/16, the others give
        // (m+16)/32. With m 4, e 2 and mstr 1 this stores 0.625 with exponent 5.
        d->cplco[std::size_t(c)][std::size_t(bnd)] = e == 15 ? m << 27 : (m + 16) << 26;
        d->cplco_exp[std::size_t(c)][std::size_t(bnd)] = int8_t(e + 3 * mstr);
      }
    }
    if (b.acmod == 2 && d->phsflginu && (cplcoe[0] || cplcoe[1]))
      for (int bnd = 0; bnd < d->ncplbnd; ++bnd) d->phsflg[std::size_t(bnd)] = int(getbits(r, 1));
    d->cplcoe_any = cplcoe_any;
  }
  // Rematrixing.
  if (b.acmod == 2) {
    const int rematstr = int(getbits(r, 1));
    if (blk == 0 && !rematstr) d->warnings |= ac3_warn_rematstr;
    if (rematstr) {
      // Coupling that starts low leaves fewer bands: cplbegf 0 leaves 2, 1 or 2 leaves 3, anything
      // higher all 4. This needs the coupling strategy read above.
      d->nrematbd = (!d->cplinu || d->cplbegf > 2) ? 4 : d->cplbegf > 0 ? 3 : 2;
      for (int i = 0; i < d->nrematbd; ++i) d->rematflg[std::size_t(i)] = int(getbits(r, 1));
    } else if (blk == 0) {
      d->nrematbd = 0;
    }
  }
  // Exponent strategies and bandwidth.
  chan_t& cpl = d->ch[kCpl];
  if (d->cplinu) {
    cpl.expstr = int(getbits(r, 2));
    if (blk == 0 && cpl.expstr == 0) d->warnings |= ac3_warn_cplexpstr;
  }
  // The stream sends all strategies, then all bandwidths, then the exponents, so these loops
  // cannot be merged.
  for (int c = 0; c < nf; ++c) d->ch[std::size_t(c)].expstr = int(getbits(r, 2));
  chan_t& lfe = d->ch[kLfe];
  if (b.lfeon) {
    lfe.expstr = int(getbits(r, 1));
    if (blk == 0 && lfe.expstr == 0) d->warnings |= ac3_warn_lfeexpstr;
  }
  for (int c = 0; c < nf; ++c) {
    chan_t& ch = d->ch[std::size_t(c)];
    // A channel that reuses its exponents also keeps its old end, as the two belong together.
    if (ch.expstr == 0) continue;
    if (d->chincpl[std::size_t(c)]) {
      ch.end = d->cplstrtmant;
    } else {
      ch.bwcode = int(getbits(r, 6));
      // Code 60 gives an end of (60 + 12) * 3 + 37 = 253; 61 would give 256.
      if (ch.bwcode > 60) return refuse(ac3_warn_bandwidth);
      ch.end = (ch.bwcode + 12) * 3 + 37;
    }
  }
  // Exponents.
  if (d->cplinu) {
    cpl.start = d->cplstrtmant;
    cpl.end = d->cplendmant;
    if (cpl.expstr) {
      const int absexp = int(getbits(r, 4)) << 1;
      // Mantissas covered by one group of three exponents: 3, 6 or 12. The coupling range is a
      // multiple of 12, so the division below is exact.
      const int grp = 3 << (cpl.expstr - 1);
      decode_exps(d, kCpl, absexp, (cpl.end - cpl.start) / grp, 1 << (cpl.expstr - 1));
      cpl.have_exps = true;
      cpl.realloc = true;
    } else if (!cpl.have_exps || cpl_changed) {
      return refuse(ac3_warn_reuse);
    }
  }
  for (int c = 0; c < nf; ++c) {
    chan_t& ch = d->ch[std::size_t(c)];
    ch.start = 0;
    if (ch.expstr) {
      const int absexp = int(getbits(r, 4));
      const int gs = 1 << (ch.expstr - 1);
      // The first exponent is absexp, so groups cover end - 1 mantissas, rounded up. With end 76
      // that is 25, 13 or 7 groups for strategies 1, 2 and 3.
      const int ngrps = ch.expstr == 1 ? (ch.end - 1) / 3 : ch.expstr == 2 ? (ch.end - 1 + 3) / 6 : (ch.end - 1 + 9) / 12;
      decode_exps(d, c, absexp, ngrps, gs);
      // The value is not used, but its bits must be consumed to stay in step with the stream.
      getbits(r, 2);  // gainrng
      ch.have_exps = true;
      ch.realloc = true;
    } else if (!ch.have_exps) {
      return refuse(ac3_warn_reuse);
    }
  }
  if (b.lfeon) {
    lfe.start = 0;
    lfe.end = 7;
    if (lfe.expstr) {
      const int absexp = int(getbits(r, 4));
      // One absolute exponent and two groups of three make the seven LFE exponents.
      decode_exps(d, kLfe, absexp, 2, 1);
      lfe.have_exps = true;
      lfe.realloc = true;
    } else if (!lfe.have_exps) {
      return refuse(ac3_warn_reuse);
    }
  }
  if (d->block_faults & ac3_warn_exponent) return false;
  // Bit allocation parameters.
  auto realloc_all = [&] {
    for (auto& ch : d->ch) ch.realloc = true;
  };
  if (getbits(r, 1)) {
    d->sdcycod = int(getbits(r, 2));
    d->fdcycod = int(getbits(r, 2));
    d->sgaincod = int(getbits(r, 2));
    d->dbpbcod = int(getbits(r, 2));
    d->floorcod = int(getbits(r, 3));
    realloc_all();
  } else if (blk == 0) {
    d->warnings |= ac3_warn_baie;
  }
  if (getbits(r, 1)) {
    d->csnroffst = int(getbits(r, 6));
    if (d->cplinu) {
      cpl.fsnroffst = int(getbits(r, 4));
      cpl.fgaincod = int(getbits(r, 3));
    }
    for (int c = 0; c < nf; ++c) {
      d->ch[std::size_t(c)].fsnroffst = int(getbits(r, 4));
      d->ch[std::size_t(c)].fgaincod = int(getbits(r, 3));
    }
    if (b.lfeon) {
      lfe.fsnroffst = int(getbits(r, 4));
      lfe.fgaincod = int(getbits(r, 3));
    }
    realloc_all();
  } else if (blk == 0) {
    d->warnings |= ac3_warn_snroffste;
  }
  if (d->cplinu) {
    if (getbits(r, 1)) {
      d->cplfleak = int(getbits(r, 3));
      d->cplsleak = int(getbits(r, 3));
      cpl.realloc = true;
    } else if (blk == 0) {
      d->warnings |= ac3_warn_cplleake;
    }
  }
  // Delta bit allocation.
  if (getbits(r, 1)) {
    // All the codes come before any segments. Code 1 brings new segments, and 0 keeps the
    // channel's earlier delta.
    if (d->cplinu) cpl.deltbae = int(getbits(r, 2));
    for (int c = 0; c < nf; ++c) d->ch[std::size_t(c)].deltbae = int(getbits(r, 2));
    if (d->cplinu && cpl.deltbae == 1) read_delta(r, &cpl);
    for (int c = 0; c < nf; ++c)
      if (d->ch[std::size_t(c)].deltbae == 1) read_delta(r, &d->ch[std::size_t(c)]);
    if (d->cplinu && cpl.deltbae != 0) {
      delta_bitalloc(d, kCpl);
      cpl.realloc = true;
    }
    for (int c = 0; c < nf; ++c)
      if (d->ch[std::size_t(c)].deltbae != 0) {
        delta_bitalloc(d, c);
        d->ch[std::size_t(c)].realloc = true;
      }
  } else if (blk == 0) {
    for (auto& ch : d->ch) {
      ch.deltbae = 2;
      ch.delta.fill(0);
    }
  }
  if (getbits(r, 1)) skipbits(r, int32_t(getbits(r, 9)) * 8);
  // The reads above do not test for the end of data one by one, so this stops a truncated block
  // before bit allocation.
  if (r->over) return refuse(ac3_warn_past_end);
  // Bit allocation where anything changed, then the mantissas in stream order.
  for (int c = 0; c < 7; ++c) {
    // A channel not in use keeps its realloc flag, so a pending allocation is done once it comes
    // into use.
    if (c < nf || (c == kLfe && b.lfeon) || (c == kCpl && d->cplinu)) {
      chan_t& ch = d->ch[std::size_t(c)];
      if (ch.realloc) {
        bit_allocation(d, c);
        ch.realloc = false;
      }
    }
  }
  // Reset per block and not per channel, because a group of mantissas can run on from one channel
  // into the next.
  d->grp1_n = d->grp2_n = d->grp4_n = 0;
  bool got_cpl = false;
  for (int c = 0; c < nf; ++c) {
    read_mantissas(d, c);
    chan_t& ch = d->ch[std::size_t(c)];
    std::fill(ch.coef.begin() + ch.end, ch.coef.end(), 0);
    // Coupling mantissas come once, right after the first coupled channel. If channels 1 and 2 of
    // three are coupled, the order is 0, 1, coupling, 2.
    if (d->cplinu && d->chincpl[std::size_t(c)] && !got_cpl) {
      read_mantissas(d, kCpl);
      got_cpl = true;
    }
  }
  if (b.lfeon) {
    read_mantissas(d, kLfe);
    std::fill(lfe.coef.begin() + 7, lfe.coef.end(), 0);
  }
  if (r->over) return refuse(ac3_warn_past_end);
  if (d->block_faults & ac3_warn_mantissa) return false;
  if (d->cplinu) decouple(d);
  if (b.acmod == 2) rematrix(d);
  return true;
}

}  // namespace codec::ac3
