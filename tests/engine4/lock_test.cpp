// The lock list and its rules in one program, and locks against a second program.
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "engine4/memo4.h"
#include "engine_fixture.h"
#include "sharing/child_process.h"
#include "support/dbt_builder.h"

class Locking : public EngineTest {};

TEST_F(Locking, RecordListRules) {
  DataFile* d = open(write("p.dbf", people(30)));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d4claim_record(d, 5), 0);
  EXPECT_EQ(d4claim_record(d, 5), 0);
  EXPECT_EQ(d->lock_count, 1);
  for (int n = 6; n <= 24; ++n) ASSERT_EQ(d4claim_record(d, n), 0);
  EXPECT_EQ(d->lock_count, 20);
  EXPECT_EQ(d4claim_record(d, 25), -1);  // the 21st
  EXPECT_EQ(ctx.error_code, 0);
  EXPECT_EQ(d4goto_record(d, 26), -1);   // a read needing a 21st lock
  EXPECT_EQ(d4current_record(d), -1);
  // Releasing keeps the order of the others.
  EXPECT_EQ(d4release_record(d, 6), 0);
  EXPECT_EQ(d->locked_records[0], 5);
  EXPECT_EQ(d->locked_records[1], 7);
  EXPECT_EQ(d4release_record(d, 6), -1);
  EXPECT_EQ(ctx.error_code, 0);
  EXPECT_EQ(d4release_records(d), 0);
  EXPECT_EQ(d->lock_count, 0);
  EXPECT_EQ(d4claim_record(d, 0), -1);  // record 0's byte is the append lock
}

TEST_F(Locking, WholeFileAndAppendLocks) {
  DataFile* d = open(write("p.dbf", people(10)));
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4goto_record(d, 2), 0);
  EXPECT_EQ(d4claim_record(d, 3), 0);
  ASSERT_EQ(d4claim_file(d), 0);  // drops the record locks first
  EXPECT_EQ(d->lock_count, 0);
  EXPECT_EQ(d4holds_file(d), 1);
  EXPECT_EQ(d4claim_record(d, 7), 0);  // covered: no entry
  EXPECT_EQ(d->lock_count, 0);
  EXPECT_EQ(d4holds_record(d, 9), 1);
  EXPECT_EQ(d4claim_append(d), 0);
  EXPECT_EQ(d->append_locked, 0);  // covered by the whole-file lock
  ASSERT_EQ(d4goto_record(d, 4), 0);
  EXPECT_EQ(d->old_record_valid, 1);
  EXPECT_EQ(d4release_file(d), 0);
  EXPECT_EQ(d4holds_file(d), 0);
  EXPECT_EQ(d->old_record_valid, 0);
  EXPECT_EQ(d->old_record_number, -1);

  ASSERT_EQ(d4claim_append(d), 0);
  EXPECT_EQ(d4count_records(d), 10);
  EXPECT_EQ(d->cached_count, 10);
  EXPECT_EQ(d4claim_record(d, 7), 0);
  EXPECT_EQ(d->append_locked, 0);
  EXPECT_EQ(d->cached_count, -1);
  EXPECT_EQ(d4flush_release(d), 0);
  EXPECT_EQ(d->lock_count, 0);

  ctx.error_code = E4_LOCK;  // every lock operation stops at the gate
  EXPECT_EQ(d4claim_record(d, 1), -1);
  EXPECT_EQ(d4holds_record(d, 1), -1);
  EXPECT_EQ(d4release_records(d), -1);
  EXPECT_EQ(d4holds_file_or_append(nullptr), -1);
}

// The second program holds record 2 and the append lock; this one may neither read
// record 2 under its lock nor append, and sees the other's appends at once.
TEST_F(Locking, AgainstAnotherProgram) {
  std::string path = write("shared.dbf", people(3));
  ChildProcess child([&](ChildLink& link) {
    EngineContext c;
    u4engine_init(&c);
    DataFile* d = d4open_dbf(&c, path.c_str());
    if (d == nullptr || d4claim_record(d, 2) != 0 || d4claim_append(d) != 0) return 1;
    link.signal();  // holding record 2 and the append lock
    if (!link.wait()) return 2;
    if (d4release_append(d) != 0) return 3;
    if (d4to_end(d) != R4_EOF || d4add_prepare(d, 0) != 0 || d4add_record(d) != 0) return 4;
    if (d4add_prepare(d, 0) != 0 || d4add_record(d) != 0) return 5;
    link.signal();  // appended two records, append lock still held
    if (!link.wait()) return 6;
    if (d4close_dbf(d) != 0) return 7;
    link.signal();
    link.wait();
    u4engine_shutdown(&c);
    return 0;
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.wait(), '.');

  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  ctx.lock_wait = 0;
  ASSERT_EQ(d4goto_record(d, 1), 0);
  EXPECT_EQ(d4claim_record(d, 2), R4_LOCKED);
  EXPECT_EQ(d4goto_record(d, 2), R4_LOCKED);
  EXPECT_EQ(d4current_record(d), 1);
  EXPECT_EQ(d4claim_record(d, 3), 0);
  EXPECT_EQ(d4claim_file(d), R4_LOCKED);
  EXPECT_EQ(ctx.error_code, 0);
  const std::string before = fixture::read_file(path);
  ASSERT_EQ(d4to_end(d), R4_EOF);
  ASSERT_EQ(d4add_prepare(d, 0), 0);
  EXPECT_EQ(d4add_record(d), R4_LOCKED);
  EXPECT_EQ(fixture::read_file(path), before);
  // A bounded wait gives up after about its length.
  ctx.lock_wait = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(d4claim_record(d, 2), R4_LOCKED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  ASSERT_TRUE(child.signal());
  ASSERT_EQ(child.wait(), '.');
  EXPECT_EQ(d4count_records(d), 5);  // the other program's appends are seen at once
  ctx.lock_wait = 0;
  EXPECT_EQ(d4claim_append(d), R4_LOCKED);
  ASSERT_TRUE(child.signal());
  ASSERT_EQ(child.wait(), '.');  // closed: every lock dropped
  EXPECT_EQ(d4goto_record(d, 2), 0);
  EXPECT_EQ(d4claim_append(d), 0);
  EXPECT_EQ(fixture::get_u32(fixture::read_file(path), 4), 5u);  // the other's close saved the header
  child.signal();
  EXPECT_EQ(child.join(), 0);
}

// A record that cannot be written because another program holds its lock is reported
// by the close instead of being dropped in silence.
TEST_F(Locking, CloseReportsARecordItCouldNotWrite) {
  std::string path = write("shared.dbf", people(3));
  ChildProcess child([&](ChildLink& link) {
    EngineContext c;
    u4engine_init(&c);
    DataFile* d = d4open_dbf(&c, path.c_str());
    if (d == nullptr) return 1;
    if (!link.wait()) return 2;
    if (d4claim_record(d, 2) != 0) return 3;
    link.signal();
    link.wait();
    u4engine_shutdown(&c);
    return 0;
  });
  ASSERT_TRUE(child.started());
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  ctx.read_lock = 0;  // read without locking, so the other program can take the record
  ASSERT_EQ(d4goto_record(d, 2), 0);
  std::memcpy(f4data_changing(d4field_at(d, 1)), "LOST", 4);
  ASSERT_TRUE(child.signal());
  ASSERT_EQ(child.wait(), '.');
  const std::string before = fixture::read_file(path);
  EXPECT_EQ(d4close_dbf(d), R4_LOCKED);
  EXPECT_EQ(fixture::read_file(path), before);
  child.signal();
  EXPECT_EQ(child.join(), 0);
}

// A record whose lock was dropped may be changed by another program; its stored image
// must be read again when it is locked anew, or memo texts are taken from stale blocks.
TEST_F(Locking, StoredImageIsReadAgainAfterItsLockWasDropped) {
  std::string path = write("memo.dbf", fixture::make_dbf(0x8B, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}},
                                                         {{"R1", "1"}, {"R2", "2"}}));
  fixture::DbtSpec dbt;
  dbt.block_size = 64;
  dbt.memos.push_back({1, "old text"});
  dbt.memos.push_back({2, "record 2"});  // so that record 1's memo cannot grow in place
  ASSERT_TRUE(fixture::write_dbt(dir.file("MEMO.DBT"), dbt));
  const std::string longer(200, 'n');  // does not fit the old block: moves elsewhere
  ChildProcess child([&](ChildLink& link) {
    EngineContext c;
    u4engine_init(&c);
    DataFile* d = d4open_dbf(&c, path.c_str());
    if (d == nullptr || d4goto_record(d, 2) != 0) return 1;
    link.signal();  // holding record 2
    if (!link.wait()) return 2;
    if (d4goto_record(d, 1) != 0) return 3;
    if (m4set_text(d4field_at(d, 2), longer.data(), static_cast<uint32_t>(longer.size())) != 0) return 4;
    if (d4to_end(d) != R4_EOF) return 5;  // writes record 1 with its new memo
    link.signal();
    link.wait();
    u4engine_shutdown(&c);
    return 0;
  });
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.wait(), '.');
  DataFile* d = open(path);
  ASSERT_NE(d, nullptr);
  ctx.lock_wait = 0;
  ASSERT_EQ(d4goto_record(d, 1), 0);
  ASSERT_EQ(d4goto_record(d, 2), R4_LOCKED);  // still on record 1, its lock dropped
  ASSERT_TRUE(child.signal());
  ASSERT_EQ(child.wait(), '.');
  const char* text = f4get_any_text(d4field_at(d, 2));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), longer);
  child.signal();
  EXPECT_EQ(child.join(), 0);
}
