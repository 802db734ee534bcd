// The WebDAV card ("云同步（WebDAV）") of the 我的 sub-page "数据": the address, user name and
// application password of the user's WebDAV server, and the four buttons that test the
// connection, upload a backup of the whole store, download the remote backup and merge it in,
// and forget the stored settings. Every copy starts with a button and asks for confirmation
// first; nothing runs on a timer.
//
// The settings are saved on every keystroke. The password never goes to web storage: while the
// switch is on it is remembered in the desktop keyring, otherwise it lives only for this run.
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { buildImportPort } from '../../exchange/exchange';
import {
  davFileUrl,
  downloadRemoteStamp,
  formatSyncStamp,
  isPlainHttp,
  isWebDavConfigured,
  remoteNewerHint,
  withSyncRecorded,
  DAV_EXAMPLE_URL,
  type WebDavOutcome,
  type WebDavPasswordKeeping,
  type WebDavSettings,
} from '../../exchange/webdav';
import { logError } from '../../ui/logHelpers';
import { useActions, useData, usePorts } from '../app/appContext';
import { Modal } from '../cards';

const TAG = '[WebDavCard]';

export const DAV_TEXTS = {
  label: '云同步（WebDAV）',
  toggle: '启用云同步（记住凭据；不后台定时，仍需手动点上传/下载）',
  httpWarning: '当前地址是 http://，密码会明文过网；建议改用 https://',
  note: '只做手动同步：不后台定时、不做双向合并；上传覆盖远端文件，下载按 id 覆盖导入（每次都会二次确认）。',
  notConfigured: '请先填写 WebDAV 地址与用户名（应用密码）',
  // Where the credentials are kept (the password never sits in web storage).
  keptInKeyring: '应用密码保存在系统钥匙环（Secret Service）里；地址和用户名以明文保存在本机，不会上传。公用电脑请勿填写。',
  keptInMemory: '未启用云同步：应用密码只保存在本次运行的内存里，关闭程序后需要重新填写；地址和用户名以明文保存在本机。',
  keyringFailed: '系统钥匙环不可用：应用密码这次只保存在内存里，关闭程序后需要重新填写。',
} as const;

type Phase = '' | 'test' | 'upload' | 'download';

interface StatusLine {
  ok: boolean;
  text: string;
}

/** What the probe of the remote file found, held while a confirmation is open. */
interface PendingCopy {
  op: 'upload' | 'download';
  remoteModified: number;
  remoteSize: number;
  /** The remote-newer hint; empty when the remote file is not newer than the last sync. */
  conflict: string;
  /** Whether a remote file is there (an upload may create it). */
  exists: boolean;
}

const kb = (units: number) => Math.round(units / 1024);

function sizeText(size: number): string {
  return size > 0 ? `远端大小约 ${kb(size)} KB。` : '';
}

/** Title, message, button and style of the confirmation before a copy. */
export function confirmationOf(
  pending: PendingCopy,
  fileUrl: string,
): { title: string; message: string; confirmText: string; danger: boolean } {
  if (pending.op === 'download') {
    return {
      title: pending.conflict ? '远端比本机新，仍要覆盖？' : '从云端导入？',
      message:
        (pending.conflict ? pending.conflict + '，仍要覆盖？' : '') +
        '下载会用远端备份覆盖本机同名数据（按 id 合并：远端更新、本机多出的条目保留）。' +
        sizeText(pending.remoteSize),
      confirmText: '覆盖导入',
      danger: true,
    };
  }
  if (pending.conflict) {
    return {
      title: '远端比本机新，仍要上传覆盖？',
      message: pending.conflict + '。上传会用本机备份整个替换远端这份更新的文件，远端的改动会丢失。' + sizeText(pending.remoteSize),
      confirmText: '覆盖上传',
      danger: true,
    };
  }
  return {
    title: '上传到云端？',
    message: pending.exists
      ? `上传会用本机的完整备份替换远端已有的备份文件（${fileUrl}）。` + sizeText(pending.remoteSize)
      : `远端还没有备份文件，上传会新建它（${fileUrl}）。`,
    confirmText: '上传',
    danger: false,
  };
}

export function WebDavCard() {
  const { repo, bump } = useData();
  const { toast } = useActions();
  const { exchange } = usePorts();
  const [settings, setSettings] = useState<WebDavSettings>(() => exchange.loadWebDavSettings());
  const [phase, setPhaseState] = useState<Phase>('');
  const [status, setStatus] = useState<StatusLine | null>(null);
  const [pending, setPending] = useState<PendingCopy | null>(null);
  const [keeping, setKeeping] = useState<WebDavPasswordKeeping>(() => exchange.webDavPasswordKeeping());
  // The settings and phase as they stand now, for the steps that come back after a wait.
  const current = useRef(settings);
  const running = useRef<Phase>('');
  const opener = useRef<HTMLButtonElement | null>(null);
  const dialogHost = useRef<HTMLDivElement>(null);
  const ids = { url: useId(), user: useId(), password: useId() };

  const setPhase = (p: Phase) => {
    running.current = p;
    setPhaseState(p);
  };
  const show = (next: WebDavSettings) => {
    current.current = next;
    setSettings(next);
  };

  useEffect(() => {
    // The password the keyring remembers (switch on), read once per run.
    exchange
      .restoreWebDavPassword()
      .then((restored) => {
        if (restored.password !== current.current.password) show({ ...current.current, password: restored.password });
      })
      .catch((e) => logError(TAG, 'restore failed', e));
    setKeeping(exchange.webDavPasswordKeeping());
    return exchange.onWebDavPasswordKeeping(setKeeping);
  }, [exchange]);

  // The confirmation takes the focus while it is open and gives it back when it closes.
  useEffect(() => {
    if (!pending) return undefined;
    const back = opener.current;
    dialogHost.current?.querySelector<HTMLButtonElement>('.modal__btn')?.focus();
    return () => {
      if (back?.isConnected) back.focus();
    };
  }, [pending !== null]);

  const edit = <K extends 'url' | 'user' | 'password' | 'enabled'>(key: K, value: WebDavSettings[K]) => {
    const next = { ...current.current, [key]: value };
    show(next);
    exchange.saveWebDavSettings(next);
    setStatus(null);
  };

  /** Records a sync at `now`; an upload passes the same instant as the remote file's time. */
  const recordSync = (remoteModified: number, now = Date.now()) => {
    const next = withSyncRecorded(current.current, now, remoteModified);
    show(next);
    exchange.saveWebDavSettings(next);
  };

  const test = async () => {
    if (running.current) return;
    setPhase('test');
    setStatus({ ok: true, text: '正在连接…' });
    try {
      const outcome = await exchange.testWebDavConnection(current.current);
      setStatus(
        outcome.remoteModified > 0
          ? { ok: true, text: `${outcome.message}（远端更新于 ${formatSyncStamp(outcome.remoteModified)}）` }
          : { ok: outcome.ok, text: outcome.message },
      );
    } catch (e) {
      logError(TAG, 'test failed', e);
      setStatus({ ok: false, text: '测试失败，请重试' });
    } finally {
      setPhase('');
    }
  };

  // First step of an upload or a download: look at the remote file, then ask.
  const probeAndAsk = async (op: 'upload' | 'download', button: HTMLButtonElement) => {
    if (running.current) return;
    const s = current.current;
    if (!isWebDavConfigured(s)) {
      setStatus({ ok: false, text: DAV_TEXTS.notConfigured });
      return;
    }
    opener.current = button;
    setPhase(op);
    setStatus({ ok: true, text: '正在读取远端信息…' });
    try {
      const probe: WebDavOutcome = await exchange.probeRemoteBackup(s);
      const missing = !probe.ok && probe.status === 404 && probe.kind === 'notfound';
      if (probe.ok || (op === 'upload' && missing)) {
        setStatus(null);
        setPending({
          op,
          remoteModified: probe.remoteModified,
          remoteSize: probe.remoteSize,
          conflict: remoteNewerHint(probe.remoteModified, s.lastSyncAt),
          exists: !missing,
        });
      } else {
        setStatus({ ok: false, text: probe.message });
      }
    } catch (e) {
      logError(TAG, 'head failed', e);
      setStatus({ ok: false, text: '读取远端信息失败，请重试' });
    } finally {
      setPhase('');
    }
  };

  const upload = async () => {
    setPhase('upload');
    setStatus({ ok: true, text: '正在上传…' });
    try {
      const text = await exchange.backupJsonText(repo);
      const outcome = await exchange.uploadBackup(current.current, text);
      if (outcome.ok) {
        const now = Date.now();
        recordSync(now, now);
        const message = `已上传到远端 · ${kb(text.length)} KB`;
        setStatus({ ok: true, text: message });
        toast(message);
      } else {
        setStatus({ ok: false, text: outcome.message });
      }
    } catch (e) {
      logError(TAG, 'upload failed', e);
      setStatus({ ok: false, text: '上传失败，请重试' });
    } finally {
      setPhase('');
    }
  };

  const download = async (probed: PendingCopy) => {
    setPhase('download');
    setStatus({ ok: true, text: '正在下载…' });
    try {
      const s = current.current;
      const outcome = await exchange.downloadBackup(s);
      if (!outcome.ok) {
        setStatus({ ok: false, text: outcome.message });
        return;
      }
      let committed = false;
      const result = await exchange.runTextImport(buildImportPort(repo), outcome.text, 'webdav:' + davFileUrl(s.url), () => {
        committed = true;
      });
      setStatus({ ok: result.status === 'ok', text: result.message });
      toast(result.message);
      if (result.status === 'ok') recordSync(downloadRemoteStamp(outcome, probed.remoteModified));
      // Pages reload after an import that wrote anything, a failed one with partial writes too.
      if (result.status === 'ok' || committed) bump();
    } catch (e) {
      logError(TAG, 'download/import failed', e);
      setStatus({ ok: false, text: '下载或导入失败，请重试' });
    } finally {
      setPhase('');
    }
  };

  const confirm = () => {
    const p = pending;
    setPending(null);
    if (!p || running.current) return;
    if (p.op === 'upload') void upload();
    else void download(p);
  };
  const cancel = () => setPending(null);

  const clear = () => {
    if (running.current) return;
    exchange.clearWebDavSettings();
    show(exchange.loadWebDavSettings());
    setStatus({ ok: true, text: '已清除本机保存的 WebDAV 凭据' });
    toast('已清除云同步凭据');
  };

  const busy = phase !== '';
  const fileUrl = davFileUrl(settings.url);
  const dialog = pending ? confirmationOf(pending, fileUrl) : null;
  const keepingText = settings.enabled
    ? keeping === 'keyring-failed'
      ? DAV_TEXTS.keyringFailed
      : DAV_TEXTS.keptInKeyring
    : DAV_TEXTS.keptInMemory;

  return (
    <section class="card card--gap dav-card" data-card="webdav" aria-label={DAV_TEXTS.label}>
      <div class="card__label">{DAV_TEXTS.label}</div>
      <div class="dav-row">
        <label class="dav-row__name" for={ids.url}>
          地址
        </label>
        <input
          id={ids.url}
          class="input input--sm"
          type="text"
          inputMode="url"
          autocomplete="off"
          autoCapitalize="off"
          spellcheck={false}
          placeholder={`${DAV_EXAMPLE_URL}（目录以 / 结尾）`}
          value={settings.url}
          data-dav-field="url"
          onInput={(e) => edit('url', e.currentTarget.value)}
        />
      </div>
      <div class="dav-row">
        <label class="dav-row__name" for={ids.user}>
          用户名
        </label>
        <input
          id={ids.user}
          class="input input--sm"
          type="text"
          autocomplete="off"
          autoCapitalize="off"
          spellcheck={false}
          placeholder="账号（或邮箱）"
          value={settings.user}
          data-dav-field="user"
          onInput={(e) => edit('user', e.currentTarget.value)}
        />
      </div>
      <div class="dav-row">
        <label class="dav-row__name" for={ids.password}>
          应用密码
        </label>
        <input
          id={ids.password}
          class="input input--sm"
          type="password"
          autocomplete="off"
          placeholder="应用专用密码（不是登录密码）"
          value={settings.password}
          data-dav-field="password"
          onInput={(e) => edit('password', e.currentTarget.value)}
        />
      </div>
      <div class="chipgroup dav-actions">
        <button type="button" class="chip-btn" disabled={busy} data-dav-action="test" onClick={() => void test()}>
          {phase === 'test' ? '测试中…' : '测试连接'}
        </button>
        <button
          type="button"
          class="chip-btn"
          disabled={busy}
          data-dav-action="upload"
          onClick={(e) => void probeAndAsk('upload', e.currentTarget)}
        >
          {phase === 'upload' ? '上传中…' : '上传'}
        </button>
        <button
          type="button"
          class="chip-btn"
          disabled={busy}
          data-dav-action="download"
          onClick={(e) => void probeAndAsk('download', e.currentTarget)}
        >
          {phase === 'download' ? '处理中…' : '下载'}
        </button>
        <button type="button" class="chip-btn" disabled={busy} data-dav-action="clear" onClick={clear}>
          清除凭据
        </button>
      </div>
      <label class="dav-toggle">
        <input
          type="checkbox"
          checked={settings.enabled}
          data-dav-field="enabled"
          onChange={(e) => edit('enabled', e.currentTarget.checked)}
        />
        <span>{DAV_TEXTS.toggle}</span>
      </label>
      <div class="dav-meta" data-dav-meta>
        远端文件：{trimmedEmpty(settings.url) ? '（未设置）' : fileUrl} · 上次同步：
        {settings.lastSyncAt > 0 ? formatSyncStamp(settings.lastSyncAt) : '从未同步'}
      </div>
      <div role="status" aria-live="polite" class="dav-status-slot">
        {status && (
          <div class={`dav-status ${status.ok ? 'dav-status--ok' : 'dav-status--bad'}`} data-dav-status={status.ok ? 'ok' : 'bad'}>
            {status.text}
          </div>
        )}
      </div>
      {isPlainHttp(settings) && (
        <div class="dav-warn" data-dav-warn="http">
          {DAV_TEXTS.httpWarning}
        </div>
      )}
      <div class="dav-warn" data-dav-warn="credentials">
        {keepingText}
      </div>
      <div class="dav-meta">{DAV_TEXTS.note}</div>
      <div ref={dialogHost} class="dav-dialog">
        <Modal
          open={dialog !== null}
          title={dialog?.title ?? ''}
          message={dialog?.message ?? ''}
          confirmText={dialog?.confirmText}
          danger={dialog?.danger}
          onConfirm={confirm}
          onCancel={cancel}
        />
      </div>
    </section>
  );
}

function trimmedEmpty(url: string): boolean {
  return url.trim() === '';
}
