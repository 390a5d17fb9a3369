// The clip information writer: EP maps kept in memory and spilled to the temporary index file,
// and one without any I picture, written on the card and read back by libbluray's parser.
#include <gtest/gtest.h>

#include <libbluray/bluray.h>
#include <libbluray/clpi_data.h>

#include <string>
#include <vector>

#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/fmt/ts/avchd_clpi.h"
#include "src/mw/fmt/ts/avchd_test_movie.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/fio/ff.h"
#include "sim/kernel/itron.h"

namespace fx = fmt_fixture;

namespace {

// Any nonzero result from ff_fstat counts as absent, so a card error also reads as a missing file.
bool ff_stat_exists(const std::u16string& path)
{
    ff_stat_t st{};
    return ff_fstat(path.c_str(), &st) == 0;
}

// pts counts at 90 kHz. Both packet numbers are inclusive, so the picture's size is end - spn + 1
// source packets.
struct ep_in {
    uint64_t pts;
    uint32_t spn, end; // the picture's first and last source packets
};

// I pictures every half second, 300 to 3000 source packets each, some GOPs long enough to cross a
// coarse SPN boundary: each entry as the muxer would collect it.
std::vector<ep_in> pictures(uint32_t n)
{
    std::vector<ep_in> out;
    uint32_t spn = 3;
    for (uint32_t i = 0; i < n; ++i) {
        // The first picture has 300 packets, 3 to 302, and the next starts at 3 + 300 + 1500 =
        // 1803 with 1277 packets. The largest step from one picture to the next is 2999 + 1500 +
        // 54000 = 58499 packets, less than the 131072 that one coarse SPN step covers, so two
        // neighbours never lie more than one step apart.
        const uint32_t size = 300 + (i * 977) % 2700;
        out.push_back({99009 + uint64_t(i) * 45045, spn, spn + size - 1});
        spn += size + 1500 + (i % 7) * 9000;
    }
    return out;
}

// The name is the stem of both card files, .TMP and .CPI. index must be set when the pictures
// overflow the in-memory map, because write_clip_info expects the map to have spilled exactly when
// it is set.
struct clpi_case {
    const char* name;
    uint32_t pictures;
    bool index; // a temporary index file to spill to
};

fmt_movie_t clip_movie()
{
    // The read-back test depends on these values: 1920x1080 in mode 2 comes back as format 4,
    // 180000/6006 = 29.97 as rate 4, and the AC-3 type as coding type 0x81.
    fmt_movie_t mv{};
    mv.vtype = 1;
    mv.width = 1920, mv.height = 1080;
    mv.vrate = 180000, mv.vscale = 6006;
    mv.mode = 2, mv.ar_x = 16;
    mv.M = 3, mv.N = 15, mv.idr_interval = 1;
    mv.atype = FMT_ATYPE_AC3, mv.srate = 48000, mv.channels = 2;
    mv.brate = 12000000;
    mv.vcfno = 900, mv.acfno = 937;
    return mv;
}

// A clip's information file on the card as the muxer writes it at close: its result.
int write_clip_info(const clpi_case& c, void* buf)
{
    fmt_movie_t mv = clip_movie();
    avchd_clip_t clip;
    // The buffer is borrowed from the caller and reused for the next clip. The counters that say
    // how much of it is filled live in this fresh avchd_clip_t, so old contents do not count.
    clip.ep.buf = static_cast<uint8_t*>(buf);
    // The regions have to be laid out before the first entry is added, since a block that fills up
    // is written to them at once. 8192 entries leave room for the 4000 of the largest case.
    avchd_ep_layout(&clip, 8192);
    if (c.index) {
        mv.idx_ops = &idx_temp_ops;
        mv.idx = mw_index_alloc_context();
        const std::u16string tmp = fx::card_path(std::string(c.name) + ".TMP");
        // The size is the 2048 bytes ahead of the coarse region plus 8 coarse and 4 fine bytes an
        // entry: 2048 + 8192 * 12 = 100352.
        EXPECT_GE(idx_temp_ops.open(static_cast<ctx_index_t*>(mv.idx), tmp.c_str(), 2048 + 8192 * 12), 0);
    }
    // Entries go in by rising PTS and SPN, as a recording yields them. p.end stands for the packet
    // count at the end of the picture, from which the end code is made.
    for (const ep_in& p : pictures(c.pictures))
        EXPECT_EQ(avchd_ep_add(&clip, &mv, p.pts, p.spn, p.end), 0);
    const std::u16string path = fx::card_path(std::string(c.name) + ".CPI");
    // The copy brings no terminator. The zeros clpi_name starts with supply it, provided the path
    // is shorter than FMT_NAME_CHARS.
    std::copy(path.begin(), path.end(), clip.clpi_name);
    // own_clpi stays false, so this context belongs to the function, which frees it after the
    // write.
    clip.clpi = {mwst::ops_of(mw_impl_ids().fio_stream_id), mw_stream_ctx_alloc()};
    // These are 45 kHz times: 49504 is the first picture's PTS 99009 halved, and 900 frames of
    // 3003 ticks at 90 kHz add 1351350, giving 1400854.
    clip.intime = 49504, clip.outtime = 49504 + 900 * 3003 / 2;
    clip.pktcnt_amount = 96000;
    clip.ts_rec_rate = 18000000;
    const int r = avchd_write_clpi(&clip, &mv, 1);
    EXPECT_EQ(clip.err_state, 0u);
    // The fine entries decide this: 4000 exceed the 3072 the buffer holds, while 60 and 0 stay in
    // memory.
    EXPECT_EQ(clip.ep.spilled != 0, c.index);
    mw_stream_ctx_free(clip.clpi.ctx);
    if (c.index) {
        // The index file stays open until the clip information is written, because a spilled map
        // has its blocks there. It is closed before its context is freed.
        idx_temp_ops.close(static_cast<ctx_index_t*>(mv.idx));
        mw_index_free_context(static_cast<ctx_index_t*>(mv.idx));
    }
    return r;
}

} // namespace

// The files are written inside the simulated camera run, then copied out of the card image and
// parsed on the host.
TEST(avchd_clpi, clip_information_reads_back_in_libbluray_with_every_entry_point)
{
    const clpi_case cases[] = {
        {"MEM", 60, false},
        {"SPILL", 4000, true},
        {"NOIP", 0, false},
    };
    std::vector<int> results;
    fx::options o;
    o.card_sectors = 128 * 1024;
    fx::run("avchd_clpi", [&] {
        ASSERT_TRUE(fx::start_camera());
        void* buf = nullptr;
        // One pool block of 36864 bytes serves all three cases in turn.
        ASSERT_EQ(mw_mpl_get(1, &buf, nullptr, AVCHD_EP_BUF_BYTES), 0);
        for (const clpi_case& c : cases)
            results.push_back(write_clip_info(c, buf));
    }, o);
    // A fatal assertion in the lambda only leaves the lambda, so this check stops the test before
    // results is indexed for cases that never ran.
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const clpi_case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(results[i], 0);
        const std::string host = fx::temp_path(std::string(c.name) + ".CPI");
        // Removing the host copy first keeps a file from an earlier run from passing for this one
        // when mcopy fails.
        fx::sh("rm -f " + host + " && mcopy -n -i " + fx::card_image() + " ::" + c.name + ".CPI " + host);
        const std::string bytes = fx::read_file(host);
        const std::vector<ep_in> pics = pictures(c.pictures);
        if (c.pictures == 0) {
            // With no entry points the length is fixed: 340 bytes up to CPI and 122 from there to
            // the end.
            EXPECT_EQ(bytes.size(), 462u);
        }
        CLPI_CL* cl = bd_read_clpi(host.c_str());
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(cl->sequence_info_start_addr, 252u);
        EXPECT_EQ(cl->program_info_start_addr, 278u);
        EXPECT_EQ(cl->cpi_start_addr, 340u);
        // The file holds the rate in bytes a second, so 18000000 bit/s reads back as 2250000.
        EXPECT_EQ(cl->clip.ts_recording_rate, 18000000u / 8);
        EXPECT_EQ(cl->clip.num_source_packets, 96000u);
        ASSERT_EQ(cl->sequence.num_atc_seq, 1);
        ASSERT_EQ(cl->sequence.atc_seq[0].num_stc_seq, 1);
        EXPECT_EQ(cl->sequence.atc_seq[0].stc_seq[0].pcr_pid, TS_PID_PCR);
        EXPECT_EQ(cl->sequence.atc_seq[0].stc_seq[0].presentation_start_time, 49504u);
        ASSERT_EQ(cl->program.num_prog, 1);
        ASSERT_EQ(cl->program.progs[0].num_streams, 2);
        EXPECT_EQ(cl->program.progs[0].streams[0].pid, TS_PID_VIDEO);
        EXPECT_EQ(cl->program.progs[0].streams[0].coding_type, 0x1b);
        EXPECT_EQ(cl->program.progs[0].streams[0].format, 4);  // 1080i
        EXPECT_EQ(cl->program.progs[0].streams[0].rate, 4);    // 29.97
        EXPECT_EQ(cl->program.progs[0].streams[1].pid, TS_PID_AUDIO);
        EXPECT_EQ(cl->program.progs[0].streams[1].coding_type, 0x81);
        ASSERT_EQ(cl->cpi.num_stream_pid, 1);
        const CLPI_EP_MAP_ENTRY& e = cl->cpi.entry[0];
        EXPECT_EQ(e.pid, TS_PID_VIDEO);
        EXPECT_EQ(e.ep_stream_type, 1);
        // One fine entry an I picture, each with its PTS, SPN and end code; the coarse entries
        // point at their first fine entry and hold the high bits.
        ASSERT_EQ(size_t(e.num_ep_fine), pics.size());
        // coarse is the entry covering fine entry k. It starts before the first one and only moves
        // forward, so one pass pairs the two lists.
        int coarse = -1;
        for (size_t k = 0; k < pics.size(); ++k) {
            const ep_in& p = pics[k];
            const CLPI_EP_FINE& f = e.fine[k];
            // The fine entry keeps PTS bits 9 to 19 and the coarse one bits 19 to 32, so bit 19 is
            // in both. Picture 10 has PTS 549459: the fine value is 1073, with its top bit set,
            // and the coarse value is 1.
            ASSERT_EQ(uint32_t(f.pts_ep), uint32_t(p.pts >> 9) & 0x7ff) << k;
            ASSERT_EQ(uint32_t(f.spn_ep), p.spn & 0x1ffff) << k;
            const uint64_t size = uint64_t(p.end - p.spn + 1) * 192;
            // The code grows with each 131072 bytes of picture: 300 packets are 57600 bytes and
            // give 1, 1277 are 245184 and give 2. The largest picture, 2999 packets or 575808
            // bytes, gives 4.
            ASSERT_EQ(f.i_end_position_offset, size < 0x20000 ? 1 : size < 0x40000 ? 2 : size < 0x60000 ? 3 : 4) << k;
            // The count is tested first so that the entry after the last is not read.
            while (coarse + 1 < e.num_ep_coarse && uint32_t(e.coarse[coarse + 1].ref_ep_fine_id) <= k)
                ++coarse;
            // This fails if the first coarse entry does not refer to fine entry 0.
            ASSERT_GE(coarse, 0);
            ASSERT_EQ(uint32_t(e.coarse[coarse].pts_ep), uint32_t(p.pts >> 19) & 0x3fff) << k;
            // Only the bits from 17 up are compared, because the low ones may belong to the
            // picture that opened the coarse entry rather than to this one.
            ASSERT_EQ(e.coarse[coarse].spn_ep & ~0x1ffffu, p.spn & ~0x1ffffu) << k;
        }
        bd_free_clpi(cl);
        fx::sh("rm -f " + host);
    }
}

// An AVCHD clip recorded from the DSP model's encoder with AC-3: whole units of 32 source packets
// with rising arrival stamps, read by ffprobe and ffmpeg, and its clip information read by
// libbluray: one entry point an I picture, each at a packet that starts the picture's PES.
TEST(avchd_clpi, a_recorded_clip_has_its_entry_points_at_its_i_pictures)
{
    // The starting values of open, close and tmp_left are failing ones, so a run that breaks off
    // early cannot pass the checks after it.
    int open = -1, process = 0, close = -1;
    uint32_t vcfno = 0, imaged_frames = 0, imaged_eps = 0, imaged_pkts = 0;
    std::vector<uint8_t> imaged_fine;
    bool tmp_left = true;
    fx::options o;
    o.card_sectors = 128 * 1024;
    fx::run("avchdmux", [&] {
        ASSERT_TRUE(fx::start_camera());
        fx::recording rec(avchd_test::clip_options());
        fmt_movie_t mv{};
        ctx_format_t* ctx = avchd_test::clip_context(rec, mv);
        ASSERT_NE(ctx, nullptr);
        open = fmt_avchdmux.open(ctx);
        ASSERT_EQ(open, 0);
        rec.start();
        bool stopped = false;
        for (int waited = 0;; waited += 20) {
            process = fmt_avchdmux.process(ctx, FMT_OP_FORWARD, 0, 0);
            rec.release_taken(mv);
            // -6 is the normal end, as checked below. The other two results also leave the loop,
            // and then fail that check.
            if (process == -6 || process == -1 || process == -3)
                break;
            // The recording is stopped once, after enough time to pass the 60 frames required
            // below. The loop goes on until the muxer reports its end.
            if (!stopped && waited >= 2500) {
                rec.stop();
                stopped = true;
            }
            ASSERT_LT(waited, 15000) << "no end";
            dly_tsk(20);
        }
        vcfno = mv.vcfno;
        // What a power cut would leave: the images and the EP entries of the periods before the
        // last IDR picture.
        {
            // This must come before the muxer's close, after which C0.TMP is expected to be gone.
            // The fine region's place and length are taken from the stored image, not from the
            // live context, as a recovery would have to do.
            auto* io = static_cast<ctx_index_t*>(mv.idx);
            uint8_t movie_image[FMT_MOVIE_IMAGE_SIZE];
            uint8_t inst_image[TSMUX_IMAGE_SIZE];
            ASSERT_GE(idx_temp_ops.read(io, 0, sizeof movie_image, movie_image), 0);
            ASSERT_GE(idx_temp_ops.read(io, AVCHD_IDX_CTX_AT, sizeof inst_image, inst_image), 0);
            fmt_movie_t img_mv{};
            ASSERT_EQ(fmt_movie_image_get(movie_image, img_mv), 0);
            ctx_fmt_tsmux_t img{};
            uint32_t img_pkts = 0;
            ASSERT_EQ(fmt_tsmux_ctx_image_get(inst_image, img, img_pkts), 0);
            imaged_frames = img_mv.vcfno;
            imaged_eps = img.clip.ep.f_total;
            imaged_pkts = img_pkts;
            imaged_fine.resize(size_t(imaged_eps) * 4);
            ASSERT_GE(idx_temp_ops.read(io, img.clip.ep.fine_at, uint32_t(imaged_fine.size()), imaged_fine.data()), 0);
        }
        close = fmt_avchdmux.close(ctx);
        mv.p_source.ops->close(mv.p_source.ctx);
        // The wait on the movie's name comes before the look for C0.TMP and before the contexts
        // are freed.
        mv.p_source.ops->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(mv.fname));
        tmp_left = ff_stat_exists(fx::card_path("C0.TMP"));
        mw_stream_ctx_free(mv.p_source.ctx);
        mw_stream_ctx_free(mv.p_idx.ctx);
        mw_index_free_context(static_cast<ctx_index_t*>(mv.idx));
        fmt_ctx_release(ctx);
    }, o);
    EXPECT_EQ(process, -6);
    EXPECT_EQ(close, 0);
    EXPECT_FALSE(tmp_left);
    EXPECT_GT(vcfno, 60u);
    const std::string mts = fx::temp_path("C0.MTS"), cpi = fx::temp_path("C0.CPI");
    fx::sh("rm -f " + mts + " " + cpi + " && mcopy -n -i " + fx::card_image() + " ::C0.MTS " + mts + " && mcopy -n -i " +
           fx::card_image() + " ::C0.CPI " + cpi);
    const std::string b = fx::read_file(mts);
    ASSERT_GT(b.size(), 0u);
    EXPECT_EQ(b.size() % (32 * 192), 0u);
    uint32_t last_ats = 0;
    for (size_t at = 0; at + 192 <= b.size(); at += 192) {
        const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at);
        ASSERT_EQ(p[4], 0x47) << at;
        // The low 30 bits of the four bytes before each transport packet are its arrival stamp. At
        // 27 MHz they wrap after about 39.8 s, so the plain comparison suits only a short clip
        // whose stamps do not wrap. Equal stamps are accepted.
        const uint32_t ats = (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]) & 0x3fffffff;
        ASSERT_GE(ats, last_ats) << at;
        last_ats = ats;
    }
    EXPECT_EQ(fx::sh("ffmpeg -v error -xerror -i " + mts + " -f null -"), "");
    const std::string streams = fx::sh("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + mts);
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("ac3"), std::string::npos) << streams;
    CLPI_CL* cl = bd_read_clpi(cpi.c_str());
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(cl->clip.num_source_packets, b.size() / 192);
    ASSERT_EQ(cl->cpi.num_stream_pid, 1);
    const CLPI_EP_MAP_ENTRY& e = cl->cpi.entry[0];
    // N = 15 with an IDR each GOP: one entry point a GOP.
    EXPECT_EQ(uint32_t(e.num_ep_fine), (vcfno + 14) / 15);
    int coarse = -1;
    for (int k = 0; k < e.num_ep_fine; ++k) {
        while (coarse + 1 < e.num_ep_coarse && e.coarse[coarse + 1].ref_ep_fine_id <= k)
            ++coarse;
        ASSERT_GE(coarse, 0);
        // The full packet number joins the coarse entry's high bits to the fine entry's low 17.
        const uint32_t spn = (e.coarse[coarse].spn_ep & ~0x1ffffu) | uint32_t(e.fine[k].spn_ep);
        ASSERT_LT(size_t(spn) * 192 + 192, b.size() + 1);
        // The 4 skips the arrival stamp. Then the PID must be the video one and the
        // payload-unit-start bit, 0x40, must be set, which marks the first packet of a PES.
        const auto* p = reinterpret_cast<const uint8_t*>(b.data() + size_t(spn) * 192 + 4);
        EXPECT_EQ((p[1] & 0x1f) << 8 | p[2], TS_PID_VIDEO) << k;
        EXPECT_TRUE(p[1] & 0x40) << k;
    }
    // The last sync point: the last IDR period's start, its entry points written, the packets
    // it counts within the clip.
    EXPECT_EQ(imaged_frames, (vcfno - 1) / 15 * 15);
    // With 76 frames the last IDR picture is frame 75, so the image counts 75 frames and 5 entry
    // points. That picture's own entry, the sixth, is not yet in it.
    EXPECT_EQ(imaged_eps, imaged_frames / 15);
    EXPECT_LE(size_t(imaged_pkts) * 192, b.size());
    ASSERT_EQ(imaged_fine.size(), size_t(imaged_eps) * 4);
    for (uint32_t k = 0; k < imaged_eps && int(k) < e.num_ep_fine; ++k) {
        const uint32_t w = uint32_t(imaged_fine[k * 4]) << 24 | uint32_t(imaged_fine[k * 4 + 1]) << 16 |
                           uint32_t(imaged_fine[k * 4 + 2]) << 8 | imaged_fine[k * 4 + 3];
        // In a fine entry's big-endian word the low 17 bits are the SPN and the next 11 the PTS.
        // The four bits above them are not compared.
        EXPECT_EQ(w & 0x1ffff, uint32_t(e.fine[k].spn_ep)) << k;
        EXPECT_EQ(w >> 17 & 0x7ff, uint32_t(e.fine[k].pts_ep)) << k;
    }
    bd_free_clpi(cl);
    fx::sh("rm -f " + mts + " " + cpi);
}

// The play-list module's conversion: a clip's file gains the ATC-delta entry that libbluray reads,
// with everything after ClipInfo moved on whole; a second pass only resets the following clip's
// digits; a file that is not clip information, or a rewrite that cannot be made, answers -1 and
// leaves the file as it was.
TEST(avchd_clpi, an_atc_delta_entry_is_added_once_and_a_failed_conversion_keeps_the_file)
{
    // SequenceInfo is put at 0x3e7 = 999, which matches neither 252 nor 268. The 72 bytes are
    // enough for the 40-byte header read, so the address is what gets the file refused.
    std::string bad_seq = std::string("HDMV0100") + std::string("\0\0\x03\xe7", 4) + std::string(60, '\0');
    fx::options o;
    // JUNK is long enough but lacks the type letters, and SHORT ends within the header.
    o.files = {{"JUNK.CPI", std::string(300, 'x')}, {"BADSEQ.CPI", bad_seq}, {"SHORT.CPI", "HDMV01"}};
    std::vector<int> r;
    fx::run("avchd_atc", [&] {
        ASSERT_TRUE(fx::start_camera());
        void* buf = nullptr;
        ASSERT_EQ(mw_mpl_get(1, &buf, nullptr, AVCHD_EP_BUF_BYTES), 0);
        // 00001 is converted once, 00002 stays as the reference, 00003 is converted twice and
        // 00004 meets the blocked rewrite. All four would use the companion name 0000A.CPI, so
        // each conversion has to finish its rename before the next starts.
        for (const char* name : {"00001", "00002", "00003", "00004"})
            ASSERT_EQ(write_clip_info({name, 60, false}, buf), 0);
        r.push_back(fmt_clpi_add_atc_delta(fx::card_path("00001.CPI").c_str()));
        // The in-place branch: other digits written over, then reset.
        r.push_back(fmt_clpi_add_atc_delta(fx::card_path("00003.CPI").c_str()));
        {
            fx::stream f(fx::card_path("00003.CPI"), u"r+");
            ASSERT_TRUE(f.ok());
            // The digits are at 268 - 42 = 226, six bytes into the entry that begins at 220.
            ASSERT_GE(f.ref().ops->seek(f.ref().ctx, 226, 0), 0);
            ASSERT_EQ(f.ref().ops->write(f.ref().ctx, 5, "12345"), 5);
        }
        // SequenceInfo is now at 268, so this pass overwrites the five digits and inserts nothing.
        r.push_back(fmt_clpi_add_atc_delta(fx::card_path("00003.CPI").c_str()));
        // The companion's name taken by a directory: the rewrite cannot start.
        ASSERT_EQ(ff_mkdir(fx::card_path("0000A.CPI").c_str()), 0);
        // The companion cannot be opened for writing, so the conversion gives up before the old
        // file is removed.
        r.push_back(fmt_clpi_add_atc_delta(fx::card_path("00004.CPI").c_str()));
        for (const char* name : {"JUNK.CPI", "BADSEQ.CPI", "SHORT.CPI", "NONE.CPI"})
            r.push_back(fmt_clpi_add_atc_delta(fx::card_path(name).c_str()));
    }, o);
    // In order: 00001, 00003 twice, then 00004, the three bad files and NONE.CPI, which does not
    // exist.
    EXPECT_EQ(r, (std::vector<int>{0, 0, 0, -1, -1, -1, -1, -1}));
    // Element 0 is unused so that the index equals the file's number.
    std::string bytes[5];
    for (int k = 1; k <= 4; ++k) {
        const std::string host = fx::temp_path("0000" + std::to_string(k) + ".CPI");
        fx::sh("rm -f " + host + " && mcopy -n -i " + fx::card_image() + " ::0000" + std::to_string(k) + ".CPI " + host);
        bytes[k] = fx::read_file(host);
    }
    const std::string& conv = bytes[1];
    const std::string& ref = bytes[2];
    ASSERT_EQ(conv.size(), ref.size() + 16);
    // The first 52 bytes differ by design, as they hold the moved addresses, the longer ClipInfo
    // length and the ATC-delta flag. From there to 220 the content is copied unchanged.
    EXPECT_EQ(conv.substr(52, 168), ref.substr(52, 168));
    // The literal is split after the last \0 because the digits that follow would otherwise be
    // read as part of the octal escape.
    EXPECT_EQ(conv.substr(220, 16), std::string("\0\x01\0\0\0\0" "00000M2TS\0", 16));
    EXPECT_EQ(conv.substr(236), ref.substr(220));
    // Equality with the file converted once shows that 12345 was reset and nothing else changed.
    EXPECT_EQ(bytes[3], conv);
    EXPECT_EQ(bytes[4], ref);
    const std::string host = fx::temp_path("00001.CPI");
    CLPI_CL* cl = bd_read_clpi(host.c_str());
    CLPI_CL* orig = bd_read_clpi(fx::temp_path("00002.CPI").c_str());
    ASSERT_NE(cl, nullptr);
    ASSERT_NE(orig, nullptr);
    EXPECT_EQ(cl->clip.is_atc_delta, 1);
    ASSERT_EQ(cl->clip.atc_delta_count, 1);
    EXPECT_STREQ(cl->clip.atc_delta[0].file_id, "00000");
    EXPECT_STREQ(cl->clip.atc_delta[0].file_code, "M2TS");
    // Both addresses move by the 16 bytes of the entry: 252 to 268 and 340 to 356.
    EXPECT_EQ(cl->sequence_info_start_addr, 268u);
    EXPECT_EQ(cl->cpi_start_addr, 356u);
    EXPECT_EQ(cl->clip.num_source_packets, 96000u);
    EXPECT_EQ(cl->sequence.atc_seq[0].stc_seq[0].presentation_start_time, 49504u);
    ASSERT_EQ(cl->cpi.num_stream_pid, 1);
    ASSERT_EQ(cl->cpi.entry[0].num_ep_fine, orig->cpi.entry[0].num_ep_fine);
    for (int k = 0; k < cl->cpi.entry[0].num_ep_fine; ++k)
        ASSERT_EQ(cl->cpi.entry[0].fine[k].spn_ep, orig->cpi.entry[0].fine[k].spn_ep) << k;
    bd_free_clpi(cl);
    bd_free_clpi(orig);
    // The host copies are kept until here because libbluray reads two of them after the byte
    // comparisons.
    for (int k = 1; k <= 4; ++k)
        fx::sh("rm -f " + fx::temp_path("0000" + std::to_string(k) + ".CPI"));
}
