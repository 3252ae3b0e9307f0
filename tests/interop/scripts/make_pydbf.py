#!/usr/bin/python3
"""Creates a table with python3-dbf from a description file.

Usage: make_pydbf.py DESCRIPTION OUT.DBF

Description (tab-separated): line 1 the fields as NAME:TYPE:LENGTH:DECIMALS, then one
line per record: the deletion flag ("*" or " ") and the field values in the canonical
form (C text, N with its decimals, D as CCYYMMDD, L as T/F; empty = blank).
The table is written in dBASE III form with the code page byte set (header byte 29).
"""
import datetime
import sys

import dbf


def main():
    desc, out = sys.argv[1], sys.argv[2]
    with open(desc, encoding="ascii") as f:
        lines = f.read().split("\n")
    fields = [c.split(":") for c in lines[0].split("\t")]
    layout = []
    for name, ftype, length, dec in fields:
        if ftype in "CN":
            layout.append("%s %s(%s,%s)" % (name, ftype, length, dec) if ftype == "N"
                          else "%s C(%s)" % (name, length))
        else:
            layout.append("%s %s" % (name, ftype))
    table = dbf.Table(out, "; ".join(layout), dbf_type="db3", codepage="cp437")
    table.open(mode=dbf.READ_WRITE)
    deleted = []
    for line in lines[1:]:
        if not line:
            continue
        cells = line.split("\t")
        values = []
        for (name, ftype, length, dec), text in zip(fields, cells[1:]):
            if text == "":
                values.append(None if ftype != "C" else "")
            elif ftype == "N":
                values.append(float(text) if int(dec) > 0 else int(text))
            elif ftype == "D":
                values.append(datetime.date(int(text[:4]), int(text[4:6]), int(text[6:8])))
            elif ftype == "L":
                values.append(text == "T")
            else:
                values.append(text)
        table.append(tuple(values))
        if cells[0] == "*":
            deleted.append(len(table) - 1)
    for n in deleted:
        dbf.delete(table[n])
    table.close()


if __name__ == "__main__":
    main()
