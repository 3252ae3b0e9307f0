#include "write/index_write.h"

#include <algorithm>
#include <cstring>

#include "engine4/index4.h"

namespace koltwrite {

void put16(std::string& b, size_t at, uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2, '\0');
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

uint32_t get16(const std::string& b, size_t at) {
  if (b.size() < at + 2) return 0;
  return uint32_t(static_cast<unsigned char>(b[at])) | uint32_t(static_cast<unsigned char>(b[at + 1])) << 8;
}

uint32_t get32(const std::string& b, size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }

namespace {

int round_up(int n, int multiple) { return (n + multiple - 1) / multiple * multiple; }

std::string padded(const std::string& text, size_t length) {
  std::string s = text.substr(0, length);
  s.resize(length, '\0');
  return s;
}

// Splits count items into the fewest groups of at most per_group, as even as possible
// (one empty group for no items: an empty tree is one empty leaf).
std::vector<size_t> group_sizes(size_t count, size_t per_group) {
  size_t groups = std::max<size_t>((count + per_group - 1) / per_group, 1);
  std::vector<size_t> sizes(groups, count / groups);
  for (size_t i = 0; i < count % groups; ++i) ++sizes[i];
  return sizes;
}

/* MDX block image (block size bytes):
     offset  size          meaning
     0       2             key count k
     2       6             zero
     8 + i*e e             entry i: 4-byte pointer (record in a leaf, child block in a
                           branch), the key, zero padding to the entry length e
   A leaf holds k entries and 0 in slot k's pointer; a branch k keys and k + 1 children,
   the last child's highest key written too where the slot fits the block. */
std::string mdx_block(const std::vector<Entry>& entries, bool leaf, const MdxGeometry& g, int block_bytes) {
  std::string image(static_cast<size_t>(block_bytes), '\0');
  size_t keys = leaf ? entries.size() : entries.size() - 1;
  put16(image, 0, static_cast<uint32_t>(keys));
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t at = kBlockEntries + i * static_cast<size_t>(g.entry_length);
    if (at + 4 > image.size()) break;
    put32(image, at, entries[i].record);
    if (at + 4 + static_cast<size_t>(g.key_length) <= image.size())
      image.replace(at + 4, static_cast<size_t>(g.key_length), entries[i].key);
  }
  image.resize(static_cast<size_t>(block_bytes));
  return image;
}

}  // namespace

MdxGeometry mdx_geometry(const MdxTagDef& tag, int block_bytes) {
  MdxGeometry g;
  g.key_length = tag.key_length > 0 ? tag.key_length : (tag.type == 'N' ? 12 : tag.type == 'D' ? 8 : 1);
  g.entry_length = tag.entry_length > 0 ? tag.entry_length : round_up(g.key_length + 4, 4);
  // Room for max_keys entries and the trailing pointer after them.
  int room = std::max((block_bytes - 12) / g.entry_length, 1);
  g.max_keys = tag.max_keys > 0 ? tag.max_keys : room;
  g.fill = std::min(tag.fill > 0 ? tag.fill : g.max_keys, room);
  return g;
}

namespace {

// Blocks of a tree built by grouping: leaves of at most fill entries, branches of at most
// fill + 1 children, up to one root.
size_t tree_blocks(size_t entries, size_t fill) {
  size_t level = group_sizes(entries, fill).size(), total = level;
  while (level > 1) {
    level = group_sizes(level, fill + 1).size();
    total += level;
  }
  return total;
}

}  // namespace

size_t mdx_tree_blocks(const MdxGeometry& g, size_t entries) { return tree_blocks(entries, static_cast<size_t>(g.fill)); }

uint32_t mdx_build_tree(const MdxGeometry& g, const std::vector<Entry>& entries, int units, uint32_t* next,
                        Blocks* blocks, MdxTree* tree) {
  auto take = [&]() {
    uint32_t n = *next;
    *next += static_cast<uint32_t>(units);
    return n;
  };
  return mdx_build_tree(g, entries, units, take, blocks, tree);
}

uint32_t mdx_build_tree(const MdxGeometry& g, const std::vector<Entry>& entries, int units, const TakeBlock& take_number,
                        Blocks* blocks, MdxTree* tree) {
  int block_bytes = units * 512;
  auto take = [&](std::string image) {
    uint32_t n = take_number();
    blocks->emplace_back(n, std::move(image));
    return n;
  };
  std::vector<std::vector<uint32_t>> levels(1);
  std::vector<Entry> children;  // (block, its highest key) of the level just built
  size_t at = 0;
  for (size_t size : group_sizes(entries.size(), static_cast<size_t>(g.fill))) {
    std::vector<Entry> part(entries.begin() + static_cast<long>(at), entries.begin() + static_cast<long>(at + size));
    at += size;
    uint32_t n = take(mdx_block(part, true, g, block_bytes));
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
      uint32_t n = take(mdx_block(part, false, g, block_bytes));
      levels.back().push_back(n);
      parents.push_back({n, part.back().key});
    }
    children = std::move(parents);
  }
  if (tree != nullptr) {
    tree->levels.assign(levels.rbegin(), levels.rend());
    tree->depth = static_cast<int>(levels.size());
    tree->root = children.front().record;
  }
  return children.front().record;
}

/* Tag header (982 bytes at its block, the rest of its blocks zero):
     offset  size  meaning
     0       4     root block
     8       1     options: 0x08 descending
     9       1     key type 'C', 'N' or 'D'
     12      2     key length
     14      2     maximum keys in a block
     18      2     entry length
     22      2     unique: 0x4000 (byte 23 = 0x40)
     24      220   key expression, zero-padded
     246     1     zero
     247     1     1 when a filter is stored
     762     220   filter expression, zero-padded */
std::string mdx_tag_header(const MdxTagDef& tag, const MdxGeometry& g, uint32_t root, int block_bytes) {
  std::string h(static_cast<size_t>(std::max(block_bytes, 1024)), '\0');
  put32(h, 0, root);
  h[8] = static_cast<char>(tag.descending ? 0x08 : 0);
  h[9] = tag.type;
  put16(h, 12, static_cast<uint32_t>(g.key_length));
  put16(h, 14, static_cast<uint32_t>(g.max_keys));
  put16(h, 18, static_cast<uint32_t>(g.entry_length));
  put16(h, 22, tag.unique ? 0x4000 : 0);
  h.replace(kTagKeyExpression, kTagTextRoom, padded(tag.expression, kTagTextRoom));
  h[247] = static_cast<char>(tag.byte247 >= 0 ? tag.byte247 : (tag.filter.empty() ? 0 : 1));
  h.replace(kTagFilter, kTagTextRoom, padded(tag.filter, kTagTextRoom));
  return h;
}

/* File header (bytes 0-543, the rest zero), then the tag table:
     offset  size  meaning
     0       1     version 2
     1       3     date (year - 1900, month, day)
     20      2     block size in 512-byte units
     22      2     block size in bytes
     24      1     production index flag
     26      1     tag table entry length (32)
     28      4     tags
     32      4     next free block: the file's length in 512-byte units
     36      4     head of the freed-block list (0 none); a freed block holds the next
                   one at its bytes 4-7
     44      3     date
     48      4     change counter
   Tag table entry (32 bytes at 544 + 32 i): 0-3 tag header block, 4-14 name, 20 key type.
   Aligned (what this writer makes for users): the first block after the tag table is the
   first multiple of the block units from 4 on, and every block number is such a
   multiple. Unaligned (as other programs write them): blocks follow the tag table at unit
   4 in steps of the block size, a tag header taking one block (two units for 512-byte
   blocks). */
MdxFile mdx_file(const uint8_t date[3], int units, const std::vector<MdxTagDef>& tags,
                 const std::vector<std::vector<Entry>>& entries, uint32_t change_counter, uint8_t production,
                 bool aligned) {
  units = std::max(units, 1);
  int block_bytes = units * 512;
  MdxFile out;
  uint32_t next = static_cast<uint32_t>(aligned ? round_up(4, units) : 4);
  int header_units = aligned ? round_up(2, units) : std::max(units, 2);  // a tag header takes 982 bytes
  for (size_t i = 0; i < tags.size(); ++i) {
    MdxTagPlace place;
    place.header_block = next;
    next += static_cast<uint32_t>(header_units);
    out.tags.push_back(place);
  }
  Blocks blocks;
  std::vector<std::string> headers;
  for (size_t i = 0; i < tags.size(); ++i) {
    MdxGeometry g = mdx_geometry(tags[i], block_bytes);
    static const std::vector<Entry> none;
    uint32_t root = mdx_build_tree(g, i < entries.size() ? entries[i] : none, units, &next, &blocks, &out.tags[i].tree);
    headers.push_back(mdx_tag_header(tags[i], g, root, block_bytes));
  }
  out.next_free = next;
  std::string& file = out.bytes;
  file.assign(size_t(next) * 512, '\0');
  file[0] = 2;
  for (int i = 0; i < 3; ++i) file[1 + i] = file[44 + i] = static_cast<char>(date[i]);
  put16(file, 20, static_cast<uint32_t>(units));
  put16(file, 22, static_cast<uint32_t>(block_bytes));
  file[24] = static_cast<char>(production);
  file[26] = static_cast<char>(kMdxTagEntry);
  put32(file, kMdxTagCountAt, static_cast<uint32_t>(tags.size()));
  put32(file, kMdxNextFreeAt, next);
  put32(file, kMdxCounterAt, change_counter);
  for (size_t i = 0; i < tags.size() && i < static_cast<size_t>(kMdxMaxTags); ++i) {
    size_t entry = kMdxTagTable + i * kMdxTagEntry;
    put32(file, entry, out.tags[i].header_block);
    file.replace(entry + 4, 11, padded(tags[i].name.substr(0, 10), 11));
    file[entry + 20] = tags[i].type;
    file.replace(size_t(out.tags[i].header_block) * 512, headers[i].size(), headers[i]);
  }
  for (const auto& [block, image] : blocks) file.replace(size_t(block) * 512, image.size(), image);
  return out;
}

// ---- NDX ----

NdxGeometry ndx_geometry(const NdxDef& def) {
  NdxGeometry g;
  g.key_length = def.key_length ? def.key_length : (def.numeric ? 8 : 10);
  g.entry_size = def.entry_size ? def.entry_size : (g.key_length + 8 + 3) / 4 * 4;
  // Entries of a full branch plus the child pointer after them fit behind the count.
  g.keys_per_block = def.keys_per_block ? def.keys_per_block : std::min(50, (kNdxBlock - 8) / g.entry_size);
  g.fill = def.fill ? def.fill : g.keys_per_block;
  return g;
}

/* NDX node (512 bytes at block n × 512):
     offset        size  meaning
     0             2     key count k
     2             2     zero
     4 + i*s       s     entry i: 4-byte child block (0 in a leaf), 4-byte record
                         number, the key, padding to the entry size s
   A branch holds k keys and k + 1 children; entry k holds only the child. */
size_t ndx_tree_blocks(const NdxGeometry& g, size_t entries) { return tree_blocks(entries, static_cast<size_t>(g.fill)); }

uint32_t ndx_build_tree(const NdxGeometry& g, const std::vector<Entry>& entries, const TakeBlock& take, Blocks* blocks) {
  auto node = [&]() {
    blocks->emplace_back(take(), std::string(kNdxBlock, '\0'));
    return &blocks->back();
  };
  auto put_entry = [&](std::string& image, size_t i, uint32_t child, uint32_t record, const std::string& key) {
    size_t at = 4 + i * static_cast<size_t>(g.entry_size);
    put32(image, at, child);
    put32(image, at + 4, record);
    image.replace(at + 8, key.size(), key);
  };
  std::vector<Entry> level;  // (node, its highest key)
  size_t at = 0;
  for (size_t size : group_sizes(entries.size(), static_cast<size_t>(g.fill))) {
    auto* n = node();
    put16(n->second, 0, static_cast<uint32_t>(size));
    for (size_t i = 0; i < size; ++i, ++at) put_entry(n->second, i, 0, entries[at].record, entries[at].key);
    level.push_back({n->first, size ? entries[at - 1].key : std::string(static_cast<size_t>(g.key_length), '\0')});
  }
  while (level.size() > 1) {
    std::vector<Entry> up;
    at = 0;
    for (size_t size : group_sizes(level.size(), static_cast<size_t>(g.fill) + 1)) {
      auto* n = node();
      put16(n->second, 0, static_cast<uint32_t>(size - 1));
      for (size_t i = 0; i < size; ++i, ++at) {
        if (i + 1 < size) put_entry(n->second, i, level[at].record, 0, level[at].key);
        else put32(n->second, 4 + i * static_cast<size_t>(g.entry_size), level[at].record);
      }
      up.push_back({n->first, level[at - 1].key});
    }
    level = std::move(up);
  }
  return level.front().record;
}

/* NDX header (block 0):
     offset  size  meaning
     0       4     root block
     4       4     next free block: the number of blocks in the file
     8       4     change counter
     12      2     key length
     14      2     maximum keys in a node
     16      2     0 character keys, 1 numeric (8-byte doubles)
     18      2     entry size
     22      2     unique
     24      256   key expression, zero-terminated */
std::string ndx_header(const NdxDef& def, const NdxGeometry& g, uint32_t root, uint32_t next_free) {
  std::string h(kNdxBlock, '\0');
  put32(h, 0, root);
  put32(h, 4, next_free);
  put32(h, 8, def.version);
  put16(h, 12, static_cast<uint32_t>(g.key_length));
  put16(h, 14, static_cast<uint32_t>(g.keys_per_block));
  put16(h, 16, def.numeric ? 1 : 0);
  put16(h, 18, static_cast<uint32_t>(g.entry_size));
  put16(h, 22, def.unique ? 1 : 0);
  h.replace(24, std::min<size_t>(def.expression.size(), kNdxMaxExpression),
            def.expression.substr(0, kNdxMaxExpression));
  return h;
}

std::string ndx_file(const NdxDef& def, const std::vector<Entry>& entries) {
  NdxGeometry g = ndx_geometry(def);
  uint32_t next = 1;
  Blocks blocks;
  uint32_t root = ndx_build_tree(g, entries, [&]() { return next++; }, &blocks);
  std::string file = ndx_header(def, g, root, next);
  file.resize(size_t(next) * kNdxBlock, '\0');
  for (const auto& [block, image] : blocks) file.replace(size_t(block) * kNdxBlock, image.size(), image);
  return file;
}

// ---- Order ----

namespace {

int16_t compare_mdx(char type, const std::string& a, const std::string& b) {
  int16_t length = static_cast<int16_t>(std::min(a.size(), b.size()));
  if (type == 'N') return C4BCD_CMP(a.data(), b.data(), length);
  if (type == 'D') return T4CMP_DOUB(a.data(), b.data(), length);
  return U4MEMCMP(a.data(), b.data(), length);
}

double ndx_double(const std::string& key) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(key[static_cast<size_t>(i)]);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

int compare_ndx(bool numeric, const std::string& a, const std::string& b) {
  if (!numeric) return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  double d = ndx_double(a) - ndx_double(b);
  return d > 1e-13 ? 1 : d >= -1e-13 ? 0 : -1;
}

template <typename Compare>
void sort_unique(bool unique, std::vector<Entry>* entries, Compare compare) {
  std::stable_sort(entries->begin(), entries->end(), [&](const Entry& a, const Entry& b) {
    int c = compare(a.key, b.key);
    return c != 0 ? c < 0 : a.record < b.record;
  });
  if (unique) {
    auto equal = [&](const Entry& a, const Entry& b) { return compare(a.key, b.key) == 0; };
    entries->erase(std::unique(entries->begin(), entries->end(), equal), entries->end());
  }
}

}  // namespace

void sort_mdx_entries(char type, bool descending, bool unique, std::vector<Entry>* entries) {
  sort_unique(unique, entries, [&](const std::string& a, const std::string& b) {
    int c = compare_mdx(type, a, b);
    return descending ? -c : c;
  });
}

void sort_ndx_entries(bool numeric, bool unique, std::vector<Entry>* entries) {
  sort_unique(unique, entries, [&](const std::string& a, const std::string& b) { return compare_ndx(numeric, a, b); });
}

}  // namespace koltwrite
