// The product options the boot option "demoapp" selects: how files are named, which container
// the movie recorder writes and with which audio codec.
#include <span>

#include "src/app/app_option.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_wstr.h"

namespace {

// One storage-type-0 naming: the media kind, the folder part and the file prefix under "DCIM".
// The thumbnail tag of a movie naming ("SMALL") has no place in the file manager's record here:
// this file manager names thumbnails itself.
struct dcf_naming_t {
    uint32_t kind;
    const char16_t* folder;
    const char16_t* prefix;
};

void plist_setup() { VMP_plist_init(0, u"MISC", u"pList", u"pls", 4); }

int32_t dcf_setup(std::span<const dcf_naming_t> namings)
{
    for (const dcf_naming_t& n : namings) {
        const dcf_create_args_t args{nullptr, u"DCIM", n.folder, n.prefix};
        VMP_config_dmf(DMF_STYPE_DCF, n.kind, &args);
    }
    plist_setup();
    return 0;
}

constexpr dcf_naming_t TYPE1[] = {{VMP_KIND_STILL, u"MEDIA", u"TAVI"},
                                  {VMP_KIND_SOUND, u"MEDIA", u"TAVS"},
                                  {VMP_KIND_MOVIE, u"MEDIA", u"TAVV"}};
constexpr dcf_naming_t TYPE2[] = {{VMP_KIND_ALL, u"MEDIA", u"TAVO"}};
constexpr dcf_naming_t TYPE3[] = {{VMP_KIND_STILL, u"IMAGE", u"TAVI"},
                                  {VMP_KIND_SOUND, u"SOUND", u"TAVS"},
                                  {VMP_KIND_MOVIE, u"VIDEO", u"TAVV"}};

// ---- container and audio codec -----------------------------------------------------------------
enum : uint32_t { CODEC_AAC = 0x20, CODEC_AC3 = 0x50, CODEC_ADPCM = 0x60, CODEC_PCM = 0x70 };
enum : uint32_t { MEDIA_MOV = 2, MEDIA_MP4 = 3, MEDIA_AVI = 0x19, MEDIA_TS = 0x1000, MEDIA_AVCHD = 0x1002 };
constexpr uint32_t AUDIO_RATE = 48000;

struct container_t {
    const char* message;
    uint32_t media_type;
    uint32_t codec;
    uint8_t demo_codec; // 0 AAC, 1 ADPCM, 2 AC-3, 3 PCM
};

int32_t container_setup(const container_t& c)
{
    printk("%s", c.message);
    VMP_rec_set_mux_format(1, int(c.media_type));
    uint32_t channels = 2;
    // AAC and PCM go mono on a slow core, the input told first.
    if ((c.codec == CODEC_AAC || c.codec == CODEC_PCM) && rct_get_core_freq() <= APP_STEREO_CORE_HZ) {
        audio_ain_set_mode_flag(0);
        channels = 1;
    }
    VMP_rec_cmd_2016(c.codec, 0, AUDIO_RATE, channels);
    sys_status.demo_audio_codec = c.demo_codec;
    return 0;
}

constexpr container_t AVCHD_AAC{"DemoApp AVCHD audio CODEC set to AAC", MEDIA_AVCHD, CODEC_AAC, 0};
constexpr container_t AVCHD_AC3{"DemoApp AVCHD audio CODEC set to AC3", MEDIA_AVCHD, CODEC_AC3, 2};
constexpr container_t AVCHD_LPCM{"DemoApp AVCHD audio CODEC set to LPCM", MEDIA_AVCHD, CODEC_PCM, 3};
constexpr container_t MP4_AAC{"DemoApp DCF format set to MP4, audio CODEC set to AAC", MEDIA_MP4, CODEC_AAC, 0};
constexpr container_t MOV_AAC{"DemoApp DCF format set to MOV, audio CODEC set to AAC", MEDIA_MOV, CODEC_AAC, 0};
constexpr container_t MOV_ADPCM{"DemoApp DCF format set to MOV, audio CODEC set to ADPCM", MEDIA_MOV, CODEC_ADPCM, 1};
constexpr container_t TS_AAC{"DemoApp DCF format set to TS, audio CODEC set to AAC", MEDIA_TS, CODEC_AAC, 0};
constexpr container_t TS_PCM{"DemoApp DCF format set to TS, audio CODEC set to PCM", MEDIA_TS, CODEC_PCM, 3};
constexpr container_t TS_AC3{"DemoApp DCF format set to TS, audio CODEC set to AC3", MEDIA_TS, CODEC_AC3, 2};
constexpr container_t AVI_AAC{"DemoApp DCF format set to AVI, audio CODEC set to AAC", MEDIA_AVI, CODEC_AAC, 0};
constexpr container_t AVI_AC3{"DemoApp DCF format set to AVI, audio CODEC set to AC3", MEDIA_AVI, CODEC_AC3, 2};
constexpr container_t AVI_ADPCM{"DemoApp DCF format set to AVI, audio CODEC set to ADPCM", MEDIA_AVI, CODEC_ADPCM, 1};

} // namespace

int32_t app_dcf_setup_type1() { return dcf_setup(TYPE1); }
int32_t app_dcf_setup_type2() { return dcf_setup(TYPE2); }
int32_t app_dcf_setup_type3() { return dcf_setup(TYPE3); }

int32_t app_dcf_setup_cardv()
{
    // Car-recorder naming: the recording's month, day, hour and minute, three folder digits and
    // four file digits.
    const dcf_create_args2_t args{u"DCIM", u"MEDIA", u"MMDDHHMM_", 0, 3, 4};
    VMP_config_dmf(DMF_STYPE_DCF2, VMP_KIND_ALL, &args);
    plist_setup();
    return 0;
}

int32_t app_avchd_setup(uint32_t flag)
{
    VMP_plist_init(1, nullptr, nullptr, nullptr, 4);
    dcf_root_cfg_t avchd{};
    avchd.mode = flag;
    wstr_cpy(avchd.dcim, u"DCIM");
    wstr_cpy(avchd.dir_prefix, u"BDMV");
    wstr_cpy(avchd.file_prefix, u"TAVOA");
    VMP_config_dmf(DMF_STYPE_AVCHD, VMP_KIND_MOVIE, &avchd);
    const dcf_create_args_t stills{nullptr, u"DCIM", u"MEDIA", u"TAVO"};
    VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_STILL, &stills);
    return 0;
}

int32_t app_avchd_audio_keep()
{
    // AVCHD clips carry AC-3 or LPCM: the codec chosen at start-up, never AAC.
    const container_t& c = sys_status.demo_audio_codec == AVCHD_LPCM.demo_codec ? AVCHD_LPCM : AVCHD_AC3;
    VMP_rec_cmd_2016(c.codec, 0, AUDIO_RATE, 2);
    return 0;
}

int32_t app_avchd_audio_aac() { return container_setup(AVCHD_AAC); }
int32_t app_avchd_audio_ac3() { return container_setup(AVCHD_AC3); }
int32_t app_avchd_audio_lpcm() { return container_setup(AVCHD_LPCM); }
int32_t app_dcf_mp4_aac() { return container_setup(MP4_AAC); }
int32_t app_dcf_mov_aac() { return container_setup(MOV_AAC); }
int32_t app_dcf_mov_adpcm() { return container_setup(MOV_ADPCM); }
int32_t app_dcf_ts_aac() { return container_setup(TS_AAC); }
int32_t app_dcf_ts_pcm() { return container_setup(TS_PCM); }
int32_t app_dcf_ts_ac3() { return container_setup(TS_AC3); }
int32_t app_dcf_avi_aac() { return container_setup(AVI_AAC); }
int32_t app_dcf_avi_ac3() { return container_setup(AVI_AC3); }
int32_t app_dcf_avi_adpcm() { return container_setup(AVI_ADPCM); }
