import { useState } from 'react';
import { BarChart3, Check } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { ReactionSummary } from '../native/types';
import { pollVoteEmoji, tallyPoll, type PollSpec } from './inBand';

/** A poll with its live tally; a click votes, or withdraws one's own vote. */
export function PollCard(props: { poll: PollSpec; reactions: ReactionSummary[]; onToggleVote: (emoji: string) => Promise<void> }) {
  const { poll, reactions, onToggleVote } = props;
  const { t } = useTranslation();
  const [applying, setApplying] = useState<number | null>(null);
  const tally = tallyPoll(poll, reactions);

  const vote = async (index: number) => {
    if (applying !== null) return;
    setApplying(index);
    try {
      if (!poll.allowMultiple) {
        for (const mine of tally.myIndices) if (mine !== index) await onToggleVote(pollVoteEmoji(mine));
      }
      await onToggleVote(pollVoteEmoji(index));
    } catch {
      // a failed vote leaves the card as the store has it
    } finally {
      setApplying(null);
    }
  };

  return (
    <div className="poll-card">
      <div className="poll-header">
        <span className="quor-pill accent">
          <BarChart3 size={12} aria-hidden="true" />
          {poll.allowMultiple ? t('v7.pollMultiBadge') : t('v7.pollSingleBadge')}
        </span>
        <span style={{ fontSize: 11.5 }}>{t('v7.pollVotesCount', { count: tally.totalVotes })}</span>
      </div>
      <div className="poll-question">{poll.question}</div>
      <div className="poll-options">
        {tally.options.map((option) => (
          <button
            key={option.index}
            type="button"
            className={`poll-option-btn${option.votedByMe ? ' is-voted' : ''}`}
            aria-pressed={option.votedByMe}
            disabled={applying !== null}
            onClick={() => void vote(option.index)}
          >
            <span className="poll-option-fill" style={{ width: `${option.percent}%` }} aria-hidden="true" />
            <span className={`poll-check-dot${option.votedByMe ? ' is-voted' : ''}`} aria-hidden="true">
              {option.votedByMe && <Check size={10} />}
            </span>
            <span className="poll-option-label">{option.label}</span>
            <span className="poll-option-stat mono">
              {option.count} ({option.percent}%)
            </span>
          </button>
        ))}
      </div>
    </div>
  );
}
