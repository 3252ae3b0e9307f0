// dBASE III memo files: where texts go, the reuse of their blocks, reading with short
// buffers and headed texts, memos of records being appended, and damaged memo files.
#include <unistd.h>

#include "engine3/memo3.h"
#include "support/fault_inject.h"
#include "engine3_fixture.h"
#include "support/dbt3_builder.h"

namespace {

class Memo3 : public Engine3Test {
 protected:
  // T.DBF with records whose NOTE fields hold the given block numbers, and T.DBT.
  void open_with(const std::vector<std::string>& notes, const fixture::Dbt3Spec& memo) {
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < notes.size(); ++i) rows.push_back({"R" + std::to_string(i + 1), "1", notes[i]});
    spec = fixture::make_dbf(0x83, {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}, {"NOTE", 'M', 10, 0}}, rows);
    dbf = write(spec);
    dbt = dir.file("T.DBT");
    ASSERT_TRUE(fixture::write_dbt3(dbt, memo));
    data_file = d4open_file(cx, dbf.c_str());
    ASSERT_NE(data_file, nullptr);
  }

  int note() { return f4ref(cx, "NOTE") & 0xFFFF; }

  std::string read(int32_t record, uint32_t size = 70000) {
    std::string buffer(size, '?');
    int32_t n = m4read_text(cx, note(), data_file, record, &buffer[0], size);
    if (n < 0) return "<failed>";
    EXPECT_EQ(buffer[static_cast<size_t>(n)], '\0');
    return buffer.substr(0, static_cast<size_t>(n));
  }

  int32_t write_text(int32_t record, const std::string& text) {
    return m4write_text(cx, note(), data_file, record, text.data(), static_cast<uint32_t>(text.size()));
  }

  fixture::DbfSpec spec;
  std::string dbf, dbt;
  DataFile3* data_file = nullptr;
};

TEST_F(Memo3, ANewTextTakesTheNextFreeBlockAndTheFieldNamesIt) {
  open_with({"0", "0"}, {});
  ASSERT_EQ(d4goto_record(cx, 1), 0);
  EXPECT_EQ(read(1), "");
  std::string text(100, 'a');
  ASSERT_EQ(write_text(1, text), 100);
  std::string bytes = fixture::read_file(dbt);
  EXPECT_EQ(fixture::dbt3_text(bytes, 1), text);
  EXPECT_EQ(fixture::get_u32(bytes, 0), 2u);
  EXPECT_EQ(bytes[4], '\x1A');
  EXPECT_EQ(stored(dbf, spec, 1).substr(16, 10), "         1");
  EXPECT_EQ(read(1), text);
  // A new file's texts end with two 0x1A.
  EXPECT_EQ(bytes.substr(512 + 100, 2), "\x1A\x1A");
}

// A text and its ending take whole blocks: in a file whose texts end with one 0x1A, 511
// bytes fill one block and 512 need two; where texts end with two, 510 fill one and 511
// need two. Block 1 holds a text ending as the file's do.
TEST_F(Memo3, ATextAndItsEndingTakeWholeBlocks) {
  struct Case {
    const char* ending;
    uint32_t fits, too_long;
  };
  for (const Case& c : {Case{"\x1A", 511, 512}, Case{"\x1A\x1A", 510, 511}}) {
    open_with({"1", "0"}, {-1, {{1, std::string("first") + c.ending, false, 8, false}}});
    ASSERT_EQ(d4goto_record(cx, 2), 0);
    ASSERT_EQ(write_text(2, std::string(c.fits, 'b')), int32_t(c.fits));
    EXPECT_EQ(fixture::get_u32(fixture::read_file(dbt), 0), 3u) << c.fits;
    ASSERT_EQ(write_text(2, std::string(c.too_long, 'c')), int32_t(c.too_long));  // too long for its one block
    std::string bytes = fixture::read_file(dbt);
    EXPECT_EQ(fixture::get_u32(bytes, 0), 5u) << c.too_long;
    EXPECT_EQ(stored(dbf, spec, 2).substr(16, 10), "         3");
    EXPECT_EQ(bytes.substr(3 * 512 + c.too_long, 3), std::string(c.ending) + std::string(3 - strlen(c.ending), '\0'));
    EXPECT_EQ(read(2), std::string(c.too_long, 'c'));
    ASSERT_EQ(d4close_file(cx), 0);
  }
}

TEST_F(Memo3, ARewriteReusesTheOldBlocksWhenTheTextFits) {
  open_with({"1"}, {-1, {{1, std::string(1400, 'x')}}});  // three blocks
  ASSERT_EQ(d4goto_record(cx, 1), 0);
  ASSERT_EQ(write_text(1, std::string(1500, 'y')), 1500);
  EXPECT_EQ(stored(dbf, spec, 1).substr(16, 10), "         1");
  ASSERT_EQ(write_text(1, std::string(1536, 'z')), 1536);  // its terminator needs a fourth block
  EXPECT_EQ(stored(dbf, spec, 1).substr(16, 10), "         4");
  EXPECT_EQ(read(1), std::string(1536, 'z'));
  // A short text always goes back into the first block of the old one.
  ASSERT_EQ(write_text(1, "short"), 5);
  EXPECT_EQ(stored(dbf, spec, 1).substr(16, 10), "         4");
  // An empty text only clears the reference.
  std::string before = fixture::read_file(dbt);
  ASSERT_EQ(write_text(1, ""), 0);
  EXPECT_EQ(stored(dbf, spec, 1).substr(16, 10), std::string(10, ' '));
  EXPECT_EQ(fixture::read_file(dbt), before);
}

TEST_F(Memo3, ReadingCutsToTheBufferAndUnwrapsHeadedTexts) {
  open_with({"1", "2", "3"}, {-1, {{1, std::string(200, 'r')}, {2, std::string(100, 'h'), true}, {3, "ab"}}});
  ASSERT_EQ(d4goto_record(cx, 1), 0);
  EXPECT_EQ(read(1, 50), std::string(49, 'r'));
  EXPECT_EQ(read(1, 3), "rr");
  EXPECT_EQ(read(1, 1), "");
  EXPECT_EQ(read(2), std::string(100, 'h'));
  EXPECT_EQ(read(2, 10), std::string(9, 'h'));
  EXPECT_EQ(read(3), "ab");
  // A headed text whose old blocks are too small for the new one is not overwritten in
  // place: its room is what its length covers, not the run up to some later 0x1A.
  ASSERT_EQ(d4goto_record(cx, 2), 0);
  ASSERT_EQ(write_text(2, std::string(600, 'n')), 600);
  EXPECT_EQ(stored(dbf, spec, 2).substr(16, 10), "         4");
  EXPECT_EQ(read(3), "ab");
}

// A memo written for the record being made at end of file belongs to that record once
// it is appended; a record appended as a copy of another owns no memo of its own.
TEST_F(Memo3, AppendedRecordsOwnOnlyTheirNewMemos) {
  open_with({"1"}, {-1, {{1, "first"}}});
  ASSERT_EQ(d4move(cx, 5), D3_EOF);
  set_field("NAME", "NEW");
  ASSERT_EQ(write_text(2, "for the new one"), 15);
  EXPECT_EQ(d4record_count(cx), 1);  // nothing appended yet
  EXPECT_EQ(field("NAME"), "NEW       ");
  EXPECT_EQ(read(2), "for the new one");
  ASSERT_EQ(d4add_record(cx), 0);
  EXPECT_EQ(d4current_record(cx), 2);
  EXPECT_EQ(stored(dbf, spec, 2).substr(1, 3), "NEW");
  EXPECT_EQ(read(2), "for the new one");
  // A copy of record 1 appended without moving: its memo reference is cleared.
  ASSERT_EQ(d4goto_record(cx, 1), 0);
  ASSERT_EQ(d4add_record(cx), 0);
  EXPECT_EQ(stored(dbf, spec, 3).substr(16, 10), std::string(10, ' '));
  EXPECT_EQ(read(1), "first");
}

// An append that fails leaves the buffer as it was: the new record's memo is still its
// own for the retry, and a copied record keeps its reference for its own rewrite.
TEST_F(Memo3, AFailedAppendKeepsTheMemoReferences) {
  open_with({"1"}, {-1, {{1, "first"}}});
  ASSERT_EQ(d4move(cx, 5), D3_EOF);
  ASSERT_EQ(write_text(2, "made for the new record"), 23);
  {
    fixture::FaultInjector fault(1, fixture::Fault::eio);
    EXPECT_EQ(d4add_record(cx), -1);
  }
  ASSERT_EQ(d4add_record(cx), 0);
  EXPECT_EQ(read(2), "made for the new record");
  ASSERT_EQ(d4goto_record(cx, 1), 0);
  {
    fixture::FaultInjector fault(1, fixture::Fault::eio);
    EXPECT_EQ(d4add_record(cx), -1);  // a copy of record 1
  }
  EXPECT_EQ(d4current_record(cx), 1);
  set_field("NAME", "KEPT");
  ASSERT_EQ(d4goto_record(cx, 2), 0);
  EXPECT_EQ(read(1), "first");
  EXPECT_EQ(stored(dbf, spec, 1).substr(1, 4), "KEPT");
}

TEST_F(Memo3, ReadingAtEndOfFileKeepsTheRecordBeingMade) {
  open_with({"1"}, {-1, {{1, "first"}}});
  set_field("NAME", "UNSAVED");  // right after open: a record being made
  EXPECT_EQ(read(1), "");
  EXPECT_EQ(field("NAME"), "UNSAVED   ");
  EXPECT_EQ(d4selected(cx)->eof, 1);
}

TEST_F(Memo3, DamagedReferencesAndHeadersNeverReachOtherMemos) {
  fixture::Dbt3Spec memo{-1, {{1, "one"}, {2, "two"}, {3, "open end", false, 8, false}, {4, "x", true, 1000, true, 108}}};
  memo.whole_blocks = false;
  open_with({"9999999999", "2", "3", "4", "8388608", "abc"}, memo);
  // Block numbers past the file (or past 32 bits, wrapping to the header) hold no memo.
  ASSERT_EQ(d4goto_record(cx, 1), 0);
  EXPECT_EQ(read(1), "");
  EXPECT_EQ(read(5), "");
  EXPECT_EQ(read(6), "");
  // A text with no terminator before the end of the file, a header size beyond the text:
  // the check that found each is noted, and the engine works on.
  auto expect_note = [this](const char* text) {
    EXPECT_STREQ(cx->damage.text, text);
    EXPECT_TRUE(std::string(cx->damage.source).find("table/memo3.cpp") != std::string::npos)
        << cx->damage.source;
    EXPECT_EQ(std::string(cx->damage.file_name), dbt);
    EXPECT_EQ(cx->error_code, 0);
  };
  EXPECT_EQ(read(3), "<failed>");
  EXPECT_EQ(cx->engine_error, E3_MEMO_LENGTH);
  expect_note("memo text without its end mark before the end of the file");
  EXPECT_EQ(read(4), "<failed>");
  EXPECT_EQ(cx->engine_error, E3_MEMO_LENGTH);
  expect_note("headed memo: its total length is below its header size");
  // Writing through a reference past the file takes new space behind everything.
  ASSERT_EQ(d4goto_record(cx, 5), 0);
  ASSERT_EQ(write_text(5, "safe"), 4);
  std::string bytes = fixture::read_file(dbt);
  EXPECT_EQ(fixture::dbt3_text(bytes, 1), "one");
  EXPECT_EQ(fixture::dbt3_text(bytes, 2), "two");
  EXPECT_EQ(stored(dbf, spec, 5).substr(16, 10), "         6");
  // A memo file cut inside its header takes no new text.
  ASSERT_EQ(truncate(dbt.c_str(), 2), 0);
  EXPECT_EQ(write_text(5, "more"), -1);
  EXPECT_EQ(cx->engine_error, E3_MEMO_LENGTH);
  expect_note("memo file header cut short");
  EXPECT_EQ(fixture::read_file(dbt).size(), 2u);
}

TEST_F(Memo3, ANextFreeBlockInsideTheFileIsNotTrusted) {
  for (int64_t next_free : {0, 1}) {
    open_with({"0", "1"}, {next_free, {{1, "keep me"}, {2, "and me"}}});
    ASSERT_EQ(d4goto_record(cx, 1), 0);
    ASSERT_EQ(write_text(1, "new"), 3);
    std::string bytes = fixture::read_file(dbt);
    EXPECT_EQ(fixture::dbt3_text(bytes, 1), "keep me") << next_free;
    EXPECT_EQ(fixture::dbt3_text(bytes, 2), "and me") << next_free;
    EXPECT_EQ(fixture::dbt3_text(bytes, 3), "new") << next_free;
    ASSERT_EQ(d4close_file(cx), 0);
  }
}

TEST_F(Memo3, TextsLongerThan32767BytesKeepTheirLength) {
  open_with({"0"}, {});
  ASSERT_EQ(d4goto_record(cx, 1), 0);
  std::string text(40000, 'L');
  ASSERT_EQ(write_text(1, text), 40000);
  EXPECT_EQ(read(1), text);
}

TEST_F(Memo3, AMissingMemoFileIsAnErrorAndTriedAgainNextTime) {
  open_with({"1"}, {-1, {{1, "back"}}});
  ASSERT_EQ(rename(dbt.c_str(), (dbt + ".away").c_str()), 0);
  ASSERT_EQ(d4goto_record(cx, 1), 0);
  EXPECT_EQ(read(1), "<failed>");
  EXPECT_EQ(cx->engine_error, E3_OPEN);
  ASSERT_EQ(rename((dbt + ".away").c_str(), dbt.c_str()), 0);
  EXPECT_EQ(read(1), "back");
}

}  // namespace

namespace {

// Every write point of adding a text in new space and of rewriting one in place, failed
// in turn or the program ended there: each record reads its old text or its new one
// whole, with the file's ending after it.
TEST_F(Memo3, EveryWritePointFailedLeavesEachTextOldOrNew) {
  const std::string old_two(600, 'o'), new_two(700, 'n');
  for (fixture::Fault fault : {fixture::Fault::eio, fixture::Fault::end_process}) {
    fixture::FaultLoopResult result = fixture::run_fault_loop(
        fault,
        [&] {
          if (d4selected(cx) != nullptr) d4close_file(cx);
          open_with({"1", "2"}, {-1, {{1, "keep me\x1A", false, 8, true}, {2, old_two + "\x1A", false, 8, true}}});
        },
        [&] {
          if (d4goto_record(cx, 2) != 0 || write_text(2, new_two) < 0) return -1;
          return write_text(1, "new") < 0 ? -1 : 0;
        },
        [&] {
          std::string problems;
          if (d4selected(cx) != nullptr) d4close_file(cx);
          data_file = d4open_file(cx, dbf.c_str());
          if (data_file == nullptr || d4goto_record(cx, 1) != 0) return std::string("the table does not open\n");
          const std::string one = read(1), two = read(2);
          if (one != "keep me" && one != "new") problems += "record 1 reads " + one.substr(0, 20) + "\n";
          if (two != old_two && two != new_two) problems += "record 2 reads " + two.substr(0, 20) + "\n";
          const std::string bytes = fixture::read_file(dbt);
          if (one == "new" && bytes.substr(512 + 3, 2) != "\x1A\x1A") problems += "record 1 without its ending\n";
          const size_t at = std::stoul(stored(dbf, spec, 2).substr(16, 10)) * 512 + 700;
          if (two == new_two && (bytes.size() < at + 2 || bytes.substr(at, 2) != "\x1A\x1A"))
            problems += "record 2 without its ending\n";
          return problems;
        });
    EXPECT_TRUE(result.completed) << fixture::fault_name(fault);
    EXPECT_EQ(result.clean_problems, "") << fixture::fault_name(fault);
    for (const fixture::FaultRun& run : result.runs)
      EXPECT_EQ(run.problems, "") << fixture::fault_name(fault) << " at write " << run.k << ": " << run.point;
  }
}

}  // namespace
