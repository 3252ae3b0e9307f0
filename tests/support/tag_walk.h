// Test fixture: how every tag of a table serves a fresh program, after a change that may
// have been stopped at any write.
#pragma once
#include <string>

#include "support/mdx_builder.h"

namespace fixture {

// PEOPLE: NAME C(10), QTY N(5), twelve records with QTY 3 to 36; its tags NAME, DNAME
// (NAME descending) and BIG (QTY of the live records with QTY > 20), max_keys per block.
DbfSpec people_table();
MdxSpec people_tags(int max_keys);

// Walks each tag of spec forward and backward and seeks every admitted record's key (by
// the trimmed text of the tag's field, as a number for a numeric tag): every admitted
// record must be seen once, in key order (equal keys by record number), and found; all of
// it twice, with record locks and under the whole-file lock. One line per problem.
std::string walk_every_tag(const std::string& dbf, const MdxSpec& spec);
// What the index checker finds besides stale entries, with the keys the records give now.
std::string index_damage(const std::string& dbf, const MdxSpec& spec);

}  // namespace fixture
