// Local calendar arithmetic and local dates written out, for the end-to-end tests (the machine's
// zone, as the program uses it).

/** Local midnight of the day holding `t`. */
export const dayStart = (t) => {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

/** The same local wall time `n` days later (earlier for a negative `n`). */
export const addDays = (t, n) => {
  const d = new Date(t);
  d.setDate(d.getDate() + n);
  return d.getTime();
};

/** `h`:`m` local on the day holding `day`. */
export const at = (day, h, m = 0) => {
  const d = new Date(day);
  d.setHours(h, m, 0, 0);
  return d.getTime();
};

const pad2 = (n) => String(n).padStart(2, '0');

/** The local date of `t` as yyyy-mm-dd. */
export const ymd = (t) => {
  const d = new Date(t);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
};

/** The name the automatic backup gives a file written at `t` (local time). */
export function backupName(t) {
  const d = new Date(t);
  return `mirv-backup-${d.getFullYear()}${pad2(d.getMonth() + 1)}${pad2(d.getDate())}-${pad2(d.getHours())}${pad2(d.getMinutes())}${pad2(d.getSeconds())}.json`;
}
