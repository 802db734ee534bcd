"""Occurrences of recurrence rules by python-dateutil, for the reader's tests.

Reads a JSON list of cases from stdin, each {"dtstart": "YYYYMMDDTHHMMSS", "zone": IANA name,
"rule": RRULE value, "from": ms, "to": ms}, and writes a JSON list with, per case, the epoch
milliseconds of the occurrences between from and to (both included). The start is a wall time
in its zone; a time that a daylight-saving change skips or repeats is read as RFC 5545 says
(fold 0: the offset before the change).
"""
import datetime as datetime_module
import json
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

from dateutil.rrule import rrulestr

# dateutil checks UNTIL only against occurrences it produces, so a rule that never matches walks
# to the year 9999. Every window of the tests ends before 2100: stop there.
datetime_module.MAXYEAR = 2100


def main():
    out = []
    for case in json.load(sys.stdin):
        start = datetime.strptime(case["dtstart"], "%Y%m%dT%H%M%S").replace(tzinfo=ZoneInfo(case["zone"]))
        rule = rrulestr(case["rule"], dtstart=start)
        lo = datetime.fromtimestamp(case["from"] / 1000, timezone.utc)
        hi = datetime.fromtimestamp(case["to"] / 1000, timezone.utc)
        out.append([round(d.timestamp() * 1000) for d in rule.between(lo, hi, inc=True)])
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
