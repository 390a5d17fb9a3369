// The sound recorder applet on a camera with a card, its messages handed to it as the application
// task hands them: the record key starts a recording and stops it, the recorder's state messages
// bring the screen along, and the card holds a WAV file of the recorded time that ffprobe reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/app/app_applet.h"
#include "src/app/app_msg.h"
#include "src/app/app_pref.h"
#include "src/app/app_sound_rec.h"
#include "src/app/app_status.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/rec/rec_sound.h"

namespace e2e = rec_e2e;

namespace {

int sound_state() { return mw_recorder_cmd(REC_GET_STATE, mw_arg_t(mw_impl_ids().sound_recorder), 0) & 0xff; }

bool wait_sound_state(int want)
{
    for (int i = 0; i < 1000 && sound_state() != want; ++i)
        dly_tsk(10);
    return sound_state() == want;
}

// The recorder's state messages since mark, handed to the applet as the application task would.
size_t hand_over(applet_t& a, size_t mark)
{
    const std::vector<hmsg_t>& ev = e2e::events();
    for (; mark < ev.size(); ++mark)
        if (ev[mark] == 0 || ev[mark] == REC_STATE_SOUND_RECORD)
            a.on_message(ev[mark]);
    return mark;
}

} // namespace

TEST(app_sound_rec, the_record_key_starts_and_stops_a_wav_that_plays)
{
    e2e::run("app_sound_rec", [&] {
        sys_status.pref = app_pref_live();
        sys_status.pref->audio_type = 0;
        sys_status.pref->audio_freq = 0;
        sys_status.card_state = 'D' - 'A' + 1;
        sys_status.card_busy = 1;
        sys_status.storage_state = 2;
        app_cur_index = APP_SOUND_RECORDER;
        applet_t& a = *app_applet_table[APP_SOUND_RECORDER];
        EXPECT_EQ(a.on_message(HMSG_USER_RECORD_BUTTON), -1);
        ASSERT_EQ(a.start(), 0);
        EXPECT_TRUE(a.flags & SOUND_REC_RUNNING) << "the recorder was idle already";
        size_t mark = e2e::events().size();

        a.on_message(HMSG_USER_RECORD_BUTTON);
        ASSERT_TRUE(wait_sound_state(REC_STATE_SOUND_RECORD));
        dly_tsk(100);
        mark = hand_over(a, mark);
        EXPECT_TRUE(a.flags & SOUND_REC_BUSY);
        EXPECT_TRUE(a.flags2 & SOUND_REC2_RECORDING);
        EXPECT_EQ(sound_rec_ctx().state, 4);
        dly_tsk(2000);

        a.on_message(HMSG_USER_RECORD_BUTTON);
        ASSERT_TRUE(wait_sound_state(0));
        dly_tsk(100);
        hand_over(a, mark);
        EXPECT_FALSE(a.flags & SOUND_REC_BUSY);
        EXPECT_FALSE(a.flags2 & SOUND_REC2_RECORDING);
        EXPECT_EQ(a.stop(), 0);
        app_cur_index = APP_ROOT;
    });
    const std::string image = e2e::card_image();
    std::vector<std::string> wavs;
    for (const std::string& p : dmfcard::mdir_all(image))
        if (p.size() > 4 && p.substr(p.size() - 4) == ".WAV")
            wavs.push_back(p.substr(2));
    ASSERT_EQ(wavs.size(), 1u);
    const std::string host = e2e::host_copy(image, wavs[0], "app_sound_rec.wav");
    EXPECT_EQ(e2e::sh("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " + host),
              "adpcm_ima_wav,48000,2\n");
    const double duration = std::atof(e2e::sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + host).c_str());
    EXPECT_NEAR(duration, 2.1, 0.3);
    std::remove(host.c_str());
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(image.c_str());
}
