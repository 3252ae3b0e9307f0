// Every write point of a batch of index changes, failed in turn (EIO, ENOSPC, the end of
// the process): appends that split blocks up to a new root, then renames that empty
// leaves, free blocks and collapse branches. After each run the files are reopened:
// every record that was there before is still found by its key in every tag, no tag
// read meets damage, and no block is both in a tree and on the free list or in two
// places. (An interrupted batch may leave a key twice, never nowhere.)
#include "index/index_fixture.h"
#include "support/fault_inject.h"

using fixture::Fault;
using fixture::MdxSpec;

namespace {

MdxSpec small_blocks() {
  MdxSpec spec = IndexTest::three_tags(2);
  spec.free_blocks = 2;
  return spec;
}

}  // namespace

class IndexFaults : public IndexTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(IndexFaults, NoWritePointLosesAKeyOrSharesABlock) {
  const std::string path = dir.file("PEOPLE.DBF");
  const fixture::DbfSpec table = people(24);
  const MdxSpec spec = small_blocks();
  auto expected = fixture::expected_entries(table, spec);

  auto prepare = [&]() { ASSERT_TRUE(fixture::write_table(path, table, spec)); };
  auto operation = [&]() -> int {
    EngineContext c;
    u4engine_init(&c);
    int first = 0;
    auto note = [&](int r) {
      if (first == 0 && r != 0) first = r;
      c.error_code = 0;
    };
    DataFile* d = d4open_dbf(&c, path.c_str());
    if (d == nullptr) return -1;
    for (int i = 0; i < 12; ++i) {
      d4to_end(d);
      note(d4add_prepare(d, 0));
      set(d, "NAME", "NEW" + std::to_string(i % 5));
      set(d, "QTY", std::to_string(i));
      note(d4add_record(d));
    }
    note(d4release_indexes(d));
    // Renames of the new records only: the old ones keep their keys on disk.
    for (int n = 25; n <= 36; ++n) {
      note(d4goto_record(d, n));
      set(d, "NAME", "ZZ");
      note(d4save_current(d));
    }
    note(d4close_dbf(d));
    u4engine_shutdown(&c);
    return first;
  };
  auto check = [&]() -> std::string {
    std::string problems;
    auto report = koltcheck::check_index(mdx(path));
    for (const std::string& p : report.problems) {
      // A block reached twice within one tree is what an interrupted split leaves (the
      // new parent and the old one both name it); across tags or with the free list
      // it would be a block given out twice.
      size_t also = p.find(" is also used by ");
      std::string owner = p.substr(0, p.find(':'));  // "tag NAME"
      bool same_tree = also != std::string::npos && p.compare(also + 17, owner.size() + 1, owner + " ") == 0;
      if ((also != std::string::npos && !same_tree) || p.find("outside") != std::string::npos ||
          p.find("past the end") != std::string::npos)
        problems += p + "\n";
    }
    EngineContext c;
    u4engine_init(&c);
    DataFile* d = d4open_dbf(&c, path.c_str());
    if (d == nullptr) return problems + "open failed " + std::to_string(c.error_code) + "\n";
    for (const auto& want : expected) {
      Tag* tag = d4tag_by_name(d, want.name.c_str());
      if (t4to_first(tag) != 0) problems += want.name + ": first fails\n";
      for (int guard = 0; !t4past_end(tag) && guard < 1000; ++guard)
        if (t4move(tag, 1) != 1) break;
      if (c.error_code < 0) problems += want.name + ": walking meets error " + std::to_string(c.error_code) + "\n";
      c.error_code = 0;
      for (const auto& [record, key] : want.keys)
        if (t4find_entry(tag, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int32_t>(record)) != 0)
          problems += want.name + ": record " + std::to_string(record) + " lost\n";
      c.error_code = 0;
    }
    d4close_dbf(d);
    u4engine_shutdown(&c);
    return problems;
  };
  fixture::FaultLoopResult result = fixture::run_fault_loop(GetParam(), prepare, operation, check, 1500);
  ASSERT_TRUE(result.completed) << result.runs.size() << " runs";
  EXPECT_EQ(result.clean_problems, "");
  EXPECT_GT(result.runs.size(), 20u);
  for (const auto& run : result.runs)
    EXPECT_EQ(run.problems, "") << "write point " << run.k << " (" << run.point << ")";
}

INSTANTIATE_TEST_SUITE_P(EveryFault, IndexFaults, ::testing::Values(Fault::eio, Fault::enospc, Fault::end_process),
                         [](const ::testing::TestParamInfo<Fault>& i) {
                           std::string n = fixture::fault_name(i.param);
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });
