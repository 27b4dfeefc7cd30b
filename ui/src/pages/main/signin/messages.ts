// The texts the sign-in overlay shows for a failed e-mail or WeChat sign-in.

// Searched in the lower-cased message, in this order: the first rule that matches wins.
const EMAIL_RULES: ReadonlyArray<[readonly string[], string]> = [
  [['already registered', 'already been registered', 'user already'], 'signin.errEmailExists'],
  [['invalid login', 'invalid credentials'], 'signin.errCredentials'],
  [['at least 8', 'password should be'], 'signin.errWeakPassword'],
  [['requires email confirmation', 'not confirmed', 'confirm'], 'signin.errNeedConfirm'],
  [['failed to fetch', 'network', 'fetch'], 'signin.errNetwork'],
];

/** The catalogue key for a failed e-mail sign-in or sign-up. */
export function emailErrorKey(error: unknown): string {
  const message = (error instanceof Error ? error.message : String(error ?? '')).toLowerCase();
  for (const [needles, key] of EMAIL_RULES) {
    if (needles.some((n) => message.includes(n))) return key;
  }
  return 'signin.errGeneric';
}

const WECHAT_KEYS: Readonly<Record<string, string>> = {
  expired: 'signin.wechatExpired',
  unavailable: 'signin.wechatUnavailable',
  open_failed: 'signin.wechatOpenFailed',
  network: 'signin.errNetwork',
};

/** The catalogue key for a failed WeChat sign-in of kind `kind` (any other failure: not completed). */
export function wechatErrorKey(kind: string | undefined): string {
  return kind !== undefined && Object.hasOwn(WECHAT_KEYS, kind) ? WECHAT_KEYS[kind] : 'signin.wechatFailed';
}
