// Index files with 1024-byte blocks read by Perl XBase (an independent reader): each tag
// walked by it gives the record numbers in the order the index checker finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "check/index_check.h"
#include "support/dbf_builder.h"
#include "support/mdx_builder.h"
#include "support/peer_tools.h"

namespace {

TEST(MdxPeer, PerlXBaseWalksEveryTagInOurOrder) {
  std::string out;
  ASSERT_EQ(fixture::run_command("perl -MXBase::Index -e 1", &out), 0)
      << "peer tool missing: install the Debian package libdbd-xbase-perl (" << out << ")";
  fixture::DbfSpec t = fixture::sample_table(400);
  fixture::MdxSpec spec;
  spec.block_units = 2;
  spec.free_blocks = 2;
  spec.tags.push_back(fixture::char_tag("NAME", "NAME"));
  // At three entries a block, 400 keys need 134 leaves, then 45, 15, 5, 2 and 1 blocks above them.
  spec.tags.back().max_keys = 3;  // 6 levels
  spec.tags.push_back(fixture::numeric_tag("AMOUNT", "AMOUNT"));
  spec.tags.back().descending = true;
  spec.tags.back().max_keys = 5;
  spec.tags.push_back(fixture::numeric_tag("AMOUNTU", "AMOUNT"));
  spec.tags.back().unique = true;
  fixture::MdxTag born = fixture::date_tag("BORN", "BORN");
  born.filter = "AMOUNT >= 0";
  // The same condition as the filter text, in C++ for the builder; the two must be changed
  // together. std::stod throws on blank text, so each sample record needs an AMOUNT.
  born.admit = [](const fixture::RecordView& r) { return std::stod(r.trimmed("AMOUNT")) >= 0; };
  born.max_keys = 4;
  spec.tags.push_back(born);
  // With the four tags above this makes the 47 expected below; FILL42 is the last one added, so
  // finding it takes the peer through the whole tag list.
  for (int i = 0; i < 43; ++i) spec.tags.push_back(fixture::char_tag("FILL" + std::to_string(i), "NAME"));

  fixture::TempDir dir;
  ASSERT_TRUE(fixture::write_table(dir.file("PEER.DBF"), t, spec));
  // Our checker goes first: a badly built file fails here, before the peer is asked, and the
  // record lists in the report are what the peer's walk is compared with.
  koltcheck::IndexReport report = koltcheck::check_index(dir.file("PEER.MDX"), 400);
  ASSERT_TRUE(report.ok()) << koltcheck::problems_text(report);
  ASSERT_EQ(report.tags.size(), 47u);
  for (const char* tag : {"NAME", "AMOUNT", "AMOUNTU", "BORN", "FILL42"}) {
    SCOPED_TRACE(tag);
    auto it = std::find_if(report.tags.begin(), report.tags.end(),
                           [&](const koltcheck::TagReport& r) { return r.name == tag; });
    ASSERT_NE(it, report.tags.end());
    // Two empty lists would compare equal and prove nothing.
    EXPECT_FALSE(it->records.empty());
    std::vector<uint32_t> theirs;
    std::string error;
    ASSERT_TRUE(fixture::perl_tag_records(dir.file("PEER.MDX"), tag, &theirs, &error)) << error;
    EXPECT_EQ(theirs, it->records);
  }
}

}  // namespace
