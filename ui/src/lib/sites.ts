// Addresses of the outside sites the pages link to or check against; the program's URL scope
// admits the same hosts.

/** The maker's web site: home and upgrade page, with the legal pages below it. */
export const MAKER_SITE = 'https://kestrelfin.cn';
export const MAKER_TERMS_URL = `${MAKER_SITE}/terms`;
export const MAKER_PRIVACY_URL = `${MAKER_SITE}/privacy`;
/** The domain the WeChat sign-in may redirect to (it or a name below it). */
export const MAKER_WEB_DOMAIN = 'kestrelfin.cn';
/** WeChat's open platform, which serves the QR-code sign-in page. */
export const WECHAT_OPEN_HOST = 'open.weixin.qq.com';
/** The maker's support address, shown in the help group as a mail link. */
export const SUPPORT_EMAIL = 'support@kestrelfin.cn';
