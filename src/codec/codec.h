// The audio codec library of the camera: fixed-point decoders (and, later, encoders) that the
// audio pipeline's decode and encode tasks call. Pure computation: no kernel call, no register,
// no allocation per frame; tables are built once at set-up from the standards' tables, which are
// generated at build time from src/codec/data/*.txt by tools/codec_tablegen (codec_data.h).
//
// Layout (one directory per codec, one for the shared parts):
//   common/  bitrd.h      ring-buffer bit reader `bitrd_t`, MSB first, never reads outside
//                         its buffer; all decoders parse through it.
//            fixed_q31.h  Q31 arithmetic: saturating sums, Q31 products, clamped shifts,
//                         rounding to 16 bits.
//            fft_q31.h    block-scaled complex FFT (2..512 points) and its twiddles.
//            vec_q31.h    headroom, vector shifts, normalisation.
//            huff_tree.h  Huffman tables as two-bit trees built from codec_data.h codebooks.
//            codec_mem.h  memory utilities.
//   aacdec/  aacdec.h     AAC-LC decoder (ADTS, ADIF, LATM/LOAS, raw), the entry points.
//   sbr/     sbrdec.h     SBR: frequency, patch and limiter tables, bit-stream syntax,
//                         envelope and noise-floor decoding.
//            sbr_qmf.h    SBR complex QMF analysis (32) and synthesis (64).
//   ps/      psdec.h      parametric stereo: ps_data, parameters, hybrid filter bank.
// Not built yet: SBR HF generation and adjustment, the SBR per-frame entry (open / apply), the
// low-power (real) QMF mode and the 32-band synthesis, PS decorrelation and mixing. Until then
// an HE-AAC stream decodes as its AAC-LC core at the core rate (the SBR data in its fill
// elements are captured in aacdec_ext_t and not applied).
//
// For the AC-3 and MPEG audio decoders that build on the shared parts: read the stream with
// bitrd_init_linear / bitrd_get_bits (check `remaining` at sync points: it goes negative past
// the data instead of failing), use the Q31 helpers of fixed_q31.h, fft_cplx_q31 for transforms
// (returns the number of halvings: true = output * 2^returned), and huff2_build / huff2_decode
// for any codebook kept as a codec_data.h table. Add the codec's data files to src/codec/data and
// list their kind in CMakeLists.txt (huffman files are globbed by name pattern).
//
// Names where the two specification sets differ (each function keeps the name of the text that
// specifies it; the other name is recorded here once):
//   aacdec_ga_specific_config (GASpecificConfig reader, record aacdec_ga_config_t) is the
//     "aacdec_read_ga_config" that the decoder's neighbouring-services list names.
//   aacdec_getbits is bitrd_get_bits under the name the configuration reader uses.
//   aacdec_program_config_element and aacdec_audio_specific_config are the program config
//     element and AudioSpecificConfig parsers of the AAC transport description.
//   sbr_huff_decode takes a table number (sbr_huff_table) instead of a tree pointer: the SBR
//     trees are the library's two-bit trees, not trees of s8 pairs.
//
// Everything lives in namespace codec.
#pragma once

#include "src/codec/aacdec/aacdec.h"
#include "src/codec/common/bitrd.h"
#include "src/codec/common/fft_q31.h"
#include "src/codec/common/fixed_q31.h"
#include "src/codec/common/huff_tree.h"
#include "src/codec/common/vec_q31.h"
#include "src/codec/ps/psdec.h"
#include "src/codec/sbr/sbr_qmf.h"
#include "src/codec/sbr/sbrdec.h"
