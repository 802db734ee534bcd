import { useState } from 'preact/hooks';
import { onboardingSlides } from './onboarding';

export interface OnboardingViewProps {
  onDone: () => void;
}

export function OnboardingView({ onDone }: OnboardingViewProps) {
  const [index, setIndex] = useState(0);
  const slide = onboardingSlides[index]!;
  const last = index >= onboardingSlides.length - 1;
  return (
    <div class="onboarding">
      <div class="onboarding__top">
        <button type="button" class="onboarding__skip" onClick={() => onDone()}>
          跳过
        </button>
      </div>
      <div class="onboarding__main">
        <h1 class="onboarding__title">{slide.title}</h1>
        <p class="onboarding__body">{slide.body}</p>
      </div>
      <div class="onboarding__foot">
        <div class="onboarding__meta">
          <div class="onboarding__dots" aria-hidden="true">
            {onboardingSlides.map((_, i) => (
              <span key={i} class={i === index ? 'onboarding__dot onboarding__dot--on' : 'onboarding__dot'} />
            ))}
          </div>
          <span class="onboarding__count">
            {index + 1} / {onboardingSlides.length}
          </span>
        </div>
        <button
          type="button"
          class="onboarding__next"
          onClick={() => {
            if (last) onDone();
            else setIndex((i) => Math.min(i + 1, onboardingSlides.length - 1));
          }}
        >
          {last ? '开始使用' : '下一步'}
        </button>
      </div>
    </div>
  );
}
