// Writing records: rewrites when moving away or closing, appends with the end-of-file
// mark, the header saved at close, and the header-save variants.
#include <cstring>
#include <ctime>

#include "engine_fixture.h"

using fixture::get_u32;
using fixture::read_file;

namespace {

// Fills the whole field in the record buffer: resize pads a short value with blanks and cuts a
// long one, so the memcpy reads exactly f->length bytes and the next field is untouched. Nothing
// reaches the file here; going through f4data_changing is what lets a later move, append or close
// find a changed record to write.
void set_text(DataFile* d, int field, const std::string& value) {
  Field* f = d4field_at(d, field);
  std::string padded = value;
  padded.resize(f->length, ' ');
  std::memcpy(f4data_changing(f), padded.data(), f->length);
}

// The date as the three raw bytes the header holds at offsets 1 to 3. The length is passed
// explicitly because the bytes carry no terminator.
std::string today() {
  unsigned char t[3];
  u4today(t);
  return std::string(reinterpret_cast<char*>(t), 3);
}

}  // namespace

class Writing : public EngineTest {};

TEST_F(Writing, ChangedRecordIsWrittenWhenLeavingAndHeaderAtClose) {
  fixture::DbfSpec spec = people(3);
  std::string path = write("p.dbf", spec);
  const std::string before = read_file(path);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4goto_record(d, 2), 0);
  set_text(d, 1, "CHANGED");
  EXPECT_EQ(read_file(path), before);  // a field write only changes the buffer
  ASSERT_EQ(d4move_by(d, 1), 0);
  std::string after = read_file(path);
  // The 14 bytes are one leading status byte, the name padded to 8 and the number right-aligned in
  // 5, so "CHANGED" is followed by one blank of its own and four of the number.
  EXPECT_EQ(after.substr(fixture::record_offset(spec, 2), 14), " CHANGED     2");
  EXPECT_EQ(after.substr(0, 32), before.substr(0, 32));  // header waits for the close
  EXPECT_EQ(d->header_dirty, 1);

  // The current record, changed and not left, is written by the close.
  set_text(d, 1, "LAST");
  EXPECT_EQ(d4close_dbf(d), 0);
  after = read_file(path);
  EXPECT_EQ(after.substr(fixture::record_offset(spec, 3), 14), " LAST        3");
  EXPECT_EQ(after.substr(1, 3), today());
  EXPECT_EQ(get_u32(after, 4), 3u);
  // Nothing else changed: only the date, the two records (the count stays 3).
  std::string expected = before;
  expected.replace(1, 3, today());
  expected.replace(fixture::record_offset(spec, 2), 14, " CHANGED     2");
  expected.replace(fixture::record_offset(spec, 3), 14, " LAST        3");
  EXPECT_EQ(after, expected);
}

TEST_F(Writing, UnchangedFileIsNotRewrittenAtClose) {
  fixture::DbfSpec spec = people(3);
  // The wrong count makes a needless header save visible: writing the count would turn 42 into the
  // 3 records really there, and the comparison at the end would fail.
  spec.stored_count = 42;
  std::string path = write("p.dbf", spec);
  const std::string before = read_file(path);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4to_first(d), 0);
  ASSERT_EQ(d4move_by(d, 2), 0);
  EXPECT_EQ(d4close_dbf(d), 0);
  EXPECT_EQ(read_file(path), before);
}

TEST_F(Writing, AppendPlacesTheEndMark) {
  struct {
    const char* what;
    bool eof_mark;
    int64_t stored;
  } cases[] = {{"file ending with 0x1A", true, 3}, {"file without 0x1A, wrong count", false, 7}};
  // Both files must end up alike. In the first, the new record starts on the old 0x1A and
  // overwrites it; in the second, it starts right at the end of the file. The stored 7 must not
  // matter: the new record is number 4, not 8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::DbfSpec spec = people(3);
    spec.eof_mark = c.eof_mark;
    spec.stored_count = c.stored;
    std::string path = write("a.dbf", spec);
    const std::string before = read_file(path);
    DataFile* d = open(path);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d4to_end(d), R4_EOF);
    ASSERT_EQ(d4add_prepare(d, 0), 0);
    // Between prepare and add the buffer belongs to no stored record, which number 0 expresses;
    // d4add_record then gives it its real number.
    EXPECT_EQ(d4current_record(d), 0);
    set_text(d, 1, "NEW");
    set_text(d, 2, "   44");
    ASSERT_EQ(d4add_record(d), 0);
    EXPECT_EQ(d4current_record(d), 4);
    EXPECT_EQ(d->record_changed, 0);
    EXPECT_EQ(d4count_records(d), 4);
    std::string after = read_file(path);
    size_t at = fixture::record_offset(spec, 4);
    // 14 bytes of record and one end mark. A leftover second mark or a gap would change this size.
    ASSERT_EQ(after.size(), at + 15);
    EXPECT_EQ(after.substr(at), std::string(" NEW        44") + '\x1A');
    // This range includes the header, so the stored count is still 3 or 7 after the append; it
    // becomes 4 only at the close.
    EXPECT_EQ(after.substr(0, at), before.substr(0, at));
    EXPECT_EQ(d->append_locked, 1);  // the append lock stays until a release

    ASSERT_EQ(d4close_dbf(d), 0);
    after = read_file(path);
    EXPECT_EQ(get_u32(after, 4), 4u);
    EXPECT_EQ(after.substr(1, 3), today());
    EXPECT_EQ(after.substr(10, 22), before.substr(10, 22));
  }
}

TEST_F(Writing, AppendCopiesTheCurrentRecord) {
  fixture::DbfSpec spec = people(3);
  std::string path = write("p.dbf", spec);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4goto_record(d, 2), 0);
  set_text(d, 1, "EDITED");  // saved in place first, then copied
  ASSERT_EQ(d4add_prepare(d, 0), 0);
  ASSERT_EQ(d4add_record(d), 0);
  std::string after = read_file(path);
  EXPECT_EQ(after.substr(fixture::record_offset(spec, 2), 14), " EDITED      2");
  EXPECT_EQ(after.substr(fixture::record_offset(spec, 4), 14), " EDITED      2");
  // The appended record is current: changing it rewrites record 4 in place.
  set_text(d, 2, "    9");
  // Moving off record 4 triggers the rewrite. The 15 bytes compared next include the end mark,
  // showing that an in-place rewrite leaves it where the append put it.
  ASSERT_EQ(d4to_first(d), 0);
  after = read_file(path);
  EXPECT_EQ(after.substr(fixture::record_offset(spec, 4), 15), std::string(" EDITED      9") + '\x1A');
}

// Without a lock another writer may add records at any moment, so the count has to be taken afresh
// on each call; a file or append lock is what makes a remembered count valid. Each grow() below
// shows which of the two is in use.
TEST_F(Writing, CountIsCachedOnlyUnderFileOrAppendLock) {
  fixture::DbfSpec spec = people(2);
  std::string path = write("p.dbf", spec);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  auto grow = [&] {  // another writer adds a record behind the engine's back
    fixture::write_file(path, read_file(path) + fixture::record_bytes(spec, spec.records[0]));
  };
  EXPECT_EQ(d4count_records(d), 2);
  EXPECT_EQ(d->cached_count, -1);
  ASSERT_EQ(d4claim_file(d), 0);
  EXPECT_EQ(d4count_records(d), 2);
  ASSERT_EQ(d4to_end(d), R4_EOF);
  ASSERT_EQ(d4add_prepare(d, 0), 0);
  ASSERT_EQ(d4add_record(d), 0);
  // The append moves the cached count from 2 to 3 itself, so no new look at the file is needed
  // while the lock is held.
  EXPECT_EQ(d->cached_count, 3);
  grow();
  EXPECT_EQ(d4count_records(d), 3);  // cached
  ASSERT_EQ(d4release_file(d), 0);
  EXPECT_EQ(d->cached_count, -1);
  // With the cache dropped, the record added by grow() shows up. The end mark left in front of it
  // adds one byte, which is too little to count as another record.
  EXPECT_EQ(d4count_records(d), 4);
  ASSERT_EQ(d4claim_append(d), 0);
  // This call fills the cache under the append lock; the same call after grow() therefore still
  // answers 4 although the file holds 5.
  EXPECT_EQ(d4count_records(d), 4);
  grow();
  EXPECT_EQ(d4count_records(d), 4);
  ASSERT_EQ(d4claim_record(d, 1), 0);  // drops the append lock and the cache
  EXPECT_EQ(d->append_locked, 0);
  EXPECT_EQ(d4count_records(d), 5);
}

TEST_F(Writing, SaveHeaderVariants) {
  struct {
    int update_date, write_count;
    bool date_changes, count_changes;
  } cases[] = {{1, 1, true, true}, {1, 0, true, false}, {0, 1, false, true}, {0, 0, false, false}};
  // The two switches are independent, so all four combinations run. The stored 99 against 3 real
  // records tells a written count from one left alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.update_date << c.write_count);
    fixture::DbfSpec spec = people(3);
    spec.stored_count = 99;
    spec.date[0] = 80;  // 1980, never today
    std::string path = write("h.dbf", spec);
    const std::string before = read_file(path);
    DataFile* d = open(path);
    ASSERT_NE(d, nullptr);
    // Set by hand because no record was changed; the check after the save then proves that the
    // flag is cleared even when neither date nor count is written.
    d->header_dirty = 1;
    ASSERT_EQ(d4save_header(d, c.update_date, c.write_count), 0);
    EXPECT_EQ(d->header_dirty, 0);
    std::string after = read_file(path);
    EXPECT_EQ(after.substr(1, 3), c.date_changes ? today() : before.substr(1, 3));
    EXPECT_EQ(get_u32(after, 4), c.count_changes ? 3u : 99u);
    EXPECT_EQ(after.substr(8), before.substr(8));
    EXPECT_EQ(after[0], before[0]);
    d4close_dbf(d);
  }
}

TEST_F(Writing, ErrorGateStopsWrites) {
  std::string path = write("p.dbf", people(2));
  const std::string before = read_file(path);
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  // A record is made current before the error is set, so the refusals below come from the pending
  // error and not from the lack of a record.
  ASSERT_EQ(d4goto_record(d, 1), 0);
  ctx.error_code = E4_READ;
  EXPECT_EQ(d4add_record(d), -1);
  EXPECT_EQ(d4write_end(d), -1);
  EXPECT_EQ(d4store_record(d, 1), -1);
  EXPECT_EQ(d4save_header(d, 1, 1), -1);
  EXPECT_EQ(read_file(path), before);
}

// tm_year counts from 1900 and tm_mon from 0, so 5 March 2024 is expected as 124, 3, 5.
TEST(Today, IsTheLocalCalendarDate) {
  unsigned char d[3];
  time_t before = time(nullptr);
  u4today(d);
  struct tm tm;
  localtime_r(&before, &tm);
  EXPECT_EQ(d[0], tm.tm_year);
  EXPECT_EQ(d[1], tm.tm_mon + 1);
  EXPECT_EQ(d[2], tm.tm_mday);  // (a midnight between the two reads would be a false alarm)
}
