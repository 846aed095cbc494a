import { afterEach, describe, expect, it, vi } from 'vitest';
import { webPlatform } from './platform';

afterEach(() => {
  webPlatform.scope(null);
  vi.unstubAllGlobals();
});

describe('the scope of the calls', () => {
  it('goes with every call made after it is set, and none before it or after it is cleared', async () => {
    const fetch = vi.fn(async (_url: string, _init: RequestInit) => ({ ok: true, status: 200, text: async () => '1' }));
    vi.stubGlobal('fetch', fetch);
    await webPlatform.invoke('before');
    webPlatform.scope('3f2b9c1e-0000-4000-8000-00000000000a');
    await webPlatform.invoke('during', { a: 1 });
    await webPlatform.invoke('during_too');
    webPlatform.scope(null);
    await webPlatform.invoke('after');
    const sent = fetch.mock.calls.map(([url, init]) => [url, (init.headers as Record<string, string>)['X-Kestrelvane-Scope'] ?? null]);
    expect(sent).toEqual([
      ['/ipc/before', null],
      ['/ipc/during', '3f2b9c1e-0000-4000-8000-00000000000a'],
      ['/ipc/during_too', '3f2b9c1e-0000-4000-8000-00000000000a'],
      ['/ipc/after', null],
    ]);
    expect(fetch.mock.calls[1][1].body).toBe('{"a":1}');
  });
});
