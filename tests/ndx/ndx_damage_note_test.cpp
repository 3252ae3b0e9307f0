// Where a damaged NDX file was detected: the check's text, source line and the file's
// name stay in the engine's damage note.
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
// entries of 20 bytes. Every damage lies on the way to the lowest key.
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
    fixture::NdxSpec spec;
    spec.expression = "NAME";
    spec.key_length = 10;
    spec.keys_per_block = 4;
    for (uint32_t i = 1; i <= 40; ++i) {
      char text[16];
      std::snprintf(text, sizeof text, "K%04u", i);
      spec.entries.push_back({text, i});
    }
    std::string path = dir.file("T.NDX");
    std::string bytes = fixture::ndx_bytes(spec);
    if (c.bytes == 2) fixture::put_u16(bytes, c.offset, static_cast<uint16_t>(c.value));
    else fixture::put_u32(bytes, c.offset, c.value);
    ASSERT_TRUE(fixture::write_file(path, bytes));
    int16_t index = i3open(path.c_str(), path.c_str());
    ASSERT_GE(index, 0);
    EXPECT_LT(i4first_key(index), 0);
    EXPECT_EQ(engine_error(), 320);
    EXPECT_STREQ(engine3.damage.text, c.text);
    EXPECT_TRUE(ends_with(engine3.damage.source, "engine3/index3_cache.cpp")) << engine3.damage.source;
    EXPECT_TRUE(ends_with(engine3.damage.file_name, "T.NDX")) << engine3.damage.file_name;
    i3close(index, nullptr);
  }
}

}  // namespace
