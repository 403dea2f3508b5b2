// results.json.txt: one JSON object a line for every range a normal run
// finishes, next to its summary in results.txt, for a client that submits
// results to the project's server.
//
//   {"exponent": 60000991, "worktype": "TF", "status": "F", "bitlo": 37, "bithi": 38,
//    "rangecomplete": true, "factors": ["162362681647", "176282911559"], "program":
//    {"name": "tovrik", "version": "0.17-Win", "version_line": "0.17-Win !!!TEST!!! pelvo",
//    "kernel": "75bit_mul32"}, "os": {"os": "Linux", "architecture": "x86_64"},
//    "timestamp": "2024-05-01 12:34:56", "user": "anna", "computer": "attic",
//    "aid": "0123456789ABCDEF0123456789ABCDEF"}
//
// (one line in the file). "version" is one word of the version line, for a
// client that splits "name version" at its spaces (host/run/version_word.h),
// and "version_line" the line as the banner and results.txt show it; "os"
// names the system and the machine (host/common/os_identity.h).
// "status" is "F" when the range has factors, else
// "NF", and only "F" has "factors": every factor known by its decimal text,
// in ascending order. "rangecomplete" is false when StopAfterFactor=2 ended
// the range after a factor's class, the summary's "(partially tested)".
// "user", "computer" and "aid" are there only when they are known: the
// settings V5UserID and ComputerID, and the work-file line's identifier
// unless it is "", "N/A" or "0". The timestamp is UTC.
//
// The factors found before a restart come back from the checkpoint's side
// file (host/files/range_factors.h).
#ifndef TOVRIK_RESULTS_JSON_H
#define TOVRIK_RESULTS_JSON_H

#include <time.h>

#include "host/common/os_identity.h"
#include "host/files/results_file.h"
#include "host/run/record_writer.h"

// The longest line: every field at its longest (the version line being
// VERSION_STRING), each character of the texts escaped as \uXXXX.
#define RESULTS_JSON_LINE_MAX 8192

// The record writer of results.json.txt, listed with JSONResults=1.
extern const record_writer results_json_writer;

// The JSON line of a finished range, with its line end, as this program
// (VERSION_STRING) on this system writes it. Returns its length.
int format_results_json(char *out, int size, const range_result *range, const char *timestamp);

// The same line for any version line and system, for the tests to fix what
// the machine would otherwise decide. Returns its length (>= size when out
// was too small: it is then cut short, still NUL-terminated).
int format_results_json_for(char *out, int size, const range_result *range, const char *timestamp,
                            const char *version_line, const os_identity *os);

// text as a JSON string, quotes included: '"' and '\' escaped, control
// characters as \u00XX, valid UTF-8 as it stands and every byte of anything
// else as \ufffd, so that the line is valid JSON whatever the work file or
// the settings hold. Returns the length written (out is cut short, still
// NUL-terminated, when size is too small).
int json_string(char *out, int size, const char *text);

// "YYYY-MM-DD HH:MM:SS" of t in UTC.
void format_utc_timestamp(char *out, int size, time_t t);

// Whether an assignment identifier names an assignment: not "", "N/A" (in
// any letter case) or "0", which the work file uses for none.
int assignment_id_given(const char *assignment_id);

#endif
