// What a fresh program finds walking and seeking every tag of a table (see tag_walk.h).
#include "support/tag_walk.h"

#include <algorithm>
#include <cstdlib>

#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/field4.h"
#include "engine4/index4.h"

namespace fixture {

DbfSpec people_table() {
  std::vector<std::vector<std::string>> rows;
  for (int i = 1; i <= 12; ++i) rows.push_back({"N" + std::to_string(100 - 7 * i % 50), std::to_string(i * 3)});
  return make_dbf(0x03, {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}}, rows);
}

MdxSpec people_tags(int max_keys) {
  MdxSpec spec;
  MdxTag big = numeric_tag("BIG", "QTY");
  big.filter = "QTY > 20 .AND. .NOT. DELETED()";
  big.admit = [](const RecordView& r) { return std::atoi(r.trimmed("QTY").c_str()) > 20 && !r.deleted(); };
  spec.tags = {char_tag("NAME", "NAME"), char_tag("DNAME", "NAME"), big};
  spec.tags[1].descending = true;
  for (auto& t : spec.tags) t.max_keys = max_keys;
  return spec;
}

// What a fresh program finds in each tag, against the table's records as they now are:
// one line per problem.
std::string walk_every_tag(const std::string& dbf, const MdxSpec& spec) {
  DbfSpec table = read_dbf(dbf);
  std::string problems;
  EngineContext c;
  u4engine_init(&c);
  DataFile* d = d4open_dbf(&c, dbf.c_str());
  if (d == nullptr) return "the table does not open\n";
  // Once with a lock per record, once under the whole-file lock (records served from
  // what is kept, stale entries passed over all the same).
  for (int locked = 0; locked < 2; ++locked) {
    const std::string how = locked ? "(whole-file lock) " : "";
    if (locked && d4claim_file(d) != 0) return problems + "the whole-file lock is not had\n";
    for (const MdxTag& tag : spec.tags) {
      // The records the tag admits in its order: by key, equal keys by record number.
      std::vector<int> expected;
      for (int n = 1; n <= static_cast<int>(table.records.size()); ++n)
        if (!tag_key(table, tag, n).empty()) expected.push_back(n);
      std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
        return koltcheck::compare_keys(tag.type, tag.descending, tag_key(table, tag, a),
                                       tag_key(table, tag, b)) < 0;
      });
      Tag* t = d4tag_by_name(d, tag.name.c_str());
      if (t == nullptr) return problems + "no tag " + tag.name + "\n";
      d4use_tag(d, t);
      auto walk = [&](bool forward) {
        std::vector<int> seen;
        int r = forward ? d4to_first(d) : d4to_last(d);
        for (size_t steps = 0; r == 0 && steps < 100; ++steps) {
          seen.push_back(d4current_record(d));
          r = d4move_by(d, forward ? 1 : -1);
        }
        if (r != (forward || seen.empty() ? R4_EOF : R4_BOF))
          problems += how + tag.name + (forward ? " forward" : " backward") + " ends with " + std::to_string(r) + "\n";
        if (!forward) std::reverse(seen.begin(), seen.end());
        if (seen != expected) {
          problems += how + tag.name + (forward ? " forward:" : " backward:");
          for (int n : seen) problems += " " + std::to_string(n);
          problems += " (expected";
          for (int n : expected) problems += " " + std::to_string(n);
          problems += ")\n";
        }
      };
      walk(true);
      walk(false);
      for (int n : expected) {
        std::string key = RecordView{table, n}.trimmed(tag.field);
        int r = tag.type == 'N' ? d4find_number(d, std::atof(key.c_str())) : d4find_text(d, key.c_str());
        std::string found = r == 0 ? tag_key(table, tag, d4current_record(d)) : "";
        if (r != 0 || found != tag_key(table, tag, n))
          problems += how + tag.name + ": the key of record " + std::to_string(n) + " is not found (" + std::to_string(r) + ")\n";
      }
    }
    if (locked) d4release_file(d);
  }
  d4close_dbf(d);
  u4engine_shutdown(&c);
  return problems;
}

// What the checker finds besides stale entries.
std::string index_damage(const std::string& dbf, const MdxSpec& spec) {
  DbfSpec table = read_dbf(dbf);
  std::vector<koltcheck::ExpectedTag> expected = expected_entries(table, spec);
  return koltcheck::problems_text(
      koltcheck::check_index(mdx_path(dbf), static_cast<uint32_t>(table.records.size()), &expected));
}

}  // namespace fixture
