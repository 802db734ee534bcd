import { describe, expect, it } from 'vitest';
import { categoryKeyColor, colorTokenValue, priorityColor, tokenColor } from './colors';

describe('colour mappings', () => {
  it.each([
    [0, 'var(--danger)'],
    [1, 'var(--hex-p1)'],
    [2, 'var(--brand)'],
    [3, 'var(--text-tertiary)'],
    [-1, 'var(--text-tertiary)'],
    [7, 'var(--text-tertiary)'],
  ])('priority %s paints %s', (p, css) => expect(priorityColor(p)).toBe(css));

  it.each([
    ['brand', 'var(--brand)'],
    ['success', 'var(--success)'],
    ['warning', 'var(--warning)'],
    ['danger', 'var(--danger)'],
    ['study', 'var(--hex-cat-study)'],
    ['health', 'var(--hex-cat-health)'],
    ['#A93B2F', 'var(--text-tertiary)'],
    ['', 'var(--text-tertiary)'],
  ])('colour token %s paints %s', (token, css) => {
    expect(colorTokenValue(token)).toBe(css);
    expect(tokenColor(token)).toBe(css);
  });

  it('maps the legacy category keys', () => {
    expect(['work', 'life', 'study', 'health', 'other'].map(categoryKeyColor)).toEqual([
      'var(--brand)',
      'var(--success)',
      'var(--hex-cat-study)',
      'var(--hex-cat-health)',
      'var(--text-tertiary)',
    ]);
  });
});
