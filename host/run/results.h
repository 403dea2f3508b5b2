// results.txt: the append-only record of factors and finished ranges, and
// the texts of its lines, which the console shows too.
//
//   M50804297 has a factor: 180620316395899877719
//   found 1 factor(s) for M50804297 from 2^67 to 2^68 [tovrik 0.17-Win !!!TEST!!! pelvo
//   barrett79_mul32] no factor for M66362159 from 2^60 to 2^61 [tovrik 0.17-Win !!!TEST!!! pelvo
//   75bit_mul32]
#ifndef TOVRIK_RESULTS_H
#define TOVRIK_RESULTS_H

#include "host/files/results_file.h"
#include "host/run/record_writer.h"

// The record writer of results.txt.
extern const record_writer results_txt_writer;

// The lines themselves, with their line ends.
void format_factor_line(char *out, int size, unsigned int exp, const char *decimal);
void format_additional_factors_line(char *out, int size, unsigned int exp, int additional);
void format_range_summary(char *out, int size, int stop_after_factor, unsigned int exp, int bit_min,
                          int bit_max, int factors, const char *kernel_name);

#endif
