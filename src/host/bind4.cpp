// The host interface bound to the dBASE IV engine, and the library's export.
#include <cstring>

#include "base/memory.h"
#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/field4.h"
#include "engine4/index4.h"
#include "engine4/memo4.h"
#include "expr/convert.h"
#include "host/dispatch.h"
#include "koltdb.h"

namespace {

EngineContext engine_context;  // module data: zero at load, set up by function 26

DataFile* data_file_of(HostSlot* slot) { return static_cast<DataFile*>(slot->data_file); }

int engine_init(HostState*) {
  u4engine_init(&engine_context);
  // These conditions come back as plain results that the host functions map.
  engine_context.field_name_error = 0;
  engine_context.go_error = 0;
  engine_context.open_error = 0;
  engine_context.skip_error = 0;
  engine_context.tag_name_error = 0;
  return 0;
}

int engine_shutdown(HostState*) {
  int dropped = 0;
  u4engine_shutdown(&engine_context, &dropped);
  return dropped;
}

void engine_clear_error(HostState*) { engine_context.error_code = 0; }

void engine_lock_wait(HostState*, int16_t lock_wait) { engine_context.lock_wait = lock_wait; }

bool engine_open(HostState*, const char* name, HostSlot* slot) {
  DataFile* data_file = d4open_dbf(&engine_context, name);
  if (!data_file) return false;
  slot->data_file = data_file;
  return true;
}

// A change that another program's lock keeps out (after the slot's lock wait) is not
// dropped: the file stays open with the change pending, so that the program can try
// again, or give up knowingly with function 27.
int engine_close(HostState*, HostSlot* slot) {
  DataFile* data_file = data_file_of(slot);
  if (d4save_current(data_file) == R4_LOCKED && d4changed(data_file)) return HOST_LOCK_TIMEOUT;
  return d4close_dbf(data_file);
}

// How an engine result reaches the host, by function. The host error numbers are those
// the host interface fixes for each function: a go fails as "No current record" whatever
// stopped it (a record past the end, a lock not obtained in time, a failing disk), an
// append, a lock or a memo that cannot be read as "Vantrel error". Functions whose 0
// already says "no" (skip, top, seek) set no error for it; a skip or top that fails
// (an engine error: a read or write that failed, a damaged file) sets error 13, so that
// it is not taken for the end of the file.
struct ResultRule {
  int16_t function;
  int16_t failure;       // host error of a failure; 0 for none
  int16_t also_success;  // a second engine result that succeeds (skip: stopped at the first record)
  int16_t plain_no;      // a positive engine result that is a plain "no" (lock: held elsewhere)
  int16_t error_failure; // host error of a negative engine result where `failure` is 0
};

constexpr ResultRule kResultRules[] = {
    {HF_SELECT_INDEX, HOST_INDEX, 0, 0, 0},
    {HF_GO, HOST_NO_RECORD, 0, 0, 0},
    {HF_SEEK, 0, 0, 0, 0},
    {HF_FIELD_NUMBER, HOST_FIELD_NAME, 0, 0, 0},
    {HF_GET_FIELD, HOST_ENGINE, 0, 0, 0},   // a memo that cannot be read
    {HF_PUT_FIELD, HOST_MEMORY, 0, 0, 0},   // a memo text that cannot be taken
    {HF_APPEND, HOST_ENGINE, 0, 0, 0},
    {HF_SKIP, 0, R4_BOF, 0, HOST_ENGINE},
    {HF_LOCK, HOST_ENGINE, 0, R4_LOCKED, 0},
    {HF_UNLOCK, HOST_NO_RECORD, 0, 0, 0},
    {HF_TOP, 0, 0, 0, HOST_ENGINE},
};

// The rules by function number, looked up on every call without a search.
struct RuleIndex {
  const ResultRule* by_function[HF_RECALL + 1];
};

constexpr RuleIndex make_rule_index() {
  RuleIndex index{};
  for (const ResultRule& rule : kResultRules) index.by_function[rule.function] = &rule;
  return index;
}

constexpr RuleIndex kRuleIndex = make_rule_index();

const ResultRule* rule_of(int function) {
  return function >= 0 && function <= HF_RECALL ? kRuleIndex.by_function[function] : nullptr;
}

// A failure of the function: its host error (if it has one) and the result 0.
int32_t failed(HostState* state, int function) {
  const ResultRule* rule = rule_of(function);
  if (rule != nullptr && rule->failure != 0) host_set_error(state, rule->failure);
  return 0;
}

// The host result of an engine result: -1 for success, else a failure or a plain "no".
int32_t result_of(HostState* state, int function, int engine_result) {
  const ResultRule* rule = rule_of(function);
  if (engine_result == 0 || (rule != nullptr && rule->also_success != 0 && engine_result == rule->also_success))
    return -1;
  if (rule != nullptr && rule->plain_no != 0 && engine_result == rule->plain_no) return 0;
  if (rule != nullptr && rule->error_failure != 0 && engine_result < 0) host_set_error(state, rule->error_failure);
  return failed(state, function);
}

// Reads the arguments of functions 7 and 8: the field, or null with error 3, 8 or 9.
Field* field_with_text(HostState* state, HostArgs* args, void** str) {
  int16_t file = 0, index = 0;
  int32_t type_code = host_read_field_args(args, &file, &index, str);
  HostSlot* slot = host_check_file(state, file);
  if (!slot) return nullptr;
  Field* field = d4field_at(data_file_of(slot), index);
  if (!field) {
    host_set_error(state, HOST_FIELD_INDEX);
    return nullptr;
  }
  if (type_code != HT_STRING) {
    host_set_error(state, HOST_DATA_TYPE);
    return nullptr;
  }
  return field;
}

int32_t get_field(HostState* state, HostArgs* args) {
  void* str = nullptr;
  Field* field = field_with_text(state, args, &str);
  if (!field) return 0;
  if (f4field_type(field) != 'M')
    return host_field_get(state, str, f4field_type(field), f4data(field), f4field_length(field));
  const char* text = f4get_any_text(field);
  if (!text) return failed(state, HF_GET_FIELD);
  int length = field->memo_entry ? field->memo_entry->length : static_cast<int>(strlen(text));
  host_bytes_out(str, text, length);
  return -1;
}

// A table the system lets this program only read: the functions that would change it
// fail with "Vantrel error" and leave the record buffer as it was.
bool refused_read_only(HostState* state, const DataFile* data_file) {
  if (!d4read_only(data_file)) return false;
  host_set_error(state, HOST_ENGINE);
  return true;
}

int32_t put_field(HostState* state, HostArgs* args) {
  void* str = nullptr;
  Field* field = field_with_text(state, args, &str);
  if (!field) return 0;
  if (refused_read_only(state, field->data_file)) return 0;
  int type = f4field_type(field);
  if (type == 'M') {
    int length = 0;
    char* copy = host_string_copy(state, str, &length);
    if (!copy) return 0;
    int result = m4set_text(field, copy, static_cast<uint32_t>(length));
    u4free(copy);
    if (result != 0 && result != E4_MEMORY) {  // a memo file this library may not write
      host_set_error(state, HOST_ENGINE);
      return 0;
    }
    return result_of(state, HF_PUT_FIELD, result);
  }
  // Marked changed even when the value or its type is refused; the bytes stay as they were.
  char* bytes = f4data_changing(field);
  return host_field_put(state, str, type, bytes, f4field_length(field), f4field_decimals(field));
}

int32_t seek(HostState* state, DataFile* data_file, HostArgs* args) {
  int16_t type_code = host_arg16(args);
  void* str = host_arg_string(args);
  if (type_code != HT_STRING) {
    host_set_error(state, HOST_DATA_TYPE);
    return 0;
  }
  Tag* tag = d4current_tag(data_file);
  if (!tag) {
    host_set_error(state, HOST_INDEX);
    return 0;
  }
  char key[HOST_KEY_LIMIT];
  int result;
  switch (tag->key_type) {
    case 'C':
      host_string_in(key, HOST_KEY_LIMIT, str);
      result = d4find_text(data_file, key);
      break;
    case 'D':
      if (!host_date_in(state, key, str)) return 0;
      key[8] = '\0';
      result = d4find_text(data_file, key);
      break;
    case 'N':
      host_string_in(key, HOST_KEY_LIMIT, str);
      result = d4find_number(data_file, decimal_text_to_double(key));
      break;
    default:
      host_set_error(state, HOST_DATA_TYPE);
      return 0;
  }
  return result_of(state, HF_SEEK, result);  // R4_FOUND is 0: only an equal key succeeds
}

int32_t field_info(int function, DataFile* data_file, HostArgs* args) {
  int16_t index = host_arg16(args);
  void* str = (function == HF_FIELD_NAME || function == HF_FIELD_TYPE) ? host_arg_string(args) : nullptr;
  Field* field = d4field_at(data_file, index);
  if (!field) return 0;
  return host_field_info(function, str, f4field_name(field), f4field_type(field), f4field_length(field),
                         f4field_decimals(field));
}

int32_t engine_run(HostState* state, int function, int file, HostArgs* args) {
  if (function == HF_GET_FIELD) return get_field(state, args);
  if (function == HF_PUT_FIELD) return put_field(state, args);
  DataFile* data_file = data_file_of(&state->slots[file - 1]);
  switch (function) {
    case HF_SELECT_INDEX: {
      char name[HOST_NAME_LIMIT];
      host_string_in(name, HOST_NAME_LIMIT, host_arg_string(args));
      // A blank name returns to record order.
      if (name[strspn(name, " ")] == '\0') {
        d4use_tag(data_file, nullptr);
        return -1;
      }
      Tag* tag = d4tag_by_name(data_file, name);
      if (!tag) return failed(state, function);
      d4use_tag(data_file, tag);
      return -1;
    }
    case HF_GO:
      return result_of(state, function, d4goto_record(data_file, host_arg32(args)));
    case HF_SEEK:
      return seek(state, data_file, args);
    case HF_FIELD_NUMBER: {
      char name[HOST_NAME_LIMIT];
      host_string_in(name, HOST_NAME_LIMIT, host_arg_string(args));
      int index = d4field_index(data_file, name);
      if (index <= 0) return failed(state, function);
      return static_cast<int32_t>((static_cast<uint32_t>(file) << 16) | static_cast<uint32_t>(index));
    }
    case HF_APPEND: {
      if (refused_read_only(state, data_file)) return 0;
      int result = d4add_prepare(data_file, 0);
      if (result == 0) result = d4add_record(data_file);
      return result_of(state, function, result);
    }
    case HF_DELETE:
      if (refused_read_only(state, data_file)) return 0;
      d4mark_deleted(data_file);
      return -1;
    case HF_DELETED:
      return d4is_deleted(data_file) ? -1 : 0;
    case HF_RECORD_COUNT: {
      int32_t count = d4count_records(data_file);
      return count < 0 ? 0 : count;
    }
    case HF_RECORD_NUMBER:
      return d4current_record(data_file);
    case HF_SKIP:
      return result_of(state, function, d4move_by(data_file, host_arg32(args)));
    case HF_LOCK: {
      int32_t n = host_arg32(args);
      return result_of(state, function, n > 0 ? d4claim_record(data_file, n) : d4claim_file(data_file));
    }
    case HF_UNLOCK: {
      int32_t n = host_arg32(args);
      return result_of(state, function, n > 0 ? d4release_record(data_file, n) : d4release_file(data_file));
    }
    case HF_FIELD_COUNT:
      return d4field_count(data_file);
    case HF_FIELD_NAME: case HF_FIELD_TYPE: case HF_FIELD_LENGTH: case HF_FIELD_DECIMALS:
      return field_info(function, data_file, args);
    case HF_TOP:
      return result_of(state, function, d4to_first(data_file));
    case HF_RECALL:
      if (refused_read_only(state, data_file)) return 0;
      d4unmark_deleted(data_file);
      return -1;
    default:
      host_set_error(state, HOST_FUNCTION);
      return 0;
  }
}

const HostEngine engine4_binding = {
    engine_init, engine_shutdown, engine_clear_error, nullptr,
    engine_lock_wait, engine_open, engine_close, engine_run,
};

HostState host_state = {0, 0, {}, &engine4_binding, 0};

}  // namespace

HOST_EXPORT_ENTRY(host_state)
