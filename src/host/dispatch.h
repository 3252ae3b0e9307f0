// The host call dispatcher shared by both libraries: argument walking, the initialised
// state, the three file slots with their lock wait, the last error number and its
// messages, the host string exchange, and functions 1, 2, 14, 15, 19, 26 and 27.
// Each library binds it to its engine through a HostEngine table in its own binding
// unit (bind4.cpp, bind3.cpp), which exports _KOLTDBASE with HOST_EXPORT_ENTRY.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "base/names.h"
#include "koltdb.h"

// Host error numbers 0-13, as the public header numbers them; the messages are
// host_error_message().
enum : int16_t {
  HOST_OK = HE_NONE,
  HOST_OPEN_LIMIT = HE_OPEN_LIMIT,
  HOST_OPEN = HE_OPEN,
  HOST_FILE_INDEX = HE_FILE_INDEX,
  HOST_FUNCTION = HE_FUNCTION,
  HOST_MEMORY = HE_MEMORY,
  HOST_NO_RECORD = HE_NO_RECORD,
  HOST_FIELD_NAME = HE_FIELD_NAME,
  HOST_FIELD_INDEX = HE_FIELD_INDEX,
  HOST_DATA_TYPE = HE_DATA_TYPE,
  HOST_DATE_FORMAT = HE_DATE_FORMAT,
  HOST_LOCK_TIMEOUT = HE_LOCK_TIMEOUT,
  HOST_INDEX = HE_INDEX,
  HOST_ENGINE = HE_ENGINE,
};

constexpr int HOST_SLOTS = 3;
constexpr int HOST_NAME_LIMIT = FILE_NAME_LIMIT + 1;  // names: at most 120 characters reach the engine
constexpr int HOST_KEY_LIMIT = 256;   // seek keys: at most 255 characters
constexpr int16_t HOST_OPEN_LOCK_WAIT = 60;

// One open-file slot: the binding keeps its engine's data file in data_file; in_use
// tells a free slot.
struct HostSlot {
  int16_t in_use;
  void* data_file;
  int16_t lock_wait;
};

// The remaining arguments of one call, read in order.
struct HostArgs {
  va_list* list;
};
// Inline: every call reads two to four of them.
inline int16_t host_arg16(HostArgs* args) { return static_cast<int16_t>(va_arg(*args->list, int)); }
inline int32_t host_arg32(HostArgs* args) { return va_arg(*args->list, int32_t); }
inline void* host_arg_string(HostArgs* args) { return va_arg(*args->list, void*); }

struct HostState;

// What a library supplies to bind the dispatcher to its engine.
struct HostEngine {
  // Starts the engine; 0, or the host error number to report (function 26 then returns 0).
  int (*init)(HostState* state);
  // Closes every file and stops the engine; the number of files whose pending change
  // could not be written and was dropped.
  int (*shutdown)(HostState* state);
  // Called at the start of every call but 14 and 15; may be null.
  void (*clear_error)(HostState* state);
  // Makes the slot's file the one the engine works on; false when it cannot. May be null.
  bool (*select)(HostState* state, HostSlot* slot);
  // Hands the slot's lock wait to the engine.
  void (*pass_lock_wait)(HostState* state, int16_t lock_wait);
  // Opens a data file into the slot's handle; false on failure (slot left untouched).
  bool (*open)(HostState* state, const char* name, HostSlot* slot);
  // Closes the slot's data file: the engine's result (0 or negative), which function 2
  // keeps in last_close while it returns -1 whatever it is; or a host error number
  // (positive) when the file stays open because a pending change could not be written.
  int (*close)(HostState* state, HostSlot* slot);
  // Every other function number in 1-28. file is the validated file number (0 for 7, 8).
  int32_t (*run)(HostState* state, int function, int file, HostArgs* args);
};

struct HostState {
  int16_t initialised;  // 0, or -1 once function 26 succeeded
  int16_t last_error;
  HostSlot slots[HOST_SLOTS];
  const HostEngine* engine;
  int16_t last_close;   // the engine's result of the last close by function 2
};

// One call of _KOLTDBASE; args holds what follows the function number. No exception
// leaves it: the engines use no throwing containers, and whatever the standard library
// may still throw on the way (the platform's file-name search allocates) is caught here
// and reported as error 5, "Out of memory", with the result 0.
int32_t host_dispatch(HostState* state, int16_t function, va_list* args);

// Defines the library's exported entry on the binding's HostState. Callers see
// _KOLTDBASE(int16_t, ...), but va_start after a parameter of a promoted type is
// undefined, so the definition takes the function number as an int under the same
// symbol: both pass it in the same register, and only its low 16 bits are used.
#define HOST_EXPORT_ENTRY(state)                                                                  \
  extern "C" KOLTDB_EXPORT int32_t host_exported_entry(int function, ...) __asm__("_KOLTDBASE"); \
  extern "C" int32_t host_exported_entry(int function, ...) {                                     \
    va_list list;                                                                                 \
    va_start(list, function);                                                                     \
    int32_t result = host_dispatch(&(state), static_cast<int16_t>(function), &list);              \
    va_end(list);                                                                                 \
    return result;                                                                                \
  }

const char* host_error_message(int number);
void host_set_error(HostState* state, int number);
// The slot of an open file number 1-3 (made the engine's current file where the engine
// has one), or null with error 3.
HostSlot* host_check_file(HostState* state, int file);

// Host strings: `str` is the address of a pointer-sized variable holding the address of
// a block whose 16-bit word at offset 4 is the length; the characters start at offset 6.
// A null reference or a null block reads as an empty string and receives nothing.
int host_string_length(void* str);
// Positive limit n: at most n - 1 characters, then a NUL. Negative limit -n: at most n
// characters, blank-filled to n, no NUL. Returns the count copied.
int host_string_in(char* buffer, int limit, void* str);
// A file name argument, whole, into name (HOST_NAME_LIMIT bytes). False, with name
// empty, when it is longer than the engines take: cut down, it could name another file.
bool host_name_in(char* name, void* str);
// Writes text (n <= 0: NUL-terminated, its length) clipped to the host string's length
// and blank-fills the rest of the host string.
void host_string_out(void* str, const char* text, int n);
// Writes exactly n characters of text (none when n <= 0, never up to a NUL) and
// blank-fills the rest of the host string.
void host_bytes_out(void* str, const char* text, int n);
// DD.MM.YYYY (exactly 10 characters) into 8 characters CCYYMMDD; false with error 10.
bool host_date_in(HostState* state, char* target, void* str);
// 10 characters DD.MM.YYYY from 8 characters CCYYMMDD (no NUL written).
void host_date_text(char* target, const char* ccyymmdd);
// Functions 7 and 8: reads the packed field number (file in the high word, 1-based field
// in the low word), the type code (its result) and the host string.
int32_t host_read_field_args(HostArgs* args, int16_t* file, int16_t* field, void** str);
// A field value of type C, L, N, F or D into the host string: -1, or 0 with error 9.
int32_t host_field_get(HostState* state, void* str, int type, const char* bytes, int width);
// The host string into a field of type C, L, N, F or D: -1, or 0 with error 9 or 10 (the
// bytes then stay as they were).
int32_t host_field_put(HostState* state, void* str, int type, char* bytes, int width, int decimals);
// The host string's characters in a new block (at least 1 byte; release with u4free), or
// null with error 5.
char* host_string_copy(HostState* state, void* str, int* length);
// Functions 21-24 for a field found by the engine (name: up to 11 bytes, no zero needed).
int32_t host_field_info(int function, void* str, const char* name, int type, int width, int decimals);
// Places a number text into a numeric field of the given width and decimals. An integer
// part too long for the field (after dropping leading zeros) fills it with asterisks.
void host_number_in(char* target, void* str, int width, int decimals);
