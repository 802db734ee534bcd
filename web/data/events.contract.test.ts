// The event names and tray texts the two halves share, against the one table both test suites
// read (tests/contract/events.json; the native half has its own runner of the same table).
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { buildTrayNextInfo, TRAY_NOTHING_LEFT } from './trayNext';
import { APP_EVENT_NAMES } from '../runtime/eventNames';
import { ACTION_EVENT } from '../runtime/notification';
import { ABOVE_CHANGED_EVENT, FOCUS_CHANGED_EVENT } from '../runtime/window';

interface EventsTable {
  events: Record<string, string>;
  tray: Record<string, string>;
}

const table = JSON.parse(readFileSync(resolve(__dirname, '../../tests/contract/events.json'), 'utf8')) as EventsTable;

describe('shared event names', () => {
  it('the pages know exactly the app events of the table', () => {
    const appEvents = Object.values(table.events).filter((name) => name.startsWith('mirv://'));
    expect([...APP_EVENT_NAMES].sort()).toEqual([...appEvents].sort());
  });

  it('notification clicks arrive under the name the native half sends', () => {
    expect(ACTION_EVENT).toBe(table.events.notificationAction);
  });

  it('focus changes of a window arrive under the name the native half sends', () => {
    expect(FOCUS_CHANGED_EVENT).toBe(table.events.windowFocusChanged);
  });

  it("the window manager's word on a window's above state arrives under the name the native half sends", () => {
    expect(ABOVE_CHANGED_EVENT).toBe(table.events.windowAboveChanged);
  });
});

describe('shared tray texts', () => {
  const now = new Date(2026, 11, 14, 9, 0).getTime();
  const due = new Date(2026, 11, 14, 15, 30).getTime();

  it('nothing left: the tooltip and the menu caption the native half starts with', () => {
    expect(TRAY_NOTHING_LEFT).toBe(table.tray.nothingLeft);
    const none = buildTrayNextInfo(null, now);
    expect(none.tooltip).toBe(table.tray.nothingLeft);
    expect(none.menuLabel).toBe(table.tray.nothingLeft);
  });

  it('the next task: prefix and the untitled caption', () => {
    const info = buildTrayNextInfo({ id: 7, title: '写周报', dueAt: due } as Parameters<typeof buildTrayNextInfo>[0], now);
    expect(info.menuLabel).toBe(table.tray.nextPrefix + '写周报');
    expect(info.tooltip.startsWith(table.tray.nextPrefix)).toBe(true);
    const untitled = buildTrayNextInfo({ id: 8, title: '', dueAt: due } as Parameters<typeof buildTrayNextInfo>[0], now);
    expect(untitled.menuLabel).toBe(table.tray.nextPrefix + table.tray.untitled);
  });
});
