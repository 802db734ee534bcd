// A driver that plays the SQL bridge's part when mirv.db is replaced under the page: several
// store files (each a real SQLite file through the Node driver) of which one at a time stands at
// mirv.db's place, or none. Its connections follow the place, as the bridge's do: a statement
// runs on the file there now. `identify` names that file, and a connection bound to a file
// refuses every statement while another one (or none) is there, in the bridge's words.
import { READ_CONNECTION_SUFFIX, type BatchStatement, type DatabaseConnection, type DatabaseDriver } from '../driver';
import { REPLACED_REFUSAL, REWRITING_READ_REFUSAL, REWRITING_REFUSAL } from '../store';
import { NodeDriver } from './nodeDriver';

export class SwappedStoreDriver implements DatabaseDriver {
  private readonly node = new NodeDriver();
  /** The name of the file at mirv.db's place now; null: none there. */
  current: string | null;
  /** Another program is writing the file at the place now: every statement is refused in those words. */
  rewriting = false;
  /** Every statement each file ran, by name, in order (reads and writes). */
  readonly ran: Array<{ file: string; query: string }> = [];

  /** `files`: each store's name and its path on disk; the first stands at the place. */
  constructor(private readonly files: Readonly<Record<string, string>>) {
    this.current = Object.keys(files)[0] ?? null;
  }

  /** Puts the named file at the place (null: moves it away with nothing in its stead). */
  swapTo(name: string | null): void {
    this.current = name;
  }

  async load(url: string): Promise<DatabaseConnection> {
    if (!url.startsWith('sqlite:')) throw new Error('bad url ' + url);
    const reader = url.endsWith(READ_CONNECTION_SUFFIX);
    return this.connection(reader, null);
  }

  closeAll(): Promise<void> {
    return this.node.closeAll();
  }

  /** One Node connection per file and kind, as the bridge keeps one per page and URL. */
  private readonly open = new Map<string, Promise<DatabaseConnection>>();

  private async on(reader: boolean, bound: string | null): Promise<DatabaseConnection> {
    const now = this.current;
    if (now === null) throw new Error(`${REPLACED_REFUSAL} (unable to open database file)`);
    if (bound !== null && bound !== now) throw new Error(REPLACED_REFUSAL);
    const url = 'sqlite:' + this.files[now] + (reader ? READ_CONNECTION_SUFFIX : '');
    let c = this.open.get(url);
    if (!c) {
      c = this.node.load(url);
      this.open.set(url, c);
    }
    return c;
  }

  private connection(reader: boolean, bound: string | null): DatabaseConnection {
    const note = (query: string) => this.ran.push({ file: this.current ?? '', query });
    return {
      execute: async (query: string, values?: unknown[]) => {
        if (this.rewriting) throw new Error(`${REWRITING_REFUSAL} (the file is being written)`);
        const c = await this.on(reader, bound);
        note(query);
        return c.execute(query, values);
      },
      select: async <T>(query: string, values?: unknown[]) => {
        if (this.rewriting) throw new Error(`${REWRITING_READ_REFUSAL} (the file is being written)`);
        const c = await this.on(reader, bound);
        note(query);
        return c.select<T>(query, values);
      },
      batch: async (statements: readonly BatchStatement[]) => {
        const c = await this.on(reader, bound);
        for (const s of statements) note(s.query);
        return c.batch!(statements);
      },
      identify: async () => {
        await this.on(reader, null);
        return this.current!;
      },
      bind: (file: string) => this.connection(reader, file),
    };
  }
}
