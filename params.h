// Build constants of tovrik. Everything that is not read from tovrik.ini at
// start-up is fixed here; each constant says what it trades off and the bound
// it must respect.
#ifndef TOVRIK_PARAMS_H
#define TOVRIK_PARAMS_H

// Shown in the banner, in every checkpoint and in every summary line of
// results.txt. A checkpoint written by another version never validates.
#define VERSION_STRING "0.17-Win !!!TEST!!! pelvo"

// Threads per GPU block. Launches are threads_per_grid / THREADS_PER_BLOCK
// blocks; threads_per_grid is always a multiple of it. A device whose
// maximum block size is smaller cannot run the kernels.
#define THREADS_PER_BLOCK 256

// Upper bound of one sieve block in kiB. A block that fits the CPU's first-
// or second-level cache keeps the bit-by-bit strikes of the large primes
// cheap; a larger block amortises the per-block cost of the small primes.
#define SIEVE_SIZE_LIMIT 32

// 13 * 17 * 19 * 23: a block that is a multiple of this product sees the
// same strike pattern of these four primes in every block of a class, so
// they are applied once per class into a template instead of once per block.
#define PATTERN_PRIME_PRODUCT 96577

// Bits in a sieve block: the largest multiple of PATTERN_PRIME_PRODUCT that
// fits into SIEVE_SIZE_LIMIT kiB (193154 = 2 * 96577).
#define SIEVE_SIZE ((SIEVE_SIZE_LIMIT * 8192 / PATTERN_PRIME_PRODUCT) * PATTERN_PRIME_PRODUCT)

// Prime-table index at which the block sieve changes from word-wise runs
// (32 runs with a constant mask and stride, good for primes that strike
// often) to single-bit strikes (good for primes that strike rarely).
#define SIEVE_SPLIT 250

// Smallest and largest number of sieve primes (counted from table index 0,
// the prime 3). Fewer primes leave more composite candidates for the GPU,
// more primes cost CPU time per block.
#define SIEVE_PRIMES_MIN 250
#define PRIME_TABLE_SIZE 200000

// Residue classes of k: 4 * 3 * 5 * 7 * 11. Within a class q mod 8, 3, 5, 7
// and 11 is fixed, so 3660 of the 4620 classes are skipped without sieving.
#define MORE_CLASSES
#define CLASS_COUNT 4620
#define TESTED_CLASS_COUNT 960

// Pipeline depth: GPU streams (each with its device k buffer) and the extra
// pinned host buffers that the sieve may fill ahead of the GPU.
#define MAX_GPU_STREAMS 10
#define MAX_CPU_STREAMS 5

// Short classes in flight at most: while the oldest ends (its read-back,
// progress line and checkpoint), the ones after it are already queued on
// the device, each with a result array of its own.
#define CLASS_FLIGHTS 3

// One row of the result array per GPU thread: a count word, ten factor slots
// of three words and one unused word.
#define RES_ROW_WORDS 32
#define RES_MAX_FACTORS 10

// The device sieve: one block sieves DEVICE_SIEVE_BITS consecutive
// positions of a class in shared memory (the bits take 16 kiB) and tests
// their survivors itself. The survivors are decoded DEVICE_SIEVE_CHUNK_WORDS
// words at a time into a list in shared memory: on a GPU a short chunk
// (DEVICE_SIEVE_GPU_CHUNK_WORDS) keeps the list small, 32 words a list of
// 5 kiB, so that a block takes under a quarter of the 100 kiB of shared
// memory a multiprocessor of sm_89 or sm_120 has, and four blocks (32 warps)
// are resident instead of two: more warps to hide the factoring
// arithmetic's latency, for 4 times the chunks' prefix sums and barriers.
// On the CPU build a long chunk saves the block barriers that each chunk
// costs (there the "shared memory" is the worker's own and not limited): a
// whole segment, whose list of about 28000 survivors still sits in a core's
// second-level cache. The CPU build's tests also decode with the GPU's
// chunk, so that its chunk loop runs there too.
#define DEVICE_SIEVE_BITS 131072
// Primes below this strike a segment often: every thread of the block
// strikes a share of each of them. Above it each thread takes primes of its
// own, which strike a segment at most 256 times.
#define DEVICE_SIEVE_SHARED_PRIME_LIMIT (DEVICE_SIEVE_BITS / 256)
#define DEVICE_SIEVE_GPU_CHUNK_WORDS 32
// The OpenCL build runs on GPUs too, and takes their chunk: its host by the
// build's macro, its device text by the language's.
#if defined(TOVRIK_CUDA) || defined(TOVRIK_OPENCL) || defined(__OPENCL_C_VERSION__)
#define DEVICE_SIEVE_CHUNK_WORDS DEVICE_SIEVE_GPU_CHUNK_WORDS
#else
#define DEVICE_SIEVE_CHUNK_WORDS 4096
#endif

// The device sieve's default number of sieving primes (counted as
// SievePrimes counts them, from the prime 3) and its bounds: the same floor
// as the host sieve's, and at most the prime table.
#define DEVICE_SIEVE_PRIMES_DEFAULT 25000

// Whether the device sieve is the default (SieveOnDevice): in the CUDA
// build the host could not keep pace with the GPU. In the CPU build the
// device sieve runs inside the workers' blocks, so the class's candidates
// never wait for a host thread that shares the cores with the workers: on
// many cores it is by far the faster, on two about as fast as the host's.
#define SIEVE_ON_DEVICE_DEFAULT 1

// Segments of the device sieve per launch at most: enough blocks to fill
// a large GPU, few enough that a launch ends within milliseconds.
#define DEVICE_SIEVE_LAUNCH_SEGMENTS 512

// The GPU toolkit interface the program is written against, as the runtime
// reports versions (1000 * major + 10 * minor).
#define CUDA_TOOLKIT_VERSION 4000

#endif
