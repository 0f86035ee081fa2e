import { fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { MediaGallery } from './MediaGallery';
import { buildGalleryLists } from './galleryItems';
import type { AttachmentMeta } from '../native/types';
import { installFakeShell } from '../test/fakeShell';
import { HOSTILE_TEXT, expectShownAsText } from '../test/hostile';
import { message, ownCallLog } from '../test/records';
import { renderInEnglish } from '../test/renderPage';

const image: AttachmentMeta = {
  attachment_id: 'a', filename: 'cat.png', mime_type: 'image/png', size_bytes: 10, sha256_hex: 'ff',
  preview_data_url: null, received_chunks: 1, total_chunks: 1,
};

describe('gallery lists', () => {
  it('collects one image and two links of one message, newest first, skipping deleted and call rows', () => {
    const lists = buildGalleryLists([
      message({ id: 'old', text: 'see https://a.example/x.', attachment: image }),
      message({ id: 'gone', text: 'https://b.example', is_deleted: true, attachment: image }),
      ownCallLog({ id: 'call', text: '::quorcall::{"duration":1,"media":"audio","outcome":"https://c.example"}' }),
      message({ id: 'new', text: 'https://d.example/"q" and [https://e.example/p]' }),
    ]);
    expect(lists.images.map((i) => i.msgId)).toEqual(['old']);
    expect(lists.links.map((l) => [l.msgId, l.url])).toEqual([
      ['new', 'https://d.example/'],
      ['new', 'https://e.example/p'],
      ['old', 'https://a.example/x'],
    ]);
  });

  it("lists a link in a peer's text shaped like a call record as text, with that text as snippet", () => {
    const text = '::quorcall::{"duration":0,"media":"audio","outcome":"https://c.example"}';
    const lists = buildGalleryLists([message({ text })]);
    expect(lists.links).toMatchObject([{ url: 'https://c.example', snippet: text.slice(0, 96) }]);
  });

  it('lists a link in a poll option with the poll preview as snippet', () => {
    const lists = buildGalleryLists([message({ text: '::quorpoll::{"q":"Which?","o":["https://a.example","b"]}' })]);
    expect(lists.links).toMatchObject([{ url: 'https://a.example', snippet: '📊 Which?' }]);
  });
});

describe('media gallery', () => {
  it('counts every tab, opens links through the shell and jumps to a message', () => {
    const shell = installFakeShell();
    const onClose = vi.fn();
    const onJump = vi.fn();
    renderInEnglish(
      <MediaGallery
        open
        title={HOSTILE_TEXT}
        messages={[message({ id: 'm', text: `${HOSTILE_TEXT} https://a.example/`, attachment: { ...image, filename: HOSTILE_TEXT } })]}
        onClose={onClose}
        onJumpToMessage={onJump}
      />,
    );
    expect(screen.getByRole('tab', { name: /Images \(1\)/ })).toBeTruthy();
    expect(screen.getByRole('tab', { name: /Links \(1\)/ })).toBeTruthy();
    expect(screen.getByRole('tab', { name: /Voice \(0\)/ })).toBeTruthy();
    expectShownAsText();
    fireEvent.click(screen.getByRole('tab', { name: /Links/ }));
    fireEvent.click(screen.getByRole('link', { name: 'https://a.example/' }));
    expect(shell.openedUrls).toEqual(['https://a.example/']);
    fireEvent.click(screen.getByRole('button', { name: 'Jump to Message' }));
    expect(onClose).toHaveBeenCalled();
    expect(onJump).toHaveBeenCalledWith('m');
  });
});
