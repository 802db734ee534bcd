// The 四象限 tab: the undone top-level tasks by importance and urgency, as a chart (the default)
// or as four lists of cards between which tasks are moved. The page reads through the
// repository, reads again when a change touched what it shows (after a write whose rows are
// named, those rows only, patched into what it shows), and keeps its two choices in web storage.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { categoryBrief, categoryColorOf } from '../../data/categories';
import { childProgressText, tagLine, tagRowsByTask } from '../../data/edits';
import type { QuadrantKey } from '../../data/quadrant';
import { repeatShortLabel } from '../../data/repeat';
import type { Category, Task } from '../../data/task';
import { logWarn } from '../../ui/logHelpers';
import { changedRowsSince, useApp, useClock, useData, useDataLive, useDataVersion, usePageActive } from '../app/appContext';
import { useLoad } from '../app/useLoad';
import { TaskCard } from '../cards';
import { toggleAndSay } from '../cards/useQuickToggle';
import { CURVES, type CurveMode } from './canvasGeometry';
import type { ChartModel } from './chartModel';
import { QuadrantCanvas } from './QuadrantCanvas';
import { chartModelAfter, doneSince, loadQuadrant, QUADRANT_STEP, TAG, type ChartData, type QuadrantData } from './quadrantData';
import { QuadrantGrid } from './QuadrantGrid';
import { moveToQuadrant } from './quadrantMove';
import { readChartMode, readCurve, writeChartMode, writeCurve } from './quadrantPrefs';

export const LOAD_FAILED_TEXT = '读取任务失败';
export const MOVE_FAILED_TEXT = '移动失败，请重试';
export const ACTION_FAILED_TEXT = '操作失败，请重试';

const noCategories: Category[] = [];

/**
 * How old the instant of the chart's dots may grow while it is shown before they are placed
 * again (a dot moves by less than a unit of the picture in this time, unless its due passes).
 */
export const REPLACE_MS = 5 * 60_000;

/**
 * The chart's model after each chart load: built from a full read, patched in place with the
 * rows of a write. `version` moves with every change of the model (a patch, the dots placed
 * again as time passes: `moved`). `stale` tells that a patch did not fit the model: every row
 * must be read again.
 */
function useChartModel(data: ChartData | null) {
  const applied = useRef<{ data: ChartData; model: ChartModel | null } | null>(null);
  const [, setMoved] = useState(0);
  if (data && applied.current?.data !== data) {
    const before = applied.current;
    applied.current = { data, model: chartModelAfter(before?.model ?? null, before?.data.tick ?? -1, data) };
  }
  const model = applied.current?.model ?? null;
  const moved = useCallback(() => setMoved((n) => n + 1), []);
  return { model, version: model?.version ?? 0, stale: applied.current !== null && applied.current.model === null, moved };
}

/**
 * While the chart is shown (its tab on screen, no page over it), its dots follow the time: placed
 * again once the minute clock is REPLACE_MS past their instant (on the same day of the curves; a
 * new day reads everything again), after the frame that shows the page. A part of its own, so
 * that the clock and the pages stacked over the tabs do not draw the page again.
 */
function ChartClock({ model, onMoved }: { model: ChartModel; onMoved: () => void }) {
  const live = useDataLive();
  const onTop = usePageActive();
  const clock = useClock();
  useEffect(() => {
    if (!live || !onTop || clock - model.now < REPLACE_MS || doneSince(clock) !== doneSince(model.now)) return undefined;
    const timer = setTimeout(() => {
      model.moveTo(clock);
      onMoved();
    }, 0);
    return () => clearTimeout(timer);
  }, [live, onTop, clock, model]);
  return null;
}

export function QuadrantPage() {
  const app = useApp();
  const { repo } = app;
  const version = useDataVersion('tasks', 'tags', 'categories');
  const [chart, setChart] = useState(readChartMode);
  const [curve, setCurve] = useState(readCurve);

  // ---- data ----

  const [retry, setRetry] = useState(0);
  // Per quadrant, how many cards it shows: its first QUADRANT_STEP, and more on each "显示更多".
  const [limits, setLimits] = useState<Readonly<Partial<Record<QuadrantKey, number>>>>({});
  const last = useRef<QuadrantData | undefined>(undefined);
  const dataPart = useData();
  const load = useLoad(() => {
    const shown = last.current;
    // The change log of the drawing that started the load: the lists (and the chart, which
    // shows no tags) are patched from the rows written since they were read.
    const change = shown ? changedRowsSince(dataPart, shown.tick, shown.kind === 'lists' ? ['tasks', 'tags'] : ['tasks']) : null;
    return loadQuadrant(repo, chart, Date.now(), shown, { limits, tick: dataPart.tick, change });
  }, [repo, version, chart, retry, chart ? '' : JSON.stringify(limits)]);
  if (load.data) last.current = load.data;
  const data = load.data && (load.data.kind === 'chart') === chart ? load.data : null;
  const chartData = data?.kind === 'chart' ? data : null;
  const listsData = data?.kind === 'lists' ? data : null;
  const { model, version: modelVersion, stale, moved } = useChartModel(chartData);
  const series = useMemo(() => (model ? model.series(curve) : []), [model, modelVersion, curve]);
  const overdue = useMemo(() => model?.overdue(), [model, modelVersion]);
  // A patch that did not fit: the chart is read again whole.
  useEffect(() => {
    if (!stale) return;
    last.current = undefined;
    setRetry((n) => n + 1);
  }, [stale]);
  const tagsOf = useMemo(() => tagRowsByTask(listsData?.tagRows ?? []), [listsData]);
  const categories = data?.categories ?? last.current?.categories ?? noCategories;
  // The colours by what they are, not by the list read: a load that read the same categories
  // keeps the dots as they are.
  const colorKey = categories.map((c) => String(c.id) + ':' + c.color).join(',');
  const colorOf = useMemo(() => (id: number) => categoryColorOf(categories, id), [colorKey]);

  // ---- choices ----

  const switchMode = (on: boolean) => {
    writeChartMode(on);
    setChart(on);
  };
  const chooseCurve = (mode: CurveMode) => {
    writeCurve(mode);
    setCurve(mode);
  };

  // ---- actions that can fail ----

  const guard = (what: string, work: () => Promise<unknown>, failed = ACTION_FAILED_TEXT) => {
    work().catch((e: unknown) => {
      logWarn(TAG, what + ' failed', e);
      app.toast(failed);
    });
  };

  const move = (id: number, target: QuadrantKey) => {
    guard(
      'move',
      async () => {
        const task = listsData?.groups.flatMap((g) => g.tasks).find((t) => t.id === id);
        if (!task) return;
        const outcome = moveToQuadrant(task, target, Date.now());
        if (outcome.kind === 'same') return;
        if (outcome.kind === 'refused') {
          app.toast(outcome.message);
          return;
        }
        if (!(await repo.tasks.update(outcome.task))) {
          app.toast(MOVE_FAILED_TEXT);
          return;
        }
        app.bump(['tasks'], [id]);
        app.toast(outcome.message);
      },
      MOVE_FAILED_TEXT,
    );
  };

  // ---- drawing ----

  // The cards' callbacks keep their identity, so that a card whose task did not change is not
  // drawn again after a change.
  const current = useRef({ app, guard });
  current.current = { app, guard };
  const onCard = useMemo(
    () => ({
      toggle: (id: number) => void toggleAndSay(current.current.app.toggleTask, id, current.current.app.toast, TAG),
      remove: (id: number) => current.current.guard('delete', () => current.current.app.deleteTaskWithUndo(id)),
      rename: (id: number, title: string) => current.current.guard('rename', () => current.current.app.renameTask(id, title)),
    }),
    [],
  );

  const card = (t: Task) => (
    <TaskCard
      key={t.id}
      task={t}
      repeatLabel={repeatShortLabel(t.repeatRule)}
      childProgress={childProgressText(listsData?.childStats ?? [], t.id)}
      tags={tagLine(tagsOf.get(t.id) ?? [], t.id)}
      category={categoryBrief(categories, t.categoryId)}
      onToggle={onCard.toggle}
      onOpen={app.openTask}
      onDelete={onCard.remove}
      onMenu={app.openTaskMenu}
      onRename={onCard.rename}
    />
  );

  const listTotal = listsData ? listsData.groups.reduce((n, g) => n + g.total, 0) : 0;
  const sub = chart
    ? 'X 轴 = 距截止（越右越急） · Y 轴 = 优先级 P0–P3 · 共 ' + String(model?.count ?? 0) + ' 个点'
    : '重要 = P0/P1 · 紧急 = 已逾期或 24h 内 · 共 ' + String(listTotal) + ' 项';

  return (
    <div class={chart ? 'quad-page quad-page--chart' : 'quad-page quad-page--lists'}>
      <div class="page-head quad-head">
        <div>
          <h1 class="page-head__title">四象限</h1>
          <div class="page-head__sub" data-quad-sub="">
            {sub}
          </div>
        </div>
        <div class="quad-tool">
          <label class="quad-switch">
            <input type="checkbox" checked={chart} data-quad-axis="" onChange={(e) => switchMode(e.currentTarget.checked)} />
            <span>轴与曲线</span>
          </label>
          {chart ? (
            <div class="seg" role="group" aria-label="曲线类型">
              {CURVES.map((cv) => (
                <button
                  key={cv.mode}
                  type="button"
                  class={cv.mode === curve ? 'on' : undefined}
                  aria-pressed={cv.mode === curve}
                  data-curve={cv.mode}
                  onClick={() => chooseCurve(cv.mode)}
                >
                  {cv.label}
                </button>
              ))}
            </div>
          ) : null}
        </div>
      </div>
      {load.error !== null ? (
        <div class="quad-error" role="alert">
          <span>{load.data ? LOAD_FAILED_TEXT + '，下面是上次读到的内容' : LOAD_FAILED_TEXT}</span>
          <button type="button" class="chip-btn" onClick={() => setRetry((n) => n + 1)}>
            重试
          </button>
        </div>
      ) : null}
      {chart ? (
        // The data version the chart shows (for the tests and benchmarks that wait for it to catch up).
        <div class="quad-canvas-wrap" data-tick={chartData ? String(chartData.tick) : undefined}>
          <div class="quad-canvas-card">
            {model ? <ChartClock model={model} onMoved={moved} /> : null}
            {model && overdue ? (
              <QuadrantCanvas
                model={model}
                version={modelVersion}
                series={series}
                mode={curve}
                overdue={overdue}
                colorOf={colorOf}
                onOpen={app.openTask}
                now={Date.now()}
              />
            ) : null}
          </div>
        </div>
      ) : listsData ? (
        <QuadrantGrid
          groups={listsData.groups}
          card={card}
          onMove={move}
          onMore={(key) =>
            setLimits((l) => ({ ...l, [key]: Math.max(l[key] ?? QUADRANT_STEP, listsData.windows[key]?.rows.length ?? 0) + QUADRANT_STEP }))
          }
        />
      ) : (
        <div class="quad quad--loading" aria-busy="true" />
      )}
    </div>
  );
}
