# Reads an iCalendar text on stdin with python3-icalendar (an RFC 5545 reader independent of
# ours) and prints what it found as JSON: dates in their iCalendar text form (a UTC time must
# come back in UTC), rule parts as text, BYDAY as a list, and each event's property names.
import datetime, json, sys
from icalendar import Calendar

def form(v):
    if isinstance(v, datetime.datetime):
        if v.utcoffset() != datetime.timedelta(0):
            raise SystemExit('not a UTC time: %r' % (v,))
        return v.strftime('%Y%m%dT%H%M%SZ')
    if isinstance(v, datetime.date):
        return v.strftime('%Y%m%d')
    return str(v)

cal = Calendar.from_ical(sys.stdin.buffer.read().decode('utf-8'))
events = []
for ev in cal.walk('VEVENT'):
    rule = None
    if 'RRULE' in ev:
        rule = {}
        for key, values in ev['RRULE'].items():
            rule[key.upper()] = [str(v) for v in values] if key.upper() == 'BYDAY' else form(values[0])
    start = ev.decoded('DTSTART')
    events.append({
        'uid': str(ev['UID']),
        'summary': str(ev['SUMMARY']),
        'description': str(ev['DESCRIPTION']) if 'DESCRIPTION' in ev else None,
        'start': form(start),
        'allDay': not isinstance(start, datetime.datetime),
        'end': form(ev.decoded('DTEND')) if 'DTEND' in ev else None,
        'priority': int(ev['PRIORITY']) if 'PRIORITY' in ev else None,
        'rrule': rule,
        'stamp': form(ev.decoded('DTSTAMP')),
        'modified': form(ev.decoded('LAST-MODIFIED')),
        'props': sorted(ev.keys()),
    })
print(json.dumps({
    'version': str(cal['VERSION']),
    'prodid': str(cal['PRODID']),
    'name': str(cal['X-WR-CALNAME']),
    'events': events,
}, ensure_ascii=False))
