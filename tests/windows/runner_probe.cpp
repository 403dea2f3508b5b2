// A small Windows program that the harness's runner is checked against
// before any tovrik.exe exists: it prints its argv[0] and arguments, the
// program's printf formats, a variable of its environment, the bytes on its
// standard input, ends with a given exit code, kills itself as the program's
// kill points do, or waits to be killed from outside.
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <thread>

#include "platform/os_process.h"

int main(int argc, char **argv) {
  // Lines end in "\n" alone, as the program writes them.
  _setmode(1, _O_BINARY);
  const char *what = argc > 1 ? argv[1] : "";
  if (strcmp(what, "print") == 0) {
    printf("argv0=%s\n", argv[0]);
    for (int i = 2; i < argc; i++) printf("[%s]", argv[i]);
    printf("\n%llu %zu %lld %d %u %.3f %5.1f%% %08x\n", 18446744073709551615ULL, (size_t)1 << 40,
           -9223372036854775807LL - 1, -5, 4000000000u, 2.0 / 3.0, 99.25, 0xbeefu);
    return 0;
  }
  if (strcmp(what, "env") == 0 && argc > 2) {
    const char *value = getenv(argv[2]);
    printf("%s\n", value != NULL ? value : "(unset)");
    return 0;
  }
  if (strcmp(what, "stdin") == 0) {
    size_t n = 0;
    while (getchar() != EOF) n++;
    printf("%zu bytes\n", n);
    return 0;
  }
  if (strcmp(what, "exit") == 0 && argc > 2) return atoi(argv[2]);
  if (strcmp(what, "kill") == 0) {
    printf("killing %s\n", os_process_id() > 0 ? "myself" : "?");
    fflush(stdout);
    os_kill_this_process();
  }
  if (strcmp(what, "wait") == 0) {
    printf("waiting\n");
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  printf("usage: runner_probe print|env NAME|stdin|exit N|kill|wait\n");
  return 2;
}
