// The engine context: defaults, shutdown and alias lookup.
#include "engine4/context4.h"

#include <cstdarg>
#include <cstring>

#include "base/names.h"
#include "engine4/data4.h"
#include "engine4/expr4.h"

// Puts a context into its starting state, later closes its data files and frees its pools, and
// finds an open file by alias. The functions share the context's data_files list and its
// error_code. Initialisation must come first, and it zeroes the list and pool pointers without
// releasing anything, so a context in use has to go through shutdown before it is initialised
// again.
void u4engine_init(EngineContext* context) {
  memset(context, 0, sizeof *context);
  u4copy_text(context->date_picture, "MM/DD/YY", sizeof context->date_picture);
  context->duplicate_action = R4_UNIQUE_CONTINUE;
  context->block_growth = 10;
  context->data_file_growth = 5;
  context->index_file_growth = 5;
  context->tag_growth = 10;
  context->data_file_first = 5;
  context->block_first = 10;
  context->index_file_first = 5;
  context->tag_first = 10;
  context->field_name_error = 1;
  context->go_error = 1;
  context->open_error = 1;
  context->read_lock = 1;
  context->skip_error = 1;
  context->tag_name_error = 1;
  context->lock_wait = 1;
  context->auto_open = 1;
}

int u4engine_shutdown(EngineContext* context, int* dropped) {
  d4close_every(context, dropped);
  u4pool_release(context->index_file_pool);
  context->index_file_pool = nullptr;
  u4pool_release(context->data_file_pool);
  context->data_file_pool = nullptr;
  u4pool_release(context->tag_pool);
  context->tag_pool = nullptr;
  // The evaluator's shared work buffer (its recorded size goes back to 0).
  e4release_work(context);
  return context->error_code;
}

// The loop goes on to the next file whatever a close returns. The result is read from error_code
// at the end, so an error recorded before the call also gives -1.
int d4close_every(EngineContext* context, int* dropped) {
  if (dropped != nullptr) *dropped = 0;
  ListNode* node = u4list_first(&context->data_files);
  while (node != nullptr) {
    // Closing removes the file from the list, so its successor is taken first.
    ListNode* next = u4list_next(&context->data_files, node);
    // The cast holds only while link stays the first member of DataFile.
    DataFile* data_file = reinterpret_cast<DataFile*>(node);
    if (dropped != nullptr) *dropped += d4save_or_drop(data_file);
    d4close_dbf(data_file);
    node = next;
  }
  return context->error_code < 0 ? -1 : 0;
}

// Null means either no match or an error already recorded; error_code tells them apart. The name
// is upper-cased first, so "customer" finds the alias "CUSTOMER".
DataFile* d4alias_lookup(EngineContext* context, const char* name) {
  if (context->error_code < 0) return nullptr;
  char wanted[12];
  u4copy_text(wanted, name, sizeof wanted);
  ascii_upper(wanted);
  for (ListNode* n = u4list_first(&context->data_files); n != nullptr; n = u4list_next(&context->data_files, n)) {
    DataFile* data_file = reinterpret_cast<DataFile*>(n);
    // Both calls are bounded by the field's 11 bytes, so an alias that fills it without a NUL is
    // not read past its end.
    if (strncmp(data_file->alias, wanted, sizeof data_file->alias) == 0 &&
        strnlen(data_file->alias, sizeof data_file->alias) == strlen(wanted))
      return data_file;
  }
  return nullptr;
}
