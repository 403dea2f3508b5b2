// A range's checkpoints, written behind its class loop.
//
// Replacing the checkpoint waits for the disk, a millisecond or more, and
// on a machine whose cores all factor, as long again until the thread gets
// a core back; with classes of a millisecond or two the device would wait
// for the checkpoints. So a thread of its own writes them, exactly as
// save_checkpoint does (a temporary file, flushed to the disk, renamed over
// the checkpoint), while the loop goes on: the loop hands each class's
// checkpoint over, and one handed over before the one before it is begun
// takes its place. The file on disk is therefore at every moment a whole
// checkpoint of a finished class, one or two classes behind the loop at
// most, and the last one once the range is settled.
//
// The first checkpoint of a range is written there and then by the caller,
// so a directory that takes none draws its warning at the first class as
// save_checkpoint gives it. A write of the thread that fails is noted at the
// next hand-over or settle, and the range's checkpoints are then written
// there and then again until one is written. Only the first failure of such
// a run is shown, by save_checkpoint's warning; when the run is over (a
// checkpoint is written again, or the range is settled) one line counts it:
//   960 checkpoint(s) could not be written to "M60000991.ckp"
#ifndef TOVRIK_CHECKPOINT_WRITER_H
#define TOVRIK_CHECKPOINT_WRITER_H

// The checkpoint of (exp, bit_min, bit_max) after class `cls` with
// `factors` found so far, written now or soon; any warning goes to
// standard output from the calling thread.
void checkpoint_hand_over(unsigned int exp, int bit_min, int bit_max, int cls, int factors);

// Waits until every checkpoint handed over is written (or has failed, which
// it shows), and ends the range: the next hand-over begins a range again.
// To be called before the checkpoint is removed or the program ends.
void checkpoint_settle(void);

// Waits until the thread has written what was handed over, without
// showing its failures or ending the range: for the tests.
void checkpoint_wait_written(void);

#endif
