// xb_tool: fixture generator and reader built on the peer library libxbase64
// (Debian package libxbase64-1, version 3.1.2).
//
// IMPORTANT: build it as a 32-bit program (tests/CMakeLists.txt does).  The 64-bit build
// of libxbase64 3.1.2 is broken: its "long" fields are 8 bytes, so it writes
// zero field lengths into new .DBF descriptors, reads a garbage record count
// and fails every append with XB_SEEK_ERROR (-112).
//
// Commands (all paths are arguments; nothing is hard-coded):
//   xb_tool create VERSION DIR ROWS.tsv OPS.tsv [--ndx FILE=EXPR]... [--reindex]
//       VERSION 3 or 4.  Creates DIR/PEOPLE.DBF (+ PEOPLE.DBT) with the PEOPLE
//       schema, appends ROWS.tsv, applies OPS.tsv (see gen_data.py).  Every
//       --ndx index is created empty BEFORE the appends, so the library keeps
//       it up to date through appends, replacements, deletions and recalls.
//       With --reindex the indexes are instead created after all changes and
//       built in one go with xbNdx::ReIndex().
//   xb_tool dump DBF [--memo]        canonical record dump (TSV, see gen_data.py);
//                                    memo fields are left out unless --memo is
//                                    given, because this library's memo READING
//                                    is unreliable: dBASE III memos longer than
//                                    one block come back as their last block,
//                                    some dBASE IV memo lengths are wrong, and
//                                    a DBT without version byte 3 at offset 16
//                                    (python3-dbf's) crashes GetMemoFieldLen.
//   xb_tool keys DBF NDX             NDX header line + "key<TAB>recno" lines in
//                                    index order + integrity check result
//   xb_tool index DBF NDX EXPR       create NDX over the existing table in one
//                                    go (xbNdx::CreateIndex + ReIndex)
//
// Known crash: xbNdx::SplitINode (splitting a branch node) dies with SIGSEGV
// for some key sequences once the tree has three levels; for the PEOPLE data
// an index on NAME fails beyond ~760 records while one on UPPER(NAME) holds
// 5,000.  Both AddKey (append) and ReIndex go through it.
#include <xbase64/xbase64.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct FieldDef { const char* name; char type; int len; int dec; };
const FieldDef kFields[] = {
    {"NAME", 'C', 20, 0}, {"CITY", 'C', 15, 0}, {"AGE", 'N', 3, 0},
    {"SALARY", 'N', 9, 2}, {"BIRTH", 'D', 8, 0}, {"ACTIVE", 'L', 1, 0},
    {"NOTES", 'M', 10, 0}};
const int kNumFields = 7;

std::string unesc(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) { o += s[i]; continue; }
    char c = s[++i];
    if (c == 't') o += '\t';
    else if (c == 'n') o += '\n';
    else if (c == 'r') o += '\r';
    else if (c == 'x' && i + 2 < s.size() + 0) {
      o += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
      i += 2;
    } else o += c;
  }
  return o;
}

std::string esc(const std::string& s) {
  std::string o;
  char b[8];
  for (unsigned char c : s) {
    if (c == '\\') o += "\\\\";
    else if (c == '\t') o += "\\t";
    else if (c == '\r') o += "\\r";
    else if (c == '\n') o += "\\n";
    else if (c < 0x20 || c >= 0x7F) { snprintf(b, sizeof b, "\\x%02X", c); o += b; }
    else o += (char)c;
  }
  return o;
}

std::vector<std::string> split_tab(const std::string& line) {
  std::vector<std::string> v;
  size_t p = 0;
  for (;;) {
    size_t q = line.find('\t', p);
    if (q == std::string::npos) { v.push_back(line.substr(p)); break; }
    v.push_back(line.substr(p, q - p));
    p = q + 1;
  }
  return v;
}

bool read_lines(const char* path, std::vector<std::string>& out) {
  FILE* f = fopen(path, "rb");
  if (!f) { perror(path); return false; }
  std::string cur;
  int c;
  while ((c = fgetc(f)) != EOF) {
    if (c == '\n') { out.push_back(cur); cur.clear(); }
    else cur += (char)c;
  }
  if (!cur.empty()) out.push_back(cur);
  fclose(f);
  return true;
}

std::string rstrip(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
std::string trim(std::string s) {
  s = rstrip(s);
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

std::string g_context;  // what is being done, for error messages

void die(const char* what, int rc) {
  fprintf(stderr, "xb_tool: %s failed: rc=%d (%s)%s%s\n", what, rc,
          xbXBase::GetErrorMessage((xbShort)rc), g_context.empty() ? "" : " while ",
          g_context.c_str());
  exit(2);
}

// Canonical text of one field of the current record.
std::string canon_field(xbDbf& d, int i) {
  char type = d.GetFieldType(i);
  int len = d.GetFieldLen(i);
  std::vector<char> buf(len + 2, 0);
  d.GetRawField((xbShort)i, buf.data());
  std::string raw(buf.data(), len);
  if (type == 'C') return rstrip(raw);
  if (type == 'N' || type == 'F') {
    std::string t = trim(raw);
    if (t.empty()) return "";
    char* end = nullptr;
    double v = strtod(t.c_str(), &end);
    if (!end || *end) return "?" + t;  // not a number (e.g. overflow stars)
    char b[64];
    snprintf(b, sizeof b, "%.*f", d.GetFieldDecimal(i), v);
    return b;
  }
  if (type == 'D') return trim(raw);
  if (type == 'L') {
    char c = raw.empty() ? ' ' : raw[0];
    if (strchr("TtYy", c)) return "T";
    if (strchr("FfNn", c)) return "F";
    return "";
  }
  if (type == 'M') {
    if (atol(raw.c_str()) <= 0) return "";
    long mlen = d.GetMemoFieldLen((xbShort)i);
    if (mlen <= 0) return "";
    std::vector<char> m(mlen + 1, 0);
    int rc = d.GetMemoField((xbShort)i, mlen, m.data(), F_SETLKW);
    if (rc != XB_NO_ERROR) return "?memo-error-" + std::to_string(rc);
    return std::string(m.data(), mlen);
  }
  return rstrip(raw);
}

int cmd_dump(const char* dbf, bool memo) {
  xbXBase x;
  xbDbf d(&x);
  d.AutoLockOff();
  int rc = d.OpenDatabase(dbf);
  if (rc != XB_NO_ERROR) die("OpenDatabase", rc);
  auto shown = [&](int i) { return memo || d.GetFieldType(i) != 'M'; };
  printf("RECNO\tDEL");
  for (int i = 0; i < d.FieldCount(); ++i)
    if (shown(i)) printf("\t%s", d.GetFieldName(i));
  printf("\n");
  long n = d.NoOfRecords();
  for (long r = 1; r <= n; ++r) {
    rc = d.GetRecord(r);
    if (rc != XB_NO_ERROR) die("GetRecord", rc);
    printf("%ld\t%s", r, d.RecordDeleted() ? "*" : " ");
    for (int i = 0; i < d.FieldCount(); ++i)
      if (shown(i)) printf("\t%s", esc(canon_field(d, i)).c_str());
    printf("\n");
  }
  d.CloseDatabase();
  return 0;
}

// xbNdx::GetCurrentKey() returns the key built from the current DBF record,
// not the key stored in the index, so it cannot show a stale index.  This
// subclass reads the stored key of the current leaf entry instead (through
// the protected members that the library's header declares).
class NdxPeek : public xbNdx {
 public:
  explicit NdxPeek(xbDbf* d) : xbNdx(d) {}
  const char* stored_key() {
    if (!CurNode) return nullptr;
    return GetKeyData((xbShort)CurNode->CurKeyNo, CurNode);
  }
};

int cmd_keys(const char* dbf, const char* ndxname) {
  xbXBase x;
  xbDbf d(&x);
  d.AutoLockOff();
  int rc = d.OpenDatabase(dbf);
  if (rc != XB_NO_ERROR) die("OpenDatabase", rc);
  NdxPeek ndx(&d);
  rc = ndx.OpenIndex(ndxname);
  if (rc != XB_NO_ERROR) die("OpenIndex", rc);
  // header fields as this tool sees them (read straight from the file)
  unsigned char h[24];
  FILE* f = fopen(ndxname, "rb");
  if (!f || fread(h, 1, 24, f) != 24) { fprintf(stderr, "cannot read %s\n", ndxname); return 2; }
  fclose(f);
  int keylen = h[12] | (h[13] << 8);
  int keytype = h[16] | (h[17] << 8);
  char expr[512];
  ndx.GetExpression(expr, sizeof expr);
  printf("NDX\texpr=%s\tkeylen=%d\ttype=%s\n", esc(expr).c_str(), keylen, keytype ? "N" : "C");
  std::vector<char> key(keylen + 16, 0);
  long count = 0;
  rc = ndx.GetFirstKey();
  while (rc == XB_NO_ERROR) {
    memset(key.data(), 0, key.size());
    const char* sk = ndx.stored_key();
    if (sk) memcpy(key.data(), sk, keylen);
    unsigned long rec = ndx.GetCurDbfRec();
    if (keytype == 0) {
      printf("%s\t%lu\n", esc(rstrip(std::string(key.data(), keylen))).c_str(), rec);
    } else {
      double v;
      memcpy(&v, key.data(), 8);
      printf("%.15g\t%lu\n", v, rec);
    }
    ++count;
    rc = ndx.GetNextKey();
  }
  if (rc != XB_EOF) fprintf(stderr, "xb_tool: key walk ended with rc=%d (%s)\n", rc,
                            xbXBase::GetErrorMessage((xbShort)rc));
  // integrity check of the library itself (option 0: quiet)
  int irc = ndx.CheckIndexIntegrity(0);
  printf("END\tkeys=%ld\tintegrity_rc=%d\n", count, irc);
  d.CloseDatabase();
  return (rc == XB_EOF && irc == XB_NO_ERROR) ? 0 : 1;
}

int field_no(xbDbf& d, const std::string& name) {
  int n = d.GetFieldNo(name.c_str());
  if (n < 0) { fprintf(stderr, "xb_tool: unknown field %s\n", name.c_str()); exit(2); }
  return n;
}

long raw_memo_block(xbDbf& d, int fno) {
  std::vector<char> buf(d.GetFieldLen(fno) + 2, 0);
  d.GetRawField((xbShort)fno, buf.data());
  return atol(buf.data());
}

void put_value(xbDbf& d, int fno, const std::string& v) {
  char type = d.GetFieldType(fno);
  int rc;
  if (type == 'M') {
    // removing a memo that is not there: nothing to do
    if (v.empty() && raw_memo_block(d, fno) <= 0) return;
    // length 0 removes the memo (and frees its blocks in a dBASE IV DBT)
    rc = d.UpdateMemoData((xbShort)fno, (xbLong)v.size(), v.c_str(), F_SETLKW);
    if (rc != XB_NO_ERROR) die("UpdateMemoData", rc);
    return;
  }
  if (v.empty()) {  // blank field: spaces
    std::string blanks(d.GetFieldLen(fno), ' ');
    rc = d.PutRawField((xbShort)fno, blanks.c_str());
  } else {
    rc = d.PutField((xbShort)fno, v.c_str());
  }
  if (rc != XB_NO_ERROR) {
    fprintf(stderr, "xb_tool: PutField(%s, \"%s\") rc=%d\n", d.GetFieldName(fno), v.c_str(), rc);
    exit(2);
  }
}

int cmd_create(int argc, char** argv) {
  if (argc < 6) { fprintf(stderr, "usage: xb_tool create VERSION DIR ROWS OPS [--ndx FILE=EXPR]... [--reindex]\n"); return 2; }
  int version = atoi(argv[2]);
  std::string dir = argv[3];
  std::vector<std::string> rows, ops;
  if (!read_lines(argv[4], rows) || !read_lines(argv[5], ops)) return 2;
  std::vector<std::pair<std::string, std::string>> ndxs;
  bool reindex = false;
  for (int i = 6; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--reindex") reindex = true;
    else if (a == "--ndx" && i + 1 < argc) {
      std::string s = argv[++i];
      size_t eq = s.find('=');
      if (eq == std::string::npos) { fprintf(stderr, "bad --ndx %s\n", s.c_str()); return 2; }
      ndxs.push_back({dir + "/" + s.substr(0, eq), s.substr(eq + 1)});
    } else { fprintf(stderr, "unknown option %s\n", a.c_str()); return 2; }
  }
  xbSchema schema[kNumFields + 1];
  memset(schema, 0, sizeof schema);
  for (int i = 0; i < kNumFields; ++i) {
    strncpy(schema[i].FieldName, kFields[i].name, 10);
    schema[i].Type = kFields[i].type;
    schema[i].FieldLen = (unsigned char)kFields[i].len;
    schema[i].NoOfDecs = (unsigned char)kFields[i].dec;
  }
  xbXBase x;
  xbDbf d(&x);
  d.AutoLockOff();
  int rc = d.SetVersion((xbShort)version);
  if (rc < 0) die("SetVersion", rc);
  std::string dbf = dir + "/PEOPLE.DBF";
  rc = d.CreateDatabase(dbf.c_str(), schema, XB_OVERLAY);
  if (rc != XB_NO_ERROR) die("CreateDatabase", rc);
  std::vector<xbNdx*> idx;
  auto make_indexes = [&]() {
    for (auto& p : ndxs) {
      xbNdx* n = new xbNdx(&d);
      int r = n->CreateIndex(p.first.c_str(), p.second.c_str(), XB_NOT_UNIQUE, XB_OVERLAY);
      if (r != XB_NO_ERROR) die(("CreateIndex " + p.first).c_str(), r);
      idx.push_back(n);
    }
  };
  if (!reindex) make_indexes();
  // appends
  for (size_t li = 1; li < rows.size(); ++li) {
    std::vector<std::string> v = split_tab(rows[li]);
    g_context = "appending rows line " + std::to_string(li + 1);
    if ((int)v.size() != kNumFields) { fprintf(stderr, "rows line %zu: %zu columns\n", li + 1, v.size()); return 2; }
    d.BlankRecord();
    for (int i = 0; i < kNumFields; ++i) {
      std::string val = unesc(v[i]);
      if (kFields[i].type == 'M' && val.empty()) continue;
      if (val.empty()) continue;  // BlankRecord already blanked it
      put_value(d, i, val);
    }
    rc = d.AppendRecord();
    if (rc != XB_NO_ERROR) die("AppendRecord", rc);
  }
  // changes
  for (size_t li = 0; li < ops.size(); ++li) {
    if (ops[li].empty()) continue;
    std::vector<std::string> v = split_tab(ops[li]);
    g_context = "applying ops line " + std::to_string(li + 1) + " (" + v[0] + " " + v[1] +
                (v.size() > 2 ? " " + v[2] : std::string()) + ")";
    long rec = atol(v[1].c_str());
    rc = d.GetRecord(rec);
    if (rc != XB_NO_ERROR) die("GetRecord", rc);
    if (v[0] == "D") {
      rc = d.DeleteRecord();
      if (rc != XB_NO_ERROR) die("DeleteRecord", rc);
    } else if (v[0] == "R") {
      rc = d.UndeleteRecord();
      if (rc != XB_NO_ERROR) die("UndeleteRecord", rc);
    } else if (v[0] == "U") {
      put_value(d, field_no(d, v[2]), unesc(v.size() > 3 ? v[3] : ""));
      // libxbase64 3.1.2 keeps the "original record" copy it uses to remove
      // old index keys only once a field was changed (status XB_UPDATED).
      // PutRecord on an unchanged record therefore removes keys of a stale
      // copy and fails with XB_NOT_FOUND (-114) when an NDX is open.
      if (d.GetDbfStatus() == XB_UPDATED) {
        rc = d.PutRecord(rec);
        if (rc != XB_NO_ERROR) die("PutRecord", rc);
      }
    } else { fprintf(stderr, "ops line %zu: unknown op %s\n", li + 1, v[0].c_str()); return 2; }
  }
  if (reindex) {
    make_indexes();
    for (auto* n : idx) {
      rc = n->ReIndex();
      if (rc != XB_NO_ERROR) die("ReIndex", rc);
    }
  }
  rc = d.CloseDatabase();
  if (rc != XB_NO_ERROR) die("CloseDatabase", rc);
  for (auto* n : idx) delete n;
  return 0;
}

int cmd_index(const char* dbf, const char* ndxname, const char* expr) {
  xbXBase x;
  xbDbf d(&x);
  d.AutoLockOff();
  int rc = d.OpenDatabase(dbf);
  if (rc != XB_NO_ERROR) die("OpenDatabase", rc);
  // CreateIndex evaluates the key expression on the record buffer; with no
  // record read yet UPPER()/LEFT() expressions fail with XB_INVALID_KEY.
  if (d.NoOfRecords() > 0) d.GetRecord(1);
  xbNdx* n = new xbNdx(&d);
  g_context = std::string("indexing ") + ndxname;
  rc = n->CreateIndex(ndxname, expr, XB_NOT_UNIQUE, XB_OVERLAY);
  if (rc != XB_NO_ERROR) die("CreateIndex", rc);
  rc = n->ReIndex();
  if (rc != XB_NO_ERROR) die("ReIndex", rc);
  rc = d.CloseDatabase();
  if (rc != XB_NO_ERROR) die("CloseDatabase", rc);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && !strcmp(argv[1], "dump"))
    return cmd_dump(argv[2], argc >= 4 && !strcmp(argv[3], "--memo"));
  if (argc >= 4 && !strcmp(argv[1], "keys")) return cmd_keys(argv[2], argv[3]);
  if (argc >= 2 && !strcmp(argv[1], "create")) return cmd_create(argc, argv);
  if (argc >= 5 && !strcmp(argv[1], "index")) return cmd_index(argv[2], argv[3], argv[4]);
  fprintf(stderr,
          "usage: xb_tool create VERSION DIR ROWS.tsv OPS.tsv [--ndx FILE=EXPR]... [--reindex]\n"
          "       xb_tool dump DBF [--memo]\n"
          "       xb_tool keys DBF NDX\n"
          "       xb_tool index DBF NDX EXPR\n");
  return 2;
}
