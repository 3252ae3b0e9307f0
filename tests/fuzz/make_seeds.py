#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (corpus/<target>/): small sound and damaged
tables, expressions (the first byte modulo 4 chooses an engine's dialect or the test
dialect with the dBASE IV or the dBASE III rules), index files, host call sequences. Run it again after changing
an input format; the fuzzer finds the rest."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def dbf(version, fields, records, deleted=()):
    """fields: (name, type, length, decimals); records: lists of texts."""
    header_length = 32 + 32 * len(fields) + 1
    record_length = 1 + sum(f[2] for f in fields)
    out = bytearray(struct.pack('<B3BIHH', version, 126, 12, 24, len(records), header_length, record_length))
    out += bytes(20)
    for name, kind, length, decimals in fields:
        d = bytearray(32)
        d[0:len(name)] = name.encode()
        d[11] = ord(kind)
        d[16] = length
        d[17] = decimals
        out += d
    out += b'\r'
    for i, values in enumerate(records):
        out += b'*' if i in deleted else b' '
        for (name, kind, length, _), value in zip(fields, values):
            text = value.encode()[:length]
            out += text.rjust(length) if kind in 'NF' or (kind == 'M' and text) else text.ljust(length)
    out += b'\x1a'
    return bytes(out)


def dbt(block_size, memos, runs=(), total=None):
    """memos: {block: text}; runs: [(block, count)] in chain order."""
    end = max([1] + [b + (len(t) + 8 + block_size - 1) // block_size for b, t in memos.items()] +
              [b + c for b, c in runs])
    end = max(end, (24 + block_size - 1) // block_size)
    if total is not None:
        end = total
    out = bytearray(end * block_size)
    struct.pack_into('<I', out, 0, runs[0][0] if runs else end)
    struct.pack_into('<H', out, 20, block_size)
    for b, t in memos.items():
        data = struct.pack('<HHI', 0xFFFF, 8, len(t) + 8) + t.encode()
        out[b * block_size:b * block_size + len(data)] = data
    for i, (b, c) in enumerate(runs):
        nxt = runs[i + 1][0] if i + 1 < len(runs) else end
        struct.pack_into('<II', out, b * block_size, nxt, c)
    return bytes(out)


def table_input(dbf_bytes, dbt_bytes, texts=b''):
    return struct.pack('<H', len(dbf_bytes)) + dbf_bytes + struct.pack('<H', len(dbt_bytes)) + dbt_bytes + texts


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


FIELDS = [('NAME', 'C', 8, 0), ('NOTES', 'M', 10, 0), ('QTY', 'N', 5, 0), ('BORN', 'D', 8, 0), ('OK', 'L', 1, 0)]
ROWS = [['ALICE', '1', '3', '19911224', 'T'], ['BOB', '2', '-12', '', 'F'], ['CAROL', '', '', '20000229', '?']]
TEXTS = bytes([1, 0x40, 0, 1, 3]) + b'new' + bytes([0x90, 1]) + b'x' * 40

write('table', 'memos_64', table_input(dbf(0x8B, FIELDS, ROWS), dbt(64, {1: 'first', 2: 'second ' * 12}, [(4, 1)]), TEXTS))
write('table', 'memos_512', table_input(dbf(0x8B, FIELDS, ROWS, deleted=(1,)), dbt(512, {1: 'one', 2: 'two'}), TEXTS))
write('table', 'no_memo', table_input(dbf(0x03, [('NAME', 'C', 8, 0), ('QTY', 'N', 5, 0)], [['A', '1'], ['B', '2']]), b''))
write('table', 'empty', table_input(dbf(0x8B, FIELDS, []), dbt(64, {}), TEXTS))
write('table', 'chain_loop', table_input(dbf(0x8B, FIELDS, ROWS), dbt(64, {1: 'first'}, [(2, 1), (2, 1)]), TEXTS))
write('table', 'end_past_file', table_input(dbf(0x8B, FIELDS, ROWS), dbt(64, {1: 'first', 2: 'second'}, total=3)[:180], TEXTS))
dbase3_memo = bytearray(1024)
struct.pack_into('<I', dbase3_memo, 0, 2)
dbase3_memo[512:512 + 8] = b'old text'
dbase3_memo[520:522] = b'\x1a\x1a'
write('table', 'dbase3_memo', table_input(dbf(0x83, FIELDS, ROWS), bytes(dbase3_memo), TEXTS))

for i, (choice, text) in enumerate([
        (0, "NAME+'X'"), (0, 'IIF(OK, PRICE*2, RATE)'), (4, 'DTOS(BORN)+STR(PRICE,8,2)'), (0, 'DELETED() .OR. RECNO()>1'),
        (0, "CTOD('12/24/91')-BORN"), (1, 'UPPER(NAME)+SUBSTR(NAME,2,3)'), (5, 'PRICE+QTY'), (1, 'OTHER->CODE+NAME'),
        (2, 'DTOC(BIRTH)'), (6, 'VAL(STR(QTY))'), (2, ".NOT. FLAG .AND. NAME = 'S'"), (1, 'DATE()-BIRTH'),
        (0, 'LEFT(NAME,3)+RIGHT(NAME,2)+TRIM(NAME)'), (2, 'IIF(FLAG,"Y","N")+TIME()'),
        (3, 'UPPER(NAME)+DTOS(BORN)'), (7, 'PRICE*2+VAL("3")'), (3, "IIF(OK, 'Y', 'N')"),
        (11, 'STR(PRICE,8,2)+SUBSTR(NAME,1,2)'), (3, 'CTOD("12/24/91")-BORN')]):
    # Written for a choice modulo 3; the dialect kept now that it is modulo 4.
    write('expr', 'e%02d' % i, bytes([(choice & ~3) | (choice % 3)]) + text.encode())
# The dBASE III engine (choice modulo 4 = 3) over NAME C(10), N N(8,2), D D, OK L.
for i, (choice, text) in enumerate([
        (3, 'DTOS(CTOD("01/01/80")+999999999)'), (7, 'D--/-'), (3, 'DTOS(D+N*99999)'), (7, 'NAME+DTOS(D)'),
        (3, 'STR(N,8,2)+IIF(OK,"Y","N")'), (7, 'YEAR(D)+MONTH(D+N)')]):
    write('expr', 'e3_%02d' % i, bytes([choice]) + text.encode())


def block(data):
    return struct.pack('<H', len(data)) + data


def index_input(choice, units=2, aligned=1, max_keys=4, key_type=0, key_length=0, expression=b'', filt=b'',
                patches=(), key=b'R1', values=b'ZED       12.50   19991231'):
    """fuzz_index, built: bit 0 of choice dBASE III; key_type with 0x80 replaces tag NAME's type."""
    out = bytes([choice, units - 1, aligned, max_keys - 2, key_type, key_length]) + block(expression) + block(filt)
    for offset, value in patches:
        out += struct.pack('<HB', offset, value)
    return out + struct.pack('<H', 0) + block(key) + block(values)


write('index', 'mdx', index_input(0))
write('index', 'mdx_one_unit', index_input(0, units=1, max_keys=3, filt=b'N > 1'))
write('index', 'mdx_three_units', index_input(0, units=3, aligned=0, max_keys=12))
write('index', 'mdx_key_type_l', index_input(0, key_type=0x80 | ord('L'), key_length=2, expression=b'OK'))
write('index', 'mdx_free_list', index_input(0, key_type=0x60, patches=[(36, 3)]))
write('index', 'ndx', index_input(1, max_keys=4, key_type=20))
write('index', 'ndx_numeric', index_input(1, max_keys=5, key_type=21, key=b'3'))
write('index', 'ndx_date_past', index_input(1, key_type=2, key_length=7, expression=b'DTOS(D+999999999)'))
write('index', 'ndx_garbage', index_input(1, key_type=2, key_length=7, expression=b'D--/-'))
write('index', 'ndx_entry_size', index_input(1, max_keys=6, key_type=10, key_length=9, patches=[(18, 19)]))


def call(op, index=0, text=b''):
    return bytes([op, index, len(text)]) + text


write('host', 'fields', call(0, 1, b'HELLO') + call(1, 1, b' ' * 12) + call(0, 4, b'24.12.1991') + call(1, 4, b' ' * 10) +
      call(0, 2, b'12.345') + call(1, 2, b' ' * 9) + call(0, 5, b'T') + call(1, 5, b' ') + call(0, 6, b'a memo text') +
      call(1, 6, b' ' * 20) + call(0x34, 0) + call(1, 6, b' ' * 5))
write('host', 'moves', call(0x34, 0) + call(0x95, 0) + call(6, 0) + call(0, 1, b'NEW') + call(0x14, 0) + call(9, 0) +
      call(0x19, 0) + call(2, 0, b'NOTES') + call(2, 0, b'nosuch') + call(3, 0, b'ALICE') + call(8, 0, b' ' * 30) +
      call(7, 3, b' ' * 11))
write('host', 'bad_values', call(0, 4, b'31.02.2001') + call(0, 4, b'1991-12-24') + call(0, 2, b'1e308') +
      call(0, 2, b'-' * 9) + call(0, 3, b'0.000001') + call(1, 7, b' ') + call(0, 0, b'x') + call(1, 3, b''))
write('host', 'conversions', call(10, 0, b'  -12.50') + call(21, 0, b'24.12.1991') + call(32, 0, b'1e308') +
      call(43, 0, b'12/24/91') + call(54, 0, b'Dec 24, 1991') + call(65, 0, b'99999999999999999999999') +
      call(76, 0, b'19910229'))
