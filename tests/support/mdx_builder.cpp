#include "support/mdx_builder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace fixture {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool same_name(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

int round_up(int n, int multiple) { return (n + multiple - 1) / multiple * multiple; }

// One entry of a block: the pointer (record number or child block) and the key.
struct Entry {
  uint32_t pointer;
  std::string key;
};

// The tag's sizes once defaults are settled.
struct Geometry {
  int key_length;
  int entry_length;
  int max_keys;
  int fill;
};

const FieldSpec* find_field(const DbfSpec& table, const std::string& name) {
  for (const auto& f : table.fields)
    if (same_name(f.name, name)) return &f;
  return nullptr;
}

std::string key_source(const DbfSpec& table, const MdxTag& tag, int record) {
  RecordView view{table, record};
  return tag.key ? tag.key(view) : view.field(tag.field);
}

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

Geometry geometry(const DbfSpec& table, const MdxTag& tag, int block_bytes) {
  Geometry g;
  g.key_length = key_length_of(table, tag);
  g.entry_length = tag.entry_length > 0 ? tag.entry_length : round_up(g.key_length + 4, 4);
  // Room for max_keys entries and the trailing pointer after them.
  int room = std::max((block_bytes - 12) / g.entry_length, 1);
  g.max_keys = tag.max_keys > 0 ? tag.max_keys : room;
  g.fill = std::min(tag.fill > 0 ? tag.fill : g.max_keys, room);
  return g;
}

// Splits count items into the fewest groups of at most per_group, as even as possible.
std::vector<size_t> group_sizes(size_t count, size_t per_group) {
  size_t groups = std::max<size_t>((count + per_group - 1) / per_group, 1);
  std::vector<size_t> sizes(groups, count / groups);
  for (size_t i = 0; i < count % groups; ++i) ++sizes[i];
  return sizes;
}

/* Block image: 0-1 key count k, 2-7 zero, from 8 the entries of entry length: 4-byte
   pointer, key, zero padding. Slot k: 0 in a leaf, the last child in a branch (with that
   child's highest key when the slot fits the block). */
std::string block_image(const std::vector<Entry>& entries, bool leaf, const Geometry& g, int block_bytes) {
  std::string image(static_cast<size_t>(block_bytes), '\0');
  size_t keys = leaf ? entries.size() : entries.size() - 1;
  put_u16(image, 0, static_cast<uint16_t>(keys));
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t at = kBlockEntries + i * static_cast<size_t>(g.entry_length);
    put_u32(image, at, entries[i].pointer);
    if (at + 4 + static_cast<size_t>(g.key_length) <= image.size())
      image.replace(at + 4, static_cast<size_t>(g.key_length), entries[i].key);
  }
  image.resize(static_cast<size_t>(block_bytes));
  return image;
}

std::string padded(const std::string& text, size_t length) {
  std::string s = text.substr(0, length);
  s.resize(length, '\0');
  return s;
}

struct Builder {
  const DbfSpec& table;
  const MdxSpec& spec;
  int units;
  int block_bytes;
  uint32_t next = 0;                                   // next block number to hand out
  std::vector<std::pair<uint32_t, std::string>> blocks;  // block number, image

  uint32_t take(std::string image) {
    uint32_t n = next;
    next += static_cast<uint32_t>(units);
    blocks.emplace_back(n, std::move(image));
    return n;
  }

  // The tag's entries in tag order (unique: the first record of each key only).
  std::vector<Entry> sorted_entries(const MdxTag& tag, const Geometry& g) {
    std::vector<Entry> entries;
    for (size_t r = 1; r <= table.records.size(); ++r) {
      RecordView view{table, static_cast<int>(r)};
      if (tag.admit && !tag.admit(view)) continue;
      entries.push_back({static_cast<uint32_t>(r),
                         koltcheck::key_from_text(tag.type, key_source(table, tag, static_cast<int>(r)),
                                                  g.key_length)});
    }
    auto before = [&](const Entry& a, const Entry& b) {
      int c = koltcheck::compare_keys(tag.type, tag.descending, a.key, b.key);
      return c != 0 ? c < 0 : a.pointer < b.pointer;
    };
    std::sort(entries.begin(), entries.end(), before);
    if (tag.unique) {
      auto equal = [&](const Entry& a, const Entry& b) {
        return koltcheck::compare_keys(tag.type, false, a.key, b.key) == 0;
      };
      entries.erase(std::unique(entries.begin(), entries.end(), equal), entries.end());
    }
    return entries;
  }

  // Builds the tree bottom-up; returns the root.
  uint32_t build_tree(const MdxTag& tag, const Geometry& g, MdxTagLayout& layout) {
    std::vector<Entry> entries = sorted_entries(tag, g);
    for (const Entry& e : entries) {
      layout.records.push_back(e.pointer);
      layout.keys.push_back(e.key);
    }
    std::vector<std::vector<uint32_t>> levels(1);
    std::vector<Entry> children;  // (block, its highest key) of the level just built
    size_t at = 0;
    for (size_t size : group_sizes(entries.size(), static_cast<size_t>(g.fill))) {
      std::vector<Entry> part(entries.begin() + static_cast<long>(at), entries.begin() + static_cast<long>(at + size));
      at += size;
      uint32_t n = take(block_image(part, true, g, block_bytes));
      levels.back().push_back(n);
      children.push_back({n, part.empty() ? std::string(static_cast<size_t>(g.key_length), '\0') : part.back().key});
    }
    while (children.size() > 1) {
      levels.emplace_back();
      std::vector<Entry> parents;
      at = 0;
      for (size_t size : group_sizes(children.size(), static_cast<size_t>(g.fill) + 1)) {
        std::vector<Entry> part(children.begin() + static_cast<long>(at), children.begin() + static_cast<long>(at + size));
        at += size;
        uint32_t n = take(block_image(part, false, g, block_bytes));
        levels.back().push_back(n);
        parents.push_back({n, part.back().key});
      }
      children = std::move(parents);
    }
    layout.levels.assign(levels.rbegin(), levels.rend());
    layout.depth = static_cast<int>(levels.size());
    layout.root = children.front().pointer;
    return layout.root;
  }

  /* Tag header (982 bytes at its block):
     0-3 root | 8 options (0x08 descending) | 9 key type | 12-13 key length |
     14-15 maximum keys | 18-19 entry length | 22-23 unique (0x4000: byte 23 = 0x40) |
     24-243 key expression | 246 zero | 247 filter note | 762-981 filter expression. */
  std::string tag_header(const MdxTag& tag, const Geometry& g, uint32_t root) {
    std::string h(static_cast<size_t>(std::max(block_bytes, 1024)), '\0');
    put_u32(h, 0, root);
    h[8] = static_cast<char>(tag.descending ? 0x08 : 0);
    h[9] = tag.type;
    put_u16(h, 12, static_cast<uint16_t>(g.key_length));
    put_u16(h, 14, static_cast<uint16_t>(g.max_keys));
    put_u16(h, 18, static_cast<uint16_t>(g.entry_length));
    put_u16(h, 22, tag.unique ? 0x4000 : 0);
    h.replace(kTagKeyExpression, 220, padded(tag.expression, 220));
    h[247] = static_cast<char>(tag.byte247 >= 0 ? tag.byte247 : (tag.filter.empty() ? 0 : 1));
    h.replace(kTagFilter, 220, padded(tag.filter, 220));
    return h;
  }
};

}  // namespace

std::string RecordView::field(const std::string& name) const {
  if (number < 1 || static_cast<size_t>(number) > table.records.size()) return "";
  std::string bytes = record_bytes(table, table.records[static_cast<size_t>(number - 1)]);
  size_t offset = 1;
  for (const auto& f : table.fields) {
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
  t.key = [field](const RecordView& r) { return r.field(field) + " "; };
  return t;
}

std::string mdx_path(const std::string& dbf_path) {
  size_t slash = dbf_path.find_last_of('/');
  size_t dot = dbf_path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return dbf_path + ".MDX";
  return dbf_path.substr(0, dot) + ".MDX";
}

static std::string admitted_key(const DbfSpec& table, const MdxTag& tag, int record, int key_length) {
  RecordView view{table, record};
  if (tag.admit && !tag.admit(view)) return "";
  return koltcheck::key_from_text(tag.type, key_source(table, tag, record), key_length);
}

std::string tag_key(const DbfSpec& table, const MdxTag& tag, int record) {
  return admitted_key(table, tag, record, key_length_of(table, tag));
}

/* File header (bytes 0-543, the rest zero):
   0 version 2 | 1-3 date (year - 1900, month, day) | 20-21 block units | 22-23 block bytes |
   24 production | 26 tag-table entry length (32) | 28-31 tags | 32-35 next free block |
   36-39 free-list head | 44-46 date | 48-51 change counter.
   Tag table entry (32 bytes at 544 + 32 i): 0-3 tag header block | 4-14 name | 20 key type. */
std::string mdx_bytes(const DbfSpec& table, const MdxSpec& spec, MdxLayout* layout) {
  int units = std::max(spec.block_units, 1);
  Builder b{table, spec, units, units * 512, 0, {}};
  MdxLayout out;
  out.block_bytes = static_cast<uint32_t>(spec.block_units) * 512;
  // Aligned: every block a multiple of the units. Otherwise blocks start right after the
  // tag table, each tag header taking one block (two units for 512-byte blocks).
  b.next = static_cast<uint32_t>(spec.aligned ? round_up(4, units) : 4);
  int header_units = spec.aligned ? round_up(2, units) : std::max(units, 2);  // a tag header takes 982 bytes
  std::vector<Geometry> shapes;
  for (size_t i = 0; i < spec.tags.size(); ++i) {
    MdxTagLayout t;
    t.header_block = b.next;
    b.next += static_cast<uint32_t>(header_units);
    out.tags.push_back(t);
    shapes.push_back(geometry(table, spec.tags[i], b.block_bytes));
  }
  std::vector<std::string> headers;
  for (size_t i = 0; i < spec.tags.size(); ++i) {
    uint32_t root = b.build_tree(spec.tags[i], shapes[i], out.tags[i]);
    headers.push_back(b.tag_header(spec.tags[i], shapes[i], root));
  }
  for (int i = 0; i < spec.free_blocks; ++i) out.free_list.push_back(b.next + static_cast<uint32_t>(i * units));
  for (size_t i = 0; i < out.free_list.size(); ++i) {
    std::string image(static_cast<size_t>(b.block_bytes), '\0');
    put_u32(image, 4, i + 1 < out.free_list.size() ? out.free_list[i + 1] : 0);
    b.take(image);
  }
  out.next_free = b.next;

  std::string file(size_t(b.next) * 512, '\0');
  file[0] = 2;
  for (int i = 0; i < 3; ++i) file[1 + i] = file[44 + i] = static_cast<char>(table.date[i]);
  put_u16(file, 20, static_cast<uint16_t>(spec.block_units));
  put_u16(file, 22, static_cast<uint16_t>(spec.block_units * 512));
  file[24] = static_cast<char>(spec.production);
  file[26] = static_cast<char>(kMdxTagEntry);
  put_u32(file, 28, static_cast<uint32_t>(spec.tags.size()));
  put_u32(file, 32, out.next_free);
  put_u32(file, 36, out.free_list.empty() ? 0 : out.free_list.front());
  put_u32(file, 48, spec.change_counter);
  for (size_t i = 0; i < spec.tags.size() && i < 47; ++i) {
    size_t entry = kMdxTagTable + i * kMdxTagEntry;
    put_u32(file, entry, out.tags[i].header_block);
    file.replace(entry + 4, 11, padded(spec.tags[i].name.substr(0, 10), 11));
    file[entry + 20] = spec.tags[i].type;
    size_t at = size_t(out.tags[i].header_block) * 512;
    file.replace(at, headers[i].size(), headers[i]);
  }
  for (const auto& [block, image] : b.blocks) file.replace(size_t(block) * 512, image.size(), image);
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
  table.byte28 = 1;
  return write_dbf(dbf_path, table) && write_mdx(mdx_path(dbf_path), table, spec, layout);
}

std::vector<koltcheck::ExpectedTag> expected_entries(const DbfSpec& table, const MdxSpec& spec) {
  std::vector<koltcheck::ExpectedTag> out;
  for (const MdxTag& tag : spec.tags) {
    koltcheck::ExpectedTag want;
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
    f.name = f.name.substr(0, f.name.find('\0'));
    f.type = bytes[d + 11];
    bool numeric = f.type == 'N' || f.type == 'F';
    f.length = numeric ? static_cast<unsigned char>(bytes[d + 16]) : get_u16(bytes, d + 16);
    f.decimals = numeric ? static_cast<unsigned char>(bytes[d + 17]) : 0;
    spec.fields.push_back(f);
  }
  for (size_t at = header_length; record_length > 0 && at + record_length <= bytes.size(); at += record_length) {
    RecordSpec r;
    r.raw = bytes.substr(at, record_length);
    r.deleted = r.raw[0] == '*';
    spec.records.push_back(std::move(r));
  }
  for (size_t i = 0; i < spec.records.size(); ++i) {
    RecordView view{spec, static_cast<int>(i + 1)};
    for (const auto& f : spec.fields) spec.records[i].values.push_back(view.trimmed(f.name));
  }
  return spec;
}

DbfSpec sample_table(int count) {
  DbfSpec t = make_dbf(0x03, {{"NAME", 'C', 6}, {"AMOUNT", 'N', 8, 2}, {"BORN", 'D', 8}});
  for (int i = 1; i <= count; ++i) {
    int k = (i * 37) % count;
    char name[16], amount[16], born[16];
    std::snprintf(name, sizeof name, "R%05d", k);
    std::snprintf(amount, sizeof amount, "%.2f", (k % 40 - 15) * 2.5);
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
  spec.tags[3].admit = [](const RecordView& r) { return std::stod(r.trimmed("AMOUNT")) > 20; };
  for (MdxTag& t : spec.tags) t.max_keys = max_keys;
  return spec;
}

std::string check_table(const std::string& dbf_path, const MdxSpec& spec, bool unique_may_lack) {
  DbfSpec table = read_dbf(dbf_path);
  std::vector<koltcheck::ExpectedTag> expected = expected_entries(table, spec);
  for (size_t i = 0; i < expected.size(); ++i) expected[i].allow_missing = unique_may_lack && spec.tags[i].unique;
  koltcheck::IndexReport report =
      koltcheck::check_index(mdx_path(dbf_path), static_cast<uint32_t>(table.records.size()), &expected);
  return koltcheck::problems_text(report);
}

}  // namespace fixture
