// kolt's writing index commands, over the shared index writer (tools/write): index adds
// a tag to the production index or makes an NDX file, reindex rebuilds them from the
// records. They need no library: the writer reads the records with the engines' own code
// and writes the index files itself, under the table's whole-file lock.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace kolt {

// kolt index TABLE TAG KEY [--for FILTER] [--unique] [--descending]
// kolt index TABLE FILE.NDX KEY [--unique]
int index_command(const std::vector<std::string>& words, const std::map<std::string, std::string>& options, int wait);
// kolt reindex TABLE [--index FILE.NDX ...]
int reindex_command(const std::string& table, const std::vector<std::string>& ndx_files, int wait);

// kolt repair TABLE [--apply] [--index FILE.NDX ...]: lists what it would mend and
// changes nothing (exit status 1 when there is something), or mends it with --apply.
int repair_command(const std::string& table, const std::vector<std::string>& ndx_files, bool apply, int wait);

}  // namespace kolt
