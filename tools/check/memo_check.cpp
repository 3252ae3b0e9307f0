#include "check/memo_check.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>

namespace koltcheck {

namespace {

uint16_t get_u16(const std::string& b, size_t at) {
  return at + 2 <= b.size() ? uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8) : 0;
}
uint32_t get_u32(const std::string& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t(get_u16(b, at)) | uint32_t(get_u16(b, at + 2)) << 16 : 0;
}
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  size_t offset = 1;
  for (size_t d = 32; d + 32 <= header_length && d < dbf.size() && dbf[d] != '\x0D'; d += 32) {
    char type = dbf[d + 11];
    size_t length = static_cast<unsigned char>(dbf[d + 16]);
    if (type != 'N' && type != 'F') length = get_u16(dbf, d + 16);
    if (type == 'M' || type == 'm') memo_fields.emplace_back(offset, length);
    offset += length;
  }
  for (uint32_t r = 0; r < count; ++r) {
    size_t at = header_length + size_t(r) * record_length;
    if (at + record_length > dbf.size()) break;
    for (const auto& f : memo_fields) {
      std::string value = dbf.substr(at + f.first, f.second);
      long n = std::strtol(value.c_str(), nullptr, 10);
      blocks.push_back(n > 0 ? static_cast<uint32_t>(n) : 0);
    }
  }
  return blocks;
}

std::string check_dbt(const std::string& dbt, const std::vector<uint32_t>& referenced) {
  std::ostringstream problems;
  uint64_t bs = get_u16(dbt, 20);
  if (dbt.size() < 24 || bs == 0) return "no usable header\n";
  if (dbt.size() % bs != 0) problems << "file length " << dbt.size() << " is not a whole number of blocks\n";
  uint64_t end = (dbt.size() + bs - 1) / bs;
  // (first block, block count, what)
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> used;
  used.emplace_back(0, (24 + bs - 1) / bs, "header");

  uint64_t current = 0;
  uint64_t next = get_u32(dbt, 0);
  for (;;) {
    if (next <= current) {
      problems << "chain entry at " << current << " leads back to " << next << "\n";
      break;
    }
    if (next > end) {
      problems << "chain entry at " << current << " leads past the end (" << next << " > " << end << ")\n";
      break;
    }
    if (next == end) break;
    if (next * bs + 8 > dbt.size()) {
      problems << "chain entry at " << next << " is cut off\n";
      break;
    }
    uint64_t count = get_u32(dbt, next * bs + 4);
    if (count == 0) problems << "free run at " << next << " has no blocks\n";
    used.emplace_back(next, count, "free run at " + std::to_string(next));
    current = next;
    next = get_u32(dbt, next * bs);
    if (next > current && current + count > next && next <= end)
      problems << "free run at " << current << " reaches into the next one\n";
  }

  std::vector<uint32_t> blocks(referenced);
  std::sort(blocks.begin(), blocks.end());
  for (size_t i = 0; i < blocks.size(); ++i) {
    uint64_t b = blocks[i];
    if (b == 0) continue;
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
    if (get_u16(dbt, at) != 0xFFFF || text_offset < 8 || stored < 8 || stored >= 65535 ||
        text_offset > stored || at + stored > dbt.size()) {
      problems << "memo at " << b << " has an invalid header (length " << stored << ", offset " << text_offset
               << ")\n";
      continue;
    }
    used.emplace_back(b, (stored + bs - 1) / bs, "memo at " + std::to_string(b));
  }

  std::sort(used.begin(), used.end());
  size_t reach = 0;  // the entry reaching furthest so far
  for (size_t i = 1; i < used.size(); ++i) {
    const auto& a = used[reach];
    const auto& c = used[i];
    if (std::get<0>(a) + std::get<1>(a) > std::get<0>(c))
      problems << std::get<2>(a) << " overlaps " << std::get<2>(c) << "\n";
    if (std::get<0>(c) + std::get<1>(c) > std::get<0>(a) + std::get<1>(a)) reach = i;
  }
  return problems.str();
}

std::string check_memo_table(const std::string& dbf_path, const std::string& dbt_path) {
  return check_dbt(read_file(dbt_path), dbf_memo_blocks(dbf_path));
}

}  // namespace koltcheck
