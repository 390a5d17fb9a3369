// Still pictures from the live picture as a user finds them on the card: the image pipeline asks
// the movie kind for the picture once the sensor is in its still mode, the DSP codes it, and the
// photo context of the mux manager writes it through the muxer of the photo's file record. The
// camera's EXIF muxer is not part of this firmware yet: the tests put a writer of the bare JPEG
// bitstream in its slot, or leave the slot empty to see the capture fail cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_e2e_fixture.h"

namespace e2e = rec_e2e;

namespace {

constexpr int IDLE = 0, PREVIEW = 1, RECORD = 5, STILL = 4;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr mw_cmd_t ENCODER_CONFIG = 0xba00200au;
constexpr mw_cmd_t REC_STILL_START = 0xba00202cu;

mw_arg_t pipe() { return mw_arg_t(mw_impl_ids().av_recorder); }

int movie_cmd(mw_cmd_t code, mw_arg_t value) { return mw_recorder_cmd(code, pipe(), value); }

// ---- the JPEG writer in the EXIF muxer's slot: the main picture as the DSP coded it -------------

int writer_init() { return 0; }
int writer_open(ctx_format_t*) { return 0; }
int writer_close(ctx_format_t*) { return 0; }
int writer_process(ctx_format_t* x, uint32_t, mw_arg_t, mw_arg_t)
{
    const auto* im = static_cast<const fmt_image_t*>(x->rec);
    const bits_info_t* d = iavobj_peek_next_frame(int(im->iavobj), 1);
    if (!d || bits_info_no_data(*d))
        return -1;
    return fmt_write_stream(im->stream.ops, im->stream.ctx, bits_info_len(*d), d->start_addr, im->bits_start,
                            im->bits_end) < 0
               ? -1
               : 0;
}
const mw_format_impl_t JPEG_WRITER{.init = writer_init, .set = nullptr, .get = nullptr, .open = writer_open,
                                   .close = writer_close, .process = writer_process, .func = nullptr};

void photo_muxer(bool present)
{
    mw_registry().format[mw_impl_ids().exif_mux_id] = present ? &JPEG_WRITER : nullptr;
}

// The still size of the photos (the encoder configuration's type 2).
void still_size(uint32_t w, uint32_t h)
{
    struct {
        uint32_t type, width, height, aspect;
        uint8_t b16, stream;
    } c{2, w, h, 1, 0, 0};
    ASSERT_EQ(movie_cmd(ENCODER_CONFIG, reinterpret_cast<mw_arg_t>(&c)), 0);
}

// A still taken from preview: the request; once the pipeline is in its capture state the
// shutter, as the image pipeline gives it when the sensor has settled (with no sensor mode
// selected here the image manager confirms the still mode at once, the way it does for the
// video-decoder input, and leaves the shutter to the application); then the pipeline back in
// preview and the photo's context done (written or dropped). The shutter's answer in *started.
bool take_still(int* started = nullptr)
{
    const size_t previews = e2e::count(HMSG_NEW_MW_STATE_PREVIEW);
    const size_t idle = e2e::count(HMSG_REC_PICTURE_MUX_IDLE);
    if (mw_recorder_cmd(REC_REQ_STILL_CAPTURE | REC_REQ_STILL, pipe(), 0) != 0 || !e2e::wait_state(STILL, 2000))
        return false;
    const uint32_t shutter[2] = {1, 0};
    const int r = mw_recorder_cmd(REC_STILL_START, 0, reinterpret_cast<mw_arg_t>(shutter));
    if (started)
        *started = r;
    return e2e::wait_event(HMSG_NEW_MW_STATE_PREVIEW, 10000, previews) &&
           e2e::wait_event(HMSG_REC_PICTURE_MUX_IDLE, 10000, idle) && e2e::state() == PREVIEW;
}

std::vector<std::string> card_files(const std::string& image, const std::string& ext)
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(image))
        if (p.size() > ext.size() && p.substr(p.size() - ext.size()) == ext)
            out.push_back(p.substr(2));
    return out;
}

} // namespace

TEST(rec_e2e_photo, a_still_from_preview_is_a_jpeg_on_the_card)
{
    e2e::run("photo", [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, 30);
        photo_muxer(true);
        still_size(640, 480);
        EXPECT_TRUE(take_still());
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::string image = e2e::card_image();
    const std::vector<std::string> jpg = card_files(image, ".JPG");
    ASSERT_EQ(jpg.size(), 1u);
    const std::string host = e2e::host_copy(image, jpg[0], "photo.jpg");
    EXPECT_EQ(e2e::sh("identify -format '%m %w %h' " + host), "JPEG 640 480");
}
