// What the DSP interface tells the image pipeline: the video preprocessing record it sent, and
// that the 3A statistics must be enabled again (the DSP forgets them with a new preprocessing).
// The image pipeline registers its operations when it comes up; until then nothing is told.
#pragma once

#include <cstdint>

struct dsp_video_preproc_t;

struct iav_img_ops_t {
    void (*img_store_video_preproc)(const dsp_video_preproc_t* rec) = nullptr;
    void (*aaa_stat_disable)() = nullptr; // the image kernel's aaa_stat_enabled word to 0
};

// The image pipeline's registration (nullptr withdraws it).
void iav_img_register(const iav_img_ops_t* ops);
void iav_img_store_video_preproc(const dsp_video_preproc_t* rec);
void iav_img_aaa_stat_disable();
