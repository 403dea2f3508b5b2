// The layout of the result array, which the kernels write in every language
// (CUDA C++, host C++, OpenCL C) and the host reads back: plain #defines, so
// that host code includes them without the kernels' vocabulary (whose
// thread_index() and the like would shadow names of its own). Its checks
// are in kernel_launch.h.
#ifndef TOVRIK_RESULT_LAYOUT_H
#define TOVRIK_RESULT_LAYOUT_H

#include "params.h"

// The result array d_RES has one row of RES_ROW_WORDS words per thread of a
// launch: the count of the factors the thread found, then RES_MAX_FACTORS
// slots of three words. The last word of a row is spare, and the spare words
// of the first rows hold the found list, so that a class's end reads back
// what the kernels wrote instead of the whole array: the spare word of row 0
// counts the rows whose count went from 0 to 1, and the spare word of row
// 1 + i names the i-th of them, for i < RES_LIST_MAX. The list lives inside
// the rows of the first block of threads, which every launch has, so that it
// needs no allocation, no launch parameter and no pointer of its own: a
// kernel that records with record_factor(d_RES, ...) keeps it. When more
// rows than RES_LIST_MAX hold factors the list is incomplete and the count
// tells the host to read the whole array.
#define RES_SPARE_WORD (RES_ROW_WORDS - 1)
#define RES_LIST_MAX (THREADS_PER_BLOCK - 1)

// The index in d_RES of the found count and of the i-th list entry.
#define RES_FOUND_COUNT_INDEX RES_SPARE_WORD
#define RES_FOUND_ENTRY_INDEX(i) ((1 + (i)) * RES_ROW_WORDS + RES_SPARE_WORD)

#endif
