// A stand-in for the host BASIC in tests: loads the built library with dlopen and calls
// _KOLTDBASE the way a BASIC program does, with real host string blocks (a pointer-sized
// variable holding the block address; length word at offset 4; characters at 6).
//
//   HostBasic db;                       // dlopen KOLTDB4_LIBRARY (state shared in-process)
//   HostBasic fresh(KOLTDB4_LIBRARY, true);   // a private copy: state as at load
//   db.init();  int f = db.open(path);  db.get(f, "NAME");  db.call(HF_SKIP, f, int32_t(1));
//
// Arguments of call(): pass 16-bit values as int, 32-bit values as int32_t and host
// strings as HostString::ref() (or nullptr for a null reference).
#pragma once
#include <cstdint>
#include <string>

#include "koltdb.h"

class HostString {
 public:
  // A string of `length` characters copied from text and blank-filled; length < 0 takes
  // the length of the text.
  explicit HostString(const std::string& text = "", int length = -1);
  // A string of `length` blanks, ready to receive a result.
  static HostString blanks(int length) { return HostString("", length); }
  ~HostString();
  HostString(const HostString&) = delete;
  HostString& operator=(const HostString&) = delete;

  // The host string reference: the address of the variable holding the block address.
  void* ref() { return &cell_; }
  // Replaces the block (the variable keeps its address).
  void assign(const std::string& text, int length = -1);
  // Makes the variable hold a null block address.
  void set_null_block() { cell_ = nullptr; }
  uint16_t length() const;
  // The characters, exactly the length word's count of them.
  std::string text() const;
  // The characters with trailing blanks removed.
  std::string trimmed() const;

 private:
  void* block_ = nullptr;
  void* cell_ = nullptr;
};

class HostBasic {
 public:
  using Entry = int32_t (*)(int16_t, ...);

  // private_copy: load a copy of the library file from a temporary directory, so this
  // instance has module state of its own (as a fresh load has) even when the library
  // was loaded before in this process.
  explicit HostBasic(const std::string& library = KOLTDB4_LIBRARY, bool private_copy = false);
  ~HostBasic();
  HostBasic(const HostBasic&) = delete;
  HostBasic& operator=(const HostBasic&) = delete;

  bool ok() const { return entry_ != nullptr; }
  const std::string& load_error() const { return load_error_; }

  template <class... A>
  int32_t call(int function, A... args) const {
    return entry_(static_cast<int16_t>(function), args...);
  }

  // Conveniences for the common calls.
  int32_t init() const { return call(HF_INIT); }
  int32_t shutdown() const { return call(HF_SHUTDOWN); }
  int32_t error() const { return call(HF_ERROR_NUMBER); }
  std::string error_text(int length = 40) const;
  int32_t open(const std::string& name) const;
  int32_t close(int file) const { return call(HF_CLOSE, file); }
  int32_t go(int file, int32_t n) const { return call(HF_GO, file, n); }
  int32_t skip(int file, int32_t n) const { return call(HF_SKIP, file, n); }
  int32_t top(int file) const { return call(HF_TOP, file); }
  int32_t append(int file) const { return call(HF_APPEND, file); }
  int32_t count(int file) const { return call(HF_RECORD_COUNT, file); }
  int32_t recno(int file) const { return call(HF_RECORD_NUMBER, file); }
  int32_t lock(int file, int32_t n) const { return call(HF_LOCK, file, n); }
  int32_t unlock(int file, int32_t n) const { return call(HF_UNLOCK, file, n); }
  int32_t set_lock_wait(int file, int wait) const { return call(HF_SET_LOCK_WAIT, file, wait); }
  int32_t select_index(int file, const std::string& tag) const;
  int32_t seek(int file, const std::string& key) const;
  int32_t field_number(int file, const std::string& name) const;
  // Reads a field into a host string of `length` characters (0: the field's length from
  // function 23, 10 for dates); returns the text with trailing blanks kept.
  std::string get(int file, const std::string& name, int length = 0) const;
  // Writes a field; returns the result of function 8 (-1 or 0).
  int32_t put(int file, const std::string& name, const std::string& value) const;

 private:
  void* handle_ = nullptr;
  Entry entry_ = nullptr;
  std::string copy_dir_;
  std::string load_error_;
};
