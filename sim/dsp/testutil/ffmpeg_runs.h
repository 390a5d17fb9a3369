// What the DSP model's media tests share to make and judge streams with the real tools: a
// command's output, libx264 streams through ffmpeg, and the picture checksums of framemd5.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/dsp/dsp_picture.h"

namespace dsp_test {

// What the command writes to its standard output (and its errors where it redirects them);
// "FAILED" if it could not be started, "FAILED: " before the output if it ended in failure.
std::string run_tool(const std::string& cmd);

// The whole file, empty if it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);

// The ffmpeg command line that writes frames of the lavfi source as a Baseline CAVLC stream of
// libx264 (one thread, the given x264 options) to file; it prints nothing when it succeeds.
std::string x264_baseline_command(const std::string& source, int frames, const std::string& x264,
                                  const std::string& file);

// The MD5 of each picture ffmpeg decodes from the file, in order.
std::vector<std::string> frame_md5s(const std::string& file);

// ffmpeg's framemd5 lines of an H.264 stream (held in a scratch file while ffmpeg reads it)
// without its comment lines, the decode stopped at the first error (whose message then stands
// among the lines).
std::string frame_md5_lines(const std::vector<uint8_t>& stream);

// The MD5 of a picture's three planes, as framemd5 gives it for yuv420p.
std::string md5_of(const sim::dsp_picture& p);

} // namespace dsp_test
