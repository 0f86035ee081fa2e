import { fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { MessageMarkup } from './MessageMarkup';
import { splitSegments, tokenizeInline } from './markupGrammar';
import { installFakeShell } from '../test/fakeShell';
import { HOSTILE_TEXT, expectShownAsText } from '../test/hostile';
import { renderInEnglish } from '../test/renderPage';

describe('code fences', () => {
  it.each([
    ['```js\nconst a = 1;\n```', [{ kind: 'code', offset: 0, language: 'js', content: 'const a = 1;' }]],
    ['```js```', [{ kind: 'code', offset: 0, language: 'js', content: '' }]],
    [
      'a ```x``` b',
      [
        { kind: 'text', offset: 0, content: 'a ' },
        { kind: 'code', offset: 2, language: 'x', content: '' },
        { kind: 'text', offset: 9, content: ' b' },
      ],
    ],
    ['open ``` only', [{ kind: 'text', offset: 0, content: 'open ``` only' }]],
  ])('%j', (body, segments) => {
    expect(splitSegments(body)).toEqual(segments);
  });
});

describe('inline tokens', () => {
  const kinds = (text: string) => tokenizeInline(text).map((t) => (t.kind === 'link' ? `link:${t.url}|${t.trailing}` : `${t.kind}:${t.text}`));
  it.each([
    ['**bold**', ['bold:bold']],
    ['*it*', ['italic:it']],
    ['***w***', ['plain:*', 'bold:w', 'plain:*']],
    ['|a| ||s|x||', ['plain:|a| ||s|x||']],
    ['||secret||', ['spoiler:secret']],
    ['~~gone~~ `c`', ['strike:gone', 'plain: ', 'code:c']],
    ['see https://a.example/x?!', ['plain:see ', 'link:https://a.example/x|?!']],
    ['(http://a.example)', ['plain:(', 'link:http://a.example|', 'plain:)']],
    ['@a and me@host.example', ['plain:@a and me', 'mention:@host.example']],
    [`@${'x'.repeat(30)}`, [`mention:@${'x'.repeat(28)}`, 'plain:xx']],
    ['**a\nb**', ['plain:**a\nb**']],
  ])('%j', (text, expected) => {
    expect(kinds(text)).toEqual(expected);
  });
});

describe('message markup', () => {
  it('renders peer text as text, in every token kind', () => {
    const { container } = renderInEnglish(
      <MessageMarkup text={`${HOSTILE_TEXT} **${HOSTILE_TEXT}** ||${HOSTILE_TEXT}||\n\`\`\`html\n${HOSTILE_TEXT}\n\`\`\``} />,
    );
    expectShownAsText(container);
    expect(container.querySelectorAll('strong, .md-spoiler, pre')).toHaveLength(3);
  });

  it('shows code blocks literally with their language, or "code"', () => {
    const { container } = renderInEnglish(<MessageMarkup text={'```\n**x**\n```'} />);
    expect(container.querySelector('.md-code-head')?.textContent).toBe('code');
    expect(container.querySelector('pre')?.textContent).toBe('**x**');
  });

  it('opens links through the shell and never navigates the page', () => {
    const shell = installFakeShell();
    renderInEnglish(<MessageMarkup text="go https://a.example/p." />);
    const link = screen.getByRole('link', { name: 'https://a.example/p' });
    expect(link.getAttribute('rel')).toBe('noopener noreferrer');
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(shell.openedUrls).toEqual(['https://a.example/p']);
  });

  it('reveals and hides a spoiler', () => {
    renderInEnglish(<MessageMarkup text="||plot||" />);
    const spoiler = screen.getByRole('button', { name: 'plot' });
    expect(spoiler.getAttribute('title')).toBe('Click to reveal spoiler');
    fireEvent.click(spoiler);
    expect(spoiler.getAttribute('aria-expanded')).toBe('true');
    expect(spoiler.className).toContain('is-revealed');
    fireEvent.click(spoiler);
    expect(spoiler.getAttribute('aria-expanded')).toBe('false');
  });

  it('draws nothing for an empty body', () => {
    const { container } = renderInEnglish(<MessageMarkup text="" />);
    expect(container.innerHTML).toBe('');
  });
});
