// @vitest-environment happy-dom
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { hasNativeBridge } from '../../runtime/runtime';
import { isOnboardingDone, markOnboardingDone, onboardingShell, readOnboardingFlag, type OnboardingShell } from './onboarding';
import { OnboardingView } from './OnboardingView';

function shell(status: boolean | Error, markFails = false) {
  const calls = { status: 0, mark: 0 };
  const s: OnboardingShell = {
    status: async () => {
      calls.status += 1;
      if (status instanceof Error) throw status;
      return status;
    },
    mark: async () => {
      calls.mark += 1;
      if (markFails) throw new Error('no app data dir');
    },
  };
  return { s, calls };
}

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('onboarding status', () => {
  it('native marker present, web storage cleared: done, web flag stays unset', async () => {
    const { s, calls } = shell(true);
    expect(await isOnboardingDone(localStorage, s)).toBe(true);
    expect(calls.mark).toBe(0);
    expect(localStorage.getItem('mirv.onboardingDone')).toBeNull();
  });

  it('web flag set, native marker absent: done, and the native marker is written', async () => {
    localStorage.setItem('mirv.onboardingDone', '1');
    const { s, calls } = shell(false);
    expect(await isOnboardingDone(localStorage, s)).toBe(true);
    expect(calls.mark).toBe(1);
  });

  it.each<[string, boolean | Error, string | null, boolean]>([
    ['neither', false, null, false],
    ['status fails, flag set', new Error('ipc'), '1', true],
    ['status fails, no flag', new Error('ipc'), null, false],
    ['flag other than 1', false, 'true', false],
    ['flag with blanks', false, ' 1', false],
  ])('%s', async (_n, status, flag, expected) => {
    if (flag !== null) localStorage.setItem('mirv.onboardingDone', flag);
    expect(await isOnboardingDone(localStorage, shell(status, true).s)).toBe(expected);
  });

  it('in an ordinary browser only the web flag counts', async () => {
    expect(onboardingShell(hasNativeBridge(), vi.fn())).toBeNull();
    expect(await isOnboardingDone(localStorage, null)).toBe(false);
    localStorage.setItem('mirv.onboardingDone', '1');
    expect(await isOnboardingDone(localStorage, null)).toBe(true);
  });

  it('marking sets the web flag and the native marker, swallowing failures', async () => {
    const { s, calls } = shell(false, true);
    await expect(markOnboardingDone(localStorage, s)).resolves.toBeUndefined();
    expect(readOnboardingFlag(localStorage)).toBe(true);
    expect(calls.mark).toBe(1);
    const failing = {
      getItem: () => null,
      setItem: () => {
        throw new Error('quota');
      },
    } as unknown as Storage;
    await expect(markOnboardingDone(failing, null)).resolves.toBeUndefined();
  });
});

describe('OnboardingView', () => {
  it('walks three slides and finishes with 开始使用', () => {
    const onDone = vi.fn();
    const view = render(<OnboardingView onDone={onDone} />);
    const q = (sel: string) => view.container.querySelector(sel)!;
    expect(q('h1.onboarding__title').textContent).toBe('欢迎使用 岚 Mirv');
    expect(q('.onboarding__body').textContent).toBe('本地优先的四象限任务清单：任务、标签、分类都存本机，不联网、不上传。');
    expect(q('.onboarding__count').textContent).toBe('1 / 3');
    expect(q('.onboarding__dots').getAttribute('aria-hidden')).toBe('true');
    expect(view.container.querySelectorAll('.onboarding__dot')).toHaveLength(3);
    expect(view.container.querySelectorAll('.onboarding__dot--on')).toHaveLength(1);
    expect(q('.onboarding__next').textContent).toBe('下一步');
    fireEvent.click(q('.onboarding__next'));
    expect(q('.onboarding__title').textContent).toBe('今天，只做今天');
    expect(q('.onboarding__count').textContent).toBe('2 / 3');
    expect(view.container.querySelectorAll('.onboarding__dot')[1]!.className).toBe('onboarding__dot onboarding__dot--on');
    fireEvent.click(q('.onboarding__next'));
    expect(q('.onboarding__title').textContent).toBe('数据在你手里');
    expect(q('.onboarding__next').textContent).toBe('开始使用');
    expect(onDone).not.toHaveBeenCalled();
    fireEvent.click(q('.onboarding__next'));
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it('跳过 finishes from the first slide', () => {
    const onDone = vi.fn();
    const view = render(<OnboardingView onDone={onDone} />);
    const skip = view.container.querySelector('.onboarding__top .onboarding__skip')!;
    expect(skip.textContent).toBe('跳过');
    fireEvent.click(skip);
    expect(onDone).toHaveBeenCalledTimes(1);
  });
});
