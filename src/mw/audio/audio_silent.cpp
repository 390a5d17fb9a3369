// SPDIF detection, silent audio frames and the codec's ready wait.
#include "src/mw/audio/audio_silent.h"

#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/fio/romfs.h"
#include "src/mw/audio/audio_sys.h"
#include "src/peripheral/acodec/aucodec.h"

namespace {

// [codec row][rate row][layout]; the two null files are named and absent from the ROM.
constexpr std::array<std::array<std::array<const char*, 3>, 3>, 2> kFiles = {{
    {{{"1_48k.aac", "2_48k.aac", "null.aac"}, {"1_44k.aac", "2_44k.aac", "null.aac"}, {"1_32k.aac", "2_32k.aac", "null.aac"}}},
    {{{"null.ac3", "2_48k.ac3", "6_48k.ac3"}, {"null.ac3", "2_44k.ac3", "6_44k.ac3"}, {"null.ac3", "2_32k.ac3", "6_32k.ac3"}}},
}};


// The result indexes the second dimension of kFiles, so the case order must follow the table's
// 48k, 44k, 32k order. Any other rate gives -1, which callers must reject before indexing.
int rate_row(uint32_t rate) {
  switch (rate) {
    case 48000: return 0;
    case 44100: return 1;
    case 32000: return 2;
    default: return -1;
  }
}

// Row 2 (type 0x60) has no files: kFiles holds only rows 0 and 1, so a caller has to turn it away
// or handle it before the lookup.
int codec_row(uint8_t type) {
  switch (type) {
    case 0x20: return 0;
    case 0x50: return 1;
    case 0x60: return 2;
    default: return -1;
  }
}

void sleep_ms(uint32_t ms) { dly_tsk(RELTIM(ms)); }

}  // namespace

// The division truncates: n = 100 gives 6 ms per poll, 96 ms at most, and any n below 32 gives 1
// ms.
int audio_codec_wait_ready(uint32_t n) {
  const uint32_t delay = n / 16 ? n / 16 : 1;
  for (int i = 0; i < 16; ++i) {
    if (aucodec_get_status() & 1) return 0;
    sleep_ms(delay);
  }
  return 1;
}

int audio_spdif_rx_detect(uint32_t n) {
  // The 10 ms floor means every n below 176 waits up to 160 ms without a lock.
  const uint32_t delay = n / 16 > 10 ? n / 16 : 10;
  for (int i = 0; i < 16; ++i) {
    const int st = aucodec_get_status();
    if (!(st & 1)) {
      sleep_ms(delay);
      continue;
    }
    // An error uses up one of the 16 tries, so errors on every poll end in 2, the same result as
    // no lock.
    if (st & 0xe) {
      printk("SPDIF RX Protocol Error !!!!!");
      continue;
    }
    // Both bits 4 and 5 must be set before the second status word is read at all; every other
    // locked state counts as PCM.
    if ((st & 0x30) == 0x30 && (aucodec_get_status2() & 0x4)) {
      printk("SPDIF RX Bitstream Data !!!!!");
      return 1;
    }
    printk("SPDIF RX PCM Data !!!!!");
    return 0;
  }
  return 2;
}

// Ownership is one flag, not a count: a repeated call succeeds on the same buffer, and a single
// free releases it for everyone.
int audio_silent_bs_alloc() {
  if (audio_sys().silent_alloc) {
    printk("audio silent bs mem had been allocated");
    return 0;
  }
  VP p = nullptr;
  if (pget_mpl(MPL_CACHED, AUDIO_SILENT_BYTES, &p) != E_OK) {
    audio_sys().err_alloc |= 0x200;
    return -1;
  }
  audio_sys().silent_buf = static_cast<uint8_t*>(p);
  std::memset(audio_sys().silent_buf, 0, AUDIO_SILENT_BYTES);
  audio_sys().silent_alloc = 1;
  return 0;
}

// Pointers handed out earlier through a request's buffer field become invalid here.
void audio_silent_bs_free() {
  if (!audio_sys().silent_alloc) {
    printk("audio silent bs mem had been released");
    return;
  }
  rel_mpl(MPL_CACHED, audio_sys().silent_buf);
  audio_sys().silent_buf = nullptr;
  audio_sys().silent_alloc = 0;
}

const char* audio_silent_file(uint8_t codec_type, uint8_t layout, uint32_t rate) {
  const int c = codec_row(codec_type), r = rate_row(rate);
  if (c < 0 || c > 1 || r < 0 || layout > 2) return nullptr;
  return kFiles[std::size_t(c)][std::size_t(r)][layout];
}

// The buffer field is set before the file checks, so only a positive return value tells that a
// frame was loaded.
int audio_silent_bs_load(audio_silent_req_t* req) {
  if (req == nullptr || !audio_sys().silent_alloc) return -1;
  const int r = rate_row(req->sample_rate), c = codec_row(req->codec_type);
  if (r < 0 || c < 0 || req->layout >= 3) return -1;
  req->buffer = audio_sys().silent_buf;
  // This must come before the table lookup, which has no row 2. The size is 1024 bytes per channel
  // step: layout 0 gives 1024, layout 1 gives 2048.
  if (c == 2) {
    if (req->layout == 2) return -1;
    return req->layout == 0 ? 1024 : 2048;
  }
  const char* name = kFiles[std::size_t(c)][std::size_t(r)][req->layout];
  // The table's null names end here with -1, as they are absent from the ROM.
  if (romfs_exists(name) <= 0) return -1;
  const int size = romfs_get_size(name);
  // The file is read whole into the one 2048-byte buffer: a larger (or unreadable) file would
  // run past it, so it is refused and the buffer keeps what it held.
  if (size < 0 || uint32_t(size) > AUDIO_SILENT_BYTES) {
    printk("audio silent frame %s of %d bytes refused", name, size);
    return -1;
  }
  const int got = romfs_read(name, audio_sys().silent_buf, uint32_t(size), 0);
  if (got != size) {
    printk("ROM FS Read Fail");
    return -1;
  }
  return got;
}
