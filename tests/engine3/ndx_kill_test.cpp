// A program ended (or failed) at every write point of appends and rewrites (also under
// the whole-file lock) that split and empty the nodes of three NDX files with four keys
// per node (a character key, a numeric key and a two-letter prefix full of equal keys).
// After each run a fresh program finds: no damage in any index (nodes in no tree, and
// entries their records no longer give, are allowed and counted apart), every entry
// found by a seek of its key and record, every index walked forward and backward giving
// the same records once each, every record the changes did not touch with its key, and
// room for later appends, after which the indexes are still sound.
#include <algorithm>
#include <map>

#include "check/ndx_check.h"
#include "engine3/index3.h"
#include "engine3/index3_internal.h"
#include "engine3_fixture.h"
#include "support/fault_inject.h"
#include "support/mdx_builder.h"
#include "support/ndx_builder.h"

namespace {

using fixture::Fault;

constexpr int kRecords = 24;

const IndexFile3 kIndexes[] = {
    {"NAME.NDX", "NAME", false, 10}, {"QTY.NDX", "QTY", true, 8}, {"PFX.NDX", "SUBSTR(NAME,1,2)", false, 2}};

std::string key_of(const IndexFile3& x, const std::string& name, int qty) { return ndx_key_of(x, name, qty); }

class NdxKill : public Engine3Test, public ::testing::WithParamInterface<Fault> {
 protected:
  void make_files() {
    ASSERT_TRUE(fixture::write_dbf(dir.file("T.DBF"), table(kRecords)));
    for (const IndexFile3& x : kIndexes) {
      fixture::NdxSpec spec = ndx_spec_of(x, 4);
      for (int i = 1; i <= kRecords; ++i)
        spec.entries.push_back({key_of(x, "R" + std::to_string(i), i), static_cast<uint32_t>(i)});
      ASSERT_TRUE(fixture::write_ndx(dir.file(x.file), spec));
    }
  }
  // A fresh engine with the table and its three indexes open: 0, or -1.
  int open_all() {
    d4engine_stop(cx);
    if (d4engine_start(cx, 3, 3, 10, 1024, 0) != 0) return -1;
    if (d4open_file(cx, dir.file("T.DBF").c_str()) == nullptr) return -1;
    for (const IndexFile3& x : kIndexes)
      if (i4open_file(cx, dir.file(x.file).c_str()) == nullptr) return -1;
    return 0;
  }
  // The checker with the records as they are now: damage is a problem, entries that a
  // record no longer gives (left by a writer stopped between its writes) are not.
  koltcheck::NdxReport damage(const IndexFile3& x) {
    fixture::DbfSpec now = fixture::read_dbf(dir.file("T.DBF"));
    std::map<uint32_t, std::string> expected;
    for (size_t i = 0; i < now.records.size(); ++i) {
      std::string name = now.records[i].values[0], qty = now.records[i].values[1];
      while (!name.empty() && name.back() == ' ') name.pop_back();
      qty.erase(0, qty.find_first_not_of(' '));
      std::string key = x.numeric ? fixture::ndx_number_key(qty.empty() ? 0.0 : std::stod(qty))
                                  : fixture::ndx_text_key(name.substr(0, x.key_length), x.key_length);
      expected[static_cast<uint32_t>(i + 1)] = key;
    }
    return koltcheck::check_ndx(dir.file(x.file), static_cast<uint32_t>(now.records.size()), &expected);
  }
  int append(const std::string& name, int qty) {
    int r = d4goto_record(cx, 0) >= 0 ? 0 : -1;
    set_field("NAME", name);
    set_field("QTY", std::to_string(qty));
    if (r == 0) r = d4add_record(cx);
    return r;
  }
};

TEST_P(NdxKill, EveryIndexIsItsOldTreeOrItsNewOne) {
  auto operation = [&]() -> int {
    int first = 0;
    auto note = [&](int r) {
      if (first == 0 && r != 0) first = r;
      cx->engine_error = 0;
    };
    if (open_all() != 0) return -1;
    for (int i = 0; i < 12; ++i) {
      note(append("N" + std::to_string(i % 5), 50 + i % 3));
      note(i4release(cx, nullptr));
    }
    // Rewrites of the new records into one run: nodes empty and leave the trees.
    for (int n = kRecords + 1; n <= kRecords + 12; ++n) {
      int r = d4goto_record(cx, n);
      note(r);
      if (r != 0) continue;  // still on the record before: not the one to change
      set_field("NAME", "ZZ");
      set_field("QTY", "7");
      note(d4goto_record(cx, 1));
      note(i4release(cx, nullptr));
    }
    // Under the whole-file lock the counter is raised once per index; later batches (each
    // rewrite's new keys, its old keys after the record, appends) write no header unless
    // a root moves.
    note(d4lock(cx, -1, 1));
    for (int n = kRecords + 1; n <= kRecords + 6; ++n) {
      int r = d4goto_record(cx, n);
      note(r);
      if (r != 0) continue;
      set_field("NAME", "Y" + std::to_string(n % 3));
      set_field("QTY", std::to_string(60 + n % 4));
      note(d4goto_record(cx, 1));
    }
    for (int i = 0; i < 3; ++i) {
      int r = d4move(cx, 1000);  // past the last record: a record being made
      note(r == D3_EOF ? 0 : -1);
      if (r != D3_EOF) continue;
      set_field("NAME", "W" + std::to_string(i));
      set_field("QTY", std::to_string(70 + i));
      note(d4add_record(cx));
    }
    note(d4unlock(cx, -1));
    note(d4close_file(cx));
    // A close refused by a full disk keeps the files open with their changes; the program
    // ends here, so what the disk holds is what the next program finds.
    d4engine_stop(cx);
    return first;
  };
  auto check = [&]() -> std::string {
    std::string problems;
    std::vector<koltcheck::NdxReport> reports;
    for (const IndexFile3& x : kIndexes) {
      reports.push_back(damage(x));
      if (!reports.back().sound()) problems += std::string(x.file) + ": " + koltcheck::ndx_problems_text(reports.back());
      std::map<uint32_t, std::string> found;
      for (size_t i = 0; i < reports.back().records.size(); ++i) found[reports.back().records[i]] = reports.back().keys[i];
      for (int r = 1; r <= kRecords; ++r)
        if (found[static_cast<uint32_t>(r)] != key_of(x, "R" + std::to_string(r), r))
          problems += std::string(x.file) + ": record " + std::to_string(r) + " lost or changed\n";
    }
    if (open_all() != 0) return problems + "open failed " + std::to_string(cx->engine_error) + "\n";
    // Every entry on disk, stale ones too, is found by its key and record.
    for (size_t k = 0; k < reports.size(); ++k) {
      NdxIndex* index = i4find_open(cx, dir.file(kIndexes[k].file).c_str());
      if (index == nullptr) return problems + kIndexes[k].file + " not open\n";
      for (size_t i = 0; i < reports[k].records.size(); ++i) {
        const unsigned char* key = reinterpret_cast<const unsigned char*>(reports[k].keys[i].data());
        if (i4seek_entry(index, key, static_cast<int32_t>(reports[k].records[i])) != 0)
          problems += std::string(kIndexes[k].file) + ": no seek finds record " + std::to_string(reports[k].records[i]) + "\n";
      }
      if (i4release_one(index) != 0) problems += "release fails\n";
    }
    // As a program moves through each index from either end (passing over entries their
    // records no longer give).
    int position = 0;
    for (NdxIndex* index = d4selected(cx)->newest_index; index != nullptr; index = index->prev, ++position) {
      if (i4choose(cx, index) != 0) problems += "index " + std::to_string(position) + " cannot be chosen\n";
      std::vector<uint32_t> walks[2];
      for (int backward = 0; backward < 2; ++backward) {
        int r = backward ? d4last_record(cx) : d4first_record(cx);
        for (int guard = 0; r == 0 && guard < 1000; ++guard) {
          walks[backward].push_back(static_cast<uint32_t>(d4current_record(cx)));
          r = d4move(cx, backward ? -1 : 1);
        }
        if (cx->engine_error != 0) problems += "walk meets error " + std::to_string(cx->engine_error) + "\n";
        cx->engine_error = 0;
      }
      std::reverse(walks[1].begin(), walks[1].end());
      if (walks[0] != walks[1]) problems += "index " + std::to_string(position) + ": the walks differ\n";
      std::vector<uint32_t> sorted = walks[0];
      std::sort(sorted.begin(), sorted.end());
      if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        problems += "index " + std::to_string(position) + ": a record is met twice\n";
    }
    for (int i = 0; i < 6; ++i)
      if (append("LATER" + std::to_string(i), 90 + i) != 0) problems += "a later append fails\n";
    if (d4close_file(cx) != 0) problems += "the later close fails\n";
    for (const IndexFile3& x : kIndexes) {
      koltcheck::NdxReport after = damage(x);
      if (!after.sound()) problems += std::string(x.file) + " later: " + koltcheck::ndx_problems_text(after);
    }
    return problems;
  };
  fixture::expect_sound_loop(fixture::run_fault_loop(GetParam(), [&] { make_files(); }, operation, check, 3000), 40);
}

INSTANTIATE_TEST_SUITE_P(EachFault, NdxKill, ::testing::Values(Fault::end_process, Fault::eio, Fault::disk_full),
                         [](const ::testing::TestParamInfo<Fault>& i) { return fixture::fault_test_name(i.param); });

}  // namespace
