#!/bin/sh
# Makes the sound files of the ROM file system (run by hand, the results are kept beside it):
# the six sound effects of each rate family as 16-bit little-endian mono PCM at a quarter of the
# family's base rate (12000, 11025, 8000 Hz), made with sox, and the editors' silent frames (one
# raw AAC frame, one AC-3 frame of silence per rate and layout), made with ffmpeg.
set -e
cd "$(dirname "$0")"
for fam in 12k:12000 11k:11025 8k:8000; do
  tag=${fam%%:*}
  rate=${fam##*:}
  raw="-r $rate -c 1 -b 16 -e signed-integer -L -t raw"
  # Power on: three rising notes; power off: the same falling.
  sox -n $raw poweron_$tag.pcm synth 0.15 sine 660 synth 0.15 sine 880 : synth 0.15 sine 990 : synth 0.3 sine 1320 fade 0.005 0 0.08 vol 0.5
  sox -n $raw poweroff_$tag.pcm synth 0.15 sine 1320 : synth 0.15 sine 990 : synth 0.3 sine 660 fade 0.005 0 0.08 vol 0.5
  # Key tone, shutter (a click of noise over a tone), error (two low buzzes), short shutter.
  sox -n $raw optone_$tag.pcm synth 0.06 sine 1760 fade 0.003 0 0.01 vol 0.5
  sox -n $raw shutter_$tag.pcm synth 0.12 whitenoise lowpass 3000 synth 0.12 sine amod 30 fade 0.002 0 0.06 vol 0.5
  sox -n $raw error_$tag.pcm synth 0.12 square 440 synth 0.08 sine 0 : synth 0.12 square 440 lowpass 3000 fade 0.003 0 0.01 vol 0.5
  sox -n $raw short_shutter_$tag.pcm synth 0.05 whitenoise lowpass 3000 fade 0.002 0 0.02 vol 0.5
done

# One frame out of the middle of a silent stream: the AAC one without its ADTS header.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
frame() {  # codec file -> one frame file
  python3 - "$1" "$2" "$3" <<'PY'
import sys
kind, src, dst = sys.argv[1:]
d = open(src, 'rb').read()
frames, i = [], 0
while i + 7 < len(d):
    if kind == 'aac':
        n = ((d[i + 3] & 3) << 11) | (d[i + 4] << 3) | (d[i + 5] >> 5)
        frames.append(d[i + 7:i + n])
    else:
        fscod, code = d[i + 4] >> 6, d[i + 4] & 0x3f
        words = [[64,64,80,80,96,96,112,112,128,128,160,160,192,192,224,224,256,256,320,320,384,384,448,448,512,512,640,640,768,768,896,896,1024,1024,1152,1152,1280,1280][code],
                 0, [96,96,120,120,144,144,168,168,192,192,240,240,288,288,336,336,384,384,480,480,576,576,672,672,768,768,960,960,1152,1152,1344,1344,1536,1536,1728,1728,1920,1920][code]][fscod]
        if fscod == 1:
            base = [69,87,104,121,139,174,208,243,278,348,417,487,557,696,835,975,1114,1253,1393][code >> 1]
            words = base + (code & 1)
        n = 2 * words
        frames.append(d[i:i + n])
    i += n
open(dst, 'wb').write(frames[len(frames) // 2])
PY
}
for r in 48000:48k 44100:44k 32000:32k; do
  rate=${r%%:*}
  tag=${r##*:}
  for l in 1:mono 2:stereo; do
    ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=$rate:cl=${l##*:} -t 1 -c:a aac -b:a 64k -f adts "$tmp/a.aac"
    frame aac "$tmp/a.aac" ${l%%:*}_$tag.aac
  done
  ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=$rate:cl=stereo -t 1 -c:a ac3 -b:a 192k "$tmp/s.ac3"
  frame ac3 "$tmp/s.ac3" 2_$tag.ac3
  ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=$rate:cl=5.1 -t 1 -c:a ac3 -b:a 256k "$tmp/m.ac3"
  frame ac3 "$tmp/m.ac3" 6_$tag.ac3
done
