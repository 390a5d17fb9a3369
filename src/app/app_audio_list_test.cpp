// The audio file list on a card: the AUDIO folder's sound files in the folder's order (other
// files, folders and names too long for a path left out), the position wrapping both ways, the
// read-only mode, and a delete that refuses read-only files and paths outside the folder and
// keeps the position inside the shorter list.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "src/app/app_audio_list.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_status.h"
#include "src/fio/ff.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/rec/rec_e2e_fixture.h"

namespace app_audio_list_test {

namespace e2e = rec_e2e;

namespace {

void put(const std::u16string& path)
{
    const loop_rec::wide_names wide;
    ff_file_t* f = ff_fopen(path.c_str(), u"w");
    ASSERT_NE(f, nullptr);
    const char bytes[16] = "RIFF0000WAVEfmt";
    ff_fwrite(bytes, 1, sizeof bytes, f);
    ff_fclose(f);
}

std::u16string current()
{
    char16_t path[VMP_PATH_UNITS]{};
    return audio_file_get_current(path) == 0 ? std::u16string(path) : u"";
}

} // namespace

TEST(audio_file_list, walks_the_audio_folder_and_deletes_from_it)
{
    e2e::run("app_audio_list", [] {
        sys_status.card_state = 'D' - 'A' + 1;
        EXPECT_EQ(audio_file_count(), 0u) << "no folder yet";
        {
            const loop_rec::wide_names wide;
            ASSERT_EQ(ff_mkdir(u"D:\\AUDIO"), 0);
            ASSERT_EQ(ff_mkdir(u"D:\\AUDIO\\SUB.MP3"), 0); // a folder is no track
        }
        const std::u16string longest = u"D:\\AUDIO\\" + std::u16string(AUDIO_NAME_MAX - 4, u'L') + u".MP3";
        const std::u16string too_long = u"D:\\AUDIO\\" + std::u16string(AUDIO_NAME_MAX - 3, u'T') + u".MP3";
        for (const std::u16string& p : {std::u16string(u"D:\\AUDIO\\ONE.WAV"), std::u16string(u"D:\\AUDIO\\NOTE.TXT"),
                                        std::u16string(u"D:\\AUDIO\\two.mp3"), too_long, longest,
                                        std::u16string(u"D:\\AUDIO\\THREE.WAV")})
            put(p);
        ASSERT_EQ(audio_file_count(), 4u);
        const std::u16string want[] = {u"D:\\AUDIO\\ONE.WAV", u"D:\\AUDIO\\two.mp3", longest, u"D:\\AUDIO\\THREE.WAV"};
        for (uint32_t i = 0; i < 4; ++i) {
            char16_t path[VMP_PATH_UNITS]{};
            ASSERT_EQ(audio_file_get_by_index(path, i), 0) << i;
            EXPECT_EQ(std::u16string(path), want[i]) << i;
        }
        char16_t path[VMP_PATH_UNITS]{};
        EXPECT_EQ(audio_file_get_by_index(path, 4), -1);

        // Next and previous wrap at both ends.
        audio_file_set_index(3);
        EXPECT_EQ(audio_file_get_next(path), 0);
        EXPECT_EQ(audio_file_get_index(), 0u);
        EXPECT_EQ(std::u16string(path), want[0]);
        EXPECT_EQ(audio_file_get_prev(path), 0);
        EXPECT_EQ(audio_file_get_index(), 3u);
        EXPECT_EQ(audio_file_get_prev(path), 0);
        EXPECT_EQ(std::u16string(path), want[2]);

        // Read-only: its mode, and the delete refused; paths outside the folder refused too.
        {
            const loop_rec::wide_names wide;
            ASSERT_EQ(ff_chmod(want[1].c_str(), 0x01), 0);
        }
        uint32_t mode = 9;
        EXPECT_EQ(audio_file_get_mode(want[1].c_str(), &mode), 0);
        EXPECT_EQ(mode, 1u);
        EXPECT_EQ(audio_file_get_mode(want[0].c_str(), &mode), 0);
        EXPECT_EQ(mode, 0u);
        EXPECT_EQ(audio_file_get_mode(u"D:\\AUDIO\\NONE.WAV", &mode), -1);
        EXPECT_EQ(audio_file_delete(want[1].c_str()), -1);
        EXPECT_EQ(audio_file_delete(u"D:\\AUDIO\\SUB.MP3\\X.WAV"), -1);
        EXPECT_EQ(audio_file_delete(u"D:\\A.WAV"), -1);
        EXPECT_EQ(audio_file_delete(u"D:"), -1);
        EXPECT_EQ(audio_file_delete(nullptr), -1);
        EXPECT_EQ(audio_file_count(), 4u);

        // Deleting the last entry while it is current: the position steps back onto the list.
        audio_file_set_index(3);
        EXPECT_EQ(audio_file_delete(want[3].c_str()), 0);
        EXPECT_EQ(audio_file_get_index(), 2u);
        EXPECT_EQ(current(), want[2]);
        EXPECT_EQ(audio_file_count(), 3u);
        audio_file_set_index(0);
        EXPECT_EQ(audio_file_delete(want[0].c_str()), 0);
        EXPECT_EQ(audio_file_get_index(), 0u);
        EXPECT_EQ(current(), want[1]);
        EXPECT_EQ(audio_file_count(), 2u);

        // Without a drive the folder cannot be searched.
        sys_status.card_state = 0;
        EXPECT_EQ(audio_file_count(), 0u);
        EXPECT_EQ(current(), u"");
    });
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(e2e::card_image().c_str());
}

} // namespace app_audio_list_test
