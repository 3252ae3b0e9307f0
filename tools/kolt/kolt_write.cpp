/*
 * Runs kolt's index, reindex and repair commands: each resolves the table's path, hands the work
 * to one koltwrite job and turns the outcome into output and an exit status. The job fills a
 * JobReport, which finish then prints: result lines on stdout, the reason for a refusal and the
 * timing on stderr. Status 0 is success and 1 a refusal or a dry run that found something; index
 * also gives 2 for options an NDX file does not take.
 */
#include "kolt_write.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "kolt_open.h"
#include "write/index_jobs.h"

namespace kolt {

namespace {

// Needs at least one character before the suffix, in any case: "a.NDX" is a file, while ".ndx"
// alone counts as a tag name.
bool names_ndx(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".ndx") == 0;
}

// Progress on a terminal: what is being built now, on one line that the next overwrites.
void show_progress(const std::string& what) { fprintf(stderr, "\rkolt: building %s...\033[K", what.c_str()); }

koltwrite::JobReport new_report() {
  koltwrite::JobReport report;
  // Left null when stderr is not a terminal, so redirected output gets no escape codes; finish
  // tests the same pointer before clearing the line.
  if (isatty(STDERR_FILENO)) report.progress = show_progress;
  return report;
}

// Prints what was done, or the reason of the refusal; the exit status.
int finish(int rc, const koltwrite::JobReport& report, std::chrono::steady_clock::time_point start) {
  if (report.progress != nullptr) fprintf(stderr, "\r\033[K");
  // Printed on failure too: a reindex may have rebuilt some tags before a later one was refused.
  for (const std::string& line : report.lines) printf("%s\n", line.c_str());
  if (rc != 0) {
    fprintf(stderr, "kolt: %s\n", report.why.c_str());
    return 1;
  }
  if (isatty(STDERR_FILENO)) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fprintf(stderr, "kolt: done in %.2f s\n", seconds);
  }
  return 0;
}

}  // namespace

// Reads words[1] to words[3] unchecked, so the caller must pass at least four words.
int index_command(const std::vector<std::string>& words, const std::map<std::string, std::string>& options,
                  int wait) {
  auto start = std::chrono::steady_clock::now();
  std::string table = table_file(words[1]);
  const std::string& target = words[2];
  const std::string& key = words[3];
  bool unique = options.count("--unique") != 0;
  koltwrite::JobReport report = new_report();
  if (names_ndx(target)) {
    if (options.count("--for") || options.count("--descending")) {
      fprintf(stderr, "kolt: an NDX file takes neither --for nor --descending\n");
      return 2;
    }
    return finish(koltwrite::make_ndx(table, target, key, unique, wait, &report), report, start);
  }
  koltwrite::TagRequest tag;
  tag.name = target;
  tag.key = key;
  auto filter = options.find("--for");
  if (filter != options.end()) tag.filter = filter->second;
  tag.unique = unique;
  tag.descending = options.count("--descending") != 0;
  std::string mdx = production_index_of(table);
  // No production index yet: add_tag creates this file and announces it in the table.
  if (mdx.empty()) mdx = koltwrite::mdx_name_for(table);
  return finish(koltwrite::add_tag(table, mdx, tag, wait, &report), report, start);
}

int reindex_command(const std::string& path, const std::vector<std::string>& ndx_files, int wait) {
  auto start = std::chrono::steady_clock::now();
  std::string table = table_file(path);
  koltwrite::JobReport report = new_report();
  return finish(koltwrite::reindex(table, production_index_of(table), ndx_files, wait, &report), report, start);
}

int repair_command(const std::string& path, const std::vector<std::string>& ndx_files, bool apply, int wait) {
  auto start = std::chrono::steady_clock::now();
  std::string table = table_file(path);
  koltwrite::JobReport report = new_report();
  bool found = false;
  int rc = koltwrite::repair(table, production_index_of(table), memo_file_of(table), ndx_files, apply, wait, &report,
                             &found);
  rc = finish(rc, report, start);
  // A refusal outranks found, which may already be set when a later step fails.
  if (rc != 0) return rc;
  if (!found) {
    printf("nothing to repair\n");
    return 0;
  }
  if (!apply) {
    printf("dry run: nothing was changed; kolt repair --apply makes these changes\n");
    return 1;
  }
  return 0;
}

}  // namespace kolt
