// What the option handlers of the image tuning command share: the words, usage printing, the
// sensor image commands and the 3A enable set.
#pragma once

#include <cstdint>

#include "src/mw/image/img_state.h"
#include "src/mw/mw_cmd.h"

struct tavsh_ctx_t;

namespace img_tune {

// argv[i], or "" for a word beyond argc.
const char* word(int argc, char** argv, int i);
// True when word i is exactly text.
bool is(int argc, char** argv, int i, const char* text);
// True when there are fewer than need words or the first word after the option is "--help".
bool wants_usage(int argc, char** argv, int need);
int num(int argc, char** argv, int i); // atoi of word i

// Prints text through the shell with every "%s" replaced by the node name; returns -1.
int usage(tavsh_ctx_t* ctx, const char* text, const char* node);

// A sensor image command 0xb6000000 | low.
int simg(uint32_t low, mw_arg_t first = 0, mw_arg_t second = 0);
template <typename T>
mw_arg_t arg(T* p)
{
    return reinterpret_cast<mw_arg_t>(p);
}

// The one line for a part of the camera this board does not have (or not yet): "<what>: not
// available on this board".
void not_available(tavsh_ctx_t* ctx, const char* what);
// A sensor image command whose operation may be missing on this board: its result, with the
// not-available line when it refused.
int simg_or_missing(tavsh_ctx_t* ctx, const char* what, uint32_t low, mw_arg_t first = 0, mw_arg_t second = 0);

// The 3A enable set {AE, AWB, AF, ADJ and the four companion bytes}.
img_aaa_enables_t enables();
int set_enables(const img_aaa_enables_t& e);
const char* on_off(unsigned v);

} // namespace img_tune

// The option handlers, (ctx, argc, argv) as t_img passes them.
#define IMG_TUNE_HANDLER(name) int name(tavsh_ctx_t* ctx, int argc, char** argv)
IMG_TUNE_HANDLER(t_img_3a);
IMG_TUNE_HANDLER(t_img_iq);
IMG_TUNE_HANDLER(t_img_ae);
IMG_TUNE_HANDLER(t_img_awb);
IMG_TUNE_HANDLER(t_img_digitaleff);
IMG_TUNE_HANDLER(t_img_af);
IMG_TUNE_HANDLER(t_img_adj);
IMG_TUNE_HANDLER(t_img_agc);
IMG_TUNE_HANDLER(t_img_agcidx);
IMG_TUNE_HANDLER(t_img_blc);
IMG_TUNE_HANDLER(t_img_bpc);
IMG_TUNE_HANDLER(t_img_dzoom);
IMG_TUNE_HANDLER(t_img_fagc);
IMG_TUNE_HANDLER(t_img_f_tst);
IMG_TUNE_HANDLER(t_img_fr);
IMG_TUNE_HANDLER(t_img_iris);
IMG_TUNE_HANDLER(t_img_idsp);
IMG_TUNE_HANDLER(t_img_lens);
IMG_TUNE_HANDLER(t_img_eis);
IMG_TUNE_HANDLER(t_img_raw);
IMG_TUNE_HANDLER(t_img_raw_enc);
IMG_TUNE_HANDLER(t_img_mepraw);
IMG_TUNE_HANDLER(t_img_sht_cc);
IMG_TUNE_HANDLER(t_img_vnc);
IMG_TUNE_HANDLER(t_img_flicker);
IMG_TUNE_HANDLER(t_img_wb_cal);
IMG_TUNE_HANDLER(t_img_vin);
IMG_TUNE_HANDLER(t_img_aeb);
IMG_TUNE_HANDLER(t_img_face);
IMG_TUNE_HANDLER(t_img_bfd);
IMG_TUNE_HANDLER(t_img_mem);
IMG_TUNE_HANDLER(t_img_exif);
IMG_TUNE_HANDLER(t_img_me);
IMG_TUNE_HANDLER(t_img_lcd);
#undef IMG_TUNE_HANDLER
