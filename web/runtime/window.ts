// Control of the page's own window ("plugin:window|<command>"). The native side acts on the
// window whose page sent the call; no label is sent (a page cannot name another window).
//
// What the native window service receives and answers (sizes and positions of the answers
// are physical pixels, integers):
//
//   show, hide, set_focus, unminimize, unmaximize            {}  -> null
//   set_size        {value: {type: "Logical" | "Physical", width, height}}   -> null
//   set_min_size    {value: null | {type: "Logical" | "Physical", width, height}} -> null
//   set_position    {value: {type: "Logical" | "Physical", x, y}}            -> null
//   set_always_on_top {value: boolean}                                       -> null
//   inner_size, outer_size                                   {}  -> {width, height}
//   inner_position, outer_position                           {}  -> {x, y}
//   scale_factor                                             {}  -> number
//   is_maximized, is_minimized, is_visible, is_focused       {}  -> boolean
//   current_monitor                                          {}  -> null or
//       {name, position: {x, y}, size: {width, height}, workArea: {position, size}, scaleFactor}
//
// Focus changes arrive as the event "window://focus-changed", sent to that window only, with
// the payload true (focus gained) or false (focus lost); the window manager's "above" state as
// "window://above-changed" likewise (true: kept on top of the others).
import { invoke, listen, type UnlistenFn } from './core';

export const FOCUS_CHANGED_EVENT = 'window://focus-changed';
/** Sent to a window's pages when the window manager puts it on top of the others (true) or takes it off (false). */
export const ABOVE_CHANGED_EVENT = 'window://above-changed';

export class LogicalSize {
  readonly type = 'Logical';
  constructor(
    public width: number,
    public height: number,
  ) {}
  toPhysical(scaleFactor: number): PhysicalSize {
    return new PhysicalSize(this.width * scaleFactor, this.height * scaleFactor);
  }
}

export class PhysicalSize {
  readonly type = 'Physical';
  constructor(
    public width: number,
    public height: number,
  ) {}
  toLogical(scaleFactor: number): LogicalSize {
    return new LogicalSize(this.width / scaleFactor, this.height / scaleFactor);
  }
}

export class LogicalPosition {
  readonly type = 'Logical';
  constructor(
    public x: number,
    public y: number,
  ) {}
  toPhysical(scaleFactor: number): PhysicalPosition {
    return new PhysicalPosition(this.x * scaleFactor, this.y * scaleFactor);
  }
}

export class PhysicalPosition {
  readonly type = 'Physical';
  constructor(
    public x: number,
    public y: number,
  ) {}
  toLogical(scaleFactor: number): LogicalPosition {
    return new LogicalPosition(this.x / scaleFactor, this.y / scaleFactor);
  }
}

export interface Monitor {
  name: string | null;
  position: PhysicalPosition;
  size: PhysicalSize;
  workArea: { position: PhysicalPosition; size: PhysicalSize };
  scaleFactor: number;
}

interface RawSize {
  width: number;
  height: number;
}
interface RawPosition {
  x: number;
  y: number;
}
interface RawMonitor {
  name: string | null;
  position: RawPosition;
  size: RawSize;
  workArea?: { position: RawPosition; size: RawSize };
  scaleFactor: number;
}

const size = (s: RawSize) => new PhysicalSize(s.width, s.height);
const position = (p: RawPosition) => new PhysicalPosition(p.x, p.y);

function sizeValue(s: LogicalSize | PhysicalSize) {
  return { type: s.type, width: s.width, height: s.height };
}

// The page files of the three windows.
const PAGE_LABELS: Record<string, string> = {
  'index.html': 'main',
  'widget.html': 'widget',
  'settings.html': 'widget-settings',
};

function pageLabel(): string {
  if (typeof location === 'undefined') return 'main';
  const file = location.pathname.split('/').pop() || 'index.html';
  return PAGE_LABELS[file] ?? 'main';
}

export class Window {
  /** The window's label, known from the page it shows. */
  readonly label: string;

  constructor(label: string) {
    this.label = label;
  }

  private call<T = null>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${command}`, args);
  }

  async show(): Promise<void> {
    await this.call('show');
  }
  async hide(): Promise<void> {
    await this.call('hide');
  }
  async setFocus(): Promise<void> {
    await this.call('set_focus');
  }
  async unminimize(): Promise<void> {
    await this.call('unminimize');
  }
  async unmaximize(): Promise<void> {
    await this.call('unmaximize');
  }
  async setSize(value: LogicalSize | PhysicalSize): Promise<void> {
    await this.call('set_size', { value: sizeValue(value) });
  }
  async setMinSize(value: LogicalSize | PhysicalSize | null): Promise<void> {
    await this.call('set_min_size', { value: value ? sizeValue(value) : null });
  }
  async setPosition(value: LogicalPosition | PhysicalPosition): Promise<void> {
    await this.call('set_position', { value: { type: value.type, x: value.x, y: value.y } });
  }
  async setAlwaysOnTop(value: boolean): Promise<void> {
    await this.call('set_always_on_top', { value });
  }
  async innerSize(): Promise<PhysicalSize> {
    return size(await this.call<RawSize>('inner_size'));
  }
  async outerSize(): Promise<PhysicalSize> {
    return size(await this.call<RawSize>('outer_size'));
  }
  async innerPosition(): Promise<PhysicalPosition> {
    return position(await this.call<RawPosition>('inner_position'));
  }
  async outerPosition(): Promise<PhysicalPosition> {
    return position(await this.call<RawPosition>('outer_position'));
  }
  async scaleFactor(): Promise<number> {
    return this.call<number>('scale_factor');
  }
  async isMaximized(): Promise<boolean> {
    return this.call<boolean>('is_maximized');
  }
  async isMinimized(): Promise<boolean> {
    return this.call<boolean>('is_minimized');
  }
  async isVisible(): Promise<boolean> {
    return this.call<boolean>('is_visible');
  }
  async isFocused(): Promise<boolean> {
    return this.call<boolean>('is_focused');
  }
  async currentMonitor(): Promise<Monitor | null> {
    const m = await this.call<RawMonitor | null>('current_monitor');
    if (!m) return null;
    const work = m.workArea ?? { position: m.position, size: m.size };
    return {
      name: m.name,
      position: position(m.position),
      size: size(m.size),
      workArea: { position: position(work.position), size: size(work.size) },
      scaleFactor: m.scaleFactor,
    };
  }

  /** Calls `handler` with true when the window gains the focus and false when it loses it. */
  async onFocusChanged(handler: (event: { payload: boolean }) => void): Promise<UnlistenFn> {
    return listen<boolean>(FOCUS_CHANGED_EVENT, (e) => handler({ payload: e.payload === true }));
  }

  /** The window manager's word that this window was put on top of the others (true) or taken off. */
  async onAboveChanged(handler: (event: { payload: boolean }) => void): Promise<UnlistenFn> {
    return listen<boolean>(ABOVE_CHANGED_EVENT, (e) => handler({ payload: e.payload === true }));
  }
}

let current: Window | null = null;

/** The window of this page. */
export function getCurrentWindow(): Window {
  if (!current) current = new Window(pageLabel());
  return current;
}
