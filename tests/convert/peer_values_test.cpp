// Numbers and dates written by independent xBase tools read back and rewrite to the very
// same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "expr/convert.h"
#include "expr/date.h"

namespace {

// A file that can't be opened gives an empty vector, which the caller's size check turns into a
// failure naming the path.
std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
// The top byte is widened to unsigned before its shift: as an int, a value of 128 or more shifted
// by 24 would run into the sign bit.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

TEST(PeerFiles, NumericAndDateFieldsRoundTrip) {
  for (const char* folder : {"db4", "db4_perl", "db3_pydbf"}) {
    std::string path = std::string(KOLTDB_SOURCE_DIR) + "/tests/interop/data/" + folder + "/PEOPLE.DBF";
    std::vector<unsigned char> f = read_file(path);
    ASSERT_GT(f.size(), 32u) << path;
    // Header: record count at 4 (4 bytes), header length at 8 and record length at 10
    // (2 bytes each); 32-byte descriptors from 32 with type at 11, length at 16 and
    // decimals at 17, ended by 0x0D.
    uint32_t records = le32(&f[4]);
    unsigned header = le16(&f[8]), record_length = le16(&f[10]);
    // Every record byte indexed below lies within this bound; the size_t cast keeps a large count
    // from wrapping the product at 32 bits.
    ASSERT_LE(header + static_cast<size_t>(records) * record_length, f.size()) << path;
    int numbers = 0, dates = 0;
    // Byte 0 of a record is its deletion mark, so the first field starts at 1.
    unsigned offset = 1;
    for (unsigned d = 32; d + 32 <= header && f[d] != 0x0D; d += 32) {
      char type = static_cast<char>(f[d + 11]);
      int length = f[d + 16], decimals = f[d + 17];
      for (uint32_t r = 0; r < records; r++) {
        const char* text = reinterpret_cast<const char*>(&f[header + r * record_length + offset]);
        std::string original(text, static_cast<size_t>(length));
        // A blank field holds no value to convert, so it is neither compared nor counted.
        if (original.find_first_not_of(' ') == std::string::npos) continue;
        if (type == 'N') {
          // Filled with '?' so that a byte the conversion leaves unwritten shows up as a mismatch.
          std::string rewritten(static_cast<size_t>(length), '?');
          double_to_text(text_to_double(text, length), &rewritten[0], length, decimals);
          EXPECT_EQ(rewritten, original) << folder << " record " << r + 1;
          if (decimals == 0) {
            long_to_text(text_to_long(text, length), &rewritten[0], length);
            EXPECT_EQ(rewritten, original) << folder << " record " << r + 1;
          }
          numbers++;
        } else if (type == 'D') {
          int32_t day = date_to_day(text);
          EXPECT_GT(day, 0) << folder << " " << original;
          char back[8];
          day_to_date(day, back);
          EXPECT_EQ(std::string(back, 8), original) << folder << " record " << r + 1;
          dates++;
        }
      }
      // Fields of other types advance the offset too: after lengths 10 and 5 the third field
      // starts at 1 + 10 + 5 = 16.
      offset += static_cast<unsigned>(length);
    }
    // Without these minimums, a folder whose fields were all skipped would pass unnoticed.
    EXPECT_GT(numbers, 100) << folder;
    EXPECT_GT(dates, 100) << folder;
  }
}

}  // namespace
