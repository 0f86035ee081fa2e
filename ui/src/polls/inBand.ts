// Polls and call records travel as ordinary message texts behind a fixed marker.
import type { ContactRecord, ReactionSummary } from '../native/types';

export const POLL_MARKER = '::quorpoll::';
export const POLL_VOTE_PREFIX = '__poll:';
export const CALL_LOG_MARKER = '::quorcall::';
/** The proof protocol only this device's own call records carry. */
export const CALL_LOG_PROTOCOL = 'WebRTC DTLS-SRTP + Signal Double Ratchet';
/** The proof protocol of this device's notice that a contact's message could not be read. */
export const UNREADABLE_NOTICE_PROTOCOL = 'Unreadable envelope';
/** The proof protocol of an own queued message not sealed for the contact yet. */
export const AWAITING_SEAL_PROTOCOL = 'Not sealed yet';

/** Whether the row is this device's notice of a message it could not read (never a peer's text). */
export function isUnreadableNotice(m: CallLogSource): boolean {
  return m.transport === 'local' && m.proof?.protocol === UNREADABLE_NOTICE_PROTOCOL;
}

export const MAX_POLL_OPTIONS = 6;

export interface PollSpec {
  question: string;
  options: string[];
  allowMultiple: boolean;
}

export interface PollTally {
  options: { index: number; label: string; count: number; percent: number; votedByMe: boolean }[];
  totalVotes: number;
  myIndices: number[];
}

export interface CallLogEntry {
  media: 'audio' | 'video';
  outcome: string;
  durationSecs: number;
}

export function buildPollText(spec: PollSpec): string {
  const options = spec.options.map((o) => o.trim()).filter((o) => o !== '');
  return POLL_MARKER + JSON.stringify({ q: spec.question.trim(), o: options, m: spec.allowMultiple === true });
}

function parseMarked(text: string, marker: string): unknown {
  if (!text.startsWith(marker)) return undefined;
  try {
    return JSON.parse(text.slice(marker.length)) as unknown;
  } catch {
    return undefined;
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function parsePoll(text: string): PollSpec | null {
  const body = parseMarked(text, POLL_MARKER);
  if (!isRecord(body) || typeof body.q !== 'string' || body.q.trim() === '' || !Array.isArray(body.o)) return null;
  const options = body.o.filter((o): o is string => typeof o === 'string' && o.trim() !== '').map((o) => o.trim());
  if (options.length < 2) return null;
  return { question: body.q.trim(), options: options.slice(0, MAX_POLL_OPTIONS), allowMultiple: Boolean(body.m) };
}

export const isPollVote = (emoji: string) => emoji.startsWith(POLL_VOTE_PREFIX);
export const pollVoteEmoji = (index: number) => `${POLL_VOTE_PREFIX}${index}`;

export function tallyPoll(poll: PollSpec, reactions: readonly ReactionSummary[]): PollTally {
  const counts = poll.options.map(() => 0);
  const mine = new Set<number>();
  for (const reaction of reactions) {
    if (!isPollVote(reaction.emoji)) continue;
    const suffix = reaction.emoji.slice(POLL_VOTE_PREFIX.length);
    const index = /^\d+$/.test(suffix) ? Number(suffix) : -1;
    if (index < 0 || index >= counts.length) continue;
    counts[index] = reaction.count;
    if (reaction.reacted_by_me) mine.add(index);
  }
  const totalVotes = counts.reduce((a, b) => a + b, 0);
  return {
    options: poll.options.map((label, index) => ({
      index,
      label,
      count: counts[index]!,
      percent: totalVotes === 0 ? 0 : Math.round((counts[index]! / totalVotes) * 100),
      votedByMe: mine.has(index),
    })),
    totalVotes,
    myIndices: [...mine].sort((a, b) => a - b),
  };
}

export function parseCallLog(text: string): CallLogEntry | null {
  const body = parseMarked(text, CALL_LOG_MARKER);
  if (!isRecord(body)) return null;
  const duration = body.duration;
  return {
    media: body.media === 'video' ? 'video' : 'audio',
    outcome: typeof body.outcome === 'string' ? body.outcome : 'completed',
    durationSecs: typeof duration === 'number' && Number.isFinite(duration) ? Math.max(0, duration) : 0,
  };
}

/** A message as far as telling a call record apart needs; workspace posts carry no transport. */
export interface CallLogSource {
  text: string;
  transport?: string;
  proof?: { protocol: string };
}

/**
 * The call record a stored message holds: only one this device wrote itself. A peer's text that
 * merely looks like one stays text.
 */
export function callLogOf(m: CallLogSource): CallLogEntry | null {
  if (m.transport !== 'local' || m.proof?.protocol !== CALL_LOG_PROTOCOL) return null;
  return parseCallLog(m.text);
}

/** Minutes and seconds, each at least two digits; minutes are not capped. */
export function formatClock(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(whole / 60)).padStart(2, '0')}:${String(whole % 60).padStart(2, '0')}`;
}

/**
 * The one-line text every list shows for a message body. Text alone never makes a call record: a
 * peer can send one that looks like it, so call records are shown only where the native side says so.
 */
export function messagePreviewText(text: string | null | undefined): string {
  if (!text) return '';
  const poll = parsePoll(text);
  return poll ? `📊 ${poll.question}` : text;
}

/** The one-line text of this device's own call record. */
function callLogPreviewText(call: CallLogEntry): string {
  return `${call.media === 'video' ? '📹' : '📞'} ${call.outcome === 'completed' ? formatClock(call.durationSecs) : call.outcome}`;
}

/** The preview of a conversation's newest message, as the native contact summary describes it. */
export function lastMessagePreviewText(contact: Pick<ContactRecord, 'last_message_preview' | 'last_message_kind'>): string {
  const call = contact.last_message_kind === 'call' ? parseCallLog(contact.last_message_preview ?? '') : null;
  return call ? callLogPreviewText(call) : messagePreviewText(contact.last_message_preview);
}
