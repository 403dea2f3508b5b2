// The record writers of a run: results.txt always, results.json.txt with
// JSONResults=1, in that order.
#ifndef TOVRIK_RECORD_LIST_H
#define TOVRIK_RECORD_LIST_H

#include "host/files/settings.h"
#include "host/run/record_writer.h"

void list_record_writers(const settings *s, writer_list *writers);

#endif
