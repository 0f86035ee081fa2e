import { describe, expect, it, vi } from 'vitest';
import { nativeApi } from './nativeApi';
import { spaceApi } from './spaceApi';
import { hostedRelayUrl, localRelayUrl } from './relayPresets';
import { fetchAttachmentContent, isInsideShell, openExternalUrl, openFileDialog, saveFileDialog, setWindowTitle } from './shell';
import { installFakeShell } from '../test/fakeShell';

const events: [string, (cb: (payload?: unknown) => void) => Promise<() => void>][] = [
  ['quorvane://message', (cb) => nativeApi.onIncomingMessage(cb)],
  ['quorvane://receipt', (cb) => nativeApi.onReceipt(cb)],
  ['quorvane://typing', (cb) => nativeApi.onTyping(cb)],
  ['quorvane://network-changed', (cb) => nativeApi.onNetworkChanged(cb)],
  ['quorvane://dm-mutated', (cb) => nativeApi.onDmMutated(cb)],
  ['quorvane://upload-progress', (cb) => nativeApi.onUploadProgress(cb)],
  ['quorvane://call-signal', (cb) => nativeApi.onCallSignal(cb)],
  ['quorvane://transfer-ended', (cb) => nativeApi.onTransferEnded(cb)],
  ['quorvane://space-updated', (cb) => spaceApi.onSpaceUpdated(cb)],
  ['quorvane://space-message', (cb) => spaceApi.onSpaceMessage(cb)],
  ['quorvane://space-huddle', (cb) => spaceApi.onSpaceHuddle(cb)],
];

describe('event subscriptions', () => {
  it.each(events)('%s reaches the callback inside the shell until unsubscribed', async (event, subscribe) => {
    const shell = installFakeShell();
    const received: unknown[] = [];
    const unsubscribe = await subscribe((payload) => received.push(payload));
    shell.emit(event, { peer_id: 'p' });
    unsubscribe();
    unsubscribe();
    shell.emit(event, { peer_id: 'q' });
    expect(received).toHaveLength(1);
    expect(shell.listenerCount(event)).toBe(0);
  });

  it('hands the network-changed callback no argument', async () => {
    const shell = installFakeShell();
    const cb = vi.fn();
    await nativeApi.onNetworkChanged(cb);
    shell.emit('quorvane://network-changed', { ignored: true });
    expect(cb).toHaveBeenCalledWith();
  });

  it('registers nothing outside the shell; the unsubscribe can be called any number of times', async () => {
    expect(isInsideShell()).toBe(false);
    for (const [, subscribe] of events) {
      const unsubscribe = await subscribe(() => {});
      unsubscribe();
      unsubscribe();
    }
  });
});

describe('shell facilities', () => {
  it('knows whether the page object is present', () => {
    expect(isInsideShell()).toBe(false);
    installFakeShell();
    expect(isInsideShell()).toBe(true);
  });

  it('sets the window title inside the shell and ignores it outside', () => {
    setWindowTitle('Quorvane');
    const shell = installFakeShell();
    setWindowTitle('(3) Quorvane');
    expect(shell.titles).toEqual(['(3) Quorvane']);
  });

  it('accepts one chosen file only and treats a list or a cancel as no choice', async () => {
    expect(await openFileDialog({ filters: [{ name: 'QuorVault', extensions: ['quorvault'] }] })).toBeNull();
    const shell = installFakeShell();
    shell.openDialogAnswer = '/home/a/backup.quorvault';
    expect(await openFileDialog({})).toBe('/home/a/backup.quorvault');
    shell.openDialogAnswer = ['/a', '/b'];
    expect(await openFileDialog({})).toBeNull();
    shell.saveDialogAnswer = null;
    expect(await saveFileDialog({ defaultPath: 'x.md' })).toBeNull();
    shell.saveDialogAnswer = '/tmp/x.md';
    expect(await saveFileDialog({ defaultPath: 'x.md' })).toBe('/tmp/x.md');
  });

  it('opens only web links, through the shell inside it and a new window outside', () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    openExternalUrl('https://example.org/a');
    expect(open).toHaveBeenCalledWith('https://example.org/a', '_blank', 'noopener,noreferrer');
    const shell = installFakeShell();
    openExternalUrl('javascript:alert(1)');
    openExternalUrl('file:///etc/passwd');
    openExternalUrl('http://example.org/');
    expect(shell.openedUrls).toEqual(['http://example.org/']);
  });

  it('offers the hosted relay and the same path on a local host', () => {
    expect(new URL(hostedRelayUrl).protocol).toBe('https:');
    expect(new URL(hostedRelayUrl).pathname).toBe('/api/quorvane');
    expect(new URL(localRelayUrl).pathname).toBe('/api/quorvane');
    expect(new URL(localRelayUrl).hostname).toBe('127.0.0.1');
  });
});

describe('attachment contents', () => {
  it('are fetched by their encoded id on the shell\'s route, with the headers the shell asks for', async () => {
    const shell = installFakeShell();
    shell.requestHeaders = { 'X-Quorvane-Session': 'secret' };
    const fetch = vi.fn(async (_url: string, _init?: RequestInit) => new Response(new Uint8Array([1, 2, 3])));
    vi.stubGlobal('fetch', fetch);
    const blob = await fetchAttachmentContent('a/b ü');
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual([1, 2, 3]);
    expect(fetch.mock.calls.map(([url, init]) => [url, init?.headers])).toEqual([
      ['/__quorvane/attachment/a%2Fb%20%C3%BC', { 'X-Quorvane-Session': 'secret' }],
    ]);
  });

  it.each([
    [404, 'gone'],
    [423, 'locked'],
    [503, 'busy'],
    [403, 'failed'],
    [500, 'failed'],
  ])('answered %i reject as %s, whatever the program wrote', async (status, refusal) => {
    installFakeShell();
    vi.stubGlobal('fetch', async () => new Response('invalid workspace operation: Attachment att_1 not found', { status }));
    await expect(fetchAttachmentContent('att_1')).rejects.toBe(refusal);
  });

  it('unanswered reject as busy, and an abort with the abort', async () => {
    installFakeShell();
    const abort = new AbortController();
    abort.abort();
    vi.stubGlobal('fetch', async (_url: string, init?: RequestInit) => {
      throw init?.signal?.aborted ? init.signal.reason : new TypeError('Failed to fetch');
    });
    await expect(fetchAttachmentContent('att_1')).rejects.toBe('busy');
    await expect(fetchAttachmentContent('att_1', abort.signal)).rejects.toBe(abort.signal.reason);
  });

  it('are refused at once outside the shell', async () => {
    const fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);
    await expect(fetchAttachmentContent('att_1')).rejects.toBe('failed');
    expect(fetch).not.toHaveBeenCalled();
  });
});
