// A memo read brings the memo header and the text's first bytes in one transfer and
// holds every stored length against what the file holds: texts that end on either side
// of that first transfer read whole, lengths that pass the end of the file are errors,
// in both libraries (the dBASE III library reads a dBASE IV memo as a headed text).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dbf_builder.h"
#include "support/host_basic.h"

namespace {

// A memo as stored from its first block: FF FF, text offset 8, the stored length.
std::string memo(uint32_t stored_length, const std::string& text) {
  std::string bytes("\xFF\xFF\x08\x00", 4);
  bytes.resize(8);
  fixture::put_u32(bytes, 4, stored_length);
  return bytes + text;
}

struct Bound {
  const char* what;
  std::string stored;  // block 1 on, up to the end of the file
  bool sound;
  std::string text;
};

TEST(MemoReadBounds, LengthsAreHeldAgainstTheFileInBothLibraries) {
  const std::string fills(1016, 'a');  // with its header, exactly the first transfer
  const std::vector<Bound> bounds = {
      {"text ending with the first transfer and the file", memo(1024, fills), true, fills},
      {"text ending with the first transfer, more file after", memo(1024, fills) + std::string(300, '\0'), true,
       fills},
      {"text one byte past the first transfer", memo(1025, fills + "b"), true, fills + "b"},
      {"text over several blocks", memo(3008, std::string(3000, 'c')), true, std::string(3000, 'c')},
      {"header alone at the end of the file", memo(8, ""), true, ""},
      {"length one byte past the end, inside the first transfer", memo(109, std::string(100, 'd')), false, ""},
      {"length one byte past the end, at the first transfer's end", memo(1025, fills), false, ""},
      {"length past the end, beyond the first transfer", memo(5000, std::string(2000, 'e')), false, ""},
      {"header alone at the end, length beyond it", memo(9, ""), false, ""},
      {"header cut short by the end of the file", memo(16, "").substr(0, 5), false, ""},
  };
  HostBasic four, three(KOLTDB3_LIBRARY);
  ASSERT_TRUE(four.ok()) << four.load_error();
  ASSERT_TRUE(three.ok()) << three.load_error();
  ASSERT_EQ(four.init(), -1);
  ASSERT_EQ(three.init(), -1);
  fixture::TempDir dir;
  const fixture::DbfSpec spec = fixture::make_dbf(0x8B, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}}, {{"A", "1"}});
  int n = 0;
  for (const Bound& bound : bounds) {
    const std::string name = dir.file("B" + std::to_string(++n));
    std::string dbt(512, '\0');
    fixture::put_u32(dbt, 0, uint32_t(1 + (bound.stored.size() + 511) / 512));
    fixture::put_u16(dbt, 20, 512);
    ASSERT_TRUE(fixture::write_dbf(name + ".DBF", spec));
    ASSERT_TRUE(fixture::write_file(name + ".DBT", dbt + bound.stored));
    for (const HostBasic* db : {&four, &three}) {
      const char* library = db == &four ? "dBASE IV library" : "dBASE III library";
      int f = db->open(name + ".DBF");
      ASSERT_GT(f, 0) << bound.what << ", " << library;
      ASSERT_EQ(db->go(f, 1), -1);
      if (bound.sound) {
        const std::string got = db->get(f, "NOTES", int(bound.text.size()) + 4);
        EXPECT_EQ(db->error(), 0) << bound.what << ", " << library;
        EXPECT_TRUE(got == bound.text + "    ") << bound.what << ", " << library << ": " << got.substr(0, 20);
      } else {
        // Also a string that takes only the text's first bytes sees the damage.
        for (int length : {4000, 10}) {
          const std::string got = db->get(f, "NOTES", length);
          EXPECT_EQ(db->error(), HE_ENGINE) << bound.what << ", " << library << ", string of " << length;
          EXPECT_EQ(got, "") << bound.what << ", " << library << ", string of " << length;
        }
      }
      EXPECT_EQ(db->close(f), -1);
    }
  }
  four.shutdown();
  three.shutdown();
}

}  // namespace
