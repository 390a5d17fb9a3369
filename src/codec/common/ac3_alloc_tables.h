// The bit allocation's standard tables, which the AC-3 encoder and decoder read alike: one filler
// for any table record that carries them under these names.
#pragma once
#include <cstddef>
#include <cstdint>

#include "codec_data.h"

namespace codec {

template <class Tables>
void ac3_fill_alloc_tables(Tables& t) {
  const auto& hth = data::ac3_hth;
  for (std::size_t b = 0; b < t.bndtab.size(); ++b) {
    t.bndtab[b] = int16_t(data::ac3_bndtab.v[b]);
    t.bndsz[b] = int16_t(data::ac3_bndsz.v[b]);
    for (std::size_t f = 0; f < 3; ++f) t.hth[b][f] = int16_t(hth.v[hth.row[b] + f]);
  }
  for (std::size_t i = 0; i < 256; ++i) {
    t.masktab[i] = uint8_t(data::ac3_masktab.v[i]);
    t.latab[i] = int16_t(data::ac3_latab.v[i]);
  }
  for (std::size_t i = 0; i < 64; ++i) t.baptab[i] = uint8_t(data::ac3_baptab.v[i]);
  for (std::size_t i = 0; i < 4; ++i) {
    t.slowdec[i] = int16_t(data::ac3_slowdec.v[i]);
    t.fastdec[i] = int16_t(data::ac3_fastdec.v[i]);
    t.slowgain[i] = int16_t(data::ac3_slowgain.v[i]);
    t.dbpbtab[i] = int16_t(data::ac3_dbpbtab.v[i]);
  }
  for (std::size_t i = 0; i < 8; ++i) {
    t.floortab[i] = int16_t(data::ac3_floortab.v[i]);
    t.fastgain[i] = int16_t(data::ac3_fastgain.v[i]);
  }
}

}  // namespace codec
