// A file of any bytes opened for playback as the playback applets open one: one camera kept for
// the whole run (the DSP booted for decoding, a card the camera formatted, the middleware
// registered as start-up registers it, the LCD's video layer on) writes the input to the card
// under a name of the kind its first byte chooses (0 .MP4, 1 .AVI, 2 .JPG, 3 .MP3), opens it with
// VMP_play_open, lets it run two simulated seconds and stops it. The players parse nothing
// themselves; what is sought here is an open that never ends: a pipe whose control or demux task
// is still held long after the stop is a finding, as is a call that does not return.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim/board/sd_board.h"
#include "sim/kernel/itron.h"
#include "sim/soc/sd_slot.h"
#include "src/fio/ff.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_sys.h"
#include "src/mw/player/play_camera.h"
#include "src/mw/player/plyr_core.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr uint64_t CARD_BYTES = 64ull << 20;
constexpr int PLAY_MS = 2000;
// A pipe still busy this long after its stop never ends.
constexpr int SETTLE_MS = 15000;

const char* const EXT[] = {"MP4", "AVI", "JPG", "MP3"};

const std::string& card_image()
{
    static const std::string p = "/tmp/dashcam_play_open_fuzz_" + std::to_string(getpid()) + ".img";
    return p;
}

bool start_camera()
{
    iav_fixture::start_interface();
    if (dsp_boot(1) != 0)
        return false;
    dly_tsk(100);
    if (!play_camera::start() || ff_format('d', "") != 0)
        return false;
    mw_set_app_callback([](hmsg_t) {});
    return play_camera::lcd_on();
}

bool put_file(const std::u16string& path, const uint8_t* data, std::size_t size)
{
    ff_file_t* f = ff_fopen(path.c_str(), u"w");
    if (!f)
        return false;
    const bool ok = size == 0 || ff_fwrite(data, 1, uint32_t(size), f) == int(size);
    return ff_fclose(f) == 0 && ok;
}

// Both the control and the demux lock given back: no control or demux request is running.
bool pipes_settled()
{
    const FLGPTN both = PLYR_FLG_CTRL | PLYR_FLG_DEMUX;
    for (int waited = 0; waited < SETTLE_MS; waited += 10) {
        if ((plyr_flg_now() & both) == both)
            return true;
        dly_tsk(10);
    }
    return false;
}

} // namespace

DASHCAM_FUZZ_TARGET(play_open)
{
    if (size < 1)
        return 0;
    static bool loaded = [] {
        iav_fixture::load_partition();
        ::unlink(card_image().c_str());
        std::string error;
        auto card = sim::sd_board_open_card(card_image(), CARD_BYTES, error);
        if (!card)
            return false;
        sim::sd_sockets()[0].insert(std::move(card));
        std::atexit([] { ::unlink(card_image().c_str()); });
        return true;
    }();
    if (!loaded)
        __builtin_trap();
    sim::harness_options opt;
    opt.board = true;
    fuzz_support::in_task(
        [&] {
            static const bool up = start_camera();
            if (!up)
                __builtin_trap(); // the camera itself failed: no input can be judged
            // A fresh name each time: the format module keeps what it learnt of a file by name.
            static unsigned serial = 0;
            const int k = data[0] % 4;
            char name[32];
            std::snprintf(name, sizeof name, "D:\\P%07u.%s", serial++ % 10000000u, EXT[k]);
            std::u16string path(name, name + std::char_traits<char>::length(name));
            if (!put_file(path, data + 1, size - 1))
                return;
            VMP_config(STM_PLAY, k < 2 ? STM_VIDEO_PLYR : STM_PHOTO_PLYR | STM_SOUND_PLYR);
            VMP_play_open(path.c_str(), k == 2 ? 0 : 2);
            dly_tsk(PLAY_MS);
            VMP_play_do_op(304, 0);
            if (!pipes_settled())
                __builtin_trap(); // an open or a play that never ends
            ff_remove(path.c_str());
        },
        opt);
    return 0;
}
