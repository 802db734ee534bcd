// @vitest-environment happy-dom
// The WebDAV card over a real SQLite store, the real exchange and a scripted WebDAV server:
// edits saved at once (never the password), every copy confirmed first (louder when the remote
// copy is newer), the sync stamps, the status line and toasts, and clearing.
import { act, cleanup, fireEvent } from '@testing-library/preact';
import { defaultTask } from '../../data/task';
import { createExchange } from '../../exchange/exchange';
import { queuedHttp } from '../../exchange/testing/queuedHttp';
import { WEBDAV_STORAGE_KEY, type SettingsStorage } from '../../exchange/webdavSettings';
import type { KeyringPort } from '../../runtime/keyring';
import { mountPage, type PageHost } from '../app/testing/host';
import { WebDavCard } from './index';

class MemoryStorage implements SettingsStorage {
  readonly items = new Map<string, string>();
  getItem = (k: string) => this.items.get(k) ?? null;
  setItem = (k: string, v: string) => void this.items.set(k, v);
  removeItem = (k: string) => void this.items.delete(k);
}

class MemoryKeyring implements KeyringPort {
  readonly items = new Map<string, string>();
  store = async (k: string, v: string) => void this.items.set(k, v);
  lookup = async (k: string) => this.items.get(k) ?? null;
  clear = async (k: string) => void this.items.delete(k);
}

const FILE = 'https://dav.example.com/mirv/mirv-backup.json';

let host: PageHost | null = null;

async function mount(options: { storage?: MemoryStorage; keyring?: MemoryKeyring } = {}) {
  const server = queuedHttp();
  const storage = options.storage ?? new MemoryStorage();
  const keyring = options.keyring ?? new MemoryKeyring();
  const exchange = createExchange({
    invoke: async () => null as never,
    files: {} as never,
    notifier: {} as never,
    autostart: {} as never,
    http: server.http,
    keyring,
    storage,
  });
  const h = (host = await mountPage(WebDavCard, { timers: 'real', exchange }));
  const type = (field: string, value: string) => h.type(`[data-dav-field="${field}"]`, value);
  const status = () => document.querySelector('[data-dav-status]')?.textContent ?? null;
  const statusKind = () => document.querySelector('[data-dav-status]')?.getAttribute('data-dav-status') ?? null;
  const stored = () => JSON.parse(storage.getItem(WEBDAV_STORAGE_KEY) ?? 'null');
  const dialog = () => {
    const box = document.querySelector('.modal__box');
    if (!box) return null;
    const buttons = [...box.querySelectorAll('button')];
    return {
      title: box.querySelector('.modal__title')!.textContent,
      message: box.querySelector('.modal__msg')!.textContent,
      confirm: buttons[1],
      cancel: buttons[0],
    };
  };
  /** Waits until the card's operation has ended (its buttons are enabled again). */
  const idle = () => h.until(() => expect(h.$<HTMLButtonElement>('[data-dav-action="test"]').disabled).toBe(false));
  const fillIn = async () => {
    await type('url', 'dav.example.com/mirv');
    await type('user', '张三');
    await type('password', 'pässwörd 密码');
  };
  return {
    db: h.db,
    server,
    storage,
    keyring,
    toasts: h.toasts,
    bumps: h.bumps,
    $: h.$,
    type,
    click: h.click,
    until: h.until,
    status,
    statusKind,
    stored,
    dialog,
    fillIn,
    idle,
  };
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(async () => {
  await host?.close();
  host = null;
  cleanup();
  vi.restoreAllMocks();
});

describe('WebDavCard', () => {
  it('saves every edit at once without the password, and keeps the meta line and warnings current', async () => {
    const c = await mount();
    expect(c.$('[data-dav-meta]').textContent).toBe('远端文件：（未设置） · 上次同步：从未同步');
    expect(c.$('.card__label').textContent).toBe('云同步（WebDAV）');
    expect(c.$<HTMLInputElement>('[data-dav-field="url"]').placeholder).toBe('https://dav.example.com/mirv/（目录以 / 结尾）');

    await c.type('url', 'd');
    expect(c.stored()).toEqual({ url: 'd', user: '', password: '', enabled: false, lastSyncAt: 0, lastRemoteModified: 0 });
    await c.fillIn();
    expect(c.stored()).toEqual({
      url: 'dav.example.com/mirv',
      user: '张三',
      password: '',
      enabled: false,
      lastSyncAt: 0,
      lastRemoteModified: 0,
    });
    expect(c.storage.getItem(WEBDAV_STORAGE_KEY)).not.toContain('pässwörd');
    expect(c.$('[data-dav-meta]').textContent).toBe(`远端文件：${FILE} · 上次同步：从未同步`);
    expect(document.querySelector('[data-dav-warn="http"]')).toBeNull();
    expect(c.$('[data-dav-warn="credentials"]').textContent).toContain('只保存在本次运行的内存里');

    await c.type('url', 'HTTP://nas.local/dav/backup.JSON');
    expect(c.$('[data-dav-warn="http"]').textContent).toBe('当前地址是 http://，密码会明文过网；建议改用 https://');
    expect(c.$('[data-dav-meta]').textContent).toBe('远端文件：HTTP://nas.local/dav/backup.JSON · 上次同步：从未同步');

    // The switch remembers the password in the keyring, and says so.
    await c.click('[data-dav-field="enabled"]');
    expect(c.stored().enabled).toBe(true);
    await c.until(() => expect(c.keyring.items.get('webdav')).toBe('pässwörd 密码'));
    expect(c.$('[data-dav-warn="credentials"]').textContent).toContain('系统钥匙环');
    await c.click('[data-dav-field="enabled"]');
    await c.until(() => expect(c.keyring.items.size).toBe(0));
  });

  it('reads a remembered password back from the keyring when it opens', async () => {
    const storage = new MemoryStorage();
    const keyring = new MemoryKeyring();
    storage.setItem(
      WEBDAV_STORAGE_KEY,
      JSON.stringify({ url: 'u', user: 'me', password: '', enabled: true, lastSyncAt: 0, lastRemoteModified: 0 }),
    );
    keyring.items.set('webdav', 'remembered');
    const c = await mount({ storage, keyring });
    await c.until(() => expect(c.$<HTMLInputElement>('[data-dav-field="password"]').value).toBe('remembered'));
  });

  it('asks before every upload, louder when the remote copy is newer, and records the sync', async () => {
    const c = await mount();
    await c.click('[data-dav-action="upload"]');
    expect(c.status()).toBe('请先填写 WebDAV 地址与用户名（应用密码）');
    expect(c.server.sent).toEqual([]);

    await c.db.repo.insert({ ...defaultTask(1_700_000_000_000), title: '买牛奶' });
    await c.fillIn();
    expect(c.status()).toBeNull(); // an edit removes the status line

    // No remote file yet: the confirmation says it will be created; cancelling sends nothing more.
    c.server.answer({ status: 404 });
    await c.click('[data-dav-action="upload"]');
    await c.until(() => expect(c.dialog()?.title).toBe('上传到云端？'));
    expect(c.dialog()!.message).toBe(`远端还没有备份文件，上传会新建它（${FILE}）。`);
    expect(c.dialog()!.confirm.textContent).toBe('上传');
    await act(async () => c.dialog()!.cancel.click());
    expect(c.dialog()).toBeNull();
    expect(c.server.sent.map((r) => r.method)).toEqual(['HEAD']);
    expect(c.status()).toBeNull();

    c.server.answer({ status: 404 }, { status: 201 });
    await c.click('[data-dav-action="upload"]');
    await c.until(() => expect(c.dialog()).not.toBeNull());
    await act(async () => c.dialog()!.confirm.click());
    await c.idle();
    const put = c.server.sent.at(-1)!;
    expect(put.method).toBe('PUT');
    expect(put.url).toBe(FILE);
    expect(put.headers).toEqual({
      'Content-Type': 'application/json; charset=utf-8',
      Authorization: 'Basic ' + Buffer.from('张三:pässwörd 密码').toString('base64'),
    });
    const doc = JSON.parse(put.body!);
    expect(doc.format).toBe('mirv-backup');
    expect(doc.tasks.map((t: { title: string }) => t.title)).toEqual(['买牛奶']);
    const message = `已上传到远端 · ${Math.round(put.body!.length / 1024)} KB`;
    expect(c.status()).toBe(message);
    expect(c.toasts).toEqual([message]);
    expect(c.bumps()).toBe(0);
    const after = c.stored();
    expect(after.lastSyncAt).toBeGreaterThan(0);
    expect(after.lastRemoteModified).toBe(after.lastSyncAt);
    expect(c.$('[data-dav-meta]').textContent).not.toContain('从未同步');

    // The remote copy changed after that sync: the confirmation says so, in the danger style.
    c.server.answer({
      status: 200,
      headers: { 'Last-Modified': new Date(after.lastSyncAt + 60_000).toUTCString(), 'Content-Length': '12800' },
    });
    await c.click('[data-dav-action="upload"]');
    await c.until(() => expect(c.dialog()?.title).toBe('远端比本机新，仍要上传覆盖？'));
    expect(c.dialog()!.message).toMatch(
      /^远端更新于 .+，本机上次同步是 .+。上传会用本机备份整个替换远端这份更新的文件，远端的改动会丢失。远端大小约 13 KB。$/,
    );
    expect(c.dialog()!.confirm.textContent).toBe('覆盖上传');
    expect(c.dialog()!.confirm.className).toContain('modal__btn--danger');
    // The dialog takes the focus; Escape cancels like the button.
    await c.until(() => expect(document.activeElement?.textContent).toBe('取消'));
    await act(async () => void fireEvent.keyDown(document.activeElement ?? window, { key: 'Escape' }));
    expect(c.dialog()).toBeNull();
  });

  it('reports a refused upload in the status line only', async () => {
    const c = await mount();
    await c.fillIn();
    c.server.answer({ status: 404 }, { status: 409 });
    await c.click('[data-dav-action="upload"]');
    await c.until(() => expect(c.dialog()).not.toBeNull());
    await act(async () => c.dialog()!.confirm.click());
    await c.idle();
    expect(c.statusKind()).toBe('bad');
    expect(c.status()).toBe('上传失败：目标目录不存在（PUT 到缺失目录会 409）');
    expect(c.toasts).toEqual([]);
    expect(c.stored().lastSyncAt).toBe(0);
  });

  it('probes, asks, downloads and imports, then records the sync and refreshes once', async () => {
    const lastSync = new Date(2024, 4, 6, 10, 30).getTime();
    const storage = new MemoryStorage();
    // A sync recorded earlier.
    storage.setItem(
      WEBDAV_STORAGE_KEY,
      JSON.stringify({
        url: 'dav.example.com/mirv',
        user: '张三',
        password: '',
        enabled: false,
        lastSyncAt: lastSync,
        lastRemoteModified: 0,
      }),
    );
    const again = await mount({ storage });
    await again.type('password', 'pässwörd 密码');
    const remote = lastSync + 5 * 60_000;
    again.server.answer({ status: 200, headers: { 'Last-Modified': new Date(remote).toUTCString(), 'Content-Length': '12800' } });
    await again.click('[data-dav-action="download"]');
    await again.until(() => expect(again.dialog()?.title).toBe('远端比本机新，仍要覆盖？'));
    expect(again.dialog()!.message).toBe(
      '远端更新于 2024-05-06 10:35，本机上次同步是 2024-05-06 10:30，仍要覆盖？下载会用远端备份覆盖本机同名数据（按 id 合并：远端更新、本机多出的条目保留）。远端大小约 13 KB。',
    );
    expect(again.dialog()!.confirm.textContent).toBe('覆盖导入');

    const backup = {
      format: 'mirv-backup',
      version: 1,
      exportedAt: remote,
      app: '0.31.1',
      tasks: [{ ...defaultTask(remote), id: 7, title: '从云端来的任务', createdAt: remote, updatedAt: remote }],
      tags: [],
      taskTags: [],
      categories: [],
    };
    again.server.answer({ status: 200, body: '\uFEFF' + JSON.stringify(backup) });
    await act(async () => again.dialog()!.confirm.click());
    await again.idle();
    expect(again.statusKind()).toBe('ok');
    expect(again.status()).toMatch(/^导入完成：新增 1/);
    expect(again.toasts).toEqual([again.status()]);
    expect(again.bumps()).toBe(1);
    expect((await again.db.repo.queryAllForExport()).map((t) => t.title)).toEqual(['从云端来的任务']);
    // The download had no Last-Modified: the probe's is noted.
    expect(again.stored().lastRemoteModified).toBe(Math.floor(remote / 1000) * 1000);
    expect(again.stored().lastSyncAt).toBeGreaterThan(lastSync);
    expect(again.server.sent.map((r) => r.method)).toEqual(['HEAD', 'GET']);
  });

  it('imports nothing from a login page and records nothing', async () => {
    const c = await mount();
    await c.fillIn();
    c.server.answer({ status: 405 }, { status: 200, body: '<html>请登录</html>' });
    await c.click('[data-dav-action="download"]');
    // A server that refuses HEAD: no hint and no size.
    await c.until(() => expect(c.dialog()?.title).toBe('从云端导入？'));
    expect(c.dialog()!.message).toBe('下载会用远端备份覆盖本机同名数据（按 id 合并：远端更新、本机多出的条目保留）。');
    await act(async () => c.dialog()!.confirm.click());
    await c.idle();
    expect(c.statusKind()).toBe('bad');
    expect(c.status()).toBe('远端内容不是 JSON（可能是登录页 / 错误页 HTML），已放弃导入');
    expect(c.toasts).toEqual([]);
    expect(c.bumps()).toBe(0);
    expect(c.stored().lastSyncAt).toBe(0);

    // No remote file: no confirmation at all.
    c.server.answer({ status: 404 });
    await c.click('[data-dav-action="download"]');
    await c.until(() => expect(c.status()).toBe('远端还没有备份文件，请先点「上传」'));
    expect(c.dialog()).toBeNull();
  });

  it('runs one operation at a time, shows it on its button, and clears the credentials', async () => {
    const c = await mount();
    await c.fillIn();
    await c.click('[data-dav-field="enabled"]');
    const release = c.server.hold();
    await c.click('[data-dav-action="test"]');
    expect(c.$('[data-dav-action="test"]').textContent).toBe('测试中…');
    expect(c.status()).toBe('正在连接…');
    for (const a of ['test', 'upload', 'download', 'clear'])
      expect(c.$<HTMLButtonElement>(`[data-dav-action="${a}"]`).disabled, a).toBe(true);
    // The fields stay editable.
    expect(c.$<HTMLInputElement>('[data-dav-field="url"]').disabled).toBe(false);
    await act(async () => release({ status: 207 }));
    await c.until(() => expect(c.status()).toBe('连接正常，目录可访问'));
    expect(c.$('[data-dav-action="test"]').textContent).toBe('测试连接');
    expect(c.server.sent.map((r) => r.method)).toEqual(['PROPFIND']);
    expect(c.toasts).toEqual([]);

    await c.click('[data-dav-action="clear"]');
    expect(c.status()).toBe('已清除本机保存的 WebDAV 凭据');
    expect(c.toasts).toEqual(['已清除云同步凭据']);
    expect(c.storage.getItem(WEBDAV_STORAGE_KEY)).toBeNull();
    for (const f of ['url', 'user', 'password']) expect(c.$<HTMLInputElement>(`[data-dav-field="${f}"]`).value, f).toBe('');
    expect(c.$<HTMLInputElement>('[data-dav-field="enabled"]').checked).toBe(false);
    expect(c.$('[data-dav-meta]').textContent).toBe('远端文件：（未设置） · 上次同步：从未同步');
    await c.until(() => expect(c.keyring.items.size).toBe(0));
  });
});
