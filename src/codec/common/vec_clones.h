// Loops of 32 x 32 -> 64-bit products vectorise only where the processor has a signed widening
// multiply; on x86-64 such functions get builds for AVX-512 and AVX2 besides the plain one,
// chosen once at load time. Every build computes the same integer results.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define CODEC_VEC_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define CODEC_VEC_CLONES
#endif
