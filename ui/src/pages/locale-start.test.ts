import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

// The pages' language start-up against a program that holds one stored `locale`.
const program = vi.hoisted(() => ({
  stored: '' as string,
  refuseStore: false,
  stores: [] as unknown[],
  handlers: new Map<string, (e: { payload: unknown }) => void>(),
}));

vi.mock('../lib/ipc', () => ({
  isInsideProgram: () => true,
  Channel: class {},
  invoke: vi.fn(async (cmd: string, args?: { key: string; value: string }) => {
    if (cmd === 'get_preferences') return { locale: program.stored };
    if (cmd === 'update_preference') {
      if (program.refuseStore) throw new Error('generic preference updates are restricted to main');
      program.stores.push(args);
      program.stored = args!.value;
      return null;
    }
    throw new Error(`command ${cmd} not found`);
  }),
  listen: vi.fn(async (event: string, handler: (e: { payload: unknown }) => void) => {
    program.handlers.set(event, handler);
    return () => program.handlers.delete(event);
  }),
  emit: vi.fn(),
  emitTo: vi.fn(),
}));

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// The main window's page pulls in its whole frame: its first transform happens outside the
// tests' time limit, which a loaded machine would pass.
beforeAll(async () => {
  await import('./main/frame/start');
}, 120_000);

beforeEach(() => {
  vi.resetModules();
  program.stored = '';
  program.refuseStore = false;
  program.stores = [];
  program.handlers.clear();
  document.documentElement.lang = 'zh-CN';
  vi.spyOn(navigator, 'language', 'get').mockReturnValue('en-US');
});

describe('main window', () => {
  it('stores and shows Chinese on a first start on an English system', async () => {
    await import('./main');
    await settle();
    const { getLocale } = await import('../lib/i18n');
    expect(getLocale()).toBe('zh-CN');
    expect(program.stores).toEqual([{ key: 'locale', value: 'zh-CN' }]);
  });

  it('keeps a stored language and stores nothing', async () => {
    program.stored = 'ko-KR';
    await import('./main');
    await settle();
    const { getLocale } = await import('../lib/i18n');
    expect(getLocale()).toBe('ko-KR');
    expect(program.stores).toEqual([]);
  });
});

describe('tray popup', () => {
  // The page's own root, as tray-popup.html has it.
  beforeEach(() => {
    document.body.innerHTML = '<div id="app"></div>';
  });

  it('shows the language the main window stores without being reopened', async () => {
    program.stored = 'zh-CN';
    await import('./tray-popup');
    await settle();
    const { getLocale, t } = await import('../lib/i18n');
    expect(document.documentElement.lang).toBe('zh-CN');

    program.stored = 'ja-JP';
    // The payload is not used: the stored value is read again.
    program.handlers.get('locale_changed')!({ payload: 'en-US' });
    await settle();
    expect(getLocale()).toBe('ja-JP');
    expect(document.documentElement.lang).toBe('ja-JP');
    expect(t('tray.version', { version: '0.2.8' })).not.toBe('版本 0.2.8');
  });

  it('changes only itself when its own store is refused', async () => {
    program.stored = 'zh-CN';
    program.refuseStore = true;
    await import('./tray-popup');
    await settle();
    const { getLocale, setLocale } = await import('../lib/i18n');
    expect(await setLocale('es-ES')).toBe('es-ES');
    expect(getLocale()).toBe('es-ES');
    expect(program.stored).toBe('zh-CN');
  });
});
