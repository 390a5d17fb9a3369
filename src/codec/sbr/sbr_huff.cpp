// SBR Huffman decoding: the ten tables of the standard as two-bit trees (common/huff_tree.h).
#include <array>

#include "codec_data.h"
#include "src/codec/common/huff_tree.h"
#include "src/codec/sbr/sbrdec.h"

namespace codec {

namespace {

// Builds ten decoding trees once, then turns each decoded index into a signed value by subtracting
// its table's lav. The order of codes sets the table numbers callers pass and must match the rows
// of sbr_huffman_lav.
struct sbr_trees {
  std::array<huff2_tree, 10> t;
  std::array<int, 10> lav{};
  sbr_trees() {
    const data::huff_code* codes[10] = {
        data::sbr_t_huffman_env_1_5dB,     data::sbr_f_huffman_env_1_5dB,
        data::sbr_t_huffman_env_bal_1_5dB, data::sbr_f_huffman_env_bal_1_5dB,
        data::sbr_t_huffman_env_3_0dB,     data::sbr_f_huffman_env_3_0dB,
        data::sbr_t_huffman_env_bal_3_0dB, data::sbr_f_huffman_env_bal_3_0dB,
        data::sbr_t_huffman_noise_3_0dB,   data::sbr_t_huffman_noise_bal_3_0dB};
    for (int i = 0; i < 10; ++i) {
      const double* row = data::sbr_huffman_lav.v + data::sbr_huffman_lav.row[i];
      lav[std::size_t(i)] = int(row[1]);
      huff2_build(&t[std::size_t(i)], codes[i], int(row[2]), [](int k) { return k; });
    }
  }
};

// Built on the first call, which C++ makes thread-safe; later calls only read.
const sbr_trees& trees() {
  static const sbr_trees t;
  return t;
}

}  // namespace

// table must be 0 to 9. Leaves hold the plain code index, so with a lav of 12, index 10 gives -2.
int sbr_huff_decode(int table, bitrd_t* r) {
  const sbr_trees& s = trees();
  return int(huff2_decode(s.t[std::size_t(table)], r)) - s.lav[std::size_t(table)];
}

}  // namespace codec
