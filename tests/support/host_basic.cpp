/*
 * Calls the library through its one entry point, passing strings in blocks laid out as the host's.
 * HostString owns such a block and hands out the address of a separate variable pointing to it,
 * which is what the entry receives. HostBasic loads the library, optionally from a private copy,
 * and records a failure in load_error_ instead of throwing, so ok() has to be checked before the
 * first call. The field helpers first look the name up and then work with the packed number they
 * get back.
 */
#include "support/host_basic.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

HostString::HostString(const std::string& text, int length) { assign(text, length); }

// Frees block_ rather than cell_, so a variable set to null still gives its block back.
HostString::~HostString() { free(block_); }

void HostString::assign(const std::string& text, int length) {
  if (length < 0) length = static_cast<int>(text.size());
  void* block = koltdb_string_make(nullptr, static_cast<uint16_t>(length));
  if (block) memcpy(koltdb_string_chars(block), text.data(), text.size() < size_t(length) ? text.size() : size_t(length));
  free(block_);
  block_ = block;
  cell_ = block_;
}

uint16_t HostString::length() const { return block_ ? koltdb_string_length(block_) : 0; }

std::string HostString::text() const {
  if (!block_) return std::string();
  return std::string(static_cast<const char*>(block_) + 6, length());
}

std::string HostString::trimmed() const {
  std::string t = text();
  size_t end = t.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : t.substr(0, end + 1);
}

HostBasic::HostBasic(const std::string& library, bool private_copy) {
  std::string path = library;
  // dlopen returns the library already loaded when given the same file again; a copy under another
  // path is loaded anew with its own static data.
  if (private_copy) {
    char dir[] = "/tmp/koltdb_lib_XXXXXX";
    if (!mkdtemp(dir)) {
      load_error_ = "mkdtemp failed";
      return;
    }
    // Set before the copying, so the destructor removes the directory even when a later step
    // fails.
    copy_dir_ = dir;
    path = copy_dir_ + "/lib.so";
    std::ifstream in(library, std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
    out.close();
    if (!in || !out) {
      load_error_ = "could not copy " + library;
      return;
    }
  }
  // Kept mapped after dlclose so that sanitizer reports can name its code.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle_) {
    const char* e = dlerror();
    load_error_ = e ? e : "dlopen failed";
    return;
  }
  entry_ = reinterpret_cast<Entry>(dlsym(handle_, "_KOLTDBASE"));
  if (!entry_) load_error_ = "no _KOLTDBASE in " + path;
}

HostBasic::~HostBasic() {
  if (handle_) dlclose(handle_);
  if (!copy_dir_.empty()) {
    unlink((copy_dir_ + "/lib.so").c_str());
    rmdir(copy_dir_.c_str());
  }
}

std::string HostBasic::error_text(int length) const {
  HostString s = HostString::blanks(length);
  call(HF_ERROR_TEXT, s.ref());
  return s.trimmed();
}

int32_t HostBasic::open(const std::string& name) const {
  HostString s(name);
  return call(HF_OPEN, s.ref());
}

int32_t HostBasic::select_index(int file, const std::string& tag) const {
  HostString s(tag);
  return call(HF_SELECT_INDEX, file, s.ref());
}

int32_t HostBasic::seek(int file, const std::string& key) const {
  HostString s(key);
  return call(HF_SEEK, file, int(HT_STRING), s.ref());
}

int32_t HostBasic::field_number(int file, const std::string& name) const {
  HostString s(name);
  return call(HF_FIELD_NUMBER, file, s.ref());
}

std::string HostBasic::get(int file, const std::string& name, int length) const {
  int32_t packed = field_number(file, name);
  if (packed == 0) return std::string();
  if (length <= 0) {
    // The low 16 bits are the field's number within its file, which the type and length calls want
    // beside the file number.
    int index = packed & 0xFFFF;
    HostString type = HostString::blanks(1);
    call(HF_FIELD_TYPE, file, index, type.ref());
    length = type.text() == "D" ? 10 : call(HF_FIELD_LENGTH, file, index);
  }
  HostString s = HostString::blanks(length);
  // An unknown name and a refused read both come back as an empty string.
  if (call(HF_GET_FIELD, packed, int(HT_STRING), s.ref()) == 0) return std::string();
  return s.text();
}

int32_t HostBasic::put(int file, const std::string& name, const std::string& value) const {
  int32_t packed = field_number(file, name);
  if (packed == 0) return 0;
  HostString s(value);
  return call(HF_PUT_FIELD, packed, int(HT_STRING), s.ref());
}
