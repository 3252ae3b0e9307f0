// A program ended (or failed) at every write point of changes that split, empty and
// collapse blocks of three tags in 1 KB blocks of three keys (one tag descending, one
// filtered), in batches of one change and of many. After each run a fresh program
// finds: no damage in the index (leaked blocks and entries their records no longer give
// are allowed and counted apart), every tag walked forward and backward giving the same
// records once each in key order, every
// record the changes did not touch in every tag that admits it with its key, and room
// for later appends, after which the index is still sound.
#include "index/index_fixture.h"
#include "support/fault_inject.h"

using fixture::Fault;
using fixture::MdxSpec;

namespace {

constexpr int kRecords = 24;

MdxSpec kill_spec() {
  MdxSpec spec = IndexTest::three_tags(3);
  spec.tags[2].filter = ".NOT. DELETED()";
  spec.tags[2].admit = [](const fixture::RecordView& r) { return !r.deleted(); };
  spec.free_blocks = 2;
  return spec;
}

// Records in the tag's order, as a program moves through them from either end (passing
// over entries their records no longer give); the problems met on the way.
std::vector<uint32_t> walk(DataFile* d, Tag* tag, bool backward, std::string* problems) {
  std::vector<uint32_t> out;
  d4use_tag(d, tag);
  int r = backward ? d4to_last(d) : d4to_first(d);
  for (int guard = 0; r == 0 && guard < 2000; ++guard) {
    out.push_back(static_cast<uint32_t>(d4current_record(d)));
    r = d4move_by(d, backward ? -1 : 1);
  }
  if (d->context->error_code < 0)
    *problems += std::string(tag->name) + ": walk meets error " + std::to_string(d->context->error_code) + "\n";
  d->context->error_code = 0;
  if (backward) std::reverse(out.begin(), out.end());
  return out;
}

// The checker with the records as they are now: damage is a problem, entries that a
// record no longer gives (left by a writer stopped between its writes) are not.
std::string damage(const std::string& path, const MdxSpec& spec) {
  fixture::DbfSpec now = fixture::read_dbf(path);
  auto expected = fixture::expected_entries(now, spec);
  return koltcheck::problems_text(koltcheck::check_index(fixture::mdx_path(path),
                                                         static_cast<uint32_t>(now.records.size()), &expected));
}

}  // namespace

class IndexKill : public IndexTest, public ::testing::WithParamInterface<Fault> {
 protected:
  // Appends a record; the first failure is kept in *first.
  static void append(DataFile* d, const std::string& name, int qty, int* first) {
  auto note = [&](int r) {
    if (*first == 0 && r != 0) *first = r;
    d->context->error_code = 0;
  };
  d4to_end(d);
  note(d4add_prepare(d, 0));
  set(d, "NAME", name);
  set(d, "QTY", std::to_string(qty));
  set(d, "BORN", "19" + std::to_string(10 + qty % 80) + "0101");
  note(d4add_record(d));
}

  // What a fresh program finds after a run (see the top of the file); `before` holds the
  // entries of the records the changes do not touch.
  static std::string sound_after(const std::string& path, const MdxSpec& spec,
                                 const std::vector<koltcheck::ExpectedTag>& before) {
    std::string problems;
    problems += damage(path, spec);
    EngineContext c;
    u4engine_init(&c);
    DataFile* d = d4open_dbf(&c, path.c_str());
    if (d == nullptr) return problems + "open failed " + std::to_string(c.error_code) + "\n";
    for (const auto& want : before) {
      Tag* tag = d4tag_by_name(d, want.name.c_str());
      std::vector<uint32_t> forward = walk(d, tag, false, &problems);
      std::vector<uint32_t> backward = walk(d, tag, true, &problems);
      if (forward != backward) problems += want.name + ": the walks forward and backward differ\n";
      std::vector<uint32_t> sorted = forward;
      std::sort(sorted.begin(), sorted.end());
      if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        problems += want.name + ": a record is met twice\n";
      for (const auto& [record, key] : want.keys)
        if (t4find_entry(tag, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int32_t>(record)) != 0)
          problems += want.name + ": record " + std::to_string(record) + " lost\n";
      c.error_code = 0;
    }
    // Later programs append as before.
    int first = 0;
    for (int i = 0; i < 8; ++i) append(d, "LATER" + std::to_string(i), 90 + i, &first);
    if (first != 0) problems += "a later append fails with " + std::to_string(first) + "\n";
    if (d4close_dbf(d) != 0) problems += "the later close fails\n";
    u4engine_shutdown(&c);
    problems += damage(path, spec);
    return problems;
  }
};

TEST_P(IndexKill, EveryTagIsItsOldTreeOrItsNewOne) {
  const std::string path = dir.file("PEOPLE.DBF");
  const fixture::DbfSpec table = people(kRecords);
  const MdxSpec spec = kill_spec();
  const auto before = fixture::expected_entries(table, spec);

  auto prepare = [&]() { ASSERT_TRUE(fixture::write_table(path, table, spec)); };
  auto operation = [&]() -> int {
    EngineContext c;
    u4engine_init(&c);
    int first = 0;
    DataFile* d = d4open_dbf(&c, path.c_str());
    if (d == nullptr) return -1;
    // One change per batch: appends that split up to new roots.
    for (int i = 0; i < 6; ++i) {
      append(d, "NEW" + std::to_string(i % 4), 40 + i, &first);
      d4release_indexes(d);
      c.error_code = 0;
    }
    // Many changes in one batch.
    for (int i = 6; i < 14; ++i) append(d, "MID" + std::to_string(i % 3), 60 - i, &first);
    d4release_indexes(d);
    c.error_code = 0;
    // Rewrites that move the new keys into one run (leaves empty and are freed), and
    // deletions that take them out of the filtered tag (branches collapse).
    for (int n = kRecords + 1; n <= kRecords + 14; ++n) {
      if (d4goto_record(d, n) != 0) continue;
      set(d, "NAME", "ZZ");
      set(d, "QTY", "7");
      if (n % 2 == 0) d4mark_deleted(d);
      if (first == 0 && d4save_current(d) != 0) first = -1;
      d4release_indexes(d);
      c.error_code = 0;
    }
    if (d4close_dbf(d) != 0 && first == 0) first = -1;
    u4engine_shutdown(&c);
    return first;
  };
  auto check = [&]() { return sound_after(path, spec, before); };
  fixture::expect_sound_loop(fixture::run_fault_loop(GetParam(), prepare, operation, check, 3000), 40);
}

INSTANTIATE_TEST_SUITE_P(EachFault, IndexKill, ::testing::Values(Fault::end_process, Fault::eio, Fault::disk_full),
                         [](const ::testing::TestParamInfo<Fault>& i) { return fixture::fault_test_name(i.param); });

// Rewrites, appends and deletions under the whole-file lock, in blocks half full: the
// index lock stays, so each batch holds the previous rewrite's removals and the next
// change's insertions, several blocks of one tag written in place (keys entering and
// leaving leaves, parents taking the entries of leaves that split), with some changes
// copied in the same batch (a leaf's highest key removed, a leaf emptied, a root split).
TEST_P(IndexKill, BatchesOfSeveralBlocksInPlaceAndCopiedChanges) {
  const std::string path = dir.file("PEOPLE.DBF");
  const fixture::DbfSpec table = people(kRecords);
  MdxSpec spec = kill_spec();
  for (auto& t : spec.tags) {
    t.max_keys = 4;
    t.fill = 2;
  }
  auto before = fixture::expected_entries(table, spec);
  auto touched = [](int i) { return 1 + (i * 5) % kRecords; };
  for (auto& tag : before)
    for (int i = 0; i < 12; ++i) tag.keys.erase(static_cast<uint32_t>(touched(i)));

  auto prepare = [&]() { ASSERT_TRUE(fixture::write_table(path, table, spec)); };
  auto operation = [&]() -> int {
    EngineContext c;
    u4engine_init(&c);
    int first = 0;
    DataFile* d = d4open_dbf(&c, path.c_str());
    if (d == nullptr) return -1;
    if (d4claim_file(d) != 0) first = -1;
    for (int i = 0; i < 12; ++i) {
      if (i % 4 == 3) append(d, "MOVED" + std::to_string(i % 3), 30 + i, &first);
      if (d4goto_record(d, touched(i)) != 0) {
        c.error_code = 0;
        continue;
      }
      // Keys among the others: each lands in some leaf of every tag, often one with room.
      set(d, "NAME", (i % 2 ? "SMITH" : "JONES") + std::to_string(i % 13) + "X");
      set(d, "QTY", std::to_string((i * 31) % 97));
      set(d, "BORN", "19" + std::to_string(50 + (i * 17) % 40) + "0303");
      if (i % 5 == 4) d4mark_deleted(d);
      if (first == 0 && d4save_current(d) != 0) first = -1;
      c.error_code = 0;
    }
    if (d4release_file(d) != 0 && first == 0) first = -1;
    c.error_code = 0;
    if (d4close_dbf(d) != 0 && first == 0) first = -1;
    u4engine_shutdown(&c);
    return first;
  };
  auto check = [&]() { return sound_after(path, spec, before); };
  fixture::expect_sound_loop(fixture::run_fault_loop(GetParam(), prepare, operation, check, 3000), 40);
}
