// Shared pieces of the tests that read tables made by peer tools (python3-dbf, Perl XBase,
// python3-dbfread): records in one canonical text form (that of the dump scripts and
// of tests/interop/data/expected.tsv), a whole-table read through _KOLTDBASE, the
// peers' dumps and the ready-made PEOPLE sets.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/dbf_builder.h"
#include "support/host_basic.h"

namespace peer {

extern const std::string kScripts;  // tests/interop/scripts/
extern const std::string kData;     // tests/interop/data/

struct Field {
  std::string name;
  char type;
  int length;
  int decimals;
};

// A record in the canonical text form shared with the scripts and expected.tsv:
// C without trailing blanks, N with the field's decimals, D as CCYYMMDD, L as T/F/empty.
struct Row {
  bool deleted = false;
  std::vector<std::string> values;
};

struct Table {
  std::vector<Field> fields;
  std::vector<Row> rows;
};

// Fails the test when a peer tool is missing (they come from Debian's packages).
void require_peers();
std::vector<std::string> split(const std::string& line, char sep);
std::string rtrim(std::string s);
std::string trim(const std::string& s);
std::string escape(const std::string& s);
// A field value as function 7 returns it, in the canonical form.
std::string canonical(const Field& f, const std::string& raw);
// The description file the make_* scripts read.
std::string describe(const Table& t);
std::string show(const Row& r);
// Reads the whole table through _KOLTDBASE in record order; the memo fields too unless
// read_memo is false.
void read_through_library(const HostBasic& db, const std::string& path, Table* out, bool read_memo = true);
void expect_same_rows(const std::vector<Row>& want, const std::vector<Row>& got, const std::string& what);
// Parses the output of a dump script (dump_dbfread.py, dump_pydbf.py, dump_xbase.pl):
// the header count and the live and deleted rows in file order.
void read_with_peer(const std::string& script, const std::string& path, int64_t* header_count,
                    std::vector<Row>* live, std::vector<Row>* deleted);
// expected.tsv: the intended content of every PEOPLE set.
std::vector<Row> expected_people();
// Copies PEOPLE.DBF and PEOPLE.DBT of a set (folder of tests/interop/data) into dir.
void copy_people(const std::string& folder, const fixture::TempDir& dir);

}  // namespace peer
