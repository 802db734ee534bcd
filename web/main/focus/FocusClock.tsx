// The countdown ring with the time left in its centre.
import type { FocusPhase } from './focusTimer';
import { formatRemaining } from './focusRules';

const R = 70;
const CIRC = 2 * Math.PI * R;

export interface FocusClockProps {
  phase: FocusPhase;
  remaining: number;
  progress: number;
  length: number;
}

export function FocusClock({ phase, remaining, progress, length }: FocusClockProps) {
  const percent = Math.round(progress * 100);
  const state = phase === 'idle' ? `${length} 分钟` : `${percent}%`;
  const time = formatRemaining(remaining);
  return (
    <div
      class="focus-clock"
      data-focus-clock={phase}
      role="timer"
      aria-label={phase === 'idle' ? `剩余 ${time}` : `剩余 ${time}，已完成 ${percent}%`}
    >
      <svg class="focus-clock__ring" viewBox="0 0 160 160" width="160" height="160" aria-hidden="true">
        <circle class="focus-clock__track" cx="80" cy="80" r={R} fill="none" stroke-width="10" />
        <circle
          class="focus-clock__arc"
          cx="80"
          cy="80"
          r={R}
          fill="none"
          stroke-width="10"
          stroke-linecap="round"
          transform="rotate(-90 80 80)"
          stroke-dasharray={String(Math.round(CIRC))}
          stroke-dashoffset={String(Math.round(CIRC * (1 - progress)))}
        />
      </svg>
      <div class="focus-clock__text" aria-hidden="true">
        <div class="focus-clock__time" data-focus-remain>
          {time}
        </div>
        <div class="focus-clock__state" data-focus-progress={String(percent)}>
          {state}
        </div>
      </div>
    </div>
  );
}
