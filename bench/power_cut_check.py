#!/usr/bin/env python3
"""Checks one power-cut image of bench/power_cut.sh.

    power_cut_check.py seals RECORD_FILE
    power_cut_check.py positions RECORD_FILE SOURCE_DIR OLD_PREFIX NEW_PREFIX

`seals` counts the records of a task record file as they lie on the disk after the cut:
sealed and whole, sealed and torn, unsealed ("whole torn unsealed" on one line).

`positions` reads every record (after kestrix-cli opened the file and put back what its
journal held) and checks what a saved position promises: every byte of the task's file that
the record counts as fetched (outside every [segmentStart, segmentEnd) range) is the source's
byte. Folders in the records start with OLD_PREFIX (where the file system was mounted while
it was written); they are read under NEW_PREFIX. Prints "records R torn T checked-bytes B
bad-bytes X" and exits 1 when a record is torn or a byte differs.
"""

import os
import struct
import sys
import zlib

RECORD = 6128
SEAL_MARK = 0x3153584B


def records(path):
    with open(path, "rb") as f:
        data = f.read()
    for n in range(len(data) // RECORD):
        yield data[n * RECORD:(n + 1) * RECORD]


def seal(record):
    mark, = struct.unpack_from("<I", record, 5952)
    if mark != SEAL_MARK:
        return "unsealed"
    crc, = struct.unpack_from("<I", record, 6124)
    return "whole" if crc == zlib.crc32(record[:6124]) else "torn"


def text(record, at, size):
    raw = record[at:at + size]
    return raw[:raw.find(b"\0") if b"\0" in raw else size].decode("utf-8", "replace")


def fetched_ranges(record):
    total, = struct.unpack_from("<q", record, 3256)
    count, = struct.unpack_from("<i", record, 3336)
    count = max(0, min(count, 128))
    todo = []
    for i in range(count):
        start, = struct.unpack_from("<q", record, 3344 + 8 * i)
        end, = struct.unpack_from("<q", record, 4368 + 8 * i)
        if start < end:
            todo.append((start, end))
    todo.sort()
    done, at = [], 0
    for start, end in todo:
        if start > at:
            done.append((at, start))
        at = max(at, end)
    if total > at:
        done.append((at, total))
    return done


def positions(path, source_dir, old_prefix, new_prefix):
    counts = {"records": 0, "torn": 0, "checked": 0, "bad": 0}
    for record in records(path):
        counts["records"] += 1
        if seal(record) == "torn":
            counts["torn"] += 1
            continue
        category, = struct.unpack_from("<i", record, 1568)
        folder = text(record, 1572, 512)
        name = text(record, 2084, 512)
        if folder.startswith(old_prefix):
            folder = new_prefix + folder[len(old_prefix):]
        target = os.path.join(folder, name if category > 0 else name + ".ks!")
        source = os.path.join(source_dir, name)
        ranges = fetched_ranges(record)
        if not ranges:
            continue
        if not os.path.isfile(target):
            missing = sum(end - start for start, end in ranges)
            counts["checked"] += missing
            counts["bad"] += missing
            print("%s: %d bytes are counted as fetched but %s is not there" %
                  (name, missing, target), file=sys.stderr)
            continue
        with open(source, "rb") as s, open(target, "rb") as t:
            for start, end in ranges:
                s.seek(start)
                t.seek(start)
                want = s.read(end - start)
                got = t.read(end - start)
                counts["checked"] += len(want)
                if got != want:
                    same = sum(1 for a, b in zip(got, want) if a == b)
                    counts["bad"] += len(want) - same
                    print("%s: bytes %d-%d are counted as fetched but %d of them differ" %
                          (name, start, end, len(want) - same), file=sys.stderr)
    print("records %(records)d torn %(torn)d checked-bytes %(checked)d bad-bytes %(bad)d" % counts)
    return 1 if counts["torn"] or counts["bad"] else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "seals":
        kinds = {"whole": 0, "torn": 0, "unsealed": 0}
        if os.path.exists(sys.argv[2]):
            for record in records(sys.argv[2]):
                kinds[seal(record)] += 1
        print("%(whole)d %(torn)d %(unsealed)d" % kinds)
        return 0
    if len(sys.argv) == 6 and sys.argv[1] == "positions":
        return positions(*sys.argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
