// Writing records in the dBASE III engine: when a pending change is written and where,
// appends, deletion marks, and what a failed write leaves.
#include "engine3_fixture.h"
#include "engine3/index3.h"
#include "support/fault_inject.h"
#include "support/ndx_builder.h"

namespace {

using Write3 = Engine3Test;

TEST_F(Write3, AChangeIsWrittenWhenTheProgramMovesAwayAndOnlyThen) {
  fixture::DbfSpec spec = table(3);
  std::string path = write(spec);
  ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
  ASSERT_EQ(d4goto_record(cx, 2), 0);
  set_field("NAME", "CHANGED");
  EXPECT_EQ(stored(path, spec, 2).substr(1, 10), "R2        ");
  ASSERT_EQ(d4move(cx, 1), 0);
  EXPECT_EQ(stored(path, spec, 2).substr(1, 10), "CHANGED   ");
  EXPECT_EQ(d4selected(cx)->changed, 0);
}

// The change is completed before the buffer is blanked by a go to 0 or by first/last on an
// empty order: it reaches its own record, never a later one or nowhere.
TEST_F(Write3, BlankingTheBufferWritesThePendingChangeFirst) {
  fixture::DbfSpec spec = table(3);
  std::string path = write(spec);
  ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
  ASSERT_EQ(d4goto_record(cx, 2), 0);
  set_field("NAME", "KEPT");
  EXPECT_EQ(d4goto_record(cx, 0), D3_BOF);
  EXPECT_EQ(stored(path, spec, 2).substr(1, 10), "KEPT      ");
  EXPECT_EQ(d4selected(cx)->changed, 0);
  ASSERT_EQ(d4goto_record(cx, 3), 0);
  EXPECT_EQ(field("NAME"), "R3        ");
}

// Right after open, and after a move past the end, there is no current record: fields put
// there make a new record, which only an append writes, never record 1 or count + 1.
TEST_F(Write3, AChangeAtEndOfFileNeverLandsOnARecord) {
  fixture::DbfSpec spec = table(3);
  std::string path = write(spec);
  std::string before = fixture::read_file(path);
  ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
  set_field("NAME", "NEW");
  ASSERT_EQ(d4move(cx, 1), 0);  // from record 1 of the open to record 2
  EXPECT_EQ(stored(path, spec, 1), before.substr(fixture::record_offset(spec, 1), fixture::record_length(spec)));
  EXPECT_EQ(d4move(cx, 5), D3_EOF);
  set_field("NAME", "APPENDED");
  ASSERT_EQ(d4add_record(cx), 0);
  EXPECT_EQ(d4current_record(cx), 4);
  ASSERT_EQ(d4unlock(cx, -1), 0);
  EXPECT_EQ(d4record_count(cx), 4);  // one record added, not two
  EXPECT_EQ(stored(path, spec, 4).substr(1, 10), "APPENDED  ");
  EXPECT_EQ(stored(path, spec, 3).substr(1, 10), "R3        ");
  EXPECT_EQ(d4store_record(cx, 5), -1);  // a record that does not exist is never written
  EXPECT_EQ(static_cast<int64_t>(fixture::read_file(path).size()), fixture::file_size(path));
  ASSERT_EQ(d4close_file(cx), 0);
  std::string after = fixture::read_file(path);
  EXPECT_EQ(after.size(), before.size() + fixture::record_length(spec));
  EXPECT_EQ(after.back(), '\x1A');
  EXPECT_EQ(fixture::get_u32(after, 4), 4u);
}

TEST_F(Write3, AnAppendKeepsTheAppendLockAndTheCountUntilReleased) {
  fixture::DbfSpec spec = table(2);
  std::string path = write(spec);
  ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
  ASSERT_EQ(d4goto_record(cx, 1), 0);
  ASSERT_EQ(d4add_record(cx), 0);  // a copy of record 1
  EXPECT_EQ(d4is_locked(cx, 0), 1);
  EXPECT_EQ(d4selected(cx)->record_count, 3);
  // Another program's append is not seen while the count is held...
  std::string bytes = fixture::read_file(path);
  bytes.pop_back();
  bytes += stored(path, spec, 1) + "\x1A";
  ASSERT_TRUE(fixture::write_file(path, bytes));
  EXPECT_EQ(d4record_count(cx), 3);
  // ...and is as soon as the append lock goes.
  ASSERT_EQ(d4unlock(cx, 0), 0);
  EXPECT_EQ(d4record_count(cx), 4);
}

TEST_F(Write3, StoringAnUnchangedRecordRewritesItWhenThereIsNoIndex) {
  fixture::DbfSpec spec = table(2);
  std::string path = write(spec);
  ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
  ASSERT_EQ(d4goto_record(cx, 2), 0);
  // Another program changes the record on disk; our store writes our buffer back.
  std::string bytes = fixture::read_file(path);
  bytes[fixture::record_offset(spec, 2) + 1] = 'X';
  ASSERT_TRUE(fixture::write_file(path, bytes));
  ASSERT_EQ(d4store_record(cx, 2), 0);
  EXPECT_EQ(stored(path, spec, 2).substr(1, 2), "R2");
}

TEST_F(Write3, DeletionMarksAreWrittenAtOnce) {
  fixture::DbfSpec spec = table(3);
  std::string path = write(spec);
  ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
  EXPECT_EQ(d4mark_deleted(cx, 2), 0);
  EXPECT_EQ(stored(path, spec, 2)[0], '*');
  EXPECT_EQ(d4is_deleted(cx), 1);
  EXPECT_EQ(d4mark_recalled(cx, 2), 0);
  EXPECT_EQ(stored(path, spec, 2)[0], ' ');
  EXPECT_EQ(d4mark_deleted(cx, 0), D3_BOF);
  EXPECT_LT(d4mark_deleted(cx, 9), 0);
}

// A write that fails keeps nothing of the append: no count for a record that is not
// there, and the next append takes the same number.
TEST_F(Write3, AFailedAppendWriteLeavesNoPhantomRecord) {
  fixture::DbfSpec spec = table(2);
  std::string path = write(spec);
  ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
  ASSERT_EQ(d4move(cx, 5), D3_EOF);
  set_field("NAME", "LOST");
  {
    fixture::FaultInjector fault(1, fixture::Fault::eio);
    EXPECT_EQ(d4add_record(cx), -1);
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(cx->engine_error, E3_WRITE);
  EXPECT_EQ(d4selected(cx)->record_count, -1);
  EXPECT_EQ(d4record_count(cx), 2);
  set_field("NAME", "SECOND");
  ASSERT_EQ(d4add_record(cx), 0);
  EXPECT_EQ(d4current_record(cx), 3);
  EXPECT_EQ(stored(path, spec, 3).substr(1, 6), "SECOND");
}

// A rewrite that fails stays pending: the next move writes it.
TEST_F(Write3, AFailedRewriteStaysPendingAndIsWrittenByTheNextMove) {
  fixture::DbfSpec spec = table(3);
  std::string path = write(spec);
  ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
  ASSERT_EQ(d4goto_record(cx, 2), 0);
  set_field("NAME", "RETRIED");
  {
    fixture::FaultInjector fault(1, fixture::Fault::eio);
    EXPECT_EQ(d4move(cx, 1), -1);
  }
  EXPECT_EQ(d4current_record(cx), 2);
  EXPECT_EQ(d4selected(cx)->changed, 1);
  EXPECT_EQ(field("NAME"), "RETRIED   ");
  ASSERT_EQ(d4move(cx, 1), 0);
  EXPECT_EQ(stored(path, spec, 2).substr(1, 10), "RETRIED   ");
}

// A pending change is written before first or last places the index: the record changed
// to the last key comes out last.
TEST_F(Write3, FirstAndLastInKeyOrderSeeThePendingChange) {
  fixture::DbfSpec spec = table(3);
  std::string path = write(spec);
  std::string index = name_index(3);
  ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
  ASSERT_NE(i4open_file(cx, index.c_str()), nullptr) << cx->engine_error;
  ASSERT_EQ(d4goto_record(cx, 2), 0);
  set_field("NAME", "ZZ");
  ASSERT_EQ(d4last_record(cx), 0);
  EXPECT_EQ(d4current_record(cx), 2);
  EXPECT_EQ(field("NAME"), "ZZ        ");
  ASSERT_EQ(d4goto_record(cx, 1), 0);
  set_field("NAME", "ZZZ");
  ASSERT_EQ(d4first_record(cx), 0);
  EXPECT_EQ(d4current_record(cx), 3);
  ASSERT_EQ(d4last_record(cx), 0);
  EXPECT_EQ(d4current_record(cx), 1);
}

// Stopping the engine closes every file even when one close fails: no file is left open
// with its change unwritten or its locks held.
TEST_F(Write3, StoppingClosesEveryFileWhateverFails) {
  fixture::DbfSpec spec = table(2);
  std::string a = write(spec, "A.DBF"), b = write(spec, "B.DBF");
  DataFile3* first = d4open_file(cx, a.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(d4goto_record(cx, 1), 0);
  set_field("NAME", "FROM A");
  DataFile3* second = d4open_file(cx, b.c_str());
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first);
  ASSERT_EQ(d4goto_record(cx, 2), 0);
  set_field("NAME", "FROM B");
  {
    fixture::FaultInjector fault(1, fixture::Fault::eio);  // B's pending record, written first
    EXPECT_EQ(d4engine_stop(cx), -1);
  }
  EXPECT_FALSE(d4engine_started(cx));
  EXPECT_EQ(stored(a, spec, 1).substr(1, 6), "FROM A");
  EXPECT_EQ(stored(b, spec, 2).substr(1, 2), "R2");
  ASSERT_EQ(d4engine_start(cx, 3, 3, 10, 1024, 0), 0);
  EXPECT_EQ(cx->newest_data_file, nullptr);
  EXPECT_EQ(cx->eviction_cursor, nullptr);
}

}  // namespace
