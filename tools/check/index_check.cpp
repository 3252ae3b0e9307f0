/*
 * Judges the bytes of an index file block by block, and builds, compares and prints the keys its
 * entries hold. A Walker checks the file header, reads the tag headers, then walks each sound tree
 * into parallel lists of records and keys and checks their order. The free list comes after the
 * trees, since both mark blocks in one ownership map that exposes shared and lost blocks. Given
 * expected keys, it also compares the entries with them and separates damage from merely stale
 * entries. Faults are gathered as text in the report; a bad file header ends the run early, a bad
 * tag is skipped.
 */
#include "check/index_check.h"

#include "check/check_bytes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace koltcheck {

namespace {

// Reads a decimal number the way dates are read: leading blanks skipped, reading stops
// at the first character that is not a digit.
int read_int(const std::string& text, size_t from, size_t count) {
  // The window is cut to the text, so a short text gives the digits it has, or 0 when from lies
  // beyond its end.
  size_t i = from, end = std::min(text.size(), from + count);
  while (i < end && text[i] == ' ') ++i;
  int v = 0;
  while (i < end && text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i++] - '0');
  return v;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The five-bit count can say up to 31, but ten bytes hold only 20 digits; the cap keeps readers
// inside a 12-byte key. The key must have at least two bytes.
int bcd_digits(const std::string& key) {
  int n = (static_cast<unsigned char>(key[1]) >> 2) & 0x1F;
  return n > 20 ? 20 : n;
}

}  // namespace

// ---- Key forms -------------------------------------------------------------------------

int32_t day_number(const std::string& text) {
  // A blank date is day 0, while an impossible one is -1, so the two stay distinct and both sort
  // before real dates.
  if (text.find_first_not_of(' ') == std::string::npos) return 0;
  int y = read_int(text, 0, 4), m = read_int(text, 4, 2), d = read_int(text, 6, 2);
  static const int before_month[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  static const int month_days[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return -1;
  int length = month_days[m] + (m == 2 && leap_year(y) ? 1 : 0);
  if (d > length) return -1;
  int day_of_year = d + before_month[m] + (leap_year(y) && m > 2 ? 1 : 0);
  int a = y - 1;
  // Whole years before this one, with their leap days, plus a fixed base. For 20000101: 1 + 1999 *
  // 365 + 499 - 19 + 4 + 1721425 = 2451545.
  return day_of_year + a * 365 + a / 4 - a / 100 + a / 400 + 1721425;
}

// Takes the bits low byte first, whatever the byte order of the machine, so that le_double_at
// reads the same value back.
std::string date_key(double day) {
  uint64_t bits;
  std::memcpy(&bits, &day, sizeof bits);
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return key;
}

std::string date_key(const std::string& ccyymmdd) { return date_key(double(day_number(ccyymmdd))); }

// Exponent 52, no digits, sign clear.
static std::string zero_key() {
  std::string key(12, '\0');
  key[0] = 52;
  key[1] = 0x01;
  return key;
}

/* Packed decimal key, 12 bytes:
   0     exponent: 52 + integer digits (52 - zeros after the point for values below 1)
   1     bit 7 sign, bits 6-2 significant digits (trailing zeros not counted), bits 1-0 = 01
   2-11  up to 20 digits, two per byte, high half first. */
std::string numeric_key(const std::string& text) {
  // For "-12.50" the two integer digits raise the exponent to 54 and the digits stored are 1, 2,
  // 5, 0. One trailing zero leaves 3 significant, so the key starts 54, 0x8D, 0x12, 0x50 and the
  // rest stays 0.
  std::string key(12, '\0');
  size_t i = 0, n = text.size();
  bool negative = false;
  while (i < n && text[i] == ' ') ++i;
  // The sign is taken once, and blanks or zeros after it are skipped, so leading zeros never count
  // as integer digits.
  if (i < n && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  while (i < n && (text[i] == ' ' || text[i] == '0')) ++i;
  int exponent = 52;
  bool point = false;
  if (i < n && text[i] == '.') {
    point = true;
    ++i;
    // Each zero straight after the point lowers the exponent: "0.005" ends at 50 with the single
    // digit 5.
    while (i < n && text[i] == '0') {
      --exponent;
      ++i;
    }
  }
  int stored = 0, trailing_zeros = 0;
  for (; i < n; ++i) {
    char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    // After the point, digits past the twentieth change neither exponent nor digits, so reading
    // can stop; before it they must still be counted for the exponent. Extra digits are dropped,
    // not rounded.
    if (point && stored == 20) break;
    if (!point) ++exponent;  // every integer digit counts, stored or not
    if (stored < 20) {
      int digit = c - '0';
      size_t at = 2 + stored / 2;
      // Even positions fill the high half of a byte and odd ones the low half, which relies on the
      // key starting as zeros.
      key[at] = static_cast<char>(key[at] | (stored % 2 == 0 ? digit << 4 : digit));
      ++stored;
      // Counts the run of zeros that ends the stored digits; any other digit restarts it. This
      // gives 1.5 and 1.50 the same key.
      trailing_zeros = digit == 0 ? trailing_zeros + 1 : 0;
    }
  }
  int significant = stored - trailing_zeros;
  // Zero, and magnitudes too small for the exponent byte, give the one zero key.
  if (significant == 0 || exponent < 0) return zero_key();
  // From 203 integer digits on, the exponent stays at 255, so such magnitudes are told apart by
  // their digits alone.
  key[0] = static_cast<char>(std::min(exponent, 255));
  key[1] = static_cast<char>((negative ? 0x80 : 0) | ((significant & 0x1F) << 2) | 0x01);
  return key;
}

// Turns the value into plain decimal text and hands it to the text form, so both forms build keys
// by the same rules. NaN has no decimal digits and shares the zero key.
std::string numeric_key(double value) {
  if (std::isnan(value) || value == 0) return zero_key();
  if (std::isinf(value)) {  // beyond every finite number
    std::string key(12, '\x99');
    key[0] = static_cast<char>(255);
    key[1] = static_cast<char>((value < 0 ? 0x80 : 0) | (20 << 2) | 0x01);
    return key;
  }
  char buf[64];
  // Rounds to 15 significant digits, which hides binary noise: 0.1 + 0.2 gives the key of 0.3.
  std::snprintf(buf, sizeof buf, "%.14e", std::fabs(value));  // d.dddddddddddddde[+-]x
  std::string digits = std::string(1, buf[0]) + std::string(buf + 2, 14);
  // 1234.5 prints as 1.23450000000000e+03, so p is 4 and the text becomes 1234.50000000000. 0.05
  // has p = -1 and becomes a point, one zero and the digits. At p = 15 or more the digits are all
  // integer digits and p - 15 zeros follow.
  int p = std::atoi(std::strchr(buf, 'e') + 1) + 1;  // digits before the decimal point
  std::string text = value < 0 ? "-" : "";
  if (p < 0) {
    text += "." + std::string(static_cast<size_t>(-p), '0') + digits;
  } else if (p <= 14) {
    text += digits.substr(0, static_cast<size_t>(p)) + "." + digits.substr(static_cast<size_t>(p));
  } else {
    text += digits + std::string(static_cast<size_t>(p - 15), '0');
  }
  return numeric_key(text);
}

// Numeric and date keys have a fixed size and ignore key_length. Character keys are cut or padded
// with blanks to exactly key_length bytes, and a negative length counts as 0.
std::string key_from_text(char type, const std::string& text, int key_length) {
  if (type == 'N') return numeric_key(text);
  if (type == 'D') return date_key(text);
  std::string key = text.substr(0, static_cast<size_t>(std::max(key_length, 0)));
  key.resize(static_cast<size_t>(std::max(key_length, 0)), ' ');
  return key;
}

// Orders by sign, then exponent, then digits, turning the result round for negatives because a
// larger magnitude is then the smaller number. Keys under 12 bytes fall back to a plain byte
// comparison.
static int compare_bcd(const std::string& a, const std::string& b) {
  if (a.size() < 12 || b.size() < 12) return a.compare(b);
  int s = (static_cast<unsigned char>(a[1]) & 0x80) ? -1 : 1;
  int t = (static_cast<unsigned char>(b[1]) & 0x80) ? -1 : 1;
  if (s != t) return s;
  int da = bcd_digits(a), db = bcd_digits(b);
  // A key without digits counts as exponent 0, not its stored 52; otherwise zero would sort above
  // 0.005, whose exponent is 50.
  int ea = da ? static_cast<unsigned char>(a[0]) : 0;
  int eb = db ? static_cast<unsigned char>(b[0]) : 0;
  if (ea != eb) return ea < eb ? -s : s;
  int d = 0;
  // The signs already match and both digit counts are 0, so only the low two bits of byte 1 can
  // still differ.
  if (da == 0 && db == 0) {
    d = static_cast<unsigned char>(a[1]) - static_cast<unsigned char>(b[1]);
  } else {
    // Covers the longer of the two digit strings, rounded up to whole bytes. For 1.5 against 1.51
    // that is two bytes: 0x15 ties and 0x00 is below 0x10. This relies on unused digits being 0,
    // as numeric_key leaves them.
    int bytes = (std::max(da, db) + 1) / 2;
    for (int i = 0; i < bytes && d == 0; ++i)
      d = static_cast<unsigned char>(a[2 + i]) - static_cast<unsigned char>(b[2 + i]);
  }
  return s > 0 ? d : -d;
}

static int compare_double(const std::string& a, const std::string& b) {
  if (a.size() < 8 || b.size() < 8) return a.compare(b);
  double x = le_double_at(a, 0), y = le_double_at(b, 0);
  // NaN sorts after every number and equals another NaN. Without this the differences below would
  // fail both tests and make it equal to everything.
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) - std::isnan(y);
  double d = x - y;
  // The tolerance matters only for values near zero: at day numbers around 2.4 million,
  // neighbouring doubles already lie more than 1e-10 apart.
  if (d > 1e-13) return 1;
  if (d < -1e-13) return -1;
  return 0;
}

// Returns exactly -1, 0 or 1 in the tag's stored order, so a positive result means a must come
// after b, also in a descending tag.
int compare_keys(char type, bool descending, const std::string& a, const std::string& b) {
  int r;
  if (type == 'N') {
    r = compare_bcd(a, b);
  } else if (type == 'D') {
    r = compare_double(a, b);
  } else {
    // Bytes compare as unsigned values, and when one key is the start of the other, the shorter
    // sorts first.
    size_t n = std::min(a.size(), b.size());
    int c = std::memcmp(a.data(), b.data(), n);
    r = c != 0 ? c : (a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0);
  }
  r = r < 0 ? -1 : r > 0 ? 1 : 0;
  return descending ? -r : r;
}

// Makes keys readable in messages. A date or numeric key too short for its form falls through to
// the quoted bytes, so damaged keys can be shown too.
std::string key_text(char type, const std::string& key) {
  char buf[64];
  if (type == 'D' && key.size() >= 8) {
    std::snprintf(buf, sizeof buf, "%.17g", le_double_at(key, 0));
    return buf;
  }
  if (type == 'N' && key.size() >= 12) {
    // p is the number of digits before the point. Exponent 54 with digits 125 gives 12.5, exponent
    // 50 with digit 5 gives 0.005, and exponent 56 with digits 12 is filled with zeros to 1200.
    int n = bcd_digits(key), p = static_cast<unsigned char>(key[0]) - 52;
    std::string digits;
    for (int i = 0; i < n; ++i) {
      unsigned char byte = static_cast<unsigned char>(key[2 + i / 2]);
      digits += static_cast<char>('0' + ((i % 2 == 0 ? byte >> 4 : byte) & 0x0F) % 10);
    }
    if (n == 0) return "0";
    std::string text = (static_cast<unsigned char>(key[1]) & 0x80) ? "-" : "";
    if (p <= 0) return text + "0." + std::string(static_cast<size_t>(-p), '0') + digits;
    if (static_cast<int>(digits.size()) <= p)
      return text + digits + std::string(static_cast<size_t>(p) - digits.size(), '0');
    return text + digits.substr(0, static_cast<size_t>(p)) + "." + digits.substr(static_cast<size_t>(p));
  }
  std::string out = "'";
  for (unsigned char c : key) {
    // The backslash is escaped as well, so a printed \x always starts an escaped byte.
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "'";
}

// ---- Checker ---------------------------------------------------------------------------

namespace {

/* File header (bytes 0-51 of the file):
     20-21 block size in 512-byte units (1-32) | 22-23 block size in bytes | 24 production
     28-31 tags in use (0-47) | 32-35 next free block | 36-39 free-list head | 48-51 counter
   Tag table: 47 entries of 32 bytes at 544: 0-3 tag header block, 4-14 name.
   Tag header (982 bytes at its block): 0-3 root | 8 options (0x08 descending) | 9 key type
     12-13 key length | 14-15 maximum keys per block | 18-19 entry length | 22-23 unique
     24-243 key expression | 762-981 filter expression.
   Block (block size bytes): 0-1 key count k | 8.. entries of entry length: 4-byte pointer
     then the key. Slot k holds 0 in a leaf, the last child in a branch. A freed block
     keeps the next freed block in bytes 4-7. */
constexpr size_t kTagTable = 544;
constexpr size_t kTagTableEnd = 2048;  // first byte after the 47 entries
constexpr size_t kTagHeaderBytes = 982;
// Bounds the recursion of walk on a long chain of blocks; loops are already stopped by claim.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxProblems = 200;

// Cuts at the first zero byte, then drops trailing blanks; leading blanks stay. Text without a
// zero byte is taken whole.
std::string trim_text(const std::string& raw) {
  std::string s = raw.substr(0, raw.find('\0'));
  size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Serves a single run, since the ownership map, the stale list and the report are filled up and
// never reset. It holds the file bytes and the report by reference, so both must outlive it.
class Walker {
 public:
  Walker(const std::string& file, uint32_t record_count, IndexReport& report)
      : file_(file), record_count_(record_count), report_(report) {}

  void run(const std::vector<ExpectedTag>* expected);

 private:
  void problem(const std::string& text);
  std::string block_name(uint32_t block) const { return "block " + std::to_string(block); }
  // The units [first, first + count) lie inside the file: a message when they do not.
  bool inside_file(uint64_t first, uint64_t count, const std::string& what);
  // Marks the units [first, first + count) as used by `who`; false (with a problem) when
  // some of them are used already.
  bool claim(uint32_t first, uint32_t count, const std::string& who);
  // A tree or free-list block number: aligned, beyond the tag table, below the next free
  // block and inside the file.
  bool block_sane(uint32_t block, const std::string& what);
  std::string off_grid() const {
    return " is not a multiple of the block size (" + std::to_string(report_.block_units) + " units)" +
           (origin_ != 0 ? " plus " + std::to_string(origin_) : "");
  }
  bool read_header();
  void read_tag(size_t index);
  bool tag_geometry_sane(const TagReport& tag);
  // Walks the subtree at block; appends its entries to tag and returns its highest key
  // (false when it has none).
  bool walk(TagReport& tag, uint32_t block, int depth, bool is_root, std::string& highest);
  void check_order(const TagReport& tag);
  void check_expected(const TagReport& tag, const ExpectedTag& want);
  void walk_free_list();
  // Whether the tag's entries are compared with the records (then an entry of a record
  // beyond the table, or a record's second entry, is judged there as stale or not).
  bool compared(const TagReport& tag) const {
    // read_tag raises tag names to upper case, so an expected name must be in upper case to match.
    return expected_ != nullptr && std::any_of(expected_->begin(), expected_->end(),
                                               [&](const ExpectedTag& e) { return e.name == tag.name; });
  }
  // Stale entries are kept apart from problems, because run can tell only at the end whether the
  // index is also damaged.
  void stale(const TagReport& tag, const std::string& text) {
    ++stale_count_;
    stale_faults_.push_back("tag " + tag.name + ": " + text);
  }

  const std::string& file_;
  const std::vector<ExpectedTag>* expected_ = nullptr;
  // May be lower than the size of stale_faults_: a key held twice in a unique tag adds a text but
  // is not counted.
  uint32_t stale_count_ = 0;
  std::vector<std::string> stale_faults_;
  uint32_t record_count_;
  IndexReport& report_;
  uint32_t block_bytes_ = 0;
  uint32_t origin_ = 0;  // remainder of every block number by the units
  std::vector<int> unit_owner_;   // per 512-byte unit: 0 free, else index + 1 into owners_
  std::vector<std::string> owners_;
  // Runs parallel to report_.tags, so read_tag must push to both on every path.
  std::vector<bool> header_read_;  // per tag: its header could be read
  size_t dropped_ = 0;
};

// Past the limit problems are only counted; run adds the count as one last line.
void Walker::problem(const std::string& text) {
  if (report_.problems.size() < kMaxProblems) {
    report_.problems.push_back(text);
  } else {
    ++dropped_;
  }
}

bool Walker::inside_file(uint64_t first, uint64_t count, const std::string& what) {
  // The arguments are 64-bit so that a block number near the 32-bit limit cannot wrap round. A
  // range that ends exactly at the file size passes.
  if ((first + count) * 512 <= file_.size()) return true;
  problem(what + " lies past the end of the file (" + std::to_string(file_.size()) + " bytes)");
  return false;
}

bool Walker::claim(uint32_t first, uint32_t count, const std::string& who) {
  // The whole range is tested before anything is marked, so a refused claim leaves the map as it
  // was. Units beyond the map are passed over.
  for (uint64_t u = first; u < uint64_t(first) + count; ++u) {
    if (u < unit_owner_.size() && unit_owner_[u] != 0) {
      problem(who + ": block " + std::to_string(first) + " is also used by " +
              owners_[static_cast<size_t>(unit_owner_[u] - 1)]);
      return false;
    }
  }
  // The owner is added before marking, so the new size is its index + 1 and 0 stays free to mean
  // an unused unit.
  owners_.push_back(who + " (block " + std::to_string(first) + ")");
  for (uint64_t u = first; u < uint64_t(first) + count && u < unit_owner_.size(); ++u)
    unit_owner_[u] = static_cast<int>(owners_.size());
  return true;
}

// Needs read_header to have accepted the block size, as units is the divisor below. The first
// failing test gives the one message.
bool Walker::block_sane(uint32_t block, const std::string& what) {
  uint32_t units = report_.block_units;
  std::string name = what + " " + block_name(block);
  if (block == 0 || uint64_t(block) * 512 < kTagTableEnd) {
    problem(name + " lies in the file header or tag table");
    return false;
  }
  if (block % units != origin_) {
    problem(name + off_grid());
    return false;
  }
  // Summed in 64 bits, since a block number near the 32-bit limit would otherwise wrap to a small
  // one and pass.
  if (uint64_t(block) + units > report_.next_free) {
    problem(name + " lies at or beyond the next free block " + std::to_string(report_.next_free));
    return false;
  }
  return inside_file(block, units, name);
}

bool Walker::read_header() {
  // Must come first: every header and tag table field read from here on lies within these 2048
  // bytes.
  if (file_.size() < kTagTableEnd) {
    problem("the file is " + std::to_string(file_.size()) +
            " bytes, shorter than its header and tag table (2048 bytes)");
    return false;
  }
  uint32_t units = le16_at(file_, 20);
  // The report gets these values before they are judged, so it shows them even when the header is
  // refused.
  report_.block_units = units;
  report_.next_free = le32_at(file_, 32);
  report_.change_counter = le32_at(file_, 48);
  if (units < 1 || units > 32) {
    problem("block size of " + std::to_string(units) + " units (must be 1 to 32)");
    return false;
  }
  block_bytes_ = units * 512;
  if (le16_at(file_, 22) != block_bytes_) {
    problem("block size in bytes " + std::to_string(le16_at(file_, 22)) + " is not " +
            std::to_string(units) + " x 512");
    return false;
  }
  uint32_t tags = le32_at(file_, 28);
  if (tags > 47) {
    problem("tag count " + std::to_string(tags) + " (at most 47)");
    return false;
  }
  // A partial last unit counts: 2049 bytes make 5 units.
  uint64_t file_units = (file_.size() + 511) / 512;
  if (report_.next_free * uint64_t(512) < kTagTableEnd) {
    problem("next free block " + std::to_string(report_.next_free) + " lies in the header or tag table");
    return false;
  }
  // Reported, but no reason to stop, because block_sane tests each block against the real file
  // size as well.
  if (report_.next_free > file_units)
    problem("next free block " + std::to_string(report_.next_free) + " lies past the end of the file (" +
            std::to_string(file_units) + " blocks of 512 bytes)");
  // Blocks lie on multiples of the block size, or (in files whose first block follows the
  // tag table at unit 4) on multiples plus a remainder: the first tag header's.
  origin_ = (tags > 0 ? le32_at(file_, kTagTable) : report_.next_free) % units;
  // With 16 units per block and the first tag header at block 4, origin_ is 4 and blocks 20 and 36
  // are on the grid.
  if (report_.next_free % units != origin_) problem("next free block " + std::to_string(report_.next_free) + off_grid());
  unit_owner_.assign(static_cast<size_t>(file_units), 0);
  claim(0, kTagTableEnd / 512, "file header and tag table");
  return true;
}

// Reports every fault of the tag, not just the first. walk depends on a true result: only then do
// its key and pointer reads stay inside a block.
bool Walker::tag_geometry_sane(const TagReport& tag) {
  std::string name = "tag " + tag.name + ": ";
  bool ok = true;
  if (tag.type != 'C' && tag.type != 'N' && tag.type != 'D') {
    // key_text shows an unprintable type byte as an escape instead of putting it raw into the
    // message.
    problem(name + "key type " + key_text('C', std::string(1, tag.type)) + " (must be C, N or D)");
    ok = false;
  }
  if (tag.key_length < 1 || (tag.type == 'N' && tag.key_length != 12) ||
      (tag.type == 'D' && tag.key_length != 8)) {
    problem(name + "key length " + std::to_string(tag.key_length) + " does not suit key type " +
            std::string(1, tag.type));
    ok = false;
  }
  if (tag.entry_length < tag.key_length + 4) {
    problem(name + "entry length " + std::to_string(tag.entry_length) + " is below key length + 4");
    ok = false;
  }
  // The room needed is the 8-byte block head, the full entries and one more pointer. With entries
  // of 16 bytes in a 512-byte block, 31 keys need 508 bytes and fit, while 32 need 524 and do not.
  if (tag.max_keys < 2) {
    problem(name + "maximum keys per block " + std::to_string(tag.max_keys) + " (must be 2 or more)");
    ok = false;
  } else if (8 + uint64_t(tag.max_keys) * uint64_t(tag.entry_length) + 4 > block_bytes_) {
    problem(name + std::to_string(tag.max_keys) + " entries of " + std::to_string(tag.entry_length) +
            " bytes do not fit a block of " + std::to_string(block_bytes_) + " bytes");
    ok = false;
  }
  return ok;
}

void Walker::read_tag(size_t index) {
  size_t entry = kTagTable + 32 * index;
  TagReport tag;
  std::string raw_name = file_.substr(entry + 4, 11);
  tag.name = trim_text(raw_name);
  // Done before the name is used in any message or matched with an expected tag.
  for (char& c : tag.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  tag.header_block = le32_at(file_, entry);
  std::string name = "tag " + tag.name;
  uint32_t h = tag.header_block;
  if (h == 0 || uint64_t(h) * 512 < kTagTableEnd) {
    problem(name + ": tag header block " + std::to_string(h) + " lies in the file header or tag table");
    report_.tags.push_back(tag);
    header_read_.push_back(false);
    return;
  }
  // 982 bytes round up to 2 units, and both are claimed, so a tree block overlapping the tail of a
  // tag header is noticed.
  if (!inside_file(h, (kTagHeaderBytes + 511) / 512, name + ": tag header block " + std::to_string(h)) ||
      !claim(h, (kTagHeaderBytes + 511) / 512, name + " header")) {
    report_.tags.push_back(tag);
    header_read_.push_back(false);
    return;
  }
  size_t at = size_t(h) * 512;
  tag.root = le32_at(file_, at);
  tag.descending = (static_cast<unsigned char>(file_[at + 8]) & 0x08) != 0;
  tag.type = file_[at + 9];
  tag.key_length = le16_at(file_, at + 12);
  tag.max_keys = le16_at(file_, at + 14);
  tag.entry_length = le16_at(file_, at + 18);
  tag.unique = le16_at(file_, at + 22) != 0;
  tag.expression = trim_text(file_.substr(at + 24, 220));
  tag.filter = trim_text(file_.substr(at + 762, 220));
  report_.tags.push_back(tag);
  header_read_.push_back(true);
}

// Visits children from left to right, so the leaves append their entries in index order, the
// sequence check_order relies on. A false result means no highest key, either from a fault already
// reported or from an empty root.
bool Walker::walk(TagReport& tag, uint32_t block, int depth, bool is_root, std::string& highest) {
  std::string where = "tag " + tag.name + " " + block_name(block);
  if (depth > kMaxDepth) {
    problem(where + ": the tree is deeper than " + std::to_string(kMaxDepth) + " levels");
    return false;
  }
  // claim also ends loops: a block that points back to an ancestor is already owned and is refused
  // on the second visit.
  if (!block_sane(block, "tag " + tag.name + (is_root ? " root" : "")) ||
      !claim(block, report_.block_units, "tag " + tag.name))
    return false;
  tag.depth = std::max(tag.depth, depth);
  ++report_.tree_blocks;
  size_t at = size_t(block) * 512;
  size_t e = static_cast<size_t>(tag.entry_length);
  uint32_t k = le16_at(file_, at);
  // Tested before any offset is built from k, since the geometry check vouches only for up to
  // max_keys entries.
  if (k > static_cast<uint32_t>(tag.max_keys)) {
    problem(where + " holds " + std::to_string(k) + " keys, more than the tag's maximum " +
            std::to_string(tag.max_keys));
    return false;
  }
  auto key_at = [&](uint32_t i) { return file_.substr(at + 8 + i * e + 4, static_cast<size_t>(tag.key_length)); };
  uint32_t last_pointer = le32_at(file_, at + 8 + k * e);
  if (last_pointer == 0) {  // a leaf
    // An empty root is simply a tag without entries; an empty leaf lower down is a fault.
    if (k == 0) {
      if (!is_root) problem(where + " is an empty leaf that is not the root");
      return false;
    }
    for (uint32_t i = 0; i < k; ++i) {
      uint32_t record = le32_at(file_, at + 8 + i * e);
      // A record count of 0 switches off the upper limit, but record number 0 is a fault in any
      // case.
      if (record == 0 || (record_count_ != 0 && record > record_count_)) {
        std::string text = where + " entry " + std::to_string(i) + ": record number " + std::to_string(record) +
                           (record == 0 ? "" : " beyond the table's " + std::to_string(record_count_) + " records");
        // Cuts off the leading "tag NAME ", because stale puts its own prefix in front.
        if (record != 0 && compared(tag)) stale(tag, text.substr(4 + tag.name.size() + 1));
        else problem(text);
      }
      // Stored even when the record number was faulty, so the order check sees the whole sequence
      // and the two lists stay parallel.
      tag.records.push_back(record);
      tag.keys.push_back(key_at(i));
    }
    highest = key_at(k - 1);
    return true;
  }
  bool any = false;
  // A branch with k keys has k + 1 children, and the last one has no separator to compare.
  for (uint32_t i = 0; i <= k; ++i) {
    std::string child_highest;
    // A refused child does not stop its siblings, and its separator is not judged because its
    // highest key is unknown.
    if (!walk(tag, le32_at(file_, at + 8 + i * e), depth + 1, false, child_highest)) continue;
    any = true;
    // Overwritten by each child that has entries, so it ends as the key of the rightmost one.
    highest = child_highest;
    if (i < k && compare_keys(tag.type, tag.descending, key_at(i), child_highest) != 0)
      problem(where + " entry " + std::to_string(i) + ": separator " + key_text(tag.type, key_at(i)) +
              " is not the child's highest key " + key_text(tag.type, child_highest));
  }
  return any;
}

// Compares each entry with the one before it across the whole tag, so disorder between leaves is
// found as well as disorder inside one. One fault at most is kept per entry.
void Walker::check_order(const TagReport& tag) {
  int reported = 0, more = 0;
  std::set<uint32_t> seen;
  for (size_t i = 0; i < tag.records.size(); ++i) {
    std::string fault;
    // A second entry of a record, and a key twice in a unique tag, are judged against the
    // records when they are given (a stale entry is neither).
    bool judged_later = compared(tag);
    // The insert must run for each entry, so it stands before the test of judged_later.
    if (!seen.insert(tag.records[i]).second && !judged_later)
      fault = "record " + std::to_string(tag.records[i]) + " has more than one entry";
    if (i > 0 && fault.empty()) {
      // The comparison follows the tag's direction, but equal keys need rising record numbers in
      // descending tags too.
      int c = compare_keys(tag.type, tag.descending, tag.keys[i - 1], tag.keys[i]);
      if (c > 0) {
        fault = "key " + key_text(tag.type, tag.keys[i]) + " (record " + std::to_string(tag.records[i]) +
                ") comes after the greater key " + key_text(tag.type, tag.keys[i - 1]);
      } else if (c == 0 && tag.unique && judged_later) {
        // Damage when both are live (check_expected); else one is stale, listed only
        // beside damage.
        stale_faults_.push_back("tag " + tag.name + ": unique tag holds key " + key_text(tag.type, tag.keys[i]) +
                                " twice (records " + std::to_string(tag.records[i - 1]) + " and " +
                                std::to_string(tag.records[i]) + ")");
      } else if (c == 0 && tag.unique) {
        fault = "unique tag holds key " + key_text(tag.type, tag.keys[i]) + " twice (records " +
                std::to_string(tag.records[i - 1]) + " and " + std::to_string(tag.records[i]) + ")";
      } else if (c == 0 && tag.records[i - 1] > tag.records[i]) {
        fault = "equal keys " + key_text(tag.type, tag.keys[i]) + " not in record order (" +
                std::to_string(tag.records[i - 1]) + " before " + std::to_string(tag.records[i]) + ")";
      }
    }
    if (fault.empty()) continue;
    if (reported < 5) {
      problem("tag " + tag.name + ": " + fault);
      ++reported;
    } else {
      ++more;
    }
  }
  if (more > 0) problem("tag " + tag.name + ": " + std::to_string(more) + " more order problems");
}

void Walker::check_expected(const TagReport& tag, const ExpectedTag& want) {
  // Per record: its entries with the expected key (live), and the first other one.
  std::map<uint32_t, int> live;
  // emplace keeps the first position for a record, so a record with several wrong entries is
  // reported once.
  std::map<uint32_t, size_t> other;
  for (size_t i = 0; i < tag.records.size(); ++i) {
    uint32_t record = tag.records[i];
    auto it = want.keys.find(record);
    // The direction is passed as false because only equality matters here.
    if (it != want.keys.end() && compare_keys(tag.type, false, tag.keys[i], it->second) == 0) ++live[record];
    else other.emplace(record, i);
  }
  std::vector<std::string> faults;
  for (const auto& [record, count] : live)
    if (count > 1) faults.push_back("record " + std::to_string(record) + " has more than one entry");
  // Holders of each key (unique tags: a second live holder is damage).
  if (tag.unique) {
    // Looks at neighbouring entries and skips a pair unless each holds the key expected of its own
    // record, so a stale entry is not taken for a second holder.
    for (size_t i = 1; i < tag.records.size(); ++i) {
      auto a = want.keys.find(tag.records[i - 1]), b = want.keys.find(tag.records[i]);
      if (a == want.keys.end() || b == want.keys.end()) continue;
      if (compare_keys(tag.type, false, tag.keys[i - 1], a->second) != 0 ||
          compare_keys(tag.type, false, tag.keys[i], b->second) != 0)
        continue;
      if (compare_keys(tag.type, false, tag.keys[i - 1], tag.keys[i]) == 0)
        faults.push_back("unique tag holds key " + key_text(tag.type, tag.keys[i]) + " twice (records " +
                         std::to_string(tag.records[i - 1]) + " and " + std::to_string(tag.records[i]) + ")");
    }
  }
  for (const auto& [record, key] : want.keys) {
    if (live.count(record) != 0) continue;
    // Comes before the allow_missing test, which therefore excuses only a record with no entry at
    // all, not one filed under a wrong key.
    auto it = other.find(record);
    if (it != other.end()) {
      // Its only entry holds another key: the record is not found by its own.
      faults.push_back("record " + std::to_string(record) + " has key " + key_text(tag.type, tag.keys[it->second]) +
                       ", expected " + key_text(tag.type, key));
      continue;
    }
    if (want.allow_missing) continue;
    if (tag.unique) {
      // Left out is sound when another record holds an equal key.
      bool held = false;
      // Only an entry that matches its own record's expected key counts as a holder; a stale entry
      // with an equal key does not excuse the gap.
      for (size_t i = 0; i < tag.records.size() && !held; ++i) {
        auto w = want.keys.find(tag.records[i]);
        held = w != want.keys.end() && compare_keys(tag.type, false, tag.keys[i], w->second) == 0 &&
               compare_keys(tag.type, false, tag.keys[i], key) == 0;
      }
      if (held) continue;
    }
    faults.push_back("record " + std::to_string(record) + " with key " + key_text(tag.type, key) +
                     " has no entry");
  }
  // Every other entry is stale: a record beyond the table (counted by the walk), one the
  // filter leaves out, or a key the record no longer gives.
  for (const auto& [record, position] : other) {
    if (record_count_ != 0 && record > record_count_) continue;
    // An admitted record with no live entry fits neither branch: its wrong key was already
    // reported as damage above.
    auto it = want.keys.find(record);
    if (it == want.keys.end())
      stale(tag, "record " + std::to_string(record) + " has an entry (key " + key_text(tag.type, tag.keys[position]) +
                     ") but is not admitted");
    else if (live.count(record) != 0)
      stale(tag, "record " + std::to_string(record) + " has more than one entry: key " +
                     key_text(tag.type, tag.keys[position]) + " is not the record's");
  }
  for (size_t i = 0; i < faults.size() && i < 5; ++i) problem("tag " + tag.name + ": " + faults[i]);
  if (faults.size() > 5)
    problem("tag " + tag.name + ": " + std::to_string(faults.size() - 5) + " more entry problems");
}

void Walker::walk_free_list() {
  uint32_t block = le32_at(file_, 36);
  while (block != 0) {
    // A list that loops back, or runs into a tree block, fails the claim and ends here, so the
    // walk always finishes.
    if (!block_sane(block, "free list") || !claim(block, report_.block_units, "the free list")) return;
    report_.free_list.push_back(block);
    block = le32_at(file_, size_t(block) * 512 + 4);
  }
}

void Walker::run(const std::vector<ExpectedTag>* expected) {
  expected_ = expected;
  if (!read_header()) return;
  uint32_t tags = le32_at(file_, 28);
  for (size_t i = 0; i < tags; ++i) read_tag(i);
  for (size_t i = 0; i < report_.tags.size(); ++i) {
    TagReport& tag = report_.tags[i];
    // A tag skipped here has no entries in its lists, but its header stays in the report.
    if (!header_read_[i] || !tag_geometry_sane(tag)) continue;
    std::string highest;
    walk(tag, tag.root, 1, true, highest);
    check_order(tag);
  }
  walk_free_list();
  // Must follow the trees and the free list, as only then has every reachable block an owner. Lost
  // units are counted but are not a problem by themselves.
  for (size_t u = 0; u < unit_owner_.size() && u < report_.next_free; ++u)
    if (unit_owner_[u] == 0) ++report_.lost_units;
  if (expected) {
    for (const ExpectedTag& want : *expected) {
      auto it = std::find_if(report_.tags.begin(), report_.tags.end(),
                             [&](const TagReport& t) { return t.name == want.name; });
      if (it == report_.tags.end()) {
        problem("tag " + want.name + " is not in the index");
      } else {
        check_expected(*it, want);
      }
    }
  }
  // Stale entries beside damage are listed with it (the index needs mending anyway).
  if (report_.problems.empty()) report_.stale_entries = stale_count_;
  else
    for (size_t i = 0; i < stale_faults_.size() && i < 5; ++i) problem(stale_faults_[i]);
  // Added directly, past the limit in problem, so the list can hold one line more than
  // kMaxProblems.
  if (dropped_ > 0) report_.problems.push_back(std::to_string(dropped_) + " more problems not listed");
}

}  // namespace

// A record_count of 0 means no upper limit on record numbers, and a null expected leaves out the
// comparison with the records.
IndexReport check_index_bytes(const std::string& bytes, uint32_t record_count,
                              const std::vector<ExpectedTag>* expected) {
  IndexReport report;
  Walker(bytes, record_count, report).run(expected);
  return report;
}

IndexReport check_index(const std::string& mdx_path, uint32_t record_count,
                        const std::vector<ExpectedTag>* expected) {
  std::string bytes;
  if (!read_whole_file(mdx_path, &bytes)) {
    IndexReport report;
    // An unreadable file counts as a problem, so an empty list cannot come from a file that was
    // not checked.
    report.problems.push_back("cannot open " + mdx_path);
    return report;
  }
  return check_index_bytes(bytes, record_count, expected);
}

std::string problems_text(const IndexReport& report) {
  return lines_text(report.problems);
}

// Works the count out from the file size and the two lengths in the header. Any failure gives 0,
// which the index check takes as no upper limit.
uint32_t dbf_record_count(const std::string& dbf_path) {
  std::string header(32, '\0');
  // O_NONBLOCK keeps the open of a fifo from waiting for a writer; fstat then turns it away.
  int fd = open(dbf_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, &header[0], 32, 0) == 32;
  close(fd);
  if (!ok) return 0;
  uint32_t header_length = le16_at(header, 8), record_length = le16_at(header, 10);
  if (record_length == 0 || uint64_t(st.st_size) < header_length) return 0;
  // Rounds down, so a partial record or a closing byte is not counted: 1098 bytes with a 97-byte
  // header and 20-byte records give 50.
  return static_cast<uint32_t>((uint64_t(st.st_size) - header_length) / record_length);
}

}  // namespace koltcheck
