// The settings page with its sections and the legal documents. The root draws `SettingsView`
// for a settings entry of its page stack; the 我的 page reads the section table, the summaries
// and the agent's status from here.
import './settings.css';

export { SettingsView } from './SettingsView';
export {
  settingsSections,
  settingsSectionIds,
  isSettingsSection,
  normalizeSettingsSection,
  findSettingsSection,
  settingsSectionIndex,
  stepSettingsSection,
  settingsSummary,
  type SettingsSection,
  type SettingsSectionId,
  type SettingsSummaryInput,
} from './settingsSections';
export { fetchAgentStatus, agentEndpointLabel, type AgentStatus } from './agentBridge';
export { LegalViewer, LegalBlockView } from './LegalViewer';
