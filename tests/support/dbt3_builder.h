// Test fixtures: dBASE III memo files (.DBT) of 512-byte blocks, written byte by byte:
// the header's next free block, texts at chosen blocks ended by 0x1A (or stored behind
// the 8-byte block header other programs may write), and a reader for the texts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

struct Dbt3Memo {
  uint32_t block;
  std::string text;
  bool headed = false;      // FF FF, header size, total length, then the text
  uint16_t header_size = 8;
  bool terminator = true;   // plain texts: the 0x1A after the text
  int64_t stored_total = -1;  // headed: the total length word; -1 = text + header size
};

struct Dbt3Spec {
  int64_t next_free = -1;   // header bytes 0-3; -1 = the block after the last text
  std::vector<Dbt3Memo> memos;
  bool whole_blocks = true; // pad the file to a whole number of blocks
};

std::string dbt3_bytes(const Dbt3Spec& spec);
bool write_dbt3(const std::string& path, const Dbt3Spec& spec);
// The plain text stored at block (up to its 0x1A), as a dBASE III reader sees it.
std::string dbt3_text(const std::string& bytes, uint32_t block);

}  // namespace fixture
