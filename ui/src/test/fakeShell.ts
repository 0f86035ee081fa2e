import { vi } from 'vitest';
import { ATTACHMENT_ROUTE, type ShellPageObject } from '../native/shell';

/** One answer of the shell's attachment route: the content, or a refusal's status. */
type Answer = Uint8Array | number;

/** What the page fetched of attachment contents, and the object URLs it made and revoked. */
export interface AttachmentTraffic {
  fetched: string[];
  made: string[];
  revoked: string[];
  /** Made and not revoked. */
  live(): string[];
}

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
  requestHeaders?: Record<string, string>;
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

  /**
   * Serves attachment contents on the shell's route as the program does: bytes for the ids given
   * them, a refusal (its status, with a text the page must not show) for those given a status,
   * 404 for any other id; a list answers its items in turn, its last for ever after. A fetch waits
   * while `holdFetches` holds it.
   */
  serveAttachments(contents: Record<string, Answer | readonly Answer[]>): AttachmentTraffic {
    const traffic: AttachmentTraffic = {
      fetched: [],
      made: [],
      revoked: [],
      live: () => traffic.made.filter((url) => !traffic.revoked.includes(url)),
    };
    vi.stubGlobal('fetch', async (input: string, init?: RequestInit) => {
      const id = decodeURIComponent(String(input).slice(ATTACHMENT_ROUTE.length));
      const asked = traffic.fetched.filter((fetched) => fetched === id).length;
      traffic.fetched.push(id);
      await this.fetchGate;
      if (init?.signal?.aborted) throw new DOMException('The operation was aborted.', 'AbortError');
      const given = contents[id] ?? 404;
      const answers: readonly Answer[] = typeof given === 'number' || given instanceof Uint8Array ? [given] : given;
      const content = answers[Math.min(asked, answers.length - 1)]!;
      return typeof content === 'number'
        ? new Response(`invalid workspace operation: Attachment ${id} not found`, { status: content })
        : new Response(content.slice());
    });
    let next = 0;
    vi.stubGlobal(
      'URL',
      class extends URL {
        static override createObjectURL(): string {
          const url = `blob:test/${(next += 1)}`;
          traffic.made.push(url);
          return url;
        }
        static override revokeObjectURL(url: string): void {
          traffic.revoked.push(url);
        }
      },
    );
    return traffic;
  }

  private fetchGate: Promise<void> = Promise.resolve();

  /** Holds every attachment fetch until the returned function is called. */
  holdFetches(): () => void {
    let release = () => {};
    this.fetchGate = new Promise<void>((done) => (release = done));
    return () => {
      this.fetchGate = Promise.resolve();
      release();
    };
  }
}

/** Installs a fresh fake as the shell's page object (the test set-up removes it after each test). */
export function installFakeShell(): FakeShell {
  const shell = new FakeShell();
  (window as unknown as { __QUORVANE__: ShellPageObject }).__QUORVANE__ = shell;
  return shell;
}
