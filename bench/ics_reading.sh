#!/bin/sh
# The calendar reader on hostile calendars: read in slices with pauses for the event loop against
# the same reading straight through, and the longest hold of the event loop against an idle
# timer's; long values and lists against half their size.
cd "$(dirname "$0")/.." && exec node bench/ics_reading.bench.mjs
