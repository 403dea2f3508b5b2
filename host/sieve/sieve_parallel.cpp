// The parallel sieve: the blocks of a class sieved by the calling thread and
// helper threads at once, and read out in order.
//
// Block b holds positions b*SIEVE_SIZE .. b*SIEVE_SIZE + SIEVE_SIZE - 1 of
// the class. Its first strikes follow from the class's start offsets,
// (k_init - b*SIEVE_SIZE) mod p, by one multiplication with p's reciprocal
// per prime; a thread that sieves the block after its last one goes on with
// the offsets that block left, as the single-threaded sieve does. Each
// sieved block is decoded at once into the ascending list of its surviving
// positions, in a ring slot of its own, and the reader copies the lists out
// into the batches in order with the single-threaded read-out's rules; the
// batches are therefore the same, whoever sieved which block.
//
// Helpers claim only blocks ahead of the reader that the ring has room for,
// and none beyond the class's bound when it is known (from the bound of the
// last batch, or from sieve_prepare_class); the reader sieves a block itself
// when no one has claimed it, as it does for the fill-up beyond the bound.
// So the helpers take cores only while the ring is not full: with kernels
// that outpace the sieve, they sieve all the time; with kernels that are
// slower, only as much as the kernels use. The open blocks are shared out
// among the waiting helpers, so that a small class is sieved by as many as
// it has blocks; only when there are more blocks than helpers (few cores,
// or a ring that has emptied) does a helper claim a run of blocks, for
// fewer first-strike computations.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/sieve/sieve.h"
#include "host/sieve/sieve_state.h"
#include "platform/os_system.h"

namespace {

struct ring_slot {
  uint32_t *positions;  // SIEVE_DECODE_ROOM entries
  int32_t count;
  uint64_t block;  // the block it holds, once ready
  bool ready;
};

// One thread's sieving state: its bit array and the first strikes of the
// block after the last one it sieved.
struct block_worker {
  uint32_t *bits;
  int32_t *offsets;
  uint64_t serial;      // the class the offsets belong to, 0 for none
  uint64_t next_block;  // the block they are the first strikes of
};

struct parallel_sieve {
  std::mutex m;
  std::condition_variable work;  // helpers: a block to claim, or stop
  std::condition_variable done;  // the reader: a block ready, or no helper busy
  std::vector<std::thread> helpers;
  block_worker workers[SIEVE_THREADS_MAX];  // [0] is the reader's
  int worker_count;
  ring_slot slots[SIEVE_RING_MAX];
  int slot_count;
  bool stopping;

  // The class. Its start offsets and template are sieve.k_init and
  // sieve.sieve_pattern, written only while no helper is busy and no
  // class is active.
  bool active;
  uint64_t serial;  // counts the classes begun
  unsigned int exp;
  uint64_t k_start;
  int sieve_primes;
  uint64_t next_claim;  // the first block no thread has claimed
  uint64_t read_block;  // the reader's block: slots of blocks before it are free
  uint64_t claim_end;   // helpers claim below this block only (the bound's block + 1)
  int busy;             // helpers sieving a claim
  int idle;             // helpers waiting for a claim
  int waiting;          // threads waiting on `done`
  uint64_t sieved;      // blocks of the class sieved so far

  // Touched by the calling thread only.
  bool runs_class;         // the current class is sieved here
  uint64_t read_position;  // the class's first position not read out
};

parallel_sieve *engine = nullptr;  // never freed: helpers may wait on it at exit
int threads_wanted = 0;            // 0: not chosen yet

int default_threads(void) {
  const char *given = getenv("TOVRIK_SIEVE_THREADS");
  int n = given != NULL && atoi(given) >= 1 ? atoi(given) : os_processor_count();
  return std::min(n, SIEVE_THREADS_MAX);
}

uint64_t claimable(const parallel_sieve *e) {
  if (!e->active) return 0;
  uint64_t end = std::min(e->read_block + (uint64_t)e->slot_count, e->claim_end);
  return e->next_claim < end ? end - e->next_claim : 0;
}

}  // namespace

// Block b's first strikes from the class's: b*SIEVE_SIZE mod p by the
// reciprocal's product.
void sieve_block_offsets(int32_t *offsets, uint64_t b, int sieve_primes) {
  const int first_index = FIRST_SIEVE_PRIME_INDEX + 3;  // as the short strides begin
  if (b == 0) {
    memcpy(offsets + first_index, sieve.k_init + first_index,
           (size_t)(sieve_primes - first_index) * sizeof(int32_t));
    return;
  }
  const uint64_t start = b * SIEVE_SIZE;
  const int32_t *primes = sieve.prime_table, *k_init = sieve.k_init;
  for (int i = first_index; i < sieve_primes; i++) {
    const uint32_t p = (uint32_t)primes[i];
    int32_t o = k_init[i] - (int32_t)sieve_mod_prime(start, i);
    offsets[i] = o + (int32_t)((uint32_t)(o >> 31) & p);
  }
}

namespace {

int sieve_block(block_worker *w, uint64_t serial, uint64_t b, int sieve_primes,
                uint32_t *positions) {
  if (w->serial != serial || w->next_block != b) sieve_block_offsets(w->offsets, b, sieve_primes);
  memcpy(w->bits, sieve.sieve_pattern, SIEVE_BYTES);
  sieve_short_strides(w->bits, w->offsets);
  sieve_long_strides(w->bits, w->offsets, sieve_primes);
  w->serial = serial;
  w->next_block = b + 1;
  return sieve_decode_block(w->bits, positions);
}

// Under the lock; returns whether a thread waits on `done` to be told.
bool publish(parallel_sieve *e, ring_slot *slot, uint64_t b, int count) {
  slot->count = count;
  slot->block = b;
  slot->ready = true;
  e->sieved++;
  return e->waiting > 0;
}

// Wake-ups are made outside the lock, and only for a thread that waits: a
// woken thread that at once has to wait for the lock, or a wake-up of no
// one, costs as much as a block's strikes of small primes.
void helper_main(parallel_sieve *e, block_worker *w) {
  std::unique_lock<std::mutex> lock(e->m);
  for (;;) {
    e->idle++;
    e->work.wait(lock, [e] { return e->stopping || claimable(e) > 0; });
    e->idle--;
    if (e->stopping) return;
    // The blocks there are, shared out among the helpers that wait: runs
    // only when there are more blocks than helpers.
    const uint64_t open = claimable(e), sharers = (uint64_t)e->idle + 1;
    const uint64_t n = std::min((open + sharers - 1) / sharers, (uint64_t)SIEVE_RUN_BLOCKS);
    const uint64_t first = e->next_claim, serial = e->serial;
    const int sieve_primes = e->sieve_primes;
    e->next_claim += n;
    e->busy++;
    // What is left to claim wakes one more helper, which does the same: the
    // wake-ups fan out instead of queueing behind one thread.
    bool wake = claimable(e) > 0 && e->idle > 0, tell = false;
    for (uint64_t b = first;;) {
      lock.unlock();
      if (wake) e->work.notify_one();
      if (tell) e->done.notify_all();
      wake = tell = false;
      if (b == first + n) {
        lock.lock();
        break;
      }
      ring_slot *slot = &e->slots[b % (uint64_t)e->slot_count];
      int count = sieve_block(w, serial, b, sieve_primes, slot->positions);
      lock.lock();
      // A new class (or the stop) waits for this claim to end: the rest of
      // the run is left unsieved.
      if (e->serial != serial || e->stopping) break;
      tell = publish(e, slot, b, count);
      b++;
    }
    e->busy--;
    if (e->waiting > 0) {
      lock.unlock();
      e->done.notify_all();
      lock.lock();
    }
  }
}

void stop_helpers(parallel_sieve *e) {
  {
    std::lock_guard<std::mutex> lock(e->m);
    e->stopping = true;
    e->active = false;
  }
  e->work.notify_all();
  for (std::thread &t : e->helpers) t.join();
  e->helpers.clear();
  std::lock_guard<std::mutex> lock(e->m);
  e->stopping = false;
  e->busy = 0;
}

void free_buffers(parallel_sieve *e) {
  for (int i = 0; i < e->worker_count; i++) {
    free(e->workers[i].bits);
    free(e->workers[i].offsets);
    e->workers[i].bits = NULL;
    e->workers[i].offsets = NULL;
  }
  for (int i = 0; i < e->slot_count; i++) {
    free(e->slots[i].positions);
    e->slots[i].positions = NULL;
  }
  e->worker_count = 0;
  e->slot_count = 0;
}

// Helpers and buffers for `threads` threads; false when the buffers cannot
// be had. Helpers that cannot be started leave their blocks to the reader.
bool ensure_threads(parallel_sieve *e, int threads) {
  if (e->worker_count == threads) return true;
  stop_helpers(e);
  free_buffers(e);
  const int slot_count = std::min(std::max(2 * threads + 2, SIEVE_RING_MIN), SIEVE_RING_MAX);
  bool ok = true;
  for (int i = 0; i < threads; i++) {
    block_worker *w = &e->workers[i];
    w->bits = (uint32_t *)malloc(SIEVE_ARRAY_WORDS * sizeof(uint32_t));
    w->offsets = (int32_t *)malloc(PRIME_TABLE_SIZE * sizeof(int32_t));
    w->serial = 0;
    w->next_block = 0;
    ok = ok && w->bits != NULL && w->offsets != NULL;
  }
  e->worker_count = threads;
  for (int i = 0; i < slot_count; i++) {
    e->slots[i].positions = (uint32_t *)malloc(SIEVE_DECODE_ROOM * sizeof(uint32_t));
    e->slots[i].block = UINT64_MAX;
    e->slots[i].ready = false;
    ok = ok && e->slots[i].positions != NULL;
  }
  e->slot_count = slot_count;
  if (!ok) {
    free_buffers(e);
    return false;
  }
  for (int i = 1; i < threads; i++) {
    try {
      e->helpers.emplace_back(helper_main, e, &e->workers[i]);
    } catch (...) {
      break;
    }
  }
  return true;
}

// The reader's wait for block b, sieving it itself when no one has claimed
// it, and helping with the next free block while a helper has it.
ring_slot *ready_block(parallel_sieve *e, std::unique_lock<std::mutex> &lock, uint64_t b) {
  ring_slot *slot = &e->slots[b % (uint64_t)e->slot_count];
  while (!(slot->ready && slot->block == b)) {
    uint64_t mine = UINT64_MAX;
    if (e->next_claim == b || claimable(e) > 0) mine = e->next_claim++;
    if (mine == UINT64_MAX) {
      e->waiting++;
      e->done.wait(lock);
      e->waiting--;
      continue;
    }
    ring_slot *into = &e->slots[mine % (uint64_t)e->slot_count];
    const uint64_t serial = e->serial;
    const int sieve_primes = e->sieve_primes;
    lock.unlock();
    int count = sieve_block(&e->workers[0], serial, mine, sieve_primes, into->positions);
    lock.lock();
    publish(e, into, mine, count);
  }
  return slot;
}

// The reader has moved on to the block of read_position: the slots before it
// are free for the helpers, and one that waits is woken.
void advance_reader(parallel_sieve *e, std::unique_lock<std::mutex> &lock) {
  uint64_t b = e->read_position / SIEVE_SIZE;
  if (b == e->read_block) return;
  e->read_block = b;
  if (e->idle > 0 && claimable(e) > 0) {
    lock.unlock();
    e->work.notify_one();
    lock.lock();
  }
}

}  // namespace

int sieve_set_threads(int count) {
  threads_wanted = count >= 1 ? std::min(count, SIEVE_THREADS_MAX) : default_threads();
  return threads_wanted;
}

bool parallel_sieve_wanted(void) {
  if (threads_wanted == 0) threads_wanted = default_threads();
  return threads_wanted > 1;
}

bool parallel_sieve_runs_class(void) { return engine != nullptr && engine->runs_class; }

void parallel_sieve_start_class(unsigned int exp, uint64_t k_start, int sieve_primes, bool ahead,
                                uint64_t last_position) {
  if (engine == nullptr) {
    engine = new parallel_sieve();
    engine->worker_count = 0;
    engine->slot_count = 0;
    engine->stopping = false;
    engine->active = false;
    engine->serial = 0;
    engine->busy = 0;
    engine->idle = 0;
    engine->waiting = 0;
    engine->runs_class = false;
  }
  parallel_sieve *e = engine;
  // The class begun ahead, with nothing read out yet: it goes on.
  if (!ahead && e->runs_class && e->exp == exp && e->k_start == k_start &&
      e->sieve_primes == sieve_primes && e->read_position == 0 &&
      e->worker_count == threads_wanted) {
    return;
  }
  {
    std::unique_lock<std::mutex> lock(e->m);
    e->active = false;
    e->serial++;
    e->waiting++;
    e->done.wait(lock, [e] { return e->busy == 0; });
    e->waiting--;
  }
  e->runs_class = false;
  if (!ensure_threads(e, threads_wanted)) {
    // Without the buffers the class is sieved the single-threaded way, from
    // its own sieve_start_class.
    if (!ahead) {
      sieve_class_offsets(exp, k_start, sieve_primes, true);
      sieve.sieve_next_bit = SIEVE_SIZE;
    }
    return;
  }
  // A class begun ahead whose self-check fails is dropped: its own
  // sieve_start_class reports the failure where it always does.
  if (!sieve_class_offsets(exp, k_start, sieve_primes, !ahead) && ahead) return;
  sieve.sieve_next_bit = SIEVE_SIZE;
  std::unique_lock<std::mutex> lock(e->m);
  e->exp = exp;
  e->k_start = k_start;
  e->sieve_primes = sieve_primes;
  e->next_claim = 0;
  e->read_block = 0;
  // Without a bound the helpers wait for the first batch's.
  e->claim_end = !ahead ? 0 : last_position / SIEVE_SIZE + 1;
  e->sieved = 0;
  for (int i = 0; i < e->slot_count; i++) e->slots[i].ready = false;
  e->active = true;
  e->runs_class = true;
  e->read_position = 0;
  const bool wake = e->idle > 0 && claimable(e) > 0;
  lock.unlock();
  if (wake) e->work.notify_all();
}

int parallel_sieve_fill_batch(int count, uint32_t *out, uint32_t last_offset) {
  parallel_sieve *e = engine;
  if (count <= 0) return 0;
  const uint64_t base = e->read_position;
  bool bounded = last_offset != UINT32_MAX;
  const uint64_t bound = base + last_offset;
  int n = 0;
  std::unique_lock<std::mutex> lock(e->m);
  const uint64_t claim_end = bounded ? bound / SIEVE_SIZE + 1 : UINT64_MAX;
  if (claim_end != e->claim_end) {
    e->claim_end = claim_end;
    if (e->idle > 0 && claimable(e) > 0) {
      lock.unlock();
      e->work.notify_all();
      lock.lock();
    }
  }
  for (;;) {
    advance_reader(e, lock);
    const uint64_t b = e->read_block, block_start = b * SIEVE_SIZE;
    const ring_slot *slot = ready_block(e, lock, b);
    lock.unlock();
    // The block's survivors from read_position on, up to the bound while it
    // holds, at most the rest of count.
    const uint32_t *list = slot->positions, *list_end = list + slot->count;
    const uint32_t *from =
        std::lower_bound(list, list_end, (uint32_t)(e->read_position - block_start));
    const bool bound_here = bounded && bound < block_start + SIEVE_SIZE;
    const uint32_t *to = list_end;
    if (bound_here) to = std::upper_bound(from, list_end, (uint32_t)(bound - block_start));
    const int take = (int)std::min<ptrdiff_t>(to - from, count - n);
    const uint32_t shift = (uint32_t)(block_start - base);
    for (int i = 0; i < take; i++) out[n + i] = from[i] + shift;
    n += take;
    bool finished = false;
    if (n == count && take > 0) {
      e->read_position = block_start + from[take - 1] + 1;
      finished = true;
    } else if (bound_here) {
      // Every position up to the bound is read out: the batch ends with the
      // block of threads that holds the last survivor.
      e->read_position = bound + 1;
      bounded = false;
      int whole_blocks = (n + THREADS_PER_BLOCK - 1) / THREADS_PER_BLOCK * THREADS_PER_BLOCK;
      if (whole_blocks < count) count = whole_blocks;
      finished = n == count;
    } else {
      e->read_position = block_start + SIEVE_SIZE;
    }
    lock.lock();
    if (finished) break;
  }
  advance_reader(e, lock);
  return n;
}

uint64_t parallel_sieve_blocks_sieved(void) {
  if (engine == nullptr) return 0;
  std::lock_guard<std::mutex> lock(engine->m);
  return engine->sieved;
}

void parallel_sieve_release(void) {
  if (engine == nullptr) return;
  stop_helpers(engine);
  free_buffers(engine);
  engine->runs_class = false;
}
