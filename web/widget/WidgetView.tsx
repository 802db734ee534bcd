// The desktop widget's page: a borderless, transparent card that shows the modules the
// preferences make visible. It reads the database only; completing or opening a task goes to the
// main window as an event. Its geometry, layer and visibility go through the window control
// (widgetWindow), its preferences through web storage shared with the other two windows.
import { useEffect, useRef, useState } from 'preact/hooks';
import { touches, type DataKind } from '../data/changes';
import { isSchemaReady, type DatabaseHandle } from '../data/db';
import { STORE_OK, type StoreStatus } from '../data/store';
import type { AppEvents, UnlistenFn } from '../data/widgetBridge';
import { logWarn } from '../ui/logHelpers';
import {
  anyModuleVisible,
  CHART_MODULE_IDS,
  DEFAULT_WIDGET_GEOMETRY,
  isModuleVisible,
  loadWidgetGeometry,
  loadWidgetPrefs,
  saveWidgetGeometry,
  saveWidgetPrefs,
  TODAY_MODULE_IDS,
  WIDGET_GEOMETRY_KEY,
  WIDGET_MIN_H,
  WIDGET_MIN_W,
  WIDGET_PREFS_KEY,
  type WidgetGeometry,
  type WidgetPrefs,
} from '../ui/widgetPrefs';
import { clampInCard, MENU_BOX, RowTip, TIP_BOX, WidgetMenu, WidgetModule, type MenuItem, type RowHandlers } from './modules';
import {
  buildSnapshot,
  EMPTY_SNAPSHOT,
  loadChartStats,
  loadWidgetData,
  ROW_LIMIT,
  ROW_LIMIT_WITH_BLOCKS,
  type WidgetRow,
  type WidgetSnapshot,
  type WidgetStats,
  WIDGET_KINDS,
} from './widgetData';
import type { WidgetWindow } from './widgetWindow';

export const REFRESH_INTERVAL_MS = 60_000;
export const CLOCK_TICK_MS = 1_000;
export const START_RETRY_MS = 500;
export const DRAG_THRESHOLD = 4;
/** One resize step of the corner grip's arrow keys, in CSS pixels. */
export const KEY_RESIZE_STEP = 10;
export const HIDDEN_AT_START_WARNING = '[widget] 桌面小组件已被用户隐藏（我的 → 桌面小组件）';
/** What the card says instead of its modules, or above them, when mirv.db cannot be used as usual. */
export const STORE_DAMAGED_NOTE = '数据库文件已损坏，请在主窗口处理';
export const STORE_UNUSABLE_NOTE = '无法打开数据库，原因见主窗口';
export const STORE_READ_ONLY_NOTE = '数据库文件只读，勾选不会保存';
/** How long the card says that the desktop did not carry out a stacking request. */
export const STACKING_NOTE_MS = 6_000;

/** What the card says of a stacking request the desktop refused: the refusal without its command. */
export function stackingNote(why: string): string {
  return why.replace(/^widget_[a-z_]+: /, '');
}

/** The card's line about the store; '' while it can be used as usual. */
export function storeNote(status: StoreStatus): string {
  if (status.state === 'damaged') return STORE_DAMAGED_NOTE;
  if (status.state === 'unusable') return STORE_UNUSABLE_NOTE;
  if (status.state === 'read_only') return STORE_READ_ONLY_NOTE;
  return '';
}

const TAG = '[widget]';

export interface WidgetViewPorts {
  /** mirv.db of this page (read only). */
  openDatabase(): Promise<DatabaseHandle>;
  /** Forgets the opened handle: the next `openDatabase` opens the file now at mirv.db's place (missing: none kept). */
  forgetDatabase?(): void;
  /**
   * Word that the file at mirv.db's place may be another one now, or none, or was written by
   * another program (the native half's, or a read refused because its file is not there);
   * missing: never.
   */
  onStoreFileChange?(handler: () => void): Promise<UnlistenFn>;
  events: Pick<AppEvents, 'emitWidgetToggle' | 'emitWidgetOpen' | 'onDataChanged' | 'onDbReady' | 'onWidgetVisible'>;
  window: WidgetWindow;
  /** The desktop-platform test: the stored visibility is applied only where it holds. */
  isDesktop(): boolean;
  /** The window manager's word that the card was put on top of the others or taken off (missing: none). */
  onAboveChanged?(handler: (above: boolean) => void): Promise<UnlistenFn>;
  /** How mirv.db stands (read-only, damaged), and word of a change; missing: always usable. */
  store?: {
    status(): Promise<StoreStatus>;
    onChange(handler: () => void): Promise<UnlistenFn>;
  };
}

type DragMode = 'move' | 'resize-e' | 'resize-s' | 'resize-se';

interface DragState {
  mode: DragMode;
  screenX: number;
  screenY: number;
  geometry: WidgetGeometry;
}

interface TipState {
  row: WidgetRow;
  x: number;
  y: number;
}

function pixelRatio(): number {
  const r = typeof window === 'undefined' ? 1 : window.devicePixelRatio;
  return typeof r === 'number' && r > 0 ? r : 1;
}

export function WidgetView({ ports }: { ports: WidgetViewPorts }) {
  const [snapshot, setSnapshot] = useState<WidgetSnapshot>(EMPTY_SNAPSHOT);
  const [rows, setRows] = useState<WidgetRow[]>([]);
  const [stats, setStats] = useState<WidgetStats | null>(null);
  const [clock, setClock] = useState(() => Date.now());
  const [dragging, setDragging] = useState(false);
  const [prefs, setPrefs] = useState<WidgetPrefs>(() => loadWidgetPrefs());
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [tip, setTip] = useState<TipState | null>(null);
  // Only a shown card costs anything: it reads the database, draws its modules, ticks its clock
  // and refreshes every minute. A hidden one (hidden at start, or later) reads nothing, draws no
  // module and runs no timer; whatever shows it reads again (start, the visibility event, a
  // change of the wallpaper layer). Its modules appear once a read begun while it is shown has
  // answered, so that a card shown again never draws what it read before it was hidden.
  const [shown, setShown] = useState(false);
  const shownNow = useRef(false);
  const showings = useRef(0);
  const [readSinceShown, setReadSinceShown] = useState(false);
  const [store, setStore] = useState<StoreStatus>(STORE_OK);
  const storeNow = useRef<StoreStatus>(STORE_OK);
  // A stacking request the desktop refused, said for a few seconds.
  const [stackNote, setStackNote] = useState('');

  const mounted = useRef(true);
  const geometry = useRef<WidgetGeometry>({ ...DEFAULT_WIDGET_GEOMETRY });
  const drag = useRef<DragState | null>(null);
  const moved = useRef(false);
  // Whether the desktop moves the card from a press (Wayland) instead of the page; asked at start.
  const desktopDrags = useRef(false);
  const card = useRef<HTMLDivElement>(null);
  const prefsNow = useRef(prefs);
  // Refreshes are numbered as they start; a product (snapshot, rows, stats) is only replaced by
  // one of a later refresh, so an older answer never overwrites a newer one.
  const order = useRef({ started: 0, snapshot: 0, rows: 0, stats: 0 });
  // Whether the main page has migrated the database (seen once, it stays so).
  const schemaReady = useRef(false);
  // The file the rows shown were read from (see DatabaseHandle.file): a check mark or a click
  // hands it over with the task id, so that the main page acts only on that same file.
  const rowsFile = useRef<string | undefined>(undefined);

  const win = ports.window;

  const refresh = async (): Promise<boolean> => {
    if (!shownNow.current) return true;
    const id = ++order.current.started;
    const showing = showings.current;
    // Answered (read, nothing to read yet, or failed: the card keeps what it has).
    const answered = () => {
      if (mounted.current && shownNow.current && showing === showings.current) setReadSinceShown(true);
    };
    try {
      const db = await ports.openDatabase();
      // On a first start the main page may not have made the tables yet: until it has, there is
      // nothing to read, and "mirv://db-ready" (or the first data change) brings the data in.
      if (!schemaReady.current) {
        if (!(await isSchemaReady(db))) {
          answered();
          return true;
        }
        schemaReady.current = true;
      }
      const now = Date.now();
      const p = prefsNow.current;
      const shown = (m: Parameters<typeof isModuleVisible>[1]) => isModuleVisible(p.modules, m);
      const listVisible = shown('list');
      const blocks = shown('overdue') || shown('upcoming');
      const data = await loadWidgetData(db, now, {
        wantSnapshot: anyModuleVisible(p.modules, TODAY_MODULE_IDS),
        wantRows: listVisible || blocks,
        withUpcoming: shown('upcoming') || (listVisible && p.listUpcoming),
        upcomingDays: p.upcomingDays,
        rowLimit: blocks ? ROW_LIMIT_WITH_BLOCKS : ROW_LIMIT,
      });
      const nextStats = anyModuleVisible(p.modules, CHART_MODULE_IDS) ? await loadChartStats(db, now, p.trendMode) : null;
      if (!mounted.current) return true;
      const o = order.current;
      if (data.snapshot && id > o.snapshot) {
        o.snapshot = id;
        setSnapshot(buildSnapshot(data.snapshot));
      }
      if (data.rows && id > o.rows) {
        o.rows = id;
        rowsFile.current = db.file === '' ? undefined : db.file;
        setRows(data.rows);
      }
      if (nextStats && id > o.stats) {
        o.stats = id;
        setStats(nextStats);
      }
      answered();
      return true;
    } catch (e) {
      logWarn(TAG, 'refresh failed', e);
      answered();
      if (mounted.current && storeNow.current.state === 'ok') void askStore();
      return false;
    }
  };
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  const runRefresh = () => void refreshRef.current();

  /** Applies a visibility and notes whether the card is shown now; answers that. */
  const applyVisibility = async (visible: boolean): Promise<boolean> => {
    const now = await win.applyWidgetVisibility(visible);
    noteShown(now);
    return now;
  };
  /** Notes whether the card is shown; the clock of a card shown again starts from now. */
  const noteShown = (now: boolean) => {
    const was = shownNow.current;
    shownNow.current = now;
    setShown(now);
    if (now && !was) {
      showings.current++;
      setClock(Date.now());
    }
    if (!now) setReadSinceShown(false);
  };

  // Word of mirv.db: the card asks which file is at the place now. The same one (another program
  // wrote this store): it reads its rows again, without a word. Another one, or none: what the
  // card shows of the old file goes (an answer of a refresh begun before never comes back), and
  // it reads the file now at the place. Words that come while it asks are taken together: it asks
  // once more when the answer is in, whatever their number.
  const fileCheck = useRef({ running: false, again: false });
  const checkStoreFile = async (): Promise<void> => {
    const check = fileCheck.current;
    if (check.running) {
      check.again = true;
      return;
    }
    check.running = true;
    try {
      do {
        check.again = false;
        await lookAtStoreFile();
      } while (check.again && mounted.current);
    } finally {
      check.running = false;
    }
  };
  const lookAtStoreFile = async (): Promise<void> => {
    let held: DatabaseHandle | null = null;
    try {
      held = await ports.openDatabase();
    } catch {
      held = null;
    }
    const now = held ? await held.fileNow() : null;
    // Not told (another failure): the next word asks again.
    if (!mounted.current || (held && now === undefined)) return;
    if (held && now === held.file) {
      runRefresh();
      return;
    }
    ports.forgetDatabase?.();
    const o = order.current;
    o.snapshot = o.rows = o.stats = o.started;
    rowsFile.current = undefined;
    setSnapshot(EMPTY_SNAPSHOT);
    setRows([]);
    setStats(null);
    runRefresh();
  };

  // How the store stands: asked at the start, at every word of a change, and after a refresh
  // that failed (a damaged file says so there first).
  const askStore = async (): Promise<void> => {
    if (!ports.store) return;
    const s = await ports.store.status();
    if (!mounted.current) return;
    storeNow.current = s;
    setStore(s);
  };

  const restack = () => {
    if (loadWidgetPrefs().wallpaperLayer) return;
    void (prefsNow.current.alwaysOnTop ? win.setWidgetOnTop(true) : win.sendWidgetToBottom());
  };

  /** "置顶显示" shows whether the card is on top: it changes with what the desktop did. */
  const showOnTop = (above: boolean) => {
    if (prefsNow.current.wallpaperLayer || prefsNow.current.alwaysOnTop === above) return;
    prefsNow.current = { ...prefsNow.current, alwaysOnTop: above };
    setPrefs((p) => ({ ...p, alwaysOnTop: above }));
  };
  /** The person asked for the card on top or not: taken once done, said when refused. */
  const applyTop = async (top: boolean) => {
    const why = await (top ? win.setWidgetOnTop(true) : win.sendWidgetToBottom());
    if (!mounted.current) return;
    if (why === '') {
      showOnTop(top);
      return;
    }
    setStackNote(stackingNote(why));
  };
  useEffect(() => {
    if (stackNote === '') return;
    const clear = setTimeout(() => setStackNote(''), STACKING_NOTE_MS);
    return () => clearTimeout(clear);
  }, [stackNote]);

  // The clock and the periodic refresh run while the card is shown.
  useEffect(() => {
    if (!shown) return;
    const clockTimer = setInterval(() => setClock(Date.now()), CLOCK_TICK_MS);
    const refreshTimer = setInterval(runRefresh, REFRESH_INTERVAL_MS);
    return () => {
      clearInterval(clockTimer);
      clearInterval(refreshTimer);
    };
  }, [shown]);

  // Start-up: geometry, visibility, the first refresh (retried once), then the listeners.
  useEffect(() => {
    mounted.current = true;
    let retry: ReturnType<typeof setTimeout> | null = null;
    const unlisteners: UnlistenFn[] = [];
    const register = (what: string, listen: () => Promise<UnlistenFn>) => {
      listen().then(
        (un) => {
          if (mounted.current) unlisteners.push(un);
          else un();
        },
        (e: unknown) => logWarn(TAG, what, e),
      );
    };
    void win.startDrag().then((byDesktop) => {
      desktopDrags.current = byDesktop;
    });
    // A request the desktop did not carry out leaves the card off the top.
    const offRefused = win.onStackingRefused(() => showOnTop(false));
    const onAbove = ports.onAboveChanged;
    if (onAbove) register('onAboveChanged failed', () => onAbove(showOnTop));
    void (async () => {
      const fitted = await win.applyWidgetGeometry(loadWidgetGeometry() ?? { ...DEFAULT_WIDGET_GEOMETRY });
      geometry.current = fitted;
      saveWidgetGeometry(fitted);
      let shownAtStart = false;
      try {
        shownAtStart = ports.isDesktop() && (await win.applyStoredWidgetVisibility());
      } catch {
        shownAtStart = false;
      }
      noteShown(shownAtStart);
      if (!shownAtStart) console.warn(HIDDEN_AT_START_WARNING);
      // The data listeners come before the first refresh, so that a migration that ends while
      // it runs is not missed.
      const migrated = () => {
        schemaReady.current = true;
        runRefresh();
      };
      // A change of what the card does not show (focus sessions, anniversaries, …) reads nothing,
      // unless it is the first sign that the database is ready.
      const changed = (kinds: DataKind[]) => {
        if (!schemaReady.current || touches(kinds, WIDGET_KINDS)) migrated();
      };
      if (!mounted.current) return;
      register('onDataChanged failed', () => ports.events.onDataChanged(changed));
      register('onDbReady failed', () => ports.events.onDbReady(migrated));
      if (ports.store) register('store listener failed', () => ports.store!.onChange(() => void askStore()));
      const onFile = ports.onStoreFileChange;
      if (onFile) register('store file listener failed', () => onFile(() => void checkStoreFile()));
      void askStore();
      const ok = await refreshRef.current();
      if (!ok && mounted.current) {
        void askStore();
        retry = setTimeout(runRefresh, START_RETRY_MS);
      }
      if (!mounted.current) return;
      register('onWidgetVisible failed', () =>
        ports.events.onWidgetVisible((visible) => {
          void (async () => {
            if (!(await applyVisibility(visible === true))) return;
            geometry.current = await win.applyWidgetGeometry(geometry.current);
            runRefresh();
          })();
        }),
      );
    })();
    return () => {
      mounted.current = false;
      offRefused();
      if (retry) clearTimeout(retry);
      for (const un of unlisteners.splice(0)) {
        try {
          un();
        } catch {
          /* already gone */
        }
      }
    };
  }, []);

  // Every preferences change, the first draw included, is stored in its normalised form.
  useEffect(() => {
    saveWidgetPrefs(prefs);
    prefsNow.current = prefs;
  }, [prefs]);

  // What the popup and the main window change in web storage.
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === WIDGET_GEOMETRY_KEY) {
        const g = loadWidgetGeometry();
        const cur = geometry.current;
        if (!g || (g.x === cur.x && g.y === cur.y && g.w === cur.w && g.h === cur.h) || drag.current) return;
        void (async () => {
          const fitted = await win.applyWidgetGeometry(g);
          geometry.current = fitted;
          saveWidgetGeometry(fitted);
          runRefresh();
        })();
      } else if (e.key === WIDGET_PREFS_KEY || e.key === null) {
        const next = loadWidgetPrefs();
        const before = prefsNow.current;
        prefsNow.current = next;
        setPrefs(next);
        if (next.wallpaperLayer !== before.wallpaperLayer) {
          // The card is shown by it: it reads once it is.
          void applyVisibility(true).then(runRefresh);
          return;
        }
        if (next.alwaysOnTop !== before.alwaysOnTop && !next.wallpaperLayer) void applyTop(next.alwaysOnTop);
        runRefresh();
      }
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, []);

  // While the menu is open, any press outside it closes it: in the card, or in another window
  // (the card loses the keyboard focus). A card that takes no focus (on the wallpaper layer) hears
  // of no press elsewhere: there the menu closes once the pointer leaves the card.
  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const root = document.documentElement;
    const focused = document.hasFocus();
    window.addEventListener('pointerdown', close);
    window.addEventListener('blur', close);
    if (!focused) root.addEventListener('mouseleave', close);
    return () => {
      window.removeEventListener('pointerdown', close);
      window.removeEventListener('blur', close);
      root.removeEventListener('mouseleave', close);
    };
  }, [menu !== null]);

  // A row that is no longer drawn (its module hidden, the task gone) sends no pointerleave: its
  // tooltip goes with it.
  useEffect(() => {
    if (tip && !card.current?.querySelector(`.widget__row[data-task-id="${tip.row.id}"]`)) setTip(null);
  });

  // A press follows the pointer on the whole window from the press on: the listeners are added
  // at once, not after the next drawing, so that a quick release is never missed.
  const stopFollowing = useRef<(() => void) | null>(null);
  useEffect(() => () => stopFollowing.current?.(), []);

  const startPress = (mode: DragMode, e: PointerEvent) => {
    if (e.button !== 0 || prefsNow.current.locked) return;
    moved.current = false;
    drag.current = { mode, screenX: e.screenX, screenY: e.screenY, geometry: { ...geometry.current } };
    setDragging(true);
    const onMove = (ev: PointerEvent) => {
      const d = drag.current;
      if (!d) return;
      const rawX = ev.screenX - d.screenX;
      const rawY = ev.screenY - d.screenY;
      if (Math.abs(rawX) + Math.abs(rawY) > DRAG_THRESHOLD) moved.current = true;
      if (d.mode === 'move' && desktopDrags.current) {
        // The desktop moves the card from here on, and the page sees no more of this press (so a
        // mere click, which moves less than the threshold, still reaches the rows).
        if (!moved.current) return;
        void win.startDrag();
        onEnd();
        return;
      }
      // Geometry is in physical pixels; pointer positions are CSS pixels.
      const ratio = pixelRatio();
      const dx = Math.round(rawX * ratio);
      const dy = Math.round(rawY * ratio);
      if (d.mode === 'move') {
        geometry.current = { ...d.geometry, x: d.geometry.x + dx, y: d.geometry.y + dy };
        void win.moveWidget(geometry.current.x, geometry.current.y);
        return;
      }
      const g = { ...geometry.current };
      if (d.mode !== 'resize-s') g.w = Math.max(WIDGET_MIN_W, d.geometry.w + dx);
      if (d.mode !== 'resize-e') g.h = Math.max(WIDGET_MIN_H, d.geometry.h + dy);
      geometry.current = g;
      void win.resizeWidget(g.w, g.h);
    };
    const onEnd = () => {
      stop();
      drag.current = null;
      setDragging(false);
      saveWidgetGeometry(geometry.current);
      restack();
    };
    const stop = () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onEnd);
      window.removeEventListener('pointercancel', onEnd);
      if (stopFollowing.current === stop) stopFollowing.current = null;
    };
    stopFollowing.current?.();
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onEnd);
    window.addEventListener('pointercancel', onEnd);
    stopFollowing.current = stop;
  };

  const gripKeys = (e: KeyboardEvent) => {
    const step = { ArrowRight: [1, 0], ArrowLeft: [-1, 0], ArrowDown: [0, 1], ArrowUp: [0, -1] }[e.key];
    if (!step || prefsNow.current.locked) return;
    e.preventDefault();
    const px = Math.round(KEY_RESIZE_STEP * pixelRatio());
    const g = geometry.current;
    geometry.current = { ...g, w: Math.max(WIDGET_MIN_W, g.w + step[0] * px), h: Math.max(WIDGET_MIN_H, g.h + step[1] * px) };
    void win.resizeWidget(geometry.current.w, geometry.current.h);
    saveWidgetGeometry(geometry.current);
  };

  const rowHandlers: RowHandlers = {
    open: (id) => void ports.events.emitWidgetOpen(id, rowsFile.current),
    // A store that cannot be written takes no check mark: nothing is sent to be written.
    toggle: (id) => {
      if (storeNow.current.state === 'ok') void ports.events.emitWidgetToggle(id, rowsFile.current);
    },
    swallowClick: () => {
      if (!moved.current) return false;
      moved.current = false;
      return true;
    },
    tipEnter: (row, e) => setTip({ row, x: e.clientX, y: e.clientY }),
    tipMove: (row, e) => setTip((t) => (t ? { row, x: e.clientX, y: e.clientY } : t)),
    tipLeave: () => setTip(null),
  };

  const closeMenu = () => setMenu(null);
  const menuItems: MenuItem[] = [
    {
      key: 'settings',
      text: '卡片设置…',
      run: () => {
        closeMenu();
        void win.openWidgetSettings();
      },
    },
    {
      key: 'lock',
      text: prefs.locked ? '解锁位置' : '锁定位置',
      run: () => setPrefs((p) => ({ ...p, locked: !p.locked })),
    },
    ...(prefs.wallpaperLayer
      ? []
      : [
          {
            key: 'top',
            text: prefs.alwaysOnTop ? '取消置顶' : '置顶显示',
            run: () => {
              closeMenu();
              void applyTop(!prefsNow.current.alwaysOnTop);
            },
          },
        ]),
    {
      key: 'reset',
      text: '重置位置与大小',
      run: () => {
        closeMenu();
        void (async () => {
          const fitted = await win.applyWidgetGeometry({ ...DEFAULT_WIDGET_GEOMETRY });
          geometry.current = fitted;
          saveWidgetGeometry(fitted);
        })();
      },
    },
    {
      key: 'hide',
      text: '隐藏小组件',
      danger: true,
      run: () => {
        closeMenu();
        void applyVisibility(false);
      },
    },
  ];

  const rect = card.current?.getBoundingClientRect();
  const tipPlace =
    tip && rect && rect.width > 0
      ? {
          left: clampInCard(tip.x - rect.left + 14, rect.width, TIP_BOX.w),
          top: clampInCard(tip.y - rect.top + 16, rect.height, TIP_BOX.h),
        }
      : null;

  const data = { snapshot, rows, stats, clock, prefs };
  const note = storeNote(store);
  const cls = 'widget' + (prefs.locked ? ' widget--locked' : '') + (dragging ? ' widget--dragging' : '');
  return (
    <div
      ref={card}
      class={cls}
      data-theme={prefs.theme}
      style={{ '--wf': String(prefs.fontScale), '--wop': String(prefs.opacity) }}
      onPointerDownCapture={() => {
        moved.current = false;
      }}
      onPointerDown={(e) => startPress('move', e)}
      onContextMenu={(e) => {
        e.preventDefault();
        setTip(null);
        const r = card.current?.getBoundingClientRect();
        if (!r) return;
        setMenu({ x: clampInCard(e.clientX - r.left, r.width, MENU_BOX.w), y: clampInCard(e.clientY - r.top, r.height, MENU_BOX.h) });
      }}
    >
      {note !== '' ? (
        <div class={store.state === 'read_only' ? 'widget__store' : 'widget__store widget__store--stop'} role="status">
          {note}
        </div>
      ) : null}
      {stackNote !== '' ? (
        <div class="widget__store widget__store--stacking" role="status">
          {stackNote}
        </div>
      ) : null}
      {store.state === 'damaged' || store.state === 'unusable' || !shown || !readSinceShown
        ? null
        : prefs.modules.filter((m) => m.visible).map((m) => <WidgetModule key={m.id} id={m.id} data={data} on={rowHandlers} />)}
      <div
        class="widget__handle widget__handle--e"
        aria-hidden="true"
        onPointerDown={(e) => {
          e.stopPropagation();
          startPress('resize-e', e);
        }}
      />
      <div
        class="widget__handle widget__handle--s"
        aria-hidden="true"
        onPointerDown={(e) => {
          e.stopPropagation();
          startPress('resize-s', e);
        }}
      />
      <div
        class="widget__handle widget__handle--se"
        role="button"
        tabIndex={0}
        aria-label="缩放"
        onKeyDown={gripKeys}
        onPointerDown={(e) => {
          e.stopPropagation();
          startPress('resize-se', e);
        }}
      />
      {tip && tipPlace && <RowTip row={tip.row} left={tipPlace.left} top={tipPlace.top} clock={clock} />}
      {menu && <WidgetMenu x={menu.x} y={menu.y} items={menuItems} onClose={closeMenu} />}
    </div>
  );
}
