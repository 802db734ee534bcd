// Reads a backup document's text as it arrives, one piece after another, without ever holding
// the whole text: every element of the root's four lists is handed over as soon as it is
// complete (parsed on its own), and the root's other members are kept. What it gives is what
// JSON.parse of the whole text gives for the root's members (a later duplicate key replaces an
// earlier one), and it fails on exactly the texts JSON.parse fails on: every element and member
// is checked by JSON.parse itself, and the reader checks the punctuation between them. A root
// that is a list is checked the same way, element by element, and none of it kept (a list is
// never a backup: what matters is only whether it is JSON); any other root that is not an
// object is handed to JSON.parse whole when it is short, and otherwise not read on (a long text
// that is no object, such as a file of another kind, is never a backup either). A value longer
// than VALUE_MAX_UNITS is taken for a text that is not JSON rather than held.

export const LIST_KEYS = ['tasks', 'tags', 'taskTags', 'categories'] as const;

/** The longest root that is not an object or a list that is read whole (code units). */
export const WHOLE_MAX_UNITS = 4096;
/**
 * The longest single value the reader holds (code units): a member of the root or an element
 * of a list. A backup's longest is one task record; far beyond it lies a file of another kind.
 */
export const VALUE_MAX_UNITS = 16 * 1024 * 1024;
export type ListKey = (typeof LIST_KEYS)[number];

/** Where the elements of the root's lists go. */
export interface ListSink {
  /** The member `key` is (re)assigned: whatever its earlier value handed over is void. */
  reset(key: ListKey): void;
  element(key: ListKey, value: unknown): void;
}

/** A member of the root whose value was a list, handed over element by element. */
export class StreamedList {
  constructor(readonly length: number) {}
}

export type ReadRoot =
  /** The root was an object: its members by key, lists as StreamedList. */
  | { members: Map<string, unknown> }
  /**
   * The root was another value, parsed whole (a list: its elements checked and dropped, an
   * empty list; undefined when it was too long to read whole).
   */
  | { value: unknown };

const LISTS: ReadonlySet<string> = new Set(LIST_KEYS);

type State =
  | 'start' // before the root
  | 'first-key' // after "{"
  | 'key' // after ","
  | 'colon'
  | 'value'
  | 'list-first' // after "["
  | 'list-next' // after an element
  | 'list-element' // after "," inside a list
  | 'after-member'
  | 'end' // after the root's "}"
  | 'whole'; // the root is not an object: collect the text

function isSpace(c: number): boolean {
  return c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
}

function unexpected(what: string): SyntaxError {
  return new SyntaxError(`JSON Parse error: ${what}`);
}

/** The boundary search of one value, resumable where the text ended. */
interface Scan {
  start: number;
  at: number; // where the search goes on
  depth: number;
  inString: boolean;
}

const BRACKETS = /["[\]{}]/g;
const TOKEN_END = /[,\]} \t\n\r]/g;

export class BackupTextReader {
  private buf = '';
  private pos = 0;
  private state: State = 'start';
  private key = '';
  private list: ListKey | null = null;
  /** The root is a list: its elements are checked and dropped. */
  private rootList = false;
  private count = 0;
  private scan: Scan | null = null;
  private readonly members = new Map<string, unknown>();
  private readonly whole: string[] = [];
  private wholeUnits = 0;
  /** The root is no object and too long to read whole: nothing more is read. */
  private cutShort = false;
  /** Whether a run of elements may be taken at once in this piece (not after a refusal). */
  private tryMany = true;
  private most = 0;

  constructor(private readonly sink: ListSink) {}

  /**
   * The most text the reader held at once (code units): what was left of the pieces before
   * (the value under way, never what lies between values) with the piece that came.
   */
  get retainedHighWater(): number {
    return this.most;
  }

  /** Whether the text so far was nothing but blanks. */
  get blank(): boolean {
    return this.state === 'start';
  }

  /** Whether the text so far opened the root object and has not closed it (a text cut short there). */
  get objectOpen(): boolean {
    return !this.rootList && this.state !== 'start' && this.state !== 'whole' && this.state !== 'end';
  }

  /** Whether the outcome is known without the rest of the text (the root is a long non-object). */
  get settled(): boolean {
    return this.cutShort;
  }

  /**
   * The next piece of the text. Throws a SyntaxError where the text cannot be JSON (a value
   * longer than VALUE_MAX_UNITS included).
   */
  push(text: string): void {
    if (this.state === 'whole') {
      this.holdWhole(text);
      return;
    }
    this.tryMany = true;
    const cut = this.scan ? this.scan.start : this.pos;
    if (cut > 0) {
      this.buf = this.buf.slice(cut) + text;
      this.pos -= cut;
      if (this.scan) {
        this.scan.start -= cut;
        this.scan.at -= cut;
      }
    } else {
      this.buf += text;
    }
    if (this.buf.length > this.most) this.most = this.buf.length;
    this.run(false);
    if (this.scan && this.buf.length - this.scan.start > VALUE_MAX_UNITS)
      throw unexpected(`a value longer than ${VALUE_MAX_UNITS} characters`);
  }

  private holdWhole(text: string): void {
    if (this.cutShort) return;
    this.wholeUnits += text.length;
    if (this.wholeUnits > WHOLE_MAX_UNITS) {
      this.cutShort = true;
      this.whole.length = 0;
    } else {
      this.whole.push(text);
    }
  }

  /** The end of the text: the root's members (or the whole root). Throws a SyntaxError when it is not JSON. */
  end(): ReadRoot {
    if (this.state === 'whole') return { value: this.cutShort ? undefined : JSON.parse(this.whole.join('')) };
    this.run(true);
    if (this.state !== 'end') throw unexpected('Unexpected EOF');
    return this.rootList ? { value: [] } : { members: this.members };
  }

  private run(atEnd: boolean): void {
    const buf = this.buf;
    const n = buf.length;
    for (;;) {
      if (this.state !== 'value' && this.state !== 'list-first' && this.state !== 'list-element' && !this.scan) {
        while (this.pos < n && isSpace(buf.charCodeAt(this.pos))) this.pos++;
        if (this.pos >= n) return;
      }
      const c = buf.charCodeAt(this.pos);
      switch (this.state) {
        case 'start':
          if (c === 0x5b /* [ */) {
            this.pos++;
            this.rootList = true;
            this.state = 'list-first';
            break;
          }
          if (c !== 0x7b /* { */) {
            // Not an object: JSON.parse decides on the whole text, when it is short.
            this.state = 'whole';
            this.holdWhole(buf.slice(this.pos));
            this.buf = '';
            this.pos = 0;
            return;
          }
          this.pos++;
          this.state = 'first-key';
          break;
        case 'first-key':
        case 'key': {
          if (this.state === 'first-key' && c === 0x7d /* } */) {
            this.pos++;
            this.state = 'end';
            break;
          }
          if (c !== 0x22 /* " */) throw unexpected(`Expected a property name at ${this.pos}`);
          const text = this.value(atEnd);
          if (text === null) return;
          this.key = JSON.parse(text) as string;
          this.state = 'colon';
          break;
        }
        case 'colon':
          if (c !== 0x3a /* : */) throw unexpected(`Expected ':' at ${this.pos}`);
          this.pos++;
          this.state = 'value';
          break;
        case 'value': {
          if (!this.scan) {
            while (this.pos < n && isSpace(buf.charCodeAt(this.pos))) this.pos++;
            if (this.pos >= n) {
              if (atEnd) throw unexpected('Unexpected EOF');
              return;
            }
          }
          const isList = LISTS.has(this.key);
          if (isList && !this.scan && buf.charCodeAt(this.pos) === 0x5b /* [ */) {
            this.pos++;
            this.list = this.key as ListKey;
            this.count = 0;
            this.sink.reset(this.list);
            this.state = 'list-first';
            break;
          }
          const text = this.value(atEnd);
          if (text === null) return;
          const parsed: unknown = JSON.parse(text);
          if (isList) this.sink.reset(this.key as ListKey);
          this.members.set(this.key, parsed);
          this.state = 'after-member';
          break;
        }
        case 'list-first':
        case 'list-element': {
          if (!this.scan) {
            while (this.pos < n && isSpace(buf.charCodeAt(this.pos))) this.pos++;
            if (this.pos >= n) {
              if (atEnd) throw unexpected('Unexpected EOF');
              return;
            }
            if (this.state === 'list-first' && buf.charCodeAt(this.pos) === 0x5d /* ] */) {
              this.pos++;
              this.closeList();
              break;
            }
          }
          if (!this.scan && this.manyElements()) break;
          const text = this.value(atEnd);
          if (text === null) return;
          this.count++;
          const element: unknown = JSON.parse(text);
          if (!this.rootList) this.sink.element(this.list!, element);
          this.state = 'list-next';
          break;
        }
        case 'list-next':
          if (c === 0x2c /* , */) {
            this.pos++;
            this.state = 'list-element';
          } else if (c === 0x5d /* ] */) {
            this.pos++;
            this.closeList();
          } else {
            throw unexpected(`Expected ',' or ']' at ${this.pos}`);
          }
          break;
        case 'after-member':
          if (c === 0x2c /* , */) {
            this.pos++;
            this.state = 'key';
          } else if (c === 0x7d /* } */) {
            this.pos++;
            this.state = 'end';
          } else {
            throw unexpected(`Expected ',' or '}' at ${this.pos}`);
          }
          break;
        case 'end':
          throw unexpected(`Unexpected content after the root at ${this.pos}`);
        default:
          return;
      }
    }
  }

  /**
   * The elements from `pos` up to the last "}," of the text so far, parsed at once when they are
   * whole objects: a cut there that lies inside a string or an unfinished object leaves a text
   * that JSON.parse refuses (and then the elements are found one by one), so a text it takes is
   * exactly a run of complete elements. False when nothing was taken.
   */
  private manyElements(): boolean {
    if (!this.tryMany) return false;
    const cut = this.buf.lastIndexOf('},');
    if (cut <= this.pos || this.buf.charCodeAt(this.pos) !== 0x7b /* { */) return false;
    let values: unknown[];
    try {
      values = JSON.parse('[' + this.buf.slice(this.pos, cut + 1) + ']') as unknown[];
    } catch {
      this.tryMany = false;
      return false;
    }
    if (!this.rootList) for (const v of values) this.sink.element(this.list!, v);
    this.count += values.length;
    this.pos = cut + 1;
    this.state = 'list-next';
    return true;
  }

  private closeList(): void {
    if (this.rootList) {
      this.state = 'end';
      return;
    }
    this.members.set(this.list!, new StreamedList(this.count));
    this.list = null;
    this.state = 'after-member';
  }

  /**
   * The text of the value that begins at `pos` once it is complete (then `pos` moves past it),
   * or null when it goes on beyond the text so far. Only its end is found here: JSON.parse
   * checks what lies between.
   */
  private value(atEnd: boolean): string | null {
    const buf = this.buf;
    const scan = this.scan ?? { start: this.pos, at: this.pos, depth: 0, inString: false };
    this.scan = scan;
    const first = buf.charCodeAt(scan.start);
    let end = -1;
    if (first === 0x22 /* " */) {
      if (scan.at === scan.start) scan.at++;
      end = this.stringEnd(scan);
    } else if (first === 0x7b /* { */ || first === 0x5b /* [ */) {
      end = this.nestedEnd(scan);
    } else {
      TOKEN_END.lastIndex = scan.at;
      const m = TOKEN_END.exec(buf);
      if (m) end = m.index;
      else if (atEnd) end = buf.length;
      else scan.at = buf.length;
    }
    if (end < 0) {
      if (atEnd) throw unexpected('Unexpected EOF');
      return null;
    }
    this.scan = null;
    this.pos = end;
    return buf.slice(scan.start, end);
  }

  /** The index after the closing quote of the string under way, or -1 (scan.at moves on). */
  private stringEnd(scan: Scan): number {
    const buf = this.buf;
    for (;;) {
      const q = buf.indexOf('"', scan.at);
      if (q < 0) {
        // Resume at the last character: a quote after it may be escaped by a backslash here.
        scan.at = buf.length;
        return -1;
      }
      let slashes = 0;
      for (let i = q - 1; i > scan.start && buf.charCodeAt(i) === 0x5c; i--) slashes++;
      scan.at = q + 1;
      if (slashes % 2 === 0) {
        scan.inString = false;
        return q + 1;
      }
    }
  }

  /** The index after the bracket that closes the object or list under way, or -1. */
  private nestedEnd(scan: Scan): number {
    const buf = this.buf;
    for (;;) {
      if (scan.inString) {
        const end = this.stringEnd(scan);
        if (end < 0) {
          scan.inString = true;
          return -1;
        }
        continue;
      }
      BRACKETS.lastIndex = scan.at;
      const m = BRACKETS.exec(buf);
      if (!m) {
        scan.at = buf.length;
        return -1;
      }
      scan.at = m.index + 1;
      const ch = m[0];
      if (ch === '"') {
        scan.inString = true;
        continue;
      }
      if (ch === '{' || ch === '[') {
        scan.depth++;
      } else if (--scan.depth === 0) {
        return m.index + 1;
      }
    }
  }
}
