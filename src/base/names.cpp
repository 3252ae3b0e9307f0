// Text and file-name helpers.
#include "base/names.h"

#include <cstring>

#include "base/error.h"
#include "platform/platform.h"

int u4copy_text(char* target, const char* source, int size) {
  if (size < 1) return 0;
  int n = 0;
  while (n < size - 1 && source[n] != 0) {
    target[n] = source[n];
    ++n;
  }
  target[n] = 0;
  return n;
}

void u4trim(char* text, int size) {
  if (size <= 0) return;
  int end = 0;
  while (end < size && text[end] != 0) ++end;
  if (end == size) {
    end = size - 1;
    text[end] = 0;
  }
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == 0)) text[--end] = 0;
}

int u4name_char(int c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 1;
  return c == '\\' || c == '.' || c == '_' || c == ':';
}

namespace {

// Gives the name the extension when it has none (or always, with replace); returns
// where the extension's letters start. A result that does not fit ends the program.
int put_extension(char* name, int size, const char* extension, int replace, int* old_extension) {
  if (extension[0] == '.') ++extension;
  int length = static_cast<int>(strnlen(name, size > 0 ? static_cast<size_t>(size) : 0));
  if (length >= size) u4fatal(BASE_E_RESULT, "u4name_ext()", nullptr);
  int dot = -1;
  for (int i = length - 1; i >= 0 && !plat_is_separator(name[i]); --i) {
    if (name[i] == '.') {
      dot = i;
      break;
    }
  }
  *old_extension = dot;
  if (dot < 0 || replace != 0) {
    int at = dot < 0 ? length : dot;
    int ext_length = static_cast<int>(strlen(extension));
    if (at + ext_length + 2 >= size) u4fatal(BASE_E_RESULT, "u4name_ext()", nullptr);
    name[at] = '.';
    memcpy(name + at + 1, extension, static_cast<size_t>(ext_length));
    name[at + 1 + ext_length] = 0;
    return at + 1;
  }
  return -1;
}

// True when the letters of text[from, to) include lower case ones and no upper case ones.
bool spelled_lower(const char* text, int from, int to) {
  bool lower = false;
  for (int i = from; i < to; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') return false;
    if (text[i] >= 'a' && text[i] <= 'z') lower = true;
  }
  return lower;
}

}  // namespace

void u4name_ext(char* name, int size, const char* extension, int replace) {
  int old_extension;
  put_extension(name, size, extension, replace, &old_extension);
  ascii_upper(name);
}

void u4name_ext_as_spelled(char* name, int size, const char* extension, int replace) {
  int length = static_cast<int>(strnlen(name, size > 0 ? static_cast<size_t>(size) : 0));
  char before[4] = {0};  // the extension replaced, when it is short enough to matter
  int old_extension;
  int base_start = length;
  while (base_start > 0 && !plat_is_separator(name[base_start - 1])) --base_start;
  int dot = -1;
  for (int i = length - 1; i >= base_start; --i)
    if (name[i] == '.') {
      dot = i;
      break;
    }
  if (dot >= 0) u4copy_text(before, name + dot + 1, sizeof before);
  int at = put_extension(name, size, extension, replace, &old_extension);
  if (at < 0) return;
  // The new extension takes the case of the one it replaces, else of the base name.
  bool lower = old_extension >= 0 ? spelled_lower(before, 0, static_cast<int>(strlen(before)))
                                  : spelled_lower(name, base_start, at - 1);
  if (lower) ascii_lower(name + at);
}

void u4name_piece(char* result, int size, const char* name, int keep_path, int keep_extension) {
  if (size <= 0) return;
  int length = static_cast<int>(strlen(name));
  int path_end = 0;
  for (int i = length - 1; i >= 0; --i) {
    if (plat_is_separator(name[i]) || name[i] == ':') {
      path_end = i + 1;
      break;
    }
  }
  int ext_start = length;
  for (int i = length - 1; i >= path_end; --i) {
    if (name[i] == '.') {
      ext_start = i;
      break;
    }
  }
  int from = keep_path ? 0 : path_end;
  int to = keep_extension ? length : ext_start;
  int n = to - from;
  if (n > size - 1) n = size - 1;  // cut to fit; the alias buffer is only 11 bytes
  memcpy(result, name + from, static_cast<size_t>(n));
  result[n] = 0;
  ascii_upper(result);
}

char* ascii_upper(char* text) {
  if (text == nullptr) return text;
  for (char* p = text; *p; p++)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

char* ascii_lower(char* text) {
  if (text == nullptr) return text;
  for (char* p = text; *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return text;
}
