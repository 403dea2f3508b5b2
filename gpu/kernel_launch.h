// The launch of each kernel on a stream, for one batch: threads_per_grid /
// THREADS_PER_BLOCK blocks of THREADS_PER_BLOCK threads, the parameters in
// the kernel's order. Each returns the runtime's result of the launch.
#ifndef TOVRIK_KERNEL_LAUNCH_H
#define TOVRIK_KERNEL_LAUNCH_H

#include "gpu/gpu_runtime.h"
#include "gpu/kernel_types.h"

int launch_zebul_71(cudaStream_t stream, int threads_per_grid, unsigned int exp, int72 k_batch,
                    unsigned int *ktab, int exp_low_bits, int144 start_power, unsigned int *d_RES);
int launch_zebul_75(cudaStream_t stream, int threads_per_grid, unsigned int exp, int96 k_batch,
                    unsigned int *ktab, int exp_low_bits, int192 start_power, unsigned int *d_RES);
int launch_zebul_95(cudaStream_t stream, int threads_per_grid, unsigned int exp, int96 k_batch,
                    unsigned int *ktab, int exp_low_bits, int192 start_power, unsigned int *d_RES);
int launch_zebul_barrett79(cudaStream_t stream, int threads_per_grid, unsigned int exp,
                           int96 k_batch, unsigned int *ktab, int exp_low_bits,
                           int192 start_power, unsigned int *d_RES);
int launch_zebul_barrett92(cudaStream_t stream, int threads_per_grid, unsigned int exp,
                           int96 k_batch, unsigned int *ktab, int exp_low_bits,
                           int192 start_power, unsigned int *d_RES, int bit_min_offset);

#endif
