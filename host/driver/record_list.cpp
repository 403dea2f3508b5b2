/*
 * Fills the caller's list with pointers to the shared writer objects, the JSON one only when
 * json_results is exactly 1.
 */
#include "host/driver/record_list.h"

#include "host/run/results.h"
#include "host/run/results_json.h"

void list_record_writers(const settings *s, writer_list *writers) {
  writers->count = 0;
  writers->writer[writers->count++] = &results_txt_writer;
  if (s->json_results == 1) writers->writer[writers->count++] = &results_json_writer;
}
