// @vitest-environment happy-dom
// Every overlay of the main window takes an Escape pressed in the very first frame after it
// opened: the key comes right after the render that shows it, before any paint (and so before
// any ordinary effect has run). Its listener must be on by then, since the root already leaves
// Escape to the overlay from that render on.
import { act, cleanup } from '@testing-library/preact';
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountPage } from '../app/testing/host';
import { RescheduleMenu } from '../cards';
import { PlanFlow, ReviewFlow } from '../flows';
import { TaskSheet } from '../mine';
import { CommandPalette } from '../palette';
import { LegalViewer } from '../settings';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

type Overlay = (open: boolean, onClose: () => void) => ComponentChildren;

const noop = () => undefined;

const OVERLAYS: [string, Overlay][] = [
  [
    'command palette',
    (open, onClose) => (
      <CommandPalette
        open={open}
        findTasks={async () => []}
        version={0}
        onClose={onClose}
        onNavigate={noop}
        onNewTask={noop}
        onPlanToday={noop}
        onImport={noop}
        onExport={noop}
        onOpenTask={noop}
      />
    ),
  ],
  ['plan-today flow', (open, onClose) => <PlanFlow open={open} onClose={onClose} />],
  ['review flow', (open, onClose) => <ReviewFlow open={open} onClose={onClose} />],
  ['reschedule menu', (open, onClose) => <RescheduleMenu anchor={open ? { id: 1, x: 40, y: 40 } : null} onPick={noop} onClose={onClose} />],
  [
    'task sheet',
    (open, onClose) => (
      <TaskSheet
        open={open}
        title="全部任务"
        hint=""
        tasks={[]}
        childStats={[]}
        taskTags={[]}
        categories={[]}
        onToggle={noop}
        onOpen={noop}
        onDelete={noop}
        onMenu={noop}
        onRename={noop}
        onClose={onClose}
      />
    ),
  ],
  ['legal viewer', (open, onClose) => (open ? <LegalViewer initialKey="privacy" onClose={onClose} /> : null)],
];

describe('an Escape in the first frame after an overlay opens', () => {
  it.each(OVERLAYS)('closes the %s', async (_name, overlay) => {
    const onClose = vi.fn();
    let show: (open: boolean) => void = noop;
    function Page() {
      const [open, setOpen] = useState(false);
      show = setOpen;
      return <>{overlay(open, onClose)}</>;
    }
    const host = await mountPage(Page);
    const below = vi.fn();
    window.addEventListener('keydown', below);
    try {
      // The render that opens the overlay runs on the microtask queue; painting (and with it
      // the ordinary effects) would come with the next animation frame, which never comes here.
      show(true);
      for (let i = 0; i < 4; i++) await Promise.resolve();
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      expect(onClose).toHaveBeenCalledTimes(1);
      expect(below).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener('keydown', below);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(50);
      });
      await host.close();
    }
  });
});
