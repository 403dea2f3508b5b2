// Reading the work file: the first valid assignment, with a warning for the
// first line of each kind before it that is not one and a count of the
// others, and the limits every assignment (from the work file or from -tf)
// must respect.
#ifndef TOVRIK_WORKFILE_READ_H
#define TOVRIK_WORKFILE_READ_H

// Longest assignment identifier (the text between "Factor=" and the first
// comma of a work-file line), without the final NUL: a line holds at most 99
// characters.
#define ASSIGNMENT_ID_MAX 99

// Results of get_next_assignment.
#define ASSIGNMENT_FOUND 0
#define ASSIGNMENT_CANT_OPEN 1
#define ASSIGNMENT_NONE_VALID 2

int get_next_assignment(const char *filename, unsigned int *exp, int *bit_min, int *bit_max);

// The same, and the identifier of the line: the text between "Factor=" and
// the first comma of a line with three commas, "" for a line with two (at
// most ASSIGNMENT_ID_MAX characters, and a NUL byte of the file ends it).
// modify_assignment finds the line again by it and its numbers.
int get_next_assignment_id(const char *filename, unsigned int *exp, int *bit_min, int *bit_max,
                           char assignment_id[ASSIGNMENT_ID_MAX + 1]);

// 1 when the assignment is within every limit; 0 after printing the first
// failed limit and the "Ignoring TF" line.
int check_assignment(unsigned int exp, int bit_min, int bit_max);

bool exponent_is_prime(unsigned int n);

#endif
