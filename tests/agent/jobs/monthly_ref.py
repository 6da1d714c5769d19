#!/usr/bin/env python3
"""Independent rendering of the monthly run-time rule over the calendar module.

For each day of month given on the command line and every date of the years
2024 and 2025 at 12:00 (the run time itself) and at 11:59:59, prints
"day reference -> next" with times as YYYY-MM-DD HH:MM:SS.

Rule: the candidate is the job's day in the reference month, lowered to the
month's last day; a reference before it gives the candidate; otherwise the
next month, on the last day when the candidate was its month's last day, else
on the same day lowered to that month's last day.
"""
import calendar
import datetime
import sys

RUN = datetime.time(12, 0, 0)


def last_day(y, m):
    return calendar.monthrange(y, m)[1]


def next_time(day, ref):
    y, m = ref.year, ref.month
    cand_day = min(day, last_day(y, m))
    cand = datetime.datetime.combine(datetime.date(y, m, cand_day), RUN)
    if ref < cand:
        return cand
    ny, nm = (y + 1, 1) if m == 12 else (y, m + 1)
    nlast = last_day(ny, nm)
    nday = nlast if cand_day == last_day(y, m) else min(cand_day, nlast)
    return datetime.datetime.combine(datetime.date(ny, nm, nday), RUN)


def main():
    fmt = "%Y-%m-%d %H:%M:%S"
    for day in map(int, sys.argv[1:]):
        d = datetime.date(2024, 1, 1)
        while d.year < 2026:
            for t in (datetime.time(11, 59, 59), RUN):
                ref = datetime.datetime.combine(d, t)
                print(day, ref.strftime(fmt), "->", next_time(day, ref).strftime(fmt))
            d += datetime.timedelta(days=1)


main()
