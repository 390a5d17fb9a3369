// Decoder feeding: GOP headers, the end of the sequence, padding, thumbnails, index windows,
// misc-track samples and raw sound blocks, read back from the decoder objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/fio/fs_test_util.h"
#include "src/iav/decfifo.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_test_util.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes of(const std::string& s) { return bytes(s.begin(), s.end()); }

// Moves a decoder object's write position to where a test wants it.
void move_wp_to(int obj, uint32_t addr)
{
    const uint32_t wp = iavobj_get_bits_wp(obj);
    const uint32_t size = uint32_t(iavobj_get_bits_size(obj));
    // The position can only be moved forwards, so this is the distance around the ring. In a ring
    // of 0x1000 bytes, going from offset 0xff6 to offset 5 is a step of 15. Adding size first
    // keeps the unsigned difference from dropping below zero.
    iavobj_update_bits_wp(obj, (addr + size - wp) % size);
    // The reader follows, so the ring counts as empty.
    iavobj_dsp_update_bits_rp(obj, 0);
}

// Reads the header's bit string back, most significant bit first.
struct bit_reader {
    // Held by reference, so the byte vector must outlive the reader.
    const bytes& b;
    // Starts at bit 56, just behind the seven fixed bytes.
    uint32_t pos = 7 * 8;
    // The inverse of the writer's put: each bit is shifted in from the right, and pos carries on
    // between calls, so fields must be read in the order they were written.
    uint32_t get(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos)
            v = v << 1 | (b[pos >> 3] >> (7 - (pos & 7)) & 1);
        return v;
    }
};

// Checks the time snapping on its own first, then reads a header back field by field from a place
// where it crosses the ring's end, and finally tries a position outside the ring.
TEST(fmt_feed, gop_header_layout_time_snap_and_wrap)
{
    fmt_fixture::run("gop", [] {
        const int obj = fmt_fixture::decoder_object(IAVOBJ_VID_DEC, 0x1000, 16);
        fmt_movie_t m{};
        fmt_fixture::attach_video(m, obj);
        // 1001 * 90000 / 30000 is exactly 3003 ticks a frame, so the expected times are whole
        // numbers.
        m.vrate = 30000;
        m.vscale = 1001;
        struct case_t {
            uint64_t pts, written;
        };
        // d = 3003: a fraction of 0.51 or more goes up.
        for (const case_t c : {case_t{3002, 3003}, case_t{1502, 0}, case_t{1532, 3003}, case_t{0, 0},
                               case_t{(1ull << 31) * 3003 + 3003, 3003}}) {
            // 1502 is 0.5002 of a frame and stays below 1 after adding 0.49, while 1532 is 0.5102
            // and just passes it. The last input is 2^31 frames plus one: the large part has no
            // bits below bit 31, so the mask leaves 3003.
            EXPECT_EQ(uint32_t(fmt_gop_header_pts(&m, c.pts)) & 0x7fffffff, c.written) << c.pts;
        }
        // 10 bytes before the ring's end: 10 there, 12 at the start; the position stays.
        move_wp_to(obj, m.vring_limit - 10);
        const uint32_t wp = iavobj_get_bits_wp(obj);
        // Guards the set-up: the wrap checks below mean nothing unless the header starts exactly
        // here.
        ASSERT_EQ(wp, m.vring_limit - 10);
        // The flags differ, and so do m and n, so a swapped pair would show up in the fields read
        // back.
        ASSERT_EQ(fmt_put_gop_header(&m, 0, 1, 3, 15, 3002), 0);
        EXPECT_EQ(iavobj_get_bits_wp(obj), wp);
        const bytes h = fmt_fixture::ring_bytes(obj, wp, 22);
        EXPECT_EQ(bytes(h.begin(), h.begin() + 7), (bytes{0, 0, 0, 1, 0x7a, 1, 1}));
        bit_reader r{h};
        EXPECT_EQ(r.get(1), 0u);
        EXPECT_EQ(r.get(1), 1u);
        // The order is vscale, vrate, time. The time is 3003 although 3002 was passed, so the
        // header carries the snapped value.
        for (const uint32_t want : {1001u, 30000u, 3003u}) {
            EXPECT_EQ(r.get(16), want >> 16);
            EXPECT_EQ(r.get(1), 1u);
            EXPECT_EQ(r.get(16), want & 0xffff);
            EXPECT_EQ(r.get(1), 1u);
        }
        EXPECT_EQ(r.get(8), 15u);
        EXPECT_EQ(r.get(4), 3u);
        EXPECT_EQ(r.get(4), 0u);
        // 56 + 2 + 3 * 34 + 16 bits make 176: the fields fill the header with nothing left over.
        EXPECT_EQ(r.pos, 22u * 8);
        // Looks at the ring's start directly, where the 12 bytes that did not fit before the end
        // must lie.
        EXPECT_EQ(fmt_fixture::ring_bytes(obj, m.vring_base, 12), bytes(h.begin() + 10, h.end()));
        EXPECT_EQ(fmt_ring_ptr_advance(22, wp, m.vring_base, m.vring_limit), m.vring_base + 12);

        // A position outside the ring: the message, nothing written.
        fmt_movie_t bad = m;
        // Makes the write position equal to the limit, the first address that counts as outside.
        bad.vring_limit = wp;
        EXPECT_EQ(fmt_put_gop_header(&bad, 0, 0, 1, 1, 0), 0);
        // The return value is 0 on both paths, so the message is what proves the refusal.
        EXPECT_TRUE(mw_printed("FMT: ptr", 2));
    });
}

// Writes two end units in a row, watching the decoder FIFO's entry, and then pads from the uneven
// position they leave behind.
TEST(fmt_feed, end_of_sequence_and_padding)
{
    fmt_fixture::run("eos", [] {
        const int obj = fmt_fixture::decoder_object(IAVOBJ_VID_DEC, 0x1000, 16);
        fmt_movie_t m{};
        fmt_fixture::attach_video(m, obj);
        // Three bytes before the end, so the five-byte unit splits into three and two.
        move_wp_to(obj, m.vring_limit - 3);
        const uint32_t wp = iavobj_get_bits_wp(obj);
        decfifo_reset();
        // 0x22 is the buffer value that the first pass below must leave alone.
        decfifo_push(0x11, 0x22, 1);
        // The order matters: the pass with cabac 1 has to find the entry untouched, and the pass
        // with cabac 0 then overwrites it.
        for (const uint32_t cabac : {1u, 0u}) {
            m.cabac = cabac;
            const uint32_t at = iavobj_get_bits_wp(obj);
            ASSERT_EQ(fmt_put_eos_nal(&m), 0);
            EXPECT_EQ(fmt_fixture::ring_bytes(obj, at, 5), (bytes{0, 0, 0, 1, 0x0a}));
            EXPECT_EQ(iavobj_get_bits_wp(obj), fmt_ring_ptr_advance(5, at, m.vring_base, m.vring_limit));
            const uint32_t last = decfifo_entry(0)->buffer;
            // In the second pass the unit starts at base + 2, so its last byte is at base + 6.
            EXPECT_EQ(last, cabac ? 0x22u : fmt_ring_ptr_advance(4, at, m.vring_base, m.vring_limit));
        }
        EXPECT_EQ(wp + 5 - m.vring_limit, 2u); // the first unit wrapped after 3 bytes

        // Padding: to the next multiple, zeros; nothing when aligned.
        const uint32_t before = iavobj_get_bits_wp(obj); // base + 7
        // Covers the area with 0xff so that zeros found there later come from the padding.
        // fmt_ring_write leaves the object's write position where it was.
        fmt_ring_write("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff",
                       24, before, m.vring_base, m.vring_limit);
        // Goes through the middleware command, so its dispatch to the padding is tested too. The
        // aligned case below calls the function directly.
        ASSERT_EQ(mw_format_func(FMT_GEN_PAD_BITS, mw_arg_t(obj), 32), 0);
        const uint32_t after = iavobj_get_bits_wp(obj);
        EXPECT_EQ(after % 32, 0u);
        EXPECT_EQ(after - before, 32 - before % 32);
        EXPECT_EQ(fmt_fixture::ring_bytes(obj, before, after - before), bytes(after - before, 0));
        // Already on a multiple of 32: the call succeeds and adds nothing.
        EXPECT_EQ(fmt_pad_bits_wp(obj, 32), 0);
        EXPECT_EQ(iavobj_get_bits_wp(obj), after);
    });
}

// Compares ring contents with slices of a patterned file, then tries lengths and positions that do
// not fit the ring or the file.
TEST(fmt_feed, thumbnail_and_index_window_come_from_the_file)
{
    fmt_fixture::options opt;
    std::string file = fstest::pattern(6000, 7);
    opt.files = {{"T.MP4", file}};
    fmt_fixture::run(
        "thumb",
        [&] {
            const int obj = fmt_fixture::decoder_object(IAVOBJ_VID_DEC, 0x1000, 16);
            fmt_movie_t m{};
            fmt_fixture::attach_video(m, obj);
            fmt_fixture::stream s(fmt_fixture::card_path("T.MP4"), u"r");
            ASSERT_TRUE(s.ok());
            // An uneven start makes the leading padding do some work: 27 zeros bring the frame to
            // base + 32.
            move_wp_to(obj, m.vring_base + 5);
            m.thm_pos = 100;
            m.thm_len = 1000;
            ASSERT_EQ(fmt_demux_feed_thumb(&m, s.ref().ops, s.ref().ctx), 0);
            // The slice starts at 104, not 100, because four bytes at thm_pos are skipped.
            EXPECT_EQ(fmt_fixture::ring_bytes(obj, m.vring_base + 32, 1000), of(file.substr(104, 1000)));
            // The 1000 bytes are followed by 24 of padding, which makes 1024.
            EXPECT_EQ(iavobj_get_bits_wp(obj), m.vring_base + 32 + 1024);
            EXPECT_EQ(m.err, 0u);

            // A length from the file larger than the ring is refused; the ring stays.
            const bytes ring_before = fmt_fixture::ring_bytes(obj, m.vring_base, 0x1000);
            // 0x1000 is exactly the ring's size and fails for want of room for the paddings.
            // 0xfffffff0 fails the plain comparison, before a subtraction could wrap.
            for (const uint32_t len : {0x1000u, 0xfffffff0u}) {
                m.thm_len = len;
                EXPECT_EQ(fmt_demux_feed_thumb(&m, s.ref().ops, s.ref().ctx), -1);
                EXPECT_EQ(m.err, 1u);
                // Cleared so that the next length has to set it again by itself.
                m.err = 0;
            }
            EXPECT_EQ(fmt_fixture::ring_bytes(obj, m.vring_base, 0x1000), ring_before);
            // Past the file's end: the read fails.
            m.thm_len = 1000;
            // Reading starts at 5504 of 6000 bytes, so just 496 of the 1000 are there.
            m.thm_pos = 5500;
            EXPECT_EQ(fmt_demux_feed_thumb(&m, s.ref().ops, s.ref().ctx), -1);
            EXPECT_TRUE(mw_printed("fmt_demux_feed_thumb(): cannot read frame, mark as invalid.", 4));

            uint8_t window[64] = {};
            EXPECT_EQ(fmt_isodemux_load_v(s.ref().ops, s.ref().ctx, 64, 4000, window), 64);
            EXPECT_EQ(bytes(window, window + 64), of(file.substr(4000, 64)));
            // Ten bytes remain at 5990. The check takes a short count as well as a negative
            // result, and the log line confirms the failure path.
            EXPECT_LT(fmt_isodemux_load_v(s.ref().ops, s.ref().ctx, 64, 5990, window), 64);
            EXPECT_TRUE(mw_printed("fmt_isodemux_load_v() p_idx->read fail", 2));
        },
        opt);
}

// Feeds three good samples one after another from a single stream, then a list of bad ones that
// must leave both objects as they were.
TEST(fmt_feed, misc_samples_and_their_refusals)
{
    fmt_fixture::options opt;
    // The explicit lengths are needed because the literals contain zero bytes, which would
    // otherwise end the strings. The samples take 7, 2 and 8 bytes, and the filler keeps the file
    // from ending right behind them.
    const std::string file = std::string("\x00\x05hello", 7) + std::string("\x00\x00", 2) + "GPSDATA!" +
                             std::string(600, 'z');
    opt.files = {{"M.MP4", file}};
    fmt_fixture::run(
        "misc",
        [&] {
            const int text = fmt_fixture::decoder_object(IAVOBJ_EXT1, 0x200, 8);
            const int gps = fmt_fixture::decoder_object(IAVOBJ_EXT2, 0x200, 8);
            fmt_movie_t m{};
            fmt_fixture::attach_misc(m, 0, text, FMT_FOURCC_TEXT);
            fmt_fixture::attach_misc(m, 1, gps, 0x67707320);
            m.misc[0].mno = 4;
            // Sets bit 31, which the stored time must lose: the expected value is 100 + 50.
            m.misc[0].mpts = 0x80000000u + 100;
            m.misc[0].mdelta = 50;
            fmt_fixture::stream s(fmt_fixture::card_path("M.MP4"), u"r");
            ASSERT_TRUE(s.ok());
            // An index out of range borrows track 0's slot, so that the refusal comes from the
            // index and not from a null descriptor.
            const auto feed = [&](uint32_t size, uint32_t i) {
                bits_info_t* slot = iavobj_get_desc_wp(int(m.misc[i < FMT_MISC_MAX ? i : 0].bits));
                return fmt_demux_feed_misc(&m, s.ref().ops, s.ref().ctx, size, slot, i);
            };
            // The stream is never repositioned between these calls, so each must consume exactly
            // its own sample for the next to be right.
            ASSERT_EQ(feed(7, 0), 0);  // "hello" after its length
            ASSERT_EQ(feed(2, 0), 0);  // an empty text: no bytes, still a descriptor
            ASSERT_EQ(feed(8, 1), 0);
            const auto texts = fmt_fixture::take_fed(text);
            ASSERT_EQ(texts.size(), 2u);
            EXPECT_EQ(texts[0].bytes, of("hello"));
            EXPECT_EQ(texts[0].number, 5u);
            EXPECT_EQ(texts[0].pts, 150u);
            // Two samples were taken above, so an empty text still produced a descriptor of its
            // own.
            EXPECT_TRUE(texts[1].bytes.empty());
            const auto g = fmt_fixture::take_fed(gps);
            ASSERT_EQ(g.size(), 1u);
            EXPECT_EQ(g[0].bytes, of("GPSDATA!"));
            EXPECT_EQ(m.err, 0u);

            // A text sample too short for its length, and samples larger than the ring.
            struct bad_t {
                uint32_t size, track;
            };
            const uint32_t wp_text = iavobj_get_bits_wp(text), wp_gps = iavobj_get_bits_wp(gps);
            // The text size 0x203 loses its two length bytes and is then 0x201, one more than the
            // ring of 0x200. The second track has no length field, so 0x201 is already one too
            // many there.
            for (const bad_t b : {bad_t{1, 0}, bad_t{0, 0}, bad_t{0x203, 0}, bad_t{0x201, 1}, bad_t{0xffffffff, 1},
                                  bad_t{8, 3}}) {
                m.err = 0;
                EXPECT_EQ(feed(b.size, b.track), -1) << b.size;
                EXPECT_EQ(m.err, 1u) << b.size;
            }
            // Unmoved positions and no new descriptors show that a refusal commits nothing.
            EXPECT_EQ(iavobj_get_bits_wp(text), wp_text);
            EXPECT_EQ(iavobj_get_bits_wp(gps), wp_gps);
            EXPECT_TRUE(fmt_fixture::take_fed(text).empty());
            EXPECT_TRUE(fmt_fixture::take_fed(gps).empty());
        },
        opt);
}

// A raw sound file fed block by block.
struct sound_case_t {
    uint32_t length, blksz, data_pos;
};

// Feeds two files in several calls, joins the blocks taken from the decoder object and compares
// them with the file's sound data.
TEST(fmt_feed, raw_sound_blocks_join_to_the_file_and_the_last_is_marked)
{
    const std::string file = fstest::pattern(12288 + 44, 3);
    fmt_fixture::options opt;
    opt.files = {{"R.PCM", file.substr(0, 12288)}, {"S.WAV", file}};
    // Matches the blksz given to the sound below.
    opt.audio_piece = 4096;
    fmt_fixture::run(
        "sound",
        [&] {
            struct case_t {
                const char* name;
                uint32_t data_pos, fsize;
                std::vector<uint32_t> n; // the forward calls
                std::vector<uint32_t> fed;
            };
            // The first call for R.PCM asks for 0 and still feeds one block; the second asks for 3
            // and gets the 2 that are left. S.WAV holds 12292 bytes of sound, 3 * 4096 + 4, so its
            // second call feeds only the tail.
            const case_t cases[] = {
                // 3 whole blocks: the one ending at the file's end is the last.
                {"R.PCM", 0, 12288, {0, 3}, {1, 2}},
                // a 40-byte header, 3 blocks and a 4-byte tail: the tail is the last.
                {"S.WAV", 40, 12288 + 44, {3, 5}, {3, 1}},
            };
            for (const case_t& c : cases) {
                // Room for eight blocks, while the longer case needs four, so nothing has to
                // consume them during the test.
                const int obj = fmt_fixture::decoder_object(IAVOBJ_AUD_DEC, 8 * 4096, 8);
                fmt_sound_t snd{};
                fmt_fixture::attach_audio(snd, obj);
                snd.blksz = 4096;
                snd.data_pos = c.data_pos;
                snd.fsize = c.fsize;
                fmt_fixture::stream s(fmt_fixture::card_path(c.name), u"r");
                ASSERT_TRUE(s.ok());
                // The calls share snd and the stream, so each one continues where the previous one
                // stopped.
                for (size_t i = 0; i < c.n.size(); ++i)
                    EXPECT_EQ(fmt_auddemux_forward(&snd, s.ref().ops, s.ref().ctx, c.n[i]), int(c.fed[i])) << c.name;
                const auto blocks = fmt_fixture::take_fed(obj);
                std::string joined;
                for (size_t i = 0; i < blocks.size(); ++i) {
                    EXPECT_EQ(blocks[i].number, i);
                    // Exactly the final block may carry type 1; an earlier mark would end the
                    // sound too soon.
                    EXPECT_EQ(blocks[i].type, i + 1 == blocks.size() ? 1u : 0u) << c.name << " " << i;
                    joined.append(blocks[i].bytes.begin(), blocks[i].bytes.end());
                }
                EXPECT_EQ(joined, file.substr(c.data_pos, c.fsize - c.data_pos)) << c.name;
                EXPECT_EQ(snd.apts, MAX_TIMESTAMP);
                EXPECT_EQ(snd.err, 0u);
                iavobj_delete(obj);
            }
        },
        opt);
}

// The audio decoder's task frees a descriptor a while later.
int g_free_obj = 0;
// Stands in for the decoder: it sleeps, so the feeding task is already waiting, then moves the
// descriptor read pointer once and ends itself.
void decoder_task(VP_INT)
{
    dly_tsk(20);
    iavobj_update_desc_rp(g_free_obj);
    ext_tsk();
}

// Fills the descriptor ring, starts a task that frees one entry later, and checks that the last
// block was held back until then.
TEST(fmt_feed, the_last_block_waits_for_the_decoder_to_free_a_descriptor)
{
    fmt_fixture::options opt;
    const std::string file = fstest::pattern(9000, 5);
    opt.files = {{"L.PCM", file}};
    fmt_fixture::run(
        "last",
        [&] {
            const int obj = fmt_fixture::decoder_object(IAVOBJ_AUD_DEC, 8 * 4096, 2);
            fmt_sound_t snd{};
            fmt_fixture::attach_audio(snd, obj);
            snd.blksz = 4096;
            snd.fsize = 9000;
            fmt_fixture::stream s(fmt_fixture::card_path("L.PCM"), u"r");
            ASSERT_TRUE(s.ok());
            // Fill the descriptor ring.
            int fed = 0;
            // One block a call, until no descriptor is free. From here on, a further block depends
            // on the decoder task.
            while (iavobj_get_desc_wp(obj))
                fed += fmt_auddemux_forward(&snd, s.ref().ops, s.ref().ctx, 1);
            ASSERT_GT(fed, 0);
            // Set before the task is created, because TA_ACT makes it ready to run at once.
            g_free_obj = obj;
            // The decoder runs below the demux task's priority, as the player's tasks do.
            const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = decoder_task, .itskpri = 30,
                              .stksz = 4096, .stk = nullptr};
            ASSERT_GT(acre_tsk(&ctsk), 0);
            SYSTIM t0{}, t1{};
            get_tim(&t0);
            EXPECT_EQ(fmt_auddemux_last_block(&snd, s.ref().ops, s.ref().ctx), 0);
            get_tim(&t1);
            // The wait must span the decoder task's sleep of 20. A shorter time would mean that a
            // descriptor was free from the start.
            EXPECT_GE(t1.ltime - t0.ltime, 20u);
            // The sound is ended by the last flag, whatever part of the file this block reached.
            EXPECT_EQ(snd.apts, MAX_TIMESTAMP);
        },
        opt);
}

} // namespace
