// The photo pipeline driven as the application drives it, for the photo kind's whole-flow tests
// and its benchmark: its commands, its states, one shot from preview, the JPEG files on the card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/rec/rec_photo.h"
#include "src/mw/rec/rec_still_capture.h"
#include "tests/support/core_log_lines.h"

namespace photo_test {

namespace e2e = rec_e2e;

constexpr int IDLE = 0, PREVIEW = 1, STILL = 4;
constexpr mw_cmd_t PHOTO_STILL_SIZE = 0xba00200au, PHOTO_COUNT = 0xba002010u, PHOTO_QUALITY = 0xba002012u;
constexpr mw_cmd_t PHOTO_FILE = 0xba002015u, PHOTO_STREAM = 0xba002020u, SHUTTER = 0xba00202cu;

inline mw_arg_t photo() { return mw_arg_t(mw_impl_ids().photo_recorder); }
inline int photo_cmd(mw_cmd_t code, mw_arg_t v) { return mw_recorder_cmd(code, photo(), v); }
inline int photo_state() { return mw_recorder_cmd(REC_GET_STATE, photo(), 0) & 0xff; }

// The pipe's state and the newest log lines, for a shot that did not end.
inline std::string log_tail()
{
    std::string tail = "state " + std::to_string(photo_state()) + "\n";
    for (const std::string& l : core_log_tail(40))
        tail += l + "\n";
    return tail;
}

inline bool wait_photo_state(int want, uint32_t ms)
{
    for (uint32_t t = 0; t < ms; t += 10) {
        if (photo_state() == want)
            return true;
        dly_tsk(10);
    }
    return photo_state() == want;
}

inline int photo_go(mw_cmd_t request) { return mw_recorder_cmd(request | REC_REQ_WAIT, photo(), 0); }

// The capture file as the photo applet sets it: EXIF JPEG through the file stream.
inline bool photo_files()
{
    const mw_impl_ids_t& ids = mw_impl_ids();
    const vmp_rec_file_t file{2, uint32_t(ids.exif_mux_id), 0, u"JPG"};
    const vmp_rec_stream_t stream{2, uint32_t(ids.fio_stream_id), 0, 0};
    return photo_cmd(PHOTO_FILE, reinterpret_cast<mw_arg_t>(&file)) == 0 &&
           photo_cmd(PHOTO_STREAM, reinterpret_cast<mw_arg_t>(&stream)) == 0;
}

inline bool still_size(uint32_t w, uint32_t h)
{
    const rec_size_words_t s{2, w, h, 1};
    return photo_cmd(PHOTO_STILL_SIZE, reinterpret_cast<mw_arg_t>(&s)) == 0;
}

// The pipe in its capture state with no picture under way: ready for the next shutter.
inline bool wait_shutter_ready(uint32_t ms)
{
    for (uint32_t t = 0; t < ms; t += 10) {
        if (photo_state() == STILL && !rec_photo_instances()[0].capturing)
            return true;
        dly_tsk(10);
    }
    return false;
}

// One shot from preview: the capture request, the shutter as the image pipeline gives it once
// the sensor is in its still mode (a burst's each time the pipe is ready for the next picture),
// then the pipe back in preview and the files written.
inline bool shoot(bool writes = true, uint32_t shutters = 1)
{
    const size_t previews = e2e::count(HMSG_NEW_MW_STATE_PREVIEW);
    const size_t idle = e2e::count(HMSG_REC_PICTURE_MUX_IDLE);
    if (const int r = mw_recorder_cmd(REC_REQ_STILL_CAPTURE | REC_REQ_STILL, photo(), 0); r != 0) {
        ADD_FAILURE() << "capture request " << r;
        return false;
    }
    for (uint32_t k = 0; k < shutters; ++k) {
        if (!wait_shutter_ready(k == 0 ? 2000 : 10000))
            return false;
        const uint32_t shutter[2] = {1, 0};
        mw_recorder_cmd(SHUTTER, 0, reinterpret_cast<mw_arg_t>(shutter));
    }
    return e2e::wait_event(HMSG_NEW_MW_STATE_PREVIEW, 10000, previews) &&
           (!writes || e2e::wait_event(HMSG_REC_PICTURE_MUX_IDLE, 10000, idle)) && photo_state() == PREVIEW;
}

inline std::vector<std::string> card_jpegs(const std::string& image)
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(image))
        if (p.size() > 4 && p.substr(p.size() - 4) == ".JPG")
            out.push_back(p.substr(2));
    return out;
}

} // namespace photo_test
