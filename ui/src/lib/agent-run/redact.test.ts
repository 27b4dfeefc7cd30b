import { describe, expect, it } from 'vitest';
import { redactInstruction } from './redact';

describe('redactInstruction', () => {
  it.each([
    ['C:\\Users\\a\\x.docx 看看', '<path> 看看'],
    ['open (d:/work/a.txt) now', 'open (<path>) now'],
    ['read /home/a/x please', 'read <path> please'],
    ['see /tmp and /opt/x/y', 'see <path> and <path>'],
    ['/usr/bin stays', '/usr/bin stays'],
    ['use Bearer abc.def here', 'use <auth-token> here'],
    ['api_key=abcd', '<auth-key>'],
    ['secret_key: "s3cr3t"', '<auth-key>'],
    ['access_token=abc', '<field>=abc'],
    ['send the access_token too', 'send the <field> too'],
    ['x-api-key and file_path', '<field> and <field>'],
    ['  a \n\t b  ', 'a b'],
  ])('%j → %j', (input, out) => {
    expect(redactInstruction(input)).toBe(out);
  });

  it('cuts after 80 characters', () => {
    expect(redactInstruction('x'.repeat(81))).toBe(`${'x'.repeat(80)}...`);
    expect(redactInstruction('x'.repeat(80))).toBe('x'.repeat(80));
    expect(redactInstruction('字'.repeat(81))).toBe(`${'字'.repeat(80)}...`);
  });
});
