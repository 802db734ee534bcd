// Interaction: the tab bar's two free slots, the default time-block length and, on desktop
// platforms, the desktop widget's visibility and size.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useActions, usePorts, useTabbar } from '../../app/appContext';
import { useAlive } from '../../app/useAlive';
import { slot4Choices, slot5Choices, tabLabel, type Slot4, type Slot5 } from '../../app/tabbarConfig';
import { BLOCK_LENGTHS, blockMinutesLabel, readBlockMinutes, saveBlockMinutes } from '../../model/timeBlocks';
import { isDesktopPlatform } from '../../../ui/platform';
import { onWidgetVisibleStored, readWidgetVisible, resetWidgetToStandard, setWidgetVisible } from '../../../ui/widgetLink';
import { ActionRow, ChoiceRow, Note } from '../rows';

export const WIDGET_RESET_FAILED_TEXT = '设置失败，请重试';
/** The tab bar's note; its emphasis is an element, not asterisks. */
function TabbarNote() {
  return (
    <Note>
      {'底栏顺序固定为「今天 · 第 4 格 · 清单 · 第 5 格 · 我的」；第 5 格选「无」则只显示 4 格。 换格立即生效、重启后保持，'}
      <strong>不会</strong>
      {'重置各页当前的状态（选中的日期、滚动位置、计时都留着）； 被换下的入口仍能从「我的」页进。'}
    </Note>
  );
}

export function InteractionSection() {
  const { toast, setTabbar, bump } = useActions();
  const tabbar = useTabbar();
  const { data } = usePorts();
  const alive = useAlive();
  const [minutes, setMinutes] = useState(readBlockMinutes);
  const [widgetVisible, setVisible] = useState(() => readWidgetVisible());
  const [widgetBusy, setWidgetBusy] = useState(false);
  const widgetRunning = useRef(false);
  const desktop = isDesktopPlatform();
  // The widget hidden or shown from its own window (its menu) while the page is open.
  useEffect(() => onWidgetVisibleStored(setVisible), []);

  const pickSlot4 = (id: Slot4) => {
    setTabbar({ slot4: id, slot5: tabbar.slot5 });
    toast('功能栏第 4 格：' + tabLabel(id));
  };

  const pickSlot5 = (id: Slot5) => {
    setTabbar({ slot4: tabbar.slot4, slot5: id });
    toast(id === 'none' ? '功能栏第 5 格：无（底栏 4 格）' : '功能栏第 5 格：' + tabLabel(id));
  };

  const pickMinutes = (m: number) => {
    const stored = saveBlockMinutes(m);
    setMinutes(stored);
    bump(['prefs']);
    toast('时间段默认时长：' + blockMinutesLabel(stored));
  };

  // One widget change at a time; the flag is released whatever happens.
  const widgetWork = async (work: () => Promise<void>) => {
    if (widgetRunning.current) return;
    widgetRunning.current = true;
    setWidgetBusy(true);
    try {
      await work();
    } finally {
      widgetRunning.current = false;
      if (alive.current) setWidgetBusy(false);
    }
  };

  const toggleWidget = () =>
    widgetWork(async () => {
      const next = !widgetVisible;
      await setWidgetVisible(next, data.events);
      if (!alive.current) return;
      setVisible(next);
      toast(next ? '已显示桌面小组件' : '已隐藏桌面小组件');
    });

  const resetWidget = () =>
    widgetWork(async () => {
      const ok = await resetWidgetToStandard(data.events);
      if (!alive.current) return;
      if (!ok) {
        toast(WIDGET_RESET_FAILED_TEXT);
        return;
      }
      setVisible(true);
      toast('已恢复标准尺寸并显示小组件');
    });

  return (
    <>
      <ChoiceRow
        name="功能栏 · 第 4 格"
        group="功能栏第 4 格"
        choices={slot4Choices.map((id) => ({ id, label: tabLabel(id), attrs: { 'data-slot4': id } }))}
        selected={tabbar.slot4}
        onPick={pickSlot4}
      />
      <ChoiceRow
        name="功能栏 · 第 5 格"
        group="功能栏第 5 格"
        choices={slot5Choices.map((id) => ({ id, label: tabLabel(id), attrs: { 'data-slot5': id } }))}
        selected={tabbar.slot5}
        onPick={pickSlot5}
      />
      <TabbarNote />
      <ChoiceRow
        name="时间段默认时长"
        group="时间段默认时长"
        choices={BLOCK_LENGTHS.map((m) => ({ id: m, label: blockMinutesLabel(m), attrs: { 'data-timeblock-minutes': String(m) } }))}
        selected={minutes}
        onPick={pickMinutes}
      />
      <Note>
        {'今天页「今日时间线」里把任务拖进小时格时用的时长（从整点开始，结束 = 开始 + ' +
          blockMinutesLabel(minutes) +
          '）； 立即生效、重启后保持。'}
      </Note>
      {desktop ? (
        <>
          <ActionRow
            name="显示 / 隐藏桌面小组件"
            value={widgetVisible ? '显示中' : '已隐藏'}
            disabled={widgetBusy}
            busy={widgetBusy}
            onClick={() => void toggleWidget()}
            attrs={{ 'data-row': 'widget-visible' }}
          />
          <Note>小组件跟随岚 Mirv 常驻，退出应用即消失。</Note>
          <ActionRow
            name="悬浮窗尺寸"
            value="恢复「标准」并显示 ›"
            disabled={widgetBusy}
            busy={widgetBusy}
            onClick={() => void resetWidget()}
            attrs={{ 'data-row': 'widget-reset' }}
          />
          <Note>
            点一下即把小组件恢复为「标准」尺寸（360×300，环 + 迷你清单）并显示。其它档位（迷你 / 横条 / 舒展）在悬浮窗上右键
            →「卡片设置…」里挑。
          </Note>
        </>
      ) : null}
    </>
  );
}
