// The settings page with its sections and the legal documents. The root draws `SettingsView`
// for a settings entry of its page stack; the section table, the summaries and the agent's
// status, which the 我的 page reads too, are in model/.
import './settings.css';

export { SettingsView } from './SettingsView';
export { LegalViewer, LegalBlockView } from './LegalViewer';
