"""dBASE tables from Python through koltdb's one entry, _KOLTDBASE (ctypes only).

    import koltdb
    with koltdb.open("people.dbf") as people:
        for record in people:                    # dicts of text, in record order
            print(record.recno, record.deleted, record["NAME"])
        people.set(2, CITY="Dallas, TX")          # written when the record is left
        recno = people.append(NAME="Gina Rossi", BIRTH="07.08.1991")

Field values travel as text, as the library gives them: trailing blanks removed,
numbers without their leading blanks, dates as DD.MM.YYYY ("" when blank), memo texts
whole. The library keeps a table's bytes; this module decodes them by the code page the
table's header marks (byte 29: 0x02 cp850, 0x03 cp1252, 0x64 cp852, 0xC9 cp1251, ...)
and encodes what it is given the same way, refusing a character the code page cannot
hold. An unmarked table is read and written as UTF-8, and bytes that are not UTF-8
survive the round trip (surrogateescape). open(..., encoding=) overrides the mark.

The library is found from library= (a path), else KOLTDB4_LIBRARY, else the library
installed with this module (cmake --install puts both under one prefix), else the
loader's search path (libkoltdb4.so.0). Its state belongs to the process: up to three
tables are open at once, and the library is initialised once for all of them.
"""

import codecs
import ctypes
import datetime
import glob
import os
import re
import struct

__all__ = ["open", "Table", "Record", "Field", "Error", "LockedError", "load", "code_page_of", "CODE_PAGES"]

# Function numbers, the string type code and the host error numbers (include/koltdb.h).
HF_OPEN, HF_CLOSE, HF_SELECT_INDEX, HF_GO, HF_SEEK, HF_FIELD_NUMBER = 1, 2, 3, 4, 5, 6
HF_GET_FIELD, HF_PUT_FIELD, HF_APPEND, HF_DELETE, HF_DELETED = 7, 8, 9, 10, 11
HF_RECORD_COUNT, HF_RECORD_NUMBER, HF_ERROR_NUMBER, HF_ERROR_TEXT, HF_SKIP = 12, 13, 14, 15, 16
HF_LOCK, HF_UNLOCK, HF_SET_LOCK_WAIT, HF_FIELD_COUNT, HF_FIELD_NAME = 17, 18, 19, 20, 21
HF_FIELD_TYPE, HF_FIELD_LENGTH, HF_FIELD_DECIMALS, HF_TOP, HF_INIT = 22, 23, 24, 25, 26
HF_SHUTDOWN, HF_RECALL = 27, 28
HT_STRING = 6
HE_NO_RECORD = 6

MAX_HOST_STRING = 65535
MAX_MEMO = 65526  # the longest memo text that can be read back (stored length < 65,535)


class Error(Exception):
    """The library refused a call: `number` is its host error number (0 when the call
    returned 0 without one), `message` its text."""

    def __init__(self, what, number=0, message=""):
        super().__init__(f"{what}: {message}" if message else what)
        self.number = number
        self.message = message


class LockedError(Error):
    """Another program holds the lock that a call needed, for longer than the wait."""


class _HostString:
    """A host string variable: `variable` holds the address of a block of 4 unused
    bytes, a 16-bit little-endian length and the characters. The library never changes
    the length; a result is written into the characters already there."""

    def __init__(self, data=b"", length=None):
        length = len(data) if length is None else length
        if length > MAX_HOST_STRING:
            raise ValueError(f"host strings hold at most {MAX_HOST_STRING} bytes")
        self.block = ctypes.create_string_buffer(6 + length)
        self.block[4] = length & 0xFF
        self.block[5] = length >> 8
        ctypes.memmove(ctypes.addressof(self.block) + 6, data.ljust(length)[:length], length)
        self.variable = ctypes.c_void_p(ctypes.addressof(self.block))
        self.length = length

    @property
    def ref(self):
        return ctypes.byref(self.variable)

    def data(self):
        return self.block.raw[6:6 + self.length]


class _Library:
    def __init__(self, path):
        self.path = path
        self._entry = ctypes.CDLL(path)._KOLTDBASE
        self._entry.restype = ctypes.c_int32
        if self.call(HF_INIT) != -1:
            raise Error("the library did not initialise")

    def call(self, function, *args):
        """Calls _KOLTDBASE. Arguments: int for the 16-bit ones (passed promoted, as C
        passes a short to a variadic function), ctypes.c_int32 for the 32-bit ones,
        _HostString for strings."""
        converted = [a.ref if isinstance(a, _HostString) else
                     a if isinstance(a, ctypes.c_int32) else ctypes.c_int(a) for a in args]
        return self._entry(ctypes.c_int(function), *converted)

    def error(self):
        number = self.call(HF_ERROR_NUMBER)
        text = _HostString(length=80)
        self.call(HF_ERROR_TEXT, text)
        return number, text.data().decode("ascii", "replace").rstrip()

    def fail(self, what, cls=Error):
        number, message = self.error()
        raise cls(what, number, message)

    def shutdown(self):
        self.call(HF_SHUTDOWN)
        _loaded.pop(self.path, None)


_loaded = {}


def _installed_library():
    """libkoltdb4.so.0 of the prefix this module is installed in: the module lives in
    PREFIX/lib/pythonX.Y/site-packages (or dist-packages), the library in PREFIX/lib,
    PREFIX/lib64 or PREFIX/lib/<multiarch>. None when there is none."""
    here = os.path.dirname(os.path.abspath(__file__))
    prefix = os.path.dirname(os.path.dirname(os.path.dirname(here)))
    for pattern in ("lib*/libkoltdb4.so.0", "lib*/*/libkoltdb4.so.0"):
        found = sorted(glob.glob(os.path.join(glob.escape(prefix), pattern)))
        if found:
            return found[0]
    return None


def load(library=None):
    """The library at `library` (else KOLTDB4_LIBRARY, else the one installed with this
    module, else libkoltdb4.so.0 from the loader's search path), loaded and initialised
    once per process."""
    path = library or os.environ.get("KOLTDB4_LIBRARY") or _installed_library() or "libkoltdb4.so.0"
    if path not in _loaded:
        try:
            _loaded[path] = _Library(path)
        except OSError as e:
            raise OSError(f"cannot load the koltdb library ({e}); give library= or KOLTDB4_LIBRARY") from e
    return _loaded[path]


# Language drivers (DBF header byte 29) and the code pages they mark.
CODE_PAGES = {
    0x01: "cp437", 0x02: "cp850", 0x03: "cp1252", 0x04: "mac_roman", 0x08: "cp865", 0x09: "cp437",
    0x0A: "cp850", 0x0B: "cp437", 0x0D: "cp437", 0x0E: "cp850", 0x0F: "cp437", 0x10: "cp850",
    0x11: "cp437", 0x12: "cp850", 0x13: "cp932", 0x14: "cp850", 0x15: "cp437", 0x16: "cp850",
    0x17: "cp865", 0x18: "cp437", 0x19: "cp437", 0x1A: "cp850", 0x1B: "cp437", 0x1C: "cp863",
    0x1D: "cp850", 0x1F: "cp852", 0x22: "cp852", 0x23: "cp852", 0x24: "cp860", 0x25: "cp850",
    0x26: "cp866", 0x37: "cp850", 0x40: "cp852", 0x4D: "cp936", 0x4E: "cp949", 0x4F: "cp950",
    0x50: "cp874", 0x57: "cp1252", 0x58: "cp1252", 0x59: "cp1252", 0x64: "cp852", 0x65: "cp866",
    0x66: "cp865", 0x67: "cp861", 0x6A: "cp737", 0x6B: "cp857", 0x78: "cp950", 0x79: "cp949",
    0x7A: "cp936", 0x7B: "cp932", 0x7C: "cp874", 0x7D: "cp1255", 0x7E: "cp1256", 0x86: "cp737",
    0x87: "cp852", 0x88: "cp857", 0x96: "mac_cyrillic", 0x97: "mac_latin2", 0xC8: "cp1250",
    0xC9: "cp1251", 0xCA: "cp1254", 0xCB: "cp1253", 0xCC: "cp1257",
}


def _table_file(path):
    """The data file a name stands for, as the library finds it: .DBF added when the
    name has no extension, the name as spelled, else the one match in any case."""
    path = os.fspath(path)
    if not os.path.splitext(os.path.basename(path))[1]:
        path += ".DBF"
    if os.path.lexists(path):
        return path
    folder, base = os.path.split(path)
    try:
        matches = [e for e in os.listdir(folder or ".") if e.lower() == base.lower()]
    except OSError:
        return path
    return os.path.join(folder, matches[0]) if len(matches) == 1 else path


def _beside(table, extension):
    stem = os.path.splitext(table)[0]
    found = _table_file(stem + extension)
    return found if os.path.exists(found) else stem + extension.lower()


def _file_problem(path):
    if not os.path.lexists(path):
        return "not found"
    if os.path.isdir(path):
        return "is a directory, not a file"
    if not os.path.isfile(path):
        return "is not a regular file"
    if not os.access(path, os.R_OK):
        return "no permission to read it"
    return None


def _open_problem(path):
    """Why the library could not open the table, as far as the files tell."""
    table = _table_file(path)
    problem = _file_problem(table)
    if problem:
        return problem
    with builtins_open(table, "rb") as f:
        head = f.read(32)
        header_length = struct.unpack_from("<H", head, 8)[0] if len(head) == 32 else 0
        area = f.read(max(header_length - 32, 0))
    record_length, pos = 1, 0
    while pos + 32 <= len(area) and area[pos] != 0x0D:
        d = area[pos:pos + 32]
        record_length += d[16] if chr(d[11]).upper() in "NF" else struct.unpack_from("<H", d, 16)[0]
        pos += 32
    if (header_length <= 32 or header_length > os.path.getsize(table) or
            record_length != struct.unpack_from("<H", head, 10)[0]):
        return "not a dBASE table (bad header)"
    if head[0] & 0x80:
        memo = _beside(table, ".DBT")
        problem = _file_problem(memo)
        if problem:
            return f"its memo file {memo}: {'missing' if problem == 'not found' else problem}"
    if head[28]:
        index = _beside(table, ".MDX")
        problem = _file_problem(index)
        if problem:
            return f"its production index {index}: {'missing' if problem == 'not found' else problem}"
        return f"its production index {index} could not be read (damaged, or of a kind the library does not read)"
    return None


def code_page_of(path):
    """The code page a table's header marks (byte 29), or None when it is unmarked or the
    mark is not known."""
    try:
        with builtins_open(_table_file(path), "rb") as f:
            head = f.read(30)
    except OSError:
        return None
    return CODE_PAGES.get(head[29]) if len(head) == 30 else None


def _real_date(data):
    m = re.fullmatch(rb"(\d\d)\.(\d\d)\.(\d{4})", data)
    try:
        return bool(m) and bool(datetime.date(int(m[3]), int(m[2]), int(m[1])))
    except ValueError:
        return False


class Field:
    def __init__(self, index, name, type, length, decimals):
        self.index, self.name, self.type = index, name, type
        self.length, self.decimals = length, decimals

    def __repr__(self):
        return f"Field({self.name!r}, {self.type!r}, {self.length}, {self.decimals})"


class Record(dict):
    """One record: field name to text, with its record number and deletion mark."""

    def __init__(self, values, recno, deleted):
        super().__init__(values)
        self.recno = recno
        self.deleted = deleted


builtins_open = open  # the builtin, before open() below takes its name


def open(path, wait=60, library=None, encoding=None):  # noqa: A001 (like the builtin)
    """Opens an existing table (the library never creates one). `wait`: seconds a lock
    held by another program is waited for (0 one attempt, -1 no limit). `encoding`: the
    code page of its texts; None takes the table's mark (UTF-8 when it has none)."""
    return Table(load(library), path, wait, encoding)


class Table:
    def __init__(self, lib, path, wait, encoding):
        self._lib = lib
        self.path = path
        self._encoding = codecs.lookup(encoding or code_page_of(path) or "utf-8").name
        name = os.fsencode(path)
        if len(name) > 120:
            raise ValueError("file names are at most 120 bytes")
        self.file = lib.call(HF_OPEN, _HostString(name))
        if self.file == 0:
            number, message = lib.error()
            raise Error(f"{path}: cannot open", number, _open_problem(path) or message)
        self.wait = wait
        lib.call(HF_SET_LOCK_WAIT, self.file, wait)
        self.fields = []
        self._values = {}  # host strings receiving each field, sized to it
        for i in range(1, lib.call(HF_FIELD_COUNT, self.file) + 1):
            name_out, type_out = _HostString(length=11), _HostString(length=1)
            lib.call(HF_FIELD_NAME, self.file, i, name_out)
            lib.call(HF_FIELD_TYPE, self.file, i, type_out)
            f = Field(i, name_out.data().decode("ascii", "replace").rstrip(),
                      type_out.data().decode("ascii", "replace"),
                      lib.call(HF_FIELD_LENGTH, self.file, i), lib.call(HF_FIELD_DECIMALS, self.file, i))
            self.fields.append(f)
            size = {"D": 10, "M": 4000}.get(f.type, f.length)  # 23 advises 4000 for memos
            self._values[f.name] = _HostString(length=size if f.type in "CNFLDM" else 0)
        self._by_name = {f.name: f for f in self.fields}

    # ---- context manager and closing ----

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Writes pending changes of the current record and closes the table. A change
        that another program's lock keeps out for longer than the wait raises LockedError
        and the table stays open, the change pending: close again to retry."""
        if self.file:
            if self._lib.call(HF_CLOSE, self.file) != -1:
                self._lib.fail(f"{self.path}: the changed record was not written", LockedError)
            self.file = 0

    # ---- text ----

    @property
    def encoding(self):
        """The code page the table's texts are decoded and encoded with."""
        return self._encoding

    def _encode(self, text):
        try:
            return text.encode(self._encoding, "surrogateescape")
        except UnicodeEncodeError as e:
            c = e.object[e.start]
            raise ValueError(f"{c!r} (U+{ord(c):04X}) cannot be written in code page {self._encoding}") from None

    def _decode(self, data):
        return data.decode(self._encoding, "surrogateescape")

    def _field(self, name):
        f = self._by_name.get(name.upper().rstrip())
        if f is None:
            raise KeyError(f"{self.path}: no field named {name}")
        return f

    # ---- records ----

    def __len__(self):
        return self._lib.call(HF_RECORD_COUNT, self.file)

    @property
    def recno(self):
        """The current record number (-1 before the first move, count + 1 at the end)."""
        return self._lib.call(HF_RECORD_NUMBER, self.file)

    @property
    def deleted(self):
        return self._lib.call(HF_DELETED, self.file) != 0

    def _held_elsewhere(self, recno):
        """Whether another program holds record `recno`: one attempt to lock it."""
        lib = self._lib
        lib.call(HF_SET_LOCK_WAIT, self.file, 0)
        got = lib.call(HF_LOCK, self.file, ctypes.c_int32(recno))
        error = lib.call(HF_ERROR_NUMBER)
        if got == -1:
            lib.call(HF_UNLOCK, self.file, ctypes.c_int32(recno))
        lib.call(HF_SET_LOCK_WAIT, self.file, self.wait)
        return got == 0 and error == 0

    def _locked(self, recno):
        return LockedError(f"{self.path}: record {recno} is locked by another program "
                           f"(waited {self.wait} s)")

    def go(self, recno):
        """Moves to record `recno` (reading and locking it) and returns it."""
        if self._lib.call(HF_GO, self.file, ctypes.c_int32(recno)) != -1:
            number, message = self._lib.error()
            if number == HE_NO_RECORD and recno <= len(self) and self._held_elsewhere(recno):
                raise self._locked(recno)
            raise Error(f"{self.path}: record {recno}", number, message)
        return self.record()

    def record(self):
        """The current record as a Record."""
        return Record({f.name: self.get(f.name) for f in self.fields}, self.recno, self.deleted)

    def __iter__(self):
        """The records in the current order. A record that another program holds for
        longer than the wait raises LockedError: the pass never ends early in silence."""
        lib = self._lib
        more = lib.call(HF_TOP, self.file) == -1
        expected = 1
        while True:
            if not more:
                number, message = lib.error()
                if number:
                    raise Error(f"{self.path}: record {expected}", number, message)
                if expected <= len(self):  # not the end: the record was not reached
                    if self._held_elsewhere(expected):
                        raise self._locked(expected)
                    raise Error(f"{self.path}: record {expected} cannot be read")
                return
            record = self.record()
            yield record
            expected = record.recno + 1
            more = lib.call(HF_SKIP, self.file, ctypes.c_int32(1)) == -1

    def lock(self):
        """Locks the whole table, within the wait: until unlock() or close() no other
        program can change or append records (they wait), and the library reads the
        records ahead in stretches instead of locking each one: bulk work runs faster."""
        if self._lib.call(HF_LOCK, self.file, ctypes.c_int32(0)) != -1:
            number, message = self._lib.error()
            if number:
                raise Error(f"{self.path}: the whole-file lock", number, message)
            raise LockedError(f"{self.path}: the table is locked by another program (waited {self.wait} s)")

    def unlock(self):
        """Gives the whole-file lock back."""
        self._lib.call(HF_UNLOCK, self.file, ctypes.c_int32(0))

    def records(self, lock=False):
        """The records as iterating the table gives them; with lock=True the whole table
        is locked for the pass (see lock()) and unlocked after it."""
        if not lock:
            yield from self
            return
        self.lock()
        try:
            yield from self
        finally:
            self.unlock()

    # ---- fields ----

    def get(self, name):
        """A field of the current record as text."""
        f = self._field(name)
        value = self._values[f.name]
        if value.length == 0:
            return ""
        packed = ctypes.c_int32((self.file << 16) | f.index)
        while True:
            if self._lib.call(HF_GET_FIELD, packed, HT_STRING, value) != -1:
                self._lib.fail(f"{self.path}: {f.name}")
            data = value.data()
            # A memo is clipped to the host string: read again into a longer one while
            # the last character is not the padding blank.
            if f.type != "M" or value.length >= MAX_HOST_STRING or data[-1:] == b" ":
                break
            value = self._values[f.name] = _HostString(length=min(value.length * 2, MAX_HOST_STRING))
        text = self._decode(data.rstrip(b" "))
        if f.type in "NF":
            return text.lstrip(" ")
        if f.type == "D" and not text.strip(" ."):
            return ""
        return text

    def __getitem__(self, name):
        return self.get(name)

    def put(self, name, value):
        """Writes a field of the record buffer; the record is written when it is left,
        appended or the table closed. Values the field would cut short are refused."""
        f = self._field(name)
        data = self._encode(str(value))
        if f.type in "CL" and len(data) > f.length:
            raise ValueError(f"{f.name}: {len(data)} bytes; the field holds {f.length}")
        if f.type == "M" and len(data) > MAX_MEMO:
            raise ValueError(f"{f.name}: memo texts are at most {MAX_MEMO} bytes")
        if f.type == "D" and data.strip():
            if not _real_date(data):
                raise ValueError(f"{f.name}: {value!r} is not a date DD.MM.YYYY")
        elif f.type == "D":
            data = b" " * 10
        if f.type in "NF":
            data = data.strip()
            whole = data.split(b".")[0]
            fraction = data[len(whole) + 1:]
            room = f.length - f.decimals - 1 if f.decimals else f.length
            if len(whole) > room or len(fraction) > f.decimals:
                raise ValueError(f"{f.name}: {value!r} does not fit {f.length} digits with {f.decimals} decimals")
        packed = ctypes.c_int32((self.file << 16) | f.index)
        if self._lib.call(HF_PUT_FIELD, packed, HT_STRING, _HostString(data)) != -1:
            self._lib.fail(f"{self.path}: {f.name}")

    def __setitem__(self, name, value):
        self.put(name, value)

    def _save(self, recno):
        """Writes the record buffer by moving to `recno` again."""
        if self._lib.call(HF_GO, self.file, ctypes.c_int32(recno)) != -1:
            self._lib.fail(f"{self.path}: record {recno} was not written")

    def set(self, recno, **values):
        """Changes fields of record `recno` and writes it."""
        self.go(recno)
        for name, value in values.items():
            self.put(name, value)
        self._save(recno)

    def append(self, **values):
        """Adds a record with these fields (the others blank) and returns its number.
        Pending changes of the current record are written first; then the table goes to
        end of file without reading a record, so no existing record is touched."""
        lib = self._lib
        current = self.recno
        if 1 <= current <= len(self):
            self._save(current)
        # From record n, skipping by count + 1 - n reaches end of file, and from no
        # record (straight after the open) by count + 2; landing on a record means another
        # program appended meanwhile. Already at end of file, nothing is read.
        while 1 <= self.recno <= len(self) or self.recno < 1:
            count, start = len(self), self.recno
            step = count + 2 if start < 1 else count + 1 - start
            if lib.call(HF_SKIP, self.file, ctypes.c_int32(step)) != -1:
                if lib.call(HF_ERROR_NUMBER):
                    lib.fail(f"{self.path}: end of file")
                break
        for name, value in values.items():
            self.put(name, value)
        if lib.call(HF_APPEND, self.file) != -1:
            lib.fail(f"{self.path}: append")
        return self.recno

    def delete(self, recno):
        self.go(recno)
        self._lib.call(HF_DELETE, self.file)
        self._save(recno)

    def recall(self, recno):
        self.go(recno)
        self._lib.call(HF_RECALL, self.file)
        self._save(recno)

    # ---- index order ----

    def select(self, tag):
        """Makes a tag of the production index the current order."""
        if self._lib.call(HF_SELECT_INDEX, self.file, _HostString(self._encode(tag))) != -1:
            self._lib.fail(f"{self.path}: tag {tag}")

    def seek(self, key):
        """Seeks a key in the selected tag: True when an equal key was found (the table is
        then on its record), else False (on the next greater key, or at end of file)."""
        lib = self._lib
        found = lib.call(HF_SEEK, self.file, HT_STRING, _HostString(self._encode(key))) == -1
        if not found and lib.call(HF_ERROR_NUMBER):
            lib.fail(f"{self.path}: seek {key!r}")
        return found
