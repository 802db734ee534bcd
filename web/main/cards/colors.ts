// Colours that components paint at run time: each answer is a var() reference to a design
// token, so both themes apply without the component knowing which one is on.

export function priorityColor(priority: number): string {
  if (priority === 0) return 'var(--danger)';
  if (priority === 1) return 'var(--hex-p1)';
  if (priority === 2) return 'var(--brand)';
  return 'var(--text-tertiary)';
}

/** Colour of a legacy category key (work, life, study, health). */
export function categoryKeyColor(key: string): string {
  switch (key) {
    case 'work':
      return 'var(--brand)';
    case 'life':
      return 'var(--success)';
    case 'study':
      return 'var(--hex-cat-study)';
    case 'health':
      return 'var(--hex-cat-health)';
    default:
      return 'var(--text-tertiary)';
  }
}

/** Colour of a record whose colour is stored as a token name (anniversaries, subscriptions). */
export function colorTokenValue(token: string): string {
  switch (token) {
    case 'brand':
      return 'var(--brand)';
    case 'success':
      return 'var(--success)';
    case 'warning':
      return 'var(--warning)';
    case 'danger':
      return 'var(--danger)';
    case 'study':
    case 'health':
      return categoryKeyColor(token);
    default:
      return 'var(--text-tertiary)';
  }
}

/** The name the data-exchange cards know it by. */
export const tokenColor = colorTokenValue;
