// The forms a dBASE III memo file holds, read through both libraries: each reads every
// sound form as the same text and refuses every damaged one with an engine error.
#include <gtest/gtest.h>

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
  HostBasic four, three(KOLTDB3_LIBRARY);
  ASSERT_TRUE(four.ok()) << four.load_error();
  ASSERT_TRUE(three.ok()) << three.load_error();
  ASSERT_EQ(four.init(), -1);
  ASSERT_EQ(three.init(), -1);
  fixture::TempDir dir;
  const fixture::DbfSpec spec = fixture::make_dbf(0x83, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}}, {{"A", "1"}});
  int n = 0;
  for (const Form& form : forms) {
    const std::string name = dir.file("F" + std::to_string(++n));
    std::string dbt(512, '\0');
    fixture::put_u32(dbt, 0, uint32_t(1 + (form.stored.size() + 511) / 512));
    ASSERT_TRUE(fixture::write_dbf(name + ".DBF", spec));
    ASSERT_TRUE(fixture::write_file(name + ".DBT", dbt + form.stored));
    for (const HostBasic* db : {&four, &three}) {
      const char* library = db == &four ? "dBASE IV library" : "dBASE III library";
      int f = db->open(name + ".DBF");
      ASSERT_GT(f, 0) << form.what << ", " << library;
      ASSERT_EQ(db->go(f, 1), -1);
      // A damaged form is looked at whole: a shorter string takes a text's first bytes
      // without looking further.
      const int length = form.sound ? int(form.text.size()) + 4 : 2000;
      const std::string got = db->get(f, "NOTES", length);
      if (form.sound) {
        EXPECT_EQ(db->error(), 0) << form.what << ", " << library;
        EXPECT_TRUE(got == form.text + "    ") << form.what << ", " << library << ": " << got.substr(0, 20);
      } else {
        EXPECT_EQ(db->error(), HE_ENGINE) << form.what << ", " << library;
        EXPECT_EQ(got, "") << form.what << ", " << library;
      }
      EXPECT_EQ(db->close(f), -1);
    }
  }
  four.shutdown();
  three.shutdown();
}

}  // namespace
