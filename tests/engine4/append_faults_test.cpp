// Appends whose writes fail one by one (EIO once, ENOSPC once, ENOSPC from then on), on a
// table with a production index. Whatever write fails, the append either wrote nothing
// (and its keys are out of the tags again) and says so, or its record stands and it says
// it succeeded; the next append then takes the number after it, and once closed the
// index holds exactly the records' keys.
#include <cstring>

#include "engine_fixture.h"
#include "support/fault_inject.h"
#include "support/mdx_builder.h"

namespace {

using fixture::Fault;

void set_name(DataFile* d, const std::string& value) {
  Field* f = d4field_at(d, 1);
  std::string padded = value;
  padded.resize(f->length, ' ');
  std::memcpy(f4data_changing(f), padded.data(), f->length);
}

// Goes to end of file and appends a record named so: the append's result.
int append_named(DataFile* d, const std::string& name) {
  if (d4to_end(d) != R4_EOF || d4add_prepare(d, 0) != 0) return -99;
  set_name(d, name);
  return d4add_record(d);
}

class Append4Faults : public EngineTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(Append4Faults, AnAppendIsWholeOrNotAtAllAndSaysWhich) {
  fixture::DbfSpec spec = people(2);
  fixture::MdxSpec mdx;
  mdx.tags = {fixture::char_tag("NAME", "NAME")};
  std::string path = dir.file("T.DBF");
  DataFile* d = nullptr;
  int appended = 0;
  auto prepare = [&] {
    if (d != nullptr) d4close_dbf(d);
    ctx.error_code = 0;
    ASSERT_TRUE(fixture::write_table(path, spec, mdx));
    d = open(path);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d4to_end(d), R4_EOF);
    ASSERT_EQ(d4add_prepare(d, 0), 0);
    set_name(d, "FIRST");
  };
  auto operation = [&] {
    appended = d4add_record(d);
    return appended;
  };
  auto check = [&]() -> std::string {
    fixture::ProblemList found;
    auto expect = [&](bool ok, const std::string& what) { found.expect(ok, what); };
    bool first = appended == 0;
    expect(appended == 0 || ctx.error_code < 0, "a failed append without an error");
    if (first) expect(d4current_record(d) == 3, "the append's record is not current");
    else expect(d4current_record(d) <= 0, "a failed append left record " + std::to_string(d4current_record(d)) + " current");
    ctx.error_code = 0;
    int next = append_named(d, "NEXT");
    expect(next == 0, "the next append failed: " + std::to_string(next));
    expect(d4current_record(d) == (first ? 4 : 3), "the next append took record " + std::to_string(d4current_record(d)));
    expect(d4close_dbf(d) == 0, "close failed");
    d = nullptr;
    fixture::DbfSpec now = fixture::read_dbf(path);
    int records = first ? 4 : 3;
    expect(static_cast<int>(now.records.size()) == records, "records in the file: " + std::to_string(now.records.size()));
    std::string index = fixture::check_table(path, mdx);
    found.text += index;
    return found.text;
  };
  // At least the record's write, with its end mark.
  fixture::expect_sound_loop(fixture::run_fault_loop(GetParam(), prepare, operation, check), 1);
}

INSTANTIATE_TEST_SUITE_P(EachFault, Append4Faults, ::testing::Values(Fault::eio, Fault::enospc, Fault::disk_full),
                         [](const ::testing::TestParamInfo<Fault>& info) { return fixture::fault_test_name(info.param); });

}  // namespace
