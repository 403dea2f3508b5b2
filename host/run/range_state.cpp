/*
 * Clears a range's state; class 0 is real, so -1 means none.
 */
#include "host/run/range_state.h"

#include <string.h>

void range_state_init(range_state *range) {
  memset(range, 0, sizeof *range);
  range->factor_class = -1;
}
