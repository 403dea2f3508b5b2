// The checkpoint "M<exp>.ckp": one line, sealed with a CRC-32, that lets an
// interrupted range resume after its last finished class.
//
//   50804297 67 68 4620 0.17-Win !!!TEST!!! pelvo: 3387 1 914B2712
//   exp      bit_min bit_max classes version: last_class factors crc
#ifndef TOVRIK_CHECKPOINT_H
#define TOVRIK_CHECKPOINT_H

#include <stdint.h>

// Writes the checkpoint of (exp, bit_min, bit_max) after class `cls` with
// `factors` found so far. A warning when it cannot be written.
void save_checkpoint(unsigned int exp, int bit_min, int bit_max, int cls, int factors);

// save_checkpoint without the warning: 0 when the checkpoint is written,
// 1 when it could not be (the old one, if any, is left as it was).
int write_checkpoint(unsigned int exp, int bit_min, int bit_max, int cls, int factors);

// save_checkpoint's warning for "M<exp>.ckp".
void show_checkpoint_failure(unsigned int exp);

// 1 and the last class and factor total of a valid checkpoint of exactly
// this exponent and range, else 0.
int load_checkpoint(unsigned int exp, int bit_min, int bit_max, int *cls, int *factors);

void remove_checkpoint(unsigned int exp);

// The range of "M<exp>.ckp" when it is a valid checkpoint of this version,
// of whatever range of the exponent: 1 and its bit levels, else 0.
int checkpoint_range(unsigned int exp, int *bit_min, int *bit_max);

// Whether "M<exp>.ckp" exists but is not a valid checkpoint of exactly this
// range (another range's, a bad CRC, a damaged line). Such a file is another
// run's progress, or what is left of it: it draws one WARNING that says what
// it holds, and the range runs without checkpoints so that it is kept.
// Returns 1 then, else 0.
int foreign_checkpoint(unsigned int exp, int bit_min, int bit_max);

// CRC-32, polynomial 0x04C11DB7, preset 0, most significant bit first, no
// reflection and no final inversion: "123456789" gives 0x89A1897F.
uint32_t checkpoint_crc32(const char *text, int length);

// The checkpoint's file name, and the whole line it holds.
void checkpoint_name(unsigned int exp, char *name, int size);
int checkpoint_line(char *out, int size, unsigned int exp, int bit_min, int bit_max, int cls,
                    int factors);

#endif
