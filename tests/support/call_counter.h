// Counts the reads, writes, length queries, locks and unlocks of the platform's file calls while it
// lives (one at a time), forwarding every call to the calls it replaced.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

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
  int reads = 0, writes = 0, lengths = 0, locks = 0, unlocks = 0;
  std::vector<std::pair<int, uint32_t>> written;  // handle and position of every write
  // Whether a place other than a file's start (a header, which may be written twice) was
  // written more than once since written[from].
  bool wrote_twice_since(size_t from) const {
    std::vector<std::pair<int, uint32_t>> places(written.begin() + static_cast<long>(from), written.end());
    std::sort(places.begin(), places.end());
    for (size_t i = 1; i < places.size(); ++i)
      if (places[i].second != 0 && places[i] == places[i - 1]) return true;
    return false;
  }

 private:
  static CallCounter* active;
  static const PlatFileCalls* forward_;
  static int64_t read_at(int h, uint32_t p, void* b, size_t n) {
    ++active->reads;
    return forward_->read_at(h, p, b, n);
  }
  static int64_t write_at(int h, uint32_t p, const void* b, size_t n) {
    ++active->writes;
    active->written.emplace_back(h, p);
    return forward_->write_at(h, p, b, n);
  }
  static int64_t file_length(int h) {
    ++active->lengths;
    return forward_->file_length(h);
  }
  static int open_existing(const char* n) { return forward_->open_existing(n); }
  static int close(int h) { return forward_->close(h); }
  static int set_length(int h, uint32_t l) { return forward_->set_length(h, l); }
  static PlatLockResult lock(int h, uint32_t o, uint32_t l) {
    ++active->locks;
    return forward_->lock(h, o, l);
  }
  static PlatLockResult unlock(int h, uint32_t o, uint32_t l) {
    ++active->unlocks;
    return forward_->unlock(h, o, l);
  }
  static int sync(int h) { return forward_->sync(h); }
  static const PlatFileCalls counting_;
};
}  // namespace fixture
