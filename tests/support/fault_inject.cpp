/*
 * Replaces the platform's file calls with a table that numbers each write and length change and
 * lets it through, fails it or drops it, then reruns an operation with the fault moved one write
 * point further each time. The table's functions are static, so they reach the injector through
 * active and the replaced calls through forward; the constructor sets both and the destructor
 * clears them. The loop destroys the injector before it checks, so the check's own file calls are
 * neither counted nor failed.
 */
#include "support/fault_inject.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace fixture {

namespace {

FaultInjector* active = nullptr;
const PlatFileCalls* forward = nullptr;  // the calls the injector replaced

}  // namespace

// The replacement calls; a friend, so they may keep the injector's books.
struct FaultCalls {
  // A handle opened before the injector was installed has no stored name and is described by its
  // number.
  static std::string name_of(int handle) {
    if (handle >= 0 && static_cast<size_t>(handle) < active->names_.size() && !active->names_[handle].empty())
      return active->names_[handle];
    return "handle " + std::to_string(handle);
  }

  // Counts a write point; true when it must not reach the file (errno set for a failure).
  static bool intercept(const std::string& what, bool* dropped) {
    // Recorded before the decision, so reached() is this call's own number, counted from 1. With k
    // = 3, calls 1 and 2 pass and call 3 is hit; call 4 passes for eio and enospc, fails for
    // disk_full and is dropped for end_process.
    active->points_.push_back(what);
    int n = active->reached();
    int k = active->k_;
    *dropped = false;
    if (k == 0 || n < k) return false;
    // Taken before errno is touched, since a dropped call must look like a success to its caller.
    if (active->fault_ == Fault::end_process) {
      *dropped = true;
      return true;
    }
    if (n > k && active->fault_ != Fault::disk_full) return false;
    errno = active->fault_ == Fault::eio ? EIO : ENOSPC;
    return true;
  }

  static int open_existing(const char* name) {
    int handle = forward->open_existing(name);
    if (handle >= 0) {
      std::string base(name);
      size_t slash = base.find_last_of("/\\");
      if (slash != std::string::npos) base = base.substr(slash + 1);
      // Handles index the list directly: handle 5 in an empty list grows it to six, leaving 0 to 4
      // empty for name_of's fallback.
      if (active->names_.size() <= static_cast<size_t>(handle)) active->names_.resize(handle + 1);
      active->names_[handle] = base;
    }
    return handle;
  }

  static int64_t write_at(int handle, uint32_t position, const void* buffer, size_t count) {
    bool dropped;
    // A dropped write reports the full count, so the operation carries on as if the bytes were
    // stored.
    if (intercept(name_of(handle) + " write " + std::to_string(count) + " at " + std::to_string(position), &dropped))
      return dropped ? static_cast<int64_t>(count) : -1;
    return forward->write_at(handle, position, buffer, count);
  }

  static int set_length(int handle, uint32_t length) {
    bool dropped;
    if (intercept(name_of(handle) + " length " + std::to_string(length), &dropped)) return dropped ? 0 : -1;
    return forward->set_length(handle, length);
  }

  static int close(int handle) { return forward->close(handle); }
  static int64_t read_at(int handle, uint32_t position, void* buffer, size_t count) {
    return forward->read_at(handle, position, buffer, count);
  }
  static int64_t file_length(int handle) { return forward->file_length(handle); }
  static PlatLockResult lock(int handle, uint32_t offset, uint32_t length) {
    return forward->lock(handle, offset, length);
  }
  static PlatLockResult unlock(int handle, uint32_t offset, uint32_t length) {
    return forward->unlock(handle, offset, length);
  }
  // A dead process flushes nothing; a failing one still may.
  static int sync(int handle) {
    if (active->fault_ == Fault::end_process && active->fired()) return 0;
    return forward->sync(handle);
  }
};

namespace {

const PlatFileCalls injecting_calls = {
    FaultCalls::open_existing, FaultCalls::close,      FaultCalls::read_at, FaultCalls::write_at,
    FaultCalls::file_length,   FaultCalls::set_length, FaultCalls::lock,    FaultCalls::unlock,
    FaultCalls::sync,
};

}  // namespace

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::eio:
      return "EIO";
    case Fault::enospc:
      return "ENOSPC";
    case Fault::disk_full:
      return "ENOSPC from then on";
    default:
      return "end of process";
  }
}

FaultInjector::FaultInjector(int k, Fault fault) : k_(k), fault_(fault) {
  // One injector at a time: a second would count the first one's calls twice.
  if (active != nullptr) ADD_FAILURE() << "a FaultInjector is already installed";
  // Set before the table is installed, because the replacement calls dereference it.
  active = this;
  forward = plat_install_file_calls(&injecting_calls);
}

FaultInjector::~FaultInjector() {
  // The old calls go back first, so none can enter the table once active is null.
  plat_install_file_calls(forward);
  active = nullptr;
  forward = nullptr;
}

void expect_sound_loop(const FaultLoopResult& loop, size_t min_runs) {
  // Leaves this function on failure: without a completed run the clean result and check hold only
  // their defaults.
  ASSERT_TRUE(loop.completed);
  EXPECT_GE(loop.runs.size(), min_runs);
  for (const auto& run : loop.runs)
    EXPECT_EQ(run.problems, "") << "write " << run.k << " (" << run.point << ") failed; the operation returned "
                                << run.result;
  EXPECT_EQ(loop.clean_result, 0);
  EXPECT_EQ(loop.clean_problems, "");
}

std::string fault_test_name(Fault fault) {
  switch (fault) {
    case Fault::eio:
      return "EioOnce";
    case Fault::enospc:
      return "EnospcOnce";
    case Fault::disk_full:
      return "DiskFull";
    default:
      return "EndOfProcess";
  }
}

FaultLoopResult run_fault_loop(Fault fault, const std::function<void()>& prepare,
                               const std::function<int()>& operation, const std::function<std::string()>& check,
                               int limit) {
  FaultLoopResult out;
  // An operation with two write points gives runs for k = 1 and 2, and k = 3 ends the loop.
  // Completion therefore needs limit to exceed the number of write points.
  for (int k = 1; k <= limit; ++k) {
    prepare();
    int result;
    bool fired;
    std::string point;
    {
      FaultInjector injector(k, fault);
      result = operation();
      // Read while the injector still lives; its list of points goes with it.
      fired = injector.fired();
      if (fired) point = injector.points()[k - 1];
      if (!fired) out.points = injector.points();
    }
    std::string problems = check();
    if (!fired) {
      out.completed = true;
      out.clean_result = result;
      out.clean_problems = problems;
      break;
    }
    out.runs.push_back({k, point, result, problems});
  }
  return out;
}

}  // namespace fixture
