// Test mode of the AC-3 encoder (filled in below).
#include "src/codec/ac3enc/ac3enc_internal.h"

namespace codec::ac3e {

int16_t ac3enc_test_mode(const uint16_t* in, uint16_t* out) {
  (void)in;
  (void)out;
  return 0;
}

}  // namespace codec::ac3e
