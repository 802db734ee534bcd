// Local calendar arithmetic of the end-to-end tests (the machine's zone, as the program uses it).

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
