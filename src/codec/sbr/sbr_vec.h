// The SBR kernels' vector builds (see vec_clones.h).
#pragma once
#include "src/codec/common/vec_clones.h"

#define SBR_VEC_CLONES CODEC_VEC_CLONES
