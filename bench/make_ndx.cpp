// Writes a dBASE III table with NDX indexes for the index benchmark:
//   bench_make_ndx DIR [RECORDS]     (default 1,000,000)
// DIR/BENCH3.DBF: ID N(8,0) = a shuffled number 1..RECORDS, NAME C(20), DAY D; and
// DIR/ID.NDX (numeric keys of ID), DIR/NAME.NDX (character keys), DIR/DAY.NDX (dates as
// day numbers), built full the way a fresh index is.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "support/dbf_builder.h"
#include "support/ndx_builder.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [RECORDS]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  long records = argc > 2 ? std::atol(argv[2]) : 1000000;
  std::vector<uint32_t> ids(static_cast<size_t>(records));
  for (long i = 0; i < records; ++i) ids[static_cast<size_t>(i)] = static_cast<uint32_t>(i + 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(42));
  fixture::DbfSpec table = fixture::make_dbf(0x03, {{"ID", 'N', 8, 0}, {"NAME", 'C', 20, 0}, {"DAY", 'D', 8, 0}});
  fixture::NdxSpec id_index, name_index, day_index;
  id_index.expression = "ID";
  id_index.numeric = true;
  name_index.expression = "NAME";
  name_index.key_length = 20;
  day_index.expression = "DAY";
  day_index.numeric = true;
  table.records.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    uint32_t record = static_cast<uint32_t>(i + 1);
    std::string name = "N" + std::to_string(ids[i] * 7919u % 1000003u);
    int year = 1900 + static_cast<int>(ids[i] % 120), month = 1 + static_cast<int>(ids[i] % 12);
    int day = 1 + static_cast<int>(ids[i] % 28);
    char date[9];
    std::snprintf(date, sizeof date, "%04d%02d%02d", year, month, day);
    fixture::RecordSpec row;
    row.values = {std::to_string(ids[i]), name, date};
    table.records.push_back(row);
    id_index.entries.push_back({fixture::ndx_number_key(ids[i]), record});
    name_index.entries.push_back({name, record});
    // Julian Day Number of the date.
    int a = (14 - month) / 12, y = year + 4800 - a, m = month + 12 * a - 3;
    double jdn = day + (153 * m + 2) / 5 + 365.0 * y + y / 4 - y / 100 + y / 400 - 32045;
    day_index.entries.push_back({fixture::ndx_number_key(jdn), record});
  }
  bool ok = fixture::write_dbf(dir + "/BENCH3.DBF", table) && fixture::write_ndx(dir + "/ID.NDX", id_index) &&
            fixture::write_ndx(dir + "/NAME.NDX", name_index) && fixture::write_ndx(dir + "/DAY.NDX", day_index);
  return ok ? 0 : 1;
}
