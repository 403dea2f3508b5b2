/*
 * Prints the banner and compile-time options, then loads the settings and allocates the sieve's
 * bit arrays, which device_cleanup gives back through sieve_release.
 */
#include "host/device_setup.h"

#include <stdio.h>

#include "host/settings.h"
#include "host/sieve.h"

int device_setup(int device, mystuff_t *mystuff) {
  (void)device;
  printf("tovrik v%s (%dbit built)\n\n", VERSION_STRING, (int)(sizeof(void *) * 8));
  printf("Compiletime options\n");
  printf("  THREADS_PER_BLOCK         %d\n", THREADS_PER_BLOCK);
  printf("  SIEVE_SIZE_LIMIT          %dkiB\n", SIEVE_SIZE_LIMIT);
  printf("  SIEVE_SIZE                %dbits\n", SIEVE_SIZE);
  printf("  SIEVE_SPLIT               %d\n", SIEVE_SPLIT);
  printf("  MORE_CLASSES              enabled\n");
  read_settings(mystuff);
  if (sieve_setup() != 0) {
    printf("ERROR: can't allocate the sieve's bit arrays\n");
    return 1;
  }
  // Written after read_settings, so this cap replaces whatever that call left in the field; a
  // failed sieve_setup returns before it is set.
  mystuff->sieve_primes_upper_limit = PRIME_TABLE_SIZE;
  return 0;
}

void device_cleanup(mystuff_t *mystuff) {
  (void)mystuff;
  sieve_release();
}
