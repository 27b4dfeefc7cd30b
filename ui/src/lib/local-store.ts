// The page's local storage, which a webview may refuse (private mode, a broken profile): a read
// that cannot be made yields the caller's default, and a write that cannot be made is dropped.

export type StorageSource = () => Storage | null | undefined;

const windowStorage: StorageSource = () => globalThis.localStorage;

export class LocalStore {
  constructor(private readonly source: StorageSource = windowStorage) {}

  /** The stored text, or `fallback` when absent or unreadable. */
  get(key: string, fallback: string): string;
  get(key: string, fallback?: null): string | null;
  get(key: string, fallback: string | null = null): string | null {
    const value = this.read(key);
    return typeof value === 'string' ? value : fallback;
  }

  /** The stored text, null when absent, undefined when the storage cannot be read. */
  read(key: string): string | null | undefined {
    try {
      const storage = this.source();
      if (!storage) return undefined;
      return storage.getItem(key);
    } catch {
      return undefined;
    }
  }

  set(key: string, value: string): void {
    try {
      this.source()?.setItem(key, value);
    } catch {
      // Dropped: the page goes on with its own state.
    }
  }
}

export const localStore = new LocalStore();
