// The muxers' power-cut driver: record, cut at the plan's moment, close, rebuild, judge.
#include "src/mw/fmt/testutil/fmt_cut_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "sim/board/sd_card.h"
#include "sim/kernel/itron.h"
#include "sim/soc/sd_slot.h"
#include "src/fio/ff.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "tests/support/core_log_lines.h"

namespace fmt_fixture {

namespace {

// The callers use the result unchecked, so they must run inside a run() body with a simulated card
// in socket 0; any other kind of card makes the cast give null.
sim::sd_card* card() { return dynamic_cast<sim::sd_card*>(sim::sd_sockets()[0].card()); }

UD now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return systim_to_ms(t);
}

// The temporary index store's file of a movie: its stem with "IDX".
std::u16string index_path(const std::string& movie)
{
    // The last three characters are replaced, so MOV1.MP4 gives MOV1.IDX; a name shorter than that
    // makes replace() throw, as the start position wraps.
    std::string n = movie;
    n.replace(n.size() - 3, 3, "IDX");
    return card_path(n);
}

} // namespace

cut_recorded record_cut(const cut_plan& p, const cut_muxer& m, const std::string& name)
{
    cut_recorded out;
    options o;
    o.card_sectors = m.card_sectors;
    run(name, [&] {
        // An ASSERT in this body leaves only the lambda. record_cut() then still returns what out
        // holds so far, so a caller has to expect an empty or partial result.
        ASSERT_TRUE(start_camera());
        // The camera records through the async stream; its per-file flush is what the muxers'
        // syncs use.
        ASSERT_NE(mwst::ops_of(mw_impl_ids().aio_stream_id), nullptr);
        recording_options ro;
        ro.audio = sound::aac;
        ro.text_tracks = 1;
        ro.sound_seconds = 12;
        ro.M = p.M;
        ro.N = p.N;
        ro.idr_interval = p.idr_interval;
        // The muxer's settings must come before the recording is built, because its constructor
        // takes the options as they are then; the IDR period below is also worked out from the
        // changed values.
        if (m.setup)
            m.setup(ro);
        recording rec(ro);
        // Frames per IDR period over the frame rate: N = 15 and an interval of 1 at 30000/1001
        // give 15 * 1001 / 30000, about 0.5 s.
        out.idr_seconds = double(ro.N) * ro.idr_interval * ro.rate_den / ro.rate_num;
        void* idx_buf = nullptr;
        ASSERT_EQ(mw_mpl_get(1, &idx_buf, nullptr, m.idx_buf_size), 0);
        // The camera's start-up (the DSP booted for recording) counts as its first two seconds:
        // the recording starts now, and the plan's moments count from 2 s before.
        const UD zero = now_ms() - 2000;
        // A t_ms of 5000 therefore cuts 3 s after this point, and one below 2000 is already due at
        // the first check.
        const UD cut_at_ms = zero + p.t_ms;
        out.start_ms = uint32_t(now_ms());
        // The write budget must be set before the first open, so that the writes made while
        // opening count against it. The cut time equals the start here, which makes the recorded
        // time zero for the judge.
        if (p.where == cut_at::prealloc) {
            card()->cut_after_writes(p.writes);
            out.cut_ms = out.start_ms;
        }
        rec.start();
        bool armed = p.where == cut_at::prealloc, stopping = false, cut = false;
        // One pass makes one file. A split goes round again with the next number, while the end of
        // the recording or a power loss leaves the loop.
        for (int n = 1; !cut; ++n) {
            fmt_movie_t mv{};
            const std::string file = m.name(n);
            rec.fill_card_movie(mv, file, idx_buf);
            if (m.file)
                m.file(mv);
            mv.rdbuf_enable = 1;
            mv.cut_enable = 1;
            mv.max_sec = p.split_sec;
            ctx_format_t* ctx = movie_context(mv);
            ASSERT_NE(ctx, nullptr);
            ASSERT_EQ(m.impl->open(ctx), 0) << "seed " << p.seed << " file " << n << ", free "
                                            << mw_get_free_space('D') << " KB: "
                                            << testing::PrintToString(core_log_tail(20));
            // Listed only after a successful open, in recording order; the judge relies on that
            // order when it joins the movies' pictures.
            out.files.push_back(file);
            int r = 0;
            for (;;) {
                // As this loop treats the results, -6 is the end of the recording, -3 to -5 a
                // split, and -2 or 0 nothing to do for now. Other negative results leave the loop
                // too and fail the assertion after it.
                r = m.impl->process(ctx, 5, 0, 0);
                // Frees the ring entries the muxer has finished with on this pass; without it the
                // encoder's rings would only fill up.
                rec.release_taken(mv);
                if (r == -6 || (r <= -3 && r >= -5) || (r < 0 && r != -2))
                    break;
                // A close plan comes here unarmed and just stops the recording, after which the
                // muxer drains the rings until -6. A preallocation plan is armed from the start,
                // so it gets in only with stop_after_prealloc_cut.
                if ((!armed || (m.stop_after_prealloc_cut && p.where == cut_at::prealloc)) && now_ms() >= cut_at_ms) {
                    if (p.where == cut_at::recording) {
                        card()->lose_power();
                        out.cut_ms = uint32_t(now_ms());
                        cut = true;
                        break;
                    }
                    // The time condition stays true on later passes, so this flag keeps the stop
                    // and its timestamp to a single time.
                    if (!stopping) {
                        rec.stop();
                        out.cut_ms = uint32_t(now_ms());
                        stopping = true;
                    }
                }
                if (r == -2 || r == 0)
                    dly_tsk(20);
            }
            // With the power gone neither the muxer's close nor the releases are run, so the movie
            // and its index stay on the card just as the cut left them.
            if (cut)
                break;
            ASSERT_TRUE(r == -6 || (r <= -3 && r >= -5)) << r;
            if (r != -6) { // a split: this file ends here, the IDR goes first into the next
                mv.vdts = mv.adts = ~0ull;
                for (auto& t : mv.misc)
                    t.mpts = ~0ull;
            }
            // Armed between the last process and the close, so the budget covers the close's
            // writes alone: with writes = 3, three blocks get through and the rest are lost.
            if (r == -6 && p.where == cut_at::close && !armed) {
                card()->cut_after_writes(p.writes);
                armed = true;
            }
            // The result is kept and the releases below run whatever it is. The stream and index
            // contexts belong to this file; the next pass gets new ones from fill_card_movie().
            const int c = m.impl->close(ctx);
            fmt_ctx_release(ctx);
            mv.p_source.ops->close(mv.p_source.ctx); // the recorder's part after close
            mw_stream_ctx_free(mv.p_source.ctx);
            mw_index_free_context(static_cast<ctx_index_t*>(mv.idx));
            // Only these files must be byte for byte the same after the rebuild, so a failed close
            // or an armed cut keeps a file out.
            if (c == 0 && !armed)
                out.closed.push_back(file);
            // The power goes even when the close needed fewer writes than the plan allowed, so
            // nothing later can reach the card.
            if (r == -6) {
                card()->lose_power();
                break;
            }
        }
        // Copied here because the recording, which owns the pictures, is destroyed when the body
        // ends.
        out.coded = rec.coded();
    }, o);
    return out;
}

uint64_t rebuild_cut(const cut_recorded& r, const cut_muxer& m, const std::string& image, int64_t cut_writes,
                     std::vector<int>* results, bool discard)
{
    uint64_t writes = 0;
    options o;
    // Naming an image makes run() insert that card as it stands instead of formatting a new one.
    o.image = image;
    run("rebuild", [&] {
        ASSERT_TRUE(start_camera());
        const mw_stream_ops_t* sops = mwst::ops_of(mw_impl_ids().fio_stream_id);
        ASSERT_NE(sops, nullptr);
        // Counted from after the camera's start, so writes made by the start do not use up the
        // budget. Zero loses the first write already; a negative value means no cut.
        if (cut_writes >= 0)
            card()->cut_after_writes(cut_writes);
        const uint64_t written = card()->blocks_written();
        for (const std::string& file : r.files) {
            const std::u16string idx = index_path(file);
            const std::u16string path = card_path(file);
            ff_stat_t st{};
            // A movie without an index file is passed over and adds no entry to results, so
            // results can be shorter than r.files and does not match it by position.
            if (ff_fstat(idx.c_str(), &st) != 0)
                continue;
            ctx_index_t store{};
            // Stays -1 unless the rebuild itself runs, so a store that will not open, an
            // unreadable record or a missing movie all count as failed.
            int result = -1;
            bool index_closed = false;
            if (idx_temp_ops.open(&store, path.c_str(), -1) >= 0) {
                uint8_t movie_image[FMT_MOVIE_IMAGE_SIZE];
                fmt_movie_t mv{};
                // The order matters: the record is read, then decoded, and only the decoding fills
                // in the fname that the last test looks up.
                if (idx_temp_ops.read(&store, m.movie_at, sizeof movie_image, movie_image) >= 0 &&
                    fmt_movie_image_get(movie_image, mv) == 0 && ff_fstat(mv.fname, &st) == 0) {
                    // These pointers have to belong to the machine now running: the store just
                    // opened, and stream operations without a context yet.
                    mv.idx_ops = &idx_temp_ops;
                    mv.idx = &store;
                    mv.p_source = {sops, nullptr};
                    result = m.rebuild(store, mv, index_closed);
                }
                if (results)
                    results->push_back(result);
                // A rebuild that returns 0 has to have dealt with the store itself. After a
                // failure it is closed here, unless index_closed says that has been done, so it is
                // not closed twice.
                if (result != 0 && !index_closed)
                    idx_temp_ops.close(&store);
            }
            if (result != 0 && discard) { // discarded: the movie and its index go
                ff_remove(path.c_str());
                ctx_index_t d{};
                if (idx_temp_ops.open(&d, path.c_str(), -2) >= 0)
                    idx_temp_ops.close(&d);
                ff_remove(idx.c_str());
            }
        }
        writes = card()->blocks_written() - written;
    }, o);
    return writes;
}

std::vector<std::string> md5_lines(const std::string& framemd5)
{
    std::vector<std::string> out;
    std::istringstream in(framemd5);
    // The digest is what follows the last comma, with any blank after it kept, which is harmless
    // as both sides of the comparison are cut alike. A line without a comma is taken whole.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            out.push_back(line.substr(line.rfind(',') + 1));
    return out;
}

std::string cut_fsck_lines(const std::string& report, const char* names)
{
    // names is spliced in as further alternatives, so it must be a valid regex fragment such as
    // A|B. A report line has to match as a whole to be accepted.
    const std::regex ok(std::string("^(fsck\\.fat .*|.*: \\d+ files, \\d+/\\d+ clusters|Checking .*|Reclaimed .*"
                                    "|Leaving filesystem unchanged\\.|.*unused cluster.*|\\s*$|Free cluster summary.*"
                                    "|\\s*\\(should be.*\\)|.*Auto-setting.*|\\s+Auto-correcting\\.|EXIT|") +
                        names +
                        "|FATs differ but appear to be intact\\.|\\s+Using first FAT\\."
                        "|\\s+File size is \\d+ bytes, cluster chain length is >? ?\\d+ bytes\\."
                        "|\\s+Truncating file to \\d+ bytes\\.)");
    std::istringstream in(report);
    std::string bad;
    for (std::string line; std::getline(in, line);)
        if (!std::regex_match(line, ok))
            bad += line + "\n";
    return bad;
}

cut_judged judge_cut(const std::string& image, const cut_recorded& r, const cut_muxer& m, const std::string& name)
{
    cut_judged j;
    const std::string report = mwst::fsck(image);
    EXPECT_EQ(cut_fsck_lines(report, m.movie_names), "") << report;
    for (const std::string& f : r.files) {
        const std::string bytes = mwst::card_file(image, f);
        // A movie that was discarded, or reads back empty, adds neither seconds nor pictures.
        if (bytes.empty())
            continue;
        SCOPED_TRACE(f);
        const std::string host = temp_path(name + "_" + f);
        std::ofstream(host, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        // The check leaves its digests in the .md5 file beside the host copy, so that file is read
        // before it is removed.
        j.seconds += m.check(host, host + ".md5", j);
        const auto lines = md5_lines(read_file(host + ".md5"));
        std::remove((host + ".md5").c_str());
        j.pictures.insert(j.pictures.end(), lines.begin(), lines.end());
        std::remove(host.c_str());
    }
    return j;
}

std::vector<std::string> coded_pictures(const cut_recorded& r, const cut_muxer& m, const std::string& name)
{
    const std::string coded = temp_path(name + ".h264");
    {
        std::string all;
        for (const auto& pic : r.coded)
            all.append(pic.begin(), pic.end());
        std::ofstream(coded, std::ios::binary).write(all.data(), std::streamsize(all.size()));
    }
    // The pictures are decoded as one stream, since later ones may refer to earlier ones. Error
    // output is merged in, so a decoder's complaint becomes an entry of its own and spoils the
    // comparison.
    auto out = md5_lines(sh("ffmpeg -nostdin -v error -f h264 -i " + coded +
                            (m.passthrough ? " -fps_mode passthrough" : "") + " -f framemd5 - 2>&1"));
    std::remove(coded.c_str());
    return out;
}

bool prefix_of(const std::vector<std::string>& got, const std::vector<std::string>& want)
{
    // The size test has to come first: this form of std::equal reads as many elements from want as
    // got has. An empty got is a prefix of anything.
    return got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin());
}

std::string image_copy(const std::string& image, const std::string& suffix)
{
    const std::string to = image + "." + suffix;
    // Both paths go to the shell unquoted, so they must hold no blanks or special characters.
    EXPECT_EQ(sh("cp --sparse=always " + image + " " + to), "");
    return to;
}

void run_cut_plan(const cut_plan& p, const cut_muxer& m, const std::string& what, double file_slack_s)
{
    SCOPED_TRACE(what);
    const std::string name = "cut_" + std::to_string(p.seed);
    const cut_recorded r = record_cut(p, m, name);
    const std::string image = card_image();
    ASSERT_FALSE(r.files.empty() && p.where != cut_at::prealloc);
    std::map<std::string, std::string> closed_before;
    // Read before the rebuild, as the reference for the check that these files were left alone.
    for (const std::string& f : r.closed)
        closed_before[f] = mwst::card_file(image, f);

    // A cut rebuild is followed by a second one without a cut, on the same image. With
    // rebuild_writes at -1 this first call is already the uncut one.
    rebuild_cut(r, m, image, p.rebuild_writes);
    if (p.rebuild_writes >= 0)
        rebuild_cut(r, m, image, -1);

    for (const auto& [f, bytes] : closed_before)
        EXPECT_TRUE(mwst::card_file(image, f) == bytes) << f << " changed";
    const cut_judged j = judge_cut(image, r, m, name);
    const double recorded_s = (double(r.cut_ms) - r.start_ms) / 1000.0;
    // With 6 s recorded, an IDR period of 0.5 s, a slack of 0.2 s and two closed files, the movies
    // must hold 6 - 1.5 - 0.2 * 3 = 3.9 s.
    EXPECT_GE(j.seconds, recorded_s - (r.idr_seconds + 1.0) - file_slack_s * double(r.closed.size() + 1));
    const std::vector<std::string> coded = coded_pictures(r, m, name);
    size_t same = 0;
    // Counts the leading pictures that agree, only to show in the failure message where the two
    // lists part.
    while (same < j.pictures.size() && same < coded.size() && j.pictures[same] == coded[same])
        ++same;
    EXPECT_TRUE(prefix_of(j.pictures, coded)) << "the movies' pictures are not the coded ones: " << j.pictures.size()
                                              << " pictures, " << coded.size() << " coded, the first " << same
                                              << " the same";
    std::remove(image.c_str());
}

} // namespace fmt_fixture
