// A row of the chart's read (see `queryChartTasks`): an open, undated, top-level P2 task of
// category 1, titled after its id, with what a test changes.
import type { ChartTask } from '../../../data/repository';

export function chartRow(id: number, over: Partial<ChartTask> = {}): ChartTask {
  return {
    id,
    title: 't' + String(id),
    dueAt: 0,
    startAt: 0,
    isAllDay: false,
    priority: 2,
    categoryId: 1,
    done: false,
    doneAt: 0,
    parentId: 0,
    ...over,
  };
}
