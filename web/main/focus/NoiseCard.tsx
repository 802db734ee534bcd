// The noise card of the focus page: the kind of noise, its volume, and the week line under it.
import { useState } from 'preact/hooks';
import {
  applyFocusNoise,
  FOCUS_NOISE_TYPES,
  focusNoiseLabel,
  loadFocusNoise,
  saveFocusNoise,
  type FocusNoisePrefs,
  type FocusNoiseType,
} from './noise';

/** The card's note; where the choice is kept is the program's business, not the reader's. */
export const NOISE_NOTE = '三种噪声都在本机实时合成（不联网、不带音频文件）；你的选择会记住，重启后保持。';

export function NoiseCard({ weekText }: { weekText: string }) {
  // Read once; playback starts only when the user touches a control.
  const [prefs, setPrefs] = useState<FocusNoisePrefs>(() => loadFocusNoise());
  const percent = Math.round(prefs.volume * 100);

  const choose = (next: FocusNoisePrefs) => {
    saveFocusNoise(next);
    setPrefs(next);
    applyFocusNoise(next.type, next.volume);
  };

  return (
    <>
      <div class="card card--gap focus-card">
        <div class="card__label" id="focus-noise-label">
          白噪音
        </div>
        <div class="seg" role="group" aria-label="白噪音">
          {FOCUS_NOISE_TYPES.map((type: FocusNoiseType) => {
            const on = prefs.type === type;
            return (
              <button
                key={type}
                type="button"
                class={on ? 'on' : undefined}
                aria-pressed={on}
                data-noise={type}
                onClick={() => choose({ type, volume: prefs.volume })}
              >
                {focusNoiseLabel(type)}
              </button>
            );
          })}
        </div>
        <label class="focus-noise" data-noise-volume-row>
          <span class="muted">音量</span>
          <input
            type="range"
            min="0"
            max="100"
            step="1"
            value={percent}
            aria-label="音量"
            aria-valuetext={`${percent}%`}
            data-noise-volume
            onInput={(e) => choose({ type: prefs.type, volume: Number((e.currentTarget as HTMLInputElement).value) / 100 })}
          />
          <span class="muted focus-noise__value">{`${percent}%`}</span>
        </label>
        <div class="settings__note">{NOISE_NOTE}</div>
      </div>
      <div class="footnote" data-focus-week>
        {weekText}
      </div>
    </>
  );
}
