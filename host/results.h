// results.txt: the append-only record of factors and finished ranges.
//
//   M50804297 has a factor: 180620316395899877719
//   found 1 factor(s) for M50804297 from 2^67 to 2^68 [tovrik 0.17-Win !!!TEST!!! pelvo barrett79_mul32]
//   no factor for M66362159 from 2^60 to 2^61 [tovrik 0.17-Win !!!TEST!!! pelvo 75bit_mul32]
#ifndef TOVRIK_RESULTS_H
#define TOVRIK_RESULTS_H

#include "host/mystuff.h"

#define RESULTS_FILE "results.txt"

// Appends one line (with its line end) to results.txt, opening and closing
// the file for it. When the line cannot be recorded, says so on the console
// with the line itself; returns 0 when it was written, 1 when not.
int results_append(const char *line);

// The summary of a finished range: appended to results.txt in a normal run
// (before its console copy) and printed in the normal run and the full
// self-test.
void write_range_summary(const mystuff_t *mystuff, unsigned int exp, int bit_min, int bit_max,
                         int factors, const char *kernel_name);

// The summary line itself, with its line end.
void format_range_summary(char *out, int size, int stop_after_factor, unsigned int exp,
                          int bit_min, int bit_max, int factors, const char *kernel_name);

#endif
