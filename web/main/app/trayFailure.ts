// What a tray item could not do reaches the person wherever they look: the window's toast, and,
// while the main window is hidden or minimised (the tray is all they see then), a notification
// with the same words.
import { logWarn } from '../../ui/logHelpers';

/** The notification's title; its body is the toast's text. */
export const TRAY_FAILURE_TITLE = '岚 Mirv';

export interface TrayFailurePorts {
  toast(text: string): void;
  /** Whether the main window can be seen now. */
  windowSeen(): Promise<boolean>;
  notify(title: string, body: string): Promise<unknown>;
}

/** The notification alone, sent only while the window cannot be seen (or that cannot be told). */
export async function tellWhileHidden(text: string, ports: Pick<TrayFailurePorts, 'windowSeen' | 'notify'>): Promise<void> {
  let seen = false;
  try {
    seen = await ports.windowSeen();
  } catch (e) {
    logWarn('[tray]', 'window state unknown', e);
  }
  if (seen) return;
  try {
    await ports.notify(TRAY_FAILURE_TITLE, text);
  } catch (e) {
    logWarn('[tray]', 'failure notice not sent', e);
  }
}

/** The toast, and the notification while the window is hidden. Never throws. */
export function sayTrayFailure(text: string, ports: TrayFailurePorts): Promise<void> {
  ports.toast(text);
  return tellWhileHidden(text, ports);
}

/** Whether the page's window can be seen: shown by the window service and not hidden or minimised for the page. */
export async function mainWindowSeen(
  isVisible: () => Promise<boolean>,
  doc: Pick<Document, 'visibilityState'> = document,
): Promise<boolean> {
  if (doc.visibilityState === 'hidden') return false;
  return (await isVisible()) === true;
}
