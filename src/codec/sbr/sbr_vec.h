// Loops of 32 x 32 -> 64-bit products vectorise only where the processor has a signed widening
// multiply; on x86-64 such functions get a second build for AVX2, chosen once at load time.
// Both builds compute the same integer results.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SBR_VEC_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define SBR_VEC_CLONES
#endif
