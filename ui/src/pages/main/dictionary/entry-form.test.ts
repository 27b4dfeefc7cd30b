import { describe, expect, it } from 'vitest';

import { ALL_SCOPES, parsePriority, readEntryForm, splitAliases, type DictionaryEntry } from './entry-form';

const fields = (over: Partial<{ term: string; aliases: string; priority: string; notes: string }> = {}) => ({
  term: 'VOXELLA',
  aliases: '',
  priority: '',
  notes: '',
  ...over,
});

describe('dictionary form reading', () => {
  it('splits aliases at every separator, trims and drops blanks and exact repeats', () => {
    const cases: Array<[string, string[]]> = [
      ['甲，乙、丙\n甲', ['甲', '乙', '丙']],
      [' a , b,,a ,A', ['a', 'b', 'A']],
      ['\n \n', []],
      ['x\r\ny', ['x', 'y']],
    ];
    for (const [text, expected] of cases) expect(splitAliases(text), text).toEqual(expected);
  });

  it('takes a whole priority from 0 to 100, the empty field as 50', () => {
    const cases: Array<[string, number | null]> = [
      ['', 50],
      ['  ', 50],
      ['0', 0],
      ['100', 100],
      [' 7 ', 7],
      ['50.5', null],
      ['101', null],
      ['-1', null],
      ['abc', null],
    ];
    for (const [text, expected] of cases) expect(parsePriority(text), text).toBe(expected);
  });

  it('refuses a blank term before the priority, and a bad priority', () => {
    expect(readEntryForm(fields({ term: '   ', priority: '101' }))).toEqual({ ok: false, errorKey: 'settings.dict.termRequired' });
    expect(readEntryForm(fields({ priority: '50.5' }))).toEqual({ ok: false, errorKey: 'settings.dict.priorityRange' });
  });

  it('builds a new entry with exactly the five keys and every scope', () => {
    const read = readEntryForm(fields({ term: '  Foo ', aliases: 'f', notes: '  ' }));
    expect(read).toEqual({ ok: true, input: { term: 'Foo', aliases: ['f'], scope: [...ALL_SCOPES], priority: 50, notes: null } });
  });

  it('keeps what the form does not show of the entry being edited', () => {
    const learned: DictionaryEntry = {
      id: 7,
      term: 'Foo',
      aliases: [],
      type: 'product',
      layer: ['protect'],
      scope: ['code'],
      priority: 80,
      language: 'en',
      case_sensitive: true,
      style_only: true,
      notes: null,
      is_user_defined: true,
      enabled: true,
      created_at: null,
      updated_at: null,
      source: 'auto',
    };
    const read = readEntryForm(fields({ term: 'Foo2', notes: ' n ' }), learned);
    expect(read).toEqual({
      ok: true,
      input: {
        term: 'Foo2',
        aliases: [],
        scope: ['code'],
        priority: 50,
        notes: 'n',
        type: 'product',
        layer: ['protect'],
        language: 'en',
        case_sensitive: true,
        style_only: true,
      },
    });
  });
});
