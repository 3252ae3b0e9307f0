// Appends whose writes fail one by one (EIO once, ENOSPC once, ENOSPC from then on), on a
// table with an index. Whatever write fails, the append either wrote nothing and says so,
// or its record stands (with its key) and it says it succeeded; the next append then
// takes the number after it and never writes over it.
#include <map>

#include "check/ndx_check.h"
#include "engine3/index3.h"
#include "engine3_fixture.h"
#include "support/fault_inject.h"
#include "support/ndx_builder.h"

namespace {

using fixture::Fault;

class Append3Faults : public Engine3Test, public ::testing::WithParamInterface<Fault> {};

TEST_P(Append3Faults, AnAppendIsWholeOrNotAtAllAndSaysWhich) {
  fixture::DbfSpec spec = table(2);
  std::string path = dir.file("T.DBF");
  std::string index = dir.file("NAME.NDX");
  int appended = 0;
  auto prepare = [&] {
    d4engine_stop(cx);
    ASSERT_EQ(d4engine_start(cx, 3, 3, 10, 1024, 0), 0);
    ASSERT_TRUE(fixture::write_dbf(path, spec));
    ASSERT_EQ(name_index(2), index);
    ASSERT_NE(d4open_file(cx, path.c_str()), nullptr);
    ASSERT_NE(i4open_file(cx, index.c_str()), nullptr);
    ASSERT_EQ(d4move(cx, 4), D3_EOF);
    set_field("NAME", "FIRST");
  };
  auto operation = [&] {
    appended = d4add_record(cx);
    return appended;
  };
  auto check = [&]() -> std::string {
    fixture::ProblemList found;
    auto expect = [&](bool ok, const std::string& what) { found.expect(ok, what); };
    bool first = appended == 0;
    expect(appended == 0 || appended == -1, "result " + std::to_string(appended));
    if (!first) expect(cx->engine_error != 0, "a failed append without an error");
    if (first) expect(d4current_record(cx) == 3, "the append's record is not current");
    // The next append, with the system's calls back and the append lock still held (as a
    // program appending in a loop holds it), follows the first one.
    expect(d4move(cx, 10) == D3_EOF, "no end of file");
    set_field("NAME", "NEXT");
    int next = d4add_record(cx);
    expect(next == 0, "the next append failed");
    expect(d4current_record(cx) == (first ? 4 : 3), "the next append took record " + std::to_string(d4current_record(cx)));
    expect(d4close_file(cx) == 0, "close failed");
    int records = first ? 4 : 3;
    std::string bytes = fixture::read_file(path);
    int32_t stored_count = static_cast<int32_t>((bytes.size() - fixture::record_offset(spec, 1)) /
                                                static_cast<size_t>(fixture::record_length(spec)));
    expect(stored_count == records, "records in the file: " + std::to_string(stored_count));
    std::map<uint32_t, std::string> keys = {{1, "R1"}, {2, "R2"}};
    if (first) keys[3] = "FIRST";
    keys[static_cast<uint32_t>(records)] = "NEXT";
    for (auto& [record, key] : keys) {
      key.resize(10, ' ');
      expect(bytes.compare(fixture::record_offset(spec, static_cast<int>(record)) + 1, 10, key) == 0,
             "record " + std::to_string(record) + " is not " + key);
    }
    koltcheck::NdxReport report = koltcheck::check_ndx(index, static_cast<uint32_t>(records), &keys);
    if (!report.ok()) found.text += koltcheck::ndx_problems_text(report);
    return found.text;
  };
  // At least the record's write and the index's.
  fixture::expect_sound_loop(fixture::run_fault_loop(GetParam(), prepare, operation, check), 2);
}

INSTANTIATE_TEST_SUITE_P(EachFault, Append3Faults, ::testing::Values(Fault::eio, Fault::enospc, Fault::disk_full),
                         [](const ::testing::TestParamInfo<Fault>& info) { return fixture::fault_test_name(info.param); });

}  // namespace
