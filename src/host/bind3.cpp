// The host interface bound to the dBASE III engine, and the library's export. Only the
// frame is bound so far: functions 26 and 27 work, opens fail with "Could not open file",
// and every function on a file number fails with "Bad file index".

#include "engine3/context3.h"
#include "host/dispatch.h"
#include "koltdb.h"

namespace {

Engine3Context engine_context;  // module data: zero at load, set up by function 26

int engine_init(HostState*) {
  d3start(&engine_context);
  return 0;
}

int engine_shutdown(HostState*) {
  d3stop(&engine_context);
  return 0;
}

void engine_clear_error(HostState*) { engine_context.error_code = 0; }

void engine_lock_wait(HostState*, int16_t lock_wait) { engine_context.lock_wait = lock_wait; }

bool engine_open(HostState*, const char* name, HostSlot* slot) {
  int16_t reference = d3open(&engine_context, name);
  if (reference < 0) return false;
  slot->reference = reference;
  return true;
}

int engine_close(HostState*, HostSlot*) { return 0; }

// No file can be open: functions 7 and 8 fail at their packed field's file number, and
// the dispatcher never gets here with a valid file number for the others.
int32_t engine_run(HostState* state, int function, int, HostArgs* args) {
  if (function == HF_GET_FIELD || function == HF_PUT_FIELD) {
    int32_t packed = host_arg32(args);
    if (!host_check_file(state, static_cast<int16_t>(static_cast<uint32_t>(packed) >> 16))) return 0;
  }
  host_set_error(state, HOST_FUNCTION);
  return 0;
}

const HostEngine engine3_binding = {
    engine_init, engine_shutdown, engine_clear_error, nullptr,
    engine_lock_wait, engine_open, engine_close, engine_run,
};

HostState host_state = {0, 0, {}, &engine3_binding, 0};

}  // namespace

HOST_EXPORT_ENTRY(host_state)
