// Error recording and the fatal exit.
#include "base/error.h"

#include <cstdio>

#include "platform/platform.h"

int u4report_error(BaseStatus* status, int code, ...) {
  // The descriptive texts name what failed for the caller's benefit; nothing is shown.
  status->error_code = static_cast<int16_t>(code);
  return code;
}

int u4swap_error(BaseStatus* status, int code) {
  int previous = status->error_code;
  status->error_code = static_cast<int16_t>(code);
  return previous;
}

void u4fatal(int code, ...) {
  // The code right-aligned in six places: every 16-bit code fits.
  char message[40];
  snprintf(message, sizeof message, "Vantrel Fatal Error %6d", code);
  plat_fatal_exit(message);
}
