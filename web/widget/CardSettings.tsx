// The card-settings popup (window "widget-settings"): size presets, the modules and their order,
// the list and trend options, font size, opacity, theme, layer, countdown, lock and top-most.
// It only writes web storage; the widget page applies each write when its storage event comes.
// The popup hides itself on focus loss, on ✕ and on Escape, and is never reloaded.
import { Fragment, type ComponentChildren } from 'preact';
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import type { UnlistenFn } from '../runtime/runtime';
import { logWarn } from '../ui/logHelpers';
import { useDrawnOnCpu } from '../ui/pageDrawing';
import {
  clampOpacity,
  DEFAULT_WIDGET_GEOMETRY,
  FONT_SCALE_LABELS,
  FONT_SCALES,
  isModuleVisible,
  loadWidgetGeometry,
  loadWidgetPrefs,
  MODULE_CATALOGUE,
  modulesForPreset,
  moveModule,
  OPACITY_MAX,
  OPACITY_MIN,
  presetById,
  presetForLayout,
  presetForModules,
  presetGeometry,
  saveWidgetGeometry,
  saveWidgetPrefs,
  sizeLabel,
  toggleModule,
  UPCOMING_DAYS_OPTIONS,
  WIDGET_GEOMETRY_KEY,
  WIDGET_PREFS_KEY,
  WIDGET_PRESETS,
  type TrendMode,
  type WidgetGeometry,
  type WidgetModuleId,
  type WidgetPrefs,
  type WidgetPresetId,
  type WorkArea,
} from '../ui/widgetPrefs';

const TAG = '[settingsWindow]';

export const TREND_MODE_OPTIONS: readonly { value: TrendMode; label: string }[] = [
  { value: 'load', label: '工作量' },
  { value: 'burndown', label: '燃尽' },
  { value: 'done', label: '节奏' },
];

/** What the opacity slider says where the card is drawn opaque (pages drawn on the CPU). */
export const OPACITY_NO_EFFECT_HINT = '此电脑上不生效';
export const OPACITY_NO_EFFECT_NOTE = '这台电脑上的页面由 CPU 绘制，卡片始终不透明显示（半透明会留下菜单的残影），调节不透明度不起作用。';

export const PRESET_PREVIEW_W = 104;
export const PRESET_PREVIEW_H = 58;

/** A preset's box of its own proportions inside 104 × 58. */
export function previewBox(w: number, h: number): { w: number; h: number } {
  const scale = Math.min(PRESET_PREVIEW_W / w, PRESET_PREVIEW_H / h);
  return { w: Math.round(w * scale), h: Math.round(h * scale) };
}

export interface CardSettingsPorts {
  /** Hides the popup's own window. */
  hide(): Promise<void>;
  /** Calls back with true on focus gained and false on focus lost; answers the cancel. */
  onFocusChanged(handler: (focused: boolean) => void): Promise<UnlistenFn>;
  /** Whether the wallpaper layer is offered on this platform. */
  wallpaperPlatform(): boolean;
  /** The screen's available area in physical pixels, or null. */
  workArea(): WorkArea;
}

function Seg<T>({
  label,
  options,
  value,
  onPick,
}: {
  label: string;
  options: readonly { value: T; label: string }[];
  value: T;
  onPick(v: T): void;
}) {
  return (
    <div class="set__seg" role="group" aria-label={label}>
      {options.map((o) => {
        const on = o.value === value;
        return (
          <button
            type="button"
            key={String(o.value)}
            class={'set__seg-btn' + (on ? ' is-on' : '')}
            aria-pressed={on}
            onClick={() => onPick(o.value)}
          >
            {o.label}
          </button>
        );
      })}
    </div>
  );
}

function Section({ label, hint, children, class: cls }: { label: string; hint?: string; children: ComponentChildren; class?: string }) {
  return (
    <section class={'set__sec' + (cls ? ' ' + cls : '')}>
      <div class="set__label">
        <span>{label}</span>
        {hint !== undefined && <span class="set__hint">{hint}</span>}
      </div>
      {children}
    </section>
  );
}

export function CardSettings({ ports }: { ports: CardSettingsPorts }) {
  const [prefs, setPrefs] = useState<WidgetPrefs>(() => loadWidgetPrefs());
  const [geometry, setGeometry] = useState<WidgetGeometry | null>(() => loadWidgetGeometry());
  const portsRef = useRef(ports);
  portsRef.current = ports;

  const hide = () => {
    portsRef.current.hide().catch((e: unknown) => logWarn(TAG, 'hide failed', e));
  };

  // Focus loss and Escape hide the popup; other windows' writes keep it in step.
  useEffect(() => {
    let gone = false;
    let cancel: UnlistenFn | null = null;
    portsRef.current
      .onFocusChanged((focused) => {
        if (!focused) hide();
      })
      .then(
        (un) => {
          if (gone) un();
          else cancel = un;
        },
        (e: unknown) => logWarn(TAG, 'onFocusChanged failed', e),
      );
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') hide();
    };
    const onStorage = (e: StorageEvent) => {
      if (e.key === WIDGET_GEOMETRY_KEY) setGeometry(loadWidgetGeometry());
      else if (e.key === WIDGET_PREFS_KEY || e.key === null) setPrefs(loadWidgetPrefs());
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('storage', onStorage);
    return () => {
      gone = true;
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('storage', onStorage);
      try {
        (cancel as UnlistenFn | null)?.();
      } catch {
        /* already gone */
      }
    };
  }, []);

  const write = (next: WidgetPrefs) => {
    setPrefs(next);
    saveWidgetPrefs(next);
  };
  const set = <K extends keyof WidgetPrefs>(key: K, value: WidgetPrefs[K]) => write({ ...prefs, [key]: value });
  const withModules = (modules: WidgetPrefs['modules']) => write({ ...prefs, modules, preset: presetForModules(modules) });

  const choosePreset = (id: WidgetPresetId) => {
    const next = presetGeometry(geometry ?? { ...DEFAULT_WIDGET_GEOMETRY }, id, ports.workArea());
    saveWidgetGeometry(next);
    setGeometry(next);
    write({ ...prefs, modules: modulesForPreset(id), preset: id });
  };

  const current = presetForLayout(prefs.modules, geometry?.w ?? 0, geometry?.h ?? 0);
  const currentName = current === 'custom' ? '自定义' : presetById(current).name;
  const vis = (id: WidgetModuleId) => isModuleVisible(prefs.modules, id);
  const listOn = vis('list');
  const overdueOn = vis('overdue');
  const upcomingOn = vis('upcoming');
  const trendOn = vis('trend');
  const showUpcomingWindow = upcomingOn || (listOn && prefs.listUpcoming);
  const matrixHint =
    current === 'custom' ? '手调过尺寸或模块' : `${presetById(current).hint} · ${sizeLabel(presetById(current).w, presetById(current).h)}`;
  const percent = Math.round(prefs.opacity * 100);
  // Where pages are drawn on the CPU the card is drawn opaque: the slider says so.
  const opaqueHere = useDrawnOnCpu();
  const opacityNoteId = useId();
  const wallpaperOffered = ports.wallpaperPlatform();

  return (
    <div class="set" data-theme={prefs.theme}>
      <header class="set__head">
        <span class="set__title">卡片设置</span>
        <span class="set__current">{currentName + (geometry ? ' · ' + sizeLabel(geometry.w, geometry.h) : '')}</span>
        <button type="button" class="set__close" aria-label="关闭" onClick={hide}>
          ✕
        </button>
      </header>

      <div class="set__body">
        <Section label="尺寸矩阵" hint={matrixHint}>
          <div class="set__mx" role="group" aria-label="尺寸矩阵">
            {WIDGET_PRESETS.map((p) => {
              const on = current === p.id;
              const box = previewBox(p.w, p.h);
              return (
                <button
                  type="button"
                  key={p.id}
                  class={'set__mx-cell' + (on ? ' is-on' : '')}
                  title={p.hint}
                  aria-pressed={on}
                  data-preset={p.id}
                  onClick={() => choosePreset(p.id)}
                >
                  <span class="set__mx-stage" aria-hidden="true">
                    <span class="set__mx-box" style={{ width: box.w + 'px', height: box.h + 'px' }} />
                  </span>
                  <span class="set__mx-name">{p.name}</span>
                  <span class="set__mx-size">{sizeLabel(p.w, p.h)}</span>
                </button>
              );
            })}
          </div>
        </Section>

        <Section label="显示内容" hint="勾选即生效，↑↓ 调顺序">
          <div class="set__mods">
            {prefs.modules.map((m, i) => {
              const info = MODULE_CATALOGUE.find((c) => c.id === m.id)!;
              return (
                <Fragment key={m.id}>
                  <div class={'set__mod' + (m.visible ? ' is-on' : '')} data-module={m.id}>
                    <label class="set__mod-main">
                      <input
                        type="checkbox"
                        checked={m.visible}
                        aria-label={info.name}
                        onChange={() => withModules(toggleModule(prefs.modules, m.id))}
                      />
                      <span class="set__mod-text">
                        <span class="set__mod-name">{info.name}</span>
                        <span class="set__mod-desc">{info.desc}</span>
                      </span>
                    </label>
                    <button
                      type="button"
                      class="set__mod-move"
                      aria-label="上移"
                      disabled={i === 0}
                      onClick={() => withModules(moveModule(prefs.modules, m.id, -1))}
                    >
                      ↑
                    </button>
                    <button
                      type="button"
                      class="set__mod-move"
                      aria-label="下移"
                      disabled={i === prefs.modules.length - 1}
                      onClick={() => withModules(moveModule(prefs.modules, m.id, 1))}
                    >
                      ↓
                    </button>
                  </div>
                  {m.id === 'list' && listOn && (
                    <>
                      <label class={'set__mod-child' + (overdueOn ? ' is-off' : '')}>
                        <input
                          type="checkbox"
                          checked={prefs.listOverdue}
                          disabled={overdueOn}
                          onChange={() => set('listOverdue', !prefs.listOverdue)}
                        />
                        <span>清单里带上「待补」</span>
                        {overdueOn && <span class="set__child-hint">已拆成独立块</span>}
                      </label>
                      <label class={'set__mod-child' + (upcomingOn ? ' is-off' : '')}>
                        <input
                          type="checkbox"
                          checked={prefs.listUpcoming}
                          disabled={upcomingOn}
                          onChange={() => set('listUpcoming', !prefs.listUpcoming)}
                        />
                        <span>清单里带上「接下来」</span>
                        {upcomingOn && <span class="set__child-hint">已拆成独立块</span>}
                      </label>
                    </>
                  )}
                </Fragment>
              );
            })}
          </div>
        </Section>

        {showUpcomingWindow && (
          <Section label="接下来窗口" hint="未来几天">
            <Seg
              label="接下来窗口"
              options={UPCOMING_DAYS_OPTIONS.map((d) => ({ value: d, label: d + ' 天' }))}
              value={prefs.upcomingDays}
              onPick={(v) => set('upcomingDays', v)}
            />
          </Section>
        )}

        {trendOn && (
          <Section label="曲线口径">
            <Seg label="曲线口径" options={TREND_MODE_OPTIONS} value={prefs.trendMode} onPick={(v) => set('trendMode', v)} />
          </Section>
        )}

        <Section label="字号">
          <Seg
            label="字号"
            options={FONT_SCALES.map((s, i) => ({ value: s, label: FONT_SCALE_LABELS[i] }))}
            value={prefs.fontScale}
            onPick={(v) => set('fontScale', v)}
          />
        </Section>

        <Section label="不透明度" hint={opaqueHere ? OPACITY_NO_EFFECT_HINT : percent + '%'}>
          <input
            class="set__range"
            type="range"
            aria-label="不透明度"
            aria-describedby={opaqueHere ? opacityNoteId : undefined}
            min={Math.round(OPACITY_MIN * 100)}
            max={Math.round(OPACITY_MAX * 100)}
            step={1}
            value={percent}
            onInput={(e) => set('opacity', clampOpacity(Number((e.currentTarget as HTMLInputElement).value) / 100))}
          />
          {opaqueHere && (
            <p class="set__note" id={opacityNoteId} data-opacity-note="">
              {OPACITY_NO_EFFECT_NOTE}
            </p>
          )}
        </Section>

        <div class="set__sec set__sec--row">
          <Section label="主题">
            <Seg
              label="主题"
              options={[
                { value: 'dark' as const, label: '深色' },
                { value: 'light' as const, label: '浅色' },
              ]}
              value={prefs.theme}
              onPick={(v) => set('theme', v)}
            />
          </Section>
          <Section label="形态">
            <Seg
              label="形态"
              options={[{ value: false, label: '浮窗' }, ...(wallpaperOffered ? [{ value: true, label: '贴壁纸' }] : [])]}
              value={prefs.wallpaperLayer}
              onPick={(v) => set('wallpaperLayer', v)}
            />
          </Section>
        </div>

        <div class="set__checks">
          <label class="set__check">
            <input
              type="checkbox"
              checked={prefs.showCountdown}
              onChange={(e) => set('showCountdown', (e.currentTarget as HTMLInputElement).checked)}
            />
            <span>显示「还剩 xx」倒计时</span>
          </label>
          <label class="set__check">
            <input type="checkbox" checked={prefs.locked} onChange={(e) => set('locked', (e.currentTarget as HTMLInputElement).checked)} />
            <span>锁定位置（禁止拖动缩放）</span>
          </label>
          <label class={'set__check' + (prefs.wallpaperLayer ? ' is-off' : '')}>
            <input
              type="checkbox"
              checked={prefs.alwaysOnTop}
              disabled={prefs.wallpaperLayer}
              onChange={(e) => set('alwaysOnTop', (e.currentTarget as HTMLInputElement).checked)}
            />
            <span>{'置顶显示' + (prefs.wallpaperLayer ? '（贴壁纸模式不适用）' : '')}</span>
          </label>
        </div>
      </div>

      <footer class="set__foot">改动立即生效 · 矩阵换档后仍可拉角微调 · 点外面收起</footer>
    </div>
  );
}
