import { beforeEach, describe, expect, it, vi } from 'vitest';

import { setLocale } from '../../../lib/i18n';
import { deferred } from './testing';
import type { User } from './session';

type Identity = typeof import('./identity');
type Page = typeof import('./account-page');
type State = typeof import('./current-user');
let identity: Identity;
let page: Page;
let state: State;

beforeEach(async () => {
  vi.resetModules();
  identity = await import('./identity');
  page = await import('./account-page');
  state = await import('./current-user');
  await setLocale('zh-CN');
});

const user = (over: Partial<User> = {}): User => ({ id: 'user-0001abcdef', region: 'cn', plan: 'free', ...over });

describe('identity', () => {
  it.each([
    ['', 0],
    ['a', 0],
    ['u3', 1],
    ['user-0001abcdef', 2],
    // One code point, not two UTF-16 units.
    ['😀', 2],
    ['微信用户😀', 2],
  ])('hair style of %j is %i (FNV-1a of the code points)', (id, style) => {
    expect(identity.hairStyle(id)).toBe(style);
  });

  it.each([
    ['wechat with a name', user({ loginMethod: 'wechat', displayName: '小林' }), '小林', '微信登录', 'wechat'],
    ['wechat without a name', user({ loginMethod: 'wechat' }), '微信用户', '微信登录', 'wechat'],
    ['phone without a name', user({ loginMethod: 'phone' }), '手机用户', '手机号登录', 'drawing'],
    ['e-mail with an address', user({ email: 'a@x.cn' }), 'a@x.cn', '邮箱登录', 'drawing'],
    ['e-mail with nothing', user(), 'VOXELLA · ABCDEF', '邮箱登录', 'drawing'],
    ['no id at all', user({ id: '' }), '已登录', '邮箱登录', 'drawing'],
  ])('%s', (_, u, label, method, avatar) => {
    const shown = identity.identityOf(u);
    expect([shown.label, shown.method, shown.avatar.kind]).toEqual([label, method, avatar]);
    expect(shown.identifier).toBe(u.id ? 'VOXELLA ID · ABCDEF' : 'VOXELLA ID');
  });

  it('shows the loaded photo for WeChat and draws the id\'s hair style with the method badge', () => {
    expect(identity.identityOf(user({ loginMethod: 'wechat' }), 'blob:x').avatar).toEqual({ kind: 'photo', url: 'blob:x' });
    const host = document.createElement('div');
    host.innerHTML = identity.avatarMarkup(identity.identityOf(user({ id: 'u3', loginMethod: 'phone' })).avatar).markup;
    expect(host.firstElementChild!.getAttribute('data-hair')).toBe('1');
    expect(host.firstElementChild!.getAttribute('data-badge')).toBe('phone');
  });
});

describe('avatar', () => {
  const wechat = (version?: number) => user({ loginMethod: 'wechat', avatarAvailable: true, avatarVersion: version });

  function holder() {
    const fetches: Array<ReturnType<typeof deferred<Blob | null>>> = [];
    const revoked: string[] = [];
    let made = 0;
    const shown = vi.fn();
    const h = new page.AvatarHolder(
      () => {
        const d = deferred<Blob | null>();
        fetches.push(d);
        return d.promise;
      },
      shown,
      () => `blob:${++made}`,
      (url) => revoked.push(url),
    );
    return { h, fetches, revoked, shown };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('fetches once per id and version; an older fetch finishing last is dropped', async () => {
    const { h, fetches, revoked, shown } = holder();
    state.setCurrentUser(wechat(1));
    h.follow(wechat(1));
    h.follow(wechat(1));
    expect(fetches).toHaveLength(1);
    state.setCurrentUser(wechat(2));
    h.follow(wechat(2));
    expect(fetches).toHaveLength(2);
    fetches[1].resolve(new Blob(['new']));
    await settle();
    fetches[0].resolve(new Blob(['old']));
    await settle();
    expect(h.url).toBe('blob:1');
    expect(shown).toHaveBeenCalledTimes(1);
    expect(revoked).toEqual([]);
  });

  it('a newer photo revokes the older one, and a user without a WeChat avatar revokes the held one', async () => {
    const { h, fetches, revoked } = holder();
    state.setCurrentUser(wechat());
    h.follow(wechat());
    fetches[0].resolve(new Blob(['a']));
    await settle();
    state.setCurrentUser(wechat(5));
    h.follow(wechat(5));
    fetches[1].resolve(new Blob(['b']));
    await settle();
    expect([h.url, revoked]).toEqual(['blob:2', ['blob:1']]);
    h.follow(user({ loginMethod: 'phone' }));
    expect([h.url, revoked]).toEqual([null, ['blob:1', 'blob:2']]);
    expect(fetches).toHaveLength(2);
  });

  it('a result for a user no longer current is not used', async () => {
    const { h, fetches, shown } = holder();
    state.setCurrentUser(wechat());
    h.follow(wechat());
    state.setCurrentUser(null);
    fetches[0].resolve(new Blob(['a']));
    await settle();
    expect(h.url).toBeNull();
    expect(shown).not.toHaveBeenCalled();
  });
});
