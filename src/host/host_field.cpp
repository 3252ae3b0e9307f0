// Field values and descriptions as the host exchanges them, for both bindings: the
// engine finds the field and its bytes, these turn them into host text and back.
#include <cstring>

#include "base/memory.h"
#include "host/dispatch.h"

int32_t host_read_field_args(HostArgs* args, int16_t* file, int16_t* field, void** str) {
  int32_t packed = host_arg32(args);
  int16_t type_code = host_arg16(args);
  *str = host_arg_string(args);
  *file = static_cast<int16_t>(static_cast<uint32_t>(packed) >> 16);
  *field = static_cast<int16_t>(packed & 0xFFFF);
  return type_code;
}

int32_t host_field_get(HostState* state, void* str, int type, const char* bytes, int width) {
  switch (type) {
    case 'C': case 'F': case 'L': case 'N':
      // Exactly the field's bytes: they need not end in a zero byte.
      host_bytes_out(str, bytes, width);
      return -1;
    case 'D': {
      // A damaged file may declare a date field shorter than 8.
      char date[8];
      memset(date, ' ', 8);
      memcpy(date, bytes, static_cast<size_t>(width < 8 ? (width > 0 ? width : 0) : 8));
      char text[10];
      host_date_text(text, date);
      host_string_out(str, text, 10);
      return -1;
    }
    default:
      host_set_error(state, HOST_DATA_TYPE);
      return 0;
  }
}

int32_t host_field_put(HostState* state, void* str, int type, char* bytes, int width, int decimals) {
  switch (type) {
    case 'C': case 'L':
      host_string_in(bytes, -width, str);
      return -1;
    case 'N': case 'F':
      host_number_in(bytes, str, width, decimals);
      return -1;
    case 'D': {
      char date[8];
      if (!host_date_in(state, date, str)) return 0;
      memcpy(bytes, date, static_cast<size_t>(width < 8 ? (width > 0 ? width : 0) : 8));
      return -1;
    }
    default:
      host_set_error(state, HOST_DATA_TYPE);
      return 0;
  }
}

int32_t host_field_info(int function, void* str, const char* name, int type, int width, int decimals) {
  switch (function) {
    case HF_FIELD_NAME: {
      // Stored names need not end in a zero byte within their 11 bytes.
      host_bytes_out(str, name, static_cast<int>(strnlen(name, 11)));
      return -1;
    }
    case HF_FIELD_TYPE: {
      char letter = static_cast<char>(type);
      host_string_out(str, &letter, 1);
      return -1;
    }
    case HF_FIELD_LENGTH:
      return type == 'M' ? 4000 : width;
    default:
      return decimals;
  }
}

char* host_string_copy(HostState* state, void* str, int* length) {
  *length = host_string_length(str);
  char* copy = static_cast<char*>(u4alloc(static_cast<uint32_t>(*length > 0 ? *length : 1)));
  if (!copy) {
    host_set_error(state, HOST_MEMORY);
    return nullptr;
  }
  host_string_in(copy, -*length, str);
  return copy;
}
