/*
 * Builds index keys from a dBASE table by running a key expression over its records, with one set
 * of functions for the dBASE IV engine and one for dBASE III. The open functions load the table,
 * lock the whole file and store the record count that the key loops later run up to. The shape
 * functions try the expression on a blank record and give the key's type and length, which a
 * caller can hand to the key functions. Failures come back as 1 with a readable reason in *why.
 * The close functions shut the engine down and may be called again after a failed open.
 */
#include "write/table_keys.h"

#include <cstring>

#include "base/bytes.h"
#include "base/file.h"
#include "engine3/context3.h"
#include "engine3/data3.h"
#include "engine3/expr3.h"
#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/expr4.h"
#include "expr/date.h"
#include "table/lock_regions.h"

namespace koltwrite {

namespace {

struct CodeText {
  int code;
  const char* text;
};

// Why an expression is refused, by the engines' codes (dBASE IV negative, dBASE III
// positive).
const CodeText kExpressionCodes[] = {
    {E4_ARGUMENT_SEPARATOR, "an argument is followed by neither ',' nor ')'"},
    {E4_OPERATORS_LEFT, "an operator has no operand"},
    {E4_ALIAS, "ALIAS-> names no open table"},
    {E4_ARGUMENT_COUNT, "a function has the wrong number of arguments"},
    {E4_VALUES_FULL, "the expression is too complex"},
    {E4_MISSING_PAREN, "a parenthesis is missing"},
    {E4_NO_VARIANT, "a function or operator does not take values of these types"},
    {E4_UNKNOWN_FUNCTION, "unknown function"},
    {E4_UNKNOWN_OPERATOR, "unknown operator"},
    {E4_NO_OPERAND, "unknown field name or missing operand"},
    {E4_OPEN_STRING, "a string constant has no closing quote"},
    {E4_FIELD_NAME, "unknown field name"},
    {520, "an argument is followed by neither ',' nor ')'"},
    {530, "an operator has no operand"},
    {595, "a function has the wrong number of arguments"},
    {540, "the expression is too complex"},
    {550, "a function or operator does not take values of these types"},
    {570, "unknown function"},
    {575, "unknown operator"},
    {580, "unknown field name or missing operand"},
    {590, "a string constant has no closing quote"},
    {560, "a parenthesis is missing"},
    {E3_FIELD_NAME, "unknown field name"},
};

// Scans the whole table of codes; one that is not listed keeps the fallback "error N". For
// example, key FOO(X) with code 570 gives "key 'FOO(X)' cannot be used: unknown function".
std::string expression_problem(const char* what, const std::string& text, int code) {
  std::string reason = "error " + std::to_string(code);
  for (const CodeText& c : kExpressionCodes)
    if (c.code == code) reason = c.text;
  return std::string(what) + " '" + text + "' cannot be used: " + reason;
}

// A wait of 0 leaves the waiting time out of the message; a wait of 5 adds " (waited 5 s)".
std::string lock_problem(const std::string& path, int wait) {
  return "another program holds a record or lock of " + path + (wait != 0 ? " (waited " + std::to_string(wait) + " s)" : "") +
         ": nothing written; try again later or give --wait";
}

// Public result types of either dialect: numbers and dates by any of their letters.
char key_type_of(int letter) {
  // A logical result, like an unknown letter, falls through to 0, which shape4 takes as "cannot be
  // a key".
  switch (letter) {
    case 'C': return 'C';
    case 'N': case 'F': case 'n': return 'N';
    case 'D': case 'd': return 'D';
    default: return 0;
  }
}

}  // namespace

// ---- dBASE IV ----

int open4(Session4* s, const std::string& dbf, int wait, std::string* why) {
  // The session must not be open already, because this overwrites its context pointer without
  // freeing the old one. close4 deletes the context.
  s->context = new EngineContext;
  u4engine_init(s->context);
  s->context->auto_open = 0;  // the index is what this session writes
  s->context->read_lock = 0;  // the whole-file lock covers every record
  s->context->lock_wait = static_cast<int16_t>(wait);
  s->path = dbf;
  s->data = d4open_dbf(s->context, dbf.c_str());
  if (s->data == nullptr) {
    *why = "cannot open " + dbf + " (error " + std::to_string(s->context->error_code) + ")";
    // The message has to be built before this call: close4 clears the error code and deletes the
    // context it is read from.
    close4(s);
    return 1;
  }
  int r = d4claim_file(s->data);
  if (r != 0) {
    *why = r == R4_LOCKED ? lock_problem(dbf, wait) : "cannot lock " + dbf;
    close4(s);
    return 1;
  }
  s->version = s->data->header[0];
  s->date[0] = s->data->header[1];
  s->date[1] = s->data->header[2];
  s->date[2] = s->data->header[3];
  unsigned char flag = 0;
  if (u4file_read(&s->data->file, 28, &flag, 1) != 0) {
    *why = "cannot read " + dbf;
    close4(s);
    return 1;
  }
  s->production = flag;
  // Counted while the lock is held, so the number still fits the file when keys4 loops up to it.
  s->records = d4count_records(s->data);
  if (s->records < 0) {
    *why = "cannot count the records of " + dbf;
    close4(s);
    return 1;
  }
  return 0;
}

void close4(Session4* s) {
  // A null context marks a closed session, so a second close, or one after open4 has failed, does
  // nothing.
  if (s->context == nullptr) return;
  s->context->error_code = 0;
  u4engine_shutdown(s->context);
  delete s->context;
  s->context = nullptr;
  s->data = nullptr;
}

namespace {

// Compiles a key and (when given) a filter; null results after *why is set.
bool compile4(Session4* s, const std::string& key, const std::string& filter, Expression** k, Expression** f,
              std::string* why) {
  *k = e4compile(s->data, key.c_str());
  if (*k == nullptr) {
    *why = expression_problem("key", key, s->context->error_code);
    // Cleared only after the message has taken the code, so that the next call on this context
    // does not start with an old error.
    s->context->error_code = 0;
    return false;
  }
  *f = nullptr;
  // No filter leaves *f null, which keys4 reads as "admit each record".
  if (filter.empty()) return true;
  *f = e4compile(s->data, filter.c_str());
  if (*f == nullptr || e4result_type(*f) != 'L') {
    *why = *f == nullptr ? expression_problem("filter", filter, s->context->error_code)
                         : "filter '" + filter + "' is not a logical expression";
    s->context->error_code = 0;
    // The key compiled well but is useless without its filter. After a false return both
    // expressions are already freed, so the caller must neither use nor free them.
    e4free(*k);
    if (*f != nullptr) e4free(*f);
    return false;
  }
  return true;
}

}  // namespace

int shape4(Session4* s, const std::string& key, const std::string& filter, KeyShape* shape, std::string* why) {
  Expression* k = nullptr;
  Expression* f = nullptr;
  if (!compile4(s, key, filter, &k, &f, why)) return 1;
  // The key on a blank record: the length every record's key is cut or padded to.
  DataFile* d = s->data;
  // Overwrites the record buffer with blanks. That costs keys4 nothing, since it reads each record
  // into place before evaluating.
  std::memset(d->record, ' ', d->record_length);
  char* result = nullptr;
  int length = e4to_key(k, &result);
  char type = key_type_of(e4result_type(k));
  int rc = 0;
  if (length < 0) {
    *why = expression_problem("key", key, s->context->error_code);
    rc = 1;
  } else if (type == 0) {
    *why = "key '" + key + "' is logical: a tag's key is a text, a number or a date";
    rc = 1;
  } else if (length < 1 || length > kMdxMaxKey) {
    *why = "key '" + key + "' is " + std::to_string(length) + " bytes long: a tag's key takes 1 to " +
           std::to_string(kMdxMaxKey);
    rc = 1;
  } else {
    shape->type = type;
    // Numbers and dates have fixed key sizes whatever length the engine returned; only text keeps
    // its own. A 20-character text gives 20, a number 12, a date 8.
    shape->key_length = type == 'N' ? 12 : type == 'D' ? 8 : length;
  }
  s->context->error_code = 0;
  e4free(k);
  if (f != nullptr) e4free(f);
  return rc;
}

// When this fails midway, *entries still holds the keys of the records before the failing one, so
// callers must check the result before using them.
int keys4(Session4* s, const std::string& key, const std::string& filter, int key_length,
          std::vector<Entry>* entries, std::string* why) {
  Expression* k = nullptr;
  Expression* f = nullptr;
  if (!compile4(s, key, filter, &k, &f, why)) return 1;
  entries->clear();
  // An upper bound, since a filter may leave records out. It relies on open4 having refused a
  // negative count, which the cast would turn into a huge size.
  entries->reserve(static_cast<size_t>(s->records));
  char type = 0;
  int rc = 0;
  // Record numbers start at 1, and the last one equals the count.
  for (int32_t n = 1; n <= s->records && rc == 0; ++n) {
    if (d4read_record(s->data, n) != 0) {
      *why = "cannot read record " + std::to_string(n) + " of " + s->path;
      rc = 1;
      break;
    }
    if (f != nullptr) {
      // Three outcomes: negative is a failed evaluation and ends the run, 0 skips the record,
      // anything else admits it.
      int admitted = e4true(f);
      if (admitted < 0) {
        *why = "filter '" + filter + "' fails on record " + std::to_string(n);
        rc = 1;
        break;
      }
      if (admitted == 0) continue;
    }
    char* result = nullptr;
    int length = e4to_key(k, &result);
    if (length < 0) {
      *why = "key '" + key + "' fails on record " + std::to_string(n);
      rc = 1;
      break;
    }
    // Set once, from the first admitted record, because the result type belongs to the expression
    // and not to the record.
    if (type == 0) type = key_type_of(e4result_type(k));
    // As the libraries do: a longer result is cut, a shorter one padded (blanks for
    // text, zeros otherwise).
    std::string bytes(result, static_cast<size_t>(length < key_length ? length : key_length));
    // With key_length 10, a 4-byte text gets 6 blanks behind it and a 12-byte one has already been
    // cut to 10.
    bytes.resize(static_cast<size_t>(key_length), type == 'C' ? ' ' : '\0');
    entries->push_back({static_cast<uint32_t>(n), std::move(bytes)});
  }
  s->context->error_code = 0;
  e4free(k);
  if (f != nullptr) e4free(f);
  return rc;
}

int announce4(Session4* s, std::string* why) {
  // A flag that is already 1 needs no write. The copy in the session changes only after the write
  // succeeds, so a failed call can be repeated.
  if (s->production == 1) return 0;
  const unsigned char one = 1;
  if (u4file_write(&s->data->file, 28, &one, 1) != 0) {
    *why = "cannot write the production index flag of " + s->path;
    return 1;
  }
  s->production = 1;
  return 0;
}

// ---- dBASE III ----

int open3(Session3* s, const std::string& dbf, int wait, std::string* why) {
  Engine3Context* cx = &s->context;
  s->path = dbf;
  d4engine_init(cx);
  if (!d4engine_started(cx) && d4engine_start(cx, 3, 3, 10, 4096, 0) != 0) {
    *why = "cannot start the dBASE III engine";
    return 1;
  }
  cx->read_lock_mode = 0;  // the whole-file lock covers every record
  s->data = d4open_file(cx, dbf.c_str());
  if (s->data == nullptr) {
    *why = "cannot open " + dbf + " (error " + std::to_string(cx->engine_error) + ")";
    close3(s);
    return 1;
  }
  // The later count and read calls take only the context, not the table, so the table has to be
  // selected here first.
  d4choose(cx, s->data);
  DataFile3* d = s->data;
  // A wait of 0 passes {false, 0}, one attempt without waiting; 5 passes {true, 5} and -1 passes
  // {true, -1}.
  int r = u4file_lock(&d->file, LOCK_REGION_BASE, LOCK_REGION_ALL, {wait != 0, wait});
  if (r != 0) {
    *why = r == BASE_R_LOCKED ? lock_problem(dbf, wait) : "cannot lock " + dbf;
    cx->error_code = 0;
    close3(s);
    return 1;
  }
  s->records = d4record_count(cx);
  if (s->records < 0) {
    *why = "cannot count the records of " + dbf;
    close3(s);
    return 1;
  }
  return 0;
}

void close3(Session3* s) {
  Engine3Context* cx = &s->context;
  cx->error_code = 0;
  // The context is a member of the session, so there is nothing to delete; the started check lets
  // close3 run twice.
  if (d4engine_started(cx)) d4engine_stop(cx);
  s->data = nullptr;
}

int shape3(Session3* s, const std::string& key, KeyShape* shape, std::string* why) {
  Engine3Context* cx = &s->context;
  DataFile3* d = s->data;
  cx->engine_error = 0;
  Expression3* k = e4compile(cx, key.c_str());
  if (k == nullptr) {
    *why = expression_problem("key", key, cx->engine_error);
    return 1;
  }
  std::memset(d->record, ' ', d->record_length);
  char* result = nullptr;
  int length = e4value(k, &result);
  // The type is asked of the context, not of the expression, so it is read straight after the
  // evaluation it describes.
  char type = length < 0 ? 0 : e4type(cx);
  e4free(k);
  if (length < 0) {
    *why = expression_problem("key", key, cx->engine_error);
    return 1;
  }
  // Tested on the raw letter, before key_type_of turns 'L' into 0.
  if (type == 'L') {
    *why = "key '" + key + "' is logical: an index key is a text, a number or a date";
    return 1;
  }
  type = key_type_of(type);
  if (type == 'C' && (length < 1 || length > kNdxMaxKey)) {
    *why = "key '" + key + "' is " + std::to_string(length) + " bytes long: an index key takes 1 to " +
           std::to_string(kNdxMaxKey);
    return 1;
  }
  // This limits the text of the expression itself, whereas the check above limits the length of
  // its result.
  if (key.size() > static_cast<size_t>(kNdxMaxExpression)) {
    *why = "key '" + key + "' is longer than " + std::to_string(kNdxMaxExpression) + " characters";
    return 1;
  }
  shape->type = type;
  shape->key_length = type == 'C' ? length : 8;
  return 0;
}

// There is no filter in this dialect's version, so success gives exactly one entry per record, in
// record order.
int keys3(Session3* s, const std::string& key, bool numeric, int key_length, std::vector<Entry>* entries,
          std::string* why) {
  Engine3Context* cx = &s->context;
  cx->engine_error = 0;
  Expression3* k = e4compile(cx, key.c_str());
  if (k == nullptr) {
    *why = expression_problem("key", key, cx->engine_error);
    return 1;
  }
  entries->clear();
  entries->reserve(static_cast<size_t>(s->records));
  int rc = 0;
  for (int32_t n = 1; n <= s->records; ++n) {
    char* result = nullptr;
    // A failed read is folded into length -1, so it ends in the same error branch as a failed
    // evaluation.
    int length = d4read_record(cx, n) == 0 ? e4value(k, &result) : -1;
    char type = length < 0 ? 0 : e4type(cx);
    std::string bytes;
    if (length >= 0 && numeric && type == 'N' && length >= 8) {
      bytes.assign(result, 8);
    } else if (length >= 0 && numeric && type == 'D') {
      // A blank or invalid date takes the blank-date key, which sorts after all dates.
      double day = 1e100;
      // The length test comes first so that a result under 8 bytes is never parsed as a date. The
      // value is set again on failure because the conversion may have changed it.
      if (length < 8 || date_to_day_double(result, &day) != 0) day = 1e100;
      unsigned char b[8];
      put_le_double(b, day);
      bytes.assign(reinterpret_cast<const char*>(b), 8);
    } else if (length >= 0 && !numeric && (type == 'C' || type == 'D')) {
      // Dates take this path too when character keys are wanted: their text is cut or padded with
      // blanks to key_length just as a text result is.
      bytes.assign(result, static_cast<size_t>(length < key_length ? length : key_length));
      bytes.resize(static_cast<size_t>(key_length), ' ');
    } else {
      *why = "key '" + key + "' fails on record " + std::to_string(n);
      rc = 1;
      break;
    }
    entries->push_back({static_cast<uint32_t>(n), std::move(bytes)});
  }
  e4free(k);
  return rc;
}

}  // namespace koltwrite
