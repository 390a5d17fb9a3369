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
//   mpadec/  mpadec.h     MPEG-1/2/2.5 audio Layers I-III: the stream-oriented entry
//                         (mpadec_setup, mpadec_decode), the layer decoders and the polyphase
//                         synthesis with its matrixing (mpa_synth_matrix).
//   ac3dec/  ac3dec.h     AC-3 decoder: the single command entry ac3_dec_lib_cmd (reset,
//                         set-up, CRC, block decode) of one static instance.
//   aacenc/  aacenc.h     AAC-LC encoder: memory query, open / reconfigure, per-frame encode,
//                         buffer fullness, and the output framing (raw, ADTS, LATM/LOAS) with
//                         its header bit writer bitwr_t. Internals in aacenc_internal.h.
//   ac3enc/  ac3enc.h     AC-3 encoder (1+1, 1/0, 2/0): the command entry ac3_enc_lib_cmd
//                         (reset, encode or test packet) of one static instance.
// SBR opens in either routine set (sbrdec_dispatch_t): high quality (complex QMF) or low power
// (real QMF with aliasing reduction), and in the downsampled mode with a 32-band synthesis. The
// front ends still open every core in high quality: the low-power set is not yet within 1 dB of
// the reference decoder's band energies.
//
// For the AC-3 and MPEG audio decoders that build on the shared parts: read the stream with
// bitrd_init_linear / bitrd_get_bits (check `remaining` at sync points: it goes negative past
// the data instead of failing), use the Q31 helpers of fixed_q31.h, fft_cplx_q31 for transforms
// (returns the number of halvings: true = output * 2^returned), and huff2_build / huff2_decode
// for any codebook kept as a codec_data.h table. Add the codec's data files to src/codec/data and
// list their kind in CMakeLists.txt (huffman files are globbed by name pattern; codebooks
// without an index column, like the MPEG audio ones, are of kind "vlc").
//
// Names the library's callers know by another name (each function keeps its own name; the other
// one is recorded here once):
//   aacdec_ga_specific_config (GASpecificConfig reader, record aacdec_ga_config_t) is the
//     "aacdec_read_ga_config" that the decoder's neighbouring-services list names.
//   aacdec_getbits is bitrd_get_bits under the name the configuration reader uses.
//   aacdec_program_config_element and aacdec_audio_specific_config are the program config
//     element and AudioSpecificConfig parsers of the AAC transport description.
//   sbr_huff_decode takes a table number (sbr_huff_table) instead of a tree pointer: the SBR
//     trees are the library's two-bit trees, not trees of s8 pairs.
//   mpa_synth_matrix (with mpa_synth_dct32 under it) is the "mpadec_synth_dct32" matrixing
//     service that the MPEG synthesis calls.
//   mpadec_l3_huffman, the Layer III Huffman-and-requantisation stage, is done in two passes
//     inside mpadec_layer3 (Huffman values, then requantisation along the band list).
//   The AC-3 decoder's routines live in namespace codec::ac3 without their prefix:
//     ac3dec_getbits / ac3dec_getbits_lj / ac3dec_skipbits are ac3::getbits / getbits_lj /
//     skipbits (a reader with an end: reads past the frame give zeros and mark it);
//     ac3dec_decode_exps is ac3::decode_exps, read where the exponents stand in the stream;
//     ac3dec_delta_bitalloc and ac3dec_rematrix are ac3::delta_bitalloc and ac3::rematrix;
//     ac3dec_bitalloc_fbw / _cpl / _lfe are ac3::bit_allocation (one routine, by channel) and
//     ac3dec_mantissas_fbw / _cpl are ac3::read_mantissas, which also follows every
//     allocation (the allocation runs only when the block sends new data for the channel);
//     ac3dec_imdct_long_pre / _mid / _post and the _short_ ones are ac3::imdct, one call per
//     channel (pre-rotation into the FFT, halving radix-2 stages, post-rotation into the
//     quarter layout); ac3dec_window_overlap is ac3::window_output.
//   AAC encoder (the frame drivers keep the entry points' names, the stages their own names):
//     aacenc_psy_element / aacenc_psy_frame (the analysis driver) is the analysis step inside
//       aacenc_core_encode: aacenc_detect_attack + aacenc_sync_block_switch (after aacenc_block_switch_init), aacenc_mdct,
//       aacenc_psy_channel (band energies, thresholds, spreading, grouping: the tools that the
//       services list calls aacenc_psy_tools) and aacenc_ms_decide.
//     aacenc_psy_config (services list) is aacenc_psy_conf, one call for both block lengths.
//     aacenc_qc_frame / aacenc_core_qc_element: the element's rate search inside
//       aacenc_core_encode (a bisection over one scale-factor offset for all channels of the
//       element); aacenc_adj_thr and aacenc_sf_estimate (services list) are
//       aacenc_estimate_scalefactors with the offset search; the quantiser is
//       aacenc_quantize_spectrum, the bit counts aacenc_noiseless_count and aacenc_static_bits.
//     aacenc_fixed_math (services list) is aacenc_fixmath.cpp: aacenc_div_q31, aacenc_pow2_xy,
//       aacenc_ld4, aacenc_sqrt, aacenc_inv_sqrt, aacenc_bits2pe, plus aacenc_ld16 /
//       aacenc_exp2_16, the Q16 logarithm and power the analysis and quantiser run on.
//     aacenc_mdct_tables (services list) is aacenc_tables().
//     aacenc_write_raw_data_block is the writing step of aacenc_core_encode over
//       aacenc_write_ics_info / aacenc_write_ics (aacenc_write_bitstream to other callers) and
//       aacenc_write_fill.
//   The AC-3 encoder's stages live in namespace codec::ac3e (ac3enc_internal.h) under their own
//     names (baie, dfpe, gbita_e, xbitcnt, xcall, mcall, auxdat_e, ac3enc_*), with
//     these mappings: the per-block analysis service "ac3enc_block_analysis" is
//     ac3e::ac3enc_block_analysis (DC filter to MDCT for one block and channel); the test
//     service "ac3enc_test_mode" is ac3e::ac3enc_test_mode (packet in, reply out); "ac3enc_crc"
//     is ac3e::ac3_crc16 / ac3_crc16_reverse; the encode call's error state is the result's
//     status (ac3enc_err_*), with 5 for an internal inconsistency that ended the frame; the
//     error reporter ac3e::ac3enc_error keeps its last message for ac3enc_last_error.
//
// Everything lives in namespace codec.
#pragma once

#include "src/codec/aacdec/aacdec.h"
#include "src/codec/aacenc/aacenc.h"
#include "src/codec/ac3dec/ac3dec.h"
#include "src/codec/ac3enc/ac3enc.h"
#include "src/codec/common/bitrd.h"
#include "src/codec/common/fft_q31.h"
#include "src/codec/common/fixed_q31.h"
#include "src/codec/common/huff_tree.h"
#include "src/codec/common/vec_q31.h"
#include "src/codec/mpadec/mpadec.h"
#include "src/codec/ps/psdec.h"
#include "src/codec/sbr/sbr_qmf.h"
#include "src/codec/sbr/sbrdec.h"
