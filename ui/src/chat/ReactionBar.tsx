import { useState } from 'react';
import { SmilePlus } from 'lucide-react';
import type { ReactionSummary } from '../native/types';
import { isPollVote } from '../polls/inBand';
import { useRowLabels } from './rowLabels';

export const QUICK_REACTION_EMOJIS = ['👍', '❤️', '🔥', '🎉', '👀', '✅'] as const;

/** A message's emoji reactions (poll votes left out) and the quick picker. */
export function ReactionBar({ reactions, onToggle }: { reactions: ReactionSummary[]; onToggle: (emoji: string) => void }) {
  const labels = useRowLabels();
  const [picking, setPicking] = useState(false);
  return (
    <div className="reaction-bar">
      {reactions
        .filter((r) => !isPollVote(r.emoji))
        .map((r) => (
          <button
            key={r.emoji}
            type="button"
            className={`reaction-pill${r.reacted_by_me ? ' is-mine' : ''}`}
            aria-pressed={r.reacted_by_me}
            onClick={() => onToggle(r.emoji)}
          >
            {r.emoji} {r.count}
          </button>
        ))}
      <span className="reaction-picker-wrap">
        <button
          type="button"
          className="reaction-add-btn"
          style={{ borderRadius: '50%' }}
          title={labels.addReaction}
          aria-label={labels.addReaction}
          aria-expanded={picking}
          onClick={() => setPicking((p) => !p)}
        >
          <SmilePlus size={14} aria-hidden="true" />
        </button>
        {picking && (
          <span className="reaction-popover" role="menu">
            {QUICK_REACTION_EMOJIS.map((emoji) => (
              <button
                key={emoji}
                type="button"
                role="menuitem"
                className="reaction-pick-btn"
                onClick={() => {
                  setPicking(false);
                  onToggle(emoji);
                }}
              >
                {emoji}
              </button>
            ))}
          </span>
        )}
      </span>
    </div>
  );
}
