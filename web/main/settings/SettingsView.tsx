// The settings page: one section per page-stack entry, in the page frame without a tab bar, and
// the legal-document viewer above it while the about section has one open.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { SettingsViewProps } from '../app/viewProps';
import { findSettingsSection, type SettingsSectionId } from '../model/settingsSections';
import { LegalViewer } from './LegalViewer';
import { AboutSection } from './sections/AboutSection';
import { AgentSection } from './sections/AgentSection';
import { AppearanceSection } from './sections/AppearanceSection';
import { DataSection } from './sections/DataSection';
import { InteractionSection } from './sections/InteractionSection';
import { RemindersSection } from './sections/RemindersSection';

function SectionBody({ id, onOpenLegal }: { id: SettingsSectionId; onOpenLegal: (key: string) => void }) {
  switch (id) {
    case 'interaction':
      return <InteractionSection />;
    case 'reminders':
      return <RemindersSection />;
    case 'data':
      return <DataSection />;
    case 'agent':
      return <AgentSection />;
    case 'about':
      return <AboutSection onOpenLegal={onOpenLegal} />;
    default:
      return <AppearanceSection />;
  }
}

export function SettingsView({ section, onBack }: SettingsViewProps) {
  // The section of a page never changes: it is made for one page-stack entry.
  const [entry] = useState(() => findSettingsSection(section));
  const [legalKey, setLegalKey] = useState<string | null>(null);
  const backRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    backRef.current?.focus({ preventScroll: true });
  }, []);

  return (
    <div class="app settings" data-settings-section={entry.id}>
      <div class="app__content">
        <div class="app__main">
          <header class="page-head settings__head">
            <button ref={backRef} type="button" class="chip-btn settings__back" aria-label="返回我的" onClick={() => onBack()}>
              ‹ 返回
            </button>
            <h1 class="page-head__title">{entry.label}</h1>
          </header>
          <section class="card card--gap settings__pane" aria-label={entry.label}>
            <div class="settings__pane-hint">{entry.hint}</div>
            <SectionBody id={entry.id} onOpenLegal={setLegalKey} />
          </section>
        </div>
      </div>
      {legalKey !== null ? <LegalViewer initialKey={legalKey} onClose={() => setLegalKey(null)} /> : null}
    </div>
  );
}
