import type { ReactNode } from 'react';

/** A row of tabs; the chosen one is marked active and selected. */
export function TabRow<T extends string>(props: { tabs: readonly { id: T; content: ReactNode }[]; current: T; onChoose: (id: T) => void }) {
  return (
    <div className="tabs-row" role="tablist">
      {props.tabs.map(({ id, content }) => (
        <button
          key={id}
          type="button"
          role="tab"
          aria-selected={props.current === id}
          className={`tab-btn${props.current === id ? ' is-active' : ''}`}
          onClick={() => props.onChoose(id)}
        >
          {content}
        </button>
      ))}
    </div>
  );
}
