// About: identity and version, the update check, the legal documents and the crash-log export.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import {
  appUpdater,
  idleUpdateState,
  isUpdateBusy,
  packageManagedText,
  runUpdateFlow,
  updateButtonLabel,
  type UpdaterPort,
  type UpdateState,
} from '../../../exchange/update';
import { APP_VERSION } from '../../../runtime/version';
import { logWarn } from '../../../ui/logHelpers';
import { platformName } from '../../../ui/platform';
import { useActions, usePorts } from '../../app/appContext';
import { useAlive } from '../../app/useAlive';
import { ActionRow, Note, ValueRow } from '../rows';

export const RELAUNCH_FAILED_TEXT = '重启失败，请手动关闭后再打开应用';

export const LEGAL_ENTRIES: ReadonlyArray<{ key: string; name: string }> = [
  { key: 'privacy', name: '隐私政策' },
  { key: 'terms', name: '用户协议' },
  { key: 'notices', name: '第三方组件与开源许可' },
];

export function AboutSection({ onOpenLegal, updater }: { onOpenLegal: (key: string) => void; updater?: UpdaterPort }) {
  const { toast } = useActions();
  const { exchange, runtime } = usePorts();
  const alive = useAlive();
  const port = useMemo(() => updater ?? appUpdater(runtime), []);
  const [update, setUpdate] = useState<UpdateState>(idleUpdateState);
  const [note, setNote] = useState('');
  const [crashText, setCrashText] = useState('暂无');
  const [exporting, setExporting] = useState(false);
  // A flow runs from the click until its end, the phase "available" included.
  const flowRunning = useRef(false);
  const exportRunning = useRef(false);

  useEffect(() => {
    exchange.crashLogStatusText().then(
      (text) => {
        if (alive.current) setCrashText(text);
      },
      () => undefined,
    );
  }, []);

  const onUpdate = async () => {
    if (isUpdateBusy(update) || flowRunning.current) return;
    if (update.phase === 'ready') {
      try {
        await port.relaunch();
      } catch (e) {
        logWarn('updater', 'relaunch failed', e);
        if (alive.current) setNote(RELAUNCH_FAILED_TEXT);
      }
      return;
    }
    flowRunning.current = true;
    setNote('');
    try {
      const result = await runUpdateFlow(port, (s) => {
        if (alive.current) setUpdate(s);
      });
      if (!alive.current) return;
      const end = result.state;
      if (end.phase === 'error') setNote(end.error);
      else if (end.phase === 'available' && end.managed)
        setNote([packageManagedText(end.version), end.notes].filter((t) => t !== '').join('\n'));
      else if (end.phase === 'ready' || end.phase === 'available') setNote(end.notes);
    } finally {
      flowRunning.current = false;
    }
  };

  const onCrashLog = async () => {
    if (exportRunning.current) return;
    exportRunning.current = true;
    setExporting(true);
    try {
      const r = await exchange.exportCrashLog();
      if (r.status === 'ok') toast('已导出 ' + (r.name ?? ''));
      else if (r.status === 'empty') toast('暂无崩溃日志');
      else if (r.status === 'failed') toast('导出失败');
    } catch (e) {
      logWarn('[fileGateway]', 'crash export failed', e);
      toast('导出失败');
    } finally {
      exportRunning.current = false;
      if (alive.current) setExporting(false);
    }
  };

  const busy = isUpdateBusy(update);
  return (
    <>
      <ValueRow name="应用" value={'岚 Mirv · ' + platformName()} />
      <ValueRow name="版本" value={'v' + APP_VERSION} attrs={{ 'data-row': 'version' }} />
      <ActionRow
        name="检查更新"
        value={updateButtonLabel(update)}
        disabled={busy}
        busy={busy}
        onClick={() => void onUpdate()}
        attrs={{ 'data-row': 'update', 'data-update-phase': update.phase }}
      />
      {note !== '' ? (
        <Note pre>
          <span data-update-note="">{note}</span>
        </Note>
      ) : null}
      {LEGAL_ENTRIES.map((e) => (
        <ActionRow key={e.key} name={e.name} value="›" onClick={() => onOpenLegal(e.key)} attrs={{ 'data-legal-entry': e.key }} />
      ))}
      <ActionRow
        name="崩溃日志"
        value={exporting ? '导出中…' : crashText}
        disabled={exporting}
        busy={exporting}
        onClick={() => void onCrashLog()}
        attrs={{ 'data-row': 'crash-log' }}
      />
      <Note>数据默认只在本机：不上传、不统计，导出/同步都由你手动触发。崩溃日志也在本机（最多 20 份），只有你点「导出」时才离开设备。</Note>
    </>
  );
}
