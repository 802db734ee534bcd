// The card 倒计时与纪念日: the user's countdowns and anniversaries with the next date, the days
// left and, for lunar entries, the lunar date; a form to add or edit an entry (solar once or
// every year, or a lunar month and day every year) and deletion behind a confirm dialog.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Anniversary } from '../../data/task';
import { logWarn } from '../../ui/logHelpers';
import {
  ANNIVERSARY_FIRST_YEAR,
  ANNIVERSARY_MAX_ENTRIES,
  ANNIVERSARY_TITLE_MAX,
  countdownItems,
  nextLunarDate,
  type CountdownItem,
} from '../../data/anniversary';
import { LUNAR_DAY_MAX, LUNAR_MONTH_MAX } from '../../data/lunar';
import { useComposition } from '../../ui/ime';
import { useActions, useData, useDataVersion } from '../app/appContext';
import { useLoad } from '../app/useLoad';
import { colorTokenValue, Modal } from '../cards';
import { formForEntry, formForNew, lunarPreviewNote, planSave, rowDetails, type FormEntry, type FormValues } from './anniversaryForm';

export const EMPTY_HINT =
  '还没有倒计时。生日、周年、考试日都可以放这里，勾了「每年重复」的会一直往后滚； 农历生日选「农历」，每年按农历月日滚动。';
export const FOOTNOTE =
  '目标日按本地日算；2 月 29 日在平年顺延到 2 月 28 日（闰年仍是 29 日）。农历条目按农历月日每年滚动，闰月按平月处理。';
export const SAVE_FAILED_TOAST = '保存失败';
export const DELETE_FAILED_TOAST = '删除失败';
export const LIMIT_TOAST = `最多 ${ANNIVERSARY_MAX_ENTRIES} 条`;

const MONTHS = Array.from({ length: LUNAR_MONTH_MAX }, (_, i) => i + 1);
const DAYS = Array.from({ length: LUNAR_DAY_MAX }, (_, i) => i + 1);
const MIN_DATE = `${ANNIVERSARY_FIRST_YEAR}-01-01`;

interface Loaded {
  entries: Anniversary[];
  at: number;
}

export function AnniversaryCard() {
  const { repo } = useData();
  const version = useDataVersion('anniversaries');
  const { bump, toast } = useActions();

  // ---- the list ----

  const [reload, setReload] = useState(0);
  const load = useLoad<Loaded>(async () => {
    const entries = await repo.anniversaries.listAnniversaries();
    return { entries, at: Date.now() };
  }, [repo, version, reload]);
  useEffect(() => {
    if (load.error !== null) logWarn('[AnniversaryCard]', 'load failed', load.error);
  }, [load.error]);
  const entries = load.data?.entries ?? [];
  // Days left are counted against the time of the last load.
  const rows = load.data ? countdownItems(entries, load.data.at) : [];

  // ---- the form ----

  const [form, setForm] = useState<FormEntry | null>(null);
  const [values, setValues] = useState<FormValues>(() => formForNew(Date.now()).values);
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const [pendingDelete, setPendingDelete] = useState<CountdownItem | null>(null);
  const ime = useComposition();
  const titleRef = useRef<HTMLInputElement>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const formKey = form ? `${form.id}-${form.createdAt}` : '';
  useEffect(() => {
    if (form) titleRef.current?.focus();
  }, [formKey]);

  const set = (patch: Partial<FormValues>) => setValues((v) => ({ ...v, ...patch }));

  const openNew = () => {
    const f = formForNew(Date.now());
    setValues(f.values);
    setForm(f.entry);
  };

  const openEdit = (id: number) => {
    const a = entries.find((e) => e.id === id);
    if (!a) return;
    const f = formForEntry(a);
    setValues(f.values);
    setForm(f.entry);
  };

  const closeForm = () => setForm(null);

  const afterWrite = () => {
    setReload((n) => n + 1);
    bump(['anniversaries']);
  };

  const save = async () => {
    if (!form || savingRef.current) return;
    const plan = planSave(form, values, Date.now());
    if (!plan.ok) {
      toast(plan.toast);
      return;
    }
    if (plan.notice !== '') toast(plan.notice);
    savingRef.current = true;
    setSaving(true);
    let ok = false;
    try {
      if (form.id > 0) {
        ok = await repo.anniversaries.updateAnniversary(plan.record);
      } else {
        const count = await repo.anniversaries.countAnniversaries();
        if (count >= ANNIVERSARY_MAX_ENTRIES) {
          toast(LIMIT_TOAST);
          return;
        }
        ok = (await repo.anniversaries.insertAnniversary({ ...plan.record, id: 0, createdAt: Date.now() })) > 0;
      }
    } catch (e) {
      // The input stays; the failure is said and goes on to the error report.
      toast(SAVE_FAILED_TOAST);
      throw e;
    } finally {
      savingRef.current = false;
      if (alive.current) setSaving(false);
    }
    if (!ok) {
      toast(SAVE_FAILED_TOAST);
      return;
    }
    if (alive.current) setForm(null);
    afterWrite();
    toast('已保存 · ' + plan.record.title);
  };

  const confirmDelete = async () => {
    const row = pendingDelete;
    setPendingDelete(null);
    if (!row) return;
    let ok = false;
    try {
      ok = await repo.anniversaries.deleteAnniversary(row.id);
    } catch (e) {
      toast(DELETE_FAILED_TOAST);
      throw e;
    }
    afterWrite();
    toast(ok ? `已删除「${row.title}」` : DELETE_FAILED_TOAST);
  };

  const preview = form && values.lunar ? nextLunarDate(values.month, values.day, values.leap, Date.now()) : null;

  // ---- drawing ----

  return (
    <section class="card card--gap anniv" aria-label="倒计时与纪念日" data-anniv-card="">
      <div class="card__label">{'倒计时 · ' + String(rows.length)}</div>
      {rows.length === 0 ? <div class="muted anniv__hint">{EMPTY_HINT}</div> : null}
      {rows.length > 0 ? (
        <div class="anniv__rows">
          {rows.map((r) => (
            <div key={'an_' + String(r.id)} class="setting-row anniv__row" data-anniv-id={String(r.id)}>
              <span class="dot" style={{ background: colorTokenValue(r.color) }} aria-hidden="true" />
              <div class="anniv__main">
                <span class="setting-row__name anniv__title">{r.title}</span>
                <span class="setting-row__value anniv__details" data-anniv-subtitle={r.lunarText}>
                  {rowDetails(r)}
                </span>
              </div>
              <span class={r.daysLeft < 0 ? 'anniv-days anniv-days--past' : 'anniv-days'} data-anniv-days="">
                {r.remainText}
              </span>
              <div class="anniv__actions">
                <button type="button" class="chip-btn" aria-label={`编辑「${r.title}」`} data-anniv-edit="" onClick={() => openEdit(r.id)}>
                  编辑
                </button>
                <button
                  type="button"
                  class="chip-btn anniv__del"
                  aria-label={`删除「${r.title}」`}
                  data-anniv-delete=""
                  onClick={() => setPendingDelete(r)}
                >
                  删除
                </button>
              </div>
            </div>
          ))}
        </div>
      ) : null}
      {form === null ? (
        <button
          type="button"
          class="chip-btn anniv__add"
          data-anniv-add=""
          disabled={rows.length >= ANNIVERSARY_MAX_ENTRIES}
          onClick={openNew}
        >
          新增倒计时
        </button>
      ) : (
        <div class="anniv__form" data-anniv-form={form.id > 0 ? 'edit' : 'new'}>
          <input
            ref={titleRef}
            class="input input--sm anniv__title-input"
            type="text"
            value={values.title}
            maxLength={ANNIVERSARY_TITLE_MAX}
            placeholder="名称（如：结婚周年）"
            aria-label="名称"
            data-anniv-title=""
            onInput={(e) => set({ title: e.currentTarget.value })}
            {...ime.handlers}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.preventDefault();
                e.stopPropagation();
                closeForm();
                return;
              }
              if (e.key !== 'Enter' || ime.owns(e)) return;
              e.preventDefault();
              void save();
            }}
          />
          <div class="seg anniv__seg" role="group" aria-label="历法">
            <button
              type="button"
              class={values.lunar ? '' : 'on'}
              aria-pressed={values.lunar ? 'false' : 'true'}
              data-cal="solar"
              onClick={() => set({ lunar: false })}
            >
              公历
            </button>
            <button
              type="button"
              class={values.lunar ? 'on' : ''}
              aria-pressed={values.lunar ? 'true' : 'false'}
              data-cal="lunar"
              onClick={() => set({ lunar: true })}
            >
              农历
            </button>
          </div>
          {values.lunar ? (
            <>
              <span class="anniv__pick">
                <select
                  class="input input--sm anniv__select"
                  aria-label="农历月"
                  data-lunar-month=""
                  value={String(values.month)}
                  onChange={(e) => set({ month: Number(e.currentTarget.value) })}
                >
                  {MONTHS.map((m) => (
                    <option key={m} value={String(m)}>
                      {`${m} 月`}
                    </option>
                  ))}
                </select>
              </span>
              <span class="anniv__pick">
                <select
                  class="input input--sm anniv__select"
                  aria-label="农历日"
                  data-lunar-day=""
                  value={String(values.day)}
                  onChange={(e) => set({ day: Number(e.currentTarget.value) })}
                >
                  {DAYS.map((d) => (
                    <option key={d} value={String(d)}>
                      {`${d} 日`}
                    </option>
                  ))}
                </select>
              </span>
              <button
                type="button"
                class={values.leap ? 'chip-btn chip-btn--active' : 'chip-btn'}
                aria-pressed={values.leap ? 'true' : 'false'}
                title="闰月：该农历年确有这个闰月时勾"
                data-lunar-leap={values.leap ? '1' : '0'}
                onClick={() => set({ leap: !values.leap })}
              >
                闰月
              </button>
            </>
          ) : (
            <>
              <input
                class="input input--sm anniv__date"
                type="date"
                min={MIN_DATE}
                value={values.dateText}
                aria-label="日期"
                data-solar-date=""
                onInput={(e) => set({ dateText: e.currentTarget.value })}
                onChange={(e) => set({ dateText: e.currentTarget.value })}
              />
              <button
                type="button"
                class={values.yearly ? 'chip-btn chip-btn--active' : 'chip-btn'}
                aria-pressed={values.yearly ? 'true' : 'false'}
                title="每年重复：到期后自动滚到明年"
                data-anniv-yearly=""
                onClick={() => set({ yearly: !values.yearly })}
              >
                每年重复
              </button>
            </>
          )}
          <button type="button" class="chip-btn anniv__save" data-anniv-save="" disabled={saving} onClick={() => void save()}>
            {form.id > 0 ? '保存' : '添加'}
          </button>
          <button type="button" class="chip-btn anniv__cancel" data-anniv-cancel="" onClick={closeForm}>
            取消
          </button>
          {values.lunar ? (
            <div class="settings__note anniv__preview" data-lunar-preview="" aria-live="polite">
              {lunarPreviewNote(preview, values.month, values.day)}
            </div>
          ) : null}
        </div>
      )}
      <div class="footnote anniv__foot">{FOOTNOTE}</div>
      <Modal
        open={pendingDelete !== null}
        title="删除倒计时"
        message={pendingDelete ? `「${pendingDelete.title}」删除后不可恢复。` : ''}
        confirmText="删除"
        danger
        onConfirm={() => void confirmDelete()}
        onCancel={() => setPendingDelete(null)}
      />
    </section>
  );
}
