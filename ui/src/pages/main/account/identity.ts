// How a user is shown: the VOXELLA ID line, a name, the sign-in method and an avatar (the WeChat
// photo, a WeChat glyph, or a line drawing with one of three hair styles and a method badge).
import { SafeHtml, html } from '../../../lib/html';
import { t } from '../../../lib/i18n';
import type { User } from './session';

export type AvatarLook = { kind: 'photo'; url: string } | { kind: 'wechat' } | { kind: 'drawing'; hair: number; badge: 'phone' | 'envelope' };

export interface Identity {
  identifier: string;
  label: string;
  method: string;
  avatar: AvatarLook;
}

/** A 32-bit FNV-1a hash of the id's code points, as its absolute value modulo 3. */
export function hairStyle(id: string): number {
  let hash = 2166136261 | 0;
  for (const ch of id) {
    hash ^= ch.codePointAt(0)!;
    hash = Math.imul(hash, 16777619);
  }
  return Math.abs(hash) % 3;
}

const lastSix = (id: string): string => id.slice(-6).toUpperCase();

/** The identity of `user`; `photoUrl` is the loaded WeChat avatar, if any. */
export function identityOf(user: User, photoUrl: string | null = null): Identity {
  const id = typeof user.id === 'string' ? user.id : '';
  const identifier = id ? `VOXELLA ID · ${lastSix(id)}` : 'VOXELLA ID';
  const name = user.displayName || '';
  if (user.loginMethod === 'wechat') {
    return {
      identifier,
      label: name || t('account.identity.wechat'),
      method: t('account.identity.wechatMethod'),
      avatar: photoUrl ? { kind: 'photo', url: photoUrl } : { kind: 'wechat' },
    };
  }
  if (user.loginMethod === 'phone') {
    return { identifier, label: name || t('account.identity.phone'), method: t('account.identity.phoneMethod'), avatar: { kind: 'drawing', hair: hairStyle(id), badge: 'phone' } };
  }
  const label = name || user.email || (id ? `VOXELLA · ${lastSix(id)}` : t('account.signedIn'));
  return { identifier, label, method: t('account.identity.emailMethod'), avatar: { kind: 'drawing', hair: hairStyle(id), badge: 'envelope' } };
}

// Each style's hair as one path over the head circle of the 40 × 40 drawing.
const HAIR = [
  'M12 17c1-6 5-9 8-9s7 3 8 9c-3-2-6-3-8-3s-5 1-8 3z',
  'M11 18c0-7 4-10 9-10 4 0 7 2 8 5-4 0-7 1-10 4-2-1-4 0-7 1z',
  'M12 19c-1-8 3-11 8-11s9 3 8 11c-1-4-3-6-5-6-1 2-4 3-7 3-2 0-3 1-4 3z',
];
const BADGE = {
  phone: '<rect x="28" y="26" width="8" height="12" rx="1.5"/><path d="M31 35h2"/>',
  envelope: '<rect x="26" y="28" width="12" height="9" rx="1.5"/><path d="M26 29l6 4 6-4"/>',
};
const WECHAT_GLYPH =
  '<svg viewBox="0 0 40 40" aria-hidden="true"><circle cx="20" cy="20" r="19" fill="#2aae67"/><ellipse cx="17" cy="18" rx="9" ry="7.5" fill="#fff"/><ellipse cx="24.5" cy="23.5" rx="7" ry="6" fill="#fff" stroke="#2aae67"/><circle cx="14" cy="16.5" r="1.2" fill="#2aae67"/><circle cx="20" cy="16.5" r="1.2" fill="#2aae67"/></svg>';

/** The avatar's markup; the photo's address is an object URL this page made. */
export function avatarMarkup(look: AvatarLook, className = 'account-avatar'): SafeHtml {
  if (look.kind === 'photo') return html`<span class="${className}" data-avatar="photo"><img class="account-avatar-photo" src="${look.url}" alt="" /></span>`;
  if (look.kind === 'wechat') return new SafeHtml(`<span class="${className} account-avatar-wechat" data-avatar="wechat">${WECHAT_GLYPH}</span>`);
  const hair = HAIR[look.hair] ?? HAIR[0];
  return new SafeHtml(
    `<span class="${className} account-avatar-drawing" data-avatar="drawing" data-hair="${look.hair}" data-badge="${look.badge}">` +
      '<svg viewBox="0 0 40 40" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
      '<circle cx="20" cy="18" r="8"/><path d="M8 36c2-6 7-9 12-9s10 3 12 9"/>' +
      `<path d="${hair}" fill="currentColor" stroke="none"/>${BADGE[look.badge]}</svg></span>`,
  );
}
