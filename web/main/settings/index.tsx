// The settings page with its sections and the legal documents. The root draws `SettingsView`
// for a settings entry of its page stack. Not built yet: the bare page frame.
import { PageFrame } from '../app/PageFrame';
import type { SettingsViewProps } from '../app/viewProps';
import './settings.css';

export function SettingsView(_props: SettingsViewProps) {
  return <PageFrame />;
}
