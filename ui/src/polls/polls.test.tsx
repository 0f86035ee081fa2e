import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { CallLogCard } from './CallLogCard';
import { CreatePollDialog } from './CreatePollDialog';
import { PollCard } from './PollCard';
import { buildPollText, formatClock, lastMessagePreviewText, messagePreviewText, parseCallLog, parsePoll, tallyPoll, type PollSpec } from './inBand';
import type { ReactionSummary } from '../native/types';
import { HOSTILE_TEXT, expectShownAsText } from '../test/hostile';
import { renderInEnglish } from '../test/renderPage';

const vote = (emoji: string, count: number, mine = false): ReactionSummary => ({ emoji, count, peer_ids: [], reacted_by_me: mine });
const poll = (options: string[], allowMultiple = false): PollSpec => ({ question: 'Lunch?', options, allowMultiple });

describe('poll texts', () => {
  it('round-trip, trimming and dropping blank options', () => {
    const text = buildPollText({ question: ' Lunch? ', options: [' a ', ' ', 'b'], allowMultiple: true });
    expect(text).toBe('::quorpoll::{"q":"Lunch?","o":["a","b"],"m":true}');
    expect(parsePoll(text)).toEqual({ question: 'Lunch?', options: ['a', 'b'], allowMultiple: true });
  });

  it.each([
    ['::quorpoll::{"q":"Q","o":["1","2","3","4","5","6","7"]}', 6],
    ['::quorpoll::{"q":"Q","o":["1"," "]}', null],
    ['::quorpoll::{"q":" ","o":["1","2"]}', null],
    ['::quorpoll::{not json', null],
    ['hello', null],
  ])('%s gives %s options', (text, count) => {
    expect(parsePoll(text)?.options.length ?? null).toBe(count);
  });

  it('count only valid vote indexes, as votes not voters', () => {
    const tally = tallyPoll(poll(['a', 'b', 'c'], true), [
      vote('__poll:0', 2, true),
      vote('__poll:2', 1, true),
      vote('__poll:3', 9),
      vote('__poll:-1', 9),
      vote('__poll:x', 9),
      vote('👍', 4),
    ]);
    expect(tally.totalVotes).toBe(3);
    expect(tally.options.map((o) => o.percent)).toEqual([67, 0, 33]);
    expect(tally.myIndices).toEqual([0, 2]);
    expect(tallyPoll(poll(['a', 'b']), []).options.map((o) => [o.count, o.percent])).toEqual([[0, 0], [0, 0]]);
  });
});

describe('call-log texts and previews', () => {
  it('reads call records leniently', () => {
    expect(parseCallLog('::quorcall::{"duration":75,"media":"video","outcome":"completed"}')).toEqual({
      media: 'video',
      outcome: 'completed',
      durationSecs: 75,
    });
    expect(parseCallLog('::quorcall::{"duration":-4,"media":"x"}')).toEqual({ media: 'audio', outcome: 'completed', durationSecs: 0 });
    expect(parseCallLog('::quorcall::[')).toBeNull();
  });

  it.each([
    ['', ''],
    ['::quorpoll::{"q":"Lunch?","o":["a","b"]}', '📊 Lunch?'],
    ['::quorcall::{"duration":75,"media":"audio","outcome":"completed"}', '::quorcall::{"duration":75,"media":"audio","outcome":"completed"}'],
    ['plain', 'plain'],
  ])('preview of %j is %j', (text, preview) => expect(messagePreviewText(text)).toBe(preview));

  it.each([
    ['call', '::quorcall::{"duration":75,"media":"audio","outcome":"completed"}', '📞 01:15'],
    ['call', '::quorcall::{"duration":0,"media":"video","outcome":"missed"}', '📹 missed'],
    ['text', '::quorcall::{"duration":0,"media":"audio","outcome":"completed"}', '::quorcall::{"duration":0,"media":"audio","outcome":"completed"}'],
  ] as const)('a newest message of kind %s reading %j previews as %j', (kind, text, preview) =>
    expect(lastMessagePreviewText({ last_message_kind: kind, last_message_preview: text })).toBe(preview),
  );

  it('formats clocks without capping minutes', () => {
    expect(formatClock(6_000)).toBe('100:00');
    expect(formatClock(5)).toBe('00:05');
  });

  it('shows a known outcome text, else the raw outcome', () => {
    const { rerender } = renderInEnglish(
      <CallLogCard entry={{ media: 'audio', outcome: 'missed', durationSecs: 0 }} canCallBack={false} callBackDisabled onCallBack={() => {}} />,
    );
    expect(screen.getByText('Missed call')).toBeTruthy();
    rerender(<CallLogCard entry={{ media: 'audio', outcome: 'dropped', durationSecs: 0 }} canCallBack callBackDisabled={false} onCallBack={() => {}} />);
    expect(screen.getByText('dropped')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Call Back' })).toBeTruthy();
  });
});

describe('poll card', () => {
  it('withdraws the other own vote first in a single-choice poll', async () => {
    const onToggleVote = vi.fn(() => Promise.resolve());
    renderInEnglish(<PollCard poll={poll(['a', 'b', 'c'])} reactions={[vote('__poll:0', 1, true)]} onToggleVote={onToggleVote} />);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: /^c/ })));
    expect(onToggleVote.mock.calls).toEqual([['__poll:0'], ['__poll:2']]);
  });

  it('shows hostile questions and options as text', () => {
    renderInEnglish(<PollCard poll={{ question: HOSTILE_TEXT, options: [HOSTILE_TEXT, 'b'], allowMultiple: true }} reactions={[]} onToggleVote={vi.fn()} />);
    expectShownAsText();
  });
});

describe('poll dialog', () => {
  it('sends a valid poll, limits rows to two through six and resets on close', async () => {
    const onSubmitPoll = vi.fn(() => Promise.resolve());
    const onClose = vi.fn();
    renderInEnglish(<CreatePollDialog open onClose={onClose} onSubmitPoll={onSubmitPoll} />);
    const send = screen.getByRole('button', { name: 'Send Poll' }) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    for (let i = 0; i < 4; i += 1) fireEvent.click(screen.getByRole('button', { name: 'Add Option' }));
    expect(screen.queryByRole('button', { name: 'Add Option' })).toBeNull();
    fireEvent.change(screen.getByLabelText('Question'), { target: { value: ' Where? ' } });
    fireEvent.change(screen.getByLabelText('Option 1'), { target: { value: 'Here' } });
    fireEvent.change(screen.getByLabelText('Option 6'), { target: { value: 'There' } });
    expect(send.disabled).toBe(false);
    await act(async () => fireEvent.click(send));
    expect(onSubmitPoll).toHaveBeenCalledWith('::quorpoll::{"q":"Where?","o":["Here","There"],"m":false}');
    expect(onClose).toHaveBeenCalled();
    expect((screen.getByLabelText('Question') as HTMLInputElement).value).toBe('');
    expect(screen.getAllByRole('textbox')).toHaveLength(3);
  });

  it('refuses a poll too long for one message before sending, in the page\'s language', async () => {
    const onSubmitPoll = vi.fn(() => Promise.resolve());
    const onClose = vi.fn();
    const { i18n } = renderInEnglish(<CreatePollDialog open onClose={onClose} onSubmitPoll={onSubmitPoll} />);
    const fill = (question: string) => {
      fireEvent.change(screen.getByLabelText('Question'), { target: { value: question } });
      fireEvent.change(screen.getByLabelText('Option 1'), { target: { value: 'yes' } });
      fireEvent.change(screen.getByLabelText('Option 2'), { target: { value: 'no' } });
    };
    fill('a'.repeat(145_000));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Send Poll' })));
    expect(onSubmitPoll).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toBe(i18n.getFixedT('en')('v7.pollTooLong'));

    await act(async () => void (await i18n.changeLanguage('tr')));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: i18n.getFixedT('tr')('v7.sendPollBtn') })));
    expect(screen.getByRole('alert').textContent).toBe(i18n.getFixedT('tr')('v7.pollTooLong'));
    expect(onSubmitPoll).not.toHaveBeenCalled();
  });

  it('a workspace poll has a post\'s room, and the program\'s own refusal reads in the page\'s language', async () => {
    const refusal = 'invalid workspace operation: Message is too long to send: up to 24,000 characters always fit in one message; send longer text as a file';
    const onSubmitPoll = vi.fn(() => Promise.reject(refusal));
    const { i18n } = renderInEnglish(<CreatePollDialog open onClose={vi.fn()} onSubmitPoll={onSubmitPoll} textBound={107_520} />);
    fireEvent.change(screen.getByLabelText('Question'), { target: { value: 'a'.repeat(110_000) } });
    fireEvent.change(screen.getByLabelText('Option 1'), { target: { value: 'yes' } });
    fireEvent.change(screen.getByLabelText('Option 2'), { target: { value: 'no' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Send Poll' })));
    expect(onSubmitPoll).not.toHaveBeenCalled();
    fireEvent.change(screen.getByLabelText('Question'), { target: { value: 'a'.repeat(100_000) } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Send Poll' })));
    expect(onSubmitPoll).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('alert').textContent).toBe(i18n.getFixedT('en')('v7.pollTooLong'));
  });

  it('keeps the dialog open with the failure text', async () => {
    const onClose = vi.fn();
    renderInEnglish(<CreatePollDialog open onClose={onClose} onSubmitPoll={() => Promise.reject('no pre-key bundle')} />);
    fireEvent.change(screen.getByLabelText('Question'), { target: { value: 'Q' } });
    fireEvent.change(screen.getByLabelText('Option 1'), { target: { value: 'a' } });
    fireEvent.change(screen.getByLabelText('Option 2'), { target: { value: 'b' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Send Poll' })));
    expect(screen.getByRole('alert').textContent).toBe('no pre-key bundle');
    expect(onClose).not.toHaveBeenCalled();
  });
});
