// Every write point of a memo rewrite and of an append with a memo, failed in turn: with
// EIO, with ENOSPC, and as the end of the process. After each run the files are
// reopened, the memo file is checked against the table, and the table must read as it
// stood either before the operation or after it.
//
// Today's write order leaves damage at some write points (kKnownDamage below). Those
// runs are expected to fail until the write order is mended: the test asserts that the
// loop finds exactly these points, so the suite stays green now and the list must be
// emptied - not grown - when the order changes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/field4.h"
#include "engine4/memo4.h"
#include "platform/platform.h"
#include "support/dbf_builder.h"
#include "support/dbt_builder.h"
#include "support/fault_inject.h"
#include "support/memo_check.h"

using fixture::Fault;

namespace {

// One record as the program sees it: "NAME|memo text".
using Table = std::vector<std::string>;

const Table kStored = {"R1|first", "R2|second", "R3|third"};
const std::string kLonger(150, 'n');  // three 64-byte blocks: cannot stay at block 2

// A text for the report: control bytes as ~.
std::string shown(std::string text) {
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20) ch = '~';
  return text;
}

struct KnownDamage {
  const char* operation;
  Fault fault;
  std::set<int> points;  // k of the write points that leave damage today
};

// What the loop finds on today's write order (listed in data4_write.cpp); mending the
// order empties these sets. A set holds k for the runs in which the k-th write point
// failed - writes 1 to k-1 are on disk - and damage was found. The same points fail for
// all three faults: the engine stops at the failed write either way, as a dead process does.
//   memo rewrite: 1 memo header at the end, 2 memo text, 3 length rounded to whole blocks,
//     4 head entry, 5 free run over the old memo, 6 record, 7 table header.
//     k 2-3: the bytes past the old end turn the head entry's "first block past the end"
//     into a chain entry that leads nowhere; 4: the head entry still leads to block 4,
//     where the new memo now is; 5: the head entry leads to the old memo before it is
//     made a free run; 6: the record still names the old memo, now a free run.
//   memo rewrite in place (as many blocks as before): 1 memo header, 2 text, 3 record,
//     4 table header. k 2: the new length over the old text.
//   append with memo: 1 memo header, 2 memo text, 3 length, 4 head entry, 5 record,
//     6 table header. k 2-4 as for the rewrite. k 5 leaves the table as it was, the new
//     memo's block allocated but named by no record (lost, not damaged). k 6 leaves it as
//     after for this engine, which counts records by the file length; the header's
//     count, written only at close, still says 3, as it does during any open session.
const KnownDamage kKnownDamage[] = {
    {"memo rewrite", Fault::end_process, {2, 3, 4, 5, 6}},
    {"memo rewrite", Fault::eio, {2, 3, 4, 5, 6}},
    {"memo rewrite", Fault::enospc, {2, 3, 4, 5, 6}},
    {"memo rewrite in place", Fault::end_process, {2}},
    {"memo rewrite in place", Fault::eio, {2}},
    {"memo rewrite in place", Fault::enospc, {2}},
    {"append with memo", Fault::end_process, {2, 3, 4}},
    {"append with memo", Fault::eio, {2, 3, 4}},
    {"append with memo", Fault::enospc, {2, 3, 4}},
};

class WriteOrder : public ::testing::Test {
 protected:
  // NOTES.DBF: NAME C(8), NOTES M(10), three records with one-block memos at 1, 2, 3.
  void prepare() {
    fixture::DbfSpec spec = fixture::make_dbf(0x8B, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}},
                                              {{"R1", "1"}, {"R2", "2"}, {"R3", "3"}});
    ASSERT_TRUE(fixture::write_dbf(dbf, spec));
    fixture::DbtSpec memos;
    memos.block_size = 64;
    memos.memos = {{1, "first"}, {2, "second"}, {3, "third"}};
    ASSERT_TRUE(fixture::write_dbt(dbt, memos));
  }

  // Opens the table in a context of its own, runs change, closes; the first non-zero
  // result of the three.
  int on_table(const std::function<int(DataFile*)>& change) {
    EngineContext c;
    u4engine_init(&c);
    DataFile* d = d4open_dbf(&c, dbf.c_str());
    int r = d == nullptr ? -1 : change(d);
    if (d != nullptr) {
      int closed = d4close_dbf(d);
      if (r == 0) r = closed;
    }
    int shut = u4engine_shutdown(&c);
    return r != 0 ? r : shut;
  }

  // The table as a fresh open reads it, or a line saying why it cannot be read.
  std::string read_table(Table* rows) {
    std::ostringstream problems;
    EngineContext c;
    u4engine_init(&c);
    DataFile* d = d4open_dbf(&c, dbf.c_str());
    if (d == nullptr) {
      problems << "the table does not open (" << c.error_code << ")\n";
    } else {
      int32_t count = d4count_records(d);
      for (int32_t n = 1; n <= count; ++n) {
        if (d4goto_record(d, n) != 0) {
          problems << "record " << n << " does not read (" << c.error_code << ")\n";
          break;
        }
        std::string name = f4get_text(d4field_at(d, 1));
        name = name.substr(0, name.find_last_not_of(' ') + 1);
        Field* notes = d4field_at(d, 2);
        const char* text = f4get_any_text(notes);
        std::string memo = "<error>";
        if (text == nullptr) {
          problems << "the memo of record " << n << " does not read (" << c.error_code << ")\n";
          c.error_code = 0;
        } else {
          memo.assign(text, notes->memo_entry->length);  // with any zero bytes in it
        }
        rows->push_back(name + "|" + memo);
      }
      d4close_dbf(d);
    }
    u4engine_shutdown(&c);
    return problems.str();
  }

  // Problems of the files left behind: the memo checker's, and a table that reads as
  // neither `before` nor `after`.
  std::string check(const Table& before, const Table& after) {
    std::string problems = fixture::check_memo_table(dbf, dbt);
    Table rows;
    problems += read_table(&rows);
    if (rows != before && rows != after) {
      problems += "the table reads as neither before nor after:";
      for (const std::string& row : rows) problems += " [" + shown(row.substr(0, 24)) + "]";
      problems += "\n";
    }
    return problems;
  }

  // Runs the loop for each fault, prints what every write point left, and holds the
  // findings against the known damage.
  void sweep(const char* operation, const std::function<int(DataFile*)>& change, const Table& after) {
    for (Fault fault : {Fault::end_process, Fault::eio, Fault::enospc}) {
      SCOPED_TRACE(fault_name(fault));
      fixture::FaultLoopResult loop = fixture::run_fault_loop(
          fault, [&] { prepare(); }, [&] { return on_table(change); }, [&] { return check(kStored, after); });
      ASSERT_TRUE(loop.completed) << "the operation never ran out of write points";
      EXPECT_EQ(loop.clean_result, 0);
      EXPECT_EQ(loop.clean_problems, "");
      ASSERT_EQ(loop.runs.size(), loop.points.size());
      ASSERT_GE(loop.runs.size(), 4u);  // memo header and text, record, table header

      std::set<int> damaged;
      std::cout << operation << ", " << fault_name(fault) << ":\n";
      for (const fixture::FaultRun& run : loop.runs) {
        std::string problems = run.problems;
        // A failed write must be reported; a dead process reports nothing.
        if (fault != Fault::end_process && run.result == 0) problems += "the failure was reported as success\n";
        if (!problems.empty()) damaged.insert(run.k);
        std::cout << "  " << run.k << ". " << run.point << " -> result " << run.result << ": "
                  << (problems.empty() ? "sound\n" : "\n");
        for (size_t at = 0, end; at < problems.size(); at = end + 1) {
          end = problems.find('\n', at);
          std::cout << "       " << problems.substr(at, end - at) << "\n";
        }
      }
      const KnownDamage* known = nullptr;
      for (const KnownDamage& k : kKnownDamage)
        if (std::strcmp(k.operation, operation) == 0 && k.fault == fault) known = &k;
      ASSERT_NE(known, nullptr) << "no known damage listed for " << operation;
      EXPECT_EQ(damaged, known->points) << "the write points that leave damage changed";
    }
  }

  fixture::TempDir dir;
  std::string dbf = dir.file("NOTES.DBF");
  std::string dbt = dir.file("NOTES.DBT");
};

TEST_F(WriteOrder, MemoRewriteAtEveryWritePoint) {
  sweep(
      "memo rewrite",
      [](DataFile* d) {
        int r = d4goto_record(d, 2);
        if (r == 0) r = m4set_text(d4field_at(d, 2), kLonger.data(), static_cast<uint32_t>(kLonger.size()));
        if (r == 0) r = d4save_current(d);
        return r;
      },
      {"R1|first", "R2|" + kLonger, "R3|third"});
}

TEST_F(WriteOrder, MemoRewriteInPlaceAtEveryWritePoint) {
  static const std::string kSameBlock = "second, longer";
  sweep(
      "memo rewrite in place",
      [](DataFile* d) {
        int r = d4goto_record(d, 2);
        if (r == 0) r = m4set_text(d4field_at(d, 2), kSameBlock.data(), static_cast<uint32_t>(kSameBlock.size()));
        if (r == 0) r = d4save_current(d);
        return r;
      },
      {"R1|first", "R2|" + kSameBlock, "R3|third"});
}

TEST_F(WriteOrder, AppendWithMemoAtEveryWritePoint) {
  sweep(
      "append with memo",
      [](DataFile* d) {
        int r = d4to_end(d) == R4_EOF ? 0 : -1;
        if (r == 0) r = d4add_prepare(d, 0);
        if (r == 0) {
          std::memcpy(f4data_changing(d4field_at(d, 1)), "R4      ", 8);
          r = m4set_text(d4field_at(d, 2), "fourth", 6);
        }
        if (r == 0) r = d4add_record(d);
        return r;
      },
      {"R1|first", "R2|second", "R3|third", "R4|fourth"});
}

// The instrument itself: the k-th write point fails once with the errno, or - as the end
// of the process - it and every later write are dropped while reads still work.
TEST(FaultInjector, FailsOrDropsFromTheKthWritePoint) {
  fixture::TempDir dir;
  std::string path = dir.file("F.BIN");
  for (Fault fault : {Fault::eio, Fault::enospc, Fault::end_process}) {
    SCOPED_TRACE(fault_name(fault));
    ASSERT_TRUE(fixture::write_file(path, "......"));
    fixture::FaultInjector injector(2, fault);
    int h = plat_open_existing(path.c_str());
    ASSERT_GE(h, 0);
    EXPECT_EQ(plat_write_at(h, 0, "a", 1), 1);
    errno = 0;
    int64_t second = plat_write_at(h, 1, "b", 1);
    int third = plat_set_length(h, 4);
    EXPECT_EQ(plat_write_at(h, 2, "c", 1), 1);
    EXPECT_TRUE(injector.fired());
    ASSERT_EQ(injector.points(), (std::vector<std::string>{"F.BIN write 1 at 0", "F.BIN write 1 at 1",
                                                            "F.BIN length 4", "F.BIN write 1 at 2"}));
    char read[6];
    EXPECT_EQ(plat_read_at(h, 0, read, sizeof read), fault == Fault::end_process ? 6 : 4);
    plat_close(h);
    if (fault == Fault::end_process) {
      EXPECT_EQ(second, 1);
      EXPECT_EQ(third, 0);
      EXPECT_EQ(fixture::read_file(path), "a.....");
    } else {
      EXPECT_EQ(second, -1);
      EXPECT_EQ(errno, fault == Fault::eio ? EIO : ENOSPC);
      EXPECT_EQ(third, 0);
      EXPECT_EQ(fixture::read_file(path), "a.c.");
    }
  }
  EXPECT_EQ(plat_file_calls(), &plat_system_file_calls);
}

}  // namespace
