// The calendar-subscription card of the 我的 sub-page "内容": the subscriptions with their source
// and last refresh, adding one by address, by pasted ICS text or from a calendar file, refreshing
// one on demand and deleting one after a confirmation. A refresh reads the calendar (downloaded,
// or the text kept in web storage for pasted and file calendars) and imports its coming events as
// ordinary tasks; nothing refreshes in the background. One refresh runs at a time.
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import type { RepoFacade } from '../../data/bootstrap';
import type { Subscription } from '../../data/task';
import {
  importSubscriptionEvents,
  isSubscriptionUrl,
  lastRefreshLabel,
  maxCachedIcsLength,
  maxSubscriptionName,
  maxSubscriptions,
  normalizeSubscriptionUrl,
  readCachedIcs,
  removeCachedIcs,
  subscriptionColor,
  subscriptionDisplayName,
  writeCachedIcs,
  type SubscriptionImportRepo,
} from '../../exchange/subscriptionImport';
import { logError, logWarn } from '../../ui/logHelpers';
import { useComposition } from '../../ui/ime';
import { useActions, useData, useDataVersion, usePorts } from '../app/appContext';
import { useAlive } from '../app/useAlive';
import { Modal } from '../cards';
import { colorTokenValue } from '../cards/colors';

const TAG = '[SubscriptionCard]';

export const SUB_TEXTS = {
  label: '订阅日历',
  intro: '从 .ics 链接订阅，自动导入事件' + '（未来 90 天，导入后任务备注里带来源标记，同一条不会重复导入）',
  empty: '还没有订阅' + '。' + '粘贴 .ics 链接开始订阅 ›',
  namePlaceholder: '名称',
  urlPlaceholder: '订阅链接（https:// 或 webcal://）',
  pastePlaceholder: '或把 ICS 正文粘贴到这里（BEGIN:VCALENDAR … END:VCALENDAR）',
  add: '添加订阅',
  addFile: '导入 .ics 文件',
  refresh: '立即刷新',
  refreshing: '刷新中…',
  remove: '删除',
  footnote:
    'URL 订阅由程序直接下载（地址有误、网络不通、证书不被信任或服务器应答出错时会失败，拉不动时请用「导入 .ics 文件」或粘贴）； 重复规则支持 每日 / 每周 / 每月（含 COUNT、UNTIL），其它频率在提示里标注。',
  sourceUrl: 'URL',
  sourceLocal: '本地内容',
  nothingGiven: '填一个 ICS 地址，或把 ICS 内容粘贴进来',
  badAddress: '地址需以 https:// / http:// / webcal:// 开头',
  tooMany: '最多 ' + maxSubscriptions + ' 条订阅',
  nameTooLong: '名称' + '最多 ' + maxSubscriptionName + ' 字',
  addFailed: '添加失败',
  notCached: '内容过大，未缓存；刷新时请重新粘贴',
  fileFailed: '导入失败',
  fetchFailedPrefix: '拉取失败：',
  noContent: '这条订阅没有可解析的内容，请重新粘贴 ICS 或导入 .ics 文件',
  added: '已添加订阅 · ',
  addedFile: '已导入 · ',
  deleted: '已删除订阅（已导入的任务保留）',
  deleteFailed: '删除失败',
  deleteTitle: '删除订阅',
  // A local calendar lives only in web storage: one that cannot be kept there could never be
  // refreshed, so it is not added at all.
  pasteTooLarge: '内容过大（最多 ' + maxCachedIcsLength + ' 字），未添加订阅；请改用 ICS 订阅链接',
  fileTooLarge: '文件内容过大（最多 ' + maxCachedIcsLength + ' 字），未导入；请改用 ICS 订阅链接',
  pasteNotKept: '内容未能保存到本机，未添加订阅',
  fileNotKept: '文件内容未能保存到本机，未导入',
  // Failures thrown by the database.
  refreshFailed: '刷新失败，请重试',
  addRetry: '添加失败，请重试',
  fileRetry: '导入失败，请重试',
  deleteRetry: '删除失败，请重试',
} as const;

export function deleteMessage(name: string): string {
  return '删除「' + name + '」后不再刷新，已导入的任务会保留。';
}

/** The three repository operations an import run gets, bound to the facade. */
function importRepo(repo: RepoFacade): SubscriptionImportRepo {
  return {
    queryAllForExport: () => repo.tasks.queryAllForExport(),
    insert: (task) => repo.tasks.insert(task),
    touchSubscription: (id, lastSyncAt, etag) => repo.subscriptions.touchSubscription(id, lastSyncAt, etag),
  };
}

export function SubscriptionCard() {
  const { repo, bump } = useData();
  const version = useDataVersion('subscriptions');
  const { toast } = useActions();
  const { exchange } = usePorts();
  const alive = useAlive();
  const [subs, setSubsState] = useState<Subscription[]>([]);
  const [nameInput, setNameInput] = useState('');
  const [urlInput, setUrlInput] = useState('');
  const [pasteText, setPasteText] = useState('');
  const [busyId, setBusyIdState] = useState(0);
  const [pendingDelete, setPendingDelete] = useState<Subscription | null>(null);
  const [addingState, setAddingState] = useState(false);
  // What the steps that come back after a wait must see as it stands now.
  const subsRef = useRef<Subscription[]>([]);
  const busyRef = useRef(0);
  const addingRef = useRef(false);
  const loadSeq = useRef(0);
  const ime = useComposition();
  const latest = useRef({ repo, bump, toast, exchange, nameInput, urlInput, pasteText });
  latest.current = { repo, bump, toast, exchange, nameInput, urlInput, pasteText };
  const opener = useRef<HTMLElement | null>(null);
  const dialogHost = useRef<HTMLDivElement>(null);
  const ids = { name: useId(), url: useId(), paste: useId() };

  const setBusy = (id: number) => {
    busyRef.current = id;
    if (alive.current) setBusyIdState(id);
  };

  /** Loads the list; the answer of an older load that arrives after a newer one is dropped. */
  const reloadList = async (): Promise<void> => {
    const seq = ++loadSeq.current;
    try {
      const list = await latest.current.repo.subscriptions.listSubscriptions();
      if (seq !== loadSeq.current || !alive.current) return;
      subsRef.current = list;
      setSubsState(list);
    } catch (e) {
      logWarn(TAG, 'load failed', e);
    }
  };

  useEffect(() => {
    void reloadList();
  }, [version]);

  const refreshSubscription = async (s: Subscription, quiet: boolean): Promise<void> => {
    if (busyRef.current !== 0) return;
    setBusy(s.id);
    let released = false;
    const release = () => {
      if (released) return;
      released = true;
      setBusy(0);
    };
    const { repo: r, exchange: ex, toast: say, bump: raise } = latest.current;
    try {
      let text: string;
      let etag: string;
      if (s.url !== '') {
        const fetched = await ex.fetchIcsText(s.url);
        if (!fetched.ok) {
          say(SUB_TEXTS.fetchFailedPrefix + fetched.error);
          return;
        }
        text = fetched.text;
        etag = fetched.etag;
      } else {
        text = readCachedIcs(s.id);
        if (text === '') {
          say(SUB_TEXTS.noContent);
          return;
        }
        etag = s.etag;
      }
      const result = await importSubscriptionEvents(importRepo(r), { ...s, etag }, text, Date.now());
      release();
      // A calendar refused as too large is told also after adding, when the summary is not.
      if (!quiet || result.refused) say(result.message);
      if (result.added > 0) raise();
      else await reloadList();
    } catch (e) {
      // A database failure: the tasks inserted before it stay, the sync is not recorded.
      logError(TAG, 'refresh failed', e);
      say(SUB_TEXTS.refreshFailed);
      // Whatever was inserted shows.
      raise();
    } finally {
      // Every way out frees the card, failures of the download or the import included.
      release();
    }
  };

  /** A failure thrown by the repository is logged and told with a fixed text; nothing is lost. */
  const failSafe = async (what: string, failText: string, work: () => Promise<void>): Promise<void> => {
    try {
      await work();
    } catch (e) {
      logError(TAG, what + ' failed', e);
      latest.current.toast(failText);
    }
  };

  /** Runs one add at a time; the add buttons stay disabled until it has created its row. */
  const adding = async (work: () => Promise<Subscription | null>): Promise<void> => {
    if (addingRef.current) return;
    addingRef.current = true;
    if (alive.current) setAddingState(true);
    let created: Subscription | null = null;
    try {
      created = await work();
    } finally {
      addingRef.current = false;
      if (alive.current) setAddingState(false);
    }
    // The first refresh of the new subscription is quiet when it goes well.
    if (created) await refreshSubscription(created, true);
  };

  const addSubscription = (): Promise<void> => failSafe('add', SUB_TEXTS.addRetry, () => adding(addNew));

  const addNew = async (): Promise<Subscription | null> => {
    const { repo: r, toast: say, bump: raise, nameInput: typedName, urlInput: typedUrl, pasteText: pasted } = latest.current;
    const address = typedUrl.trim();
    const text = pasted.trim();
    if (address === '' && text === '') {
      say(SUB_TEXTS.nothingGiven);
      return null;
    }
    if (address !== '' && !isSubscriptionUrl(address)) {
      say(SUB_TEXTS.badAddress);
      return null;
    }
    if (subsRef.current.length >= maxSubscriptions) {
      say(SUB_TEXTS.tooMany);
      return null;
    }
    // Pasted text is all a subscription without address has: refuse what could never be kept.
    if (address === '' && text.length > maxCachedIcsLength) {
      say(SUB_TEXTS.pasteTooLarge);
      return null;
    }
    const url = address !== '' ? normalizeSubscriptionUrl(address) : '';
    const name = subscriptionDisplayName(typedName, url);
    if (name.length > maxSubscriptionName) {
      say(SUB_TEXTS.nameTooLong);
      return null;
    }
    const created = await r.subscriptions.createSubscription(name, url, subscriptionColor(subsRef.current.length));
    if (!created) {
      say(SUB_TEXTS.addFailed);
      return null;
    }
    if (text !== '' && !writeCachedIcs(created.id, text)) {
      if (url === '') {
        // Nothing to refresh from: take the row back rather than keep a subscription that can never import.
        removeCachedIcs(created.id);
        await r.subscriptions.deleteSubscription(created.id);
        await reloadList();
        say(SUB_TEXTS.pasteNotKept);
        return null;
      }
      say(SUB_TEXTS.notCached);
    }
    if (alive.current) {
      setNameInput('');
      setUrlInput('');
      setPasteText('');
    }
    await reloadList();
    raise();
    say(SUB_TEXTS.added + name);
    return created;
  };

  const addFromFile = (): Promise<void> => failSafe('file add', SUB_TEXTS.fileRetry, () => adding(addFile));

  const addFile = async (): Promise<Subscription | null> => {
    const { repo: r, exchange: ex, toast: say, bump: raise } = latest.current;
    const picked = await ex.pickIcsFile();
    if (!picked.ok) {
      if (picked.error !== '') say(picked.error);
      return null;
    }
    if (subsRef.current.length >= maxSubscriptions) {
      say(SUB_TEXTS.tooMany);
      return null;
    }
    if (picked.text.length > maxCachedIcsLength) {
      say(SUB_TEXTS.fileTooLarge);
      return null;
    }
    const name = subscriptionDisplayName(picked.name, '');
    const created = await r.subscriptions.createSubscription(name, '', subscriptionColor(subsRef.current.length));
    if (!created) {
      say(SUB_TEXTS.fileFailed);
      return null;
    }
    if (!writeCachedIcs(created.id, picked.text)) {
      removeCachedIcs(created.id);
      await r.subscriptions.deleteSubscription(created.id);
      await reloadList();
      say(SUB_TEXTS.fileNotKept);
      return null;
    }
    await reloadList();
    raise();
    say(SUB_TEXTS.addedFile + name);
    return created;
  };

  const confirmDelete = async (): Promise<void> => {
    const target = pendingDelete;
    setPendingDelete(null);
    if (!target) return;
    await failSafe('delete', SUB_TEXTS.deleteRetry, async () => {
      const { repo: r, toast: say, bump: raise } = latest.current;
      const deleted = await r.subscriptions.deleteSubscription(target.id);
      removeCachedIcs(target.id);
      await reloadList();
      raise();
      say(deleted ? SUB_TEXTS.deleted : SUB_TEXTS.deleteFailed);
    });
  };

  const cancelDelete = () => setPendingDelete(null);

  // The confirmation takes the focus while it is open and gives it back when it closes.
  useEffect(() => {
    if (!pendingDelete) return undefined;
    const back = opener.current;
    dialogHost.current?.querySelector<HTMLButtonElement>('.modal__btn')?.focus();
    return () => {
      if (back?.isConnected) back.focus();
    };
  }, [pendingDelete !== null]);

  const onUrlKey = ime.onEnter((e) => {
    e.preventDefault();
    void addSubscription();
  });

  const busy = busyId !== 0;
  const addBlocked = busy || addingState;

  return (
    <section class="card card--gap sub-card" data-card="subscriptions" aria-label={SUB_TEXTS.label} aria-busy={busy || addingState}>
      <div class="card__label" data-sub-label="">
        {SUB_TEXTS.label + ' · ' + subs.length}
      </div>
      <div class="muted sub-card__line">{SUB_TEXTS.intro}</div>
      {subs.length === 0 && (
        <div class="muted sub-card__line" data-sub-empty="">
          {SUB_TEXTS.empty}
        </div>
      )}
      {subs.length > 0 && (
        <div class="sub-card__list" role="list">
          {subs.map((s) => (
            <div key={s.id} class="setting-row sub-row" role="listitem" data-sub-id={s.id}>
              <span class="dot" style={{ background: colorTokenValue(s.color) }} aria-hidden="true" />
              <span class="setting-row__name">{s.name}</span>
              <span class="setting-row__value">
                {(s.url !== '' ? SUB_TEXTS.sourceUrl : SUB_TEXTS.sourceLocal) + ' · ' + lastRefreshLabel(s.lastSyncAt)}
              </span>
              <span class="sub-row__actions">
                <button
                  type="button"
                  class="chip-btn"
                  disabled={busy}
                  aria-label={(busyId === s.id ? SUB_TEXTS.refreshing : SUB_TEXTS.refresh) + ' ' + s.name}
                  data-sub-action="refresh"
                  onClick={() => void refreshSubscription(s, false)}
                >
                  {busyId === s.id ? SUB_TEXTS.refreshing : SUB_TEXTS.refresh}
                </button>
                <button
                  type="button"
                  class="chip-btn"
                  aria-label={SUB_TEXTS.remove + ' ' + s.name}
                  data-sub-action="delete"
                  onClick={(e) => {
                    opener.current = e.currentTarget;
                    setPendingDelete(s);
                  }}
                >
                  {SUB_TEXTS.remove}
                </button>
              </span>
            </div>
          ))}
        </div>
      )}
      <div class="sub-card__fields">
        <input
          id={ids.name}
          class="input input--sm sub-card__name"
          type="text"
          maxLength={maxSubscriptionName}
          autocomplete="off"
          placeholder={SUB_TEXTS.namePlaceholder}
          aria-label="订阅名称"
          value={nameInput}
          data-sub-field="name"
          onInput={(e) => setNameInput(e.currentTarget.value)}
        />
        <input
          id={ids.url}
          class="input input--sm sub-card__url"
          type="text"
          inputMode="url"
          autocomplete="off"
          autoCapitalize="off"
          spellcheck={false}
          placeholder={SUB_TEXTS.urlPlaceholder}
          aria-label="订阅链接"
          value={urlInput}
          data-sub-field="url"
          onInput={(e) => setUrlInput(e.currentTarget.value)}
          onKeyDown={onUrlKey}
          {...ime.handlers}
        />
      </div>
      <textarea
        id={ids.paste}
        class="textarea sub-card__paste"
        rows={4}
        spellcheck={false}
        placeholder={SUB_TEXTS.pastePlaceholder}
        aria-label="ICS 正文"
        value={pasteText}
        data-sub-field="paste"
        onInput={(e) => setPasteText(e.currentTarget.value)}
      />
      <div class="chipgroup sub-card__actions">
        <button type="button" class="chip-btn" disabled={addBlocked} data-sub-action="add" onClick={() => void addSubscription()}>
          {SUB_TEXTS.add}
        </button>
        <button type="button" class="chip-btn" disabled={addBlocked} data-sub-action="file" onClick={() => void addFromFile()}>
          {SUB_TEXTS.addFile}
        </button>
      </div>
      <div class="footnote sub-card__note">{SUB_TEXTS.footnote}</div>
      <div ref={dialogHost} class="sub-card__dialog">
        <Modal
          open={pendingDelete !== null}
          title={SUB_TEXTS.deleteTitle}
          message={pendingDelete ? deleteMessage(pendingDelete.name) : ''}
          confirmText={SUB_TEXTS.remove}
          danger
          onConfirm={() => void confirmDelete()}
          onCancel={cancelDelete}
        />
      </div>
    </section>
  );
}
