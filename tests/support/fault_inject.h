// Fault injection at the write points of the file layer, and the loop that fails each
// write point of an operation in turn.
//
// A write point is one plat_write_at or plat_set_length call. A FaultInjector swaps the
// platform's file calls for counting ones while it lives; the k-th write point then
// fails with EIO or ENOSPC (later ones go through, as after a passing device error), or
// the process "ends" there: that write and every later write point are dropped while the
// program goes on as if they had been done, so the files hold exactly what a program
// killed just before the k-th write would have left. Reads, locks and closes pass.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace fixture {

// eio, enospc: the k-th write point fails, later ones go through; disk_full: ENOSPC
// from the k-th write point on.
enum class Fault { eio, enospc, end_process, disk_full };

const char* fault_name(Fault fault);

class FaultInjector {
 public:
  // k = 0 only counts and describes the write points.
  FaultInjector(int k, Fault fault);
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  // Write points reached so far, and whether the k-th was among them.
  int reached() const { return static_cast<int>(points_.size()); }
  bool fired() const { return k_ > 0 && reached() >= k_; }
  // One line per write point reached, e.g. "NOTES.DBT write 8 at 256", "NOTES.DBT length 448".
  const std::vector<std::string>& points() const { return points_; }

 private:
  friend struct FaultCalls;
  int k_;
  Fault fault_;
  std::vector<std::string> points_;
  std::vector<std::string> names_;  // file name by handle, taken at open
};

// One run of the loop: the k-th write point failed (or the process ended there).
struct FaultRun {
  int k;
  std::string point;     // the write point that failed
  int result;            // what the operation returned
  std::string problems;  // what the check found; empty = sound
};

struct FaultLoopResult {
  std::vector<FaultRun> runs;  // one per write point of the operation, k = 1, 2, ...
  bool completed = false;      // a run reached no k-th write point within the limit
  int clean_result = 0;        // that last run's result and check
  std::string clean_problems;
  std::vector<std::string> points;  // the write points of the operation, in order
};

// For k = 1, 2, ...: prepare() builds the files afresh, operation() runs with the k-th
// write point failing as `fault` and returns its first non-zero result (or 0), then
// check() - with the system's calls back in place - reopens the files and returns one
// line per problem found. Stops after the first run that completes without reaching a
// k-th write point, or after `limit` runs.
FaultLoopResult run_fault_loop(Fault fault, const std::function<void()>& prepare,
                               const std::function<int()>& operation, const std::function<std::string()>& check,
                               int limit = 200);

// What a check finds, one "what; " per failed expectation.
struct ProblemList {
  std::string text;
  void expect(bool ok, const std::string& what) {
    if (!ok) text += what + "; ";
  }
};

// Test expectations on a loop: it completed, at least min_runs write points were failed,
// every run's check came out clean, and the run without a failure returned 0.
void expect_sound_loop(const FaultLoopResult& loop, size_t min_runs);
// A test-name form of a fault ("EioOnce", "EnospcOnce", "EndOfProcess", "DiskFull").
std::string fault_test_name(Fault fault);

}  // namespace fixture
