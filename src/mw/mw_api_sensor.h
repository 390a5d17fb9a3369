// The media API's sensor image and configuration calls: the sensor image manager's commands as
// plain calls, a few YUV image manager and video decoder calls, and VMP_config, which moves the
// camera between recording configurations and playback.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

// Every sensor image command 0xb6000NNN has the call VMP_simg_cmd_NNN (NNN in lower-case hex).
// The five that take small records have their own signatures below.
#define VMP_SIMG_CODES(X)                                                                                   \
    X(810) X(812) X(813) X(814) X(820) X(821) X(822) X(823) X(824) X(825) X(826) X(827) X(828) X(829)     \
    X(82a) X(82b) X(82c) X(82d) X(82e) X(82f) X(830) X(831) X(832) X(833) X(834) X(835) X(836) X(837)     \
    X(838) X(839) X(83a) X(83b) X(840) X(841) X(844) X(845) X(847) X(848) X(84a) X(84b) X(84d) X(84e)     \
    X(84f) X(850) X(851) X(852) X(853) X(854) X(855) X(856) X(857) X(858) X(859) X(85a) X(85b) X(85c)     \
    X(85d) X(85e) X(85f) X(860) X(861) X(862) X(863) X(864) X(865) X(866) X(867) X(868) X(869) X(86a)     \
    X(86b) X(86c) X(86d) X(86e) X(86f) X(870) X(871) X(872) X(873) X(874) X(875) X(876) X(879) X(87a)     \
    X(87b) X(87c) X(87d) X(87e) X(881) X(882) X(883) X(884) X(885) X(886) X(887) X(888) X(889) X(88a)     \
    X(88b) X(88e) X(88f) X(891) X(892) X(893) X(894) X(895) X(896) X(897) X(898) X(899) X(89a) X(89b)     \
    X(89c) X(89d) X(89e) X(89f) X(8a0) X(8a1) X(8a2) X(8a3) X(8a4) X(8a5) X(8a6) X(8a7) X(8a8) X(8a9)     \
    X(8aa) X(8ab) X(8ac) X(8ad) X(8b0) X(8b1) X(8b2) X(8b3) X(8b4) X(8b5) X(8b6) X(8b7) X(8b8) X(8b9)     \
    X(8c0) X(8c1) X(8c2) X(8c3) X(8c4) X(8c5) X(8c6) X(8c7) X(8c8) X(8d1) X(8d2) X(8d3) X(8f0) X(1601)

#define VMP_SIMG_DECLARE(n) int VMP_simg_cmd_##n(mw_arg_t a = 0, mw_arg_t b = 0);
VMP_SIMG_CODES(VMP_SIMG_DECLARE)
#undef VMP_SIMG_DECLARE

int VMP_simg_cmd_877(uint8_t a, uint8_t b, uint8_t c);
int VMP_simg_cmd_878(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e);
int VMP_simg_cmd_88c(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
int VMP_simg_cmd_88d(mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_simg_cmd_890(uint32_t a, uint32_t b, uint16_t c);

// Records of the small-record forms.
struct vmp_simg_877_t {
    uint8_t a, b, c;
};
struct vmp_simg_878_t {
    uint8_t a, b, c, d, e;
};
struct vmp_simg_88c_t {
    uint8_t a, b, c, d;
};
struct vmp_simg_890_t {
    uint32_t a;
    uint32_t b;
    uint16_t c;
};
// Bytes 0x82c copies from its second argument.
inline constexpr int VMP_SIMG_82C_BYTES = 1540;
// The least first u16 that 0x8b7 sends.
inline constexpr uint16_t VMP_SIMG_8B7_MIN = 1024;

int VMP_yuv_cmd_015();
int VMP_vdec_detect_standard(uint8_t* a);
int VMP_lcd_query();
int VMP_vdec_op(uintptr_t a, uintptr_t b);
int VMP_stream_wait_all();

// VMP_config targets.
enum : int { STM_PLAY = 7, STM_THUMB = 8 };
// VMP_config flag bits.
enum : uint32_t {
    STM_PIPE_FIELD = 0x70000000u,
    STM_PIPE_AV = 0x30000000u,
    STM_PIPE_PHOTO = 0x50000000u,
    STM_PIPE_PCCAM = 0x60000000u,
    STM_PIPE_SOUND = 0x70000000u,
    STM_VIDEO_PLYR = 0x10000000u, // a field value, with target 7
    STM_PHOTO_PLYR = 0x20000000u,
    STM_SOUND_PLYR = 0x40000000u,
};

int VMP_config(int target, uint32_t flag);

// The recorder pipeline VMP_config made current (-1 before the first).
int32_t vmp_cur_recorder();
// Back to power-on state: no current recorder pipeline.
void vmp_config_reset();
