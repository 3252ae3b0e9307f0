// An in-memory data file and a dialect over it, for testing the expression language
// without an engine. Two flavours: the dBASE IV rules, and the dBASE III rules (other type
// letters, unaligned values, "*"-only DELETED, fixed date picture, positive codes).
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "expr/expr.h"

namespace exprtest {

struct TestField {
  std::string name;
  char type;
  uint16_t length;
  int16_t decimals;
  uint16_t offset;
};

struct TestFile {
  std::string alias = "MAIN";
  std::vector<TestField> fields;
  std::string record;  // deletion byte first
  int32_t record_number = 1;
  int32_t record_count = 3;
  std::string picture = "MM/DD/YY";
  int error_code = 0;
  std::vector<int> reported;           // every reported code
  std::vector<uint32_t> grow_requests;  // capacities asked for
  std::vector<ExprGrowPurpose> grow_purposes;
  uint32_t buffer_limit = 0xFFFF;
  TestFile* other = nullptr;  // reachable as OTHER->
  ExprBuffer buffer = {nullptr, 0};

  ~TestFile() { delete[] static_cast<unsigned char*>(buffer.data); }
  void add(const std::string& name, char type, uint16_t length, int16_t decimals, const std::string& value) {
    if (record.empty()) record = " ";
    TestField f{name, type, length, decimals, static_cast<uint16_t>(record.size())};
    std::string v = value;
    if (v.size() < length) {
      if (type == 'N' || type == 'F') {
        v = std::string(length - v.size(), ' ') + v;
      } else {
        v += std::string(length - v.size(), ' ');
      }
    }
    record += v.substr(0, length);
    fields.push_back(f);
  }
  void set(const std::string& name, const std::string& value) {
    for (auto& f : fields) {
      if (f.name == name) {
        std::string v = value;
        if (v.size() < f.length) {
          v = (f.type == 'N' || f.type == 'F') ? std::string(f.length - v.size(), ' ') + v
                                               : v + std::string(f.length - v.size(), ' ');
        }
        record.replace(f.offset, f.length, v.substr(0, f.length));
      }
    }
  }
};

// Field handles are (file << 16) | field index; file 0 is the main file, 1 is OTHER.
inline TestFile* file_of(void* env) { return static_cast<TestFile*>(env); }

int gate(void* env);
int report(void* env, int code, const char* const* texts);
int grow(void* env, ExprBuffer* buffer, uint32_t new_capacity, ExprGrowPurpose purpose);
int find_field(void* env, const char* alias, const char* name, ExprFieldInfo* info);
const char* field_bytes(void* env, uint64_t handle, uint16_t* length, int16_t* decimals);
char record_byte(void* env);
double record_count(void* env);
double record_number(void* env);
const char* date_picture(void* env);
const char* fixed_picture(void* env);
double text_to_day4(const char* text, int* invalid);
int day_to_text4(double day, char* target);
double text_to_day3(const char* text, int* invalid);
int day_to_text3(double day, char* target);
double text_to_number(const char* text, int length);

extern const ExprDialect dialect4;
extern const ExprDialect dialect3;

struct Outcome {
  int rc = 0;          // compile result (0 or negative)
  int length = -1;     // evaluation result length (or -1)
  char type = 0;       // internal type letter of the evaluation
  std::string bytes;   // result bytes
  double number() const {
    double v = 0;
    if (bytes.size() >= 8) std::memcpy(&v, bytes.data(), 8);
    return v;
  }
  int16_t logical() const {
    int16_t v = 0;
    if (bytes.size() >= 2) std::memcpy(&v, bytes.data(), 2);
    return v;
  }
};

// Compiles, copies the code out of the buffer (evaluation overwrites it) and evaluates.
Outcome run(const ExprDialect* d, TestFile* file, const std::string& text, bool key_form = false);
// Compiles only; the code bytes in *code.
int compile(const ExprDialect* d, TestFile* file, const std::string& text, std::string* code = nullptr,
            char* type = nullptr);

// The usual fixture: NAME C10 'SMITH', PRICE N8.2 '12.50', QTY N5 '42', BIRTH D
// 19911224, FLAG L 'T', NOTE M; and OTHER with CODE C4 'AB12'.
void standard_file(TestFile* file, TestFile* other);

}  // namespace exprtest
