// Start, stop and the (not yet built) open of the dBASE III engine.
#include "engine3/context3.h"

#include <cstring>

#include "base/error.h"

void d3start(Engine3Context* context) {
  memset(context, 0, sizeof *context);
  context->lock_wait = 1;
  context->open_error = 1;
}

void d3stop(Engine3Context* context) { context->not_started = 1; }

int16_t d3open(Engine3Context* context, const char* name) {
  // Reading dBASE III tables is not built yet; refusing the open keeps every other
  // function behind the host's "Bad file index" check.
  u4report_error(context, BASE_E_OPEN, "File Name:", name, nullptr);
  return -1;
}
