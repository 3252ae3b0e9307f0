/*
 * Walks the tree held in the bytes of an index file and collects what breaks its rules as lines of
 * text in an NdxReport. check_ndx loads the file and hands the bytes to check_ndx_bytes, which
 * fills the report from the header and stops there if the geometry is unusable, because entry
 * offsets are computed from it. A Walker then descends from the root and appends leaf keys and
 * record numbers to the report in tree order. The later steps need that walk finished: leaked
 * nodes are those absent from its seen set, and expected keys are compared with the entries it
 * gathered.
 */
#include "check/ndx_check.h"

#include "check/check_bytes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace koltcheck {

namespace {

struct Walker {
  const std::string& file;
  NdxReport& report;
  uint32_t record_count;
  std::set<uint32_t> seen;
  int leaf_depth = -1;
  // Entries are compared with the records afterwards: one beyond the table may be stale.
  bool judged_later = false;
  std::vector<std::string> stale;  // what stale entries were found, for a damaged report

  // Character keys compare byte by byte over their full length, so an expected key must already be
  // padded to key_length. Numeric keys within 1e-13 count as equal (2.0 and 2.00000000000005), and
  // a NaN equals another NaN and sorts above numbers.
  int compare(const std::string& a, const std::string& b) const {
    if (!report.numeric) return a < b ? -1 : (a == b ? 0 : 1);
    double x = le_double_at(a, 0), y = le_double_at(b, 0);
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) ? (std::isnan(y) ? 0 : 1) : -1;
    if (x - y > 1e-13) return 1;
    if (x - y >= -1e-13) return 0;
    return -1;
  }

  // The cap of 50 keeps a badly damaged file from flooding the report; the list is not empty by
  // then, so sound() is false whatever is dropped.
  void problem(const std::string& text) {
    if (report.problems.size() < 50) report.problems.push_back(text);
  }

  std::string key_at(size_t at) const { return file.substr(at + 8, static_cast<size_t>(report.key_length)); }

  // Walks node `block`; fills lowest/highest with the subtree's extreme keys. False when
  // the subtree has no key.
  bool walk(uint32_t block, int depth, bool is_root, std::string& lowest, std::string& highest) {
    std::ostringstream where;
    where << "node " << block;
    // Block 0 is the header, so nodes start at 1, and the whole 512 bytes must lie in the file
    // before any of them is read.
    if (block < 1 || block >= report.next_free || (static_cast<size_t>(block) + 1) * 512 > file.size()) {
      problem(where.str() + ": outside the file");
      return false;
    }
    // A child number pointing back up the tree would otherwise recurse in a circle. The set also
    // limits the walk to one visit per block.
    if (!seen.insert(block).second) {
      problem(where.str() + ": reached twice");
      return false;
    }
    if (depth > 40) {
      problem(where.str() + ": tree deeper than 40 levels");
      return false;
    }
    size_t base = static_cast<size_t>(block) * 512;
    uint32_t count = le16_at(file, base);
    // Must come before any entry past the first is read: the header check only guarantees that
    // keys_per_block entries and one more child number fit in the node.
    if (count > static_cast<uint32_t>(report.keys_per_block)) {
      problem(where.str() + ": key count " + std::to_string(count) + " above the node capacity");
      return false;
    }
    auto entry = [&](uint32_t i) { return base + 4 + static_cast<size_t>(i) * report.entry_size; };
    bool leaf = le32_at(file, entry(0)) == 0;
    if (leaf) {
      if (leaf_depth < 0) leaf_depth = depth;
      else if (leaf_depth != depth) problem(where.str() + ": leaf at another depth");
      if (count == 0) {
        if (!is_root) problem(where.str() + ": empty leaf below the root");
        return false;
      }
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t record = le32_at(file, entry(i) + 4);
        std::string key = key_at(entry(i));
        // The last key may come from the previous leaf, so order is checked across nodes too.
        // Equal keys need rising record numbers, which makes the same pair given twice a problem.
        if (!report.keys.empty()) {
          int c = compare(report.keys.back(), key);
          if (c > 0 || (c == 0 && report.records.back() >= record))
            problem(where.str() + ": entry " + std::to_string(i) + " (record " + std::to_string(record) + ") out of order");
        }
        if (record < 1 || (record_count && record > record_count)) {
          std::string text = where.str() + ": record number " + std::to_string(record) + " out of range";
          if (record >= 1 && judged_later) stale.push_back(text);
          else problem(text);
        }
        // Kept even when reported above, since later entries are compared with it. The two vectors
        // grow together and share their index.
        report.records.push_back(record);
        report.keys.push_back(key);
      }
      // This leaf has just appended count keys, so its first one is count places from the end.
      lowest = report.keys[report.keys.size() - count];
      highest = report.keys.back();
      return true;
    }
    bool any = false;
    // An inner node has count separators but count + 1 children, hence the <=. A separator equal
    // to a key on either side is accepted.
    for (uint32_t i = 0; i <= count; ++i) {
      uint32_t child = le32_at(file, entry(i));
      std::string low, high;
      if (!walk(child, depth + 1, false, low, high)) continue;
      if (i < count) {
        std::string separator = key_at(entry(i));
        if (compare(high, separator) > 0) problem(where.str() + ": separator " + std::to_string(i) + " below its child's keys");
      }
      if (i > 0) {
        std::string separator = key_at(entry(i - 1));
        if (compare(low, separator) < 0) problem(where.str() + ": child " + std::to_string(i) + " holds keys below the separator before it");
      }
      if (!any) lowest = low;
      highest = high;
      any = true;
    }
    return any;
  }
};

}  // namespace

NdxReport check_ndx_bytes(const std::string& file, uint32_t record_count,
                          const std::map<uint32_t, std::string>* expected) {
  NdxReport report;
  if (file.size() < 512) {
    report.problems.push_back("file shorter than the header block");
    return report;
  }
  report.root = le32_at(file, 0);
  report.next_free = le32_at(file, 4);
  report.change_counter = le32_at(file, 8);
  report.key_length = static_cast<int>(le16_at(file, 12));
  report.keys_per_block = static_cast<int>(le16_at(file, 14));
  report.numeric = le16_at(file, 16) != 0;
  report.entry_size = static_cast<int>(le16_at(file, 18));
  report.unique = le16_at(file, 22) != 0;
  size_t end = file.find('\0', 24);
  if (end == std::string::npos || end > 24 + 255) report.problems.push_back("key expression not terminated");
  else report.expression = file.substr(24, end - 24);
  // The 504 is the 512-byte node less the 4 bytes before the entries and the 4 of the last child
  // number. With entry_size 20, 25 keys take 500 bytes and pass, while 26 take 520 and are
  // refused.
  if (report.key_length < 1 || report.key_length > 100 || report.entry_size < report.key_length + 8 ||
      report.keys_per_block < 4 || report.keys_per_block > 50 ||
      report.keys_per_block * report.entry_size > 504 || (report.numeric && report.key_length != 8)) {
    report.problems.push_back("header geometry not acceptable");
    return report;
  }
  // Adding 511 lets the last block be partly filled: with next_free 3, 1025 bytes pass and 1024
  // are reported. The 64-bit factor keeps a huge next_free from wrapping.
  if (report.next_free * 512ull > file.size() + 511) report.problems.push_back("next free block beyond the file");
  Walker walker{file, report, record_count, {}, -1, expected != nullptr, {}};
  std::string low, high;
  walker.walk(report.root, 0, true, low, high);
  report.depth = walker.leaf_depth < 0 ? 0 : walker.leaf_depth + 1;
  uint64_t nodes = std::min<uint64_t>(report.next_free, file.size() / 512);
  for (uint64_t b = 1; b < nodes; ++b)
    if (walker.seen.count(static_cast<uint32_t>(b)) == 0) ++report.leaked_nodes;
  if (expected) {
    // Per record: its entries with the expected key (live), and whether it has others.
    std::map<uint32_t, int> live;
    std::map<uint32_t, bool> other;
    for (size_t i = 0; i < report.records.size(); ++i) {
      uint32_t record = report.records[i];
      auto it = expected->find(record);
      if (it != expected->end() && walker.compare(it->second, report.keys[i]) == 0) {
        // Testing for exactly 2 reports a record once, however many copies follow.
        if (++live[record] == 2) walker.problem("record " + std::to_string(record) + " present more than once");
        continue;
      }
      other[record] = true;
      if (record_count && record > record_count) continue;  // noted by the walk
      if (it == expected->end()) walker.stale.push_back("record " + std::to_string(record) + " not expected");
      else if (live.count(record) != 0 || std::count(report.records.begin(), report.records.end(), record) > 1)
        walker.stale.push_back("record " + std::to_string(record) + " present more than once");
    }
    for (const auto& [record, key] : *expected) {
      if (live.count(record)) continue;
      // Its only entries hold other keys: the record is not found by its own.
      if (other.count(record)) {
        walker.problem("record " + std::to_string(record) + " has a wrong key");
        continue;
      }
      // In a unique index another record's entry may stand in for this one, but only if that
      // record is itself expected to have that key; a stale holder does not count.
      bool covered = false;
      if (report.unique)
        for (size_t i = 0; i < report.keys.size() && !covered; ++i) {
          auto holder = expected->find(report.records[i]);
          covered = walker.compare(report.keys[i], key) == 0 && holder != expected->end() &&
                    walker.compare(holder->second, report.keys[i]) == 0;
        }
      if (!covered) walker.problem("record " + std::to_string(record) + " missing");
    }
  }
  // Stale entries beside damage are listed with it (the index needs mending anyway).
  if (report.problems.empty()) report.stale_entries = static_cast<uint32_t>(walker.stale.size());
  else
    for (size_t i = 0; i < walker.stale.size() && i < 5; ++i) walker.problem(walker.stale[i]);
  return report;
}

NdxReport check_ndx(const std::string& path, uint32_t record_count,
                    const std::map<uint32_t, std::string>* expected) {
  std::string bytes;
  if (!read_whole_file(path, &bytes)) {
    NdxReport report;
    report.problems.push_back("cannot read " + path);
    return report;
  }
  return check_ndx_bytes(bytes, record_count, expected);
}

std::string ndx_problems_text(const NdxReport& report) {
  return lines_text(report.problems);
}

}  // namespace koltcheck
