// The pages' style sheets, in the order the page's one style sheet has always had them. They
// come with the page script, also for the pages whose code loads later: a page drawn when its
// module arrives is styled at once, and the cascade does not change with the order the modules
// happen to load in.
import '../calendar/calendar.css';
import '../cards/cards.css';
import '../focus/focus.css';
import '../list/list.css';
import '../mine/mine.css';
import '../backup/backup.css';
import '../quadrant/quadrant.css';
import '../stats/stats.css';
import '../today/today.css';
import '../editor/editor.css';
import '../flows/flows.css';
import '../palette/palette.css';
import '../settings/settings.css';
