// Gives a table made by bench_make_table its production index, built bottom-up by the
// test fixture builder: tags NAME (character, 20 bytes), AMOUNT (numeric) and DAY (date)
// in blocks of 1024 bytes, every block full, as a fresh index is. Sets the table's
// production index byte.
//   bench_make_index PATH
#include <cstdio>

#include "support/mdx_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  fixture::DbfSpec table = fixture::read_dbf(argv[1]);
  if (table.records.empty()) {
    std::fprintf(stderr, "%s: no records\n", argv[1]);
    return 1;
  }
  fixture::MdxSpec spec;
  spec.tags = {fixture::char_tag("NAME", "NAME"), fixture::numeric_tag("AMOUNT", "AMOUNT"),
               fixture::date_tag("DAY", "DAY")};
  fixture::MdxLayout layout;
  if (!fixture::write_table(argv[1], table, spec, &layout)) {
    std::perror(argv[1]);
    return 1;
  }
  for (size_t i = 0; i < spec.tags.size(); ++i)
    std::printf("tag %-6s %zu entries, %d levels\n", spec.tags[i].name.c_str(), layout.tags[i].records.size(),
                layout.tags[i].depth);
  return 0;
}
