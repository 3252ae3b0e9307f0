// The engine context: defaults, shutdown, alias lookup and the error routines.
#include "engine4/context4.h"

#include <cstdarg>
#include <cstring>

#include "engine4/data4.h"
#include "engine4/expr4.h"
#include "expr/convert.h"
#include "platform/platform.h"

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

int u4engine_shutdown(EngineContext* context) {
  d4close_every(context);
  u4pool_release(context->index_file_pool);
  context->index_file_pool = nullptr;
  u4pool_release(context->data_file_pool);
  context->data_file_pool = nullptr;
  u4pool_release(context->tag_pool);
  context->tag_pool = nullptr;
  // The evaluator's shared work buffer (its recorded size goes back to 0).
  e4release_work();
  return context->error_code;
}

int d4close_every(EngineContext* context) {
  ListNode* node = u4list_first(&context->data_files);
  while (node != nullptr) {
    // Closing removes the file from the list, so its successor is taken first.
    ListNode* next = u4list_next(&context->data_files, node);
    d4close_dbf(reinterpret_cast<DataFile*>(node));
    node = next;
  }
  return context->error_code < 0 ? -1 : 0;
}

DataFile* d4alias_lookup(EngineContext* context, const char* name) {
  if (context->error_code < 0) return nullptr;
  char wanted[12];
  u4copy_text(wanted, name, sizeof wanted);
  c4to_upper(wanted);
  for (ListNode* n = u4list_first(&context->data_files); n != nullptr; n = u4list_next(&context->data_files, n)) {
    DataFile* data_file = reinterpret_cast<DataFile*>(n);
    if (strncmp(data_file->alias, wanted, sizeof data_file->alias) == 0 &&
        strnlen(data_file->alias, sizeof data_file->alias) == strlen(wanted))
      return data_file;
  }
  return nullptr;
}

int u4report_error(EngineContext* context, int code, ...) {
  // The descriptive texts name what failed for the caller's benefit; nothing is shown.
  context->error_code = static_cast<int16_t>(code);
  return code;
}

int u4swap_error(EngineContext* context, int code) {
  int previous = context->error_code;
  context->error_code = static_cast<int16_t>(code);
  return previous;
}

void u4fatal(int code, ...) {
  static const char prefix[] = "Vantrel Fatal Error ";
  char message[sizeof prefix + 16];
  memcpy(message, prefix, sizeof prefix - 1);
  char* digits = message + sizeof prefix - 1;
  c4long_to_text(code, digits, 6);
  digits[6] = 0;
  plat_fatal_exit(message);
}
