// A key-changing rewrite, an append and a delete on a table with three NDX files, each
// with its k-th write failing (EIO, ENOSPC) or the process ending there. After every run
// a fresh program walks each index forward and backward and seeks every record's key:
// every record is seen once, in key order, and found, whatever stale entries the stop
// left. Then `kolt reindex` leaves indexes the checker passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "check/index_check.h"
#include "check/ndx_check.h"
#include "engine3/context3.h"
#include "engine3/data3.h"
#include "engine3/field3.h"
#include "engine3/index3.h"
#include "support/dbf_builder.h"
#include "support/fault_inject.h"
#include "support/kolt_run.h"
#include "support/ndx_builder.h"

using fixture::Fault;

namespace {

const char* const kIndexes[] = {"NAME.NDX", "QTY.NDX", "NEXT.NDX"};
const int kRecords = 12;

struct Files {
  fixture::TempDir dir;
  std::string dbf = dir.file("PEOPLE.DBF");
  std::string index(int i) const { return dir.file(kIndexes[i]); }
};

// NAME C(10), QTY N(5); the key of index i for a record (NAME, QTY): NAME, QTY, QTY + 1.
std::string key_of(int i, const std::string& name, double qty) {
  if (i == 0) return fixture::ndx_text_key(name, 10);
  return fixture::ndx_number_key(i == 1 ? qty : qty + 1);
}

void prepare(const Files& f, int keys_per_block) {
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= kRecords; ++i) rows.push_back({"N" + std::to_string(100 - 7 * i % 50), std::to_string(i * 3 % 20)});
  ASSERT_TRUE(fixture::write_dbf(f.dbf, fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}}, rows)));
  const char* expressions[] = {"NAME", "QTY", "QTY+1"};
  for (int i = 0; i < 3; ++i) {
    fixture::NdxSpec spec;
    spec.expression = expressions[i];
    spec.numeric = i > 0;
    spec.keys_per_block = keys_per_block;
    for (int r = 1; r <= kRecords; ++r)
      spec.entries.push_back({key_of(i, rows[r - 1][0], std::stod(rows[r - 1][1])), static_cast<uint32_t>(r)});
    ASSERT_TRUE(fixture::write_ndx(f.index(i), spec));
  }
}

// A program of its own: the engine started, the table opened with its three indexes
// (the first chosen), body run, everything closed. body's result, or -100 when the
// table did not open.
int as_program(const Files& f, const std::function<int(Engine3Context*)>& body) {
  Engine3Context context{};
  Engine3Context* cx = &context;
  d4engine_init(cx);
  if (d4engine_start(cx, 3, 3, 10, 1024, 0) != 0) return -100;
  int r = -100;
  if (d4open_file(cx, f.dbf.c_str()) != nullptr) {
    NdxIndex* first = nullptr;
    for (int i = 2; i >= 0; --i) {
      first = i4open_file(cx, f.index(i).c_str());
      if (first == nullptr) break;
    }
    r = first != nullptr && i4choose(cx, first) == 0 ? body(cx) : -100 - cx->engine_error;
  }
  d4close_all(cx);
  d4engine_stop(cx);
  return r;
}

void put(Engine3Context* cx, const char* name, const char* text) {
  int32_t ref = f4ref(cx, name);
  std::string bytes(text);
  bytes.resize(static_cast<size_t>(f4width(cx, ref)), ' ');
  std::memcpy(f4pointer(cx, ref), bytes.data(), bytes.size());
  d4selected(cx)->changed = 1;
}

std::string text(Engine3Context* cx, const char* name) {
  int32_t ref = f4ref(cx, name);
  return std::string(f4pointer(cx, ref), static_cast<size_t>(f4width(cx, ref)));
}

struct Operation {
  const char* name;
  std::function<int(Engine3Context*)> change;
};

const Operation kOperations[] = {
    {"rewrite with new keys",
     [](Engine3Context* cx) {
       int r = d4goto_record(cx, 3);
       if (r != 0) return r;
       put(cx, "NAME", "A1");
       put(cx, "QTY", "30");
       return d4changed(cx);
     }},
    {"append",
     [](Engine3Context* cx) {
       int r = d4goto_record(cx, 0);
       if (r != D3_BOF) return -1;
       put(cx, "NAME", "N50");
       put(cx, "QTY", "7");
       return d4add_record(cx);
     }},
    {"delete", [](Engine3Context* cx) { return d4mark_deleted(cx, 10); }},
};

// The walk and the seeks of a fresh program: one line per problem.
std::string walk_every_index(const Files& f) {
  std::string problems;
  int r = as_program(f, [&](Engine3Context* cx) {
    int32_t count = d4record_count(cx);
    std::vector<std::string> names(count + 1);
    std::vector<double> qty(count + 1);
    for (int32_t n = 1; n <= count; ++n) {
      if (d4goto_record(cx, n) != 0) return -1;
      names[n] = text(cx, "NAME");
      qty[n] = std::atof(text(cx, "QTY").c_str());
    }
    for (int i = 0; i < 3; ++i) {
      NdxIndex* index = i4find_open(cx, f.index(i).c_str());
      if (index == nullptr || i4choose(cx, index) != 0) return -1;
      std::vector<int> expected;
      for (int n = 1; n <= count; ++n) expected.push_back(n);
      std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
        return i == 0 ? names[a] < names[b] : qty[a] < qty[b];
      });
      for (bool forward : {true, false}) {
        std::vector<int> seen;
        int step = forward ? d4first_record(cx) : d4last_record(cx);
        for (size_t k = 0; step == 0 && k < 100; ++k) {
          seen.push_back(d4current_record(cx));
          step = d4move(cx, forward ? 1 : -1);
        }
        if (!forward) std::reverse(seen.begin(), seen.end());
        if (seen != expected) {
          problems += std::string(kIndexes[i]) + (forward ? " forward:" : " backward:");
          for (int n : seen) problems += " " + std::to_string(n);
          problems += "\n";
        }
      }
      for (int n = 1; n <= count; ++n) {
        int found = i == 0 ? d4seek_text(cx, names[n].c_str()) : d4seek_number(cx, i == 1 ? qty[n] : qty[n] + 1);
        bool same = found == 0 && (i == 0 ? text(cx, "NAME") == names[n] : std::atof(text(cx, "QTY").c_str()) == qty[n]);
        if (!same) problems += std::string(kIndexes[i]) + ": the key of record " + std::to_string(n) + " is not found\n";
      }
    }
    return 0;
  });
  if (r != 0) problems += "the walk failed (" + std::to_string(r) + ")\n";
  return problems;
}

// kolt on the table with its three indexes: the exit status, the output in *out.
int kolt(const Files& f, const char* command, std::string* out = nullptr) {
  std::string arguments = "--lib " + fixture::quoted(KOLTDB3_LIBRARY);
  for (int i = 0; i < 3; ++i) arguments += " --index " + fixture::quoted(f.index(i));
  return fixture::run_kolt_line(arguments + " " + command + " " + fixture::quoted(f.dbf), out);
}

std::string reindexed(const Files& f) {
  if (kolt(f, "reindex") != 0) return "kolt reindex failed\n";
  std::string problems;
  uint32_t count = koltcheck::dbf_record_count(f.dbf);
  for (int i = 0; i < 3; ++i) problems += koltcheck::ndx_problems_text(koltcheck::check_ndx(f.index(i), count));
  return problems;
}

void sweep(int keys_per_block, std::initializer_list<Fault> faults) {
  Files f;
  for (const Operation& op : kOperations) {
    for (Fault fault : faults) {
      SCOPED_TRACE(std::string(op.name) + ", " + fixture::fault_name(fault) + ", " + std::to_string(keys_per_block) +
                   " keys per node");
      fixture::FaultLoopResult loop = fixture::run_fault_loop(
          fault, [&] { prepare(f, keys_per_block); }, [&] { return as_program(f, op.change); },
          [&] {
            std::string problems = walk_every_index(f);
            return problems.empty() ? reindexed(f) : problems;
          });
      ASSERT_TRUE(loop.completed);
      EXPECT_EQ(loop.clean_result, 0);
      EXPECT_EQ(loop.clean_problems, "");
      for (const fixture::FaultRun& run : loop.runs)
        EXPECT_EQ(run.problems, "") << "write point " << run.k << " (" << run.point << ")";
    }
  }
}

// Nodes as big as they come: no change splits one.
TEST(StaleNdxEntries, EveryRecordIsFoundOnceAfterAStopAtAnyWrite) {
  sweep(0, {Fault::end_process, Fault::eio, Fault::enospc, Fault::disk_full});
}

// Four keys per node: the changes split nodes. A stop inside the writes of several nodes
// is the node writes' own matter; failed writes are taken back.
TEST(StaleNdxEntries, EveryRecordIsFoundOnceAfterAFailedWriteWithSplits) {
  sweep(4, {Fault::eio, Fault::enospc, Fault::disk_full});
}

// A unique index whose entry for a key belongs to a record that gives another key now (a
// rewrite stopped before it removed the old entry): the key is free for a record that
// gives it, by an append or a rewrite, and a seek finds that record.
TEST(StaleNdxEntries, AStaleHolderDoesNotKeepAKeyOutOfAUniqueIndex) {
  for (bool append : {true, false}) {
    SCOPED_TRACE(append ? "append" : "rewrite");
    Files f;
    ASSERT_TRUE(fixture::write_dbf(f.dbf, fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}},
                                                          {{"ANN", "1"}, {"NEW", "2"}, {"ZED", "3"}})));
    fixture::NdxSpec name;
    name.expression = "NAME";
    name.unique = true;
    name.entries = {{"ANN", 1}, {"OLD", 2}, {"ZED", 3}};  // record 2 is NEW now
    ASSERT_TRUE(fixture::write_ndx(f.index(0), name));
    for (int i = 1; i < 3; ++i) {
      fixture::NdxSpec other;
      other.expression = i == 1 ? "QTY" : "QTY+1";
      other.numeric = true;
      for (int r = 1; r <= 3; ++r) other.entries.push_back({key_of(i, "", r), static_cast<uint32_t>(r)});
      ASSERT_TRUE(fixture::write_ndx(f.index(i), other));
    }
    ASSERT_EQ(as_program(f, [&](Engine3Context* cx) {
                if (append) {
                  if (d4goto_record(cx, 0) != D3_BOF) return -1;
                  put(cx, "NAME", "OLD");
                  put(cx, "QTY", "4");
                  return d4add_record(cx);
                }
                if (d4goto_record(cx, 3) != 0) return -1;
                put(cx, "NAME", "OLD");
                return d4changed(cx);
              }),
              0);
    const int holder = append ? 4 : 3;
    EXPECT_EQ(as_program(f, [](Engine3Context* cx) {
                int r = d4seek_text(cx, "OLD       ");
                return r != 0 ? -100 - r : d4current_record(cx);
              }),
              holder);
    // The stale entry went when the key was added.
    koltcheck::NdxReport report = koltcheck::check_ndx(f.index(0));
    EXPECT_EQ(std::count(report.records.begin(), report.records.end(), 2u), 0);
    EXPECT_EQ(std::count(report.records.begin(), report.records.end(), static_cast<uint32_t>(holder)), 1);
  }
}

// A rewrite stopped just before its record's write: each index holds the new key beside
// the old. kolt check tells those stale entries apart from damage and passes the indexes
// (those it compares with the records).
TEST(StaleNdxEntries, KoltCheckCountsStaleEntriesApartFromDamage) {
  Files f;
  prepare(f, 0);
  int record_write = 0;
  {
    fixture::FaultInjector count(0, Fault::eio);
    ASSERT_EQ(as_program(f, kOperations[0].change), 0);
    for (size_t i = 0; i < count.points().size() && record_write == 0; ++i)
      if (count.points()[i].rfind("PEOPLE.DBF write 16 ", 0) == 0) record_write = static_cast<int>(i) + 1;
  }
  ASSERT_GT(record_write, 0);
  prepare(f, 0);
  {
    fixture::FaultInjector stop(record_write, Fault::end_process);
    as_program(f, kOperations[0].change);
  }
  std::string out;
  EXPECT_EQ(kolt(f, "check", &out), 0) << out;
  size_t stale = 0;
  for (size_t at = out.find("stale: 1 entries, harmless to readers; kolt reindex removes them"); at != std::string::npos;
       at = out.find("stale: 1 entries", at + 1))
    ++stale;
  EXPECT_EQ(stale, 2u) << out;  // NAME and QTY; NEXT's key is more than check evaluates
}

}  // namespace
