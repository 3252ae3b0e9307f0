// The host interface bound to the dBASE III engine, and the library's export. A slot
// holds its data file; every call on a file first makes that data file the engine's
// selected one.
#include <cstring>

#include "base/memory.h"
#include "engine3/context3.h"
#include "engine3/data3.h"
#include "engine3/field3.h"
#include "engine3/index3.h"
#include "engine3/memo3.h"
#include "expr/convert.h"
#include "host/dispatch.h"
#include "koltdb.h"

namespace {

Engine3Context engine_context;  // module data: zero at load, set up by function 26

DataFile3* data_file_of(HostSlot* slot) { return static_cast<DataFile3*>(slot->data_file); }

// The engine takes only 0 (one attempt) and 1 (retry for a second). A slot that asked
// for no wait gets 0; any other slot the engine's wait of 1, so that one slot's choice
// never carries over to another slot's calls.
void pass_wait(int16_t lock_wait) { d4set_lock_wait(&engine_context, lock_wait == 0 ? 0 : 1); }

int engine_init(HostState*) {
  d4engine_init(&engine_context);
  if (d4engine_start(&engine_context, 3, 3, 10, 1024, 0) != 0) {
    d4engine_stop(&engine_context);
    return HOST_MEMORY;
  }
  return 0;
}

// Nonzero when a file could not be closed cleanly (its pending change was dropped).
int engine_shutdown(HostState*) { return d4engine_stop(&engine_context) != 0 ? 1 : 0; }

bool engine_select(HostState*, HostSlot* slot) {
  d4choose(&engine_context, data_file_of(slot));
  if (d4selected(&engine_context) != data_file_of(slot) || data_file_of(slot) == nullptr) return false;
  pass_wait(slot->lock_wait);  // functions 7 and 8 pass no file number of their own
  return true;
}

void engine_lock_wait(HostState*, int16_t lock_wait) { pass_wait(lock_wait); }

bool engine_open(HostState*, const char* name, HostSlot* slot) {
  DataFile3* data_file = d4open_file(&engine_context, name);
  if (data_file == nullptr) return false;
  slot->data_file = data_file;
  return true;
}

int engine_close(HostState* state, HostSlot* slot) {
  if (d4selected(&engine_context) != data_file_of(slot) || data_file_of(slot) == nullptr) return -1;
  if (d4close_file(&engine_context) == 0) return 0;
  host_set_error(state, HOST_ENGINE);  // closed all the same: function 2 returns -1
  // A change that another program's lock keeps from the file leaves the file open
  // ("Record lock timeout", as in the dBASE IV library).
  return d4is_open(&engine_context, data_file_of(slot)) ? HOST_LOCK_TIMEOUT : -1;
}

// The field of functions 7 and 8, with the file made the selected one: its reference and
// position, or -1 with error 3, 8 or 9.
int32_t field_with_text(HostState* state, HostArgs* args, void** str) {
  int16_t file = 0, index = 0;
  int32_t type_code = host_read_field_args(args, &file, &index, str);
  if (!host_check_file(state, file)) return -1;
  int32_t ref = f4by_number(&engine_context, index);
  if (ref < 0) {
    host_set_error(state, HOST_FIELD_INDEX);
    return -1;
  }
  if (type_code != HT_STRING) {
    host_set_error(state, HOST_DATA_TYPE);
    return -1;
  }
  return ref;
}

int32_t get_memo(HostState* state, int32_t ref, void* str) {
  // A string of 65,535 characters needs one byte more than a u4alloc block holds.
  uint32_t size = static_cast<uint32_t>(host_string_length(str)) + 1;
  void* bytes = nullptr;
  uint32_t capacity = 0;
  if (u4grow_array(nullptr, &bytes, &capacity, 1, size) != 0) {
    host_set_error(state, HOST_MEMORY);
    return 0;
  }
  char* buffer = static_cast<char*>(bytes);
  int32_t length =
      m4read_text(&engine_context, ref & 0xFFFF, d4selected(&engine_context), d4current_record(&engine_context), buffer, size);
  // A failed read shows no text rather than what the string held before.
  host_string_out(str, buffer, length > 0 ? length : 0);
  if (length <= 0) host_string_out(str, "", 0);
  u4free(buffer);
  if (length < 0) {
    host_set_error(state, HOST_ENGINE);
    return 0;
  }
  return -1;
}

int32_t put_memo(HostState* state, int32_t ref, void* str) {
  int length = 0;
  char* copy = host_string_copy(state, str, &length);
  if (!copy) return 0;
  int32_t written =
      m4write_text(&engine_context, ref & 0xFFFF, d4selected(&engine_context), d4current_record(&engine_context), copy, static_cast<uint32_t>(length));
  u4free(copy);
  if (written < 0) {
    host_set_error(state, HOST_ENGINE);
    return 0;
  }
  return -1;
}

int32_t get_field(HostState* state, HostArgs* args) {
  void* str = nullptr;
  int32_t ref = field_with_text(state, args, &str);
  if (ref < 0) return 0;
  if (f4type(&engine_context, ref) == 'M') return get_memo(state, ref, str);
  return host_field_get(state, str, f4type(&engine_context, ref), f4pointer(&engine_context, ref), f4width(&engine_context, ref));
}

int32_t put_field(HostState* state, HostArgs* args) {
  void* str = nullptr;
  int32_t ref = field_with_text(state, args, &str);
  if (ref < 0) return 0;
  if (f4type(&engine_context, ref) == 'M') return put_memo(state, ref, str);
  if (d4writable(&engine_context) != 0) {
    host_set_error(state, HOST_ENGINE);
    return 0;
  }
  int32_t result = host_field_put(state, str, f4type(&engine_context, ref), f4pointer(&engine_context, ref), f4width(&engine_context, ref), f4decimals(&engine_context, ref));
  if (result != 0) d4selected(&engine_context)->changed = 1;
  return result;
}

int32_t select_index(HostState* state, HostArgs* args) {
  char name[HOST_NAME_LIMIT];
  // A name longer than the engine takes is no index: refused before anything changes.
  if (!host_name_in(name, host_arg_string(args))) {
    host_set_error(state, HOST_INDEX);
    return 0;
  }
  // A blank name returns to record order, as in the dBASE IV library.
  bool blank = name[strspn(name, " ")] == '\0';
  NdxIndex* index = nullptr;
  if (!blank) {
    index = i4find_open(&engine_context, name);
    if (index == nullptr) index = i4open_file(&engine_context, name);
  }
  if (i4choose(&engine_context, index) != 0) {
    host_set_error(state, HOST_ENGINE);  // the index chosen before could not be written
    return 0;
  }
  if (blank) return -1;
  if (index == nullptr || d4selected(&engine_context)->selected_index != index) {
    host_set_error(state, HOST_INDEX);
    return 0;
  }
  return -1;
}

int32_t seek(HostState* state, HostArgs* args) {
  int16_t type_code = host_arg16(args);
  void* str = host_arg_string(args);
  if (type_code != HT_STRING) {
    host_set_error(state, HOST_DATA_TYPE);
    return 0;
  }
  NdxIndex* index = i4selected(&engine_context);
  if (i4choose(&engine_context, index) != 0) {
    host_set_error(state, HOST_ENGINE);
    return 0;
  }
  if (index == nullptr) {
    host_set_error(state, HOST_INDEX);
    return 0;
  }
  char key[HOST_KEY_LIMIT];
  int result;
  switch (i4key_type(index)) {
    case 'C':
      host_string_in(key, HOST_KEY_LIMIT, str);
      result = d4seek_text(&engine_context, key);
      break;
    case 'D':
      if (!host_date_in(state, key, str)) return 0;
      key[8] = '\0';
      result = d4seek_text(&engine_context, key);
      break;
    case 'F':
    case 'N':
      host_string_in(key, HOST_KEY_LIMIT, str);
      result = d4seek_number(&engine_context, decimal_text_to_double(key));
      break;
    default:
      host_set_error(state, HOST_DATA_TYPE);
      return 0;
  }
  // A failed search (a lock held elsewhere, a damaged index) is no "not found".
  if (result < 0) host_set_error(state, HOST_ENGINE);
  return result == 0 ? -1 : 0;
}

// Moves whose engine failures (negative results) are errors, not "no record".
int32_t moved(HostState* state, int result, bool first_stop_counts) {
  if (result == 0 || (first_stop_counts && result == D3_BOF)) return -1;
  if (result < 0) host_set_error(state, HOST_ENGINE);
  return 0;
}

int32_t set_mark(HostState* state, bool deleted) {
  DataFile3* data_file = d4selected(&engine_context);
  // At end of file there is no record to mark.
  if (data_file->eof) return -1;
  int32_t n = d4current_record(&engine_context);
  int result = deleted ? d4mark_deleted(&engine_context, n) : d4mark_recalled(&engine_context, n);
  if (result < 0) {
    host_set_error(state, HOST_ENGINE);
    return 0;
  }
  return -1;
}

int32_t field_info(int function, HostArgs* args) {
  int16_t index = host_arg16(args);
  void* str = (function == HF_FIELD_NAME || function == HF_FIELD_TYPE) ? host_arg_string(args) : nullptr;
  int32_t ref = f4by_number(&engine_context, index);
  if (ref < 0) return 0;
  return host_field_info(function, str, f4name(&engine_context, ref), f4type(&engine_context, ref), f4width(&engine_context, ref), f4decimals(&engine_context, ref));
}

int32_t engine_run(HostState* state, int function, int file, HostArgs* args) {
  if (function == HF_GET_FIELD) return get_field(state, args);
  if (function == HF_PUT_FIELD) return put_field(state, args);
  switch (function) {
    case HF_SELECT_INDEX:
      return select_index(state, args);
    case HF_GO:
      if (d4goto_record(&engine_context, host_arg32(args)) != 0) {
        host_set_error(state, HOST_NO_RECORD);
        return 0;
      }
      return -1;
    case HF_SEEK:
      return seek(state, args);
    case HF_FIELD_NUMBER: {
      char name[HOST_NAME_LIMIT];
      host_string_in(name, HOST_NAME_LIMIT, host_arg_string(args));
      int32_t ref = f4ref(&engine_context, name);
      if (ref < 0) {
        host_set_error(state, HOST_FIELD_NAME);
        return 0;
      }
      // The host's own file number: engine references and slots need not agree.
      return static_cast<int32_t>((static_cast<uint32_t>(file) << 16) | static_cast<uint32_t>((ref & 0xFFFF) + 1));
    }
    case HF_APPEND:
      if (d4add_record(&engine_context) != 0) {
        host_set_error(state, HOST_ENGINE);
        return 0;
      }
      return -1;
    case HF_DELETE:
      return set_mark(state, true);
    case HF_RECALL:
      return set_mark(state, false);
    case HF_DELETED:
      return d4is_deleted(&engine_context) == 1 ? -1 : 0;
    case HF_RECORD_COUNT: {
      int32_t count = d4record_count(&engine_context);
      return count < 0 ? 0 : count;
    }
    case HF_RECORD_NUMBER:
      return d4current_record(&engine_context);
    case HF_SKIP:
      return moved(state, d4move(&engine_context, host_arg32(args)), true);
    case HF_LOCK: {
      int32_t n = host_arg32(args);
      if (d4lock(&engine_context, n > 0 ? n : -1, 1) != 0) {
        host_set_error(state, HOST_ENGINE);
        return 0;
      }
      return -1;
    }
    case HF_UNLOCK: {
      int32_t n = host_arg32(args);
      if (d4unlock(&engine_context, n > 0 ? n : -1) != 0) {
        host_set_error(state, HOST_NO_RECORD);
        return 0;
      }
      return -1;
    }
    case HF_FIELD_COUNT:
      return f4count(&engine_context);
    case HF_FIELD_NAME: case HF_FIELD_TYPE: case HF_FIELD_LENGTH: case HF_FIELD_DECIMALS:
      return field_info(function, args);
    case HF_TOP:
      return moved(state, d4first_record(&engine_context), false);
    default:
      host_set_error(state, HOST_FUNCTION);
      return 0;
  }
}

const HostEngine engine3_binding = {
    engine_init, engine_shutdown, nullptr, engine_select,
    engine_lock_wait, engine_open, engine_close, engine_run,
};

HostState host_state = {0, 0, {}, &engine3_binding, 0};

}  // namespace

HOST_EXPORT_ENTRY(host_state)
