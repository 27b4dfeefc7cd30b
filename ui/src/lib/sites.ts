// Addresses of the outside sites the pages link to or check against. The hosts come from the
// program's own list (generated from src/main/site_hosts.h), which the main window's URL scope
// is built from too, so a link here is always one the program may open.
import { kMakerSiteHost, kPellamSiteHost, kRelaymintSiteHost, kSupportEmail, kWeChatOpenHost } from './site-hosts.generated';

/** The maker's web site: home and upgrade page, with the legal pages below it. */
export const MAKER_SITE = `https://${kMakerSiteHost}`;
export const MAKER_TERMS_URL = `${MAKER_SITE}/terms`;
export const MAKER_PRIVACY_URL = `${MAKER_SITE}/privacy`;
/** The domain the WeChat sign-in may redirect to (it or a name below it). */
export const MAKER_WEB_DOMAIN = kMakerSiteHost;
/** WeChat's open platform, which serves the QR-code sign-in page. */
export const WECHAT_OPEN_HOST = kWeChatOpenHost;

/** The partner creative platform: its home page and the domain shown beside the link. */
export const PELLAM_SITE = `https://${kPellamSiteHost}`;
export const PELLAM_DOMAIN = kPellamSiteHost;
/** The token relay service, whose "/redeem" page takes reward codes. */
export const RELAYMINT_SITE = `https://${kRelaymintSiteHost}`;
export const RELAYMINT_DOMAIN = kRelaymintSiteHost;
/** The maker's support address, shown in the help group as a mail link. */
export const SUPPORT_EMAIL = kSupportEmail;
