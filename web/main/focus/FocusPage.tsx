// The 专注 page: a countdown for one session of work, an optional link to an open task, the
// counts of today and this week, and background noise.
import './focus.css';
import { useState } from 'preact/hooks';
import { addDays, startOfDay } from '../../data/dates';
import { logWarn } from '../../data/log';
import { useApp, useDataVersion } from '../app/appContext';
import { useLoad } from '../app/useLoad';
import { completedSessions, countedMinutes, nextDayStart } from '../../data/stats';
import { formatFocusMinutes, summarizeFocusRange } from '../../data/focusDays';
import { FocusClock } from './FocusClock';
import {
  DEFAULT_CUSTOM_TEXT,
  DEFAULT_FOCUS_MINUTES,
  effectiveLength,
  FOCUS_PRESETS,
  focusProgress,
  MAX_FOCUS_MINUTES,
  MIN_FOCUS_MINUTES,
  PICKER_LIMIT,
  pickerOptions,
  shownCustomText,
  todayLine,
  weekLine,
  type PickerOption,
} from './focusRules';
import { NoiseCard } from './NoiseCard';
import { TaskPicker } from './TaskPicker';
import { TAG, useFocusSession } from './useFocusSession';

interface FocusLines {
  todayCount: number;
  todayMinutes: number;
  week: string;
}

const NO_LINES: FocusLines = { todayCount: 0, todayMinutes: 0, week: '本周还没有专注记录' };

function logged<T>(what: string, load: () => Promise<T>): () => Promise<T> {
  return async () => {
    try {
      return await load();
    } catch (e) {
      logWarn(TAG, what, e);
      throw e;
    }
  };
}

export function FocusPage() {
  const { repo, bump, toast } = useApp();
  const tasksVersion = useDataVersion('tasks');
  const focusVersion = useDataVersion('focus');
  const [preset, setPreset] = useState(DEFAULT_FOCUS_MINUTES);
  const [customText, setCustomText] = useState(DEFAULT_CUSTOM_TEXT);
  const [custom, setCustom] = useState(false);
  const [linkedId, setLinkedId] = useState(0);
  const length = effectiveLength(custom, customText, preset);

  const session = useFocusSession({ repo, bump, toast, length, linkedId });
  const { phase, remaining } = session;
  const progress = focusProgress(remaining, length);

  // The picker lists the head of the undone top-level tasks: only those are read.
  const picker = useLoad<PickerOption[]>(
    logged('load tasks failed', async () => pickerOptions(await repo.tasks.queryOpenTopLevel(PICKER_LIMIT))),
    [repo, tasksVersion],
  );
  const lines = useLoad<FocusLines>(
    logged('load focus stats failed', async () => {
      const now = Date.now();
      const end = nextDayStart(now);
      const today = completedSessions(await repo.focus.listFocusSessions(startOfDay(now), end));
      const lastSeven = completedSessions(await repo.focus.listFocusSessions(startOfDay(addDays(now, -6)), end));
      return {
        todayCount: today.length,
        todayMinutes: today.reduce((sum, s) => sum + countedMinutes(s.minutes), 0),
        week: weekLine(summarizeFocusRange(lastSeven, 'week', now)),
      };
    }),
    [repo, focusVersion],
  );
  const shown = lines.data ?? NO_LINES;
  const idle = phase === 'idle';
  const unsavedMinutes = session.unsaved.reduce((sum, u) => sum + u.record.minutes, 0);

  return (
    <div class="focus-page">
      <div class="page-head">
        <div>
          <h1 class="page-head__title">专注</h1>
          <div class="page-head__sub" data-focus-today>
            {todayLine(shown.todayCount, shown.todayMinutes)}
          </div>
        </div>
      </div>

      <div class="card card--gap focus-card">
        <div class="card__label" id="focus-task-label">
          选一个任务（可留空）
        </div>
        <TaskPicker labelledBy="focus-task-label" options={picker.data ?? []} value={linkedId} onChange={setLinkedId} />
        <div class="settings__note">只列未完成的顶层任务，最多 {PICKER_LIMIT} 条。</div>
      </div>

      <div class="card card--gap focus-card focus-timer">
        <div class="card__label">番茄计时</div>
        <div class="focus-length">
          <div class="seg" role="group" aria-label="专注时长">
            {FOCUS_PRESETS.map((m) => {
              const on = !custom && preset === m;
              return (
                <button
                  key={m}
                  type="button"
                  class={on ? 'on' : undefined}
                  aria-pressed={on}
                  data-focus-preset={String(m)}
                  onClick={() => {
                    setCustom(false);
                    setPreset(m);
                  }}
                >
                  {m} 分钟
                </button>
              );
            })}
            <button
              type="button"
              class={custom ? 'on' : undefined}
              aria-pressed={custom}
              data-focus-preset="custom"
              onClick={() => setCustom(true)}
            >
              自定义
            </button>
          </div>
          {custom ? (
            <label class="focus-custom">
              <input
                class="input input--sm focus-custom__input"
                type="number"
                inputMode="numeric"
                min={MIN_FOCUS_MINUTES}
                max={MAX_FOCUS_MINUTES}
                value={customText}
                aria-label="自定义分钟数"
                data-focus-custom
                onInput={(e) => setCustomText((e.currentTarget as HTMLInputElement).value)}
                // Leaving the field shows the length that will be used (999 becomes 180, 0 becomes 1).
                onBlur={() => setCustomText((t) => shownCustomText(t))}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') setCustomText((t) => shownCustomText(t));
                }}
              />
              <span class="muted">分钟（1–180）</span>
            </label>
          ) : null}
        </div>

        <FocusClock phase={phase} remaining={remaining} progress={progress} length={length} />

        <div class="focus-actions">
          {phase === 'running' ? (
            <button type="button" class="chip-btn" data-focus-action="pause" onClick={session.pause}>
              暂停
            </button>
          ) : (
            <button type="button" class="chip-btn chip-btn--active" data-focus-action="start" onClick={session.start}>
              {phase === 'paused' ? '继续' : '开始'}
            </button>
          )}
          <button type="button" class="chip-btn" data-focus-action="complete" disabled={idle} onClick={session.complete}>
            完成
          </button>
          <button type="button" class="chip-btn" data-focus-action="giveup" disabled={idle} onClick={session.giveUp}>
            放弃
          </button>
        </div>

        {session.unsaved.length > 0 ? (
          <div class="focus-retry" role="status" data-focus-unsaved={String(session.unsaved.length)}>
            <span class="focus-retry__text">
              {session.unsaved.length === 1
                ? `这次专注（${formatFocusMinutes(unsavedMinutes)}）还没记上`
                : `有 ${session.unsaved.length} 条专注记录还没记上（共 ${formatFocusMinutes(unsavedMinutes)}）`}
            </span>
            <button
              type="button"
              class="chip-btn focus-retry__btn"
              data-focus-retry
              disabled={session.retrying}
              aria-busy={session.retrying}
              onClick={() => void session.retry()}
            >
              {session.retrying ? '正在重试…' : '重试'}
            </button>
          </div>
        ) : null}

        <div class="settings__note focus-timer__note">
          计时结束后自动记一条。「完成」按已过分钟向上取整（不足 1 分钟记 1 分钟）； 「放弃」按实际分钟记一条未完成的专注（不足 1
          分钟不记），但不计入上面的次数与统计页的专注时长。
        </div>
      </div>

      <NoiseCard weekText={shown.week} />
    </div>
  );
}
