// Where a recording's files end and what their sync tables say, with the GOP the car recorder
// codes 1080p in: an I picture every 8, an IDR every 32 (the DSP model's encoder). The muxer
// splits a file only at an IDR, the first at or after its length; the stss of a closed file and
// of one a power cut left and the rebuild finished lists exactly its IDR pictures, never the I
// pictures between them. Checked with ffprobe's reading of the stss against the NAL units.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/board/sd_card.h"
#include "sim/kernel/itron.h"
#include "sim/soc/sd_slot.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/fmt/testutil/fmt_rebuild.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"
#include "src/mw/mw_sys.h"
#include "tests/support/clip_check.h"
#include "tests/support/core_log_lines.h"

namespace {

namespace fx = fmt_fixture;

constexpr uint32_t N = 8, IDR_INTERVAL = 4, IDR_DISTANCE = N * IDR_INTERVAL;
// 119.88 pictures: the I picture at 120 comes first, the IDR at 128 is the first at or after it.
constexpr uint32_t LENGTH_S = 4;

struct file_result {
    std::string name;
    int process = 0;
    uint32_t vcfno = 0;
};

// How the third file ends, at its 100th picture (past the IDR at 96): the card loses its power,
// or the recording stops and the file is closed (back to its last group's checkpoint, the IDR).
enum class third_end { power_cut, stop };

// Records SYNC1.MP4 and SYNC2.MP4 at LENGTH_S a file, then SYNC3.MP4 until it ends as `end` says.
std::vector<file_result> record(third_end end = third_end::power_cut)
{
    std::vector<file_result> files;
    fx::options o;
    o.card_sectors = 256 * 1024;
    fx::run("isomux_sync", [&] {
        ASSERT_TRUE(fx::start_camera());
        fx::recording_options ro;
        ro.N = N;
        ro.idr_interval = IDR_INTERVAL;
        fx::recording rec(ro);
        void* idx_buf = nullptr;
        ASSERT_EQ(mw_mpl_get(1, &idx_buf, nullptr, ISO_IDX_BUF_SIZE), 0);
        rec.start();
        for (int n = 1; n <= 3; ++n) {
            fmt_movie_t mv{};
            rec.fill(mv);
            file_result f{"SYNC" + std::to_string(n) + ".MP4"};
            const std::u16string path = fx::card_path(f.name);
            std::copy(path.begin(), path.end(), mv.fname);
            std::copy(path.begin(), path.end(), mv.idx_fname);
            mv.p_source = {mwst::ops_of(mw_impl_ids().aio_stream_id), mw_stream_ctx_alloc()};
            mv.idx_ops = &idx_temp_ops;
            mv.idx = mw_index_alloc_context();
            mv.idx_buf = reinterpret_cast<uintptr_t>(idx_buf);
            mv.cut_enable = 1;
            mv.max_sec = n < 3 ? LENGTH_S : 10;
            mv.limit = 4000000;
            ctx_format_t* ctx = fmt_ctx_get();
            ASSERT_NE(ctx, nullptr);
            ctx->ctx_type = FMT_KIND_MOVIE;
            ctx->rec = &mv;
            ASSERT_EQ(fmt_mp4mux.open(ctx), 0) << testing::PrintToString(core_log_tail(20));
            // The recorder ends the tracks at a split or a stop, and closes the file's stream.
            const auto close = [&] {
                mv.vdts = mv.adts = MAX_TIMESTAMP;
                EXPECT_EQ(fmt_mp4mux.close(ctx), 0);
                fmt_ctx_release(ctx);
                mv.p_source.ops->close(mv.p_source.ctx);
                mw_stream_ctx_free(mv.p_source.ctx);
                mw_index_free_context(static_cast<ctx_index_t*>(mv.idx));
            };
            for (int waited = 0;; waited += 20) {
                f.process = fmt_mp4mux.process(ctx, 5, 0, 0);
                rec.release_taken(mv);
                if (f.process <= -3 || f.process == -1 || f.process == -6)
                    break;
                if (n == 3 && mv.vcfno >= 100) {
                    if (end == third_end::stop)
                        close();
                    else
                        dynamic_cast<sim::sd_card*>(sim::sd_sockets()[0].card())->lose_power();
                    f.vcfno = mv.vcfno;
                    files.push_back(f);
                    return;
                }
                ASSERT_LT(waited, 20000) << "no split";
                dly_tsk(20);
            }
            f.vcfno = mv.vcfno;
            files.push_back(f);
            ASSERT_EQ(f.process, -4) << f.name;
            close();
        }
    }, o);
    return files;
}

// The file's sync samples are its IDR pictures, and it has I pictures that are not.
void expect_sync_is_idr(const std::string& host, uint32_t frames)
{
    const camtest::sync_report s = camtest::check_sync(host);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.samples, int(frames));
    EXPECT_EQ(s.sync_samples, s.idr_pictures);
    std::vector<int> idr;
    for (uint32_t k = 0; k < frames; k += IDR_DISTANCE)
        idr.push_back(int(k));
    EXPECT_EQ(s.idr_pictures, idr);
    EXPECT_EQ(s.other_i_pictures.size(), size_t((frames + N - 1) / N) - idr.size());
}

} // namespace

TEST(fmt_isomux_sync, files_split_at_the_first_idr_at_their_length_and_stss_lists_only_idr_pictures)
{
    const std::vector<file_result> files = record();
    ASSERT_EQ(files.size(), 3u);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(files[k].name);
        EXPECT_EQ(files[k].vcfno, 4 * IDR_DISTANCE);
        const std::string host = fx::temp_path(files[k].name);
        fx::sh("mcopy -n -i " + fx::card_image() + " ::" + files[k].name + " " + host);
        expect_sync_is_idr(host, files[k].vcfno);
    }
    const fx::rebuild_result reb = fx::rebuild_cut_movie(fx::card_image(), fx::card_path(files[2].name), "isomux_sync_rebuild");
    ASSERT_TRUE(reb.ok) << reb.error;
    // The rebuild keeps the groups up to the last IDR it can trust.
    EXPECT_GE(reb.frames, 2 * IDR_DISTANCE);
    EXPECT_LE(reb.frames, files[2].vcfno);
    const std::string host = fx::temp_path(files[2].name);
    fx::sh("mcopy -n -i " + fx::card_image() + " ::" + files[2].name + " " + host);
    const camtest::sync_report s = camtest::check_sync(host);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.samples, int(reb.frames));
    EXPECT_EQ(s.sync_samples, s.idr_pictures);
    EXPECT_FALSE(s.other_i_pictures.empty());
}

// A stop just past an IDR: the close goes back to the checkpoint of the IDR's group, which with
// no B pictures is the IDR itself, and the file keeps it as its last picture and sync sample.
TEST(fmt_isomux_sync, a_file_stopped_just_past_an_idr_ends_with_it_listed_as_a_sync_sample)
{
    const std::vector<file_result> files = record(third_end::stop);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[2].vcfno, 3 * IDR_DISTANCE + 1);
    const std::string host = fx::temp_path(files[2].name);
    fx::sh("mcopy -n -i " + fx::card_image() + " ::" + files[2].name + " " + host);
    expect_sync_is_idr(host, files[2].vcfno);
}
