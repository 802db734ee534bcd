// What the 我的 tab draws: its home (the three task counts, the user's arranged entry groups and
// the settings entries with their summaries) and its four sub-views (content, data, views,
// editing the page). They draw what MineTab (MinePage.tsx) read and hand back what the user
// chose; the state and the reads stay there.
import type { ComponentChildren, JSX } from 'preact';
import { reviewEntryText } from '../../data/planReview';
import type { TaskSummary } from '../../data/repository';
import type { Category } from '../../data/task';
import { useActions, useTabbar } from '../app/appContext';
import { isTabInBar, type PaneId } from '../app/tabbarConfig';
import { BackupCard, SubscriptionCard, WebDavCard } from '../backup';
import { settingsSections, settingsSummary, stepSettingsSection, type SettingsSummaryInput } from '../model/settingsSections';
import { AnniversaryCard } from './AnniversaryCard';
import { CategoryCard, CategoryDeleteDialog, type CategoryManager } from './CategoryCard';
import {
  defaultMineLayout,
  isMineCardVisible,
  mineCard,
  mineCardsOfGroup,
  mineGroups,
  moveMineCard,
  toggleMineCard,
  type MineCardId,
  type MineLayout,
} from './mineLayout';

export type SmartView = 'all' | 'done' | 'overdue';

/** The views that the tab bar may lack, in the order the 查看 sub-view lists them. */
const extraViews: ReadonlyArray<{ id: PaneId; name: string; value: string }> = [
  { id: 'calendar', name: '日历', value: '月视图 · 节气与专注色条 ›' },
  { id: 'quadrant', name: '四象限', value: '重要 / 紧急矩阵 ›' },
  { id: 'focus', name: '专注', value: '番茄计时与白噪音 ›' },
];

type BackRef = { current: HTMLButtonElement | null };

function SubHead({ title, onBack, backRef }: { title: string; onBack: () => void; backRef: BackRef }) {
  return (
    <div class="page-head settings__head">
      <button ref={backRef} type="button" class="chip-btn settings__back" aria-label="返回我的" onClick={onBack}>
        ‹ 返回
      </button>
      <h1 class="page-head__title">{title}</h1>
    </div>
  );
}

function EntryCard({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <div class="card card--gap mine-card">
      <div class="card__label">{label}</div>
      {children}
    </div>
  );
}

function entryValue(id: MineCardId, categoryCount: number, reviewedToday: boolean): string {
  switch (id) {
    case 'categories':
      return categoryCount + ' 个 ›';
    case 'stats':
      return '本周 / 本月 ›';
    case 'views':
      return '日历 · 四象限 · 专注 ›';
    case 'review':
      return reviewEntryText(reviewedToday) + ' ›';
    case 'sync':
      return '同步 · 备份 ›';
    case 'transfer':
      return '导入导出 · 体检 ›';
    default:
      return '›';
  }
}

export interface MineHomeProps {
  summary: TaskSummary;
  layout: MineLayout;
  categoryCount: number;
  reviewedToday: boolean;
  /** What the settings entries summarize. */
  settings: SettingsSummaryInput;
  onEdit: () => void;
  onSmart: (kind: SmartView) => void;
  onEntry: (id: MineCardId) => void;
}

export function MineHome({ summary, layout, categoryCount, reviewedToday, settings, onEdit, onSmart, onEntry }: MineHomeProps) {
  const { openSettings } = useActions();

  // ↑ and ↓ move between the settings entries.
  const onSettingsKey = (id: string) => (e: JSX.TargetedKeyboardEvent<HTMLButtonElement>) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const next = stepSettingsSection(id, e.key === 'ArrowDown' ? 1 : -1);
    e.currentTarget.closest('.mine')?.querySelector<HTMLElement>(`[data-settings-entry="${next}"]`)?.focus();
  };

  return (
    <>
      <div class="page-head settings__head mine__head">
        <h1 class="page-head__title">我的</h1>
        <button type="button" class="chip-btn mine__edit" onClick={onEdit}>
          编辑
        </button>
      </div>
      <div class="stat-row mine__stats">
        <button type="button" class="stat-cell stat-cell--click" data-mine-stat="all" onClick={() => onSmart('all')}>
          <span class="stat-cell__value">{summary.total}</span>
          <span class="stat-cell__label">全部</span>
        </button>
        <button type="button" class="stat-cell stat-cell--click" data-mine-stat="done" onClick={() => onSmart('done')}>
          <span class="stat-cell__value">{summary.done}</span>
          <span class="stat-cell__label">已完成</span>
        </button>
        <button type="button" class="stat-cell stat-cell--click" data-mine-stat="overdue" onClick={() => onSmart('overdue')}>
          <span class="stat-cell__value" style={{ color: 'var(--danger)' }}>
            {summary.overdue}
          </span>
          <span class="stat-cell__label">逾期</span>
        </button>
      </div>
      {mineGroups.map((g) => {
        const cards = mineCardsOfGroup(layout, g.id);
        if (cards.length === 0) return null;
        return (
          <EntryCard key={g.id} label={g.title}>
            {cards.map((c) => (
              <button key={c.id} type="button" class="setting-row" data-mine-entry={c.id} onClick={() => onEntry(c.id)}>
                <span class="setting-row__name">{c.label}</span>
                <span class="setting-row__value">{entryValue(c.id, categoryCount, reviewedToday)}</span>
              </button>
            ))}
          </EntryCard>
        );
      })}
      <EntryCard label="设置">
        {settingsSections.map((s) => (
          <button
            key={s.id}
            type="button"
            class="setting-row"
            data-settings-entry={s.id}
            onClick={() => openSettings(s.id)}
            onKeyDown={onSettingsKey(s.id)}
          >
            <span class="setting-row__name">{s.label}</span>
            <span class="setting-row__value">{settingsSummary(s.id, settings) + ' ›'}</span>
          </button>
        ))}
      </EntryCard>
    </>
  );
}

interface SubViewProps {
  onBack: () => void;
  /** The sub-view's back button, focused when it opens. */
  backRef: BackRef;
}

/** 内容: the categories, the anniversaries and the calendar subscriptions. */
export function MineContent({ onBack, backRef, categories, cats }: SubViewProps & { categories: Category[]; cats: CategoryManager }) {
  return (
    <>
      <SubHead title="内容" onBack={onBack} backRef={backRef} />
      <CategoryCard categories={categories} m={cats} />
      <AnniversaryCard />
      <SubscriptionCard />
      <CategoryDeleteDialog m={cats} />
    </>
  );
}

/**
 * The 数据 page's note on export and import. What the import does: a task kept in both copies
 * takes the newer one's fields, while its tags are those of both (links are added, never removed).
 */
export const DATA_NOTE =
  '导出是明文，发给别人之前先想一下；导入会合并数据：同一任务以较新的一份为准，但标签只增不删，两份里的标签都会保留。';

/** 数据: the WebDAV copy, the backups and the way to the file operations in settings. */
export function MineData({ onBack, backRef }: SubViewProps) {
  const { openSettings } = useActions();
  return (
    <>
      <SubHead title="数据" onBack={onBack} backRef={backRef} />
      <WebDavCard />
      <BackupCard />
      <EntryCard label="文件">
        <button type="button" class="setting-row" data-mine-file="" onClick={() => openSettings('data')}>
          <span class="setting-row__name">导入 / 导出 / 数据体检</span>
          <span class="setting-row__value">在「设置 · 数据与备份」›</span>
        </button>
        <div class="settings__note">{DATA_NOTE}</div>
      </EntryCard>
    </>
  );
}

/** 查看: the views that the tab bar lacks. */
export function MineViewList({ onBack, backRef }: SubViewProps) {
  const { openTab } = useActions();
  const tabbar = useTabbar();
  return (
    <>
      <SubHead title="查看" onBack={onBack} backRef={backRef} />
      <EntryCard label="视图">
        {extraViews
          .filter((v) => !isTabInBar(tabbar, v.id))
          .map((v) => (
            <button key={v.id} type="button" class="setting-row" data-mine-view={v.id} onClick={() => openTab(v.id)}>
              <span class="setting-row__name">{v.name}</span>
              <span class="setting-row__value">{v.value}</span>
            </button>
          ))}
      </EntryCard>
    </>
  );
}

/** 编辑「我的」: the order of the entries and which of them the home shows. */
export function MineEdit({
  onBack,
  backRef,
  layout,
  setLayout,
}: SubViewProps & { layout: MineLayout; setLayout: (next: MineLayout) => void }) {
  return (
    <>
      <div class="page-head settings__head">
        <button ref={backRef} type="button" class="chip-btn settings__back" onClick={onBack}>
          取消
        </button>
        <h1 class="page-head__title">编辑「我的」</h1>
        <button type="button" class="chip-btn chip-btn--active mine__done" onClick={onBack}>
          完成
        </button>
      </div>
      <div class="card card--gap mine-card mine-edit">
        <div class="settings__note mine-edit__note">用 ↑ ↓ 调整顺序；关掉右侧开关就在这一页隐藏。</div>
        {layout.order.map((id, i) => {
          const card = mineCard(id);
          const shown = isMineCardVisible(layout, id);
          return (
            <div
              key={id}
              class={shown ? 'setting-row mine-edit__row' : 'setting-row mine-edit__row mine-edit__row--off'}
              data-mine-edit={id}
            >
              <span class="setting-row__name">{card.label}</span>
              <button
                type="button"
                class="chip-btn mine-edit__move"
                aria-label="上移"
                disabled={i === 0}
                onClick={() => setLayout(moveMineCard(layout, id, -1))}
              >
                ↑
              </button>
              <button
                type="button"
                class="chip-btn mine-edit__move"
                aria-label="下移"
                disabled={i === layout.order.length - 1}
                onClick={() => setLayout(moveMineCard(layout, id, 1))}
              >
                ↓
              </button>
              <label class="switch" aria-label={card.label + ' 显示'}>
                <input
                  type="checkbox"
                  checked={shown}
                  aria-label={card.label + ' 显示'}
                  onChange={() => setLayout(toggleMineCard(layout, id))}
                />
                <span class="switch__track" aria-hidden="true">
                  <span class="switch__knob" />
                </span>
              </label>
            </div>
          );
        })}
        <button type="button" class="setting-row" data-mine-restore="" onClick={() => setLayout(defaultMineLayout())}>
          <span class="setting-row__name">恢复默认顺序</span>
          <span class="setting-row__value">全部显示 ›</span>
        </button>
      </div>
    </>
  );
}
