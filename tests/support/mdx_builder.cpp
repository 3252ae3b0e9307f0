/*
 * Turns a table spec and a list of tags into the bytes of an index file, and derives from the same
 * inputs what a checker should find in it. Building goes from key text through key_from_text to
 * sorted entries, then to the shared writer, and last come the free list and the patches. The
 * expected side takes keys by the same helpers but neither sorts nor drops duplicates. After an
 * engine has changed the files, the data file is read back into a spec, so that expectations
 * follow the records on disk.
 */
#include "support/mdx_builder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "write/index_write.h"

namespace fixture {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool same_name(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

// The pointer leads into table.fields and is valid only while that vector is unchanged; null means
// no field has the name in any letter case.
const FieldSpec* find_field(const DbfSpec& table, const std::string& name) {
  for (const auto& f : table.fields)
    if (same_name(f.name, name)) return &f;
  return nullptr;
}

// A key function wins over the field name when a tag has both.
std::string key_source(const DbfSpec& table, const MdxTag& tag, int record) {
  RecordView view{table, record};
  return tag.key ? tag.key(view) : view.field(tag.field);
}

// A given length wins, then the fixed ones for N and D, then the field's length, with 1 for an
// unknown field. With a key function the longest text over all records decides: texts "AB" and
// "ABCD" give 4. That pass ignores the filter, so the function must cope with records the tag does
// not admit.
int key_length_of(const DbfSpec& table, const MdxTag& tag) {
  if (tag.key_length > 0) return tag.key_length;
  if (tag.type == 'N') return 12;
  if (tag.type == 'D') return 8;
  if (!tag.key) {
    const FieldSpec* f = find_field(table, tag.field);
    return f ? f->length : 1;
  }
  size_t longest = 1;
  for (size_t r = 1; r <= table.records.size(); ++r)
    longest = std::max(longest, key_source(table, tag, static_cast<int>(r)).size());
  return static_cast<int>(longest);
}

// The tag as the shared writer takes it, with the sizes settled.
koltwrite::MdxTagDef writer_tag(const DbfSpec& table, const MdxTag& tag) {
  koltwrite::MdxTagDef d;
  d.name = tag.name;
  d.expression = tag.expression;
  d.filter = tag.filter;
  d.type = tag.type;
  d.key_length = key_length_of(table, tag);
  d.descending = tag.descending;
  d.unique = tag.unique;
  d.max_keys = tag.max_keys;
  d.fill = tag.fill;
  d.entry_length = tag.entry_length;
  d.byte247 = tag.byte247;
  return d;
}

// The tag's entries in tag order (unique: the first record of each key only), in the
// checker's order: the fixtures must not depend on the comparators under test.
std::vector<koltwrite::Entry> sorted_entries(const DbfSpec& table, const MdxTag& tag, int key_length) {
  std::vector<koltwrite::Entry> entries;
  for (size_t r = 1; r <= table.records.size(); ++r) {
    RecordView view{table, static_cast<int>(r)};
    if (tag.admit && !tag.admit(view)) continue;
    entries.push_back({static_cast<uint32_t>(r),
                       koltcheck::key_from_text(tag.type, key_source(table, tag, static_cast<int>(r)), key_length)});
  }
  // Record numbers break ties, which makes the order total: std::sort is not stable, and the
  // unique step below relies on the lowest record number coming first among equal keys.
  auto before = [&](const koltwrite::Entry& a, const koltwrite::Entry& b) {
    int c = koltcheck::compare_keys(tag.type, tag.descending, a.key, b.key);
    return c != 0 ? c < 0 : a.record < b.record;
  };
  std::sort(entries.begin(), entries.end(), before);
  if (tag.unique) {
    // std::unique drops only neighbours, so this has to follow the sort. Keys A, B, A of records
    // 1, 2, 3 are sorted to A1, A3, B2 and leave A1, B2. Equality does not depend on direction,
    // hence the plain false for descending.
    auto equal = [&](const koltwrite::Entry& a, const koltwrite::Entry& b) {
      return koltcheck::compare_keys(tag.type, false, a.key, b.key) == 0;
    };
    entries.erase(std::unique(entries.begin(), entries.end(), equal), entries.end());
  }
  return entries;
}

}  // namespace

std::string RecordView::field(const std::string& name) const {
  if (number < 1 || static_cast<size_t>(number) > table.records.size()) return "";
  std::string bytes = record_bytes(table, table.records[static_cast<size_t>(number - 1)]);
  // Byte 0 of a record is the deletion mark, so fields start at 1. In the sample table NAME (6
  // bytes) is at 1, AMOUNT (8) at 7 and BORN at 15.
  size_t offset = 1;
  for (const auto& f : table.fields) {
    // The min keeps substr from throwing when the record's bytes end before the field; the result
    // is then empty or short.
    if (same_name(f.name, name)) return bytes.substr(std::min(offset, bytes.size()), static_cast<size_t>(f.length));
    offset += static_cast<size_t>(f.length);
  }
  return "";
}

std::string RecordView::trimmed(const std::string& name) const {
  std::string s = field(name);
  size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

bool RecordView::deleted() const {
  if (number < 1 || static_cast<size_t>(number) > table.records.size()) return false;
  const RecordSpec& r = table.records[static_cast<size_t>(number - 1)];
  // Raw bytes, when present, decide through their first byte, and the deleted flag is ignored.
  return r.raw.empty() ? r.deleted : r.raw[0] == '*';
}

static MdxTag field_tag(const std::string& name, const std::string& field, char type) {
  MdxTag t;
  t.name = name;
  t.expression = field;
  t.field = field;
  t.type = type;
  return t;
}

MdxTag char_tag(const std::string& name, const std::string& field) { return field_tag(name, field, 'C'); }
MdxTag numeric_tag(const std::string& name, const std::string& field) { return field_tag(name, field, 'N'); }
MdxTag date_tag(const std::string& name, const std::string& field) { return field_tag(name, field, 'D'); }
MdxTag logical_tag(const std::string& name, const std::string& field) {
  MdxTag t = field_tag(name, field, 'L');
  t.key_length = 2;
  // The field name is captured by value because the tag outlives the argument. The appended blank
  // fills the second byte of the key for a one-letter field.
  t.key = [field](const RecordView& r) { return r.field(field) + " "; };
  return t;
}

std::string mdx_path(const std::string& dbf_path) {
  size_t slash = dbf_path.find_last_of('/');
  size_t dot = dbf_path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "a.b/T" becomes "a.b/T.MDX", not "a.MDX".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return dbf_path + ".MDX";
  return dbf_path.substr(0, dot) + ".MDX";
}

// An empty result stands for "not admitted"; expected_entries relies on that to skip the record.
static std::string admitted_key(const DbfSpec& table, const MdxTag& tag, int record, int key_length) {
  RecordView view{table, record};
  if (tag.admit && !tag.admit(view)) return "";
  return koltcheck::key_from_text(tag.type, key_source(table, tag, record), key_length);
}

std::string tag_key(const DbfSpec& table, const MdxTag& tag, int record) {
  return admitted_key(table, tag, record, key_length_of(table, tag));
}

// The shared writer makes the file; fixtures add a free list (blocks after the trees,
// chained through their bytes 4-7) and raw patches.
std::string mdx_bytes(const DbfSpec& table, const MdxSpec& spec, MdxLayout* layout) {
  int units = std::max(spec.block_units, 1);
  std::vector<koltwrite::MdxTagDef> defs;
  std::vector<std::vector<koltwrite::Entry>> entries;
  for (const MdxTag& tag : spec.tags) {
    defs.push_back(writer_tag(table, tag));
    // The entries take the length just settled in the definition, so that the keys and the header
    // the writer makes from it agree.
    entries.push_back(sorted_entries(table, tag, defs.back().key_length));
  }
  koltwrite::MdxFile made = koltwrite::mdx_file(table.date, units, defs, entries, spec.change_counter, spec.production,
                                                     spec.aligned);
  MdxLayout out;
  out.block_bytes = static_cast<uint32_t>(spec.block_units) * 512;
  for (size_t i = 0; i < made.tags.size(); ++i) {
    MdxTagLayout t;
    t.header_block = made.tags[i].header_block;
    t.root = made.tags[i].tree.root;
    t.depth = made.tags[i].tree.depth;
    t.levels = made.tags[i].tree.levels;
    for (const koltwrite::Entry& e : entries[i]) {
      t.records.push_back(e.record);
      t.keys.push_back(e.key);
    }
    out.tags.push_back(std::move(t));
  }
  std::string& file = made.bytes;
  uint32_t next = made.next_free;
  // Block numbers count 512-byte units, not blocks. With next 40, units 2 and three free blocks
  // the list is 40, 42, 44, and next_free below becomes 46.
  for (int i = 0; i < spec.free_blocks; ++i) out.free_list.push_back(next + static_cast<uint32_t>(i * units));
  for (size_t i = 0; i < out.free_list.size(); ++i) {
    // Each pass appends one zeroed block and then links it to its successor, 0 ending the chain.
    // The link falls inside the new block because the file's length matches next_free before the
    // first pass.
    file.resize(file.size() + size_t(units) * 512, '\0');
    put_u32(file, size_t(out.free_list[i]) * 512 + 4, i + 1 < out.free_list.size() ? out.free_list[i + 1] : 0);
  }
  out.next_free = next + static_cast<uint32_t>(spec.free_blocks * units);
  put_u32(file, koltwrite::kMdxNextFreeAt, out.next_free);
  put_u32(file, koltwrite::kMdxFreeHeadAt, out.free_list.empty() ? 0 : out.free_list.front());
  // Patches come after the header fields and the free list, so they can overwrite both; a later
  // patch wins over an earlier one. One that reaches past the end grows the file with zero bytes.
  // The layout still describes the file as it was before them.
  for (const auto& p : spec.patches) {
    if (file.size() < p.first + p.second.size()) file.resize(p.first + p.second.size(), '\0');
    file.replace(p.first, p.second.size(), p.second);
  }
  if (layout) *layout = std::move(out);
  return file;
}

bool write_mdx(const std::string& path, const DbfSpec& table, const MdxSpec& spec, MdxLayout* layout) {
  return write_file(path, mdx_bytes(table, spec, layout));
}

bool write_table(const std::string& dbf_path, DbfSpec table, const MdxSpec& spec, MdxLayout* layout) {
  // The table is taken by value, so this change does not reach the caller's spec. If the data file
  // cannot be written, the index is not attempted.
  table.byte28 = 1;
  return write_dbf(dbf_path, table) && write_mdx(mdx_path(dbf_path), table, spec, layout);
}

std::vector<koltcheck::ExpectedTag> expected_entries(const DbfSpec& table, const MdxSpec& spec) {
  std::vector<koltcheck::ExpectedTag> out;
  for (const MdxTag& tag : spec.tags) {
    koltcheck::ExpectedTag want;
    // Cut to 10 characters and put in upper case, whatever the case in the spec.
    want.name = upper(tag.name.substr(0, 10));
    int key_length = key_length_of(table, tag);
    for (size_t r = 1; r <= table.records.size(); ++r) {
      std::string key = admitted_key(table, tag, static_cast<int>(r), key_length);
      if (!key.empty()) want.keys.emplace(static_cast<uint32_t>(r), key);
    }
    out.push_back(std::move(want));
  }
  return out;
}

/* Data file read back: 4-7 count (the file length decides), 8-9 header length,
   10-11 record length, descriptors of 32 bytes from 32 up to 0x0D: 0-10 name, 11 type,
   16 length (N/F) or 16-17 length, 17 decimals. */
DbfSpec read_dbf(const std::string& path) {
  std::string bytes = read_file(path);
  DbfSpec spec;
  // Too short for the fixed header part: the caller gets a default spec without fields or records.
  if (bytes.size() < 32) return spec;
  spec.version = static_cast<uint8_t>(bytes[0]);
  for (int i = 0; i < 3; ++i) spec.date[i] = static_cast<uint8_t>(bytes[1 + i]);
  spec.byte28 = static_cast<uint8_t>(bytes[28]);
  spec.byte29 = static_cast<uint8_t>(bytes[29]);
  size_t header_length = get_u16(bytes, 8), record_length = get_u16(bytes, 10);
  spec.header_length = static_cast<int>(header_length);
  spec.record_length = static_cast<int>(record_length);
  for (size_t d = 32; d + 32 <= header_length && d + 32 <= bytes.size() && bytes[d] != '\x0D'; d += 32) {
    FieldSpec f;
    f.name = bytes.substr(d, 11);
    // The name ends at its first zero byte; without one all 11 bytes are kept.
    f.name = f.name.substr(0, f.name.find('\0'));
    f.type = bytes[d + 11];
    bool numeric = f.type == 'N' || f.type == 'F';
    // Other types use both bytes as one low-first number: 0x2C 0x01 gives 300. For N and F the
    // second byte holds the decimals instead.
    f.length = numeric ? static_cast<unsigned char>(bytes[d + 16]) : get_u16(bytes, d + 16);
    f.decimals = numeric ? static_cast<unsigned char>(bytes[d + 17]) : 0;
    spec.fields.push_back(f);
  }
  // A record length of 0 would never advance, hence the guard. Trailing bytes shorter than a
  // record, such as an end-of-file mark, are left out.
  for (size_t at = header_length; record_length > 0 && at + record_length <= bytes.size(); at += record_length) {
    RecordSpec r;
    r.raw = bytes.substr(at, record_length);
    r.deleted = r.raw[0] == '*';
    spec.records.push_back(std::move(r));
  }
  // A second pass, because RecordView finds a record by its number in spec.records and so needs it
  // in place first.
  for (size_t i = 0; i < spec.records.size(); ++i) {
    RecordView view{spec, static_cast<int>(i + 1)};
    for (const auto& f : spec.fields) spec.records[i].values.push_back(view.trimmed(f.name));
  }
  return spec;
}

DbfSpec sample_table(int count) {
  DbfSpec t = make_dbf(0x03, {{"NAME", 'C', 6}, {"AMOUNT", 'N', 8, 2}, {"BORN", 'D', 8}});
  for (int i = 1; i <= count; ++i) {
    // The step 37 visits each k from 0 to count - 1 once as long as count is not a multiple of 37.
    // With count 100 the first three are 37, 74, 11; k = 37 gives R00037, 55.00 and 20170210.
    int k = (i * 37) % count;
    char name[16], amount[16], born[16];
    std::snprintf(name, sizeof name, "R%05d", k);
    // Runs from -37.50 to 60.00 in steps of 2.50, with zero at k % 40 = 15.
    std::snprintf(amount, sizeof amount, "%.2f", (k % 40 - 15) * 2.5);
    // Days stop at 28, so the date exists in every month. The three cycles meet again after 840,
    // so dates repeat only in tables of more than 840 records.
    std::snprintf(born, sizeof born, "%04d%02d%02d", 1980 + k % 40, 1 + k % 12, 1 + k % 28);
    RecordSpec r;
    r.values = {name, amount, born};
    t.records.push_back(r);
  }
  return t;
}

MdxSpec sample_tags(int max_keys) {
  MdxSpec spec;
  spec.tags = {char_tag("NAME", "NAME"), numeric_tag("AMOUNT", "AMOUNT"), date_tag("BORN", "BORN"),
               numeric_tag("BIG", "AMOUNT")};
  spec.tags[1].descending = true;
  spec.tags[2].unique = true;
  spec.tags[3].filter = "AMOUNT>20";
  // Must say the same as the stored filter text, which is not evaluated here. The lowest admitted
  // amount is 22.50, as 20.00 itself fails. std::stod throws on a blank AMOUNT, so each record
  // needs a number there.
  spec.tags[3].admit = [](const RecordView& r) { return std::stod(r.trimmed("AMOUNT")) > 20; };
  for (MdxTag& t : spec.tags) t.max_keys = max_keys;
  return spec;
}

std::string check_table(const std::string& dbf_path, const MdxSpec& spec, bool unique_may_lack) {
  DbfSpec table = read_dbf(dbf_path);
  std::vector<koltcheck::ExpectedTag> expected = expected_entries(table, spec);
  // Expected tags stand in the order of spec.tags, so one index serves both; tags that are not
  // unique never get the allowance.
  for (size_t i = 0; i < expected.size(); ++i) expected[i].allow_missing = unique_may_lack && spec.tags[i].unique;
  koltcheck::IndexReport report =
      koltcheck::check_index(mdx_path(dbf_path), static_cast<uint32_t>(table.records.size()), &expected);
  // An index these tests check holds exactly its records' entries: stale ones count too.
  std::string stale = report.stale_entries > 0 ? "stale: " + std::to_string(report.stale_entries) + " entries\n" : "";
  return koltcheck::problems_text(report) + stale;
}

}  // namespace fixture
