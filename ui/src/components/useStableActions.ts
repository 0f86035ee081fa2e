import { useRef } from 'react';

/**
 * One object for the component's whole life whose methods call the latest render's callbacks, so
 * memoised children that receive it do not render again just because their parent did.
 */
export function useStableActions<T extends { [K in keyof T]: (...args: never[]) => unknown }>(latest: T): T {
  const current = useRef(latest);
  current.current = latest;
  const stable = useRef<T | null>(null);
  stable.current ??= Object.fromEntries(
    Object.keys(latest).map((name) => [name, (...args: never[]) => current.current[name as keyof T](...args)]),
  ) as T;
  return stable.current;
}
