"""Tests of the Python module on copies of the example table, through the built library
(KOLTDB4_LIBRARY names it). Run: python3 -m unittest discover -s examples/python"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import koltdb  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
HEADER, RECORD = 257, 67  # layout of the example table

PEOPLE = [
    (1, False, {"NAME": "Alice Martin", "CITY": "Berlin", "AGE": "34", "SALARY": "52000.50", "BIRTH": "14.03.1990",
                "ACTIVE": "T", "NOTES": "Team lead since 2019.\nPrefers mail to calls."}),
    (2, False, {"NAME": 'Bob "Bo" Hart', "CITY": "Paris, TX", "AGE": "27", "SALARY": "38250.00",
                "BIRTH": "21.06.1997", "ACTIVE": "F", "NOTES": ""}),
    (3, False, {"NAME": "Chen Wei", "CITY": "Hamburg", "AGE": "41", "SALARY": "-120.75", "BIRTH": "",
                "ACTIVE": "T", "NOTES": "Owes the club a refund."}),
    (4, True, {"NAME": "Dora Diaz", "CITY": "Lisbon", "AGE": "58", "SALARY": "47000.00", "BIRTH": "02.01.1966",
               "ACTIVE": "F", "NOTES": "Left in 2023."}),
    (5, False, {"NAME": "Emil Novak", "CITY": "Prague", "AGE": "", "SALARY": "", "BIRTH": "30.11.1988",
                "ACTIVE": "", "NOTES": ""}),
    (6, False, {"NAME": "Fatima Khan", "CITY": "Oslo", "AGE": "29", "SALARY": "61000.00", "BIRTH": "02.11.1995",
                "ACTIVE": "T", "NOTES": "Speaks four languages."}),
]


def rows(table):
    return [(r.recno, r.deleted, dict(r)) for r in table]


class CopiedTable:
    """A copy of the example table in a temporary folder: self.path."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        for name in ("people.dbf", "people.dbt"):
            shutil.copy(os.path.join(DATA, name), self.dir)
        self.path = os.path.join(self.dir, "people.dbf")

    def tearDown(self):
        shutil.rmtree(self.dir)


class TableTest(CopiedTable, unittest.TestCase):
    def bytes_of(self, recno):
        with open(self.path, "rb") as f:
            return f.read()[HEADER + (recno - 1) * RECORD:][:RECORD]

    def test_iterates_records_as_dicts_with_fields_described(self):
        with koltdb.open(self.path) as people:
            self.assertEqual([(f.name, f.type, f.length, f.decimals) for f in people.fields][:5],
                             [("NAME", "C", 20, 0), ("CITY", "C", 15, 0), ("AGE", "N", 3, 0),
                              ("SALARY", "N", 9, 2), ("BIRTH", "D", 8, 0)])
            self.assertEqual(len(people), 6)
            self.assertEqual(rows(people), PEOPLE)
            self.assertEqual(people.go(3)["CITY"], "Hamburg")
            self.assertEqual(people.get("city"), "Hamburg")  # names in any case

    def test_set_append_delete_are_written_and_touch_nothing_else(self):
        before = [self.bytes_of(n) for n in range(1, 7)]
        long_memo = "x" * 9000 + " the end"  # longer than the 4000 that function 23 advises
        with koltdb.open(self.path) as people:
            rows(people)  # to end of file first: the append must still leave record 6 alone
            people.set(2, CITY="K\u00f8benhavn", SALARY="39000", NOTES=long_memo)
            self.assertEqual(people.append(NAME="Gina Rossi", BIRTH="07.08.1991", AGE=33), 7)
            people.delete(5)
        with koltdb.open(self.path) as people:
            got = rows(people)
        self.assertEqual(got[1][2]["CITY"], "K\u00f8benhavn")
        self.assertEqual(got[1][2]["SALARY"], "39000.00")
        self.assertEqual(got[1][2]["NOTES"], long_memo)
        self.assertEqual(got[6], (7, False, {"NAME": "Gina Rossi", "CITY": "", "AGE": "33", "SALARY": "",
                                             "BIRTH": "07.08.1991", "ACTIVE": "", "NOTES": ""}))
        self.assertTrue(got[4][1])
        for n in (1, 3, 4, 6):
            self.assertEqual(self.bytes_of(n), before[n - 1], n)

    def test_refusals_raise_with_the_host_error_number(self):
        with self.assertRaises(koltdb.Error) as missing:
            koltdb.open(os.path.join(self.dir, "nosuch.dbf"))
        self.assertEqual(missing.exception.number, 2)
        with koltdb.open(self.path) as people:
            with self.assertRaises(koltdb.Error) as beyond:
                people.go(7)
            self.assertEqual(beyond.exception.number, 6)
            with self.assertRaises(koltdb.Error) as no_tag:
                people.seek("Alice")
            self.assertEqual(no_tag.exception.number, 12)
            with self.assertRaises(KeyError):
                people.get("PHONE")
            for field, value in (("NAME", "n" * 21), ("AGE", "1234"), ("SALARY", "1.255"), ("BIRTH", "1990-03-14"), ("BIRTH", "30.02.1990")):
                with self.assertRaises(ValueError, msg=field):
                    people.put(field, value)
        self.assertEqual(rows(koltdb.open(self.path)), PEOPLE)

    def test_a_record_held_by_another_program_is_named(self):
        holder = subprocess.Popen(
            [sys.executable, "-c", "import sys, ctypes; sys.path.insert(0, sys.argv[1]); import koltdb\n"
             "t = koltdb.open(sys.argv[2])\n"
             "print(t._lib.call(koltdb.HF_LOCK, t.file, ctypes.c_int32(2)), flush=True)\n"
             "sys.stdin.read()",
             os.path.dirname(os.path.abspath(__file__)), self.path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "-1")
            with koltdb.open(self.path, wait=0) as people:
                seen = []
                with self.assertRaises(koltdb.LockedError) as locked:
                    for record in people:
                        seen.append(record.recno)
                self.assertEqual(seen, [1])
                self.assertIn("record 2 is locked by another program", str(locked.exception))
                with self.assertRaises(koltdb.LockedError):
                    people.go(2)
                with self.assertRaises(koltdb.LockedError) as whole:
                    list(people.records(lock=True))
                self.assertIn("the table is locked by another program", str(whole.exception))
                self.assertEqual(people.go(3)["NAME"], "Chen Wei")
        finally:
            holder.stdin.close()
            holder.wait(10)

    def test_a_pass_with_the_whole_table_locked_reads_the_same_and_keeps_writers_out(self):
        writer = [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); import koltdb\n"
                  "t = koltdb.open(sys.argv[2], wait=0)\n"
                  "try:\n    t.set(2, CITY='Rome')\nexcept koltdb.LockedError:\n    sys.exit(3)\n",
                  os.path.dirname(os.path.abspath(__file__)), self.path]
        with koltdb.open(self.path) as people:
            seen = []
            for record in people.records(lock=True):
                if record.recno == 1:
                    self.assertEqual(subprocess.run(writer).returncode, 3)
                seen.append((record.recno, record.deleted, dict(record)))
            self.assertEqual(seen, PEOPLE)
            self.assertEqual(subprocess.run(writer).returncode, 0)  # unlocked after the pass
            self.assertEqual(people.go(2)["CITY"], "Rome")

    def test_a_change_kept_out_by_another_program_stays_pending_at_close(self):
        holder = subprocess.Popen(
            [sys.executable, "-c", "import sys, ctypes; sys.path.insert(0, sys.argv[1]); import koltdb\n"
             "t = koltdb.open(sys.argv[2])\n"
             "sys.stdin.readline()\n"
             "print(t._lib.call(koltdb.HF_LOCK, t.file, ctypes.c_int32(2)), flush=True)\n"
             "sys.stdin.readline()\n"
             "print(t._lib.call(koltdb.HF_UNLOCK, t.file, ctypes.c_int32(2)), flush=True)\n"
             "sys.stdin.read()",
             os.path.dirname(os.path.abspath(__file__)), self.path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            people = koltdb.open(self.path, wait=0)
            people.go(2)
            people.put("NAME", "Bob Changed")
            people._lib.call(koltdb.HF_UNLOCK, people.file, koltdb.ctypes.c_int32(2))
            holder.stdin.write("lock\n")
            holder.stdin.flush()
            self.assertEqual(holder.stdout.readline().strip(), "-1")
            with self.assertRaises(koltdb.LockedError) as locked:
                people.close()
            self.assertEqual(locked.exception.number, 11)
            self.assertNotEqual(people.file, 0)
            self.assertNotIn(b"Bob Changed", self.bytes_of(2))
            holder.stdin.write("unlock\n")
            holder.stdin.flush()
            self.assertEqual(holder.stdout.readline().strip(), "-1")
            people.close()
            self.assertIn(b"Bob Changed", self.bytes_of(2))
        finally:
            holder.stdin.close()
            holder.wait(10)
            holder.stdout.close()


class CodePageTest(unittest.TestCase):
    """Tables that python3-dbf makes in a code page: texts decoded and encoded by the mark,
    read back right by dbfread."""

    def setUp(self):
        try:
            import dbf  # noqa: F401
            import dbfread  # noqa: F401
        except ImportError:
            self.skipTest("python3-dbf / dbfread missing")
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def make(self, code_page):
        import dbf
        path = os.path.join(self.dir, code_page + ".dbf")
        t = dbf.Table(path, "NAME C(12); CITY C(10)", dbf_type="db3", codepage=code_page)
        t.open(mode=dbf.READ_WRITE)
        t.append(("Zo\u00eb \u00c5sa", "Malm\u00f6"))
        t.close()
        return path

    def test_texts_follow_the_marked_code_page_both_ways(self):
        import dbfread
        for code_page in ("cp850", "cp1252"):
            with self.subTest(code_page=code_page):
                path = self.make(code_page)
                with koltdb.open(path) as t:
                    self.assertEqual(t.encoding, code_page)
                    self.assertEqual(t.go(1)["NAME"], "Zo\u00eb \u00c5sa")
                    t.set(1, CITY="G\u00e4vle")
                    t.append(NAME="\u00e4" * 12)  # 12 characters fill 12 bytes
                    with self.assertRaisesRegex(ValueError, r"U\+0416\) cannot be written in code page " + code_page):
                        t.set(1, NAME="\u0416uk")
                self.assertEqual([(r["NAME"], r["CITY"]) for r in dbfread.DBF(path)],
                                 [("Zo\u00eb \u00c5sa", "G\u00e4vle"), ("\u00e4" * 12, "")])
                with koltdb.open(path, encoding="cp866") as t:  # the mark overridden
                    self.assertNotEqual(t.go(1)["NAME"], "Zo\u00eb \u00c5sa")


class OpenFailureTest(CopiedTable, unittest.TestCase):
    def test_a_failed_open_says_why(self):
        def write(name, data):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
        with open(self.path, "rb") as f:
            table = f.read()
        indexed = bytearray(table)
        indexed[28] = 1
        cases = [
            ("not found", lambda: os.remove(self.path), "not found"),
            ("a directory", lambda: (os.remove(self.path), os.mkdir(self.path)), "is a directory"),
            ("not a table", lambda: write("people.dbf", b"x" * 600), "not a dBASE table"),
            ("memo missing", lambda: os.remove(os.path.join(self.dir, "people.dbt")), "its memo file"),
            ("index missing", lambda: write("people.dbf", bytes(indexed)), "its production index"),
        ]
        for what, arrange, says in cases:
            with self.subTest(what):
                arrange()
                with self.assertRaises(koltdb.Error) as e:
                    koltdb.open(self.path)
                self.assertEqual(e.exception.number, 2)
                self.assertIn(says, str(e.exception))
                if os.path.isdir(self.path):
                    os.rmdir(self.path)
                write("people.dbf", table)
                shutil.copy(os.path.join(DATA, "people.dbt"), self.dir)


class InstalledLibraryTest(unittest.TestCase):
    def test_the_library_installed_beside_the_module_is_found_by_itself(self):
        built = os.environ.get("KOLTDB4_LIBRARY")
        if not built:
            self.skipTest("KOLTDB4_LIBRARY names no built library")
        prefix = tempfile.mkdtemp()
        try:
            site = os.path.join(prefix, "lib", "python3", "dist-packages")
            libdir = os.path.join(prefix, "lib", "x86_64-linux-gnu")
            os.makedirs(site)
            os.makedirs(libdir)
            shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "koltdb.py"), site)
            os.symlink(os.path.abspath(built), os.path.join(libdir, "libkoltdb4.so.0"))
            env = {k: v for k, v in os.environ.items() if k not in ("KOLTDB4_LIBRARY", "LD_LIBRARY_PATH")}
            env["PYTHONPATH"] = site
            out = subprocess.run(
                [sys.executable, "-c", "import koltdb, sys; t = koltdb.open(sys.argv[1]); "
                 "print(t._lib.path); print(t.go(1)['NAME'])", os.path.join(DATA, "people.dbf")],
                env=env, capture_output=True, text=True, timeout=60, cwd=prefix)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout.splitlines(), [os.path.join(libdir, "libkoltdb4.so.0"), "Alice Martin"])
        finally:
            shutil.rmtree(prefix)


if __name__ == "__main__":
    unittest.main()
