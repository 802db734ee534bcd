// What the page shows about mirv.db besides its content: the notice of a store opened read-only
// (above the pages, for as long as the page runs), and the ways out of a damaged store on the
// failure screen: a backup (one of the automatic ones, each shown with its time and how many
// tasks it holds, or a file the person picks) restored into a new store, or, as the last
// choice, an empty store. Each says what the new store will not hold and where the damaged file
// goes; a restore that would lose records of the backup says which, and goes ahead only when
// the person confirms it; a backup changed after it was counted is offered again with what it
// holds now. A restore whose swap began and did not end leaves only a restart; what
// the start did not finish of one is said above the choices. Logs of committed changes set aside
// beside mirv.db are told above whatever the window shows, until the person says 知道了.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { formatDate, formatTime } from '../../data/dates';
import { errorText, readableErrorText } from '../../data/log';
import {
  baseName,
  folderOf,
  RESTORE_NOT_FINISHED_TEXT,
  RESTORE_UNFINISHED,
  restoreSettledText,
  type RestoreStanding,
  type SetAsideLog,
} from '../../data/store';
import { LOGS_SEEN_FAILED, LOGS_SEEN_LABEL, logsAsideNotice } from '../../data/storeFile';
import {
  BackupChangedError,
  RestoreShortfallError,
  type FoundBackup,
  type RestoreSource,
  type StoreRecoveryPort,
  type StoreShortfall,
  type UnusableBackup,
} from './ports';

export const SEARCHING_TEXT = '正在检查自动备份…';
export const SEARCHING_MORE_TEXT = '正在检查较早的自动备份…';
export const NO_BACKUP_TEXT = '没有找到自动备份。可以选择一份手头的 Mirv 备份文件来恢复，或者新建一个空的数据库。';
export const NO_USABLE_BACKUP_TEXT = '没有可以使用的自动备份。可以选择一份手头的 Mirv 备份文件来恢复，或者新建一个空的数据库。';
export const CHOICES_LABEL = '可以用来恢复的备份';
export const RECOVER_LABEL = '用这份备份恢复';
export const RECOVERING_LABEL = '正在恢复…';
export const PICK_LABEL = '选择备份文件…';
export const PICKING_LABEL = '正在读取…';
export const EMPTY_LABEL = '新建空的数据库…';
export const EMPTY_CONFIRM_LABEL = '确定新建';
export const EMPTYING_LABEL = '正在新建…';
export const CANCEL_LABEL = '取消';
export const SHORT_CONFIRM_LABEL = '仍然恢复';
export const SHORT_QUESTION = '仍然恢复的话，这些内容不会出现在恢复后的数据库中；它们仍在这份备份和损坏的文件里，以后可以再处理。';
export const RECOVER_FAILED_PREFIX = '恢复失败：';
export const PICK_FAILED_PREFIX = '无法使用这份备份：';
export const EMPTY_FAILED_PREFIX = '新建失败：';
export const RESTART_LABEL = '重启应用';
export const RESTARTING_LABEL = '正在重启…';
export const RESTART_FAILED_TEXT = '没能重启，请退出岚 Mirv 后重新打开';

/** What a backup does not bring back: changes after it, and the kinds the backup document does not hold. */
const NOT_IN_BACKUP = '纪念日、专注记录、每日复盘、日历订阅和任务的催促设置';

/** An absolute path as the texts name one: from "/" to a blank, a quote or Chinese punctuation. */
const PATH_IN_TEXT = /(\/[^\s"'“”‘’。，；：、（）]+)/;

/**
 * A text with the file paths in it marked, so that a path wraps inside itself where the line
 * ends, instead of leaving the words before it or the stop after it alone on a line.
 */
export function WithPaths({ text }: { text: string }) {
  const parts = text.split(PATH_IN_TEXT);
  return <>{parts.map((part, i) => (i % 2 === 1 ? <span class="store-path">{part}</span> : part))}</>;
}

/** The notice of a store opened read-only: the main line, and where and why. */
export function StoreNotice({ text, detail }: { text: string; detail: string }) {
  return (
    <div class="store-notice" role="status">
      <div class="store-notice__text">{text}</div>
      {detail !== '' ? (
        <div class="store-notice__detail">
          <WithPaths text={detail} />
        </div>
      ) : null}
    </div>
  );
}

/** The id of the main line of the notice of logs set aside: the notice's name, and what its button is about. */
const LOGS_ASIDE_TITLE_ID = 'store-logs-aside-title';

export interface LogsAsideNoticeProps {
  /** mirv.db's path. */
  path: string;
  /** The logs set aside that the person has not seen yet (at least one). */
  logs: readonly SetAsideLog[];
  /** The person has seen them: answers once the native half was told (the notice goes then); throws when it was not. */
  onSeen(): Promise<void>;
}

/**
 * The notice of committed changes set aside beside mirv.db: each log by its own path, what it
 * holds and when it went, and 知道了, after which the next start says nothing of them. A region
 * named by its main line, in the order of the page's keyboard stops (it never takes the focus:
 * a dialog over the window keeps the keyboard).
 */
export function LogsAsideNotice({ path, logs, onSeen }: LogsAsideNoticeProps) {
  const said = logsAsideNotice(path, logs);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const seen = async () => {
    if (busy) return;
    setBusy(true);
    setFailed(false);
    try {
      await onSeen();
    } catch {
      setFailed(true);
    }
    setBusy(false);
  };
  return (
    <section class="store-notice store-notice--logs" aria-labelledby={LOGS_ASIDE_TITLE_ID} data-logs-aside="">
      <div class="store-notice__text" id={LOGS_ASIDE_TITLE_ID} role="status">
        {said.text}
      </div>
      <div class="store-notice__detail">
        <WithPaths text={said.detail} />
      </div>
      <ul class="store-notice__logs">
        {said.logs.map((line, i) => (
          <li key={logs[i]?.path ?? line}>
            <WithPaths text={line} />
          </li>
        ))}
      </ul>
      <div class="store-notice__actions">
        <span class="store-notice__hint">{said.hint}</span>
        {/* Busy, it stays focusable (aria-disabled): the focus is not dropped while the answer comes. */}
        <button
          type="button"
          class="store-recovery__choice store-notice__seen"
          aria-describedby={LOGS_ASIDE_TITLE_ID}
          aria-disabled={busy ? 'true' : undefined}
          aria-busy={busy ? 'true' : undefined}
          onClick={() => void seen()}
        >
          {LOGS_SEEN_LABEL}
        </button>
      </div>
      {failed ? (
        <div class="store-notice__error" role="alert">
          {LOGS_SEEN_FAILED}
        </div>
      ) : null}
    </section>
  );
}

function stamp(at: number): string {
  return `${formatDate(at)} ${formatTime(at)}`;
}

/** A count as the page writes numbers (digits grouped by thousands). */
function count(n: number): string {
  return new Intl.NumberFormat('zh-CN').format(n);
}

/** The line that names a backup on offer: what it is and when it stands for. */
export function backupLine(source: RestoreSource, newest: boolean): string {
  if (source.kind === 'file') return `备份文件：${source.label}` + (source.at > 0 ? `（导出于 ${stamp(source.at)}）` : '');
  return `${newest ? '最新的' : '较早的'}自动备份：${stamp(source.at)}`;
}

/** How many tasks a backup holds. */
export function tasksLine(source: RestoreSource): string {
  return `${count(source.tasks)} 条任务`;
}

/** What the restored store will not hold, and that it stays in the damaged file kept in `folder`. */
export function lossText(source: RestoreSource, folder: string): string {
  const until = source.at > 0 ? `恢复后的数据截至 ${stamp(source.at)}。` : '恢复后的数据截至这份备份导出时。';
  return (
    until +
    `这之后的改动，以及备份里没有的${NOT_IN_BACKUP}，都不会出现在恢复后的数据库中；` +
    `它们仍在损坏的文件里，该文件改名后保留在 ${folder}。`
  );
}

/** The confirmation of the last way out: where the damaged file goes, and what the new store holds. */
export function emptyConfirmText(folder: string): string {
  return (
    `损坏的文件会改名为 mirv-damaged-日期-时间.db，保留在 ${folder}，不会被删除；` +
    '新建的数据库里没有任何任务，以后仍可以经「导入」选用一份备份。'
  );
}

/** A backup that changed after it was counted, counted again: what it holds now, or why it cannot be used. */
export function changedText(now: RestoreSource | { why: string }): string {
  const head = '这份备份在选定之后被改动过，没有用它恢复。';
  return 'why' in now ? `${head}它现在无法使用：${now.why}` : `${head}已重新读取：现在有 ${count(now.tasks)} 条任务，请确认后再恢复。`;
}

export function unusableLine(b: UnusableBackup): string {
  return `${stamp(b.at)} 的自动备份无法使用：${b.why}`;
}

const isUnusable = (b: FoundBackup): b is UnusableBackup => 'why' in b;

/**
 * The backup offered first: the newest one that holds tasks (a backup written before the store
 * held any is seldom the one wanted), else the newest.
 */
export function firstChoice(offers: readonly RestoreSource[]): RestoreSource | null {
  return offers.find((b) => b.tasks > 0) ?? offers[0] ?? null;
}

export interface RecoveryScreenProps {
  port: StoreRecoveryPort;
  /**
   * The page run's way out: `replace` puts a new store in the damaged file's place and answers
   * where the damaged file went; the page then comes up on the new store. Answers that path.
   */
  recover(replace: () => Promise<string>): Promise<string>;
  /** Called with the toast text once the page runs on the new store. */
  onRecovered(message: string): void;
}

type Busy = '' | 'restore' | 'pick' | 'empty' | 'restart';

/** A failure that means a swap has begun and waits for the next start. */
const unfinishedBy = (e: unknown): boolean => errorText(e).includes(RESTORE_UNFINISHED);

/** A restore refused for what it would lose: the words, the backup and what the person may accept. */
interface Short {
  source: RestoreSource;
  text: string;
  shortfall: StoreShortfall;
}

/**
 * A question before a step that cannot be taken back: its words, the step (focused when the
 * panel shows, its caption while it runs) and a way back.
 */
function ConfirmPanel(props: {
  label: string;
  children: ComponentChildren;
  confirm: string;
  working: string;
  running: boolean;
  locked: boolean;
  onConfirm(): void;
  onCancel(): void;
  class?: string;
}) {
  const ref = useRef<HTMLButtonElement>(null);
  useEffect(() => ref.current?.focus(), []);
  return (
    <div class={props.class ? `store-recovery__confirm ${props.class}` : 'store-recovery__confirm'} role="group" aria-label={props.label}>
      {props.children}
      <div class="store-recovery__choices">
        <button
          type="button"
          ref={ref}
          class="store-recovery__choice store-recovery__choice--danger"
          disabled={props.locked}
          aria-busy={props.running ? 'true' : undefined}
          onClick={props.onConfirm}
        >
          {props.running ? props.working : props.confirm}
        </button>
        <button type="button" class="store-recovery__choice" disabled={props.locked} onClick={props.onCancel}>
          {CANCEL_LABEL}
        </button>
      </div>
    </div>
  );
}

/** The ways out of a damaged store on its failure screen. */
export function RecoveryScreen({ port, recover, onRecovered }: RecoveryScreenProps) {
  const [found, setFound] = useState<FoundBackup[]>([]);
  const [searching, setSearching] = useState(true);
  const [picked, setPicked] = useState<RestoreSource | null>(null);
  /** The offer the person chose; null: the first choice. */
  const [chosen, setChosen] = useState<RestoreSource | null>(null);
  const [folder, setFolder] = useState('');
  const [busy, setBusy] = useState<Busy>('');
  const [confirming, setConfirming] = useState(false);
  const [short, setShort] = useState<Short | null>(null);
  const [error, setError] = useState('');
  const [standing, setStanding] = useState<RestoreStanding | null>(null);
  const [unfinished, setUnfinished] = useState(false);

  useEffect(() => {
    let live = true;
    port.restoreStanding().then(
      (r) => live && setStanding(r),
      () => undefined,
    );
    void (async () => {
      try {
        for await (const b of port.findBackups()) {
          if (!live) return;
          setFound((list) => [...list, b]);
        }
      } catch {
        /* the backups found so far are offered */
      }
      if (live) setSearching(false);
    })();
    port.storePath().then(
      (p) => live && setFolder(folderOf(p)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const autos = found.filter((b): b is RestoreSource => !isUnusable(b));
  const unusable = found.filter(isUnusable);
  const offers = picked ? [picked, ...autos] : autos;
  const source = chosen ?? (picked || !searching ? firstChoice(offers) : null);
  const newestAt = found.length > 0 ? found[0].at : 0;

  const restore = async (accept?: StoreShortfall) => {
    if (busy !== '' || !source) return;
    const from = source;
    setBusy('restore');
    setError('');
    setShort(null);
    try {
      let imported = '';
      const aside = await recover(async () => {
        const r = await port.restore(from, accept);
        imported = r.message;
        return r.aside;
      });
      const what = from.kind === 'auto' ? '已用自动备份恢复' : '已用备份文件恢复';
      onRecovered(`${what}（${imported.replace(/^导入完成：/, '')}）；损坏的文件已保留为 ${baseName(aside)}`);
    } catch (e) {
      if (e instanceof RestoreShortfallError) setShort({ source: from, text: e.message, shortfall: e.shortfall });
      else if (e instanceof BackupChangedError) offerAgain(e);
      else {
        setUnfinished(unfinishedBy(e));
        setError(RECOVER_FAILED_PREFIX + readableErrorText(e, '导入没有完成'));
      }
      setBusy('');
    }
  };

  /** A backup that changed after it was counted: offered again as it is now (or said unusable), nothing restored. */
  const offerAgain = ({ was, now }: BackupChangedError) => {
    const fresh: FoundBackup = 'why' in now ? { name: was.label, at: was.at, why: now.why } : now;
    const offer = isUnusable(fresh) ? null : fresh;
    if (was.kind === 'file') setPicked(offer);
    else setFound((list) => list.map((b) => (b === was ? fresh : b)));
    setChosen(offer);
    setError(changedText(now));
  };

  const choose = (b: RestoreSource) => {
    setChosen(b);
    setShort(null);
  };

  const pick = async () => {
    if (busy !== '') return;
    setBusy('pick');
    setError('');
    setShort(null);
    setConfirming(false);
    try {
      const b = await port.pickBackup();
      if (b) {
        setPicked(b);
        setChosen(b);
      }
    } catch (e) {
      setError(PICK_FAILED_PREFIX + readableErrorText(e, '无法读取这个文件'));
    }
    setBusy('');
  };

  const startEmpty = async () => {
    if (busy !== '') return;
    setBusy('empty');
    setError('');
    setShort(null);
    try {
      const aside = await recover(() => port.setAside());
      onRecovered(`已新建空的数据库；损坏的文件已保留为 ${baseName(aside)}`);
    } catch (e) {
      setUnfinished(unfinishedBy(e));
      setError(EMPTY_FAILED_PREFIX + readableErrorText(e, '数据库没有新建'));
      setBusy('');
    }
  };

  const restart = async () => {
    if (busy !== '') return;
    setBusy('restart');
    try {
      await port.restart();
    } catch {
      setError(RESTART_FAILED_TEXT);
    }
    setBusy('');
  };

  const settledText = standing ? restoreSettledText(standing, folder) : '';
  const settledLine =
    settledText === '' ? null : (
      <div class="store-recovery__settled" role="status">
        <WithPaths text={`${RESTORE_NOT_FINISHED_TEXT}：${settledText}`} />
      </div>
    );
  const errorLine =
    error === '' ? null : (
      <div class="store-recovery__error" role="alert">
        {error}
      </div>
    );

  // A swap that began and did not end: nothing may take the store's place before the next start.
  if (unfinished || standing?.unfinished === true) {
    return (
      <div class="store-recovery" aria-busy={busy !== '' ? 'true' : undefined}>
        {settledLine}
        {settledLine === null && error === '' ? <div class="store-recovery__none">{RESTORE_UNFINISHED}</div> : null}
        {errorLine}
        <div class="store-recovery__choices">
          <button type="button" class="empty__action" disabled={busy !== ''} onClick={() => void restart()}>
            {busy === 'restart' ? RESTARTING_LABEL : RESTART_LABEL}
          </button>
        </div>
      </div>
    );
  }

  if (searching && found.length === 0 && !picked) return <div class="store-recovery store-recovery--searching">{SEARCHING_TEXT}</div>;

  const locked = busy !== '';
  const shortHere = short !== null && short.source === source;
  return (
    <div class="store-recovery" aria-busy={locked || searching ? 'true' : undefined}>
      {settledLine}
      {unusable.length > 0 ? (
        <ul class="store-recovery__unusable">
          {unusable.map((b) => (
            <li key={b.name}>{unusableLine(b)}</li>
          ))}
        </ul>
      ) : null}
      {offers.length > 0 ? (
        <div class="store-recovery__offers" role="radiogroup" aria-label={CHOICES_LABEL}>
          {offers.map((b) => {
            const on = b === source;
            return (
              <label key={b.kind + b.label} class={on ? 'store-recovery__offer store-recovery__offer--on' : 'store-recovery__offer'}>
                <input type="radio" name="store-recovery-backup" checked={on} disabled={locked} onChange={() => choose(b)} />
                <span class="store-recovery__backup">{backupLine(b, b.kind === 'auto' && b.at === newestAt)}</span>
                <span class={b.tasks > 0 ? 'store-recovery__count' : 'store-recovery__count store-recovery__count--none'}>
                  {tasksLine(b)}
                </span>
              </label>
            );
          })}
        </div>
      ) : null}
      {searching ? <div class="store-recovery__searching">{SEARCHING_MORE_TEXT}</div> : null}
      {source ? (
        <>
          <div class="store-recovery__loss">
            <WithPaths text={lossText(source, folder)} />
          </div>
          {shortHere ? (
            <ConfirmPanel
              class="store-recovery__short"
              label="恢复会缺少的内容"
              confirm={SHORT_CONFIRM_LABEL}
              working={RECOVERING_LABEL}
              running={busy === 'restore'}
              locked={locked}
              onConfirm={() => void restore(short.shortfall)}
              onCancel={() => setShort(null)}
            >
              <div class="store-recovery__short-text" role="alert">
                {short.text}
              </div>
              <div class="store-recovery__confirm-text">{SHORT_QUESTION}</div>
            </ConfirmPanel>
          ) : (
            <button
              type="button"
              class="empty__action"
              disabled={locked}
              aria-busy={busy === 'restore' ? 'true' : undefined}
              onClick={() => void restore()}
            >
              {busy === 'restore' ? RECOVERING_LABEL : RECOVER_LABEL}
            </button>
          )}
        </>
      ) : !searching ? (
        <div class="store-recovery__none">{unusable.length > 0 ? NO_USABLE_BACKUP_TEXT : NO_BACKUP_TEXT}</div>
      ) : null}
      {confirming ? (
        <ConfirmPanel
          label="新建空的数据库"
          confirm={EMPTY_CONFIRM_LABEL}
          working={EMPTYING_LABEL}
          running={busy === 'empty'}
          locked={locked}
          onConfirm={() => void startEmpty()}
          onCancel={() => setConfirming(false)}
        >
          <div class="store-recovery__confirm-text">
            <WithPaths text={emptyConfirmText(folder)} />
          </div>
        </ConfirmPanel>
      ) : (
        <div class="store-recovery__choices">
          <button
            type="button"
            class="store-recovery__choice"
            disabled={locked}
            aria-busy={busy === 'pick' ? 'true' : undefined}
            onClick={() => void pick()}
          >
            {busy === 'pick' ? PICKING_LABEL : PICK_LABEL}
          </button>
          <button
            type="button"
            class="store-recovery__choice store-recovery__choice--danger"
            disabled={locked}
            onClick={() => {
              setError('');
              setShort(null);
              setConfirming(true);
            }}
          >
            {EMPTY_LABEL}
          </button>
        </div>
      )}
      {errorLine}
    </div>
  );
}
