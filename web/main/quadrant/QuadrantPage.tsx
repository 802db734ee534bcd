// The 四象限 tab: the undone top-level tasks by importance and urgency, as a chart (the default)
// or as four lists of cards between which tasks are moved. The page reads through the
// repository, reads again when a change touched what it shows, and keeps its two choices in web storage.
import { useMemo, useRef, useState } from 'preact/hooks';
import { categoryBrief, categoryColorOf } from '../../data/categories';
import { childProgressText, tagLine, tagRowsByTask } from '../../data/edits';
import { overduePoint, scatterPoints, type QuadrantKey } from '../../data/quadrant';
import { repeatShortLabel } from '../../data/repeat';
import type { Category, Task } from '../../data/task';
import type { ChartTask } from '../../data/repository';
import { logWarn } from '../../ui/logHelpers';
import { changedRowsSince, useApp, useData, useDataVersion } from '../app/appContext';
import { useLoad } from '../app/useLoad';
import { TaskCard } from '../cards';
import { toggleAndSay } from '../cards/useQuickToggle';
import { CURVES, seriesFor, type CurveMode } from './canvasGeometry';
import { QuadrantCanvas } from './QuadrantCanvas';
import { loadQuadrant, QUADRANT_STEP, TAG, tasksById, type ChartData, type QuadrantData } from './quadrantData';
import { QuadrantGrid } from './QuadrantGrid';
import { moveToQuadrant } from './quadrantMove';
import { readChartMode, readCurve, writeChartMode, writeCurve } from './quadrantPrefs';

export const LOAD_FAILED_TEXT = '读取任务失败';
export const MOVE_FAILED_TEXT = '移动失败，请重试';
export const ACTION_FAILED_TEXT = '操作失败，请重试';

const noTasks: ChartTask[] = [];
const noCategories: Category[] = [];

/**
 * The chart's model over the loaded rows, at the instant they were read: recomputed with each
 * load (every change reads, or patches, the rows again) and, for the series, the curve; never
 * for a change whose load has not answered yet.
 */
function useChartModel(data: ChartData | null, curve: CurveMode) {
  const tasks = data?.tasks ?? noTasks;
  const at = data?.now ?? 0;
  const byId = useMemo(() => tasksById(tasks), [tasks]);
  const derived = useMemo(() => ({ points: scatterPoints(tasks, at), overdue: overduePoint(tasks, at) }), [tasks, at]);
  const series = useMemo(() => seriesFor(curve, tasks, at), [tasks, at, curve]);
  return { byId, series, ...derived };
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
  const model = useChartModel(chartData, curve);
  const tagsOf = useMemo(() => tagRowsByTask(listsData?.tagRows ?? []), [listsData]);
  const categories = data?.categories ?? last.current?.categories ?? noCategories;
  const colorOf = useMemo(() => (id: number) => categoryColorOf(categories, id), [categories]);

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

  const card = (t: Task) => (
    <TaskCard
      key={t.id}
      task={t}
      repeatLabel={repeatShortLabel(t.repeatRule)}
      childProgress={childProgressText(listsData?.childStats ?? [], t.id)}
      tags={tagLine(tagsOf.get(t.id) ?? [], t.id)}
      category={categoryBrief(categories, t.categoryId)}
      onToggle={(id) => void toggleAndSay(app.toggleTask, id, app.toast, TAG)}
      onOpen={app.openTask}
      onDelete={(id) => guard('delete', () => app.deleteTaskWithUndo(id))}
      onMenu={app.openTaskMenu}
      onRename={(id, title) => guard('rename', () => app.renameTask(id, title))}
    />
  );

  const listTotal = listsData ? listsData.groups.reduce((n, g) => n + g.total, 0) : 0;
  const sub = chart
    ? 'X 轴 = 距截止（越右越急） · Y 轴 = 优先级 P0–P3 · 共 ' + String(model.points.length) + ' 个点'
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
        <div class="quad-canvas-wrap">
          <div class="quad-canvas-card">
            <QuadrantCanvas
              points={model.points}
              tasks={model.byId}
              series={model.series}
              mode={curve}
              overdue={model.overdue}
              colorOf={colorOf}
              onOpen={app.openTask}
              now={Date.now()}
            />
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
