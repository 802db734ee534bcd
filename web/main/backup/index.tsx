// The data cards that the 我的 page places: the backup card (export and import), the WebDAV copy
// card and the calendar-subscription card.
import './backup.css';

export { BackupCard } from './BackupCard';

export { WebDavCard } from './WebDavCard';

export { SubscriptionCard } from './SubscriptionCard';
