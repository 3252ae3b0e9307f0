// Test fixtures: production index files (.MDX) written beside a data file from the
// table's records and a list of tag definitions. Each tag is built bottom-up as a sound
// B-tree (keys in order, equal keys by record number, every separator the highest key of
// its child), with the block size and keys per block chosen by the test, so that deep
// trees appear with few records. Tests cannot evaluate dBASE expressions, so the key of
// each record comes from a field or from a function the test gives; the expression and
// filter texts are only stored.
//
// The file is made by the shared index writer (tools/write/index_write.h, which holds
// the format table); the fixture adds what no user builds: chosen keys per block, free
// blocks after the trees, raw patches.
// Blocks are aligned to the block size unless MdxSpec::aligned is false: then they start
// at unit 4, as other programs write them.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "check/index_check.h"
#include "write/index_write.h"
#include "support/dbf_builder.h"

namespace fixture {

// One record of the table as a key or filter function sees it.
struct RecordView {
  const DbfSpec& table;
  int number;  // 1-based
  // The field's stored bytes (field length, padded as stored); "" for an unknown name.
  std::string field(const std::string& name) const;
  // The same with leading and trailing blanks removed.
  std::string trimmed(const std::string& name) const;
  bool deleted() const;
};

// The text a key is built from: for a character tag its bytes (cut or blank-padded to the
// key length), for a numeric tag a number as text, for a date tag CCYYMMDD.
using KeyFunction = std::function<std::string(const RecordView&)>;
// The filter's result for a record.
using FilterFunction = std::function<bool(const RecordView&)>;

struct MdxTag {
  std::string name;        // up to 10 characters, stored as given, zero-padded
  std::string expression;  // key expression text stored in the tag header
  std::string filter;      // filter text stored; "" = no filter
  char type = 'C';         // header byte 9: 'C', 'N' or 'D' (anything else is stored as given)
  int key_length = 0;      // 0: the field's length for 'C', 12 for 'N', 8 for 'D'
  bool descending = false;
  bool unique = false;     // a later record with an equal key gets no entry
  int max_keys = 0;        // keys per block (header 14-15); 0 = (block size - 12) / entry length
  int fill = 0;            // keys put into each block built; 0 = max_keys (full blocks)
  int entry_length = 0;    // header 18-19; 0 = key length + 4, rounded up to a multiple of 4
  std::string field;       // the key is this field's text, unless key is given
  KeyFunction key;
  FilterFunction admit;    // null: every record is admitted
  int byte247 = -1;        // tag header byte 247; -1: 1 for a filtered tag, else 0
};

// A tag over one field whose expression is the field name.
MdxTag char_tag(const std::string& name, const std::string& field);
MdxTag numeric_tag(const std::string& name, const std::string& field);
MdxTag date_tag(const std::string& name, const std::string& field);
// A tag of key type L over a logical field (key length 2, the field's letter and a
// blank): a type that has no order in an index.
MdxTag logical_tag(const std::string& name, const std::string& field);

struct MdxSpec {
  int block_units = 2;          // block size in 512-byte units (header 20-21; 22-23 = × 512)
  bool aligned = true;          // false: blocks from unit 4 on in steps of the block size
  std::vector<MdxTag> tags;     // up to 47
  int free_blocks = 0;          // blocks put on the free list after the trees
  uint32_t change_counter = 0;  // header 48-51
  uint8_t production = 1;       // header byte 24
  // Raw changes applied last: (offset, bytes) written over the finished file.
  std::vector<std::pair<size_t, std::string>> patches;
};

// Where the builder put things, for tests that look at or damage single bytes.
struct MdxTagLayout {
  uint32_t header_block = 0;                  // tag header at header_block × 512
  uint32_t root = 0;
  int depth = 0;                              // 1 = the root is a leaf
  std::vector<std::vector<uint32_t>> levels;  // block numbers per level, root level first,
                                              // each level left to right
  std::vector<uint32_t> records;              // record numbers in tag order
  std::vector<std::string> keys;              // their keys (key bytes)
};

struct MdxLayout {
  uint32_t block_bytes = 0;
  uint32_t next_free = 0;          // header 32-35: the file's length in 512-byte units
  std::vector<uint32_t> free_list; // in chain order from the header's head (36-39)
  std::vector<MdxTagLayout> tags;
};

// Fixed places in every index file (the shared writer's format table).
using koltwrite::kBlockEntries;
using koltwrite::kMdxTagEntry;
using koltwrite::kMdxTagTable;
using koltwrite::kTagFilter;
using koltwrite::kTagKeyExpression;

// The data file's name with its extension replaced by "MDX" ("T.DBF" -> "T.MDX").
std::string mdx_path(const std::string& dbf_path);
// The key bytes of one record in a tag, or "" when the tag's filter leaves it out.
std::string tag_key(const DbfSpec& table, const MdxTag& tag, int record);
std::string mdx_bytes(const DbfSpec& table, const MdxSpec& spec, MdxLayout* layout = nullptr);
bool write_mdx(const std::string& path, const DbfSpec& table, const MdxSpec& spec,
               MdxLayout* layout = nullptr);
// Writes the data file with its production-index byte (28) set to 1 and the MDX beside it.
bool write_table(const std::string& dbf_path, DbfSpec table, const MdxSpec& spec,
                 MdxLayout* layout = nullptr);

// What each tag of a sound index of this table holds (for koltcheck::check_index):
// the key of every admitted record (unique tags: every record, see ExpectedTag).
std::vector<koltcheck::ExpectedTag> expected_entries(const DbfSpec& table, const MdxSpec& spec);
// A data file read back into a spec (fields; records as raw bytes with values), so that
// the key functions can be applied to a table after the engine changed it.
DbfSpec read_dbf(const std::string& path);
// A table for index tests: NAME C(6) "R<k>" distinct and in scrambled order, AMOUNT N(8,2)
// with 40 values (negative, zero and positive, each repeated), BORN D over 40 years.
DbfSpec sample_table(int count);
// Four tags over the sample table, max_keys keys per block: NAME, AMOUNT (descending),
// BORN (unique) and BIG (AMOUNT of the records with AMOUNT > 20).
MdxSpec sample_tags(int max_keys);
// Checks the index of a table on disk against its records as they are now: "" when sound.
// After rewrites a unique tag may lack a key altogether (the record holding it changed,
// and the others with that key were left out when they were written): unique_may_lack
// accepts that, still reporting wrong keys and entries of records not admitted.
std::string check_table(const std::string& dbf_path, const MdxSpec& spec, bool unique_may_lack = false);

}  // namespace fixture
