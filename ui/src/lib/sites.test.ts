import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

import { HEADER_PATH, moduleText, siteConstants } from '../../scripts/site-hosts.mjs';
import * as generated from './site-hosts.generated';
import { MAKER_PRIVACY_URL, MAKER_SITE, MAKER_TERMS_URL, PELLAM_SITE, RELAYMINT_SITE, WECHAT_OPEN_HOST } from './sites';

describe('the pages’ site hosts', () => {
  it('are the program’s own: the generated module holds every constant of site_hosts.h', () => {
    const header = siteConstants(readFileSync(HEADER_PATH, 'utf8'));
    expect(Object.entries(generated)).toEqual(header.map(({ name, value }) => [name, value]));
    expect(header.map((c) => c.name)).toEqual(expect.arrayContaining(['kMakerSiteHost', 'kPellamSiteHost', 'kRelaymintSiteHost', 'kWeChatOpenHost']));
  });

  it('make the addresses the pages open, each an https address of one of those hosts', () => {
    expect([MAKER_SITE, MAKER_TERMS_URL, MAKER_PRIVACY_URL, PELLAM_SITE, RELAYMINT_SITE, WECHAT_OPEN_HOST]).toEqual([
      `https://${generated.kMakerSiteHost}`,
      `https://${generated.kMakerSiteHost}/terms`,
      `https://${generated.kMakerSiteHost}/privacy`,
      `https://${generated.kPellamSiteHost}`,
      `https://${generated.kRelaymintSiteHost}`,
      generated.kWeChatOpenHost,
    ]);
  });

  it('reads plain string constants in order, and refuses what the pages could not use', () => {
    const header = [
      '// inline constexpr std::string_view kCommented = "no";',
      'inline constexpr std::string_view kOneHost = "one.example";',
      '  inline constexpr std::string_view kTwoUrl = "https://two.example/x.json";',
      'constexpr std::string_view kNotInline = "skip";',
    ].join('\n');
    expect(siteConstants(header)).toEqual([
      { name: 'kOneHost', value: 'one.example' },
      { name: 'kTwoUrl', value: 'https://two.example/x.json' },
    ]);
    expect(moduleText(siteConstants(header))).toContain('export const kOneHost = "one.example";\nexport const kTwoUrl = "https://two.example/x.json";\n');
    for (const bad of [
      'inline constexpr std::string_view kA = "a b";',
      'inline constexpr std::string_view kA = "a\'b";',
      'inline constexpr std::string_view kA = "x";\ninline constexpr std::string_view kA = "y";',
      '// nothing here',
    ]) {
      expect(() => siteConstants(bad), bad).toThrow(/site_hosts\.h/);
    }
  });
});
