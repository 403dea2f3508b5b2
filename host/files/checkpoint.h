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

// Deletes "M<exp>.ckp"; a WARNING only when one is there and stays (no
// checkpoint at all is no error).
void remove_checkpoint(unsigned int exp);

// What stood at "M<exp>.ckp" when it was not this range's checkpoint.
enum stray_checkpoint {
  STRAY_NONE,         // nothing (or this range's own): the range checkpoints as usual
  STRAY_MOVED_ASIDE,  // no valid checkpoint: moved aside, the range checkpoints as usual
  STRAY_KEPT,         // another range's (or unmovable): kept, the range runs without them
};

// For a range that load_checkpoint did not resume: deals with what is at
// "M<exp>.ckp", with one WARNING that says what it holds. Another range's
// valid checkpoint is that range's progress: it is kept, and this range runs
// without checkpoints so as not to write over it. Anything else (truncated,
// empty, a bad CRC, another version's) resumes nothing: it is moved to
// "M<exp>.ckp.damaged" (".damaged.1", ".damaged.2", ... when that is taken;
// never overwritten, never deleted), and the range checkpoints again from
// its beginning; when it cannot be moved it is kept as another range's is.
stray_checkpoint handle_stray_checkpoint(unsigned int exp, int bit_min, int bit_max);

// The range of "M<exp>.ckp" when it is a valid checkpoint of this version,
// of whatever range of the exponent: 1 and its bit levels, else 0.
int checkpoint_range(unsigned int exp, int *bit_min, int *bit_max);

// CRC-32, polynomial 0x04C11DB7, preset 0, most significant bit first, no
// reflection and no final inversion: "123456789" gives 0x89A1897F.
uint32_t checkpoint_crc32(const char *text, int length);

// The checkpoint's file name, and the whole line it holds.
void checkpoint_name(unsigned int exp, char *name, int size);
int checkpoint_line(char *out, int size, unsigned int exp, int bit_min, int bit_max, int cls,
                    int factors);

#endif
