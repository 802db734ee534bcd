// Text rules shared by tags, categories and titles: the white-space set (U+3000 and U+FEFF
// included) and lengths in UTF-16 code units.

export const WHITE_SPACE_CHARS =
  '\u0009\u000A\u000B\u000C\u000D\u0020\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006' +
  '\u2007\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000\uFEFF';

const WS_CLASS = '[' + WHITE_SPACE_CHARS + ']';
const WS_RUN = new RegExp(WS_CLASS + '+', 'g');
const WS_LEAD = new RegExp('^' + WS_CLASS + '+');
const WS_TRAIL = new RegExp(WS_CLASS + '+$');

export function isWhiteSpace(ch: string): boolean {
  return ch.length === 1 && WHITE_SPACE_CHARS.includes(ch);
}

export function trimWhiteSpace(text: string): string {
  return text.replace(WS_LEAD, '').replace(WS_TRAIL, '');
}

/** Each run of white space becomes one U+0020, then both ends are trimmed. */
export function collapseWhiteSpace(text: string): string {
  return trimWhiteSpace(text.replace(WS_RUN, ' '));
}

/**
 * The first `max` UTF-16 code units of `text` followed by `ellipsis`, or `text` itself when it
 * is no longer than `max`. A cut that would split a surrogate pair keeps the pair out whole.
 */
export function cutText(text: string, max: number, ellipsis = '\u2026'): string {
  if (text.length <= max) return text;
  let end = Math.max(0, Math.floor(max));
  const high = text.charCodeAt(end - 1);
  const low = text.charCodeAt(end);
  if (end > 0 && high >= 0xd800 && high <= 0xdbff && low >= 0xdc00 && low <= 0xdfff) end -= 1;
  return text.slice(0, end) + ellipsis;
}
