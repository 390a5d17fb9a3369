// The external codec path's parser and state machine on IEC 61937 streams: ffmpeg's AC-3 bursts
// come out byte for byte, PCM writes nothing, and burst lengths a piece cannot take are refused
// without a byte written outside the piece.
#include "src/mw/audio/extaud.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/codec/testutil/codec_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

// The bitstream object of the tests: pieces with guard bytes on both sides, and the descriptors
// put on them.
struct fake_object {
  // Each guard is filled with 0xa5, so a write up to 64 bytes before or after a piece shows up as
  // a changed byte.
  static constexpr uint32_t kGuard = 64;
  uint32_t piece = 0;
  std::vector<std::vector<uint8_t>> pieces;  // guard + piece + guard
  struct desc {
    uint32_t frame_num, index, bytes;
  };
  std::vector<desc> descs;
  std::vector<std::array<uint32_t, 3>> notes;
  // Counted down in fake_put, not in fake_get, so a piece that was handed out but never put uses
  // up no descriptor.
  uint32_t free_desc = 1000;
};
fake_object* g_obj = nullptr;

// Each call makes a fresh piece and returns its index in the physical address slot; fake_put gets
// that number back as the descriptor's index. The piece pointer survives later calls, because
// growing the outer vector moves the inner vectors without moving their bytes.
int fake_get(uint32_t, uint8_t** piece, uint32_t* phys) {
  if (g_obj->free_desc == 0) return -1;
  g_obj->pieces.emplace_back(g_obj->piece + 2 * fake_object::kGuard, 0xa5);
  *piece = g_obj->pieces.back().data() + fake_object::kGuard;
  *phys = uint32_t(g_obj->pieces.size() - 1);
  return 0;
}
void fake_put(uint32_t, uint32_t frame_num, uint32_t phys, uint32_t bytes) {
  g_obj->descs.push_back({frame_num, phys, bytes});
  --g_obj->free_desc;
}
void fake_notify(int16_t, uint32_t word, uint32_t p1, uint32_t p2) { g_obj->notes.push_back({word, p1, p2}); }
constexpr extaud_desc_ops_t kFakeOps = {.get = fake_get, .put = fake_put, .notify = fake_notify};

// Connects the machine's global record to a fake object owned by the fixture. A test calls
// to_stream, then feed, then reads obj and the record. The callbacks reach the object only through
// g_obj, so it has to be set before any message is handled.
class ExtAud : public ::testing::Test {
 protected:
  void SetUp() override {
    extaud_reset_record();
    g_obj = &obj;
    extaud_set_desc_ops(&kFakeOps);
  }
  void TearDown() override {
    extaud_reset_record();
    g_obj = nullptr;
  }
  // Brings the machine to the stream state in bitstream mode with piece bytes per descriptor.
  void to_stream(uint32_t piece, uint8_t bitstream = 1, uint32_t bufs = 16) {
    obj.piece = piece;
    const extaud_cfg_t cfg{uint8_t(bufs), 0, 0, 0, 48000, piece, 0, 7};
    extaud_setup_record(&cfg);
    extaud_set_notify(3, 4);
    // The record keeps raw pointers into these vectors, so ring must not be resized while messages
    // are still being handled. A piece of 512 bytes gives buffers of 1024 words, one sample in
    // each word.
    ring.assign(bufs, std::vector<uint32_t>(piece * 2));
    for (uint32_t i = 0; i < bufs; ++i) extaud_record().bufs[i] = ring[i].data();
    // The source mode goes in ahead of the start messages; with bitstream 0 the same sequence ends
    // in EXTAUD_PCM.
    extaud_handle_msg(0x6700, bitstream, 0);
    extaud_handle_msg(0x700, 0, 0);
    extaud_handle_msg(0x701, 0, 0);
    extaud_handle_msg(0x702, 0, 0);
  }
  // The stream's 16-bit samples through the ring, one buffer a message, then empty buffers until
  // everything was parsed.
  void feed(const std::vector<uint16_t>& samples) {
    const std::size_t per = ring[0].size();
    std::size_t at = 0, k = 0;
    // Rounds the sample count up to whole buffers, then adds one full turn of the ring. With 142
    // samples, 1024 words a buffer and 16 buffers, that is 1 + 16 = 17 messages.
    const std::size_t bufs = (samples.size() + per - 1) / per + ring.size();
    for (; k < bufs; ++k) {
      auto& b = ring[k % ring.size()];
      // The upper half holds a nonzero pattern, so a parser that compared whole words would never
      // match Pa. Past the last sample, at keeps counting and the words are zero.
      for (std::size_t i = 0; i < per; ++i, ++at) b[i] = at < samples.size() ? 0xabcd0000u | samples[at] : 0;
      extaud_handle_msg(0x5700, 0, 0);
    }
  }
  // The descriptor's byte count covers the payload alone, so the preamble in front of it is
  // skipped. The caller must have checked that descriptor d exists.
  std::vector<uint8_t> payload(std::size_t d) const {
    const auto& p = obj.pieces[obj.descs[d].index];
    const uint8_t* s = p.data() + fake_object::kGuard + EXTAUD_PREAMBLE_BYTES;
    return {s, s + obj.descs[d].bytes};
  }
  void expect_guards_intact() const {
    for (const auto& p : obj.pieces) {
      for (uint32_t i = 0; i < fake_object::kGuard; ++i) {
        ASSERT_EQ(p[i], 0xa5) << "written before the piece";
        // Counts back from the end, so one loop covers both guards whatever the piece size.
        ASSERT_EQ(p[p.size() - 1 - i], 0xa5) << "written past the piece";
      }
    }
  }
  fake_object obj;
  std::vector<std::vector<uint32_t>> ring;
};

// Pd is a length in bits and is set apart from payload_words, so a test can announce a length that
// differs from what follows. The payload counts up from 0x1000, which makes a lost or shifted word
// visible.
std::vector<uint16_t> burst(uint16_t pd, std::size_t payload_words, uint16_t pc = 1) {
  std::vector<uint16_t> s = {EXTAUD_PA, EXTAUD_PB, pc, pd};
  for (std::size_t i = 0; i < payload_words; ++i) s.push_back(uint16_t(0x1000 + i));
  return s;
}

TEST_F(ExtAud, OneBurstGivesOneDescriptorWithItsPreamble) {
  sim::run_in_task([&] {
    to_stream(512);
    // 0x0800 is 2048 bits, which is 256 bytes or 128 words.
    auto s = burst(0x0800, 128);
    s.insert(s.end(), 10, 0);
    feed(s);
    ASSERT_EQ(obj.descs.size(), 1u);
    EXPECT_EQ(obj.descs[0].bytes, 256u);
    EXPECT_EQ(obj.descs[0].frame_num, 1u);
    const uint8_t* p = obj.pieces[obj.descs[0].index].data() + fake_object::kGuard;
    // Pa, Pb, Pc and Pd as little-endian stores leave them, low byte first: 0xf872 becomes 72 f8.
    const uint8_t pre[8] = {0x72, 0xf8, 0x1f, 0x4e, 0x01, 0x00, 0x00, 0x08};
    EXPECT_EQ(std::memcmp(p, pre, 8), 0);
    EXPECT_EQ(p[8], 0x00);
    EXPECT_EQ(p[9], 0x10);
    // The last payload word is 0x1000 + 127 = 0x107f, and its low byte sits at payload offset 254.
    EXPECT_EQ(p[8 + 254], 0x7f);
    EXPECT_EQ(extaud_record().done_count, 1u);
    expect_guards_intact();
  });
}

TEST_F(ExtAud, PaFollowedByOtherWordRestartsTheSearch) {
  sim::run_in_task([&] {
    to_stream(512);
    // Pb does come, but not directly after Pa, so the plausible Pc and Pd behind it must not open
    // a burst.
    feed({EXTAUD_PA, 0x1234, EXTAUD_PB, 0x0001, 0x0800, 0, 0});
    EXPECT_TRUE(obj.descs.empty());
    EXPECT_EQ(extaud_record().in_burst, 0);
  });
}

// Lengths the piece cannot take: refused, and the burst after them is found and written whole.
TEST_F(ExtAud, BadBurstLengthsAreRefusedAndResynced) {
  struct Case {
    const char* name;
    uint16_t pd;
  };
  // 0x0808 is 2056 bits, or 257 bytes; 0x0803 is 2051 bits, which leaves 3 over. The fourth is an
  // even 506 bytes, so only its size rules it out: with the 8 preamble bytes it needs 514 of 512.
  for (const Case c : {Case{"zero", 0}, Case{"odd", 0x0808}, Case{"not_whole_bytes", 0x0803},
                       Case{"over_a_piece", uint16_t((512 - 8 + 2) * 8)}, Case{"8191", 8191}}) {
    SCOPED_TRACE(c.name);
    // Runs again for each case so that refused counts from zero. The assignment below clears obj
    // in place, so g_obj still points at it.
    SetUp();
    obj = fake_object{};
    sim::run_in_task([&] {
      to_stream(512);
      // The 300 words after the refused header hold no Pa, so the search has to pass over them to
      // reach the good burst.
      auto s = burst(c.pd, 300, 1);
      const auto good = burst(0x0400, 64, 1);
      s.insert(s.end(), good.begin(), good.end());
      s.insert(s.end(), 4, 0);
      feed(s);
      EXPECT_EQ(extaud_record().refused, 1u);
      ASSERT_EQ(obj.descs.size(), 1u);
      EXPECT_EQ(obj.descs[0].bytes, 128u);
      EXPECT_EQ(payload(0)[0], 0x00);
      EXPECT_EQ(payload(0)[1], 0x10);
      expect_guards_intact();
    });
  }
}

TEST_F(ExtAud, LargestBurstThatFitsIsTaken) {
  sim::run_in_task([&] {
    to_stream(512);
    // 504 payload bytes plus the 8 of the preamble fill the 512-byte piece exactly.
    auto s = burst(uint16_t((512 - 8) * 8), (512 - 8) / 2);
    s.insert(s.end(), 4, 0);
    feed(s);
    ASSERT_EQ(obj.descs.size(), 1u);
    EXPECT_EQ(obj.descs[0].bytes, 504u);
    EXPECT_EQ(extaud_record().refused, 0u);
    expect_guards_intact();
  });
}

// ffmpeg's IEC 61937 stream of an AC-3 file: every burst's payload is the frame as the
// little-endian sample stores hold it, and the frames read back through ffmpeg.
TEST_F(ExtAud, Ac3BurstsComeOutByteIdentical) {
  test_support::temp_dir dir("extaud_ac3");
  const std::string ac3 = (dir / "in.ac3").string(), spdif = (dir / "in.spdif").string();
  ASSERT_EQ(codec::test::run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 "
                             "-ac 2 -c:a ac3 -b:a 192k '" + ac3 + "'"),
            0);
  ASSERT_EQ(codec::test::run("ffmpeg -nostdin -v error -y -i '" + ac3 + "' -c copy -f spdif '" + spdif + "'"), 0);
  const auto frames = codec::test::read_file(ac3);
  const auto stream = codec::test::read_file(spdif);
  // At 192 kbit/s and 48 kHz an AC-3 frame of 1536 samples lasts 32 ms, which is 768 bytes.
  ASSERT_EQ(frames.size() % 768, 0u);
  std::vector<uint16_t> samples(stream.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t(stream[2 * i] | stream[2 * i + 1] << 8);
  sim::run_in_task([&] {
    // Room for 768 + 8 bytes in a piece. Ring buffers become 3072 words, the 1536 stereo samples
    // that one AC-3 burst period spans.
    to_stream(1536);
    feed(samples);
  });
  ASSERT_EQ(obj.descs.size(), frames.size() / 768);
  std::vector<uint8_t> joined;
  for (std::size_t d = 0; d < obj.descs.size(); ++d) {
    EXPECT_EQ(obj.descs[d].bytes, 768u);
    const auto p = payload(d);
    joined.insert(joined.end(), p.begin(), p.end());
  }
  // The little-endian stores hold each 16-bit word of the frame low byte first.
  for (std::size_t i = 0; i + 1 < joined.size(); i += 2) std::swap(joined[i], joined[i + 1]);
  EXPECT_TRUE(joined == frames) << "payloads differ from the AC-3 frames";
  expect_guards_intact();
  // Every fourth burst notifies with its byte count.
  ASSERT_FALSE(obj.notes.empty());
  EXPECT_EQ(obj.notes[0][0], 0x50000006u);
  EXPECT_EQ(obj.notes[0][1], 4u);
  EXPECT_EQ(obj.notes[0][2], 4u * 768);
}

TEST_F(ExtAud, PcmSourceEntersThePcmStateAndWritesNothing) {
  sim::run_in_task([&] {
    to_stream(512, 0);
    EXPECT_EQ(extaud_record().state, EXTAUD_PCM);
    EXPECT_EQ(extaud_record().pcm_mark, 1);
    std::vector<uint16_t> pcm(20000);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint16_t(int16_t(8000 * std::sin(i * 0.13)));
    feed(pcm);
    EXPECT_TRUE(obj.descs.empty());
  });
}

TEST_F(ExtAud, StateTable) {
  struct Case {
    uint8_t state;
    uint16_t code;
    uint8_t next;
  };
  // The next state depends on both inputs: 0x5700 keeps state 3 but takes state 2 to 5.
  for (const Case c : {Case{1, 0x702, 5}, Case{0, 0x700, 1}, Case{2, 0x704, 0}, Case{3, 0x5700, 3},
                       Case{2, 0x5700, 5}, Case{4, 0x5701, 2}, Case{0, 0x5701, 5}, Case{3, 0x6700, 6},
                       Case{6, 0x703, 3}, Case{5, 0x705, 2}, Case{3, 0x706, 0}})
    EXPECT_EQ(extaud_next_state(c.state, c.code), c.next) << int(c.state) << " " << std::hex << c.code;
}

TEST_F(ExtAud, ModeChangeToPcmInStreamStopsParsing) {
  sim::run_in_task([&] {
    to_stream(512);
    // The state stays EXTAUD_STREAM, so the mode alone must stop the parser: the same burst gives
    // a descriptor in bitstream mode.
    extaud_handle_msg(0x6700, 0, 0);
    EXPECT_EQ(extaud_record().state, EXTAUD_STREAM);
    auto s = burst(0x0800, 128);
    s.insert(s.end(), 10, 0);
    feed(s);
    EXPECT_TRUE(obj.descs.empty());
  });
}

}  // namespace
