// The one include through which host code reaches the GPU runtime. The CUDA
// build gets NVIDIA's runtime; the CPU build gets our stand-in, which offers
// the same names, types and error semantics, so host code is the same for
// both.
#ifndef TOVRIK_GPU_RUNTIME_H
#define TOVRIK_GPU_RUNTIME_H

#ifdef TOVRIK_CUDA
#include <cuda_runtime.h>
// Dynamic shared memory, written so that the CPU build can give it a
// meaning too (see standin/standin_block.h).
#define EXTERN_SHARED(type, name) extern __shared__ type name[]
#else
#include "standin/cuda_standin.h"
#endif

#endif
