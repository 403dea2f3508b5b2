// The settings file tovrik.ini: eleven optional key=value lines, read once
// at start-up into mystuff, each value clamped or defaulted with a warning.
// The keys of results.json.txt (JSONResults, V5UserID, ComputerID) and the
// CPU build's CPUKernels came later: settings files written before them
// lack them, so a missing line of theirs takes the default without a
// warning.
#ifndef TOVRIK_SETTINGS_H
#define TOVRIK_SETTINGS_H

#include <stdio.h>

#include "host/common/mystuff.h"

#define SETTINGS_FILE "tovrik.ini"

// Reads every key from SETTINGS_FILE in the current directory, prints the
// "Runtime options" block and fills the settings fields of mystuff.
void read_settings(mystuff_t *mystuff);

// The same from a file of another name (tests).
void read_settings_from(mystuff_t *mystuff, const char *filename);

// Lookups in a freshly opened settings file; both close it. 0 when a line
// for the key with a readable value was found and stored, 1 when not.
int settings_read_int(const char *key, int *value, FILE *file);
int settings_read_string(char *value, FILE *file);

#endif
