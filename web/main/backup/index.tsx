// The data cards that the 我的 page places: the backup card (export and import), the WebDAV copy
// card and the calendar-subscription card. Not built yet: each card draws nothing.
import './backup.css';

export { BackupCard } from './BackupCard';

export { WebDavCard } from './WebDavCard';

export function SubscriptionCard() {
  return null;
}
