// @vitest-environment happy-dom
// The texts that tell a person how this program fetches, stores and reminds must be true of it:
// downloads go through the program's own HTTP service (no cross-origin limit of a web page),
// there is no phone version, and the stored settings are kept "on this machine", whatever the
// web view calls its storage.
import { describe, expect, it } from 'vitest';
import { FETCH_FAILED_TEXT } from '../../exchange/icsSource';
import { desktopPageTests } from '../app/testing/desktopPage';
import { DAV_TEXTS } from '../backup/WebDavCard';
import { SUB_TEXTS } from '../backup/SubscriptionCard';
import { settingsSections as SETTINGS_SECTIONS } from '../model/settingsSections';
import { SettingsView } from './SettingsView';
import { REMINDERS_NOTE } from './sections/RemindersSection';

/** Words that would describe another program: a web page's fetch, a phone, the web view's storage. */
const FALSE_WORDS = ['跨域', 'CORS', '窗口内置', '端上实现', '网页版', 'localStorage', '手机由系统'];

const falseIn = (text: string) => FALSE_WORDS.filter((w) => text.toLowerCase().includes(w.toLowerCase()));

const page = desktopPageTests();

describe('texts true for this program', () => {
  it.each<[string, string]>([
    ['the download failure', FETCH_FAILED_TEXT],
    ...Object.entries(SUB_TEXTS).map(([k, v]): [string, string] => ['subscription card ' + k, String(v)]),
    ...Object.entries(DAV_TEXTS).map(([k, v]): [string, string] => ['WebDAV card ' + k, String(v)]),
    ['the reminders note', REMINDERS_NOTE],
  ])('%s names no web-page limit, phone or storage name', (_name, text) => {
    expect(falseIn(text)).toEqual([]);
  });

  it('the download failure and the footnote name what can fail here', () => {
    for (const text of [FETCH_FAILED_TEXT, SUB_TEXTS.footnote]) {
      for (const cause of ['地址', '网络', '证书', '服务器']) expect(text).toContain(cause);
    }
    expect(SUB_TEXTS.footnote).toContain('其它频率在提示里标注');
    for (const note of [DAV_TEXTS.keptInKeyring, DAV_TEXTS.keptInMemory]) expect(note).toContain('保存在本机');
    expect(REMINDERS_NOTE).not.toContain('手机');
  });

  it.each(SETTINGS_SECTIONS.map((s) => s.id))('the %s section as drawn carries none of them', async (id) => {
    const h = await page.mount(() => <SettingsView section={id} onBack={() => undefined} />);
    await h.settle();
    const text = document.body.textContent ?? '';
    expect(text).toContain(SETTINGS_SECTIONS.find((s) => s.id === id)!.label);
    expect(falseIn(text)).toEqual([]);
    if (id === 'reminders') {
      expect(text).toContain(REMINDERS_NOTE);
      expect(text).not.toContain('手机');
    }
  });
});
