/*
 * Checks a memo file by collecting the block ranges its contents claim and comparing them with the
 * file length and with each other. The block numbers come from the data file: its field
 * descriptors give the place of the memo fields, and each record's digits there are turned into
 * numbers. For the dBASE IV form, the header, the free chain and the referenced memos become
 * ranges in one list, which is sorted and swept for overlaps and unclaimed blocks. The dBASE III
 * form keeps no chain, so its check needs only the next free block and the end marks.
 */
#include "check/memo_check.h"

#include "check/check_bytes.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>

namespace koltcheck {

namespace {

// Past the end of the file a field reads as 0.
uint32_t get_u16(const std::string& bytes, size_t at) { return at + 2 > bytes.size() ? 0 : le16_at(bytes, at); }

uint32_t get_u32(const std::string& bytes, size_t at) { return at + 4 > bytes.size() ? 0 : le32_at(bytes, at); }

std::string read_file(const std::string& path) {
  std::string bytes;
  read_whole_file(path, &bytes);
  return bytes;
}

}  // namespace

std::vector<uint32_t> dbf_memo_blocks(const std::string& dbf_path) {
  std::string dbf = read_file(dbf_path);
  std::vector<uint32_t> blocks;
  if (dbf.size() < 32) return blocks;
  uint32_t count = get_u32(dbf, 4);
  uint16_t header_length = get_u16(dbf, 8);
  uint16_t record_length = get_u16(dbf, 10);
  std::vector<std::pair<size_t, size_t>> memo_fields;  // offset in the record, length
  // Byte 0 of each record is the deletion flag, so the first field starts at 1.
  size_t offset = 1;
  // Only whole descriptors inside both the stated header and the file are read.
  for (size_t d = 32; d + 32 <= header_length && d + 32 <= dbf.size() && dbf[d] != '\x0D'; d += 32) {
    char type = dbf[d + 11];
    size_t length = static_cast<unsigned char>(dbf[d + 16]);
    // N and F fields keep a decimal count in byte 17. For other types bytes 16 and 17 form one
    // length, so 0x2C 0x01 gives 300.
    if (type != 'N' && type != 'F') length = get_u16(dbf, d + 16);
    if (type == 'M' || type == 'm') memo_fields.emplace_back(offset, length);
    offset += length;
  }
  for (uint32_t r = 0; r < count; ++r) {
    size_t at = header_length + size_t(r) * record_length;
    // The header's record count may exceed what the file holds, so reading stops at the first
    // record that is not whole.
    if (at + record_length > dbf.size()) break;
    for (const auto& f : memo_fields) {
      // A field declared past the end of the file reads as no memo.
      std::string value = at + f.first <= dbf.size() ? dbf.substr(at + f.first, f.second) : std::string();
      // strtol skips leading blanks and gives 0 for a blank field; the 0 is still stored, which
      // keeps one entry per memo field and record.
      long n = std::strtol(value.c_str(), nullptr, 10);
      blocks.push_back(n > 0 ? static_cast<uint32_t>(n) : 0);
    }
  }
  return blocks;
}

MemoReport memo_report(const std::string& dbt, const std::vector<uint32_t>& referenced) {
  MemoReport report;
  std::ostringstream problems;
  // 64 bits keep the products of block number and block size below from wrapping.
  uint64_t bs = get_u16(dbt, 20);
  if (dbt.size() < 24 || bs == 0) {
    report.problems = "no usable header\n";
    return report;
  }
  if (dbt.size() % bs != 0) problems << "file length " << dbt.size() << " is not a whole number of blocks\n";
  // A partial last block counts as a block: 1300 bytes in 512-byte blocks give 3.
  uint64_t end = (dbt.size() + bs - 1) / bs;
  // (first block, block count, what)
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> used;
  used.emplace_back(0, (24 + bs - 1) / bs, "header");

  uint64_t current = 0;
  uint64_t next = get_u32(dbt, 0);
  for (;;) {
    // Each step must climb, which is what ends the walk on a chain that loops.
    if (next <= current) {
      problems << "chain entry at " << current << " leads back to " << next << "\n";
      break;
    }
    // A last entry may lead past the end by up to one memo: an append at the end takes
    // its blocks off the chain before writing them, and a stop in between leaks them.
    if (next > end + (65535 + bs - 1) / bs + 1) {
      problems << "chain entry at " << current << " leads past the end (" << next << " > " << end << ")\n";
      break;
    }
    if (next >= end) break;
    if (next * bs + 8 > dbt.size()) {
      problems << "chain entry at " << next << " is cut off\n";
      break;
    }
    uint64_t count = get_u32(dbt, next * bs + 4);
    if (count == 0) problems << "free run at " << next << " has no blocks\n";
    used.emplace_back(next, count, "free run at " + std::to_string(next));
    current = next;
    next = get_u32(dbt, next * bs);
    // A link that leads back or past the end is left to the tests at the top of the loop. A run of
    // 3 blocks at 4 whose next is 6 is reported, since 7 > 6.
    if (next > current && current + count > next && next <= end)
      problems << "free run at " << current << " reaches into the next one\n";
  }

  std::vector<uint32_t> blocks(referenced);
  std::sort(blocks.begin(), blocks.end());
  for (size_t i = 0; i < blocks.size(); ++i) {
    uint64_t b = blocks[i];
    if (b == 0) continue;
    // Sorting has put equal numbers side by side. A repeat is reported here and not added to the
    // ranges, so it does not also show up as an overlap.
    if (i > 0 && blocks[i - 1] == b) {
      problems << "memo at " << b << " is referenced twice\n";
      continue;
    }
    uint64_t at = b * bs;
    if (at + 8 > dbt.size()) {
      problems << "memo at " << b << " lies past the end\n";
      continue;
    }
    uint32_t stored = get_u32(dbt, at + 4);
    uint16_t text_offset = get_u16(dbt, at + 2);
    // The stored length includes the 8 bytes of the memo's own header, hence the lower bound of 8
    // for both length and text offset.
    if (get_u16(dbt, at) != 0xFFFF || text_offset < 8 || stored < 8 || stored >= 65535 ||
        text_offset > stored || at + stored > dbt.size()) {
      problems << "memo at " << b << " has an invalid header (length " << stored << ", offset " << text_offset
               << ")\n";
      continue;
    }
    // A memo fills whole blocks: 600 bytes at block size 512 take 2. Memos rejected above claim no
    // range, so their blocks count as leaked unless something else covers them.
    used.emplace_back(b, (stored + bs - 1) / bs, "memo at " + std::to_string(b));
  }

  std::sort(used.begin(), used.end());
  size_t reach = 0;  // the entry reaching furthest so far
  // The header is the only range starting at block 0, so it sorts first.
  uint64_t covered = std::get<1>(used[0]);
  for (size_t i = 1; i < used.size(); ++i) {
    const auto& a = used[reach];
    const auto& c = used[i];
    uint64_t a_end = std::get<0>(a) + std::get<1>(a);
    // Comparing with the furthest-reaching range, not just the previous one, finds every range
    // that a long one runs over: 5 blocks at 2 overlap both a memo at 3 and one at 5.
    if (a_end > std::get<0>(c)) problems << std::get<2>(a) << " overlaps " << std::get<2>(c) << "\n";
    uint64_t c_end = std::get<0>(c) + std::get<1>(c);
    if (c_end > a_end) {
      // Only blocks beyond the reach so far are added: after a range ending at 7, 4 blocks at 5
      // add 2.
      covered += c_end - std::max(a_end, std::get<0>(c));
      reach = i;
    }
  }
  // Ranges may run past the end of the file, so covered can exceed end; the test keeps the
  // unsigned difference from wrapping.
  report.leaked_blocks = end > covered ? end - covered : 0;
  report.problems = problems.str();
  return report;
}

std::string check_dbt(const std::string& dbt, const std::vector<uint32_t>& referenced) {
  return memo_report(dbt, referenced).problems;
}

MemoReport check_memo_files(const std::string& dbf_path, const std::string& dbt_path) {
  return memo_report(read_file(dbt_path), dbf_memo_blocks(dbf_path));
}

std::string check_memo_table(const std::string& dbf_path, const std::string& dbt_path) {
  return check_memo_files(dbf_path, dbt_path).problems;
}

// The same condition under which memo_report accepts the header.
bool dbt_has_dbase4_header(const std::string& dbt) { return dbt.size() >= 24 && get_u16(dbt, 20) != 0; }

std::string check_dbt3(const std::string& dbt, const std::vector<uint32_t>& referenced) {
  constexpr uint64_t kBlock = 512;
  std::ostringstream problems;
  if (dbt.size() < 4) return "no usable header\n";
  uint64_t next_free = get_u32(dbt, 0);
  if (next_free == 0) problems << "the next free block is 0 (the header's own block)\n";
  else if (dbt.size() > next_free * kBlock)
    problems << "the next free block " << next_free << " lies inside the file (" << dbt.size()
             << " bytes): the next text would overwrite what is there\n";
  std::vector<uint32_t> blocks(referenced);
  std::sort(blocks.begin(), blocks.end());
  // Unlike in memo_report, a block referenced more than once is no problem here; it is checked
  // once.
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  for (uint32_t b : blocks) {
    if (b == 0) continue;
    uint64_t at = uint64_t(b) * kBlock;
    // No continue here: the block may still lie inside the file, and its text is then checked too.
    if (next_free != 0 && b >= next_free) problems << "memo block " << b << " is at or past the next free block\n";
    if (at >= dbt.size()) {
      problems << "memo block " << b << " lies past the end of the file\n";
      continue;
    }
    // A text may span several blocks, so the search is not limited to the first one.
    if (dbt.find('\x1A', size_t(at)) == std::string::npos)
      problems << "the text at block " << b << " has no end mark before the end of the file\n";
  }
  return problems.str();
}

}  // namespace koltcheck
