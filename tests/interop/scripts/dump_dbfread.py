#!/usr/bin/python3
r"""Prints a table as python3-dbfread reads it.

Usage: dump_dbfread.py TABLE.DBF

Output, tab-separated: "COUNT" and the header's record count; then "LIVE" lines for the
live records in file order, then "DELETED" lines for the deleted ones, each with the
field values: C without trailing blanks, N with the field's decimals, D as CCYYMMDD,
L as T/F/empty; empty = blank; backslash, tab, CR, LF written \\ \t \r \n and other
bytes below 0x20 or from 0x7F up as \xNN.
"""
import sys

import dbfread


def escape(text):
    out = []
    for ch in text:
        code = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\n":
            out.append("\\n")
        elif code < 0x20 or code >= 0x7F:
            out.append("\\x%02X" % code)
        else:
            out.append(ch)
    return "".join(out)


def show(field, value):
    if value is None:
        return ""
    if field.type == "L":
        return "T" if value else "F"
    if field.type == "D":
        return value.strftime("%Y%m%d")
    if field.type in "NF":
        if field.decimal_count > 0:
            return "%.*f" % (field.decimal_count, value)
        return str(int(value))
    return escape(value)


def main():
    table = dbfread.DBF(sys.argv[1], encoding="latin-1", ignore_missing_memofile=True,
                        load=True)
    print("COUNT\t%d" % table.header.numrecords)
    for kind, records in (("LIVE", table.records), ("DELETED", table.deleted)):
        for record in records:
            cells = [show(f, record[f.name]) for f in table.fields]
            print("\t".join([kind] + cells))


if __name__ == "__main__":
    main()
