// Thumbnail JPEGs of pictures in memory (a decoded picture's, for the recorder's thumbnail
// encode): two set-up variants, each kept until its start issues it as still processing from
// memory into the thumbnail's JPEG object.
#pragma once

struct dsp_still_from_memory_t;

// In camera mode with the encoder idle or paused: the request's JPEG object flushed and the
// request kept; -1 otherwise.
int iav_thumb_from_pic_setup(const dsp_still_from_memory_t* rec);
int iav_thumb_from_pic_setup2(const dsp_still_from_memory_t* rec);
// The kept request issued, once; -1 without one, or outside camera mode.
int iav_thumb_from_pic_start();
int iav_thumb_from_pic_start2();
