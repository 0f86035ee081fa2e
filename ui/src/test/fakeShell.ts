import type { ShellPageObject } from '../native/shell';

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** A page object that records every call and answers commands from a table. */
export class FakeShell implements ShellPageObject {
  readonly calls: RecordedCall[] = [];
  readonly titles: string[] = [];
  readonly openedUrls: string[] = [];
  readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  answers: Record<string, unknown> = {};
  failures: Record<string, string> = {};
  openDialogAnswer: string | string[] | null = null;
  saveDialogAnswer: string | null = null;
  private readonly held = new Map<string, Promise<void>>();

  invoke(cmd: string, args: object): Promise<unknown> {
    this.calls.push({ cmd, args: { ...(args as Record<string, unknown>) } });
    const answer = () => {
      const failure = this.failures[cmd];
      if (failure !== undefined) return Promise.reject(failure);
      const found = this.answers[cmd];
      return Promise.resolve(typeof found === 'function' ? found(args) : cmd in this.answers ? found : null);
    };
    const gate = this.held.get(cmd);
    return gate ? gate.then(answer) : answer();
  }

  /** Holds the answers to `cmd` (as a slow network would) until the returned function is called. */
  hold(cmd: string): () => void {
    let release = () => {};
    this.held.set(cmd, new Promise<void>((done) => (release = done)));
    return () => {
      this.held.delete(cmd);
      release();
    };
  }

  listen(event: string, cb: (payload: unknown) => void): Promise<() => void> {
    const set = this.listeners.get(event) ?? new Set();
    set.add(cb);
    this.listeners.set(event, set);
    return Promise.resolve(() => {
      set.delete(cb);
    });
  }

  emit(event: string, payload?: unknown): void {
    for (const cb of this.listeners.get(event) ?? []) cb(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  setTitle(title: string): Promise<void> {
    this.titles.push(title);
    return Promise.resolve();
  }

  openFileDialog(): Promise<string | string[] | null> {
    return Promise.resolve(this.openDialogAnswer);
  }

  saveFileDialog(): Promise<string | null> {
    return Promise.resolve(this.saveDialogAnswer);
  }

  openUrl(url: string): Promise<void> {
    this.openedUrls.push(url);
    return Promise.resolve();
  }
}

/** Installs a fresh fake as the shell's page object (the test set-up removes it after each test). */
export function installFakeShell(): FakeShell {
  const shell = new FakeShell();
  (window as unknown as { __QUORVANE__: ShellPageObject }).__QUORVANE__ = shell;
  return shell;
}
