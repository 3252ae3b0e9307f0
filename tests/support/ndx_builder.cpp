/*
 * Turns a list of keys and record numbers into the bytes of an index file of 512-byte blocks.
 * Entries are brought to stored form and sorted, packed into leaves from block 1 on, and then
 * parent levels are added until a single node, the root, is left. Block numbers come from one
 * running counter, so children precede their parents in the file. Block 0 is filled in last,
 * because only then are the root and the next unused block known.
 */
#include "support/ndx_builder.h"

#include <algorithm>
#include <cstring>

#include "support/dbf_builder.h"

namespace fixture {

std::string ndx_number_key(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(bits >> (8 * i));
  return key;
}

std::string ndx_text_key(const std::string& text, int key_length) {
  std::string key = text.substr(0, static_cast<size_t>(key_length));
  key.resize(static_cast<size_t>(key_length), ' ');
  return key;
}

namespace {

// Reverses ndx_number_key so that numeric entries sort by value; the stored bytes have the low
// byte first, and comparing them as text would give another order.
double as_double(const std::string& key) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(key[i]);
  double v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

// A finished block as its parent needs it: the block number and the highest key anywhere below it,
// which becomes the separator.
struct Node {
  uint32_t block;
  std::string highest;
};

// Splits n items into groups of at most `size`, as even as possible.
std::vector<size_t> group_sizes(size_t n, size_t size) {
  // Rounds up, then the first n % groups groups take one item more: 7 items with size 3 give 3, 2,
  // 2.
  size_t groups = (n + size - 1) / size;
  std::vector<size_t> sizes(groups, n / groups);
  for (size_t i = 0; i < n % groups; ++i) sizes[i]++;
  return sizes;
}

}  // namespace

std::string ndx_bytes(const NdxSpec& spec) {
  int key_length = spec.key_length ? spec.key_length : (spec.numeric ? 8 : 10);
  // A 10-byte key gives (10 + 8 + 3) / 4 * 4 = 20 bytes per entry, hence 504 / 20 = 25 keys per
  // block.
  int entry_size = spec.entry_size ? spec.entry_size : (key_length + 8 + 3) / 4 * 4;
  int keys = spec.keys_per_block ? spec.keys_per_block : std::min(50, 504 / entry_size);
  int fill = spec.fill ? spec.fill : keys;
  auto entries = spec.entries;
  for (auto& e : entries)
    if (!spec.numeric) e.first = ndx_text_key(e.first, key_length);
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    if (spec.numeric) {
      double x = as_double(a.first), y = as_double(b.first);
      if (x != y) return x < y;
    } else if (a.first != b.first) {
      return a.first < b.first;  // std::string compares as unsigned char
    }
    return a.second < b.second;
  });
  std::string file(512, '\0');
  uint32_t next_block = 1;
  auto node_bytes = [&](uint32_t block) -> std::string& {
    if (file.size() < (block + 1) * 512) file.resize((block + 1) * 512, '\0');
    return file;
  };
  auto put_entry = [&](uint32_t block, int i, uint32_t child, uint32_t record, const std::string& key) {
    std::string& f = node_bytes(block);
    size_t at = block * 512 + 4 + static_cast<size_t>(i) * entry_size;
    put_u32(f, at, child);
    put_u32(f, at + 4, record);
    f.replace(at + 8, key.size(), key);
  };
  std::vector<Node> level;
  if (entries.empty()) {
    // An empty index still gets a root: one zeroed leaf with key count 0.
    node_bytes(next_block);
    level.push_back({next_block++, std::string(static_cast<size_t>(key_length), '\0')});
  } else {
    size_t at = 0;
    for (size_t size : group_sizes(entries.size(), static_cast<size_t>(fill))) {
      uint32_t block = next_block++;
      node_bytes(block);
      put_u16(file, block * 512, static_cast<uint16_t>(size));
      for (size_t i = 0; i < size; ++i, ++at) put_entry(block, static_cast<int>(i), 0, entries[at].second, entries[at].first);
      level.push_back({block, entries[at - 1].first});
    }
  }
  while (level.size() > 1) {
    std::vector<Node> up;
    size_t at = 0;
    // A parent holds one child more than keys, hence fill + 1. Seven entries with fill 3 make
    // leaves 1 to 3 and root block 4 with two keys.
    for (size_t size : group_sizes(level.size(), static_cast<size_t>(fill) + 1)) {
      uint32_t block = next_block++;
      node_bytes(block);
      put_u16(file, block * 512, static_cast<uint16_t>(size - 1));
      for (size_t i = 0; i < size; ++i, ++at) {
        const Node& child = level[at];
        // The last child gets only its block number; its highest key moves up as this node's own.
        if (i + 1 < size) put_entry(block, static_cast<int>(i), child.block, 0, child.highest);
        else put_u32(file, block * 512 + 4 + i * entry_size, child.block);
      }
      up.push_back({block, level[at - 1].highest});
    }
    level = up;
  }
  put_u32(file, 0, level[0].block);
  put_u32(file, 4, next_block);
  put_u32(file, 8, spec.version);
  put_u16(file, 12, static_cast<uint16_t>(key_length));
  put_u16(file, 14, static_cast<uint16_t>(keys));
  put_u16(file, 16, spec.numeric ? 1 : 0);
  put_u16(file, 18, static_cast<uint16_t>(entry_size));
  put_u16(file, 22, spec.unique ? 1 : 0);
  file.replace(24, std::min<size_t>(spec.expression.size(), 255), spec.expression.substr(0, 255));
  for (const auto& p : spec.patches) {
    // A patch may reach past the end; the gap is zero-filled.
    if (file.size() < p.first + p.second.size()) file.resize(p.first + p.second.size(), '\0');
    file.replace(p.first, p.second.size(), p.second);
  }
  return file;
}

bool write_ndx(const std::string& path, const NdxSpec& spec) { return write_file(path, ndx_bytes(spec)); }

}  // namespace fixture

