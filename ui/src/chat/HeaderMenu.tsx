import type { ReactNode } from 'react';
import { MoreVertical, type LucideIcon } from 'lucide-react';

/** The ⋮ button of a pane header and the menu it opens below itself. */
export function HeaderMenu(props: { label: string; open: boolean; onToggle: () => void; className?: string; children: ReactNode }) {
  return (
    <span className={`header-menu-wrap${props.className ? ` ${props.className}` : ''}`}>
      <button type="button" className="quor-icon-btn" title={props.label} aria-label={props.label} aria-expanded={props.open} onClick={props.onToggle}>
        <MoreVertical size={17} aria-hidden="true" />
      </button>
      {props.open && (
        <div className="header-menu-popover" role="menu">
          {props.children}
        </div>
      )}
    </span>
  );
}

/**
 * One entry of a header menu. `foldedOnly` marks the entries that stand in for header buttons a
 * narrow pane folds away: the stylesheet shows them only while those buttons are hidden.
 */
export function HeaderMenuItem(props: {
  label: string;
  onSelect: () => void;
  icon?: LucideIcon;
  danger?: boolean;
  disabled?: boolean;
  /** A toggle: its state is announced, and shown by the accent colour. */
  pressed?: boolean;
  foldedOnly?: boolean;
}) {
  const { icon: Icon } = props;
  const classes = ['header-menu-item'];
  if (props.danger) classes.push('danger');
  if (props.pressed) classes.push('is-active');
  if (props.foldedOnly) classes.push('folded-only');
  return (
    <button
      type="button"
      role={props.pressed === undefined ? 'menuitem' : 'menuitemcheckbox'}
      aria-checked={props.pressed}
      className={classes.join(' ')}
      disabled={props.disabled}
      onClick={props.onSelect}
    >
      {Icon && <Icon size={15} aria-hidden="true" />}
      {props.label}
    </button>
  );
}
