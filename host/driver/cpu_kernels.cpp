#include "host/driver/cpu_kernels.h"

#include <stdio.h>

#include "gpu/cpu_features.h"
#include "gpu/kernel_table.h"

int settle_cpu_kernels(int requested) {
  const cpu_feature_mask features = cpu_features();
  int used = requested;
  const cpu_family_info *asked = cpu_family_by_setting(requested);
  if (asked != NULL && (asked->needs & ~features) != 0) {
    printf(
        "WARNING: CPUKernels=%d asks for the %s kernels, but this CPU lacks %s; using the "
        "default (1)\n",
        requested, asked->name, cpu_feature_names(asked->needs & ~features).text);
    asked = NULL;
    used = 1;
  }
  if (used == 0) {
    kernel_features_limit(CPU_FEATURES_ALL);
    printf("  CPU kernels               none, the GPU kernels run on the workers\n");
    return used;
  }
  // Asked for, a family's kernels may use what it needs and no more: the
  // kernels of the families before it stay its fallback.
  kernel_features_limit(asked != NULL ? asked->needs : (cpu_feature_mask)CPU_FEATURES_ALL);
  const cpu_family_info *in_use = asked != NULL ? asked : cpu_family_best(features);
  printf("  CPU kernels               %s\n", in_use->name);
  return used;
}
