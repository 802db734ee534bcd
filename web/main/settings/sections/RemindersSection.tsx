// Reminders and notifications: the notification permission and start at login, the two system
// settings reminders depend on.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useActions, usePorts } from '../../app/appContext';
import { useAlive } from '../../app/useAlive';
import { logWarn } from '../../../ui/logHelpers';
import { ActionRow, Note, SwitchRow } from '../rows';

export const NOTIFY_ON_TEXT = '通知已开启';
// Here notifications are shown by the desktop's notification service: they are off only while none
// runs, and the reminders that come due meanwhile wait for it (up to the 24 hours a missed reminder
// is still delivered).
export const NOTIFY_DENIED_TEXT = '没有运行中的通知服务：需要桌面的通知服务在运行才能显示提醒，到期的提醒会保留到它运行后补发';
export const NOTIFY_SERVICE_NOTE =
  '提示：提醒由桌面的通知服务显示，现在没有通知服务在运行；到期的提醒会保留（最多 24 小时），通知服务运行后补发。';
export const AUTOSTART_FAILED_TEXT = '设置失败（可能被组策略禁用）';
export const REMINDERS_NOTE = '提示：Mirv 未运行时提醒不会到达，下次启动会补发逾期条目。';

export function RemindersSection() {
  const { toast } = useActions();
  const { exchange } = usePorts();
  const alive = useAlive();
  const [notify, setNotify] = useState(false);
  // The notifier has answered: until then the row says nothing of a missing service.
  const [notifyRead, setNotifyRead] = useState(false);
  const [autostart, setAutostart] = useState(false);
  const [asking, setAsking] = useState(false);
  const [switching, setSwitching] = useState(false);
  const askingRef = useRef(false);
  const switchingRef = useRef(false);

  useEffect(() => {
    Promise.all([exchange.notificationPermission(), exchange.autostartEnabled()]).then(
      ([n, a]) => {
        if (!alive.current) return;
        setNotify(n === true);
        setNotifyRead(true);
        setAutostart(a === true);
      },
      (e: unknown) => logWarn('[SettingsView]', 'platform query failed', e),
    );
  }, []);

  // A notification server that came or went while the page is open (the desktop's daemon
  // started after the program): the row shows what the reminders now go by.
  useEffect(() => {
    let asked = 0;
    return exchange.onNotificationChange?.(() => {
      const mine = ++asked;
      exchange.notificationPermission().then(
        (on) => {
          if (!alive.current || mine !== asked || askingRef.current) return;
          setNotify(on === true);
          setNotifyRead(true);
        },
        (e: unknown) => logWarn('[SettingsView]', 'notification query failed', e),
      );
    });
  }, [exchange]);

  // Start at login switched elsewhere (the tray's item) while the page is open: the switch shows
  // it. A change of this switch's own reads the state itself.
  useEffect(() => {
    let asked = 0;
    return exchange.onAutostartChange?.(() => {
      if (switchingRef.current) return;
      const mine = ++asked;
      exchange.autostartEnabled().then(
        (on) => {
          if (alive.current && mine === asked && !switchingRef.current) setAutostart(on === true);
        },
        (e: unknown) => logWarn('[SettingsView]', 'autostart query failed', e),
      );
    });
  }, [exchange]);

  const askNotify = async () => {
    if (notify) {
      toast(NOTIFY_ON_TEXT);
      return;
    }
    if (askingRef.current) return;
    askingRef.current = true;
    setAsking(true);
    let granted = false;
    try {
      granted = (await exchange.requestNotificationPermission()) === true;
    } catch (e) {
      logWarn('[SettingsView]', 'notification request failed', e);
    } finally {
      askingRef.current = false;
      if (alive.current) setAsking(false);
    }
    if (!alive.current) return;
    setNotifyRead(true);
    if (granted) {
      setNotify(true);
      toast(NOTIFY_ON_TEXT);
    } else toast(NOTIFY_DENIED_TEXT);
  };

  const changeAutostart = async (next: boolean, input: HTMLInputElement) => {
    // The switch keeps the old state until the system has told the new one.
    input.checked = autostart;
    if (switchingRef.current) return;
    switchingRef.current = true;
    setSwitching(true);
    try {
      let ok = false;
      try {
        ok = (await exchange.setAutostart(next)) === true;
      } catch (e) {
        logWarn('[SettingsView]', 'autostart change failed', e);
      }
      let now = autostart;
      try {
        now = (await exchange.autostartEnabled()) === true;
      } catch (e) {
        logWarn('[SettingsView]', 'autostart query failed', e);
      }
      if (!alive.current) return;
      setAutostart(now);
      toast(!ok ? AUTOSTART_FAILED_TEXT : now ? '已开启开机自启' : '已关闭开机自启');
    } finally {
      switchingRef.current = false;
      if (alive.current) setSwitching(false);
    }
  };

  return (
    <>
      <ActionRow
        name="通知提醒"
        value={asking ? '请求中…' : notify ? '已开启' : '未开启'}
        disabled={asking}
        busy={asking}
        onClick={() => void askNotify()}
        attrs={{ 'data-row': 'notify' }}
      />
      {notifyRead && !notify && !asking && <Note>{NOTIFY_SERVICE_NOTE}</Note>}
      <SwitchRow
        name="开机自启"
        value={autostart ? '已开启' : '未开启'}
        checked={autostart}
        label="开机自启"
        disabled={switching}
        onChange={(next, input) => void changeAutostart(next, input)}
        attrs={{ 'data-row': 'autostart' }}
      />
      <Note>{REMINDERS_NOTE}</Note>
    </>
  );
}
