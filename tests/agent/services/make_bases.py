#!/usr/bin/env python3
"""Writes virus-base files for the bases manager's tests with the header
writer of tests/kern/make_vdb.py and prints "<name> <md5> <YYYYMMDDHHMM>"
for each, the digest from hashlib and the time stamp from datetime.

Usage: make_bases.py DIR NOW SPEC...
  NOW   the tests' current time, in Unix seconds
  SPEC  name,version,minutes,type,records  a base dated that many minutes
                                           before NOW (version above 432)
        name,version,old:Y:M:D:h:m,records  an old-format base (version up
                                           to 432) with these date fields
"""
import datetime
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "kern"))
import make_vdb  # noqa: E402


def main():
    out, now = sys.argv[1], int(sys.argv[2])
    for spec in sys.argv[3:]:
        fields = spec.split(",")
        name, version = fields[0], int(fields[1])
        if fields[2].startswith("old:"):
            y, mo, d, h, mi = (int(x) for x in fields[2][4:].split(":"))
            date_word = ((y - 1998) << 9) | (mo << 5) | d
            data = make_vdb.header(version, records=int(fields[3]), date_word=date_word,
                                   hour=h, minute=mi)
            stamp = "%04d%02d%02d%02d%02d" % (y, mo, d, h, mi)
        else:
            when = now - int(fields[2]) * 60
            data = make_vdb.header(version, records=int(fields[4]), type_word=int(fields[3]),
                                   unix_time=when)
            moment = datetime.datetime.fromtimestamp(when, datetime.timezone.utc)
            stamp = moment.strftime("%Y%m%d%H%M")
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print(name, hashlib.md5(data).hexdigest(), stamp)


if __name__ == "__main__":
    main()
