// Reading a fuzzer's input as a sequence of values, and the files a target works on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Takes values from the front of the input; past its end every value is zero or empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() {
    uint16_t low = byte();
    return static_cast<uint16_t>(low | (byte() << 8));
  }
  // Up to n bytes.
  std::string bytes(size_t n) {
    size_t left = at_ < size_ ? size_ - at_ : 0;
    size_t take = n < left ? n : left;
    std::string out(reinterpret_cast<const char*>(data_) + at_, take);
    at_ += take;
    return out;
  }
  // A 16-bit length, then that many bytes.
  std::string block() { return bytes(u16()); }
  std::string rest() { return bytes(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A directory of the process's own, made at the first call and removed with the files
// named here when the process exits; the path of a file in it.
std::string work_file(const char* name);
// Replaces the file's content; false when it cannot be written.
bool put_file(const std::string& path, const std::string& bytes);

}  // namespace fuzz
