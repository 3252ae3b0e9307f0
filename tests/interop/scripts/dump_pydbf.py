#!/usr/bin/python3
r"""Prints a table as python3-dbf reads it, in the form of dump_dbfread.py.

Usage: dump_pydbf.py TABLE.DBF
"""
import sys

import dbf

from dump_dbfread import escape


def show(ftype, decimals, value):
    if value is None:
        return ""
    if ftype == "L":
        return "T" if value else "F"
    if ftype == "D":
        return value.strftime("%Y%m%d")
    if ftype in "NF":
        if decimals > 0:
            return "%.*f" % (decimals, value)
        return str(int(value))
    # cp437 maps every byte to a character: turn the text back into its bytes' values.
    value = value.encode("cp437").decode("latin-1")
    return escape(value.rstrip(" ") if ftype == "C" else value)


def main():
    table = dbf.Table(sys.argv[1], codepage="cp437")
    table.open(dbf.READ_ONLY)
    info = [(chr(table.field_info(n)[0]), table.field_info(n)[2]) for n in table.field_names]
    print("COUNT\t%d" % len(table))
    rows = {"LIVE": [], "DELETED": []}
    for record in table:
        cells = [show(t, d, record[n]) for n, (t, d) in zip(table.field_names, info)]
        rows["DELETED" if dbf.is_deleted(record) else "LIVE"].append(cells)
    for kind in ("LIVE", "DELETED"):
        for cells in rows[kind]:
            print("\t".join([kind] + cells))
    table.close()


if __name__ == "__main__":
    main()
