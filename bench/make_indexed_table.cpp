// Writes the indexed benchmark table: the fields of bench_make_table and a production
// index with three tags, made by the test fixture builder.
//   bench_make_indexed PATH [RECORDS]      (default 100000 records)
//
// Fields: ID N(7,0), NAME C(20), AMOUNT N(10,2), DAY D, FLAG L. NAME is "N" and seven
// digits of a permutation of the record numbers, so every name is a key that exists and
// a seek for a random one lands anywhere in the tag. Tags (1024-byte blocks): NAME
// (character), AMOUNT (numeric), DAY (date).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/dbf_builder.h"
#include "support/mdx_builder.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH [RECORDS]\n", argv[0]);
    return 2;
  }
  const long count = argc > 2 ? std::atol(argv[2]) : 100000;
  fixture::DbfSpec table = fixture::make_dbf(
      0x04, {{"ID", 'N', 7, 0}, {"NAME", 'C', 20, 0}, {"AMOUNT", 'N', 10, 2}, {"DAY", 'D', 8, 0}, {"FLAG", 'L', 1, 0}});
  table.records.reserve(static_cast<size_t>(count));
  for (long i = 1; i <= count; ++i) {
    long k = (i * 7919) % count;  // 7919 is prime: a permutation for counts it does not divide
    char name[32], amount[40], day[64];
    std::snprintf(name, sizeof name, "N%07ld", k);
    std::snprintf(amount, sizeof amount, "%.2f", (k % 20000 - 10000) * 0.25);
    std::snprintf(day, sizeof day, "%04ld%02ld%02ld", 1950 + k % 70, 1 + k % 12, 1 + k % 28);
    fixture::RecordSpec r;
    r.values = {std::to_string(i), name, amount, day, i % 2 ? "T" : "F"};
    table.records.push_back(r);
  }
  fixture::MdxSpec spec;
  spec.block_units = 2;
  spec.tags = {fixture::char_tag("NAME", "NAME"), fixture::numeric_tag("AMOUNT", "AMOUNT"),
               fixture::date_tag("DAY", "DAY")};
  if (!fixture::write_table(argv[1], table, spec)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
