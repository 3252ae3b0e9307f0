// Runs of equal keys that another program stored out of record order (SAME for records
// 5, 2, 6): the record's entry is still found anywhere in its run, so that a skip from
// the record moves on and a rewrite replaces its entry instead of leaving a stale one.
#include <gtest/gtest.h>

#include <map>

#include "check/ndx_check.h"
#include "support/dbf_builder.h"
#include "support/host_basic.h"
#include "support/ndx_builder.h"

namespace {

TEST(NdxRuns, AnEntryOutOfRecordOrderIsFoundInItsRun) {
  const char* names[] = {"ZED", "SAME", "ZED", "ZED", "SAME", "SAME"};
  struct Case {
    const char* what;
    const char* new_name;  // the rewrite of record 2; null: none
    int32_t after_skip;    // record reached by the skip from record 2
    std::vector<uint32_t> order;
  };
  const Case cases[] = {
      {"a skip from the record", nullptr, 6, {5, 2, 6, 1, 3, 4}},
      {"a rewrite of the record", "ZED", 3, {5, 6, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    std::vector<std::vector<std::string>> rows;
    fixture::NdxSpec ndx;
    ndx.expression = "NAME";
    for (uint32_t n = 1; n <= 6; ++n) {
      rows.push_back({names[n - 1]});
      ndx.entries.push_back({fixture::ndx_text_key(names[n - 1], 10), n});
    }
    // One leaf (block 1) of 20-byte entries: the SAME run, records 2, 5, 6, put in the
    // order 5, 2, 6 (record number at byte 4 of each entry).
    for (int i = 0; i < 3; ++i) {
      std::string record(4, '\0');
      record[0] = static_cast<char>(std::vector<int>{5, 2, 6}[i]);
      ndx.patches.push_back({fixture::ndx_node_offset(1) + 4 + i * 20 + 4, record});
    }
    ASSERT_TRUE(fixture::write_dbf(dir.file("T.DBF"), fixture::make_dbf(0x03, {{"NAME", 'C', 10, 0}}, rows)));
    ASSERT_TRUE(fixture::write_ndx(dir.file("T.NDX"), ndx));
    ASSERT_EQ(koltcheck::check_ndx(dir.file("T.NDX"), 6).records, (std::vector<uint32_t>{5, 2, 6, 1, 3, 4}));

    HostBasic db{KOLTDB3_LIBRARY};
    ASSERT_TRUE(db.ok());
    ASSERT_EQ(db.init(), -1);
    int f = db.open(dir.file("T.DBF"));
    ASSERT_GT(f, 0);
    ASSERT_EQ(db.select_index(f, dir.file("T.NDX")), -1);
    ASSERT_EQ(db.go(f, 2), -1);
    if (c.new_name != nullptr) {
      ASSERT_EQ(db.put(f, "NAME", c.new_name), -1);
    }
    EXPECT_EQ(db.skip(f, 1), -1);
    EXPECT_EQ(db.error(), 0);
    EXPECT_EQ(db.recno(f), c.after_skip);
    EXPECT_EQ(db.close(f), -1);
    db.shutdown();

    std::map<uint32_t, std::string> keys;
    for (uint32_t n = 1; n <= 6; ++n) keys[n] = fixture::ndx_text_key(n == 2 && c.new_name ? c.new_name : names[n - 1], 10);
    koltcheck::NdxReport report = koltcheck::check_ndx(dir.file("T.NDX"), 6, &keys);
    EXPECT_EQ(report.records, c.order);
    if (c.new_name != nullptr) {
      EXPECT_TRUE(report.ok()) << koltcheck::ndx_problems_text(report);
    }
  }
}

}  // namespace
