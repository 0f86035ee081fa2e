import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AttachmentView, chunkProgress } from './AttachmentView';
import {
  ATTACHMENT_LIMIT_BYTES,
  IMAGE_REENCODE_LIMIT_BYTES,
  bytesToBase64,
  formatByteSize,
  readAttachmentFile,
  takePastedImage,
} from './attachmentFiles';
import { BUSY_RETRY_FIRST_MS, BUSY_RETRY_LAST_MS, createAttachmentSources } from './attachmentSources';
import { VoiceRecorder, pickVoiceMimeType } from './VoiceRecorder';
import type { AttachmentMeta } from '../native/types';
import { FakeStream, FakeTrack } from '../test/fakeRtc';
import { installFakeShell } from '../test/fakeShell';
import { HOSTILE_TEXT, expectShownAsText } from '../test/hostile';
import { renderInEnglish } from '../test/renderPage';

const fileOf = (size: number, name: string, type: string) => new File([new Uint8Array(size)], name, { type });
const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function meta(overrides: Partial<AttachmentMeta> = {}): AttachmentMeta {
  return {
    attachment_id: 'att1',
    filename: 'notes.txt',
    mime_type: 'text/plain',
    size_bytes: 2_048,
    sha256_hex: '0123456789abcdef0123',
    preview_data_url: null,
    received_chunks: 1,
    total_chunks: 1,
    ...overrides,
  };
}

describe('reading files', () => {
  const jpeg = { blob: new Blob([new Uint8Array(10)]), mimeType: 'image/jpeg' as const, extension: '.jpg' as const };

  it('re-encodes only images above the limit and names them .jpg', async () => {
    const optimize = vi.fn(() => Promise.resolve(jpeg));
    const same = await readAttachmentFile(fileOf(IMAGE_REENCODE_LIMIT_BYTES, 'a.png', 'image/png'), optimize);
    expect(optimize).not.toHaveBeenCalled();
    expect(same).toMatchObject({ filename: 'a.png', mime_type: 'image/png', size_bytes: IMAGE_REENCODE_LIMIT_BYTES });
    expect(same.preview_url?.startsWith('data:image/png;base64,')).toBe(true);

    const shrunk = await readAttachmentFile(fileOf(IMAGE_REENCODE_LIMIT_BYTES + 1, 'shot.v2.png', 'image/png'), optimize);
    expect(shrunk).toMatchObject({ filename: 'shot.v2.jpg', mime_type: 'image/jpeg', size_bytes: 10 });
    const keeps = await readAttachmentFile(fileOf(3_000_000, 'PHOTO.JPEG', 'image/png'), optimize);
    expect(keeps.filename).toBe('PHOTO.JPEG');
  });

  it('accepts exactly 4 MiB and refuses one byte more or an empty file', async () => {
    // jsdom's own btoa is slow for megabytes; the browser's is native.
    vi.stubGlobal('btoa', (text: string) => Buffer.from(text, 'latin1').toString('base64'));
    try {
      const ok = await readAttachmentFile(fileOf(ATTACHMENT_LIMIT_BYTES, 'x.bin', ''));
      expect(ok).toMatchObject({ mime_type: 'application/octet-stream', preview_url: null });
    } finally {
      vi.unstubAllGlobals();
    }
    await expect(readAttachmentFile(fileOf(ATTACHMENT_LIMIT_BYTES + 1, 'x.bin', ''))).rejects.toThrow(
      'File is 4.00 MiB; chunked E2EE attachments support up to 4.00 MiB.',
    );
    await expect(readAttachmentFile(fileOf(0, '', ''))).rejects.toThrow('Selected file is empty.');
  });

  it('encodes Base64 across slices', () => {
    const bytes = new Uint8Array(70_000).map((_, i) => i % 256);
    expect(atob(bytesToBase64(bytes)).length).toBe(70_000);
    expect(bytesToBase64(new Uint8Array([255, 0]))).toBe('/wA=');
  });

  it.each([
    [1_023, '1023 B'],
    [1_024, '1.0 KiB'],
    [1_048_576, '1.00 MiB'],
  ])('formats %i bytes as %s', (n, text) => expect(formatByteSize(n)).toBe(text));

  it('names a pasted screenshot and keeps a named file', () => {
    const paste = (file: File) => ({
      clipboardData: { items: [{ kind: 'file', type: file.type, getAsFile: () => file }] } as unknown as DataTransfer,
    });
    expect(takePastedImage(paste(fileOf(3, 'image.png', 'image/png')))?.name).toMatch(/^screenshot-\d{6}\.png$/);
    expect(takePastedImage(paste(fileOf(3, 'cat.webp', 'image/webp')))?.name).toBe('cat.webp');
    expect(takePastedImage({ clipboardData: { items: [] } as unknown as DataTransfer })).toBeNull();
  });

  it('picks the first voice format the recorder supports', () => {
    expect(pickVoiceMimeType((t) => t === 'audio/mp4' || t === 'audio/webm')).toBe('audio/mp4');
    expect(pickVoiceMimeType(() => false)).toBeNull();
  });
});

describe('voice recorder', () => {
  /** A microphone whose permission prompt the test answers, and a recorder that may refuse to start. */
  function fakeMicrophone(recorderFails: boolean) {
    const streams: FakeStream[] = [];
    let grant: (() => void)[] = [];
    const getUserMedia = vi.fn(
      () =>
        new Promise<MediaStream>((resolve) => {
          grant.push(() => {
            const stream = new FakeStream([new FakeTrack('audio')]);
            streams.push(stream);
            resolve(stream as unknown as MediaStream);
          });
        }),
    );
    vi.stubGlobal('navigator', { ...navigator, mediaDevices: { getUserMedia } });
    class FakeRecorder {
      static isTypeSupported = () => true;
      state = 'inactive';
      mimeType = 'audio/webm';
      constructor() {
        if (recorderFails) throw new DOMException('no encoder', 'NotSupportedError');
      }
      onstop: (() => void) | null = null;
      start() {
        this.state = 'recording';
      }
      stop() {
        this.state = 'inactive';
        this.onstop?.();
      }
    }
    vi.stubGlobal('MediaRecorder', FakeRecorder);
    const answer = async () => {
      const pending = grant;
      grant = [];
      await act(async () => pending.forEach((g) => g()));
    };
    const released = () => streams.every((s) => s.getTracks().every((t) => t.readyState === 'ended'));
    return { getUserMedia, streams, answer, released };
  }

  afterEach(() => {
    vi.unstubAllGlobals();
  });

  function renderRecorder() {
    const onError = vi.fn();
    const view = renderInEnglish(<VoiceRecorder disabled={false} onRecorded={vi.fn()} onError={onError} />);
    const mic = () => screen.getByRole('button', { name: view.i18n.t('v4.voiceRecordTooltip') });
    return { ...view, onError, mic };
  }

  it('asks for the microphone once however often it is clicked while the prompt is open', async () => {
    const microphone = fakeMicrophone(false);
    const { mic, i18n } = renderRecorder();
    fireEvent.click(mic());
    fireEvent.click(mic());
    await microphone.answer();
    expect(microphone.getUserMedia).toHaveBeenCalledOnce();
    fireEvent.click(screen.getByRole('button', { name: i18n.t('common.cancel') }));
    expect(microphone.released()).toBe(true);
  });

  it('releases the microphone and says so when the recorder cannot start', async () => {
    const microphone = fakeMicrophone(true);
    const { mic, onError, i18n } = renderRecorder();
    fireEvent.click(mic());
    await microphone.answer();
    expect(microphone.streams).toHaveLength(1);
    expect(microphone.released()).toBe(true);
    expect(onError).toHaveBeenCalledWith(i18n.t('v4.voiceUnsupported'));
    expect(mic()).toBeTruthy();
  });

  it('releases a microphone granted after the recorder left the page', async () => {
    const microphone = fakeMicrophone(false);
    const { mic, unmount } = renderRecorder();
    fireEvent.click(mic());
    unmount();
    await microphone.answer();
    expect(microphone.streams).toHaveLength(1);
    expect(microphone.released()).toBe(true);
  });
});

describe('attachment card', () => {
  it('shows chunk progress and a disabled save while arriving', () => {
    expect(chunkProgress({ received_chunks: 3, total_chunks: 7 })).toBe(43);
    renderInEnglish(<AttachmentView attachment={meta({ received_chunks: 3, total_chunks: 7 })} />);
    expect((screen.getByRole('button', { name: '3/7' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('43');
  });

  it('saves through the native dialog inside the shell, and cannot save outside it', async () => {
    renderInEnglish(<AttachmentView attachment={meta()} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Save' })));
    expect(screen.queryByText(/saved/)).toBeNull();

    const shell = installFakeShell();
    shell.saveDialogAnswer = '/tmp/notes.txt';
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Save' })));
    expect(shell.calls.at(-1)).toEqual({ cmd: 'save_attachment_to_path', args: { attachmentId: 'att1', destPath: '/tmp/notes.txt' } });
    expect(screen.getByText('Decrypted & saved')).toBeTruthy();
  });

  it('shows hostile file names as text, in the card and the lightbox', async () => {
    installFakeShell().serveAttachments({ att1: PNG });
    renderInEnglish(<AttachmentView attachment={meta({ filename: HOSTILE_TEXT, mime_type: 'image/png' })} />);
    await screen.findByRole('img', { name: HOSTILE_TEXT });
    fireEvent.click(screen.getByTitle('Open Image'));
    expect(screen.getByRole('dialog', { name: HOSTILE_TEXT })).toBeTruthy();
    expectShownAsText();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('opens the lightbox as a modal at the top of the page, outside a deferred message row', () => {
    installFakeShell().serveAttachments({ att1: PNG });
    const { container } = renderInEnglish(
      <div className="message-row is-deferred">
        <AttachmentView attachment={meta({ mime_type: 'image/png' })} />
      </div>,
    );
    fireEvent.click(screen.getByTitle('Open Image'));
    const lightbox = screen.getByRole('dialog', { name: 'notes.txt' }) as HTMLDialogElement;
    expect(lightbox.parentElement).toBe(document.body);
    expect(container.querySelector('.message-row')?.contains(lightbox)).toBe(false);
    expect(lightbox.open).toBe(true);
    fireEvent.click(lightbox.querySelector('.lightbox-scrim')!);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('cycles the playback speed of a voice note', () => {
    installFakeShell().serveAttachments({ att1: PNG });
    renderInEnglish(<AttachmentView attachment={meta({ mime_type: 'audio/webm' })} />);
    const speed = screen.getByTitle('Playback Speed');
    const labels = [speed.textContent];
    for (let i = 0; i < 3; i += 1) {
      fireEvent.click(speed);
      labels.push(speed.textContent);
    }
    expect(labels).toEqual(['1×', '1.5×', '2×', '1×']);
  });
});

/** A stand-in for the browser's observer: the test says when an element comes near or leaves. */
class FakeIntersectionObserver {
  static all: FakeIntersectionObserver[] = [];
  readonly targets: Element[] = [];
  constructor(private readonly callback: IntersectionObserverCallback) {
    FakeIntersectionObserver.all.push(this);
  }
  observe(target: Element) {
    this.targets.push(target);
  }
  disconnect() {
    this.targets.length = 0;
  }
  static setNear(near: boolean) {
    for (const observer of FakeIntersectionObserver.all) {
      const entries = observer.targets.map((target) => ({ target, isIntersecting: near }) as IntersectionObserverEntry);
      if (entries.length) act(() => observer.callback(entries, observer as unknown as IntersectionObserver));
    }
  }
}

describe('attachment contents', () => {
  afterEach(() => {
    FakeIntersectionObserver.all = [];
  });

  it('are shared by the views that hold one, fetched once with its type and revoked after the last lets go', async () => {
    const fetchContent = vi.fn(async () => new Blob([PNG], { type: 'application/octet-stream' }));
    const types: string[] = [];
    const revoked: string[] = [];
    const sources = createAttachmentSources(fetchContent, {
      create: (blob) => (types.push(blob.type), 'blob:1'),
      revoke: (url) => revoked.push(url),
    });
    const changed = vi.fn();
    const row = sources.hold('att1', 'image/png', changed);
    const gallery = sources.hold('att1', 'image/png', changed);
    await vi.waitFor(() => expect(sources.state('att1').url).toBe('blob:1'));
    expect(changed).toHaveBeenCalledTimes(2);
    row();
    row();
    expect(revoked).toEqual([]);
    gallery();
    expect(revoked).toEqual(['blob:1']);
    expect(sources.heldCount()).toBe(0);
    expect(fetchContent).toHaveBeenCalledTimes(1);
    expect(types).toEqual(['image/png']);
  });

  it('fetch a photo once for its card and lightbox, and let it go once the card is gone', async () => {
    const traffic = installFakeShell().serveAttachments({ att1: PNG });
    const { unmount } = renderInEnglish(<AttachmentView attachment={meta({ mime_type: 'image/png', filename: 'harbour.png' })} />);
    const image = await screen.findByRole('img', { name: 'harbour.png' });
    fireEvent.click(screen.getByTitle('Open Image'));
    const inLightbox = screen.getByRole('dialog', { name: 'harbour.png' }).querySelector('img');
    expect(inLightbox?.getAttribute('src')).toBe(image.getAttribute('src'));
    expect(traffic.fetched).toEqual(['att1']);
    expect(traffic.live()).toHaveLength(1);
    unmount();
    expect(traffic.live()).toEqual([]);
  });

  it('hold only what is near the screen: a card that leaves lets go, one that comes back fetches again', async () => {
    vi.stubGlobal('IntersectionObserver', FakeIntersectionObserver);
    const traffic = installFakeShell().serveAttachments({ att1: PNG });
    renderInEnglish(<AttachmentView attachment={meta({ mime_type: 'image/png' })} />);
    expect(traffic.fetched).toEqual([]);
    FakeIntersectionObserver.setNear(true);
    await screen.findByRole('img', { name: 'notes.txt' });
    FakeIntersectionObserver.setNear(false);
    expect(screen.queryByRole('img', { name: 'notes.txt' })).toBeNull();
    expect(traffic.live()).toEqual([]);
    FakeIntersectionObserver.setNear(true);
    await screen.findByRole('img', { name: 'notes.txt' });
    expect(traffic.fetched).toEqual(['att1', 'att1']);
  });

  it('a card gone before its content came aborts the fetch and keeps no URL', async () => {
    const shell = installFakeShell();
    const traffic = shell.serveAttachments({ att1: PNG });
    const release = shell.holdFetches();
    const { unmount } = renderInEnglish(<AttachmentView attachment={meta({ mime_type: 'audio/ogg' })} />);
    unmount();
    await act(async () => release());
    expect(traffic.fetched).toEqual(['att1']);
    expect(traffic.made).toEqual([]);
  });

  it('says in the page\'s words why a content is not shown, and fetches nothing still arriving or of another type', async () => {
    const traffic = installFakeShell().serveAttachments({ att1: 404, att4: 423, att5: 500 });
    const { i18n } = renderInEnglish(
      <>
        <AttachmentView attachment={meta({ mime_type: 'image/png' })} />
        <AttachmentView attachment={meta({ attachment_id: 'att2', mime_type: 'image/png', received_chunks: 1, total_chunks: 4 })} />
        <AttachmentView attachment={meta({ attachment_id: 'att3', mime_type: 'application/pdf' })} />
        <AttachmentView attachment={meta({ attachment_id: 'att4', mime_type: 'audio/ogg' })} />
        <AttachmentView attachment={meta({ attachment_id: 'att5', mime_type: 'image/png' })} />
      </>,
    );
    for (const key of ['rich.attachmentGone', 'rich.attachmentLocked', 'rich.attachmentUnreadable']) {
      await screen.findByText(i18n.t(key));
    }
    expect(screen.queryByText(/not found|att1/)).toBeNull();
    expect(screen.queryByTitle('Open Image')).toBeNull();
    expect(traffic.fetched.sort()).toEqual(['att1', 'att4', 'att5']);
  });

  it('show a photo the shell was too busy to read once it has room, never the refusal', async () => {
    const traffic = installFakeShell().serveAttachments({ att1: [503, 503, PNG] });
    renderInEnglish(<AttachmentView attachment={meta({ mime_type: 'image/png' })} />);
    await screen.findByRole('img', { name: 'notes.txt' }, { timeout: 5_000 });
    expect(traffic.fetched).toEqual(['att1', 'att1', 'att1']);
    expect(screen.queryByText(/./, { selector: '.status-inline' })).toBeNull();
  });

  it('ask again for a busy read after a pause that grows, and no more once let go', async () => {
    vi.useFakeTimers();
    try {
      const answers: ((refusal: string | null) => void)[] = [];
      const fetchContent = vi.fn(
        (_id: string, _signal: AbortSignal) =>
          new Promise<Blob>((resolve, reject) =>
            answers.push((refusal) => (refusal === null ? resolve(new Blob([PNG])) : reject(refusal))),
          ),
      );
      const sources = createAttachmentSources(fetchContent, { create: () => 'blob:1', revoke: () => {} });
      const changed = vi.fn();
      const release = sources.hold('att1', 'image/png', changed);
      const refuse = async (refusal: string | null) => {
        await vi.advanceTimersByTimeAsync(0);
        answers.at(-1)!(refusal);
        await vi.advanceTimersByTimeAsync(0);
      };
      await refuse('busy');
      await vi.advanceTimersByTimeAsync(BUSY_RETRY_FIRST_MS - 1);
      expect(fetchContent).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(fetchContent).toHaveBeenCalledTimes(2);
      await refuse('busy');
      await vi.advanceTimersByTimeAsync(2 * BUSY_RETRY_FIRST_MS);
      expect(fetchContent).toHaveBeenCalledTimes(3);
      expect(sources.state('att1')).toEqual({ url: null, problem: null });
      expect(changed).not.toHaveBeenCalled();
      await refuse(null);
      expect(sources.state('att1')).toEqual({ url: 'blob:1', problem: null });

      const other = sources.hold('att2', 'image/png', changed);
      await refuse('busy');
      other();
      await vi.advanceTimersByTimeAsync(BUSY_RETRY_LAST_MS);
      expect(fetchContent).toHaveBeenCalledTimes(4);
      release();
    } finally {
      vi.useRealTimers();
    }
  });
});
