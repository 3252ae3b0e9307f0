// The forms a dBASE III memo file holds, read through both libraries: each reads every
// sound form as the same text and refuses every damaged one with an engine error. A read
// brings the first 1,024 bytes at the text's block in one transfer; texts that end on
// either side of it read whole, and lengths are held against what the file holds (the
// dBASE III library reads a dBASE IV memo as a headed text).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/dbf_builder.h"
#include "support/host_basic.h"

namespace {

std::string headed(uint16_t header_size, uint32_t total, const std::string& text) {
  std::string bytes("\xFF\xFF", 2);
  bytes.resize(header_size < 8 ? 8 : header_size, '\0');
  fixture::put_u16(bytes, 2, header_size);
  fixture::put_u32(bytes, 4, total);
  return bytes + text;
}

struct Form {
  const char* what;
  std::string stored;  // the bytes of block 1 on, up to the end of the file
  bool sound;
  std::string text;    // what a sound form reads as
};

// Reads each form as the memo of record 1 of a table of this version through both
// libraries; a damaged form with strings of each of damaged_lengths.
void read_in_both(uint8_t version, const std::vector<Form>& forms, std::initializer_list<int> damaged_lengths) {
  HostBasic four, three(KOLTDB3_LIBRARY);
  ASSERT_TRUE(four.ok()) << four.load_error();
  ASSERT_TRUE(three.ok()) << three.load_error();
  ASSERT_EQ(four.init(), -1);
  ASSERT_EQ(three.init(), -1);
  fixture::TempDir dir;
  const fixture::DbfSpec spec = fixture::make_dbf(version, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}}, {{"A", "1"}});
  int n = 0;
  for (const Form& form : forms) {
    const std::string name = dir.file("F" + std::to_string(++n));
    std::string dbt(512, '\0');
    fixture::put_u32(dbt, 0, uint32_t(1 + (form.stored.size() + 511) / 512));
    if (version == 0x8B) fixture::put_u16(dbt, 20, 512);  // the dBASE IV form's block size
    ASSERT_TRUE(fixture::write_dbf(name + ".DBF", spec));
    ASSERT_TRUE(fixture::write_file(name + ".DBT", dbt + form.stored));
    for (const HostBasic* db : {&four, &three}) {
      const char* library = db == &four ? "dBASE IV library" : "dBASE III library";
      int f = db->open(name + ".DBF");
      ASSERT_GT(f, 0) << form.what << ", " << library;
      ASSERT_EQ(db->go(f, 1), -1);
      if (form.sound) {
        const std::string got = db->get(f, "NOTES", int(form.text.size()) + 4);
        EXPECT_EQ(db->error(), 0) << form.what << ", " << library;
        EXPECT_TRUE(got == form.text + "    ") << form.what << ", " << library << ": " << got.substr(0, 20);
      } else {
        for (int length : damaged_lengths) {
          const std::string got = db->get(f, "NOTES", length);
          EXPECT_EQ(db->error(), HE_ENGINE) << form.what << ", " << library << ", string of " << length;
          EXPECT_EQ(got, "") << form.what << ", " << library << ", string of " << length;
        }
      }
      EXPECT_EQ(db->close(f), -1);
    }
  }
  four.shutdown();
  three.shutdown();
}

TEST(Memo3Forms, BothLibrariesReadTheSameForms) {
  const std::string long_text(1100, 't');
  const std::vector<Form> forms = {
      {"one end byte", "hello\x1A", true, "hello"},
      {"two end bytes", "hello\x1A\x1A", true, "hello"},
      {"two end bytes, the block filled", "hello\x1A\x1A" + std::string(505, '\0'), true, "hello"},
      {"an empty text", "\x1A\x1A", true, ""},
      {"three blocks", long_text + "\x1A\x1A", true, long_text},
      {"second end byte in the next block", std::string(511, 'e') + "\x1A\x1A", true, std::string(511, 'e')},
      {"headed, header of 8", headed(8, 13, "hello"), true, "hello"},
      {"headed, header of 16", headed(16, 21, "hello"), true, "hello"},
      {"headed over blocks", headed(8, 1108, long_text), true, long_text},
      {"headed, empty", headed(8, 8, ""), true, ""},
      // A read takes the first 1,024 bytes at once: texts ending on either side of that.
      {"end byte last in the first stretch", std::string(1023, 's') + "\x1A\x1A", true, std::string(1023, 's')},
      {"end byte first after the first stretch", std::string(1024, 's') + "\x1A\x1A", true, std::string(1024, 's')},
      {"file ending with the first stretch, no end byte", std::string(1024, 's'), false, ""},
      {"no end byte before the end of the file", "hello" + std::string(600, '\0'), false, ""},
      {"headed, total below the header", headed(8, 4, "hello"), false, ""},
      {"headed, header below 8", headed(4, 13, "hello"), false, ""},
      {"headed, past the end of the file", headed(8, 5000, "hello"), false, ""},
  };
  // A damaged form is looked at whole: a shorter string takes a plain text's first
  // bytes without looking further.
  read_in_both(0x83, forms, {2000});
}

// A dBASE IV memo as stored from its first block: FF FF, text offset 8, stored length.
std::string memo4(uint32_t stored_length, const std::string& text) { return headed(8, stored_length, text); }

TEST(Memo3Forms, LengthsAtTheFirstReadsBoundsInBothLibraries) {
  const std::string fills(1016, 'a');  // with its header, exactly the first transfer
  const std::vector<Form> bounds = {
      {"text ending with the first transfer and the file", memo4(1024, fills), true, fills},
      {"text ending with the first transfer, more file after", memo4(1024, fills) + std::string(300, '\0'), true,
       fills},
      {"text one byte past the first transfer", memo4(1025, fills + "b"), true, fills + "b"},
      {"text over several blocks", memo4(3008, std::string(3000, 'c')), true, std::string(3000, 'c')},
      {"header alone at the end of the file", memo4(8, ""), true, ""},
      {"length one byte past the end, inside the first transfer", memo4(109, std::string(100, 'd')), false, ""},
      {"length one byte past the end, at the first transfer's end", memo4(1025, fills), false, ""},
      {"length past the end, beyond the first transfer", memo4(5000, std::string(2000, 'e')), false, ""},
      {"header alone at the end, length beyond it", memo4(9, ""), false, ""},
      {"header cut short by the end of the file", memo4(16, "").substr(0, 5), false, ""},
  };
  // A headed text is refused also by a string that takes only its first bytes.
  read_in_both(0x8B, bounds, {4000, 10});
}

}  // namespace
