// The dispatcher: the initialised state, the file-number check, the last error and its
// messages, and the functions every library handles alike.
#include "host/dispatch.h"

#include <cstring>

namespace {

// Indexed directly by host error number, so the order must follow the HOST_ error constants. A
// list too short for the array would leave null pointers at its end.
const char* const kMessages[HOST_ENGINE + 1] = {
    "",
    "Open file limit",
    "Could not open file",
    "Bad file index",
    "Bad function number",
    "Out of memory",
    "No current record",
    "Field name not found",
    "Bad field index",
    "Bad data type",
    "Bad date format",
    "Record lock timeout",
    "Index not found",
    "Vantrel error",
};

// Functions that take no file number in second place.
bool takes_no_file(int function) {
  // Functions 7 and 8 do have a file, but packed into the high word of their field number. The
  // binding unpacks it and calls host_check_file itself.
  switch (function) {
    case HF_OPEN: case HF_GET_FIELD: case HF_PUT_FIELD: case HF_ERROR_NUMBER: case HF_ERROR_TEXT:
    case HF_INIT: case HF_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

int32_t run_init(HostState* state) {
  for (HostSlot& slot : state->slots) {
    slot.in_use = 0;
    slot.data_file = nullptr;
  }
  if (state->initialised) {
    state->engine->shutdown(state);
    state->initialised = 0;
  }
  int error = state->engine->init(state);
  if (error != 0) {
    host_set_error(state, error);
    return 0;
  }
  state->initialised = -1;
  return -1;
}

int32_t run_open(HostState* state, HostArgs* args) {
  void* str = host_arg_string(args);
  HostSlot* slot = nullptr;
  int number = 0;
  for (int i = 0; i < HOST_SLOTS; ++i) {
    if (!state->slots[i].in_use) {
      slot = &state->slots[i];
      number = i + 1;
      break;
    }
  }
  if (!slot) {
    host_set_error(state, HOST_OPEN_LIMIT);
    return 0;
  }
  // A longer name is refused, not cut: its first 120 characters may name another file.
  // The file is not opened: error 2 (error 1 tells of the three slots).
  char name[HOST_NAME_LIMIT];
  if (!host_name_in(name, str) || !state->engine->open(state, name, slot)) {
    slot->data_file = nullptr;
    host_set_error(state, HOST_OPEN);
    return 0;
  }
  slot->in_use = 1;
  slot->lock_wait = HOST_OPEN_LOCK_WAIT;
  return number;
}

}  // namespace

const char* host_error_message(int number) {
  if (number < HOST_OK || number > HOST_ENGINE) return "";
  return kMessages[number];
}

void host_set_error(HostState* state, int number) { state->last_error = static_cast<int16_t>(number); }

HostSlot* host_check_file(HostState* state, int file) {
  // The range tests must come first, as they keep file - 1 inside the slot array.
  if (file < 1 || file > HOST_SLOTS || !state->slots[file - 1].in_use) {
    host_set_error(state, HOST_FILE_INDEX);
    return nullptr;
  }
  HostSlot* slot = &state->slots[file - 1];
  if (state->engine->select && !state->engine->select(state, slot)) {
    host_set_error(state, HOST_FILE_INDEX);
    return nullptr;
  }
  return slot;
}

namespace {

int32_t dispatch(HostState* state, int16_t function, va_list* list) {
  HostArgs args{list};
  if (function == HF_INIT) return run_init(state);
  if (!state->initialised) return 0;
  if (function != HF_ERROR_NUMBER && function != HF_ERROR_TEXT) {
    state->last_error = 0;
    if (state->engine->clear_error) state->engine->clear_error(state);
  }
  int file = 0;
  HostSlot* slot = nullptr;
  // The file number is checked before the function number: a bad file number wins.
  if (!takes_no_file(function)) {
    file = host_arg16(&args);
    slot = host_check_file(state, file);
    if (!slot) return 0;
    state->engine->pass_lock_wait(state, slot->lock_wait);
  }
  if (function < HF_OPEN || function > HF_RECALL) {
    host_set_error(state, HOST_FUNCTION);
    return 0;
  }
  switch (function) {
    case HF_OPEN:
      return run_open(state, &args);
    case HF_CLOSE: {
      int result = state->engine->close(state, slot);
      if (result > 0) {
        host_set_error(state, result);
        return 0;
      }
      state->last_close = static_cast<int16_t>(result);
      slot->in_use = 0;
      slot->data_file = nullptr;
      return -1;
    }
    case HF_ERROR_NUMBER:
      return state->last_error;
    case HF_ERROR_TEXT:
      host_string_out(host_arg_string(&args), host_error_message(state->last_error), 0);
      return state->last_error != 0 ? -1 : 0;
    case HF_SET_LOCK_WAIT:
      slot->lock_wait = host_arg16(&args);
      return -1;
    case HF_SHUTDOWN: {
      // Everything is closed either way; 0 tells that a pending change had to be dropped.
      int dropped = state->engine->shutdown(state);
      state->initialised = 0;
      return dropped != 0 ? 0 : -1;
    }
    default:
      return state->engine->run(state, function, file, &args);
  }
}

}  // namespace

int32_t host_dispatch(HostState* state, int16_t function, va_list* args) {
  try {
    return dispatch(state, function, args);
  } catch (...) {
    host_set_error(state, HOST_MEMORY);
    return 0;
  }
}
