/*
 * Converts text between a table's code page and UTF-8, in both directions, through two iconv
 * descriptors kept for the whole run. choose_encoding must run first: it sets the code page and
 * opens both descriptors, and until then, or when the code page is empty, text passes through byte
 * for byte. Both directions share one conversion loop that reports where it stopped. Output then
 * escapes the offending byte and goes on, while input for a table is refused with a message naming
 * the character.
 */
#include "kolt_text.h"

#include <errno.h>
#include <iconv.h>

#include <cstdio>

#include "kolt_lib.h"
#include "kolt_open.h"

namespace kolt {

namespace {

// Language drivers (DBF header byte 29) and their code pages.
struct Mark {
  int mark;
  const char* code_page;
};

// The names go to iconv_open as they stand, so an entry must use a spelling iconv knows.
const Mark kMarks[] = {
    {0x01, "CP437"},  {0x02, "CP850"},  {0x03, "CP1252"}, {0x04, "MACINTOSH"}, {0x08, "CP865"},
    {0x09, "CP437"},  {0x0A, "CP850"},  {0x0B, "CP437"},  {0x0D, "CP437"},     {0x0E, "CP850"},
    {0x0F, "CP437"},  {0x10, "CP850"},  {0x11, "CP437"},  {0x12, "CP850"},     {0x13, "CP932"},
    {0x14, "CP850"},  {0x15, "CP437"},  {0x16, "CP850"},  {0x17, "CP865"},     {0x18, "CP437"},
    {0x19, "CP437"},  {0x1A, "CP850"},  {0x1B, "CP437"},  {0x1C, "CP863"},     {0x1D, "CP850"},
    {0x1F, "CP852"},  {0x22, "CP852"},  {0x23, "CP852"},  {0x24, "CP860"},     {0x25, "CP850"},
    {0x26, "CP866"},  {0x37, "CP850"},  {0x40, "CP852"},  {0x4D, "CP936"},     {0x4E, "CP949"},
    {0x4F, "CP950"},  {0x50, "CP874"},  {0x57, "CP1252"}, {0x58, "CP1252"},    {0x59, "CP1252"},
    {0x64, "CP852"},  {0x65, "CP866"},  {0x66, "CP865"},  {0x67, "CP861"},     {0x6A, "CP737"},
    {0x6B, "CP857"},  {0x78, "CP950"},  {0x79, "CP949"},  {0x7A, "CP936"},     {0x7B, "CP932"},
    {0x7C, "CP874"},  {0x7D, "CP1255"}, {0x7E, "CP1256"}, {0x86, "CP737"},     {0x87, "CP852"},
    {0x88, "CP857"},  {0x96, "MAC-CYRILLIC"}, {0x97, "MACCENTRALEUROPE"}, {0xC8, "CP1250"},
    {0xC9, "CP1251"}, {0xCA, "CP1254"}, {0xCB, "CP1253"}, {0xCC, "CP1257"},
};

std::string code_page;            // "" = bytes kept
iconv_t out_conv = iconv_t(-1);   // code page -> UTF-8
iconv_t in_conv = iconv_t(-1);    // UTF-8 -> code page

// Converts as far as it can. Returns the input offset where it stopped (size() when all
// went through) and appends the output.
size_t convert(iconv_t cd, const std::string& in, std::string* out) {
  // The descriptors are reused, so this returns one to its initial state after a call that stopped
  // midway.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* from = const_cast<char*>(in.data());
  size_t left = in.size();
  char buffer[1024];
  while (left > 0) {
    char* to = buffer;
    size_t room = sizeof buffer;
    size_t r = iconv(cd, &from, &left, &to, &room);
    // Appended before the error test, so what was converted ahead of a bad byte is kept.
    out->append(buffer, size_t(to - buffer));
    // E2BIG only means the buffer is full, and the next round empties it; an invalid,
    // inconvertible or cut-off sequence ends the loop.
    if (r == size_t(-1) && errno != E2BIG) break;
  }
  return in.size() - left;
}

// The UTF-8 character at `at` with its code point, for a message: 'ë' (U+00EB).
std::string character_at(const std::string& text, size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // Also catches a lead byte whose sequence would run past the end of the text.
  if (n == 0 || at + n > text.size()) {
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02X", c);
    return std::string("the byte ") + hex + ", which is not UTF-8";
  }
  uint32_t code = c & (0x7F >> n);
  // Each further byte adds six bits: for C3 AB, 3 shifted by six plus 2B gives EB.
  for (size_t k = 1; k < n; k++) code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  char point[16];
  snprintf(point, sizeof point, "U+%04X", unsigned(code));
  return "'" + text.substr(at, n) + "' (" + point + ")";
}

}  // namespace

std::string code_page_of_mark(int mark) {
  for (const Mark& m : kMarks)
    if (m.mark == mark) return m.code_page;
  return std::string();
}

void choose_encoding(const char* option, const std::string& table) {
  std::string name;
  if (option != nullptr) {
    name = option;
    if (name == "raw") name.clear();
  } else {
    int mark = table_header_byte(table, 29);
    name = code_page_of_mark(mark);
    // A mark of 0 or an unreadable header (-1) keeps the bytes without a warning.
    if (name.empty() && mark > 0)
      fprintf(stderr, "kolt: %s: code page mark 0x%02X is not known; its bytes are shown as they are "
              "(see --encoding)\n", table.c_str(), unsigned(mark));
  }
  code_page = name;
  if (name.empty()) return;
  // iconv_open takes the target first. As usage_error does not return, a nonempty code_page leaves
  // here with both descriptors open.
  out_conv = iconv_open("UTF-8", name.c_str());
  in_conv = iconv_open(name.c_str(), "UTF-8");
  if (out_conv == iconv_t(-1) || in_conv == iconv_t(-1))
    usage_error("--encoding: '%s' is not a code page this system converts (try CP850, CP1252, raw)", name.c_str());
}

const std::string& encoding() { return code_page; }

std::string to_output(const std::string& bytes) {
  if (code_page.empty()) return bytes;
  std::string out;
  for (size_t at = 0; at < bytes.size();) {
    // Each round resumes after the last escaped byte, so one bad byte costs four characters such
    // as \x81 and not the rest.
    at += convert(out_conv, bytes.substr(at), &out);
    if (at >= bytes.size()) break;
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(bytes[at]));
    out += hex;
    at++;
  }
  return out;
}

bool to_table(const std::string& text, std::string* bytes, std::string* problem) {
  bytes->clear();
  if (code_page.empty()) {
    *bytes = text;
    return true;
  }
  // On failure, bytes holds the part converted before the stop.
  size_t done = convert(in_conv, text, bytes);
  if (done == text.size()) return true;
  *problem = character_at(text, done) + " cannot be written in code page " + code_page;
  // A message for malformed UTF-8 starts with these eight characters, one for a real character
  // with a quote, so malformed input is not blamed on the code page.
  if (character_at(text, done).compare(0, 8, "the byte") == 0) *problem = character_at(text, done);
  return false;
}

}  // namespace kolt
