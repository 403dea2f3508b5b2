// CPU stand-in of the CUDA runtime: the types the host program names.
#ifndef TOVRIK_CUDA_STANDIN_H
#define TOVRIK_CUDA_STANDIN_H

struct standin_stream;
typedef struct standin_stream *cudaStream_t;

#endif
