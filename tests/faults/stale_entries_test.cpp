// A key-changing rewrite, an append and a delete under a filtered tag, each with its
// k-th write failing (EIO, ENOSPC) or the process ending there. After every run a fresh
// program walks each tag forward and backward and seeks every record's current key:
// every admitted record is seen once, in key order, and found by its key, whatever
// stale entries the stop left. Then `kolt reindex` leaves an index the checker passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/field4.h"
#include "engine4/index4.h"
#include "support/dbf_builder.h"
#include "support/fault_inject.h"
#include "support/kolt_run.h"
#include "support/mdx_builder.h"
#include "support/tag_walk.h"

using fixture::Fault;

namespace {

using Change = std::function<int(DataFile*)>;

int on_table(const std::string& dbf, const Change& change) {
  EngineContext c;
  u4engine_init(&c);
  DataFile* d = d4open_dbf(&c, dbf.c_str());
  int r = d == nullptr ? -1 : change(d);
  if (d != nullptr) d4close_dbf(d);
  u4engine_shutdown(&c);
  return r;
}

void put(DataFile* d, int field, const char* text) {
  Field* f = d4field_at(d, field);
  std::memset(f4data_changing(f), ' ', f->length);
  std::memcpy(f4data_changing(f), text, std::min<size_t>(std::strlen(text), f->length));
}

// kolt's exit status, its output in *out.
int kolt(const std::string& command, const std::string& dbf, std::string* out = nullptr) {
  return fixture::run_kolt_line("--lib " + fixture::quoted(KOLTDB4_LIBRARY) + " " + command + " " + fixture::quoted(dbf), out);
}

std::string reindexed(const std::string& dbf, const fixture::MdxSpec& spec) {
  if (kolt("reindex", dbf) != 0) return "kolt reindex failed\n";
  return fixture::check_table(dbf, spec);
}

struct Operation {
  const char* name;
  Change change;
};

const Operation kOperations[] = {
    {"rewrite with new keys",  // record 3 takes a new name and enters BIG
     [](DataFile* d) {
       int r = d4goto_record(d, 3);
       if (r != 0) return r;
       put(d, 1, "A1");
       put(d, 2, "30");
       return d4save_current(d);
     }},
    {"rewrite out of the filter",  // record 9 (QTY 27) leaves BIG and takes another name
     [](DataFile* d) {
       int r = d4goto_record(d, 9);
       if (r != 0) return r;
       put(d, 1, "Z9");
       put(d, 2, "4");
       return d4save_current(d);
     }},
    {"append",
     [](DataFile* d) {
       int r = d4to_end(d) == R4_EOF ? d4add_prepare(d, 0) : -1;
       if (r != 0) return r;
       put(d, 1, "N50");
       put(d, 2, "25");
       return d4add_record(d);
     }},
    {"delete",  // record 10 (QTY 30) leaves BIG
     [](DataFile* d) {
       int r = d4goto_record(d, 10);
       if (r != 0) return r;
       d4mark_deleted(d);
       return d4save_current(d);
     }},
};

void sweep(int max_keys, std::initializer_list<Fault> faults) {
  fixture::TempDir dir;
  const std::string dbf = dir.file("PEOPLE.DBF");
  const fixture::DbfSpec table = fixture::people_table();
  const fixture::MdxSpec spec = fixture::people_tags(max_keys);
  for (const Operation& op : kOperations) {
    for (Fault fault : faults) {
      SCOPED_TRACE(std::string(op.name) + ", " + fixture::fault_name(fault) + ", " + std::to_string(max_keys) +
                   " keys per block");
      fixture::FaultLoopResult loop = fixture::run_fault_loop(
          fault, [&] { ASSERT_TRUE(fixture::write_table(dbf, table, spec)); },
          [&] { return on_table(dbf, op.change); },
          [&] {
            std::string problems = fixture::walk_every_tag(dbf, spec) + fixture::index_damage(dbf, spec);
            return problems.empty() ? reindexed(dbf, spec) : problems;
          });
      ASSERT_TRUE(loop.completed);
      EXPECT_EQ(loop.clean_result, 0);
      EXPECT_EQ(loop.clean_problems, "");
      EXPECT_GE(loop.runs.size(), 3u);
      for (const fixture::FaultRun& run : loop.runs)
        EXPECT_EQ(run.problems, "") << "write point " << run.k << " (" << run.point << ")";
    }
  }
}

// Blocks big enough that no change splits or empties one.
TEST(StaleEntries, EveryRecordIsFoundOnceAfterAStopAtAnyWrite) {
  sweep(40, {Fault::end_process, Fault::eio, Fault::enospc, Fault::disk_full});
}

// Three keys per block: the changes split and collapse blocks on the way. A write that
// fails is taken back and the batch written again; a stop inside a batch of several
// blocks is the batch's own matter.
TEST(StaleEntries, EveryRecordIsFoundOnceAfterAFailedWriteWithSplits) { sweep(3, {Fault::eio, Fault::enospc, Fault::disk_full}); }

// A unique tag whose entry for a key belongs to a record that gives another key now (a
// rewrite stopped before it removed the old entry): the key is free for a record that
// gives it, by an append or a rewrite, and a seek finds that record.
TEST(StaleEntries, AStaleHolderDoesNotKeepAKeyOutOfAUniqueTag) {
  fixture::TempDir dir;
  const std::string dbf = dir.file("PEOPLE.DBF");
  fixture::MdxSpec spec;
  spec.tags = {fixture::char_tag("NAME", "NAME")};
  spec.tags[0].unique = true;
  // Record 2 is NEW now; its entry still holds OLD.
  spec.tags[0].key = [](const fixture::RecordView& r) { return r.number == 2 ? std::string("OLD") : r.field("NAME"); };
  const fixture::DbfSpec table = fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}},
                                                   {{"ANN", "1"}, {"NEW", "2"}, {"ZED", "3"}});
  const Operation takes_old[] = {
      {"append", [](DataFile* d) {
         int r = d4to_end(d) == R4_EOF ? d4add_prepare(d, 0) : -1;
         if (r != 0) return r;
         put(d, 1, "OLD");
         return d4add_record(d);
       }},
      {"rewrite", [](DataFile* d) {
         int r = d4goto_record(d, 3);
         if (r != 0) return r;
         put(d, 1, "OLD");
         return d4save_current(d);
       }},
  };
  const int holder[] = {4, 3};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(takes_old[i].name);
    ASSERT_TRUE(fixture::write_table(dbf, table, spec));
    ASSERT_EQ(on_table(dbf, takes_old[i].change), 0);
    ASSERT_EQ(on_table(dbf, [&](DataFile* d) {
                d4use_tag(d, d4tag_by_name(d, "NAME"));
                int r = d4find_text(d, "OLD");
                return r != 0 ? -100 - r : d4current_record(d);
              }),
              holder[i]);
    // The stale entry went when the key was added; record 2 still has no entry of its own.
    koltcheck::IndexReport report = koltcheck::check_index(fixture::mdx_path(dbf));
    ASSERT_EQ(report.tags.size(), 1u);
    EXPECT_EQ(std::count(report.tags[0].records.begin(), report.tags[0].records.end(), 2u), 0);
  }
}

// A rewrite stopped just before its record's write: the new entries are there, the record
// still gives its old keys. kolt check tells the stale entries apart from damage and
// passes the index; after kolt reindex there are none.
TEST(StaleEntries, KoltCheckCountsStaleEntriesApartFromDamage) {
  fixture::TempDir dir;
  const std::string dbf = dir.file("PEOPLE.DBF");
  const fixture::MdxSpec spec = fixture::people_tags(40);
  ASSERT_TRUE(fixture::write_table(dbf, fixture::people_table(), spec));
  int record_write = 0;
  {
    fixture::FaultInjector count(0, Fault::eio);
    ASSERT_EQ(on_table(dbf, kOperations[0].change), 0);
    for (size_t i = 0; i < count.points().size() && record_write == 0; ++i)
      if (count.points()[i].rfind("PEOPLE.DBF write 16 ", 0) == 0) record_write = static_cast<int>(i) + 1;
  }
  ASSERT_GT(record_write, 0);
  ASSERT_TRUE(fixture::write_table(dbf, fixture::people_table(), spec));
  {
    fixture::FaultInjector stop(record_write, Fault::end_process);
    on_table(dbf, kOperations[0].change);
  }
  std::string out;
  EXPECT_EQ(kolt("check", dbf, &out), 0) << out;
  // NAME and DNAME each hold the new key of record 3 (BIG's filter is more than check
  // evaluates: that tag is checked for order and structure only).
  EXPECT_NE(out.find("stale: 2 entries, harmless to readers; kolt reindex removes them"), std::string::npos) << out;
  EXPECT_EQ(kolt("reindex", dbf), 0);
  out.clear();
  EXPECT_EQ(kolt("check", dbf, &out), 0) << out;
  EXPECT_EQ(out.find("stale"), std::string::npos) << out;
}

}  // namespace
