// Data and backup: the automatic backups kept, the read-only health check, import and the four
// exports.
import { useEffect, useRef, useState } from 'preact/hooks';
import { gatherExportData } from '../../../exchange/backupDocument';
import {
  HEALTH_FAILED_TEXT,
  HEALTH_IDLE_TEXT,
  healthDetails,
  healthRecordOf,
  healthSummary,
  runHealthCheck,
} from '../../../exchange/health';
import { useData, usePorts } from '../../app/appContext';
import { useAlive } from '../../app/useAlive';
import { exportChoices, useBackupActions } from '../../backup/backupActions';
import { logWarn } from '../../../ui/logHelpers';
import { ActionRow, Note, ValueRow } from '../rows';

export const AUTO_BACKUP_LOADING_TEXT = '读取中…';
export const HEALTH_RUNNING_TEXT = '检查中…';
/** Where the WebDAV copy is: the 我的 page's entry "同步与备份". */
export const DATA_NOTE = '导出为明文，请妥善保管。云同步（WebDAV 上传/下载）在「我的 → 同步与备份」。';

export function DataSection() {
  const { repo } = useData();
  const { exchange } = usePorts();
  const alive = useAlive();
  const backup = useBackupActions();
  const [autoText, setAutoText] = useState(AUTO_BACKUP_LOADING_TEXT);
  const [health, setHealth] = useState(HEALTH_IDLE_TEXT);
  const [details, setDetails] = useState<string | null>(null);
  const checks = useRef(0);

  useEffect(() => {
    exchange.autoBackupStatus().then(
      (status) => {
        if (alive.current) setAutoText(status.text);
      },
      (e: unknown) => {
        logWarn('[SettingsView]', 'auto backup status failed', e);
        if (alive.current) setAutoText('暂无自动备份');
      },
    );
  }, []);

  // Every click runs the check afresh; only the latest run's answer is shown.
  const check = async () => {
    const run = ++checks.current;
    setHealth(HEALTH_RUNNING_TEXT);
    let summary = HEALTH_FAILED_TEXT;
    let lines: string | null = null;
    try {
      const data = await gatherExportData(repo);
      const report = runHealthCheck(data.tasks.map(healthRecordOf));
      summary = healthSummary(report);
      lines = healthDetails(report);
    } catch {
      /* shown as the failure text */
    }
    if (!alive.current || run !== checks.current) return;
    setHealth(summary);
    setDetails(lines);
  };

  return (
    <>
      <ValueRow name="自动备份" value={autoText} attrs={{ 'data-row': 'auto-backup' }} />
      <Note>每天首次启动自动存一份，只存本机、保留最近 7 份；文件在应用数据目录 auto-backups，可经「导入」恢复。</Note>
      <ActionRow name="数据体检" value={health} onClick={() => void check()} attrs={{ 'data-row': 'health' }} />
      {details !== null ? (
        <Note pre>
          <span data-health-details="">{details}</span>
        </Note>
      ) : null}
      <ActionRow
        name="导入"
        value="从 JSON 备份合并 ›"
        disabled={backup.busy}
        onClick={() => void backup.doImport()}
        attrs={{ 'data-row': 'import' }}
      />
      <ActionRow
        name="备份"
        value="导出 JSON（完整备份）›"
        disabled={backup.busy}
        onClick={() => void backup.doExport('json')}
        attrs={{ 'data-row': 'export-json' }}
      />
      {exportChoices
        .filter((k) => k.kind !== 'json')
        .map((k) => (
          <ActionRow
            key={k.kind}
            name={'导出 ' + k.label}
            value="›"
            disabled={backup.busy}
            onClick={() => void backup.doExport(k.kind)}
            attrs={{ 'data-row': 'export-' + k.kind }}
          />
        ))}
      <Note>{DATA_NOTE}</Note>
    </>
  );
}
