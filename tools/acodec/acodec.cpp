// acodec: decodes a coded audio file to a 16-bit WAV file with the camera's codec library, or
// encodes a WAV file.
//   acodec decode IN OUT.wav   (or, shorter, acodec IN OUT.wav)
//   acodec encode --codec NAME --bitrate BITS_PER_SECOND [--format adts|latm] IN.wav OUT
// The format is recognised from the data (see acodec_formats.cpp for the list).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/acodec/acodec_encode.h"
#include "tools/acodec/acodec_formats.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "encode") return acodec::acodec_encode_main(argc - 2, argv + 2);
  if (argc == 4 && std::string(argv[1]) == "decode") {
    --argc;
    ++argv;
  }
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: acodec decode IN OUT.wav | acodec encode --codec NAME --bitrate BITS [--format adts|latm] "
                 "IN.wav OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "acodec: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& f : acodec::acodec_formats()) {
    if (!f.probe(data)) continue;
    acodec::pcm_out pcm;
    std::string err;
    if (f.decode(data, &pcm, &err) != 0) {
      std::fprintf(stderr, "acodec: %s: %s: %s\n", argv[1], f.name, err.c_str());
      return 1;
    }
    auto wav = acodec::acodec_wav_image(pcm);
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    if (!out) {
      std::fprintf(stderr, "acodec: cannot write %s\n", argv[2]);
      return 1;
    }
    std::fprintf(stderr, "acodec: %s: %s, %d Hz, %d channel(s), %zu samples, %d concealed frame(s)\n",
                 argv[1], f.name, pcm.rate, pcm.channels,
                 pcm.channels ? pcm.samples.size() / std::size_t(pcm.channels) : 0, pcm.frames_bad);
    return 0;
  }
  std::fprintf(stderr, "acodec: %s: unrecognised stream\n", argv[1]);
  return 1;
}
