// The fast cosine transforms the QMF banks share (sbr_qmf_real.cpp).
#pragma once
#include <cstdint>

namespace codec::sbrq {

// y[p] = 2^31 sum_k x[k] cos(pi (2p+1)(2k+1) / 256), p, k < 64 (a 64-point DCT-IV), for
// |x| <= 2^24; every |y| stays below 2^62.
void dct4_64(const int32_t* x, int64_t* y);
// The 32-point DCT-IV, cos(pi (2p+1)(2k+1) / 128), for |x| <= 2^25.
void dct4_32(const int32_t* x, int64_t* y);

}  // namespace codec::sbrq
