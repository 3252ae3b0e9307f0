// What kolt's writing index commands do: add a tag to the production index (making the
// index when the table has none), make an NDX file, rebuild every tag and NDX file of a
// table from its records. Each holds the table's whole-file lock and the index files'
// locks for its whole run, so no program changes a record meanwhile; it refuses, writing
// nothing, when another program holds a record.
//
// Rebuilds are made in place, in an order that a kill at any step leaves every tree
// either the old one or the new one, with at worst blocks no tree uses (leaked):
//   MDX: the new tree goes into blocks taken off the free list (the header's free-list
//        head moved past them first) or past the end; then the tag's root is switched
//        (one 4-byte write) and the change counter raised, so other programs re-read;
//        only then are the old tree's blocks put on the free list.
//   NDX: the format has no free list. The new tree goes into the blocks of the file no
//        tree reaches (left by the rebuild before) and past the end; then root, next free
//        block and change counter switch in one 12-byte header write. The old tree's
//        blocks are the next rebuild's space, so the file stays within about two trees.
// No file is ever renamed over an index: programs that have it open keep writing into
// the file that is there. A new index file is written under a temporary name and linked
// to its name only when whole (never over an existing file).
#pragma once
#include <string>
#include <vector>

namespace koltwrite {

struct JobReport {
  std::vector<std::string> lines;  // what was done, one line each
  std::string why;                 // the reason of a refusal
  // Called as each piece of work begins ("tag NAME", "NAME.NDX"); null: not told.
  void (*progress)(const std::string& what) = nullptr;
};

struct TagRequest {
  std::string name;
  std::string key;
  std::string filter;
  bool unique = false;
  bool descending = false;
};

// Results: 0 done, 1 refused or failed (nothing written on a refusal; report.why says why).
// mdx: the production index's file (existing or to be made).
int add_tag(const std::string& dbf, const std::string& mdx, const TagRequest& tag, int wait, JobReport* report);
int make_ndx(const std::string& dbf, const std::string& ndx, const std::string& key, bool unique, int wait,
             JobReport* report);
// mdx "" when the table announces no production index.
int reindex(const std::string& dbf, const std::string& mdx, const std::vector<std::string>& ndx_files, int wait,
            JobReport* report);

// Finds (dry run) or mends (apply) what can go wrong between programs and kills: the
// header's record count (set from the file length); a dBASE IV memo file's free chain
// (rebuilt from the blocks the records reference, every text kept, orphan blocks put
// back); a dBASE III memo file's next free block (moved past every text); stale or
// damaged tags and NDX files (rebuilt); blocks of the MDX no tree uses (put back on the
// free list). Each finding is one line in the report, also in a dry run, which writes
// nothing. *found: there was something to repair. dbt "" when the table has no memo.
int repair(const std::string& dbf, const std::string& mdx, const std::string& dbt,
           const std::vector<std::string>& ndx_files, bool apply, int wait, JobReport* report, bool* found);

// The MDX name beside a table, spelled as the libraries look for it.
std::string mdx_name_for(const std::string& dbf);

}  // namespace koltwrite
