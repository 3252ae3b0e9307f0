// Compiling expression text into postfix code, and the type-resolution pass.
//
// The text may come from an index file, so the scanner never looks past its end: every
// read goes through peek(), which gives 0 beyond the last character.
#include <cstring>

#include "base/bytes.h"
#include "expr/convert.h"
#include "expr/expr.h"

namespace {

constexpr int kOperatorStackSize = 64;  // fixed: 128 bytes of 16-bit entries
// The three negative entries share one stack with table rows, which are 0 or more. A test for "top
// entry >= 0" therefore stops at a parenthesis, at a .NOT. fence and at the empty stack alike.
constexpr int16_t kMarkParen = -3;      // open parenthesis or argument list
constexpr int16_t kMarkNot = -5;        // fence of a .NOT. operand
constexpr int16_t kStackEmpty = -2;
constexpr int kTypeStackSize = 18;
constexpr int kFieldNameMax = 10;
constexpr int kAliasMax = 10;
// With the closing zero the copy takes 20 bytes. A function name longer than 19 characters cannot
// be compared in full, so lookup_function refuses it.
constexpr int kLookupCopy = 19;

// State of one compilation, shared by all the parse functions. The position only moves forward,
// apart from the brief step back in parse_function, while out counts the code bytes in the buffer.
// Nested expressions share the one operator stack and are kept apart by the marks on it.
struct Parser {
  const ExprDialect* dialect;
  void* env;
  ExprBuffer* buffer;
  const char* text;
  uint32_t position;
  uint32_t length;
  int16_t operators[kOperatorStackSize];
  int operator_count;
  uint32_t out;  // bytes of code written
};

// Passes up to five texts to the dialect's report function. The array has a sixth entry so that
// the list still ends in a null when all five are given. The result is negative even for a code of
// 0 or more, because callers recognise failure by rc < 0.
int report(const ExprDialect* d, void* env, int code, const char* t1 = nullptr, const char* t2 = nullptr,
           const char* t3 = nullptr, const char* t4 = nullptr, const char* t5 = nullptr) {
  const char* texts[6] = {t1, t2, t3, t4, t5, nullptr};
  d->report(env, code, texts);
  return code < 0 ? code : -1;
}

int fail(Parser* p, int code) { return report(p->dialect, p->env, code, p->text); }

char peek(const Parser* p, uint32_t ahead = 0) {
  uint32_t at = p->position + ahead;
  return at < p->length ? p->text[at] : '\0';
}

// A zero byte is not skipped, and characters above 127 are compared as unsigned, so they stop the
// scan too.
void skip_controls(Parser* p) {  // characters 1 to 32
  while (p->position < p->length) {
    unsigned char c = static_cast<unsigned char>(p->text[p->position]);
    if (c < 1 || c > 32) break;
    p->position++;
  }
}

void skip_spaces(Parser* p) {
  while (peek(p) == ' ') p->position++;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '\\';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int emit(Parser* p, const void* bytes, uint32_t count) {
  uint32_t need = p->out + count;
  // Capacity grows in steps of 256: with 256 bytes, 250 of them used, a 10-byte item needs 260 and
  // asks for 512.
  if (need > p->buffer->capacity) {
    uint32_t capacity = p->buffer->capacity;
    while (capacity < need) capacity += 256;
    int rc = p->dialect->grow(p->env, p->buffer, capacity, EXPR_GROW_PARSE);
    if (rc < 0) return rc;
    // The capacity is read again after the call, so a grow that reports success without giving
    // enough room cannot lead to a write past the end.
    if (p->buffer->capacity < need) return fail(p, p->dialect->codes.operator_stack_full);
  }
  // The data pointer is taken from the buffer only here, after any growth, since growing may have
  // moved the block.
  memcpy(static_cast<unsigned char*>(p->buffer->data) + p->out, bytes, count);
  p->out = need;
  return 0;
}

int emit_word(Parser* p, int16_t word) {
  unsigned char bytes[2];
  put_le16(bytes, static_cast<uint16_t>(word));
  return emit(p, bytes, 2);
}

// A number item is 10 bytes: the row as a 16-bit little-endian word, then the double. Writing the
// row as one byte and a zero relies on its being below 256.
int emit_number(Parser* p, double value) {
  unsigned char bytes[10];
  bytes[0] = EXPR_ROW_NUMBER;
  bytes[1] = 0;
  put_le_double(bytes + 2, value);
  return emit(p, bytes, sizeof bytes);
}

int push_operator(Parser* p, int16_t entry) {
  if (p->operator_count >= kOperatorStackSize) return fail(p, p->dialect->codes.operator_stack_full);
  p->operators[p->operator_count++] = entry;
  return 0;
}

int16_t pop_operator(Parser* p) { return p->operator_count > 0 ? p->operators[--p->operator_count] : kStackEmpty; }

// Looks without removing. On an empty stack it gives the same negative value as pop_operator, so
// the loops that empty the stack need no count of their own.
int16_t top_operator(const Parser* p) {
  return p->operator_count > 0 ? p->operators[p->operator_count - 1] : kStackEmpty;
}

// Upper-case copy of at most 19 characters at the current position.
void lookup_copy(const Parser* p, char* copy) {
  int i = 0;
  for (; i < kLookupCopy && p->position + i < p->length; i++) {
    char c = p->text[p->position + i];
    copy[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  copy[i] = '\0';
}

// Operators, logical literals and .NOT.: a row matches when the text up to the next
// space is at least as long as its name and begins with it.
int lookup_operator(const Parser* p, int first, int last) {
  char copy[kLookupCopy + 1];
  lookup_copy(p, copy);
  uint32_t available = 0;
  while (p->position + available < p->length && p->text[p->position + available] != ' ') available++;
  // The first matching row wins, so in the table an operator that begins with another one's name
  // has to stand before it; otherwise the shorter name would match first.
  for (int row = first; row <= last && expr_functions[row].group != -1; row++) {
    const ExprFunction& f = expr_functions[row];
    if (available >= f.name_length && strncmp(copy, f.name, f.name_length) == 0) return row;
  }
  return -1;
}

// Functions: a prefix of 4 or more characters, or a whole name.
int lookup_function(const Parser* p, uint32_t available) {
  char copy[kLookupCopy + 1];
  lookup_copy(p, copy);
  for (int row = EXPR_ROW_FIRST_FUNCTION; expr_functions[row].group != -1; row++) {
    const ExprFunction& f = expr_functions[row];
    if (available > f.name_length || available > kLookupCopy) continue;
    // Names of up to three characters must be complete: three characters match only a
    // three-character name, while four may begin a longer one. Where several names share the
    // prefix, the earliest row is taken.
    if (available <= 3 && available != f.name_length) continue;
    if (strncmp(copy, f.name, available) == 0) return row;
  }
  return -1;
}

int parse_expression(Parser* p);

// Tells whether .AND., .OR. or .NOT. starts at the given position, in either letter case.
// parse_number asks this to tell a decimal point from the point that opens a logical word.
bool logical_word_at(const Parser* p, uint32_t at) {
  static const char* const words[] = {".AND.", ".OR.", ".NOT."};
  for (const char* w : words) {
    uint32_t n = static_cast<uint32_t>(strlen(w));
    uint32_t i = 0;
    for (; i < n && at + i < p->length; i++) {
      char c = p->text[at + i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != w[i]) break;
    }
    if (i == n) return true;
  }
  return false;
}

int parse_number(Parser* p) {
  // The first character is taken unchecked, because parse_operand has already found a digit, a
  // sign or a point there.
  uint32_t start = p->position++;
  while (p->position < p->length) {
    char c = p->text[p->position];
    // In "1.AND." the point opens a logical word, so the number ends as "1" and the operator is
    // left for parse_expression. In "1.5" the point is part of the number.
    if (is_digit(c) || (c == '.' && !logical_word_at(p, p->position))) {
      p->position++;
    } else {
      break;
    }
  }
  uint32_t n = p->position - start;
  // Longer texts are cut by the conversion itself.
  double value = text_to_double(p->text + start, static_cast<int>(n > 64 ? 64 : n));
  return emit_number(p, value);
}

int parse_string(Parser* p) {
  char quote = peek(p);
  uint32_t start = ++p->position;
  while (p->position < p->length && p->text[p->position] != quote) p->position++;
  // Reaching the end of the text without the same quote character is an error. The other kind of
  // quote may stand inside the string, but there is no escape for the quote that opened it.
  if (p->position >= p->length) return fail(p, p->dialect->codes.open_string);
  uint32_t n = p->position - start;
  p->position++;
  // The length is stored in 16 bits, so a longer string could not be described by its item.
  if (n > 0xFFFF) return fail(p, p->dialect->codes.operator_stack_full);
  unsigned char head[4] = {EXPR_ROW_STRING, 0};
  put_le16(head + 2, static_cast<uint16_t>(n));
  int rc = emit(p, head, 4);
  if (rc < 0) return rc;
  return emit(p, p->text + start, n);
}

int parse_function(Parser* p, uint32_t name_start, uint32_t name_length) {
  uint32_t after_name = p->position;
  // lookup_function reads at the current position, so the position goes back to the name for the
  // lookup and then returns to the parenthesis.
  p->position = name_start;
  int row = lookup_function(p, name_length);
  p->position = after_name;
  if (row < 0) return fail(p, p->dialect->codes.unknown_function);
  // The mark keeps operators waiting outside the call from being emitted among its arguments. Each
  // argument's parse_expression empties the stack only down to this mark.
  int rc = push_operator(p, kMarkParen);
  if (rc < 0) return rc;
  p->position++;  // "("
  int count = 0;
  for (;;) {
    char c = peek(p);
    if (c == '\0') return fail(p, p->dialect->codes.missing_paren);
    // A parenthesis closed at once gives a count of 0, which is how a function without parameters
    // is called.
    if (c == ')') {
      p->position++;
      break;
    }
    rc = parse_expression(p);
    if (rc < 0) return rc;
    skip_controls(p);
    count++;
    c = peek(p);
    if (c == ')') {
      p->position++;
      break;
    }
    if (c != ',') return fail(p, p->dialect->codes.argument_separator);
    p->position++;
  }
  pop_operator(p);
  const ExprFunction& f = expr_functions[row];
  // Omitted trailing arguments are written as ordinary number items, so the later passes see a
  // full list. With one argument both steps run: the count goes from 1 to 2 with the value 10,
  // then to 3 with the value 0.
  if (row == EXPR_ROW_STR) {
    if (count == 1) {
      if ((rc = emit_number(p, 10)) < 0) return rc;
      count++;
    }
    if (count == 2) {
      if ((rc = emit_number(p, 0)) < 0) return rc;
      count++;
    }
  } else if (row == EXPR_ROW_SUBSTR && count == 2) {
    if ((rc = emit_number(p, 32767)) < 0) return rc;
    count++;
  }
  if (count != f.param_count) {
    return report(p->dialect, p->env, p->dialect->codes.argument_count, p->text, "Function", f.name);
  }
  // The word follows its arguments, as postfix order requires. It names the row found by name;
  // expr_type_check may replace it with a later row of the same group.
  return emit_word(p, static_cast<int16_t>(row));
}

// Looks the field up through the dialect and emits a 10-byte item: the row word and the 64-bit
// handle, low byte first. Number and date fields start out with their text rows; expr_type_check
// changes the row where a function wants a number or a day value, and the handle stays as it is.
int emit_field(Parser* p, const char* alias, const char* name) {
  ExprFieldInfo info{};
  int rc = p->dialect->find_field(p->env, alias, name, &info);
  if (rc < 0) return rc;
  int16_t row;
  switch (info.type) {
    case 'C':
    case 'M':
      row = EXPR_ROW_CHAR_FIELD;
      break;
    case 'L':
      row = EXPR_ROW_LOGICAL_FIELD;
      break;
    case 'D':
      row = EXPR_ROW_DATE_TEXT_FIELD;
      break;
    case 'N':
    case 'F':
      row = EXPR_ROW_NUMBER_TEXT_FIELD;
      break;
    default:
      return fail(p, p->dialect->codes.no_operand);
  }
  unsigned char bytes[10];
  bytes[0] = static_cast<unsigned char>(row);
  bytes[1] = 0;
  for (int i = 0; i < 8; i++) bytes[2 + i] = static_cast<unsigned char>(info.handle >> (8 * i));
  return emit(p, bytes, sizeof bytes);
}

int parse_name(Parser* p) {
  uint32_t start = p->position;
  while (is_name_char(peek(p))) p->position++;
  uint32_t name_length = p->position - start;
  while (p->position < p->length && static_cast<unsigned char>(p->text[p->position]) <= 32) p->position++;
  // Blanks between a name and "(" are allowed, so the name's length was taken before they were
  // skipped.
  if (peek(p) == '(') return parse_function(p, start, name_length);

  char alias[kAliasMax + 1];
  bool has_alias = false;
  char name[kFieldNameMax + 1];
  uint32_t field_start = start, field_length = name_length;
  if (peek(p) == '-' && peek(p, 1) == '>') {
    // An alias longer than 10 characters is cut to 10, whereas a field name longer than 10 is an
    // error.
    uint32_t n = name_length > kAliasMax ? kAliasMax : name_length;
    memcpy(alias, p->text + start, n);
    alias[n] = '\0';
    has_alias = true;
    p->position += 2;
    field_start = p->position;
    while (is_name_char(peek(p))) p->position++;
    field_length = p->position - field_start;
  }
  if (field_length > kFieldNameMax) return fail(p, p->dialect->codes.no_operand);
  memcpy(name, p->text + field_start, field_length);
  name[field_length] = '\0';
  return emit_field(p, has_alias ? alias : nullptr, name);
}

int parse_operand(Parser* p) {
  skip_spaces(p);
  char c = peek(p);
  if (c == '(') {
    p->position++;
    int rc = push_operator(p, kMarkParen);
    if (rc < 0) return rc;
    if ((rc = parse_expression(p)) < 0) return rc;
    skip_controls(p);
    if (peek(p) != ')') return fail(p, p->dialect->codes.missing_paren);
    p->position++;
    pop_operator(p);
    return 0;
  }
  if (c == '.') {
    int row = lookup_operator(p, EXPR_ROW_FIRST_NAMED, EXPR_ROW_NOT);
    // Rows before .NOT. in this range stand for values by themselves, so the word alone is the
    // whole item.
    if (row >= 0 && row < EXPR_ROW_NOT) {
      p->position += expr_functions[row].name_length;
      return emit_word(p, static_cast<int16_t>(row));
    }
    if (row == EXPR_ROW_NOT) {
      p->position += expr_functions[row].name_length;
      // The operand of .NOT. runs to the next closing parenthesis, comma or end of text. The fence
      // holds back the operators before it: A .AND. .NOT. B .OR. C gives A, B, C, .OR., .NOT.,
      // .AND.
      int rc = push_operator(p, kMarkNot);
      if (rc < 0) return rc;
      if ((rc = parse_expression(p)) < 0) return rc;
      pop_operator(p);
      return emit_word(p, EXPR_ROW_NOT);
    }
  }
  // A point that began no named row arrives here, so ".5" is read as a number.
  if (is_digit(c) || c == '+' || c == '-' || c == '.') return parse_number(p);
  if (c == '\'' || c == '"') return parse_string(p);
  if (c != '\0' && is_name_char(c)) return parse_name(p);
  return fail(p, p->dialect->codes.no_operand);
}

// The precedence loop: equal priorities group from the left.
int parse_expression(Parser* p) {
  for (;;) {
    int rc = parse_operand(p);
    if (rc < 0) return rc;
    skip_controls(p);
    char c = peek(p);
    // The ending character is left in place, because the caller decides whether a parenthesis or
    // comma is allowed there. Operators still waiting above the nearest mark are emitted first.
    if (c == '\0' || c == ')' || c == ',') {
      while (top_operator(p) >= 0) {
        if ((rc = emit_word(p, pop_operator(p))) < 0) return rc;
      }
      return 0;
    }
    int row = lookup_operator(p, EXPR_ROW_FIRST_OPERATOR, EXPR_ROW_LAST_OPERATOR);
    if (row < 0) return fail(p, p->dialect->codes.unknown_operator);
    p->position += expr_functions[row].name_length;
    // Waiting operators of equal or higher priority go out before the new one is pushed. For A - B
    // - C the second minus finds the first waiting, giving A, B, -, C, -, which is (A - B) - C.
    while (top_operator(p) >= 0 && expr_functions[top_operator(p)].priority >= expr_functions[row].priority) {
      if ((rc = emit_word(p, pop_operator(p))) < 0) return rc;
    }
    if ((rc = push_operator(p, static_cast<int16_t>(row))) < 0) return rc;
  }
}

int16_t read_word(const unsigned char* code) { return static_cast<int16_t>(le16(code)); }

void write_word(unsigned char* code, int16_t word) { put_le16(code, static_cast<uint16_t>(word)); }

}  // namespace

// Runs over the postfix code with a stack of types instead of values, choosing for each function
// the variant that fits its arguments and rewriting row words in place. Returns the type letter of
// the result, or a negative value on failure. Item sizes stay the same, so positions noted earlier
// remain valid.
int expr_type_check(const ExprDialect* d, void* env, unsigned char* code, uint32_t code_length, const char* text) {
  struct Entry {
    uint32_t item;  // position of the producing item's word
    int16_t row;    // the producing item's row
    int16_t type;
  };
  Entry stack[kTypeStackSize];
  int count = 0;
  uint32_t at = 0;
  if (d->gate(env)) return -1;
  for (;;) {
    // Checked before each word is read, this also catches an item whose data ran past the end,
    // since skipping the data only advances the position.
    if (at + 2 > code_length) return report(d, env, d->codes.inconsistent, "expr_type_check");
    int16_t word = read_word(code + at);
    if (word == EXPR_END_WORD) break;
    // The row indexes expr_functions below, so a word outside the table must be refused first.
    if (word < 0 || word >= EXPR_ROW_END) return report(d, env, d->codes.inconsistent, "expr_type_check");
    uint32_t item = at;
    at += 2;
    if (word < EXPR_ROW_FIRST_NAMED) {
      if (word == EXPR_ROW_STRING) {
        if (at + 2 > code_length) return report(d, env, d->codes.inconsistent, "expr_type_check");
        at += 2 + static_cast<uint16_t>(read_word(code + at));
      } else {
        at += 8;
      }
      if (count >= kTypeStackSize) return report(d, env, d->codes.too_many_values, text);
      stack[count++] = Entry{item, word, expr_functions[word].result_type};
      continue;
    }
    const ExprFunction& emitted = expr_functions[word];
    int params = emitted.param_count;
    if (count < params) return report(d, env, d->codes.inconsistent, "expr_type_check");
    // The arguments are the topmost entries, the first one lowest: with 3 values on the stack and
    // 2 parameters, args starts at entry 1.
    Entry* args = stack + count - params;
    int chosen = -1;
    // Variants of a function stand in consecutive rows with the same group number. The search
    // starts at the emitted row and takes the first that fits, so their order in the table
    // decides.
    for (int row = word; expr_functions[row].group == emitted.group; row++) {
      const ExprFunction& f = expr_functions[row];
      bool fits = true;
      for (int i = 0; i < params && fits; i++) {
        int16_t want = f.param_types[i];
        // Besides an exact match, a number field read as text can serve as 'F' and a date field
        // read as text as 'D', because such an item can be switched to another reading.
        fits = args[i].type == want || (want == 'F' && args[i].row == EXPR_ROW_NUMBER_TEXT_FIELD) ||
               (want == 'D' && args[i].row == EXPR_ROW_DATE_TEXT_FIELD);
      }
      if (fits) {
        chosen = row;
        break;
      }
    }
    if (chosen < 0) return report(d, env, d->codes.no_variant, "Expression:", text, "", "Function:", emitted.name);
    const ExprFunction& f = expr_functions[chosen];
    write_word(code + item, static_cast<int16_t>(chosen));
    for (int i = 0; i < params; i++) {
      if (args[i].type == f.param_types[i]) continue;
      // Only those two field rows can have passed the fit test with a differing type, so one
      // comparison is enough to pick the new reading.
      int16_t reading = args[i].row == EXPR_ROW_NUMBER_TEXT_FIELD ? EXPR_ROW_NUMBER_FIELD : EXPR_ROW_DATE_DAY_FIELD;
      write_word(code + args[i].item, reading);
    }
    count -= params;
    if (count >= kTypeStackSize) return report(d, env, d->codes.too_many_values, text);
    // The result takes the place of the arguments, under the function's own row. It therefore does
    // not count as a field later, and its type must match exactly.
    stack[count++] = Entry{item, static_cast<int16_t>(chosen), f.result_type};
  }
  // A complete expression leaves one value; anything else means that operands and operators do not
  // balance.
  if (count != 1) return report(d, env, d->codes.inconsistent, "expr_type_check");
  return stack[0].type;
}

// Parses the text, adds the end word and then resolves types on the finished code. The end word
// must come first, because the type pass stops at it. Code length and result type are set only on
// success, although the buffer may already have been written to or grown on failure.
int expr_compile(const ExprDialect* d, void* env, ExprBuffer* buffer, const char* text, uint16_t* code_length,
                 char* result_type) {
  if (d->gate(env)) return -1;
  Parser p{};
  p.dialect = d;
  p.env = env;
  p.buffer = buffer;
  p.text = text;
  p.length = static_cast<uint32_t>(strlen(text));
  int rc = parse_expression(&p);
  if (rc < 0) return rc;
  if (p.operator_count != 0) return fail(&p, d->codes.operators_left);
  if ((rc = emit_word(&p, EXPR_END_WORD)) < 0) return rc;
  rc = expr_type_check(d, env, static_cast<unsigned char*>(buffer->data), p.out, text);
  if (rc < 0) return rc;
  *code_length = static_cast<uint16_t>(p.out);
  *result_type = static_cast<char>(rc);
  return 0;
}

// Size of a record followed by its code and its text with the closing zero: 100 + 30 + 9 + 1 = 140
// for a nine-character text. A result of 0 means that the total exceeds 65,535.
uint32_t expr_stored_size(uint32_t record_size, uint16_t code_length, const char* text) {
  size_t size = size_t(record_size) + code_length + strlen(text) + 1;
  return size <= 0xFFFF ? static_cast<uint32_t>(size) : 0;
}

// Lays out code and text in the order that expr_stored_size counts them. The caller provides the
// room, and both returned pointers point into that memory.
void expr_store(void* after, const void* code, uint16_t code_length, const char* text, unsigned char** stored_code,
                char** stored_text) {
  *stored_code = static_cast<unsigned char*>(after);
  memcpy(*stored_code, code, code_length);
  *stored_text = reinterpret_cast<char*>(*stored_code + code_length);
  memcpy(*stored_text, text, strlen(text) + 1);
}

int expr_logical(const char* result) {
  int16_t value;
  // The result is a character pointer that need not be aligned for a 16-bit read, hence the copy.
  memcpy(&value, result, sizeof value);
  return value != 0;
}
