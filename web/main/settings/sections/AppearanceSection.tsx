// Appearance: the theme and forced reduced motion, both applied at once and kept across restarts.
import { useState } from 'preact/hooks';
import { useActions } from '../../app/appContext';
import { platformName } from '../../../ui/platform';
import { readReduceMotion, writeReduceMotion } from '../../../ui/reduceMotion';
import { readTheme, themeLabel, themeModes, writeTheme, type ThemeMode } from '../../../ui/theme';
import { ActionRow, ChoiceRow, Note } from '../rows';

export function AppearanceSection() {
  const { toast } = useActions();
  const [theme, setTheme] = useState<ThemeMode>(readTheme);
  const [reduce, setReduce] = useState(readReduceMotion);

  const pickTheme = (mode: ThemeMode) => {
    writeTheme(mode);
    setTheme(mode);
    toast('外观：' + themeLabel(mode));
  };

  const toggleReduce = () => {
    const next = !reduce;
    writeReduceMotion(next);
    setReduce(next);
    toast(next ? '已开启减少动效' : '已恢复默认动效');
  };

  return (
    <>
      <ChoiceRow
        name="主题"
        group="主题"
        choices={themeModes.map((m) => ({ id: m, label: themeLabel(m), attrs: { 'data-theme-choice': m } }))}
        selected={theme}
        onPick={pickTheme}
      />
      <Note>「跟随系统」跟着 {platformName()} 的浅色/深色设置走；显式选浅色或深色则由应用锁定，重启后保持。</Note>
      <ActionRow name="减少动效" value={reduce ? '已开启' : '跟随系统'} onClick={toggleReduce} attrs={{ 'data-row': 'reduce-motion' }} />
      <Note>开启后所有动画降级为淡入（与系统「减少动效」设置叠加，任一开启即生效）。</Note>
    </>
  );
}
