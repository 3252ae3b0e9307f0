// Running compiled code: the value stack in the shared work buffer, every operation of
// the function table, and the key forms of a result.
#include <cmath>
#include <cstring>

#include "base/bytes.h"
#include "expr/bcd.h"
#include "expr/convert.h"
#include "expr/date.h"
#include "expr/expr.h"
#include "expr/expr_ops.h"

// Runs compiled postfix code on a stack of small descriptors whose bytes lie in slots, one behind
// another, in the shared work buffer. expr_evaluate decodes the words in order: constants and
// fields are pushed, and a table operation gets a pointer to its first argument and writes its
// result over that argument's slot. Writes go through place, which may grow and so move the
// buffer, so values are remembered as offsets and not as pointers. After a successful run the
// result starts at byte 0, where expr_key_form or expr_value_form can convert it in place.
struct ExprEval {
  const ExprDialect* dialect;
  void* env;
  ExprBuffer* buffer;
  ExprValue stack[32];  // entries up to count are set as values are pushed; never read before
  int count;
  uint16_t next;  // where the next value's slot begins
};

namespace {

constexpr int kPictureMax = 32;

// The pointer holds only until the next ensure or place, since growing may move the data. Take it
// again afterwards.
unsigned char* bytes_at(ExprEval* e, uint32_t offset) { return static_cast<unsigned char*>(e->buffer->data) + offset; }

// The result is negative even for a code of 0 or above, so callers can rely on testing for less
// than 0.
int report(ExprEval* e, int code, const char* t1 = nullptr, const char* t2 = nullptr) {
  const char* texts[3] = {t1, t2, nullptr};
  e->dialect->report(e->env, code, texts);
  return code < 0 ? code : -1;
}

// Room for `end` bytes and the zero byte after them.
int ensure(ExprEval* e, uint32_t end) {
  // Computed in 32 bits so that an end of 0xFFFF gives 65536 and does not wrap to 0. A 16-bit
  // capacity can never reach that, so such a request ends in a failure.
  uint32_t need = end + 1;
  if (need <= e->buffer->capacity) return 0;
  int rc = e->dialect->grow(e->env, e->buffer, need, EXPR_GROW_EVALUATE);
  if (rc < 0) return rc;
  // A grow that returns success without providing enough room must still stop here, before
  // anything is written past the end.
  if (e->buffer->capacity < need) return report(e, e->dialect->codes.operator_stack_full);
  return 0;
}

bool is_aligned_type(int16_t type) { return type == 'F' || type == 'D' || type == 'L'; }

// Places a value of the type and length at the slot that begins at v->base.
int place(ExprEval* e, ExprValue* v, int16_t type, uint32_t length) {
  uint32_t offset = v->base;
  // Rounds up to a multiple of 8: base 13 gives 20, then 16. v->base keeps the 13, so a later text
  // result in the same slot starts at 13 again and leaves no gap.
  if (e->dialect->align_values && is_aligned_type(type)) offset = (offset + 7u) & ~7u;
  if (offset + length > 0xFFFFu) return report(e, e->dialect->codes.operator_stack_full);
  // The descriptor changes only after the room is certain, so a failed call leaves the old offset,
  // type and length intact.
  int rc = ensure(e, offset + length);
  if (rc < 0) return rc;
  v->offset = static_cast<uint16_t>(offset);
  v->type = type;
  v->length = static_cast<uint16_t>(length);
  return 0;
}

// Copied with memcpy because the offset may be unaligned when the dialect does not ask for
// alignment.
double number_of(ExprEval* e, const ExprValue* v) {
  double value;
  memcpy(&value, bytes_at(e, v->offset), sizeof value);
  return value;
}

int16_t logical_of(ExprEval* e, const ExprValue* v) {
  int16_t value;
  memcpy(&value, bytes_at(e, v->offset), sizeof value);
  return value;
}

// The value arrives by copy, so callers can compute it from arguments in the very slot that is
// overwritten here.
int set_number(ExprEval* e, ExprValue* v, double value, int16_t type) {
  int rc = place(e, v, type, 8);
  if (rc < 0) return rc;
  memcpy(bytes_at(e, v->offset), &value, sizeof value);
  return 0;
}

// Any value is accepted, not just 0 and 1; readers must test the stored word for nonzero.
int set_logical(ExprEval* e, ExprValue* v, int value) {
  int rc = place(e, v, 'L', 2);
  if (rc < 0) return rc;
  int16_t word = static_cast<int16_t>(value);
  memcpy(bytes_at(e, v->offset), &word, sizeof word);
  return 0;
}

// Text from outside the buffer (or a local copy).
int set_text(ExprEval* e, ExprValue* v, const void* text, uint32_t length, int16_t type = 'C') {
  int rc = place(e, v, type, length);
  if (rc < 0) return rc;
  if (length > 0) memmove(bytes_at(e, v->offset), text, length);
  return 0;
}

// Text that lies in the buffer at `from` (it may overlap the destination).
int move_text(ExprEval* e, ExprValue* v, uint32_t from, uint32_t length, int16_t type) {
  int rc = place(e, v, type, length);
  if (rc < 0) return rc;
  // Both addresses are worked out after place, because growing may have moved source and
  // destination together.
  if (length > 0) memmove(bytes_at(e, v->offset), bytes_at(e, from), length);
  return 0;
}

// Doubles to integers by truncation, saturating instead of overflowing (NaN gives 0).
int32_t truncate_to_int(double value) {
  // NaN fails both range tests below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return 2147483647;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The CCYYMMDD text of a date value (D or d) into target[8]. A day number far outside
// the calendar comes from the data (a date plus a large number): an error, not a fault.
int date_text_of(ExprEval* e, const ExprValue* v, char* target) {
  if (v->type == 'd') {
    // A date text shorter than 8 characters is filled up with blanks on the right. The target gets
    // no zero byte.
    memset(target, ' ', 8);
    memcpy(target, bytes_at(e, v->offset), v->length < 8 ? v->length : 8);
    return 0;
  }
  if (e->dialect->day_to_text(number_of(e, v), target) != 0 && e->dialect->bad_date_code != 0)
    return report(e, e->dialect->bad_date_code, "date out of range");
  return 0;
}

// Order of a against b by the type of b.
int compare(ExprEval* e, const ExprValue* a, const ExprValue* b) {
  switch (b->type) {
    case 'F':
    case 'D': {
      double x = number_of(e, a), y = number_of(e, b);
      // With a NaN on either side both tests are false, so the result is 1 and the left value
      // counts as the greater one.
      return x < y ? -1 : (x == y ? 0 : 1);
    }
    case 'L':
      // Compares truth, not the stored words: -3 and 1 are equal. Different logicals give 1 in
      // both directions, so "less" is never true for them.
      return (logical_of(e, a) == 0) != (logical_of(e, b) == 0) ? 1 : 0;
    default: {
      // Texts are compared over the shorter length only, with unsigned bytes.
      uint16_t n = a->length < b->length ? a->length : b->length;
      const unsigned char* x = bytes_at(e, a->offset);
      const unsigned char* y = bytes_at(e, b->offset);
      for (uint16_t i = 0; i < n; i++) {
        if (x[i] != y[i]) return x[i] - y[i];
      }
      // The rule is one-sided: "ABC" against "AB" gives 0, so ABC = AB holds, while "AB" against
      // "ABC" gives -1. Swapping the operands can therefore change the answer.
      return a->length < b->length ? -1 : 0;
    }
  }
}

// Shared by STOD, CTOD and DATE. When bad_date_code is 0, an invalid text is no failure and the
// day number the dialect returned for it becomes the value.
int day_from_text(ExprEval* e, ExprValue* v, const char* text8) {
  int invalid = 0;
  double day = e->dialect->text_to_day(text8, &invalid);
  if (invalid && e->dialect->bad_date_code != 0) return report(e, e->dialect->bad_date_code);
  return set_number(e, v, day, 'D');
}

// Cuts a part out of CCYYMMDD: from "19991231", start 4 and length 2 give "12", hence 12. The text
// goes to a local array first because the result overwrites the slot.
int date_part(ExprEval* e, ExprValue* a, int start, int length) {
  char text[8];
  if (date_text_of(e, a, text) < 0) return -1;
  return set_number(e, a, e->dialect->text_to_number(text + start, length), 'F');
}

// Pushes the value of a field item.
int push_field(ExprEval* e, ExprValue* v, int16_t row, uint64_t handle) {
  uint16_t length = 0;
  int16_t decimals = 0;
  const char* bytes = e->dialect->field_bytes(e->env, handle, &length, &decimals);
  if (bytes == nullptr) {
    // A null without a pending error is not a failure; the field then reads as empty, with length
    // 0.
    if (e->dialect->gate(e->env)) return -1;  // the engine refused the field
    bytes = "";
    length = 0;
  }
  switch (row) {
    case EXPR_ROW_LOGICAL_FIELD: {
      // Any other character, a blank included, reads as false.
      char c = length > 0 ? bytes[0] : ' ';
      return set_logical(e, v, c == 'T' || c == 't' || c == 'Y' || c == 'y');
    }
    case EXPR_ROW_DATE_DAY_FIELD: {
      char text[8];
      memset(text, ' ', 8);
      if (length > 0) memcpy(text, bytes, length < 8 ? length : 8);
      // The flag is ignored here, unlike in day_from_text: a record with a bad date does not stop
      // the evaluation, and the returned day number is used as it is.
      int invalid = 0;
      return set_number(e, v, e->dialect->text_to_day(text, &invalid), 'D');
    }
    case EXPR_ROW_NUMBER_FIELD:
      return set_number(e, v, e->dialect->text_to_number(bytes, length), 'F');
    case EXPR_ROW_NUMBER_TEXT_FIELD: {
      // Type n keeps the digits as stored, so expr_key_form can build the packed key from them
      // without a detour through a double.
      int rc = set_text(e, v, bytes, length, 'n');
      if (rc < 0) return rc;
      // The decimal point always reads as a point.
      int point = static_cast<int>(length) - decimals - 1;
      // With length 8 and 2 decimals the point belongs at index 8 - 2 - 1 = 5, as in "12345.67".
      // The byte there is overwritten whatever the record holds; a negative index means the field
      // has no room for a point.
      if (decimals > 0 && point >= 0) *bytes_at(e, v->offset + static_cast<uint32_t>(point)) = '.';
      return 0;
    }
    case EXPR_ROW_DATE_TEXT_FIELD:
      return set_text(e, v, bytes, length, 'd');
    default:
      return set_text(e, v, bytes, length, 'C');
  }
}

// The sign matters: the bytes FF FF must read as -1, the end word. String lengths are cast back to
// unsigned by the caller.
int16_t read_word(const unsigned char* p) { return static_cast<int16_t>(le16(p)); }

}  // namespace

// ---- Logical literals and connectives ----
int expr_op_true(ExprEval* e, ExprValue* a) { return set_logical(e, a, 1); }
int expr_op_false(ExprEval* e, ExprValue* a) { return set_logical(e, a, 0); }
int expr_op_not(ExprEval* e, ExprValue* a) { return set_logical(e, a, logical_of(e, a) == 0); }
// Both operands were evaluated before this runs, so a false left side does not spare the right
// side from failing. The same holds for OR.
int expr_op_and(ExprEval* e, ExprValue* a) { return set_logical(e, a, logical_of(e, a) != 0 && logical_of(e, a + 1) != 0); }
int expr_op_or(ExprEval* e, ExprValue* a) { return set_logical(e, a, logical_of(e, a) != 0 || logical_of(e, a + 1) != 0); }

// ---- Comparisons ----
int expr_op_equal(ExprEval* e, ExprValue* a) { return set_logical(e, a, compare(e, a, a + 1) == 0); }
// Stores the order value itself: "A" <> "C" leaves -2. Byte differences lie within -255 to 255 and
// fit the 16-bit word.
int expr_op_not_equal(ExprEval* e, ExprValue* a) { return set_logical(e, a, compare(e, a, a + 1)); }
int expr_op_less(ExprEval* e, ExprValue* a) { return set_logical(e, a, compare(e, a, a + 1) < 0); }
int expr_op_greater(ExprEval* e, ExprValue* a) { return set_logical(e, a, compare(e, a, a + 1) > 0); }
int expr_op_less_equal(ExprEval* e, ExprValue* a) { return set_logical(e, a, compare(e, a, a + 1) <= 0); }
int expr_op_greater_equal(ExprEval* e, ExprValue* a) { return set_logical(e, a, compare(e, a, a + 1) >= 0); }

// Looks for the first argument inside the second. An empty first text is found in everything, even
// in another empty text.
int expr_op_contains(ExprEval* e, ExprValue* a) {
  const ExprValue* b = a + 1;
  const unsigned char* x = bytes_at(e, a->offset);
  const unsigned char* y = bytes_at(e, b->offset);
  int found = 0;
  if (a->length == 0) {
    found = 1;
  } else if (a->length <= b->length) {
    // The 32-bit index keeps i + length from wrapping for long texts. The first byte is tested
    // before memcmp to pass over most positions cheaply.
    for (uint32_t i = 0; i + a->length <= b->length && !found; i++) {
      found = y[i] == x[0] && memcmp(y + i, x, a->length) == 0;
    }
  }
  return set_logical(e, a, found);
}

// ---- Arithmetic: IEEE results throughout (x/0 is infinite, pow outside its domain NaN) ----
int expr_op_add(ExprEval* e, ExprValue* a) {
  // A day number plus a count of days is a day number, in either order. A blank date of 1e100
  // stays 1e100, since a small number is lost in its rounding.
  int16_t type = (a->type == 'D' || a[1].type == 'D') ? 'D' : 'F';
  return set_number(e, a, number_of(e, a) + number_of(e, a + 1), type);
}

int expr_op_subtract(ExprEval* e, ExprValue* a) {
  // Two dates give a plain number of days; a date less a number gives a date.
  int16_t type = a->type == a[1].type ? 'F' : 'D';
  return set_number(e, a, number_of(e, a) - number_of(e, a + 1), type);
}

int expr_op_multiply(ExprEval* e, ExprValue* a) { return set_number(e, a, number_of(e, a) * number_of(e, a + 1), 'F'); }
int expr_op_divide(ExprEval* e, ExprValue* a) { return set_number(e, a, number_of(e, a) / number_of(e, a + 1), 'F'); }
int expr_op_power(ExprEval* e, ExprValue* a) {
  return set_number(e, a, std::pow(number_of(e, a), number_of(e, a + 1)), 'F');
}

int expr_op_concat(ExprEval* e, ExprValue* a) {
  ExprValue b = a[1];
  uint32_t a_length = a->length;
  // The first text already begins at its slot, so its bytes stay put and only the second has to
  // stand directly behind them. The position is an offset because place may move the buffer.
  uint32_t at = a->offset + a_length;
  int rc = place(e, a, 'C', a_length + b.length);
  if (rc < 0) return rc;
  memmove(bytes_at(e, at), bytes_at(e, b.offset), b.length);
  return 0;
}

// Trailing blanks (and zero bytes) of a move behind b.
int expr_op_concat_trim(ExprEval* e, ExprValue* a) {
  ExprValue b = a[1];
  uint32_t a_length = a->length;
  const unsigned char* x = bytes_at(e, a->offset);
  uint32_t kept = a_length;
  while (kept > 0 && (x[kept - 1] == ' ' || x[kept - 1] == '\0')) kept--;
  uint32_t start = a->offset;
  int rc = place(e, a, 'C', a_length + b.length);
  if (rc < 0) return rc;
  // "AB  " and "CD" have lengths 4 and 2, with 2 kept: "CD" moves to position 2 and two blanks
  // follow, giving "ABCD  ". The total length never depends on the trimming. The move must come
  // before the fill, because the blanks can land on the old bytes of the second text.
  memmove(bytes_at(e, start + kept), bytes_at(e, b.offset), b.length);
  memset(bytes_at(e, start + kept + b.length), ' ', a_length - kept);
  return 0;
}

// ---- Dates ----
int expr_op_stod(ExprEval* e, ExprValue* a) {
  char text[8];
  memset(text, ' ', 8);
  // Shorter text is filled with blanks and longer text cut to 8. The copy also keeps the text
  // apart from the slot that receives the day number.
  memcpy(text, bytes_at(e, a->offset), a->length < 8 ? a->length : 8);
  return day_from_text(e, a, text);
}

// The dialect's date picture, cut to kPictureMax characters and zero-terminated; returns
// its length.
static size_t copy_date_picture(ExprEval* e, char* pic) {
  const char* picture = e->dialect->date_picture(e->env);
  size_t pic_length = strnlen(picture, kPictureMax);
  memcpy(pic, picture, pic_length);
  pic[pic_length] = '\0';
  return pic_length;
}

int expr_op_ctod(ExprEval* e, ExprValue* a) {
  char pic[kPictureMax + 1];
  copy_date_picture(e, pic);
  // The text as a zero-terminated copy at least as long as the picture.
  char text[kPictureMax + 1];
  memset(text, 0, sizeof text);
  memcpy(text, bytes_at(e, a->offset), a->length < kPictureMax ? a->length : kPictureMax);
  char date[9];
  memset(date, ' ', 8);
  date[8] = '\0';
  // With the picture "MM/DD/CCYY", "12/31/1999" becomes "19991231". Validity is judged afterwards,
  // by day_from_text.
  date_parse(date, text, pic);
  return day_from_text(e, a, date);
}

int expr_op_dtos(ExprEval* e, ExprValue* a) {
  char text[8];
  if (date_text_of(e, a, text) < 0) return -1;
  return set_text(e, a, text, 8);
}

int expr_op_dtoc(ExprEval* e, ExprValue* a) {
  char pic[kPictureMax + 1];
  size_t pic_length = copy_date_picture(e, pic);
  char date[9];
  if (date_text_of(e, a, date) < 0) return -1;
  date[8] = '\0';
  // Has room for the longest picture and the zero byte date_format adds. The result takes the
  // picture's length, so it is the same for every date.
  char target[kPictureMax + 2];
  memset(target, ' ', sizeof target);
  date_format(date, target, pic);
  return set_text(e, a, target, static_cast<uint32_t>(pic_length));
}

int expr_op_date(ExprEval* e, ExprValue* a) {
  char today[9];
  today_text(today);
  return day_from_text(e, a, today);
}

int expr_op_day(ExprEval* e, ExprValue* a) { return date_part(e, a, 6, 2); }
int expr_op_month(ExprEval* e, ExprValue* a) { return date_part(e, a, 4, 2); }
int expr_op_year(ExprEval* e, ExprValue* a) { return date_part(e, a, 0, 4); }

// ---- Record functions ----
int expr_op_deleted(ExprEval* e, ExprValue* a) {
  char flag = e->dialect->record_byte(e->env);
  return set_logical(e, a, e->dialect->deleted_star_only ? flag == '*' : flag != ' ');
}

int expr_op_del(ExprEval* e, ExprValue* a) {
  char flag = e->dialect->record_byte(e->env);
  return set_text(e, a, &flag, 1);
}

int expr_op_reccount(ExprEval* e, ExprValue* a) { return set_number(e, a, e->dialect->record_count(e->env), 'F'); }
int expr_op_recno(ExprEval* e, ExprValue* a) { return set_number(e, a, e->dialect->record_number(e->env), 'F'); }

// ---- Conversions and strings ----
int expr_op_str(ExprEval* e, ExprValue* a) {
  // All three arguments must be read before place and the conversion, since a long result runs
  // over the slots of the second and third.
  double value = number_of(e, a);
  int32_t length = truncate_to_int(number_of(e, a + 1));
  int32_t decimals = truncate_to_int(number_of(e, a + 2));
  // A length below 1 gives an empty text; the buffer bounds the largest one.
  if (length < 1) length = 0;
  // Keeps the casts in range. A length this large still fails in ensure, which cannot add the zero
  // byte, so a huge request ends in a report.
  if (length > 0xFFFF) length = 0xFFFF;
  if (decimals < 0) decimals = 0;
  if (decimals > 0x7FFF) decimals = 0x7FFF;
  int rc = place(e, a, 'C', static_cast<uint32_t>(length));
  if (rc < 0) return rc;
  // STR(3.14159, 6, 2) gives "  3.14". double_to_text needs at least one character, hence the
  // test.
  if (length > 0) double_to_text(value, reinterpret_cast<char*>(bytes_at(e, a->offset)), length, decimals);
  return 0;
}

int expr_op_substr(ExprEval* e, ExprValue* a) {
  int32_t start = truncate_to_int(number_of(e, a + 1));
  // Positions count from 1 in the language and from 0 here. The lowest integer is handled apart
  // because subtracting 1 from it would overflow.
  start = start == INT32_MIN ? 0 : start - 1;
  if (start < 0) start = 0;
  // A start behind the end gives an empty text, and keeps the subtraction below from going
  // negative.
  if (start > a->length) start = a->length;
  // The count is taken modulo 65536 and then cut to what is left: -1 becomes 65535, hence the rest
  // of the text. SUBSTR("ABCDEF", 3, 2) has start 2 and count 2, giving "CD".
  uint32_t count = static_cast<uint16_t>(static_cast<uint32_t>(truncate_to_int(number_of(e, a + 2))));
  if (count > static_cast<uint32_t>(a->length - start)) count = static_cast<uint32_t>(a->length - start);
  return move_text(e, a, a->offset + static_cast<uint32_t>(start), count, 'C');
}

int expr_op_upper(ExprEval* e, ExprValue* a) {
  unsigned char* x = bytes_at(e, a->offset);
  for (uint16_t i = 0; i < a->length; i++) {
    // Changes ASCII letters only, independent of the locale; bytes above 127 stay as they are.
    if (x[i] >= 'a' && x[i] <= 'z') x[i] = static_cast<unsigned char>(x[i] - 'a' + 'A');
  }
  return move_text(e, a, a->offset, a->length, 'C');
}

int expr_op_val(ExprEval* e, ExprValue* a) {
  // The text has no zero byte of its own, so its length goes along. The number is complete before
  // set_number overwrites the text.
  double value = e->dialect->text_to_number(reinterpret_cast<const char*>(bytes_at(e, a->offset)), a->length);
  return set_number(e, a, value, 'F');
}

int expr_op_time(ExprEval* e, ExprValue* a) {
  char text[9];
  time_text(text);
  return set_text(e, a, text, 8);
}

int expr_op_iif(ExprEval* e, ExprValue* a) {
  // Both branches have been evaluated by now, so an error in the one not chosen still fails the
  // whole expression. The chosen value moves down into the condition's slot and keeps its own
  // type.
  ExprValue chosen = logical_of(e, a) != 0 ? a[1] : a[2];
  return move_text(e, a, chosen.offset, chosen.length, chosen.type);
}

// ---- The evaluation loop ----
int expr_evaluate(const ExprDialect* d, void* env, ExprBuffer* buffer, const unsigned char* code, char* type) {
  if (d->gate(env)) return -1;
  ExprEval e;  // the stack is not cleared: every evaluation (once per key) writes before it reads
  e.dialect = d;
  e.env = env;
  e.buffer = buffer;
  e.count = 0;
  e.next = 0;
  int limit = d->max_values;
  // A dialect may ask for more depth than the array has; the smaller of the two applies.
  if (limit > static_cast<int>(sizeof e.stack / sizeof e.stack[0])) limit = sizeof e.stack / sizeof e.stack[0];
  const unsigned char* at = code;
  for (;;) {
    int16_t word = read_word(at);
    at += 2;
    if (word == EXPR_END_WORD) break;
    // Guards the table index below. The comma makes every failure leave this function as -1,
    // whatever code was reported.
    if (word < 0 || word >= EXPR_ROW_END) return report(&e, d->codes.inconsistent, "expr_evaluate"), -1;
    int rc;
    ExprValue* v;
    if (word < EXPR_ROW_FIRST_NAMED) {
      if (e.count >= limit) return report(&e, d->codes.too_many_values), -1;
      v = &e.stack[e.count];
      *v = ExprValue{e.next, e.next, 0, 0};
      if (word == EXPR_ROW_STRING) {
        uint16_t length = static_cast<uint16_t>(read_word(at));
        // The characters follow the length word directly in the code. They are copied from there,
        // which is why the code must not lie in the buffer being written.
        rc = set_text(&e, v, at + 2, length);
        at += 2 + length;
      } else if (word == EXPR_ROW_NUMBER) {
        rc = set_number(&e, v, le_double(at), 'F');
        at += 8;
      } else {
        rc = push_field(&e, v, word, le64(at));
        at += 8;
      }
      if (rc < 0) return -1;
      // Counted only once the value is in place, so the stack never includes a half-made entry.
      e.count++;
    } else {
      const ExprFunction& f = expr_functions[word];
      if (e.count < f.param_count) return report(&e, d->codes.too_many_values), -1;
      if (f.param_count == 0 && e.count >= limit) return report(&e, d->codes.too_many_values), -1;
      // The arguments are the topmost entries, so this is the first of them and the place of the
      // result.
      v = &e.stack[e.count - f.param_count];
      // A function without arguments pushes a new value, so its entry needs a slot before the
      // operation can call place.
      if (f.param_count == 0) *v = ExprValue{e.next, e.next, 0, 0};
      rc = f.operation(&e, v);
      // The gate is asked again because callbacks such as record_count return a plain value and
      // can signal an error no other way.
      if (rc < 0 || d->gate(env)) return -1;
      e.count = e.count - f.param_count + 1;
    }
    // The next slot starts right behind the result, which gives back the space of the other
    // arguments. After "ABC" at 0 it is 3; an aligned number pushed there lies at 8 and moves it
    // to 16.
    e.next = static_cast<uint16_t>(v->offset + v->length);
  }
  // Catches code that leaves values unused as well as empty code, which leaves none.
  if (e.count != 1) return report(&e, d->codes.inconsistent, "expr_evaluate: result length discrepancy"), -1;
  ExprValue* result = &e.stack[0];
  // The first value's slot begins at 0 and every result takes its first argument's slot.
  if (result->offset != 0) return report(&e, d->codes.inconsistent, "expr_evaluate: result length discrepancy"), -1;
  if (ensure(&e, result->length) < 0) return -1;
  *bytes_at(&e, result->length) = '\0';
  *type = static_cast<char>(result->type);
  return result->length;
}

// ---- Result forms ----
int expr_key_form(const ExprDialect* d, void* env, ExprBuffer* buffer, int length, char* type) {
  // Built only so that ensure and report can be called; the stack plays no part here.
  ExprEval e;  // the stack is not cleared: every evaluation (once per key) writes before it reads
  e.dialect = d;
  e.env = env;
  e.buffer = buffer;
  e.count = 0;
  e.next = 0;
  unsigned char* data = static_cast<unsigned char*>(buffer->data);
  // The key is made in a local array because its 12 bytes overwrite the source, and may need a
  // larger buffer than the value did.
  unsigned char key[12];
  switch (*type) {
    case 'F': {
      double value;
      memcpy(&value, data, sizeof value);
      bcd_from_double(key, value);
      break;
    }
    case 'n':
      bcd_from_text(key, reinterpret_cast<const char*>(data), length);
      break;
    case 'd':
    case 'D': {
      double day;
      if (*type == 'd') {
        char text[8];
        memset(text, ' ', 8);
        memcpy(text, data, length < 8 ? length : 8);
        int invalid = 0;
        day = d->text_to_day(text, &invalid);
      } else {
        memcpy(&day, data, sizeof day);
      }
      if (ensure(&e, 8) < 0) return -1;
      // The data pointer is read afresh, since ensure may have moved the buffer after data was
      // taken.
      key_from_double(static_cast<unsigned char*>(buffer->data), day);
      static_cast<unsigned char*>(buffer->data)[8] = '\0';
      *type = 'D';
      return 8;
    }
    default:
      // Character and logical results are their own keys and stay untouched.
      return length;
  }
  if (ensure(&e, 12) < 0) return -1;
  memcpy(buffer->data, key, 12);
  static_cast<unsigned char*>(buffer->data)[12] = '\0';
  *type = 'N';
  return 12;
}

int expr_value_form(const ExprDialect* d, void* env, ExprBuffer* buffer, int length, char* type) {
  ExprEval e;  // the stack is not cleared: every evaluation (once per key) writes before it reads
  e.dialect = d;
  e.env = env;
  e.buffer = buffer;
  e.count = 0;
  e.next = 0;
  unsigned char* data = static_cast<unsigned char*>(buffer->data);
  if (*type == 'n') {
    // The number is read before ensure and the copy, because it replaces the text it comes from.
    double value = d->text_to_number(reinterpret_cast<const char*>(data), length);
    if (ensure(&e, 8) < 0) return -1;
    memcpy(buffer->data, &value, sizeof value);
    static_cast<unsigned char*>(buffer->data)[8] = '\0';
    *type = 'F';
    return 8;
  }
  if (*type == 'D') {
    double day;
    memcpy(&day, data, sizeof day);
    char text[8];
    // With a bad_date_code of 0, a day without a date goes on with whatever text the dialect
    // wrote.
    if (d->day_to_text(day, text) != 0 && d->bad_date_code != 0)
      return report(&e, d->bad_date_code, "date out of range");
    // No ensure is needed: the text takes the same 8 bytes as the double, and the evaluation
    // already left room for a zero byte behind them.
    memcpy(buffer->data, text, 8);
    static_cast<unsigned char*>(buffer->data)[8] = '\0';
    *type = 'd';
    return 8;
  }
  return length;
}

// Only these three letters differ between engines; C, L, n and the N of packed keys pass through.
char expr_public_type(const ExprDialect* d, char internal_type) {
  switch (internal_type) {
    case 'F':
      return d->letter_number;
    case 'D':
      return d->letter_day;
    case 'd':
      return d->letter_date_text;
    default:
      return internal_type;
  }
}
