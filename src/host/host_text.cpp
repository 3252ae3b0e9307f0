// The host string exchange and the text forms of values crossing the host interface.
#include <cstring>

#include "host/dispatch.h"

namespace {

// The block of a host string, or null for a null reference or a null block.
unsigned char* block_of(void* str) {
  if (!str) return nullptr;
  return *static_cast<unsigned char**>(str);
}

// Host string block:
//   offset 0  4 bytes  not used
//   offset 4  2 bytes  length, little-endian
//   offset 6  ...      characters
int length_of(const unsigned char* block) { return block ? (block[4] | (block[5] << 8)) : 0; }

}  // namespace

int host_string_length(void* str) { return length_of(block_of(str)); }

int host_string_in(char* buffer, int limit, void* str) {
  unsigned char* block = block_of(str);
  int have = length_of(block);
  int n = limit < 0 ? -limit : limit;
  if (n == 0) return 0;
  int count = have >= n ? (limit > 0 ? n - 1 : n) : have;
  if (count > 0) memcpy(buffer, block + 6, static_cast<size_t>(count));
  if (limit > 0) {
    buffer[count] = '\0';
  } else if (count < n) {
    memset(buffer + count, ' ', static_cast<size_t>(n - count));
  }
  return count;
}

bool host_name_in(char* name, void* str) {
  name[0] = '\0';
  if (host_string_length(str) > HOST_NAME_LIMIT - 1) return false;
  host_string_in(name, HOST_NAME_LIMIT, str);
  return true;
}

void host_string_out(void* str, const char* text, int n) {
  unsigned char* block = block_of(str);
  if (!block) return;
  int capacity = length_of(block);
  if (n <= 0) n = text ? static_cast<int>(strlen(text)) : 0;
  if (n > capacity) n = capacity;
  if (n > 0) memcpy(block + 6, text, static_cast<size_t>(n));
  if (n < capacity) memset(block + 6 + n, ' ', static_cast<size_t>(capacity - n));
}

void host_bytes_out(void* str, const char* text, int n) {
  if (n > 0) {
    host_string_out(str, text, n);
  } else {
    host_string_out(str, "", 0);
  }
}

bool host_date_in(HostState* state, char* target, void* str) {
  unsigned char* block = block_of(str);
  if (length_of(block) != 10) {
    host_set_error(state, HOST_DATE_FORMAT);
    return false;
  }
  const char* d = reinterpret_cast<const char*>(block + 6);
  memcpy(target, d + 6, 4);
  memcpy(target + 4, d + 3, 2);
  memcpy(target + 6, d, 2);
  return true;
}

void host_date_text(char* target, const char* ccyymmdd) {
  memcpy(target, ccyymmdd + 6, 2);
  target[2] = '.';
  memcpy(target + 3, ccyymmdd + 4, 2);
  target[5] = '.';
  memcpy(target + 6, ccyymmdd, 4);
}

void host_number_in(char* target, void* str, int width, int decimals) {
  if (width <= 0) return;
  unsigned char* block = block_of(str);
  const char* s = block ? reinterpret_cast<const char*>(block + 6) : "";
  int length = length_of(block);

  int p = 0;
  while (p < length && s[p] == ' ') ++p;
  int int_end = p;
  while (int_end < length && s[int_end] != '.' && s[int_end] != ' ') ++int_end;
  int n = int_end - p;
  int text_end = int_end;
  while (text_end < length && s[text_end] != ' ') ++text_end;

  memset(target, ' ', static_cast<size_t>(width));
  // Leading zeros that do not fit carry no value: dropping them keeps the number.
  int room = decimals > 0 ? width - decimals - 1 : width;
  while (n > room && room >= 0 && s[p] == '0') ++p, --n;
  if (decimals > 0) {
    int k = width - decimals - 1;
    // No room for the point, or more integer digits than the field holds: dropping
    // the high digits would store a different number, so the field shows it cannot.
    if (k < 0 || n > k) {
      if (k >= 0 || text_end > p) memset(target, '*', static_cast<size_t>(width));
      return;
    }
    target[k] = '.';
    memset(target + k + 1, '0', static_cast<size_t>(decimals));
    memcpy(target + k - n, s + p, static_cast<size_t>(n));
    if (int_end < text_end) {  // s[int_end] is the point
      int fraction = text_end - int_end - 1;
      if (fraction > decimals) fraction = decimals;
      memcpy(target + k + 1, s + int_end + 1, static_cast<size_t>(fraction));
    }
    return;
  }
  if (n > width) {
    memset(target, '*', static_cast<size_t>(width));
    return;
  }
  memcpy(target + width - n, s + p, static_cast<size_t>(n));
}
