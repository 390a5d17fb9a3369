// Beeps and sound effects: the six effects of the ROM file system rendered at each rate family
// and at 24 and 8 kHz have the length and level the tables give; registration keeps to its 32
// slots; a guarded beep during a beep is refused.
#include "src/mw/audio/audio_beep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/i2s.h"
#include "sim/soc/soc.h"
#include "sim/world/speaker.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fw_part.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/fio/fwprog.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/romfs.h"
#include "src/iav/iav.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_blocks.h"
#include "src/mw/audio/audio_postproc.h"
#include "src/mw/audio/audio_sys.h"
#include "src/mw/mw_test_util.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<int16_t> read_pcm(const std::string& name) {
  std::ifstream in(std::string(DASHCAM_SOURCE_DIR) + "/tools/camera_res/" + name, std::ios::binary);
  const std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> v(b.size() / 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = int16_t(uint8_t(b[2 * i]) | uint8_t(b[2 * i + 1]) << 8);
  return v;
}

struct rendered {
  uint32_t frames = 0;  // frames produced before the end mark
  int peak = 0;
  bool halves_equal = true;
};

// Renders the current sound block by block until its end mark.
rendered render_all(uint32_t block) {
  rendered r;
  std::vector<uint32_t> out(block);
  audio_beep_t& b = audio_beep();
  b.out = out.data();
  b.block_len = block;
  for (int guard = 0; guard < 100000 && !b.end_mark; ++guard) {
    audio_beep_render();
    r.frames += b.produced;
    for (uint32_t w : out) {
      const int16_t lo = int16_t(w & 0xffff), hi = int16_t(w >> 16);
      r.peak = std::max({r.peak, std::abs(int(lo)), std::abs(int(hi))});
      r.halves_equal = r.halves_equal && lo == hi;
    }
  }
  return r;
}

constexpr const char* kNames[6] = {"poweron", "poweroff", "optone", "shutter", "error", "short_shutter"};

// The camera's ROM file system holding what the build packs from camera_res: the six sound
// effects of each family, as the files stand in the source tree.
void install_sound_rom() {
  std::vector<fwfmt::romfs_file_spec_t> files;
  for (const char* tag : {"12k", "11k", "8k"})
    for (const char* name : kNames) {
      const std::string file = std::string(name) + "_" + tag + ".pcm";
      const std::vector<int16_t> pcm = read_pcm(file);
      ASSERT_FALSE(pcm.empty()) << file;
      fwfmt::bytes b(pcm.size() * 2);
      for (std::size_t i = 0; i < pcm.size(); ++i) {
        b[2 * i] = uint8_t(pcm[i]);
        b[2 * i + 1] = uint8_t(uint16_t(pcm[i]) >> 8);
      }
      files.push_back({file, std::move(b)});
    }
  nand_lock_init();
  fw_nand_layout() = {};
  fw_part_reset();
  romfs_reset();
  std::vector<fwfmt::bytes> imgs(fwfmt::FW_IMG_COUNT);
  imgs[fwfmt::FW_IMG_ROM] = fwfmt::partition_image(fwfmt::romfs_image(files), {});
  const fwfmt::bytes fw = fwfmt::firmware_file(imgs);
  ASSERT_EQ(fwprog_from_source(fw_src_memory(fw.data(), fw.size()), nullptr, nullptr), 0);
  ASSERT_EQ(romfs_init(), 0);
}

// The drivers on the audio path and the audio service (with the sound files in the ROM file
// system when a chip holds them).
void bring_up_audio(nand_ram_chip* rom = nullptr) {
  printk_shutdown();
  printk_init();
  comsvc_init();
  if (rom != nullptr) install_sound_rom();
  rct_init();
  irq_manager_init();
  dma_init();
  gpio_init();
  idc_init();
  aucodec_register_ops();
  ASSERT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
  audio_start();
}


struct RateCase {
  uint32_t rate;      // output rate
  uint8_t family;     // the family of the codec configuration at that rate
  const char* tag;    // file tag of the family
  uint32_t file_rate; // the files' rate
};

class BeepRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(BeepRates, SixEffectsHaveTheirLengthAndLevel) {
  const RateCase& c = GetParam();
  sim::run_in_task([&] {
    comsvc_init();
    audio_beep_reset();
    audio_set_sample_rate(c.rate);
    ASSERT_EQ(audio_get_sample_rate(), c.rate);
    audio_sys().rate_family = c.family;
    for (unsigned n = 0; n < 6; ++n) {
      const std::string file = std::string(kNames[n]) + "_" + c.tag + ".pcm";
      SCOPED_TRACE(file);
      const std::vector<int16_t> pcm = read_pcm(file);
      ASSERT_GT(pcm.size(), 100u);
      ASSERT_EQ(audio_beep_register(n, pcm.data(), c.file_rate, int32_t(pcm.size() * 2), 1), 0);
      int file_peak = 0;
      for (int16_t v : pcm) file_peak = std::max(file_peak, std::abs(int(v)));
      for (const uint8_t level : {uint8_t(8), uint8_t(4), uint8_t(1)}) {
        audio_beep_t& b = audio_beep();
        b.level = level;
        audio_beep_set_ratio(uint8_t(n));
        b.current = uint8_t(n);
        b.length = uint32_t(pcm.size());
        b.position = 0;
        b.end_mark = 0;
        const rendered r = render_all(1024);
        // Length: every file sample lasts rate / file rate output frames.
        EXPECT_EQ(r.frames, uint32_t(uint64_t(pcm.size()) * c.rate / c.file_rate)) << "level " << int(level);
        // Level: the file's peak scaled by the level's Q15 gain.
        const int gain = AUDIO_BEEP_GAINS[level];
        EXPECT_NEAR(r.peak, (file_peak * gain) >> 15, 1) << "level " << int(level);
        EXPECT_TRUE(r.halves_equal) << "a mono sound fills both halves";
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Families, BeepRates,
                         ::testing::Values(RateCase{48000, 0, "12k", 12000}, RateCase{44100, 1, "11k", 11025},
                                           RateCase{32000, 2, "8k", 8000}, RateCase{24000, 0, "12k", 12000},
                                           RateCase{8000, 2, "8k", 8000}),
                         [](const auto& i) { return std::to_string(i.param.rate); });

// A beep laid over playback has its level once: the renderer scales it, the mixer adds it as it
// is, so at every level the mixed peak over silence is the rendered peak, and over a steady
// sound the beep adds to it.
TEST(Beep, MixedOverPlaybackAtItsLevelOnce) {
  sim::run_in_task([] {
    comsvc_init();
    audio_beep_reset();
    audio_set_sample_rate(48000);
    audio_sys().rate_family = 0;
    const std::vector<int16_t> pcm = read_pcm("optone_12k.pcm");
    ASSERT_EQ(audio_beep_register(2, pcm.data(), 12000, int32_t(pcm.size() * 2), 1), 0);
    for (const uint8_t level : {uint8_t(8), uint8_t(4), uint8_t(2)}) {
      SCOPED_TRACE(int(level));
      audio_beep_t& b = audio_beep();
      audio_beep_set_level(level);
      audio_beep_set_ratio(2);
      b.current = 2;
      b.length = uint32_t(pcm.size());
      b.position = 0;
      b.end_mark = 0;
      std::vector<uint32_t> beep(4096), out(4096, audio_frame(1000, -1000));
      b.out = beep.data();
      b.block_len = 4096;
      audio_beep_render();
      audio_postproc_t& pp = audio_postproc();
      pp.out = out.data();
      pp.beep = beep.data();
      pp.out_count = 4096;
      audio_postproc_beep_mix();
      for (std::size_t i = 0; i < out.size(); ++i) {
        // 2 x (a x 32767 + b x 32767), upper half: a + b less at most two steps of rounding.
        EXPECT_NEAR(audio_left(out[i]), 1000 + audio_left(beep[i]), 2) << i;
        EXPECT_NEAR(audio_right(out[i]), -1000 + audio_right(beep[i]), 2) << i;
      }
    }
  });
}

TEST(Beep, RatioByRateAndDecimation) {
  sim::run_in_task([] {
    comsvc_init();
    audio_beep_reset();
    struct Case {
      uint32_t rate;
      uint8_t family;
      uint32_t reg_rate;  // the sound's own rate (its ratio follows)
      uint8_t decimate, factor;
    };
    const std::vector<int16_t> pcm(64, 1000);
    for (const Case c : {Case{24000, 0, 12000, 0, 2}, Case{8000, 2, 32000, 1, 4}, Case{16000, 2, 16000, 0, 1},
                         Case{48000, 0, 48000, 0, 1}, Case{11025, 1, 22050, 1, 2}}) {
      audio_set_sample_rate(c.rate);
      audio_sys().rate_family = c.family;
      ASSERT_EQ(audio_beep_register(7, pcm.data(), c.reg_rate, 128, 1), 0);
      audio_beep_set_ratio(7);
      EXPECT_EQ(audio_beep().decimate, c.decimate) << c.rate << " " << c.reg_rate;
      EXPECT_EQ(audio_beep().factor, c.factor) << c.rate << " " << c.reg_rate;
    }
  });
}

TEST(Beep, MonoBlockWithFactorFourEndsTheSound) {
  sim::run_in_task([] {
    comsvc_init();
    audio_beep_reset();
    audio_set_sample_rate(48000);
    audio_sys().rate_family = 0;
    std::vector<int16_t> pcm(100, 0x4000);
    ASSERT_EQ(audio_beep_register(2, pcm.data(), 12000, 200, 1), 0);
    audio_beep_t& b = audio_beep();
    b.level = 8;
    audio_beep_set_ratio(2);
    b.current = 2;
    b.length = 100;
    b.position = 90;
    b.end_mark = 0;
    std::vector<uint32_t> out(1024, 0xdeadbeef);
    b.out = out.data();
    b.block_len = 1024;
    audio_beep_render();
    EXPECT_EQ(b.produced, 40);
    EXPECT_EQ(b.end_mark, 1);
    for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(out[i], 0x3fff3fffu) << i;
    for (std::size_t i = 40; i < 1024; ++i) ASSERT_EQ(out[i], 0u) << i;
  });
}

TEST(Beep, RegisterKeepsToItsSlots) {
  sim::run_in_task([] {
    comsvc_init();
    audio_beep_reset();
    const std::vector<int16_t> pcm(64, 1);
    ASSERT_EQ(audio_beep_register(31, pcm.data(), 44100, 128, 2), 0);
    EXPECT_EQ(audio_beep().src[1][31], pcm.data());
    EXPECT_EQ(audio_beep().ratio[1][31], 1);
    EXPECT_EQ(audio_beep().channels[1][31], 2);
    // Slot 32 would be the next family's slot 0 (or what follows the tables): refused.
    EXPECT_EQ(audio_beep_register(32, pcm.data(), 48000, 128, 1), -1);
    EXPECT_EQ(audio_beep_register(1000, pcm.data(), 48000, 128, 1), -1);
    EXPECT_EQ(audio_beep().src[2][0], nullptr);
    EXPECT_EQ(audio_beep_register(3, nullptr, 48000, 128, 1), -1);
    EXPECT_EQ(audio_beep_register(3, pcm.data(), 48000, 0, 1), -1);
  });
}

TEST(Beep, GuardedBeepDuringABeepIsRefused) {
  sim::run_in_task([] {
    bring_up_audio();
    audio_beep_t& b = audio_beep();
    ASSERT_EQ(audio_get_sample_rate(), 48000u);
    std::vector<int16_t> pcm(6000);  // half a second of 1 kHz at 12 kHz
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(std::lround(8000 * std::sin(2 * M_PI * 1000 * double(i) / 12000)));
    ASSERT_EQ(audio_beep_register(6, pcm.data(), 12000, int32_t(pcm.size() * 2), 1), 0);
    sim::harness_soc().i2s().played_take();
    // Nothing playing: the stopped bit is set by the API when there is nothing to stop.
    audio_set_stopped_flag();
    ASSERT_EQ(audio_beep_play_wait(6, 100), 0);
    EXPECT_EQ(b.active, 1);
    dly_tsk(20);
    EXPECT_EQ(audio_aout_is_active(), 1);
    EXPECT_EQ(audio_beep_play_wait(6, 100), -1) << "a beep is playing";
    EXPECT_EQ(audio_beep_play_loop_wait(6, 100), -1);
    EXPECT_EQ(audio_beep_play_blocking(6), -1);
    // The sound ends by itself; the speaker had all of it at the output's rate and the level's
    // gain; the next guarded request goes through.
    EXPECT_EQ(audio_beep_query_done(), 0);
    EXPECT_EQ(b.active, 0);
    const std::vector<uint32_t> played = sim::harness_soc().i2s().played_take();
    // One word per channel: left, right. The sound spans its first to its last non-zero sample.
    std::size_t first = played.size(), last = 0;
    int peak = 0;
    for (std::size_t i = 0; i < played.size(); ++i) {
      const int v = int(int16_t(played[i] & 0xffff));
      if (i % 2 == 1) {
        EXPECT_EQ(v, int(int16_t(played[i - 1] & 0xffff))) << "both channels";
      }
      if (v != 0) {
        first = std::min(first, i / 2);
        last = i / 2;
      }
      peak = std::max(peak, std::abs(v));
    }
    ASSERT_LT(first, last) << played.size() << " words played";
    // 6000 samples, each four frames at 48 kHz (the first sample is 0, so is the sixth's run).
    EXPECT_NEAR(double(last + 1 - first), 6000.0 * 4, 8);
    EXPECT_NEAR(peak, 8000, 2);
    audio_set_stopped_flag();
    EXPECT_EQ(audio_beep_play_wait(6, 100), 0);
    EXPECT_EQ(audio_beep_query_done(), 0);
  });
}

TEST(Beep, ABeepWithoutItsSoundEndsAtOnce) {
  sim::run_in_task([] {
    bring_up_audio();
    audio_beep_t& b = audio_beep();
    // Slot 9 has no sound: the table's file is not in this build's ROM file system.
    audio_set_stopped_flag();
    ASSERT_EQ(audio_beep_play_wait(9, 100), 0);
    dly_tsk(20);
    EXPECT_TRUE(mw_printed("Unsupport Beep Type", 8));
    EXPECT_EQ(b.active, 0);
    EXPECT_EQ(audio_beep_query_done(), 0) << "the wait for the beep's end returns at once";
    // The next beep is not refused.
    std::vector<int16_t> pcm(1200, 0x1000);
    ASSERT_EQ(audio_beep_register(6, pcm.data(), 12000, int32_t(pcm.size() * 2), 1), 0);
    audio_set_stopped_flag();
    EXPECT_EQ(audio_beep_play_wait(6, 100), 0);
    EXPECT_EQ(audio_beep_query_done(), 0);
  });
}

// What sox hears of a sound: its length and pitch, the silence around it cut off and above
// 3 kHz filtered away (the steps of a sound held for several output frames).
struct Heard {
  double seconds = 0, hz = 0;
};
Heard sox_hears(const std::string& input) {
  Heard h;
  const camtest::command_result st = camtest::run(
      "sox " + input + " -n remix 1 sinc -3k silence 1 1s 0.5% reverse silence 1 1s 0.5% reverse stat 2>&1");
  auto field = [&](const std::string& name) {
    const std::size_t at = st.out.find(name);
    return at == std::string::npos ? 0.0 : std::stod(st.out.substr(st.out.find(':', at) + 1));
  };
  h.seconds = field("Length (seconds)");
  h.hz = field("Rough   frequency");
  return h;
}

// The key tone (1760 Hz) played on a camera running at a rate of each family, as the camera's
// --speaker option records it: at its pitch and as long as its file, so the family's own file
// held for the right number of frames (a 44.1 kHz rate taken for a 48 kHz one plays the 12 kHz
// file 9 % too low and too long).
TEST(Beep, TheKeyToneAtEachRateHasItsPitchAndLength) {
  test_support::temp_dir dir("beep_rates", test_support::temp_dir::keep::on_failure);
  constexpr uint8_t kKeyTone = 2;
  struct Case {
    uint32_t rate;
    const char* file;
    uint32_t file_rate;
  };
  for (const Case c : {Case{44100, "optone_11k.pcm", 11025}, Case{48000, "optone_12k.pcm", 12000},
                       Case{32000, "optone_8k.pcm", 8000}, Case{22050, "optone_11k.pcm", 11025}}) {
    SCOPED_TRACE(c.rate);
    const std::string wav = (dir / ("key_tone_" + std::to_string(c.rate) + ".wav")).string();
    sim::run_in_task([&] {
      nand_ram_chip rom;
      bring_up_audio(&rom);
      audio_set_sample_rate(c.rate);
      sim::speaker_recorder speaker(sim::harness_soc().i2s(), wav);
      ASSERT_TRUE(speaker.ok());
      audio_set_stopped_flag();
      ASSERT_EQ(audio_beep_play_wait(kKeyTone, 100), 0);
      EXPECT_EQ(audio_beep_query_done(), 0);
      dly_tsk(100);
    });
    const Heard file = sox_hears("-t raw -e signed -b 16 -c 1 -r " + std::to_string(c.file_rate) + " " +
                                 camtest::quoted(std::string(DASHCAM_SOURCE_DIR) + "/tools/camera_res/" + c.file));
    ASSERT_GT(file.seconds, 0.04) << c.file;
    const camtest::command_result wav_rate = camtest::run("soxi -r " + camtest::quoted(wav));
    EXPECT_EQ(wav_rate.out, std::to_string(c.rate) + "\n");
    const Heard played = sox_hears(camtest::quoted(wav));
    EXPECT_NEAR(played.hz, 1760, 1760 * 0.02);
    EXPECT_NEAR(played.seconds, file.seconds, 0.001);
  }
}

}  // namespace
