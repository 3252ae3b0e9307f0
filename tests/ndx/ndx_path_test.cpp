// The path through a damaged NDX file: where the damage was detected stays in the
// engine's damage note (the check's text, source line and the file's name), and a skip
// that cannot step into a damaged leaf stays on the entry it started from.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine3/index3_internal.h"
#include "ndx/ndx_engine.h"
#include "support/dbf_builder.h"
#include "support/ndx_builder.h"

namespace {

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The built tree: keys per node 4, 40 keys in leaves 1-10, branches 11 and 12, root 13;
// entries of 20 bytes.
fixture::NdxSpec forty_keys() {
  fixture::NdxSpec spec;
  spec.expression = "NAME";
  spec.key_length = 10;
  spec.keys_per_block = 4;
  for (uint32_t i = 1; i <= 40; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "K%04u", i);
    spec.entries.push_back({text, i});
  }
  return spec;
}

// Every damage lies on the way to the lowest key.
TEST(NdxDamageNote, EachNodeCheckNotesItself) {
  struct Case {
    const char* text;
    size_t offset;
    uint32_t value;
    int bytes;
  };
  const Case cases[] = {
      {"node with too many keys, or mixing leaf and branch entries", 1 * 512, 60, 2},
      {"node with too many keys, or mixing leaf and branch entries", 1 * 512 + 4 + 4, 0, 4},  // record 0
      {"child node outside the nodes the header counts", 13 * 512 + 4, 5000, 4},
      {"child node already on the path (a loop)", 11 * 512 + 4, 13, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fresh_engine(10);
    fixture::TempDir dir;
    std::string path = dir.file("T.NDX");
    std::string bytes = fixture::ndx_bytes(forty_keys());
    if (c.bytes == 2) fixture::put_u16(bytes, c.offset, static_cast<uint16_t>(c.value));
    else fixture::put_u32(bytes, c.offset, c.value);
    ASSERT_TRUE(fixture::write_file(path, bytes));
    NdxIndex* index = i3open(cx, path.c_str(), path.c_str());
    ASSERT_NE(index, nullptr);
    EXPECT_LT(i4first_key(index), 0);
    EXPECT_EQ(engine_error(), 320);
    EXPECT_STREQ(cx->damage.text, c.text);
    EXPECT_TRUE(ends_with(cx->damage.source, "engine3/index3_cache.cpp")) << cx->damage.source;
    EXPECT_TRUE(ends_with(cx->damage.file_name, "T.NDX")) << cx->damage.file_name;
    i3close(index, nullptr);
  }
}

// Leaf 2 (records 5-8) damaged: forwards from record 4 and backwards from record 9 the
// skip fails and the index stays on that record; skipping on the other way still works.
TEST(NdxPath, AFailedStepGoesBackToTheEntryItStartedFrom) {
  fixture::TempDir dir;
  std::string path = dir.file("T.NDX");
  std::string bytes = fixture::ndx_bytes(forty_keys());
  fixture::put_u16(bytes, 2 * 512, 60);
  ASSERT_TRUE(fixture::write_file(path, bytes));
  struct Case {
    int from;       // skips from the first key to reach the start
    int32_t step;   // the step that meets the damage
    int32_t start;  // record the index stays on
  };
  for (const Case& c : {Case{3, 1, 4}, Case{-31, -1, 9}}) {
    SCOPED_TRACE(c.step);
    fresh_engine(10);
    NdxIndex* index = i3open(cx, path.c_str(), path.c_str());
    ASSERT_NE(index, nullptr);
    if (c.from > 0) {
      ASSERT_EQ(i4first_key(index), 0);
      ASSERT_EQ(i4skip(index, c.from), c.from);
    } else {
      ASSERT_EQ(i4last_key(index), 0);
      ASSERT_EQ(i4skip(index, c.from), c.from);
    }
    ASSERT_EQ(i3current_record(index), c.start);
    EXPECT_EQ(i4skip(index, c.step), -c.step);
    EXPECT_EQ(engine_error(), 320);
    cx->engine_error = 0;
    EXPECT_EQ(i3current_record(index), c.start);
    EXPECT_EQ(i4skip(index, -c.step), -c.step);
    EXPECT_EQ(i3current_record(index), c.start - c.step);
    i3close(index, nullptr);
  }
}

}  // namespace
