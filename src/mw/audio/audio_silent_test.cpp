// Silent frames from the ROM file system: the table's files by codec, rate and layout, ADPCM's
// zero frame, refusals, and a file larger than the 2048-byte buffer refused without a byte written.
#include "src/mw/audio/audio_silent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fw_part.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/fio/fwprog.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/romfs.h"

namespace {

using fwfmt::bytes;

bytes filled(std::size_t n, uint8_t v) { return bytes(n, v); }

// Builds a small ROM image, programs it into a simulated NAND and loads frames through the real
// file system, then checks the buffer's life cycle from before allocation to after release.
TEST(SilentFrames, FromTheRomFileSystem) {
  // Each file has its own fill byte, so the first byte loaded tells which file was read. Names
  // left out, such as 2_48k.ac3, serve as the missing-file case.
  const std::vector<fwfmt::romfs_file_spec_t> files = {
      {"2_44k.aac", filled(6, 0x21)},
      {"1_48k.aac", filled(4, 0x11)},
      {"6_48k.ac3", filled(2048, 0x66)},  // exactly the buffer
      {"2_32k.ac3", filled(2049, 0x23)},  // one byte past it
  };
  sim::run_in_task([&] {
    comsvc_init();
    nand_ram_chip chip;
    nand_lock_init();
    fw_nand_layout() = {};
    fw_part_reset();
    romfs_reset();
    // The files become a ROM file system image, then a partition, then a firmware file.
    // Programming that file must precede romfs_init, which mounts what is in the NAND.
    std::vector<bytes> imgs(fwfmt::FW_IMG_COUNT);
    imgs[fwfmt::FW_IMG_ROM] = fwfmt::partition_image(fwfmt::romfs_image(files), {});
    const bytes file = fwfmt::firmware_file(imgs);
    ASSERT_EQ(fwprog_from_source(fw_src_memory(file.data(), file.size()), nullptr, nullptr), 0);
    ASSERT_EQ(romfs_init(), 0);

    audio_silent_req_t req{};
    req.codec_type = 0x20;
    req.layout = 1;
    req.sample_rate = 44100;
    // The request itself is valid (2_44k.aac exists), so the missing allocation is the only reason
    // for the refusal.
    EXPECT_EQ(audio_silent_bs_load(&req), -1) << "no buffer yet";
    ASSERT_EQ(audio_silent_bs_alloc(), 0);
    EXPECT_EQ(audio_silent_bs_alloc(), 0) << "a second allocation keeps the first";
    struct Case {
      const char* name;
      uint8_t type, layout;
      uint32_t rate;
      int result;
      uint8_t first;
    };
    // The expected first byte is looked at only for positive results. The refused cases stop at
    // different checks: an unknown codec, rate or layout before the table is indexed, a null or
    // missing file at the existence test.
    for (const Case c : {Case{"aac 44.1 stereo", 0x20, 1, 44100, 6, 0x21}, Case{"aac 48 mono", 0x20, 0, 48000, 4, 0x11},
                         Case{"aac layout 2 (null.aac)", 0x20, 2, 44100, -1, 0},
                         Case{"ac3 layout 0 (null.ac3)", 0x50, 0, 48000, -1, 0},
                         Case{"ac3 5.1 at 48k, 2048 bytes", 0x50, 2, 48000, 2048, 0x66},
                         Case{"missing file", 0x50, 1, 48000, -1, 0}, Case{"22050 Hz", 0x20, 1, 22050, -1, 0},
                         Case{"mp3", 0x30, 1, 48000, -1, 0}, Case{"layout 3", 0x20, 3, 48000, -1, 0}}) {
      // Cleared each time so that a non-null pointer afterwards proves this load set it.
      req.buffer = nullptr;
      req.codec_type = c.type;
      req.layout = c.layout;
      req.sample_rate = c.rate;
      EXPECT_EQ(audio_silent_bs_load(&req), c.result) << c.name;
      if (c.result > 0) {
        ASSERT_NE(req.buffer, nullptr);
        EXPECT_EQ(req.buffer[0], c.first) << c.name;
        // Checking the last byte as well shows the whole length arrived: for the 6-byte file,
        // bytes 0 and 5 must both be 0x21.
        EXPECT_EQ(req.buffer[c.result - 1], c.first) << c.name;
      }
    }
    // 2049 bytes: refused, and the buffer (and what follows it) untouched.
    req.codec_type = 0x20;
    req.layout = 0;
    req.sample_rate = 48000;
    ASSERT_EQ(audio_silent_bs_load(&req), 4);
    uint8_t* buf = req.buffer;
    ASSERT_NE(buf, nullptr);
    // 0x5a differs from the 0x23 that fills the oversized file, so even one copied byte would
    // show.
    std::memset(buf, 0x5a, AUDIO_SILENT_BYTES);
    req.codec_type = 0x50;
    req.layout = 1;
    req.sample_rate = 32000;
    EXPECT_EQ(audio_silent_bs_load(&req), -1);
    for (uint32_t i = 0; i < AUDIO_SILENT_BYTES; ++i) ASSERT_EQ(buf[i], 0x5a) << i;
    // ADPCM: the zero-filled buffer, nothing read.
    req.codec_type = 0x60;
    req.layout = 0;
    req.sample_rate = 48000;
    // No file backs this type, yet the sample rate must still be one of the three known ones,
    // since it is checked first.
    EXPECT_EQ(audio_silent_bs_load(&req), 1024);
    req.layout = 1;
    EXPECT_EQ(audio_silent_bs_load(&req), 2048);
    req.layout = 2;
    EXPECT_EQ(audio_silent_bs_load(&req), -1);
    audio_silent_bs_free();
    // The second release finds the flag already clear and returns without touching the pool.
    audio_silent_bs_free();
    req.layout = 0;
    // This same request gave 1024 above, so only the released buffer can cause the -1.
    EXPECT_EQ(audio_silent_bs_load(&req), -1) << "freed";
    // Undoes the shared state set up at the start, in reverse order, while the chip object still
    // exists.
    romfs_reset();
    fw_part_reset();
    fw_nand_layout() = {};
  });
}

// The ROM file system's own files: every named silent frame fits the buffer.
TEST(SilentFrames, ShippedFilesFitTheBuffer) {
  // Walks all 18 combinations; the 6 null names are skipped, which leaves 12 files to measure.
  for (uint8_t type : {uint8_t(0x20), uint8_t(0x50)})
    for (uint32_t rate : {48000u, 44100u, 32000u})
      for (uint8_t layout = 0; layout < 3; ++layout) {
        const char* name = audio_silent_file(type, layout, rate);
        ASSERT_NE(name, nullptr);
        if (std::strncmp(name, "null", 4) == 0) continue;
        // Reads the source tree's copy directly, with no ROM image or simulated task involved.
        const std::string path = std::string(DASHCAM_SOURCE_DIR) + "/tools/camera_res/" + name;
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << path;
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        std::fclose(f);
        // An empty file would pass the loader's upper limit, so the lower bound is checked here; a
        // failed ftell (-1) is caught too.
        EXPECT_GT(size, 0) << name;
        EXPECT_LE(size, long(AUDIO_SILENT_BYTES)) << name;
      }
}

}  // namespace
