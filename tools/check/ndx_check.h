// Independent checker of single-key index files (.NDX): it reads the file's bytes itself
// (no engine code) and walks the tree, so that tests and `kolt check` can tell a sound
// index from a damaged one. Every value in the file is untrusted: a damaged file yields
// a list of problems, never a crash or a hang.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace koltcheck {

struct NdxReport {
  std::vector<std::string> problems;  // one readable line each; empty when sound
  uint32_t root = 0;
  uint32_t next_free = 0;
  uint32_t change_counter = 0;
  int key_length = 0;
  int keys_per_block = 0;
  int entry_size = 0;
  bool numeric = false;
  bool unique = false;
  std::string expression;
  int depth = 0;                    // levels from the root to the leaves
  std::vector<uint32_t> records;    // record numbers in key order
  std::vector<std::string> keys;    // their keys (key-length bytes)
  // Nodes below the next free block that the tree does not reach: what a program that
  // ended in the middle of writing a change leaves (its copies, or the nodes it was
  // replacing). Space lost until a rebuild, not damage: not among the problems.
  uint32_t leaked_nodes = 0;
  // With expected keys given: entries of a record beyond the table, of a record not
  // expected, or with a key the record no longer gives, while every expected record has
  // its own entry. A writer stopped between its writes leaves them and readers pass over
  // them, so they are no problems; beside damage they are listed with the problems.
  uint32_t stale_entries = 0;
  // No damage; ok: no damage and exactly the expected entries (no stale one either).
  bool sound() const { return problems.empty(); }
  bool ok() const { return problems.empty() && stale_entries == 0; }
};

// Checks order (keys ascending, equal keys by record number), separators (every key of
// child i is at most separator i, every key of child i + 1 at least it), key counts,
// child numbers, one depth for all leaves, no node reached twice. record_count bounds
// the record numbers (0: not checked). expected, when given, maps every record number
// to the key it must have: each must be present exactly once, and nothing else; in a
// unique index a record may be left out when another record holds an equal key.
NdxReport check_ndx(const std::string& path, uint32_t record_count = 0,
                    const std::map<uint32_t, std::string>* expected = nullptr);
NdxReport check_ndx_bytes(const std::string& bytes, uint32_t record_count = 0,
                          const std::map<uint32_t, std::string>* expected = nullptr);
std::string ndx_problems_text(const NdxReport& report);

}  // namespace koltcheck
