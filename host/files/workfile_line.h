// The line grammar of the work file, shared by the reader and the rewriter.
//
//   Factor=1000003,60,64
//   factor=N/A,1000003,60,64
//   Factor=,1000003,60,64
//
// "Factor=" in any letter case, an optional identifier without commas and
// its comma, then exactly the text "%u,%d,%d" of exponent, bit_min, bit_max.
#ifndef TOVRIK_WORKFILE_LINE_H
#define TOVRIK_WORKFILE_LINE_H

#include <stdio.h>

// A line holds at most WORK_LINE_MAX characters without its line end; a
// fetch of WORK_FETCH_CHARS characters without a line feed marks it as too
// long. Fetch buffers hold WORK_FETCH_CHARS + 1 bytes.
#define WORK_LINE_MAX 99
#define WORK_FETCH_CHARS 100
#define WORK_FETCH_BUFFER (WORK_FETCH_CHARS + 1)

// Fetches the next piece of a line into buf (WORK_FETCH_BUFFER bytes): at
// most WORK_FETCH_CHARS characters, ending after a line feed. A carriage
// return right before a line feed belongs to the line end, as text mode
// reads it, and so does one that ends the file. Returns the number of characters stored (0 at the
// end of the file); buf is NUL-terminated, and may hold NUL bytes of the file.
int work_fetch(FILE *file, char *buf);

// The rewriter's fetch: the bytes of a line as they stand, at most
// WORK_RAW_CHARS of them, ending after a line feed (a line of
// WORK_FETCH_CHARS characters and a CR LF still fits). Returns the number of
// bytes stored (0 at the end of the file).
#define WORK_RAW_CHARS (WORK_FETCH_CHARS + 2)
#define WORK_RAW_BUFFER (WORK_RAW_CHARS + 1)
int work_fetch_raw(FILE *file, char *buf);

// The characters of a raw piece without its line end (a line feed, with a
// carriage return right before it, or a carriage return that ends the file),
// as work_fetch would deliver them.
int work_raw_text_length(const char *buf, int length);

// A UTF-8 byte-order mark, which some editors put at the start of a text
// file. It belongs to no line: the reader steps over it, and the rewriter
// copies it and then reads on as if it were not there.
#define WORK_BOM "\xEF\xBB\xBF"
#define WORK_BOM_LENGTH 3

// At the start of the file: steps over a byte-order mark and returns 1, or
// leaves the file at its start and returns 0. The file must be seekable.
int work_skip_bom(FILE *file);

// Where the three numbers of an assignment line of `length` characters (no
// line end) begin: after "Factor=" with two commas in the line, after the
// first comma with three. Returns the offset, or WORK_LINE_NOT_FACTOR when
// the line does not begin with "Factor=", or WORK_LINE_BAD_COMMAS.
#define WORK_LINE_NOT_FACTOR (-1)
#define WORK_LINE_BAD_COMMAS (-2)
int work_line_numbers_start(const char *line, int length);

// The identifier of a line whose numbers begin at `start` (as
// work_line_numbers_start gives it): the text from WORK_ID_START up to the
// comma before the numbers, none in the two-comma form, and only up to a NUL
// byte in it, as the reader's C string of it ends there. Returns its length.
// The reader takes its identifier from here and the rewriter finds the line
// by it, so both see the same identifier in every line.
#define WORK_ID_START 7
int work_line_id_length(const char *line, int start);

// Whether the `length` characters at text are exactly "%u,%d,%d" of the
// three values.
int work_numbers_canonical(const char *text, int length, unsigned int exp, int bit_min,
                           int bit_max);

#endif
