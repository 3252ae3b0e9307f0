// Shared pieces of the tests that read tables made by peer tools: the canonical text form
// of records, a whole-table read through _KOLTDBASE, the peers' dumps, the PEOPLE sets.
#include "support/peer_tables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/dbf_builder.h"
#include "support/peer_tools.h"

namespace peer {

const std::string kScripts = std::string(KOLTDB_SOURCE_DIR) + "/tests/interop/scripts/";
const std::string kData = std::string(KOLTDB_SOURCE_DIR) + "/tests/interop/data/";

using fixture::run_command;
using fixture::shell_quote;

// The peers are installed from Debian's packages; their absence is a failure to fix.
void require_tool(const std::string& check, const std::string& package) {
  std::string out;
  ASSERT_EQ(run_command(check, &out), 0) << "peer tool missing: install the Debian package " << package
                                         << " (" << check << " said: " << out << ")";
}

void require_peers() {
  require_tool("/usr/bin/python3 -c 'import dbf'", "python3-dbf");
  require_tool("/usr/bin/python3 -c 'import dbfread'", "python3-dbfread");
  require_tool("perl -MXBase -e 1", "libdbd-xbase-perl");
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> cells;
  size_t start = 0;
  for (;;) {
    size_t at = line.find(sep, start);
    cells.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return cells;
    start = at + 1;
  }
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(' ');
  return a == std::string::npos ? std::string() : rtrim(s.substr(a));
}

// The escapes of expected.tsv: \\ \t \r \n, and \xNN for other bytes below 0x20 or from 0x7F.
std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A field value as function 7 returns it, in the canonical form.
std::string canonical(const Field& f, const std::string& raw) {
  switch (f.type) {
    case 'N':
    case 'F':
      return trim(raw);
    case 'D':  // DD.MM.YYYY, all blank for an empty date
      if (trim(raw).size() != 10 || trim(raw) == ".  .") return "";
      return raw.substr(6, 4) + raw.substr(3, 2) + raw.substr(0, 2);
    case 'L': {
      char c = raw.empty() ? ' ' : raw[0];
      if (std::string("TtYy").find(c) != std::string::npos) return "T";
      if (std::string("FfNn").find(c) != std::string::npos) return "F";
      return "";
    }
    default:  // C and M: trailing blanks are padding of the host string
      return escape(rtrim(raw));
  }
}

std::string describe(const Table& t) {
  std::string out;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const Field& f = t.fields[i];
    out += (i ? "\t" : "") + f.name + ":" + f.type + ":" + std::to_string(f.length) + ":" +
           std::to_string(f.decimals);
  }
  out += "\n";
  for (const Row& r : t.rows) {
    out += r.deleted ? "*" : " ";
    for (const std::string& v : r.values) out += "\t" + v;
    out += "\n";
  }
  return out;
}

std::string show(const Row& r) {
  std::string out = r.deleted ? "*" : " ";
  for (const std::string& v : r.values) out += " | " + v;
  return out;
}

// Reads the whole table through _KOLTDBASE: the field list (20-24), then every record in
// record order (25, then 16 until it returns 0) with each field (7) and the deletion
// mark (11). The count (12) must agree with the records passed.
void read_through_library(const HostBasic& db, const std::string& path, Table* out, bool read_memo) {
  int f = db.open(path);
  ASSERT_GT(f, 0) << path << ": open failed, error " << db.error();
  int count = db.call(HF_FIELD_COUNT, f);
  out->fields.clear();
  for (int i = 1; i <= count; ++i) {
    HostString name = HostString::blanks(11), type = HostString::blanks(1);
    ASSERT_EQ(db.call(HF_FIELD_NAME, f, i, name.ref()), -1);
    ASSERT_EQ(db.call(HF_FIELD_TYPE, f, i, type.ref()), -1);
    out->fields.push_back({name.trimmed(), type.text()[0], db.call(HF_FIELD_LENGTH, f, i),
                           db.call(HF_FIELD_DECIMALS, f, i)});
  }
  out->rows.clear();
  for (int32_t more = db.top(f); more == -1; more = db.skip(f, 1)) {
    Row row;
    row.deleted = db.call(HF_DELETED, f) == -1;
    for (int i = 1; i <= count; ++i) {
      const Field& fd = out->fields[i - 1];
      if (fd.type == 'M' && !read_memo) continue;
      int width = fd.type == 'D' ? 10 : fd.type == 'M' ? 65000 : fd.length;
      HostString value = HostString::blanks(width);
      ASSERT_EQ(db.call(HF_GET_FIELD, KOLTDB_PACKED_FIELD(f, i), HT_STRING, value.ref()), -1)
          << "field " << fd.name << " of record " << db.recno(f) << ": error " << db.error();
      row.values.push_back(canonical(fd, value.text()));
    }
    out->rows.push_back(row);
  }
  EXPECT_EQ(db.error(), 0) << "the pass ended with an error";
  EXPECT_EQ(db.count(f), static_cast<int32_t>(out->rows.size()));
  EXPECT_EQ(db.recno(f), static_cast<int32_t>(out->rows.size()) + 1) << "not at end of file";
  db.close(f);
}

void expect_same_rows(const std::vector<Row>& want, const std::vector<Row>& got,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(show(got[i]), show(want[i])) << what << ", record " << i + 1;
  }
}

// Parses the output of a dump script (dump_dbfread.py, dump_pydbf.py, dump_xbase.pl)
// into the header count and the rows.
void read_with_peer(const std::string& script, const std::string& path, int64_t* header_count, std::vector<Row>* live,
                       std::vector<Row>* deleted) {
  std::string out;
  ASSERT_EQ(run_command(kScripts + script + " " + shell_quote(path), &out), 0) << script << ": " << out;
  std::istringstream lines(out);
  std::string line;
  *header_count = -1;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells = split(line, '\t');
    if (cells[0] == "COUNT") {
      *header_count = std::stoll(cells.at(1));
      continue;
    }
    Row r;
    r.deleted = cells[0] == "DELETED";
    r.values.assign(cells.begin() + 1, cells.end());
    (r.deleted ? deleted : live)->push_back(r);
  }
}

// expected.tsv: RECNO, DEL, then the fields in the canonical form.
std::vector<Row> expected_people() {
  std::ifstream in(kData + "expected.tsv", std::ios::binary);
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::vector<std::string> cells = split(line, '\t');
    Row r;
    r.deleted = cells.at(1) == "*";
    r.values.assign(cells.begin() + 2, cells.end());
    rows.push_back(r);
  }
  return rows;
}

void copy_people(const std::string& folder, const fixture::TempDir& dir) {
  for (const char* name : {"PEOPLE.DBF", "PEOPLE.DBT"}) {
    ASSERT_TRUE(fixture::write_file(dir.file(name), fixture::read_file(kData + folder + "/" + name)))
        << folder << "/" << name;
  }
}


}  // namespace peer
