// The pictures of a clip as a PC reads them: each video sample's time and whether the file lists it
// as a sync sample (ffprobe's key flag, which the MP4 reader takes from `stss`), beside whether it
// is an IDR picture, found by reading the sample's NAL units from the file itself (4-byte lengths,
// as the camera's `avcC` says). A player seeks to sync samples only, so the two lists must agree.
#pragma once

#include <string>
#include <vector>

namespace camtest {

struct video_sample {
    double pts = 0;     // seconds
    bool sync = false;  // listed in `stss`
    bool idr = false;   // holds a NAL unit of type 5
};

struct clip_pictures {
    std::vector<video_sample> samples; // in decoding order
    std::string error;                 // why the samples could not be read; empty when they were
};

// Reads the video samples of an MP4 file on the host.
clip_pictures read_pictures(const std::string& file);

// The longest time between two IDR pictures of the clip (0 with fewer than two).
double longest_idr_period(const clip_pictures& p);

} // namespace camtest
