// Counts the reads, writes and length queries of the platform's file calls while it
// lives (one at a time), forwarding every call to the calls it replaced.
#pragma once
#include "platform/platform.h"

namespace fixture {

class CallCounter {
 public:
  CallCounter() {
    active = this;
    forward_ = plat_install_file_calls(&counting_);
  }
  ~CallCounter() {
    plat_install_file_calls(forward_);
    active = nullptr;
  }
  int reads = 0, writes = 0, lengths = 0;

 private:
  static CallCounter* active;
  static const PlatFileCalls* forward_;
  static int64_t read_at(int h, uint32_t p, void* b, size_t n) {
    ++active->reads;
    return forward_->read_at(h, p, b, n);
  }
  static int64_t write_at(int h, uint32_t p, const void* b, size_t n) {
    ++active->writes;
    return forward_->write_at(h, p, b, n);
  }
  static int64_t file_length(int h) {
    ++active->lengths;
    return forward_->file_length(h);
  }
  static int open_existing(const char* n) { return forward_->open_existing(n); }
  static int close(int h) { return forward_->close(h); }
  static int set_length(int h, uint32_t l) { return forward_->set_length(h, l); }
  static PlatLockResult lock(int h, uint32_t o, uint32_t l) { return forward_->lock(h, o, l); }
  static PlatLockResult unlock(int h, uint32_t o, uint32_t l) { return forward_->unlock(h, o, l); }
  static int sync(int h) { return forward_->sync(h); }
  static const PlatFileCalls counting_;
};
}  // namespace fixture
