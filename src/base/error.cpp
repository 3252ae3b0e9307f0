// Error recording and the fatal exit.
#include "base/error.h"

#include <cstdio>

#include "platform/platform.h"

int u4report_error(BaseStatus* status, int code, ...) {
  // The descriptive texts name what failed for the caller's benefit; nothing is shown.
  status->error_code = static_cast<int16_t>(code);
  return code;
}

namespace {

void note_damage(BaseStatus* status, int code, const char* text, const char* file_name, const char* source, int line) {
  DamageNote* note = &status->damage;
  note->source = source;
  note->line = line;
  note->text = text;
  snprintf(note->file_name, sizeof note->file_name, "%s", file_name != nullptr ? file_name : "");
  if (plat_environment("KOLTDB_DAMAGE_LOG") != nullptr) {
    char message[400];
    snprintf(message, sizeof message, "koltdb: damaged file %s: %s (detected at %s:%d, error %d)", note->file_name,
             text, source, line, code);
    plat_log_line(message);
  }
}

}  // namespace

int u4report_damage(BaseStatus* status, int code, const char* text, const char* file_name, const char* source,
                    int line) {
  note_damage(status, code, text, file_name, source, line);
  return u4report_error(status, code, text, file_name, nullptr);
}

void u4note_damage(BaseStatus* status, int result, const char* text, const char* file_name, const char* source,
                   int line) {
  note_damage(status, result, text, file_name, source, line);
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
