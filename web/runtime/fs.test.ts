import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('./core', () => ({ invoke: (...a: unknown[]) => invoke(...a) }));

const fs = await import('./fs');

describe('fs binding', () => {
  beforeEach(() => {
    invoke.mockReset();
  });

  it('sends the command keys and arguments the native service reads', async () => {
    invoke.mockResolvedValue(null);
    await fs.writeTextFile('/home/u/a.json', 'text');
    await fs.exists('crash/x.json', { baseDir: 'appdata' });
    await fs.mkdir('/x/y', { recursive: true });
    expect(invoke.mock.calls).toEqual([
      ['plugin:fs|write_text_file', { path: '/home/u/a.json', data: 'text' }],
      ['plugin:fs|exists', { path: 'crash/x.json', options: { baseDir: 'appdata' } }],
      ['plugin:fs|mkdir', { path: '/x/y', options: { recursive: true } }],
    ]);
  });

  it('decodes read_file bytes from base64', async () => {
    invoke.mockResolvedValue('AAH+eg==');
    expect(Array.from(await fs.readFile('/f'))).toEqual([0, 1, 0xfe, 0x7a]);
  });

  it('passes a refusal on as the plain text', async () => {
    invoke.mockRejectedValue('forbidden path: /etc/passwd');
    await expect(fs.readTextFile('/etc/passwd')).rejects.toBe('forbidden path: /etc/passwd');
  });
});
